// Actor wallet fields: the values of an actor's wallet that belong to no single protocol, reached
// through the reserved protocol name "all" (alice.all.net_position,
// alice.all.wallet_holdings:{token="WETH"}). The core observables compute their values.
#pragma once

#include <cstdint>
#include <string_view>

#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_fields/whitelist_parser.hpp"

namespace kelvara::fields {

class ActorAnyProtocolField final : public FieldKind<ActorAnyProtocolField> {
public:
    static constexpr std::string_view kKindName = "ActorAnyProtocolField";
    enum class Kind : std::uint8_t { WalletHoldings = 0, NetPosition = 1, TotalHolding = 2, Pnl = 3, TotalFees = 4 };

    static ActorAnyProtocolField wallet_holdings(WhitelistIndex token) {
        return ActorAnyProtocolField(Kind::WalletHoldings, token);
    }
    // One of the four kinds without a token.
    static ActorAnyProtocolField total(Kind kind) { return ActorAnyProtocolField(kind, {}); }

    Kind kind() const { return kind_; }
    // The token's position in the parser's whitelist (WalletHoldings only).
    WhitelistIndex token() const { return token_; }
    // "wallet_holdings", "net_position", "total_holding", "pnl", "total_fees".
    std::string_view symbol() const;

    friend bool operator==(const ActorAnyProtocolField& a, const ActorAnyProtocolField& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::WalletHoldings || a.token_ == b.token_);
    }
    void hash_into(SipHasher13& h) const override;
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static ActorAnyProtocolField from_value(const record::Value& node);

private:
    ActorAnyProtocolField(Kind kind, WhitelistIndex token) : kind_(kind), token_(token) {}
    Kind kind_;
    WhitelistIndex token_;
};

// The actor-side parser of the reserved protocol "all"; wallet_holdings accepts the tokens of its
// whitelist, filled with the common tokens when the registry is assembled.
class ActorAnyProtocolFieldParser final : public WhitelistParserKind<ActorAnyProtocolFieldParser> {
public:
    static constexpr std::string_view kKindName = "ActorAnyProtocolFieldParser";

    using WhitelistParserKind::WhitelistParserKind;

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
};

}  // namespace kelvara::fields
