// ObservableRegistration: what one observable protocol or generator registers at simulator build
// (its common tokens, actor ids and protocol entries), consumed by SimulatorRegistry::build.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator_fields/errors.hpp"
#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::fields {

class ProtocolParserConfig;  // config/description.hpp

struct ProtocolEntry {
    std::string name;
    std::unique_ptr<FieldParser> protocol_parser;  // protocol-level metrics
    std::unique_ptr<FieldParser> agent_parser;     // actor-level metrics

    // "ProtocolEntry { name: .., protocol_parser: .., agent_parser: .. }".
    std::string debug() const;
};

// The protocol-level and the actor-level parser built for one protocol.
struct ProtocolParsers {
    std::unique_ptr<FieldParser> protocol_parser;
    std::unique_ptr<FieldParser> agent_parser;
};

struct ObservableRegistration {
    std::vector<std::string> common_tokens;  // in call order, repeats kept
    std::vector<std::string> agent_ids;
    std::vector<ProtocolEntry> protocol_entries;

    // Appends one entry; no check of any kind.
    void push_entry(std::string_view name, std::unique_ptr<FieldParser> protocol_parser,
                    std::unique_ptr<FieldParser> agent_parser) {
        protocol_entries.push_back(ProtocolEntry{std::string(name), std::move(protocol_parser), std::move(agent_parser)});
    }

    // Registers the protocol of a description with its parameter values (one per component; see
    // ConfigFieldParser::from_config): the entry is named by the description's singleton when it has
    // one, otherwise by `name`. On failure nothing is appended.
    std::expected<void, FieldError> add_protocol(const ProtocolParserConfig& config, std::string_view name,
                                                 std::span<const record::Value> params);

    // Registers a protocol built from a protocol description: the entry is named by the
    // description's singleton when it has one, otherwise by `name` (neither is checked here; the
    // assembly checks names). When the parsers could not be built their error is returned and
    // nothing is appended; earlier entries stay.
    std::expected<void, FieldError> add_described_protocol(
        const std::optional<types::IdentifierOrAddr>& singleton, std::string_view name,
        std::expected<ProtocolParsers, FieldError> parsers);

    // "ObservableRegistration { common_tokens: [..], agent_ids: [..], protocol_entries: [..] }".
    std::string debug() const;
};

// The token whitelists of a description's components from the registration's parameter values
// (every component is a token whitelist). Components and values are paired by position up to the
// shorter list: a component without a value gives nothing, a value without a component is ignored.
// Each paired value must be an array of token-symbol strings; a repeated symbol keeps its first
// place. The first value that does not convert fails with "Expected Token array", the conversion
// error being the cause.
std::expected<std::vector<Whitelist>, FieldError> token_whitelist_components(std::size_t component_count,
                                                                             std::span<const record::Value> params);

}  // namespace kelvara::fields
