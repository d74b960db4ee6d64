// The metrics collector of one native pool (`UniswapV3MetricsCollector`): its own copy of the
// pool's price state (tick, active liquidity, square-root price, net liquidity of every tick), the
// traded volume and fees, the loss-versus-rebalancing state, and the metrics of every position of
// a known owner, with the labels owners registered them under.
//
// The pool calls the hooks inside a transaction, through a `Revertible<UniswapV3MetricsCollector>`
// handle: every write records one `UniswapV3MetricsCollectorChange` with what it replaced, so a
// failed transaction undoes the collector with the rest of the pool.
//
// Reporting never vetoes a trade the pool has executed: a contribution that cannot be computed (a
// burn whose P&L the spot oracle cannot price in the numeraire, a swap whose fee the collector's
// copy of the pool cannot replay) is left out of its running total with a WARN event, and the hook
// succeeds. The hooks still fail where the pool's own rules would ("LS"/"LA" of the tracked
// liquidity) and for labels that contradict each other.
//
// Loss-versus-rebalancing is kept lazily: an action logs its pass over the positions once
// (`lvr_log`), and a position replays the passes it has not seen, with the same floating-point
// operations in the same order, when it is changed (mint, burn, collect, the swap's zero-liquidity
// update), read (`caught_up_lvr`, `position_lvr_at`) or written (persisted form, diagnostic text,
// equality), so every value is the one a pass over every position at every action would give.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/metrics/lvr.hpp"
#include "protocols/uniswap_v3/metrics/metrics_forms.hpp"
#include "protocols/uniswap_v3/metrics/position_metrics.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "protocols/uniswap_v3/records/tick_bitmap.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "support/shared_text.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::spot {
class SimulationTimeView;
class SpotOracle;
}  // namespace kelvara::spot

namespace kelvara::univ3 {

using types::EthAddr;
using types::TokenSymbol;

// The log target of the collector's events.
inline constexpr std::string_view kMetricsLogTarget = "uniswap_v3_native::metrics";

struct Position;
struct Tick;

// A tick range is replaced as a whole (the value of a label): its change record is the previous range.
KELVARA_REVERTIBLE_PLAIN(TickRange);

// The net liquidity of one tick in the collector's copy of the pool, changed as a whole.
struct NetLiquidity {
    I128 value = 0;
    bool operator==(const NetLiquidity&) const = default;
};
KELVARA_REVERTIBLE_PLAIN(NetLiquidity);

using PositionMetricsByRange = revertible::RevertibleMap<TickRange, PositionMetrics>;
using LabeledRanges = revertible::RevertibleMap<SharedText, TickRange>;

// A tracked position with liquidity, keyed for the swap's search of the ranges it moved through.
struct TouchKey {
    I24 lower = 0;
    I24 upper = 0;
    EthAddr owner;
    bool operator==(const TouchKey&) const = default;
    bool operator<(const TouchKey& o) const {
        if (lower != o.lower) return lower < o.lower;
        if (upper != o.upper) return upper < o.upper;
        return owner < o.owner;
    }
};
// Where the swap's update of a tracked position found that position's entries: the pool's
// position and the position's metrics, each with its owner's entry, and the pool's ticks of its
// bounds. A cache of those lookups, filled by the first swap that finds them all (and the
// collector's tick entries of both bounds) already there, and used while `cache` is the
// collector's `touch_cache`, `pool_positions` the map the pool's entries are in and
// `tick_removals` the collector's count of ticks the pool removed. Entries of the position maps
// are only ever removed by undoing their insertion, which a swap that found them cannot undo; the
// pool's ticks also by a burn, which the count shows; and a copy of the collector (so of the pool)
// has a new `touch_cache`. So the entries kept stay in place while the mark is used. Not compared,
// not written.
struct TouchMark {
    using PoolOwnerEntry = std::pair<const EthAddr, revertible::RevertibleMap<TickRange, Position>>;
    using PoolEntry = std::pair<const TickRange, Position>;
    using MetricsOwnerEntry = std::pair<const EthAddr, PositionMetricsByRange>;
    using MetricsEntry = std::pair<const TickRange, PositionMetrics>;

