/*
 * Implements the market spot field of the reserved "common" protocol, its whitelist-backed parser,
 * and EmptyFieldParser. parse accepts only market_spot with a pair option, which it resolves into
 * two whitelist indices. fmt_field turns those indices back into "BASE/QUOTE" text through the
 * same whitelist. CommonField is written as a one-entry map under "MarketSpot", and
 * EmptyFieldParser refuses every symbol and is written as null.
 */
#include "simulator_fields/protocols/common.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/field_options.hpp"

namespace kelvara::fields {

// The debug text names the variant MarketSpot, not the class.
std::string CommonField::debug() const { return fmt::format("MarketSpot {{ pair: {} }}", pair_.debug()); }

record::Value CommonField::to_value(Form form) const {
    using record::Value;
    Value body;
    if (form == Form::Compact) {
        // Compact form writes the body as [pair], and other forms as {"pair": pair}. The form is
        // passed down to the pair.
        body = Value::sequence({fields::to_value(pair_, form)});
    } else {
        body = Value::map();
        body.insert("pair", fields::to_value(pair_, form));
    }
    Value out = Value::map();
    out.insert("MarketSpot", std::move(body));
    return out;
}

CommonField CommonField::from_value(const record::Value& node) {
    // "MarketSpot" is the only accepted variant, and its pair entry is required.
    record::Variant v = record::read_variant(node, "enum CommonField", {"MarketSpot"});
    TokenIdPair pair;
    v.record("struct variant CommonField::MarketSpot").required("pair", pair).read();
    return market_spot(pair);
}

std::expected<DynField, FieldError> CommonFieldParser::parse(std::string_view symbol,
                                                             const cid::ComposedIdentifier& id) const {
    // Any other symbol is refused as UnknownField before any option is looked at.
    if (symbol != "market_spot") return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
    OptionSet options(id);
    auto text = options.require_named_pos("pair", 0);
    if (!text) return std::unexpected(FieldError(std::move(text.error())));
    // Both tokens of the pair must be in the whitelist. A miss is reported as an error of the
    // "pair" option.
    auto pair = whitelist_.parse_token_pair(*text);
    if (!pair) return std::unexpected(option_error("pair", std::move(pair.error())));
    if (auto rest = options.finish(); !rest) return std::unexpected(FieldError(std::move(rest.error())));
    return DynField::make(CommonField::market_spot(*pair));
}

std::expected<void, FieldError> CommonFieldParser::fmt_field(std::string& out, const DynField& field) const {
    const auto* common = field.as<CommonField>();
    if (!common) return std::unexpected(FieldError::message_only(std::string(kParserSwitched)));
    // Base and quote are resolved separately: indices for WETH and USDC give "WETH/USDC", the same
    // shape as the option text parse accepts.
    auto base = token_text(whitelist_, common->pair().base);
    if (!base) return std::unexpected(std::move(base.error()));
    auto quote = token_text(whitelist_, common->pair().quote);
    if (!quote) return std::unexpected(std::move(quote.error()));
    const std::string pair = fmt::format("{}/{}", *base, *quote);
    const OptionEntry entries[] = {{"pair", pair}};
    write_field_text(out, "market_spot", entries);
    return {};
}

std::expected<DynField, FieldError> EmptyFieldParser::parse(std::string_view symbol,
                                                            const cid::ComposedIdentifier&) const {
    // Refusing every symbol makes the protocol side of "all" and the actor side of "common" accept
    // nothing.
    return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
}

std::expected<void, FieldError> EmptyFieldParser::fmt_field(std::string&, const DynField&) const {
    // This parser never yields a field, so any call here fails with kUnreachable.
    return std::unexpected(FieldError::message_only(std::string(kUnreachable)));
}

EmptyFieldParser EmptyFieldParser::from_value(const record::Value& node) {
    // The node must be a unit value, matching the null that to_value writes.
    record::read_unit(node, "unit struct EmptyFieldParser");
    return {};
}

}  // namespace kelvara::fields
