// Loss-versus-rebalancing (LVR): what a liquidity position loses against a portfolio rebalanced
// continuously at the market price, estimated as 0.25 × √P × L × σ² per unit of time.
//
// The pool keeps one `ProtocolLvr`: its price history and an exponentially weighted average
// (decay 0.94 per block) of the squared relative price change per year of block time, the variance
// rate σ². Each tracked position keeps one `PositionLvr`, which accumulates its LVR block by block
// with the liquidity it had in range. Times come from the run's clock; a time step is the
// difference of the two blocks' whole Unix seconds, in years of 365 days.
#pragma once

#include <cstdint>
#include <string>

#include "wide_int/int_types.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "simulator_types/eth_address.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::spot {
class SimulationTimeView;
}

namespace kelvara::univ3 {

using types::BlockNumber;

inline constexpr double kLvrDecay = 0.94;
inline constexpr double kLvrDecayComplement = 1.0 - kLvrDecay;  // 0.06000000000000005
inline constexpr double kSecondsPerYear = 31'536'000.0;
inline constexpr double kLvrRateFactor = 0.25;

// The pool-level state (the collector's `lvr`).
struct ProtocolLvr {
    BlockNumber last_block;          // block of the last step
    double last_price = 0.0;         // decimal price after the last step
    double last_price_before = 0.0;  // the price at which the block of the last step began
    double current_vol_delta = 0.0;  // squared relative price change of that block, per year
    double volatility = 0.0;         // the weighted average of `current_vol_delta`: the variance rate

    // Floats compare equal when both are NaN.
    bool operator==(const ProtocolLvr& other) const;

    // The variance rate integrated over time from `last_block` to block `target` + 1: for each
    // block from `last_block` on, its duration in years × the rate the estimate gives it (the last
    // block's squared return folded in first, then decayed by 0.94 per block).
    double integrated_variance(const spot::SimulationTimeView& time, BlockNumber target) const;

    // Record "ProtocolLvr": its five fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static ProtocolLvr from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(ProtocolLvr, (last_block, LastBlock), (last_price, LastPrice),
                          (last_price_before, LastPriceBefore), (current_vol_delta, CurrentVolDelta),
                          (volatility, Volatility));

// One step of the pool's state at block `block` with the pool's price `price` after an action.
// The first action of a block folds the previous block's squared return into the average (decayed
// by 0.94 for every further block of a gap) and moves the base price; every action of the block
// recomputes the block's squared return per year against that base. A block that takes no time
// (the same whole second as the block before it, and block 0, which compares with itself)
// contributes no squared return: its rate would be infinite, or NaN, and would spoil the average
// and every later LVR.
void lvr_time_step(ProtocolLvr& lvr, const spot::SimulationTimeView& time, BlockNumber block, double price);

// A position's accumulator (the `PositionMetrics` field `lvr`).
//
// The collector does not run every position's pass at every action: it logs the passes
// (`LvrLog`) and replays them on a position when the position is changed, read or written.
// `step` and `revision` say how far this accumulator has been brought; they belong to the
// collector's bookkeeping and are neither compared, written nor shown.
struct PositionLvr {
    double active_liquidity = 0.0;  // the position's liquidity in whole-token scale while in range, else 0
    double last_delta = 0.0;        // kept for the persisted form; nothing writes it
    double lvr = 0.0;               // LVR accumulated up to the position's last pass
    std::uint64_t step = 0;         // the logged passes before this one are applied
    std::uint32_t revision = 0;     // the revision of the last applied pass when it was applied

    // Values only (floats equal when both are NaN); the log position is not compared.
    bool operator==(const PositionLvr& other) const;
    // The same bits in every value and the same log position.
    bool same_bits(const PositionLvr& other) const;

    // The position's pass at block `block`: when the pool's last step was in an earlier block, the
    // LVR of the time since then is added with the liquidity stored before this pass; then the
    // active liquidity becomes `active_liquidity_now`.
    void update(const ProtocolLvr& pool, const spot::SimulationTimeView& time, BlockNumber block,
                double active_liquidity_now);
    // The charge of that pass, given the pool's integrated variance up to the block before it
    // (the same for every position of one action): √(pool price) × variance × active liquidity × 0.25.
    void charge(const ProtocolLvr& pool, double integrated_variance);
    // The same charge with √(pool price) × variance already formed (`factor`): the products are
    // taken in the same order, so the result has the same bits.
    void charge_factor(double factor) { lvr = factor * active_liquidity * kLvrRateFactor + lvr; }

    // Record "PositionLvr": its three fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static PositionLvr from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(PositionLvr, (active_liquidity, ActiveLiquidity), (last_delta, LastDelta), (lvr, Lvr));

// One logged pass over the positions. A pass in a block after the pool's last step charges every
// position `factor` × its active liquidity × 0.25 (`factor` = √(pool price) × integrated variance,
// formed once); every pass then sets each position's active liquidity from `tick`. Later passes
// of the same block only move the tick, so they are folded into the last entry, whose `revision`
// counts them.
struct LvrStep {
    double factor = 0.0;
    I24 tick = 0;
    std::uint32_t revision = 0;
    bool charge = false;

    bool operator==(const LvrStep& o) const;  // the same bits
};
KELVARA_REVERTIBLE_PLAIN(LvrStep);

// The collector's log of passes. Entry i of `steps` is pass number `base` + i; passes that every
// position has applied (all but the last of them) are dropped from the front now and then.
// Not part of the persisted form: a written collector holds every position brought up to date.
struct LvrLog {
    std::uint64_t base = 0;
    revertible::RevertibleVec<LvrStep> steps;
    std::uint64_t trim_at = 0;  // the length at which dropping applied passes is next tried

    std::uint64_t end() const { return base + steps.size(); }
    bool operator==(const LvrLog&) const = default;
};
KELVARA_REVERTIBLE_RECORD(LvrLog, (base, Base), (steps, Steps), (trim_at, TrimAt));

}  // namespace kelvara::univ3