    mutable std::uint64_t cache = 0;  // 0: nothing kept
    mutable std::uint64_t tick_removals = 0;
    mutable const void* pool_positions = nullptr;
    mutable PoolOwnerEntry* pool_owner = nullptr;
    mutable PoolEntry* pool_position = nullptr;
    mutable MetricsOwnerEntry* metrics_owner = nullptr;
    mutable MetricsEntry* metrics = nullptr;
    mutable const Tick* lower_tick = nullptr;
    mutable const Tick* upper_tick = nullptr;

    bool operator==(const TouchMark&) const { return true; }
};
KELVARA_REVERTIBLE_PLAIN(TouchMark);

// The four fields of a position's metrics that a swap's zero-liquidity update of the position
// writes, and whether any of them differs from the stored ones (the LVR bit for bit).
struct RefreshedPosition {
    Pair<U128> tokens_owed;
    Pair<U128> fees_owed;
    Pair<U256> fee_growth_inside_last_x128;
    PositionLvr lvr;
    bool changes = false;
};

// A number that no other collector object holds: a copy gets a new one (its maps are new); a move
// takes it along with the maps' entries, and the object moved from gets a new one.
class TouchCacheId {
public:
    TouchCacheId() noexcept : value_(fresh()) {}
    TouchCacheId(const TouchCacheId&) noexcept : value_(fresh()) {}
    TouchCacheId(TouchCacheId&& other) noexcept : value_(other.value_) { other.value_ = fresh(); }
    TouchCacheId& operator=(const TouchCacheId&) noexcept {
        value_ = fresh();
        return *this;
    }
    TouchCacheId& operator=(TouchCacheId&& other) noexcept {
        value_ = other.value_;
        other.value_ = fresh();
        return *this;
    }
    std::uint64_t value() const noexcept { return value_; }
    bool operator==(const TouchCacheId&) const noexcept { return true; }

private:
    static std::uint64_t fresh() noexcept;
    std::uint64_t value_;
};

// What a swap asked for (the price limit after the pool's defaults).
struct SwapRequest {
    I256 amount_specified;  // > 0 exact input, < 0 exact output
    U160 sqrt_price_limit_x96;
    bool zero_for_one = false;
};

// One step of the pool's swap loop: where it searched to, what it found and what it did.
struct SwapStep {
    I24 tick_next;       // the step's tick (clamped to the tick range)
    I24 tick_after;      // the pool's tick after the step
    I128 liquidity_net;  // the crossed tick's net liquidity as stored (0 when nothing was crossed)
    bool initialized;    // the search found an initialized tick
    bool crossed;        // the price reached tick_next (and crossed it when initialized)
    bool moved;          // the price moved in the step
};

// The steps of one swap as the pool ran them, with the state it started from and the sum of the
// steps' fees (before the protocol's share, modulo 2^256). Holds up to kCapacity steps; a longer
// swap is marked incomplete.
struct SwapSteps {
    static constexpr std::size_t kCapacity = 64;
    U160 sqrt_price_start;
    I24 tick_start = 0;
    U128 liquidity_start = 0;
    U24 fee = 0;
    I24 tick_spacing = 0;
    U256 fee_total;
    std::size_t count = 0;
    bool complete = true;
    std::array<SwapStep, kCapacity> steps;  // the first `count` are set

