// Uniswap V3 metric fields of a native pool: the pool's own values (`FieldUniswapV3`, named
// pool_a.total_volume:{token="USDC"}) and the values of an actor's liquidity positions
// (`FieldActorUniswapV3`, named alice.pool_a.net_position:{position="main"}), with their parsers.
// Token options are stored as positions in the whitelist of the parser that made the field (the
// pool's token0 then token1); position labels and tick texts are kept exactly as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_fields/whitelist_parser.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {

class FieldUniswapV3 final : public FieldKind<FieldUniswapV3> {
public:
    static constexpr std::string_view kKindName = "FieldUniswapV3";
    enum class Kind : std::uint8_t {
        DexSpot = 0,
        Liquidity = 1,
        TotalVolumeNumeraire = 2,
        TotalVolume = 3,       // token
        TotalHoldings = 4,     // token
        TotalFees = 5,         // optional token
        TotalValueLocked = 6,
        CurrentTick = 7,
        TickLiquidityNet = 8,  // tick text
    };

    // Whether the kind takes no option: DexSpot, Liquidity, TotalVolumeNumeraire, TotalValueLocked,
    // CurrentTick.
    static constexpr bool is_plain(Kind kind) {
        return kind != Kind::TotalVolume && kind != Kind::TotalHoldings && kind != Kind::TotalFees &&
               kind != Kind::TickLiquidityNet;
    }
    // A kind without option, checked where it is written: `plain(Kind::TotalVolume)` does not
    // compile (a field of that kind without its token would have nothing to hash or print).
    class PlainKind {
    public:
        consteval PlainKind(Kind kind) : kind_(kind) {  // implicit on purpose: plain(Kind::DexSpot)
            if (!is_plain(kind)) throw "this kind takes an option: use its own constructor";
        }
        constexpr Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // One of the five kinds without option.
    static FieldUniswapV3 plain(PlainKind kind) { return FieldUniswapV3(kind.kind(), std::nullopt, {}); }
    // The same for a kind known only at run time; none for a kind that takes an option.
    static std::optional<FieldUniswapV3> without_option(Kind kind) {
        if (!is_plain(kind)) return std::nullopt;
        return FieldUniswapV3(kind, std::nullopt, {});
    }
    static FieldUniswapV3 total_volume(WhitelistIndex token) { return FieldUniswapV3(Kind::TotalVolume, token, {}); }
    static FieldUniswapV3 total_holdings(WhitelistIndex token) { return FieldUniswapV3(Kind::TotalHoldings, token, {}); }
    static FieldUniswapV3 total_fees(std::optional<WhitelistIndex> token) {
        return FieldUniswapV3(Kind::TotalFees, token, {});
    }
    static FieldUniswapV3 tick_liquidity_net(SharedText tick) {
        return FieldUniswapV3(Kind::TickLiquidityNet, std::nullopt, std::move(tick));
    }

    Kind kind() const { return kind_; }
    // Present for TotalVolume and TotalHoldings, optional for TotalFees, absent otherwise.
    const std::optional<WhitelistIndex>& token() const { return token_; }
    // TickLiquidityNet only.
    const SharedText& tick() const { return tick_; }
    std::string_view symbol() const;

    // The field part of the metric text, tokens named through `whitelist`; a token position beyond
    // it is an error (only altered saved data holds one).
    std::expected<void, FieldError> fmt(std::string& out, const Whitelist& whitelist) const;

    friend bool operator==(const FieldUniswapV3& a, const FieldUniswapV3& b) {
        return a.kind_ == b.kind_ && a.token_ == b.token_ && a.tick_.view() == b.tick_.view();
    }
    // The kind's index, then its option: a token as its position (TotalFees: presence, then the
    // position), a tick as its text.
    void hash_into(SipHasher13& h) const override;
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static FieldUniswapV3 from_value(const record::Value& node);

private:
    FieldUniswapV3(Kind kind, std::optional<WhitelistIndex> token, SharedText tick)
        : kind_(kind), token_(token), tick_(std::move(tick)) {}
    Kind kind_;
    std::optional<WhitelistIndex> token_;
    SharedText tick_;
};

class FieldActorUniswapV3 final : public FieldKind<FieldActorUniswapV3> {
public:
    static constexpr std::string_view kKindName = "FieldActorUniswapV3";
    enum class Kind : std::uint8_t {
        ActiveLiquidity = 0,
        Liquidity = 1,         // position required
        TokenAmount = 2,       // token required
        NetPosition = 3,
        TotalFees = 4,
        FeesNotCollected = 5,  // optional token
        FeesCollected = 6,     // optional token
        AbsImpermanentLoss = 7,
        PercImpermanentLoss = 8,
        StaticPtfValue = 9,
        PermanentLoss = 10,
        LossVersusRebalancing = 11,
        LowerBoundPrice = 12,
        UpperBoundPrice = 13,
        InRange = 14,
    };
    static constexpr std::size_t kKindCount = 15;

    // Any kind; the caller keeps the kind's rules (a token only for kinds 2, 5, 6; TokenAmount
    // with a token, Liquidity with a position). A field that breaks them is still compared,
    // hashed and written, and fails its computation.
    static FieldActorUniswapV3 make(Kind kind, std::optional<WhitelistIndex> token,
                                    std::optional<SharedText> position) {
        return FieldActorUniswapV3(kind, token, std::move(position));
    }

    Kind kind() const { return kind_; }
    const std::optional<WhitelistIndex>& token() const { return token_; }
    const std::optional<SharedText>& position() const { return position_; }
    std::string_view symbol() const;
    // Whether the kind has a token option (TokenAmount, FeesNotCollected, FeesCollected).
    static bool has_token(Kind kind) {
        return kind == Kind::TokenAmount || kind == Kind::FeesNotCollected || kind == Kind::FeesCollected;
    }

    // The same kind and token with another position option.
    FieldActorUniswapV3 with_position(std::optional<SharedText> position) const {
        return FieldActorUniswapV3(kind_, token_, std::move(position));
    }

    std::expected<void, FieldError> fmt(std::string& out, const Whitelist& whitelist) const;

    friend bool operator==(const FieldActorUniswapV3& a, const FieldActorUniswapV3& b);
    // The kind's index, then the token (TokenAmount: its position; the fees: presence, then the
    // position) and the position label (Liquidity: its text; others: presence, then the text).
    void hash_into(SipHasher13& h) const override;
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static FieldActorUniswapV3 from_value(const record::Value& node);

private:
    FieldActorUniswapV3(Kind kind, std::optional<WhitelistIndex> token, std::optional<SharedText> position)
        : kind_(kind), token_(token), position_(std::move(position)) {}
    Kind kind_;
    std::optional<WhitelistIndex> token_;
    std::optional<SharedText> position_;
};

// The protocol-side parser of a native pool; its whitelist holds the pool's two tokens.
class UniswapV3Parser final : public WhitelistParserKind<UniswapV3Parser> {
public:
    static constexpr std::string_view kKindName = "UniswapV3Parser";

    using WhitelistParserKind::WhitelistParserKind;

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
};

// The actor-side parser of a native pool; its whitelist holds the pool's two tokens.
class ActorUniswapV3Parser final : public WhitelistParserKind<ActorUniswapV3Parser> {
public:
    static constexpr std::string_view kKindName = "ActorUniswapV3Parser";

    using WhitelistParserKind::WhitelistParserKind;

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
};

}  // namespace kelvara::fields
