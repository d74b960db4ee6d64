/*
 * Collects what one observable registers and renders it for debugging. add_protocol turns a
 * protocol description and its parameter values into two ConfigFieldParser objects and passes them
 * to add_described_protocol, which names the entry and appends it. token_whitelist_components
 * converts parameter values into per-component token whitelists. Errors travel as FieldError
 * inside std::expected, and a failing call appends nothing.
 */
#include "simulator_fields/observable_registration.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_fields/config/description.hpp"

namespace kelvara::fields {

std::string ProtocolEntry::debug() const {
    // Both parsers are dereferenced, so an entry with a null parser cannot be rendered.
    return fmt::format("ProtocolEntry {{ name: {}, protocol_parser: {}, agent_parser: {} }}", record::debug_quote(name),
                       protocol_parser->debug(), agent_parser->debug());
}

std::string ObservableRegistration::debug() const {
    // Renders a list as quoted items separated by ", ", with no separator before the first. An
    // empty list gives "[]".
    auto texts = [](const std::vector<std::string>& list) {
        std::string out = "[";
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + record::debug_quote(list[i]);
        return out + "]";
    };
    std::string entries = "[";
    for (std::size_t i = 0; i < protocol_entries.size(); ++i) {
        entries += (i ? ", " : "") + protocol_entries[i].debug();
    }
    entries += "]";
    return fmt::format("ObservableRegistration {{ common_tokens: {}, agent_ids: {}, protocol_entries: {} }}",
                       texts(common_tokens), texts(agent_ids), entries);
}

std::expected<void, FieldError> ObservableRegistration::add_described_protocol(
    const std::optional<types::IdentifierOrAddr>& singleton, std::string_view name,
    std::expected<ProtocolParsers, FieldError> parsers) {
    // A parser error is forwarded unchanged before anything is pushed, so earlier entries stay and
    // no half entry is added.
    if (!parsers) return std::unexpected(std::move(parsers.error()));
    // A singleton takes precedence: with singleton "pool_a" and name "pool_b" the entry is named
    // "pool_a".
    push_entry(singleton ? singleton->view() : name, std::move(parsers->protocol_parser),
               std::move(parsers->agent_parser));
    return {};
}

std::expected<void, FieldError> ObservableRegistration::add_protocol(const ProtocolParserConfig& config,
                                                                     std::string_view name,
                                                                     std::span<const record::Value> params) {
    // The first parser of the returned pair becomes the protocol-level parser and the second the
    // actor-level one, matching the field order of ProtocolParsers.
    auto parsers = ConfigFieldParser::from_config(config, params);
    if (!parsers) return std::unexpected(std::move(parsers.error()));
    return add_described_protocol(config->singleton, name,
                                  ProtocolParsers{std::make_unique<ConfigFieldParser>(std::move(parsers->first)),
                                                  std::make_unique<ConfigFieldParser>(std::move(parsers->second))});
}

std::expected<std::vector<Whitelist>, FieldError> token_whitelist_components(std::size_t component_count,
                                                                             std::span<const record::Value> params) {
    constexpr std::string_view kExpectedTokenArray = "Expected Token array";
    // Components and values are paired only up to the shorter count. Three components with two
    // values give two whitelists; one component with two values gives one.
    const std::size_t n = std::min(component_count, params.size());
    std::vector<Whitelist> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<TokenSymbol> symbols;
        // A non-array value or a non-string item throws record::ReadError from the reader. It is
        // caught below and given the same "Expected Token array" context as a bad symbol.
        try {
            for (const record::Value& item : record::read_seq(params[i])) {
                const std::string text = record::read_string(item);
                auto symbol = TokenSymbol::create(text);
                if (!symbol) {
                    // The first invalid symbol aborts the whole call, and whitelists already built
                    // for earlier components are discarded.
                    return std::unexpected(
                        FieldError(symbol.error()).with_context(std::string(kExpectedTokenArray)));
                }
                symbols.push_back(*std::move(symbol));
            }
        } catch (const record::ReadError& e) {
            return std::unexpected(FieldError(DynError(e.message())).with_context(std::string(kExpectedTokenArray)));
        }
        out.push_back(Whitelist::from_symbols(symbols));
    }
    return out;
}

}  // namespace kelvara::fields