    void add(const SwapStep& step) {
        if (count == kCapacity) {
            complete = false;
        } else {
            steps[count++] = step;
        }
    }
};

// What a swap did: the token amounts seen from the pool (positive: paid into it) and the pool's
// price, active liquidity and tick afterwards; and, when the pool gives them, its steps.
struct SwapOutcome {
    I256 amount0;
    I256 amount1;
    U160 sqrt_price_x96;
    U128 liquidity = 0;
    I24 tick = 0;
    bool zero_for_one = false;
    const SwapSteps* steps = nullptr;
};

// For tests: with `replay_too` set, a swap whose fee is taken from the pool's steps also replays
// it over the collector's copy and fails when the two differ; the counts say which way each
// swap's fee was found (counted only while `replay_too` is set).
struct SwapFeeCheck {
    bool replay_too = false;
    std::uint64_t from_pool = 0;
    std::uint64_t replayed = 0;
};
SwapFeeCheck& swap_fee_check();

// A tracked position whose range a swap moved through; the pool brings it up to date.
struct TouchedPosition {
    EthAddr owner;
    TickRange range;
    const TouchMark* mark = nullptr;  // the position's mark in the collector's `touch_index`
    bool operator==(const TouchedPosition& o) const { return owner == o.owner && range == o.range; }
};

enum class LiquidityChange { Mint, Burn };

// A mint or burn as the position-change hook sees it: the range, the liquidity added or removed,
// and the owner when the owner has a wallet (none otherwise).
struct PositionDelta {
    TickRange range;
    U128 liquidity = 0;
    std::optional<EthAddr> sender;
};

struct UniswapV3MetricsCollector {
    SharedText id;              // the pool's identifier as text
    U24 fee = 0;                // pips
    I24 tick_spacing = 0;
    Pair<TokenSymbol> tokens = unnamed_tokens();
    Pair<std::uint8_t> token_decimals;
    I24 last_tick = 0;
    U128 last_liquidity = 0;
    U160 last_sqrt_price_x96 = 0;  // Q64.96
    revertible::RevertibleOrderedMap<I24, NetLiquidity> ticks_liquidity_net;  // entries are never removed
    Pair<double> total_volume;  // swap input per token, fee excluded, whole tokens
    Pair<double> total_fee;     // swap fees per token, whole tokens
    ProtocolLvr lvr;
    revertible::RevertibleMap<EthAddr, PositionMetricsByRange> positions;
    revertible::RevertibleMap<EthAddr, LabeledRanges> labeled_positions;
    LvrLog lvr_log;  // passes not yet applied to every position; not written, not compared
    // The positions with liquidity by range, for the swap's search; built from `positions` by the
    // first swap (`touch_index_built`) and kept by the position hooks; not written, not compared.
    revertible::RevertibleOrderedMap<TouchKey, TouchMark> touch_index;
    bool touch_index_built = false;
    std::int64_t touch_width = 0;  // no indexed range is wider
    TouchCacheId touch_cache;      // the marks of `touch_index` filled for this object
    // Ticks the pool removed (burns that left a tick without liquidity), counted by the pool for
    // the marks of `touch_index`; not written, not compared.
    mutable std::uint64_t tick_removals = 0;

    using Handle = revertible::Revertible<UniswapV3MetricsCollector>;

    // The tokens of a collector not built for a pool: "token0" and "token1".
    static const Pair<TokenSymbol>& unnamed_tokens();

    // Floats compare equal when both are NaN; positions compare with their LVR brought up to date.
    bool operator==(const UniswapV3MetricsCollector& other) const;

    // The LVR of the position on `range` (whose metrics are `metrics`) after every logged pass.
    PositionLvr caught_up_lvr(const TickRange& range, const PositionMetrics& metrics) const;

    // The collector of a pool at its start: the given price state and net liquidity of every tick,
    // zero volumes and fees, no positions, and an LVR state at `block` whose two prices are the
    // decimal price of `sqrt_price_x96` and whose variances are 0.
    static UniswapV3MetricsCollector create(SharedText id, Pair<TokenSymbol> tokens, Pair<std::uint8_t> decimals,
                                            U24 fee, I24 tick_spacing, I24 tick, U128 liquidity,
                                            const U160& sqrt_price_x96, const std::map<I24, I128>& ticks_liquidity_net,
                                            BlockNumber block);

    // After a swap: adds the swap's input (fee excluded) and fee to the input token's volume and
    // fee, copies the pool's tick, liquidity and price, runs the LVR passes, and returns every
    // tracked position with liquidity whose range meets the ticks the price moved across (bounds
    // included), ordered by range. The fee is taken from the pool's steps (`outcome.steps`) when
    // `pool_swap_fee` shows the replay over the collector's copy of the pool would run the same
    // steps, and replayed otherwise; when the replay fails the swap is left out of the volume and
    // fee totals (WARN event). Fails,
    // changing nothing, with "Initial amount must be positive" when the outcome has the pool
    // paying out its input token.
    static std::expected<std::vector<TouchedPosition>, DynError> on_swap(Handle& collector,
                                                                            const SwapRequest& request,
                                                                            const SwapOutcome& outcome,
                                                                            const spot::SimulationTimeView& time,
                                                                            BlockNumber block);
    // The same, the touched positions written to `touched` (emptied first; a caller reusing one
    // list allocates nothing once it has grown).
    static std::expected<void, DynError> on_swap(Handle& collector, const SwapRequest& request,
                                                    const SwapOutcome& outcome, const spot::SimulationTimeView& time,
                                                    BlockNumber block, std::vector<TouchedPosition>& touched);

