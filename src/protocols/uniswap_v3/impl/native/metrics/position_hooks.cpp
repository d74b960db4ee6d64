// The position hooks: mints and burns (also the zero-liquidity burns that bring positions up to
// date after a swap), collects, and the registration of labels.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // see metrics_collector.cpp

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"
#include "protocols/uniswap_v3/impl/common/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/impl/common/math/math_error.hpp"
#include "protocols/uniswap_v3/impl/native/metrics/float_price.hpp"
#include "protocols/uniswap_v3/impl/native/metrics/metrics_collector.hpp"
#include "protocols/uniswap_v3/impl/native/positions.hpp"
#include "simulator/spot/oracle.hpp"

namespace kelvara::univ3 {

namespace {

// a + b modulo 2^128.
I128 wrapping_add(I128 a, I128 b) { return static_cast<I128>(static_cast<U128>(a) + static_cast<U128>(b)); }

// Adds `delta` to the net liquidity of `tick` in the collector's copy, creating the entry at 0
// first; each write recorded.
void add_tick_net(UniswapV3MetricsCollector::Handle& collector, I24 tick, I128 delta) {
    // `nets` is a handle on the map. A missing tick is first inserted at 0 and then looked up
    // again, because the earlier find only returned end().
    auto nets = collector.ticks_liquidity_net();
    auto entry = nets->find(tick);
    if (entry == nets->end()) {
        nets.insert(tick, NetLiquidity{0});
        entry = nets->find(tick);
    }
    // The second insert replaces the entry with the sum, so a new tick takes two writes. The sum
    // wraps: the I128 maximum plus 1 gives the I128 minimum.
    nets.insert(tick, NetLiquidity{wrapping_add(entry->second.value, delta)});
}

// The value of one token1 in the numeraire at the block; NaN when the oracle cannot price it.
double numeraire_price_of_token1(const UniswapV3MetricsCollector& c, const spot::SimulationTimeView& time,
                                 BlockNumber block, const spot::SpotOracle& oracle) {
    auto price = spot::get_spot_for_metrics(oracle, c.tokens.token1, time, block);
    return price ? *price : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// Applies a mint or burn in a fixed order: the two tick nets, then the active liquidity, then the
// position's own metrics when both a sender and a position are given, then the LVR of the
// positions and of the pool, and last the label. An error returns at once, after the writes made
// before it.
std::expected<void, ErrorReport> UniswapV3MetricsCollector::on_position_change(
    Handle& collector, LiquidityChange kind, const PositionDelta& change, const Position* position,
    const std::optional<SharedText>& label, const spot::SimulationTimeView& time, BlockNumber block,
    const spot::SpotOracle& oracle) {
    const UniswapV3MetricsCollector& c = collector.get();
    const TickRange& range = change.range;
    // A burn's delta is the two's-complement negation of its liquidity: 5 becomes 2^128 - 5 as
    // U128, which reads as -5 once cast to I128.
    const I128 delta = kind == LiquidityChange::Mint ? static_cast<I128>(change.liquidity)
                                                     : static_cast<I128>(U128{0} - change.liquidity);
    const std::uint8_t d0 = c.token_decimals.token0;
    const std::uint8_t d1 = c.token_decimals.token1;

    add_tick_net(collector, range.lower, delta);
    // The upper tick gets the opposite of delta. It is negated in U128 so that the most negative
    // I128 wraps instead of overflowing.
    add_tick_net(collector, range.upper, static_cast<I128>(U128{0} - static_cast<U128>(delta)));
    // The pool's active liquidity moves only when the current tick lies in the changed range; an
    // add_delta failure is returned wrapped.
    if (tick_in_range(range, c.last_tick)) {
        auto next = add_delta(c.last_liquidity, delta);
        if (!next) return std::unexpected(wrap_liquidity_error(next.error()));
        collector.set_last_liquidity(*next);
    }
    const double pool_price = decimal_price(c.last_sqrt_price_x96, d0, d1);

    if (change.sender && position != nullptr) {
        const EthAddr& owner = *change.sender;
        const PositionMetrics* stored = nullptr;
        if (auto by_owner = c.positions.find(owner); by_owner != c.positions.end()) {
            if (auto it = by_owner->second.find(range); it != by_owner->second.end()) stored = &it->second;
        }
        // A range the owner has no metrics for starts fresh at the block's time and the current
        // sqrt price.
        PositionMetrics metrics =
            stored ? *stored : PositionMetrics::create(time.time_at(block.value), c.last_sqrt_price_x96, range, d0, d1);

        for (std::size_t i = 0; i < 2; ++i) {
            // Fees accrue on the liquidity held before this change, which is why the delta is
            // applied only afterwards; a growth of 3 · 2^128 on liquidity 10 adds 30. The
            // subtraction wraps in U256.
            const U256 growth = position->fee_growth_inside_last_x128[i] - metrics.fee_growth_inside_last_x128[i];
            // Below 2^256 for any 128-bit liquidity; the owed fees keep the low 128 bits, as the pool's position does.
            auto fees = full_mul_div(growth, U256(metrics.liquidity), Q128);
            if (!fees) return std::unexpected(wrap_math_error(fees.error()));
            metrics.fees_owed[i] += low_u128(*fees);
        }
        // The pool's fee-growth snapshot and owed tokens are taken over, so the next change
        // measures growth from here.
        metrics.fee_growth_inside_last_x128 = position->fee_growth_inside_last_x128;
        metrics.tokens_owed = position->tokens_owed;
        auto liquidity = add_delta(metrics.liquidity, delta);
        if (!liquidity) return std::unexpected(wrap_liquidity_error(liquidity.error()));
        metrics.liquidity = *liquidity;

        const double s = decimal_sqrt_price(c.last_sqrt_price_x96, d0, d1);
        const double price = s * s;
        // Only a burn realises a profit or loss, so only a burn needs the numeraire price.
        const double numeraire_price =
            delta < 0 ? numeraire_price_of_token1(c, time, block, oracle) : std::numeric_limits<double>::quiet_NaN();
        auto tranches = metrics.update_il_open_positions(delta, d0, d1, price, numeraire_price);
        if (!tranches) return std::unexpected(std::move(tranches.error()));

        auto owners = collector.positions();
        // An owner seen for the first time gets an empty range map, and the range's metrics then
        // replace any stored ones.
        if (!owners->contains(owner)) owners.insert(owner, PositionMetricsByRange{});
        owners.get_mut(owner)->insert(range, std::move(metrics));
    }

    // The positions are charged against a copy of the pool's LVR taken before this block's step,
    // because update_positions_lvr charges only when the last_block it is given differs from
    // `block`. The stepped copy is stored afterwards.
    ProtocolLvr lvr = c.lvr;
    update_positions_lvr(collector, lvr, time, block, c.last_tick);
    lvr_time_step(lvr, time, block, pool_price);
    collector.set_lvr(lvr);

    // A label is registered only when there is a sender, and its error comes after all the writes
    // above.
    if (label && change.sender) return register_labeled_position(collector, *change.sender, *label, range);
    return {};
}

// Moves collected tokens out of tokens_owed, counting principal first and fees last. With 100
// owed, of which 30 are fees, collecting 80 leaves 20 owed, all of it fees, so 10 of the 80 count
// as fees and 70 as principal. An unknown owner or range is ignored.
void UniswapV3MetricsCollector::on_collect(Handle& collector, const Pair<U128>& collected, const TickRange& range,
                                           const EthAddr& owner) {
    auto owners = collector.positions();
    auto by_owner = owners.get_mut(owner);
    if (!by_owner || !by_owner->get().contains(range)) return;
    PositionMetrics metrics = by_owner->get().at(range);
    for (std::size_t i = 0; i < 2; ++i) {
        // No more than is owed is taken, whatever `collected` says.
        const U128 taken = std::min(metrics.tokens_owed[i], collected[i]);
        metrics.tokens_owed[i] -= taken;
        const U128 fees_left = std::min(metrics.fees_owed[i], metrics.tokens_owed[i]);
        const U128 fee_part = metrics.fees_owed[i] - fees_left;
        metrics.fees_owed[i] = fees_left;
        metrics.tokens_collected[i] += taken - fee_part;
        metrics.fees_collected[i] += fee_part;
    }
    by_owner->insert(range, std::move(metrics));
}

// Labels an existing position and maps the label to its range for the owner; a missing position is
// an error. Registering the same label for the same range again succeeds.
std::expected<void, ErrorReport> UniswapV3MetricsCollector::register_labeled_position(Handle& collector,
                                                                                      const EthAddr& owner,
                                                                                      const SharedText& label,
                                                                                      const TickRange& range) {
    auto owners = collector.positions();
    auto by_owner = owners.get_mut(owner);
    auto metrics = by_owner ? by_owner->get_mut(range) : std::nullopt;
    if (!metrics) {
        return std::unexpected(
            ErrorReport(fmt::format("position {} cannot be registered on inexistent position ()", label.view())));
    }
    metrics->set_label(label);

    auto labeled = collector.labeled_positions();
    if (!labeled->contains(owner)) labeled.insert(owner, LabeledRanges{});
    // exchange stores the new range before the old one is checked, so on a mismatch the label
    // already points to the new range and the metrics already carry the label.
    auto previous = labeled.get_mut(owner)->exchange(label, range);
    if (previous && *previous != range) {
        return std::unexpected(ErrorReport(fmt::format("position {} already exists and is not identical: is {}, was {}",
                                                       label.view(), range.debug_text(), previous->debug_text())));
    }
    return {};
}

}  // namespace kelvara::univ3
