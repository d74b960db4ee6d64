// Common market fields: the market spot of a token pair, reached through the reserved protocol
// name "common" (common.market_spot:{pair="WETH/USDC"}); and EmptyFieldParser, the parser that
// accepts no field (the protocol side of "all" and the actor side of "common").
#pragma once

#include <string_view>

#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_fields/whitelist_parser.hpp"

namespace kelvara::fields {

// `MarketSpot` {pair}, the only variant.
class CommonField final : public FieldKind<CommonField> {
public:
    static constexpr std::string_view kKindName = "CommonField";

    static CommonField market_spot(TokenIdPair pair) { return CommonField(pair); }
    const TokenIdPair& pair() const { return pair_; }

    friend bool operator==(const CommonField& a, const CommonField& b) { return a.pair_ == b.pair_; }
    // The base index, then the quote index (no variant number).
    void hash_into(SipHasher13& h) const override { pair_.hash_into(h); }
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static CommonField from_value(const record::Value& node);

private:
    explicit CommonField(TokenIdPair pair) : pair_(pair) {}
    TokenIdPair pair_;
};

// The protocol-side parser of the reserved protocol "common"; market_spot accepts pairs of the
// tokens of its whitelist, filled with the common tokens when the registry is assembled.
class CommonFieldParser final : public WhitelistParserKind<CommonFieldParser> {
public:
    static constexpr std::string_view kKindName = "CommonFieldParser";

    using WhitelistParserKind::WhitelistParserKind;

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
};

// Refuses every symbol with UnknownField; it makes no field, so rendering with it is unreachable.
class EmptyFieldParser final : public FieldParserKind<EmptyFieldParser> {
public:
    static constexpr std::string_view kKindName = "EmptyFieldParser";

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
    std::string debug() const override { return "EmptyFieldParser"; }
    // A unit value (null).
    record::Value to_value() const override { return record::Value::null(); }
    static EmptyFieldParser from_value(const record::Value& node);
};

}  // namespace kelvara::fields