    // After a mint or burn (also the zero-liquidity burns that bring touched positions up to
    // date): applies the change to the copy of the pool, and, for an owner with a wallet and a pool
    // `position`, to the owner's metrics (fees earned since the last update, owed tokens,
    // liquidity, tranches, realised P&L valued with the oracle's price of token1 in the
    // numeraire, left out with a WARN event when it has none); a zero-liquidity burn of a position
    // with metrics records only the fields that change; runs the LVR passes; registers `label`
    // for the position.
    // Fails with "LS"/"LA" when the tracked liquidity leaves the 128-bit range, "expected liquidity
    // position but was missing" when a burn exceeds the open tranches, and the errors of
    // `register_labeled_position`.
    static std::expected<void, DynError> on_position_change(Handle& collector, LiquidityChange kind,
                                                               const PositionDelta& change, const Position* position,
                                                               const std::optional<SharedText>& label,
                                                               const spot::SimulationTimeView& time, BlockNumber block,
                                                               const spot::SpotOracle& oracle);

    // The update of a position the swap moved through (the pool's burn of zero liquidity from it),
    // called right after `on_swap` in the same transaction and block, with nothing else changing
    // the collector in between but other such updates: the same result as `on_position_change`
    // for that burn, without its pass over the positions and its step of the pool's LVR state,
    // which the swap's hook has just run at the same tick, price and block (so they would change
    // nothing).
    static std::expected<void, DynError> on_touched_position(Handle& collector, const TickRange& range,
                                                                const std::optional<EthAddr>& sender,
                                                                const Position* position,
                                                                const spot::SimulationTimeView& time,
                                                                BlockNumber block, const spot::SpotOracle& oracle);
    // Where the last of a swap's zero-liquidity updates found the tick entries of its bounds: the
    // next position's bounds are usually next to them. Empty at first; valid while no tick entry is
    // removed (only undo removes them).
    struct TouchedTicksCursor {
        using Iterator = revertible::RevertibleOrderedMap<I24, NetLiquidity>::const_iterator;
        std::optional<Iterator> lower;
        std::optional<Iterator> upper;
    };
    // The same with the handle of the sender's metrics already at hand (`owner_metrics`, a handle
    // made from this collector's `positions`; null when the sender has none, or there is no sender),
    // and the cursor kept across the swap's updates.
    static std::expected<void, DynError> on_touched_position(
        Handle& collector, revertible::Revertible<PositionMetricsByRange>* owner_metrics, TouchedTicksCursor& cursor,
        const TickRange& range, const std::optional<EthAddr>& sender, const Position* position,
        const spot::SimulationTimeView& time, BlockNumber block, const spot::SpotOracle& oracle);

    // The same for a sender whose metrics on `range` exist, with their handle at hand (`entry`)
    // and both bounds known to have entries in `ticks_liquidity_net`: the fees, owed tokens, fee
    // growth and LVR brought up to date. `earned`, when given, is what the pool's update just
    // credited the position per token (`Position::update`'s), given only when the metrics' fee
    // growth and liquidity were the pool position's before that update: the fees the metrics earn
    // are then the same products, taken from it instead of computed again.
    static std::expected<void, DynError> refresh_touched_position(Handle& collector,
                                                                     revertible::Revertible<PositionMetrics>& entry,
                                                                     const TickRange& range, const Position& position,
                                                                     const Pair<U128>* earned = nullptr);
    // What `refresh_touched_position` would write, without writing it: for a caller that writes
    // the fields itself and records them with other changes in one record.
    static RefreshedPosition refreshed_touched_position(const UniswapV3MetricsCollector& collector,
                                                        const PositionMetrics& metrics, const TickRange& range,
                                                        const Position& position, const Pair<U128>* earned = nullptr);

    // After a collect of `collected` from the owner's position on `range`: the non-fee part of the
    // owed tokens is taken first, the fees last. Does nothing for a position without metrics.
    static void on_collect(Handle& collector, const Pair<U128>& collected, const TickRange& range,
                           const EthAddr& owner);

    // Registers `label` for the owner's position on `range`. Fails with "position {label} cannot be
    // registered on inexistent position ()" (changing nothing) when the collector has no metrics
    // for it, and with "position {label} already exists and is not identical: is {range}, was
    // {previous}" when the label named another range (the changes stay recorded).
    static std::expected<void, DynError> register_labeled_position(Handle& collector, const EthAddr& owner,
                                                                      const SharedText& label, const TickRange& range);

