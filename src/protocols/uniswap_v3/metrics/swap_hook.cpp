// The swap hook: the swap's fee replayed over the collector's copy of the pool, volumes and fees,
// the copied price state, the LVR passes, and the positions the swap moved through.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // see metrics_collector.cpp

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

std::expected<NextTick, DynError> next_initialized_tick_in_map(
    I24 tick, const revertible::RevertibleOrderedMap<I24, NetLiquidity>& ticks, I24 tick_spacing, bool lte) {
    if (tick_spacing == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    std::int64_t compressed = tick / tick_spacing;
    if (tick < 0 && tick % tick_spacing != 0) --compressed;
    compressed = wrap_i24(compressed);
    if (lte) {
        const I24 word_start = wrap_i24((compressed & ~std::int64_t{0xff}) * tick_spacing);
        auto it = ticks.upper_bound(tick);  // the first key above the tick
        if (it != ticks.begin() && std::prev(it)->first >= word_start) return NextTick{std::prev(it)->first, true};
        return NextTick{word_start, false};
    }
    const I24 word_end = wrap_i24((wrap_i24(compressed + 1) | std::int64_t{0xff}) * tick_spacing);
    auto it = ticks.lower_bound(wrap_i24(std::int64_t{tick} + 1));
    if (it != ticks.end() && it->first <= word_end) return NextTick{it->first, true};
    return NextTick{word_end, false};
}

std::expected<U256, DynError> compute_swap_fees(const UniswapV3MetricsCollector& collector, bool zero_for_one,
                                                   const I256& amount_specified, const U160& sqrt_price_limit_x96) {
    if (amount_specified.is_zero()) return U256(0);
    const bool exact_input = amount_specified > 0;
    // The remaining amount as its two's-complement bit pattern: the updates wrap at 256 bits.
    U256 remaining = to_twos(amount_specified);
    U160 price = collector.last_sqrt_price_x96;
    I24 tick = collector.last_tick;
    U128 liquidity = collector.last_liquidity;
    U256 fee_total = 0;

    while (!remaining.is_zero() && price != sqrt_price_limit_x96) {
        auto next = next_initialized_tick_in_map(tick, collector.ticks_liquidity_net, collector.tick_spacing,
                                                 zero_for_one);
        if (!next) return std::unexpected(std::move(next.error()));
        const I24 tick_next = std::clamp(next->tick, MIN_TICK, MAX_TICK);
        auto price_next = get_sqrt_ratio_at_tick(tick_next);
        if (!price_next) return std::unexpected(std::move(price_next.error()));
        const bool limit_first =
            zero_for_one ? *price_next < sqrt_price_limit_x96 : *price_next >= sqrt_price_limit_x96;
        const U160 target = limit_first ? sqrt_price_limit_x96 : *price_next;
        auto step = compute_swap_step(price, target, liquidity, from_twos(remaining), collector.fee);
        if (!step) return std::unexpected(std::move(step.error()));
        fee_total += step->fee_amount;
        if (exact_input) {
            remaining -= step->amount_in + step->fee_amount;
        } else {
            remaining += step->amount_out;
        }
        price = step->sqrt_ratio_next_x96;
        if (price == *price_next) {
            if (next->initialized) {
                auto entry = collector.ticks_liquidity_net.find(tick_next);
                I128 net = entry == collector.ticks_liquidity_net.end() ? 0 : entry->second.value;
                if (zero_for_one) net = static_cast<I128>(U128{0} - static_cast<U128>(net));
                auto crossed = add_delta(liquidity, net);
                if (!crossed) return std::unexpected(wrap_liquidity_error(crossed.error()));
                liquidity = *crossed;
            }
            tick = zero_for_one ? wrap_i24(std::int64_t{tick_next} - 1) : tick_next;
        } else {
            auto at = get_tick_at_sqrt_ratio(price);
            if (!at) return std::unexpected(std::move(at.error()));
            tick = *at;
        }
    }
    return fee_total;
}

SwapFeeCheck& swap_fee_check() {
    static SwapFeeCheck check;
    return check;
}

std::optional<U256> pool_swap_fee(const UniswapV3MetricsCollector& collector, const SwapRequest& request,
                                  const SwapSteps& steps) {
    const UniswapV3MetricsCollector& c = collector;
    if (!steps.complete || steps.count == 0 || c.last_sqrt_price_x96 != steps.sqrt_price_start ||
        c.last_tick != steps.tick_start || c.last_liquidity != steps.liquidity_start || c.fee != steps.fee ||
        c.tick_spacing != steps.tick_spacing) {
        return std::nullopt;
    }
    if (c.tick_spacing == 0) return std::nullopt;
    const auto& ticks = c.ticks_liquidity_net;
    const bool lte = request.zero_for_one;
    I24 tick = c.last_tick;
    // The first key above the current tick, searched once and then walked to its place at every
    // step (the steps move the tick by a few keys at most), in place of a search per step.
    auto above = ticks.upper_bound(tick);
    for (std::size_t i = 0; i < steps.count; ++i) {
        const SwapStep& step = steps.steps[i];
        while (above != ticks.begin() && std::prev(above)->first > tick) --above;
        while (above != ticks.end() && above->first <= tick) ++above;
        // The one-word search of `next_initialized_tick_in_map`, from the key next to the tick.
        std::int64_t compressed = tick / c.tick_spacing;
        if (tick < 0 && tick % c.tick_spacing != 0) --compressed;
        compressed = wrap_i24(compressed);
        auto candidate = ticks.end();
        I24 next_tick = 0;
        if (lte) {
            const I24 word_start = wrap_i24((compressed & ~std::int64_t{0xff}) * c.tick_spacing);
            if (above != ticks.begin() && std::prev(above)->first >= word_start) candidate = std::prev(above);
            next_tick = candidate != ticks.end() ? candidate->first : word_start;
        } else {
            const I24 word_end = wrap_i24((wrap_i24(compressed + 1) | std::int64_t{0xff}) * c.tick_spacing);
            if (above != ticks.end() && above->first <= word_end) candidate = above;
            next_tick = candidate != ticks.end() ? candidate->first : word_end;
        }
        const bool initialized = candidate != ticks.end();
        if (std::clamp(next_tick, MIN_TICK, MAX_TICK) != step.tick_next || initialized != step.initialized) {
            return std::nullopt;
        }
        if (step.crossed) {
            if (step.initialized) {
                // The key found is the tick crossed unless the clamp moved it.
                auto entry = candidate->first == step.tick_next ? candidate : ticks.find(step.tick_next);
                const I128 net = entry == ticks.end() ? 0 : entry->second.value;
                if (net != step.liquidity_net) return std::nullopt;
            }
        } else if (!step.moved && i + 1 < steps.count) {
            // The pool kept its tick where the replay takes the price's tick: only the last step may
            // do this here.
            return std::nullopt;
        }
        tick = step.tick_after;
    }
    return steps.fee_total;
}

std::expected<std::vector<TouchedPosition>, DynError> UniswapV3MetricsCollector::on_swap(
    Handle& collector, const SwapRequest& request, const SwapOutcome& outcome, const spot::SimulationTimeView& time,
    BlockNumber block) {
    std::vector<TouchedPosition> touched;
    if (auto r = on_swap(collector, request, outcome, time, block, touched); !r) return std::unexpected(r.error());
    return touched;
}

std::expected<void, DynError> UniswapV3MetricsCollector::on_swap(Handle& collector, const SwapRequest& request,
                                                                    const SwapOutcome& outcome,
                                                                    const spot::SimulationTimeView& time,
                                                                    BlockNumber block,
                                                                    std::vector<TouchedPosition>& touched) {
    touched.clear();
    const UniswapV3MetricsCollector& c = collector.get();
    // A fee the collector cannot replay leaves the swap out of the volume and fee totals, never
    // the swap undone.
    std::optional<U256> from_pool;
    if (outcome.steps != nullptr) from_pool = pool_swap_fee(c, request, *outcome.steps);
    SwapFeeCheck& check = swap_fee_check();
    std::expected<U256, DynError> fee = U256(0);
    if (from_pool && !check.replay_too) {
        fee = *from_pool;
    } else {
        fee = compute_swap_fees(c, request.zero_for_one, request.amount_specified, request.sqrt_price_limit_x96);
        if (check.replay_too) {
            ++(from_pool ? check.from_pool : check.replayed);
            if (from_pool && (!fee || *fee != *from_pool)) {
                return std::unexpected(DynError("the pool's steps and the collector's replay give different fees"));
            }
        }
    }
    const std::size_t input = outcome.zero_for_one ? 0 : 1;
    const I256& amount_in = outcome.zero_for_one ? outcome.amount0 : outcome.amount1;
    if (amount_in < 0) return std::unexpected(DynError("Initial amount must be positive"));

    Pair<double> total_volume = c.total_volume;
    Pair<double> total_fee = c.total_fee;
    if (fee) {
        const double scale = power_of_ten_half(-2 * static_cast<int>(c.token_decimals[input]));  // 10^−d
        total_volume[input] += u256_to_f64(U256(static_cast<U256>(amount_in) - *fee)) * scale;
        total_fee[input] += u256_to_f64(*fee) * scale;
    } else if (log::enabled(log::Level::Warn, kMetricsLogTarget)) {
        log::warn(kMetricsLogTarget,
                  "Pool {} at block {}: total_volume and total_fee leave out a swap whose fee cannot be replayed: {}",
                  c.id.view(), block.value, fee.error().message());
    }

    const I24 old_tick = c.last_tick;
    ProtocolLvr lvr = c.lvr;
    update_positions_lvr(collector, lvr, time, block, outcome.tick);
    lvr_time_step(lvr, time, block, decimal_price(outcome.sqrt_price_x96, c.token_decimals.token0,
                                                  c.token_decimals.token1));
    // The totals, the copied price state and the pool's LVR state, with one record (the totals
    // written back unchanged when the fee could not be replayed).
    collector.set_fields<&UniswapV3MetricsCollector::total_volume, &UniswapV3MetricsCollector::total_fee,
                         &UniswapV3MetricsCollector::last_tick, &UniswapV3MetricsCollector::last_liquidity,
                         &UniswapV3MetricsCollector::last_sqrt_price_x96, &UniswapV3MetricsCollector::lvr>(
        total_volume, total_fee, outcome.tick, outcome.liquidity, outcome.sqrt_price_x96, lvr);

    const I24 lo = std::min(old_tick, outcome.tick);
    const I24 hi = std::max(old_tick, outcome.tick);
    if (!c.touch_index_built) {
        revertible::RevertibleOrderedMap<TouchKey, TouchMark> index;
        std::int64_t width = 0;
        for (const auto& [owner, ranges] : c.positions) {
            for (const auto& [range, metrics] : ranges) {
                if (metrics.liquidity == 0) continue;
                index.emplace(TouchKey{range.lower, range.upper, owner}, TouchMark{});
                width = std::max(width, std::int64_t{range.upper} - std::int64_t{range.lower});
            }
        }
        collector.set_touch_index(std::move(index));
        collector.set_touch_width(width);
        collector.set_touch_index_built(true);
    }
    // Ranges with lower ≤ hi and upper ≥ lo: their lower bound is at least lo − the widest range.
    const std::int64_t from = std::int64_t{lo} - c.touch_width;
    const I24 start = static_cast<I24>(std::max<std::int64_t>(from, std::numeric_limits<I24>::min()));
    const auto first = c.touch_index.lower_bound(TouchKey{start, std::numeric_limits<I24>::min(), EthAddr{}});
    // The pool's list keeps its buffer from swap to swap: one pass, no count first.
    for (auto it = first; it != c.touch_index.end() && it->first.lower <= hi; ++it) {
        if (it->first.upper >= lo) {
            // Written field by field in the list's own element: a temporary copied in reads back the
            // bytes just written, across their stores.
            TouchedPosition& entry = touched.emplace_back();
            entry.owner = it->first.owner;
            entry.range = TickRange{it->first.lower, it->first.upper};
            entry.mark = &it->second;
        }
    }
    return {};
}

}  // namespace kelvara::univ3
