// The metrics of one liquidity position of a known owner (`PositionMetrics`): its liquidity, the
// tokens and fees it is owed and has collected, the tranches of liquidity it was built from (for
// impermanent loss), its price range and its loss-versus-rebalancing accumulator.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/metrics/lvr.hpp"
#include "protocols/uniswap_v3/metrics/metrics_forms.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "support/shared_text.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// One minted tranche of liquidity still open.
struct ImpermanentLossOpenPosition {
    double price = 0.0;  // the pool's decimal price when the tranche was minted
    U128 liquidity = 0;  // the tranche's remaining liquidity

    bool operator==(const ImpermanentLossOpenPosition& o) const {
        return same_f64(price, o.price) && liquidity == o.liquidity;
    }

    // Record "ImpermanentLossOpenPosition" {price, liquidity}; read from a map or a sequence.
    record::Value to_value() const;
    static ImpermanentLossOpenPosition from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(ImpermanentLossOpenPosition, (price, Price), (liquidity, Liquidity));

// lower ≤ tick < upper.
constexpr bool tick_in_range(const TickRange& range, I24 tick) { return range.lower <= tick && tick < range.upper; }

struct PositionMetrics {
    std::optional<SharedText> label;          // the last label registered for the position
    Pair<U128> tokens_owed;                   // the pool position's owed tokens at its last update, less collects
    Pair<U128> fees_owed;                     // the fee part of `tokens_owed`
    Pair<U256> fee_growth_inside_last_x128;   // Q128, the pool position's at its last update
    U128 liquidity = 0;
    Pair<U128> tokens_collected;              // collected principal
    Pair<U128> fees_collected;                // collected fees
    revertible::RevertibleVec<ImpermanentLossOpenPosition> il_open_positions;  // oldest first
    double abs_pl_num = 0.0;                  // realised P&L of burned tranches against holding, in numeraire
    Pair<double> price_range;                 // prices of the lower and upper tick
    Pair<double> sqrt_price_range;            // their square roots
    double initial_sqrt_price = 0.0;          // decimal square-root price at creation
    double current_unscaled_lvr = 0.0;        // kept for the persisted form; nothing writes it
    PositionLvr lvr;
    UtcTime last_lvr_update{};                // the time of the block of creation

    bool operator==(const PositionMetrics& o) const;
    // Every field but `lvr` equal.
    bool equal_except_lvr(const PositionMetrics& o) const;

    // New metrics for `range` at the pool's square-root price, with token decimals d0 and d1:
    // price_range = (1.0001^lower × 10^(d0 − d1), 1.0001^upper × 10^(d0 − d1)), their square
    // roots, the decimal square-root price, and zeros elsewhere.
    static PositionMetrics create(UtcTime time, const U160& sqrt_price_x96, const TickRange& range, std::uint8_t d0,
                                  std::uint8_t d1);

    // Applies a liquidity change to the tranches: a mint appends a tranche at `price`; a burn
    // takes liquidity from the newest tranches first and adds, for each part taken, its value at
    // `price` minus the value at `price` of what it held when minted, times `numeraire_price`
    // (the value of token1 in the numeraire), to `abs_pl_num`; without a numeraire price the
    // tranches are still consumed and `abs_pl_num` is left as it was. A burn beyond the open
    // tranches fails with "expected liquidity position but was missing", leaving the metrics
    // partly updated (callers work on a copy).
    std::expected<void, DynError> update_il_open_positions(I128 liquidity_delta, std::uint8_t d0, std::uint8_t d1,
                                                              double price, std::optional<double> numeraire_price);

    // Record "PositionMetrics": its fifteen fields in declaration order; read from a map (where
    // `label` may be left out) or a sequence.
    record::Value to_value() const { return to_value(lvr); }
    static PositionMetrics from_value(const record::Value& node);
    std::string debug_text() const { return debug_text(lvr); }
    // The same with `current_lvr` in place of `lvr` (the collector's up-to-date value).
    record::Value to_value(const PositionLvr& current_lvr) const;
    std::string debug_text(const PositionLvr& current_lvr) const;
};
KELVARA_REVERTIBLE_RECORD(PositionMetrics, (label, Label), (tokens_owed, TokensOwed), (fees_owed, FeesOwed),
                          (fee_growth_inside_last_x128, FeeGrowthInsideLastX128), (liquidity, Liquidity),
                          (tokens_collected, TokensCollected), (fees_collected, FeesCollected),
                          (il_open_positions, IlOpenPositions), (abs_pl_num, AbsPlNum), (price_range, PriceRange),
                          (sqrt_price_range, SqrtPriceRange), (initial_sqrt_price, InitialSqrtPrice),
                          (current_unscaled_lvr, CurrentUnscaledLvr), (lvr, Lvr), (last_lvr_update, LastLvrUpdate));

}  // namespace kelvara::univ3