    // The LVR pass of every tracked position at `block`, against the pool's state `pool_lvr` of
    // the previous step: each position is charged for the time since then with the liquidity it
    // had in range, then takes its liquidity in range at `tick` (0 outside). The pass is logged
    // (folded into the last entry within one block) and reaches each position when the position
    // is brought up to date; a pass that changes nothing records nothing.
    static void update_positions_lvr(Handle& collector, const ProtocolLvr& pool_lvr,
                                     const spot::SimulationTimeView& time, BlockNumber block, I24 tick);

    // Brings the stored LVR of the owner's position on `range` up to date (one record, when it
    // changes). Does nothing for a position without metrics.
    static void catch_up_lvr(Handle& collector, const EthAddr& owner, const TickRange& range);

    // After an action's pass: the position whose liquidity the action changed, brought up to date
    // before the change (its LVR at log position `log_end`), takes the pass with its new liquidity.
    static void settle_lvr(Handle& collector, const EthAddr& owner, const TickRange& range, std::uint64_t log_end);

    // Record "UniswapV3MetricsCollector": its fourteen fields in declaration order; read from a
    // map or a sequence. Owners are written in address order; the positions of an owner as a
    // sequence of [range, metrics] pairs (a JSON object cannot be keyed by a range), ranges
    // ascending, and read from that form or from a map keyed by ranges; labels as a map.
    record::Value to_value() const;
    static UniswapV3MetricsCollector from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(UniswapV3MetricsCollector, (id, Id), (fee, Fee), (tick_spacing, TickSpacing),
                          (tokens, Tokens), (token_decimals, TokenDecimals), (last_tick, LastTick),
                          (last_liquidity, LastLiquidity), (last_sqrt_price_x96, LastSqrtPriceX96),
                          (ticks_liquidity_net, TicksLiquidityNet), (total_volume, TotalVolume),
                          (total_fee, TotalFee), (lvr, Lvr), (positions, Positions),
                          (labeled_positions, LabeledPositions), (lvr_log, LvrLog), (touch_index, TouchIndex),
                          (touch_index_built, TouchIndexBuilt), (touch_width, TouchWidth));

// The fee of a swap replayed over the collector's copy of the pool (the published swap loop,
// keeping only the fee): 0 for a zero amount; the errors of the tick math, the swap step and the
// liquidity arithmetic ("LS", "LA") otherwise.
std::expected<U256, DynError> compute_swap_fees(const UniswapV3MetricsCollector& collector, bool zero_for_one,
                                                   const I256& amount_specified, const U160& sqrt_price_limit_x96);

// The fee of a swap taken from the pool's own steps, when the collector's replay would run the
// very same steps: its copy of the pool holds the price, tick and liquidity the swap started
// from, the same fee and spacing, and at every step its search finds the tick the pool found,
// initialized as the pool's was, with the net liquidity the pool crossed. Every step then has the
// same inputs as the pool's, so the replay's fee is the sum of the pool's step fees. None when
// anything differs (or the steps are incomplete); the caller replays then.
std::optional<U256> pool_swap_fee(const UniswapV3MetricsCollector& collector, const SwapRequest& request,
                                  const SwapSteps& steps);

// The one-word search of the tick bitmap over the keys of `ticks` (every key counts as
// initialized): at or below `tick` (lte) or above it, within the word of 256 spacings that holds
// the start; the word's last tick in that direction when no key is there. Fails with "division
// by zero" for a spacing of 0.
std::expected<NextTick, DynError> next_initialized_tick_in_map(
    I24 tick, const revertible::RevertibleOrderedMap<I24, NetLiquidity>& ticks, I24 tick_spacing, bool lte);

// The LVR at observation block `block` of the position on `range` (whose metrics are `position`):
// its accumulated LVR plus, with the liquidity it holds in range, the LVR from the pool's last
// step to the end of `block`.
double position_lvr_at(const UniswapV3MetricsCollector& collector, const TickRange& range,
                       const PositionMetrics& position, const spot::SimulationTimeView& time, BlockNumber block);
// The same with the pool's `ProtocolLvr::integrated_variance` up to `block` given, for a caller that
// values many positions at one block (the same operations in the same order: the same bits).
double position_lvr_with_variance(const UniswapV3MetricsCollector& collector, const TickRange& range,
                                  const PositionMetrics& position, double integrated_variance);

}  // namespace kelvara::univ3
