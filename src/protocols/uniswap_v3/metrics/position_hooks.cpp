// The position hooks: mints and burns (also the zero-liquidity burns that bring positions up to
// date after a swap), collects, and the registration of labels.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // see metrics_collector.cpp

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"
#include "protocols/uniswap_v3/records/positions.hpp"
#include "record/number_text.hpp"
#include "simulator/spot/oracle.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

namespace {

// a + b modulo 2^128.
I128 wrapping_add(I128 a, I128 b) { return static_cast<I128>(static_cast<U128>(a) + static_cast<U128>(b)); }

// Adds `delta` to the net liquidity of `tick` in the collector's copy, creating the entry at 0
// first; each write recorded, none when nothing changes.
void add_tick_net(UniswapV3MetricsCollector::Handle& collector, I24 tick, I128 delta) {
    const auto& current = collector->ticks_liquidity_net;
    auto entry = current.find(tick);
    if (entry != current.end() && delta == 0) return;
    auto nets = collector.ticks_liquidity_net();
    if (entry == current.end()) {
        nets.insert(tick, NetLiquidity{0});
        entry = current.find(tick);
    }
    if (delta != 0) nets.insert(tick, NetLiquidity{wrapping_add(entry->second.value, delta)});
}

// Whether the copy of the pool has an entry for `tick`, looked for first at and next to `at` (where
// the last search found one), which then moves to the entry found.
bool has_tick_entry(const revertible::RevertibleOrderedMap<I24, NetLiquidity>& ticks, I24 tick,
                    std::optional<UniswapV3MetricsCollector::TouchedTicksCursor::Iterator>& at) {
    if (at) {
        auto it = *at;
        if (it->first == tick) return true;
        if (it->first < tick) {
            if (++it != ticks.end() && it->first == tick) {
                at = it;
                return true;
            }
        } else if (it != ticks.begin() && (--it)->first == tick) {
            at = it;
            return true;
        }
    }
    auto it = ticks.find(tick);
    if (it == ticks.end()) return false;
    at = it;
    return true;
}

// The value of one token1 in the numeraire at the block; none, with a WARN event naming the pool,
// the block and the metric left without this burn, when the oracle cannot price it (or gives a
// price that is not a finite number).
std::optional<double> numeraire_price_of_token1(const UniswapV3MetricsCollector& c, const TickRange& range,
                                                const spot::SimulationTimeView& time, BlockNumber block,
                                                const spot::SpotOracle& oracle) {
    auto price = spot::get_spot_for_metrics(oracle, c.tokens.token1, time, block);
    if (price && std::isfinite(*price)) return *price;
    // The texts are built only when the event is wanted.
    if (log::enabled(log::Level::Warn, kMetricsLogTarget)) {
        log::warn(kMetricsLogTarget,
                  "Pool {} at block {}: abs_pl_num leaves out the burn from {}: no numeraire price of {} ({})",
                  c.id.view(), block.value, range.debug_text(), c.tokens.token1.view(),
                  price ? fmt::format("the oracle gives {}", record::format_display_float(*price)) : price.error().message());
    }
    return std::nullopt;
}

// A burn of zero liquidity from a position with metrics (the swap's update of the positions it
// moved through): the fees earned since the last update, the pool position's owed tokens and fee
// growth, and the LVR brought up to date, recorded together when any of them changes. Liquidity and
// tranches stay as they are. With `settle`, the LVR also takes the settlement of the action's pass
// that `settle_lvr` gives when that pass logged no new entry (the active liquidity set again from
// the last entry's tick), so the field is written once.
// The four fields that burn writes, with `settle` as below.
RefreshedPosition refreshed(const UniswapV3MetricsCollector& c, const PositionMetrics& metrics, const TickRange& range,
                            const Position& position, bool settle, const Pair<U128>* earned) {
    // Each field computed first and the result made from them at once (nothing written twice).
    Pair<U128> fees_owed = metrics.fees_owed;
    for (std::size_t i = 0; i < 2; ++i) {
        if (earned) {
            // The pool's own product of the same growth and liquidity (0 where it had none).
            fees_owed[i] += (*earned)[i];
            continue;
        }
        const U256 growth = position.fee_growth_inside_last_x128[i] - metrics.fee_growth_inside_last_x128[i];
        // No growth or no liquidity earns nothing: the product is 0.
        if (growth.is_zero() || metrics.liquidity == 0) continue;
        fees_owed[i] += low_u128(mul_shift_128(growth, metrics.liquidity));
    }
    PositionLvr lvr = c.caught_up_lvr(range, metrics);
    if (settle && !c.lvr_log.steps.empty()) {
        const LvrStep& last = c.lvr_log.steps.back();
        lvr.active_liquidity =
            tick_in_range(range, last.tick) ? u128_to_f64(metrics.liquidity) * liquidity_scale(c.token_decimals) : 0.0;
        lvr.revision = last.revision;
    }
    const bool changes = fees_owed != metrics.fees_owed ||
                         position.fee_growth_inside_last_x128 != metrics.fee_growth_inside_last_x128 ||
                         position.tokens_owed != metrics.tokens_owed || !lvr.same_bits(metrics.lvr);
    return RefreshedPosition{position.tokens_owed, fees_owed, position.fee_growth_inside_last_x128, lvr, changes};
}

// A burn of zero liquidity from a position with metrics (the swap's update of the positions it
// moved through): the fees earned since the last update, the pool position's owed tokens and fee
// growth, and the LVR brought up to date, recorded together when any of them changes. Liquidity and
// tranches stay as they are. With `settle`, the LVR also takes the settlement of the action's pass
// that `settle_lvr` gives when that pass logged no new entry (the active liquidity set again from
// the last entry's tick), so the field is written once.
std::expected<void, DynError> refresh_position(const UniswapV3MetricsCollector& c,
                                                  revertible::Revertible<PositionMetrics>& entry,
                                                  const TickRange& range, const Position& position, bool settle,
                                                  const Pair<U128>* earned = nullptr) {
    RefreshedPosition next = refreshed(c, entry.get(), range, position, settle, earned);
    // The four fields are written together, with one record, when any of them changes.
    if (next.changes) {
        entry.set_fields<&PositionMetrics::tokens_owed, &PositionMetrics::fees_owed,
                         &PositionMetrics::fee_growth_inside_last_x128, &PositionMetrics::lvr>(
            next.tokens_owed, next.fees_owed, next.fee_growth_inside_last_x128, next.lvr);
    }
    return {};
}

// Bitwise equality: a record is needed whenever any bit would change.
bool same_bits(const ProtocolLvr& a, const ProtocolLvr& b) {
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return a.last_block == b.last_block && bits(a.last_price) == bits(b.last_price) &&
           bits(a.last_price_before) == bits(b.last_price_before) &&
           bits(a.current_vol_delta) == bits(b.current_vol_delta) && bits(a.volatility) == bits(b.volatility);
}

}  // namespace

std::expected<void, DynError> UniswapV3MetricsCollector::on_position_change(
    Handle& collector, LiquidityChange kind, const PositionDelta& change, const Position* position,
    const std::optional<SharedText>& label, const spot::SimulationTimeView& time, BlockNumber block,
    const spot::SpotOracle& oracle) {
    const UniswapV3MetricsCollector& c = collector.get();
    const TickRange& range = change.range;
    const I128 delta = kind == LiquidityChange::Mint ? static_cast<I128>(change.liquidity)
                                                     : static_cast<I128>(U128{0} - change.liquidity);
    const std::uint8_t d0 = c.token_decimals.token0;
    const std::uint8_t d1 = c.token_decimals.token1;

    add_tick_net(collector, range.lower, delta);
    add_tick_net(collector, range.upper, static_cast<I128>(U128{0} - static_cast<U128>(delta)));
    if (tick_in_range(range, c.last_tick)) {
        auto next = add_delta(c.last_liquidity, delta);
        if (!next) return std::unexpected(wrap_liquidity_error(next.error()));
        if (*next != c.last_liquidity) collector.set_last_liquidity(*next);
    }
    const double pool_price = decimal_price(c.last_sqrt_price_x96, d0, d1);

    const bool tracked = change.sender && position != nullptr;
    if (tracked) {
        const EthAddr& owner = *change.sender;
        const PositionMetrics* stored = nullptr;
        if (auto by_owner = c.positions.find(owner); by_owner != c.positions.end()) {
            if (auto it = by_owner->second.find(range); it != by_owner->second.end()) stored = &it->second;
        }
        if (stored && delta == 0) {
            auto owners = collector.positions();
            auto entry = owners.get_mut(owner)->get_mut(range);
            if (auto r = refresh_position(c, *entry, range, *position, false); !r) return r;
        } else {
            PositionMetrics metrics =
                stored ? *stored
                       : PositionMetrics::create(time.time_at(block.value), c.last_sqrt_price_x96, range, d0, d1);
            if (stored) {
                // Its liquidity changes: the passes logged so far apply with the liquidity before.
                metrics.lvr = c.caught_up_lvr(range, *stored);
            } else {
                metrics.lvr.step = c.lvr_log.end();
                metrics.lvr.revision = c.lvr_log.steps.empty() ? 0 : c.lvr_log.steps.back().revision;
            }

            for (std::size_t i = 0; i < 2; ++i) {
                const U256 growth = position->fee_growth_inside_last_x128[i] - metrics.fee_growth_inside_last_x128[i];
                // Below 2^256 for any 128-bit liquidity; the owed fees keep the low 128 bits, as the pool's position does.
                metrics.fees_owed[i] += low_u128(mul_shift_128(growth, metrics.liquidity));
            }
            metrics.fee_growth_inside_last_x128 = position->fee_growth_inside_last_x128;
            metrics.tokens_owed = position->tokens_owed;
            auto liquidity = add_delta(metrics.liquidity, delta);
            if (!liquidity) return std::unexpected(wrap_liquidity_error(liquidity.error()));
            metrics.liquidity = *liquidity;

            const double s = decimal_sqrt_price(c.last_sqrt_price_x96, d0, d1);
            const double price = s * s;
            // Only a burn realises a profit or loss, so only a burn needs the numeraire price.
            const std::optional<double> numeraire_price =
                delta < 0 ? numeraire_price_of_token1(c, range, time, block, oracle) : std::nullopt;
            auto tranches = metrics.update_il_open_positions(delta, d0, d1, price, numeraire_price);
            if (!tranches) return std::unexpected(std::move(tranches.error()));

            const bool had_liquidity = stored && stored->liquidity != 0;
            const bool has_liquidity = metrics.liquidity != 0;
            auto owners = collector.positions();
            if (!owners->contains(owner)) owners.insert(owner, PositionMetricsByRange{});
            owners.get_mut(owner)->insert(range, std::move(metrics));
            if (c.touch_index_built && had_liquidity != has_liquidity) {
                const TouchKey key{range.lower, range.upper, owner};
                if (has_liquidity) {
                    collector.touch_index().insert(key, TouchMark{});
                    const std::int64_t width = std::int64_t{range.upper} - std::int64_t{range.lower};
                    if (width > c.touch_width) collector.set_touch_width(width);
                } else {
                    collector.touch_index().erase(key);
                }
            }
        }
    }

    const std::uint64_t log_end = c.lvr_log.end();
    ProtocolLvr lvr = c.lvr;
    update_positions_lvr(collector, lvr, time, block, c.last_tick);
    lvr_time_step(lvr, time, block, pool_price);
    if (!same_bits(lvr, c.lvr)) collector.set_lvr(lvr);
    // The changed position takes this action's pass with its new liquidity.
    if (tracked) settle_lvr(collector, *change.sender, range, log_end);

    if (label && change.sender) return register_labeled_position(collector, *change.sender, *label, range);
    return {};
}

std::expected<void, DynError> UniswapV3MetricsCollector::on_touched_position(
    Handle& collector, const TickRange& range, const std::optional<EthAddr>& sender, const Position* position,
    const spot::SimulationTimeView& time, BlockNumber block, const spot::SpotOracle& oracle) {
    // The handle of the sender's metrics (making it records nothing).
    auto owners = collector.positions();
    auto by_owner = sender ? owners.get_mut(*sender) : std::nullopt;
    TouchedTicksCursor cursor;
    return on_touched_position(collector, by_owner ? &*by_owner : nullptr, cursor, range, sender, position, time,
                               block, oracle);
}

std::expected<void, DynError> UniswapV3MetricsCollector::on_touched_position(
    Handle& collector, revertible::Revertible<PositionMetricsByRange>* owner_metrics, TouchedTicksCursor& cursor,
    const TickRange& range, const std::optional<EthAddr>& sender, const Position* position,
    const spot::SimulationTimeView& time, BlockNumber block, const spot::SpotOracle& oracle) {
    // The tick entries are made when missing; a zero delta changes no net liquidity and no active
    // liquidity.
    if (!has_tick_entry(collector->ticks_liquidity_net, range.lower, cursor.lower)) {
        add_tick_net(collector, range.lower, 0);
    }
    if (!has_tick_entry(collector->ticks_liquidity_net, range.upper, cursor.upper)) {
        add_tick_net(collector, range.upper, 0);
    }
    if (!sender || position == nullptr) return {};
    auto entry = owner_metrics ? owner_metrics->get_mut(range) : std::nullopt;
    // A position without metrics gets them made, as the general hook makes them.
    if (!entry) {
        return on_position_change(collector, LiquidityChange::Burn, PositionDelta{range, 0, sender}, position,
                                  std::nullopt, time, block, oracle);
    }
    // The swap's hook has just run this block's pass at the pool's tick and the pool's step at its
    // price, so the pass and the step of the general hook change nothing; the position takes the
    // settlement of that pass.
    return refresh_position(collector.get(), *entry, range, *position, true);
}

std::expected<void, DynError> UniswapV3MetricsCollector::refresh_touched_position(
    Handle& collector, revertible::Revertible<PositionMetrics>& entry, const TickRange& range, const Position& position,
    const Pair<U128>* earned) {
    return refresh_position(collector.get(), entry, range, position, true, earned);
}

RefreshedPosition UniswapV3MetricsCollector::refreshed_touched_position(const UniswapV3MetricsCollector& c,
                                                                       const PositionMetrics& metrics,
                                                                       const TickRange& range, const Position& position,
                                                                       const Pair<U128>* earned) {
    return refreshed(c, metrics, range, position, true, earned);
}

void UniswapV3MetricsCollector::on_collect(Handle& collector, const Pair<U128>& collected, const TickRange& range,
                                           const EthAddr& owner) {
    const UniswapV3MetricsCollector& c = collector.get();
    auto by_owner = c.positions.find(owner);
    if (by_owner == c.positions.end()) return;
    auto entry = by_owner->second.find(range);
    if (entry == by_owner->second.end()) return;
    const PositionMetrics& metrics = entry->second;
    Pair<U128> tokens_owed = metrics.tokens_owed;
    Pair<U128> fees_owed = metrics.fees_owed;
    Pair<U128> tokens_collected = metrics.tokens_collected;
    Pair<U128> fees_collected = metrics.fees_collected;
    for (std::size_t i = 0; i < 2; ++i) {
        const U128 taken = std::min(tokens_owed[i], collected[i]);
        tokens_owed[i] -= taken;
        const U128 fees_left = std::min(fees_owed[i], tokens_owed[i]);
        const U128 fee_part = fees_owed[i] - fees_left;
        fees_owed[i] = fees_left;
        tokens_collected[i] += taken - fee_part;
        fees_collected[i] += fee_part;
    }
    catch_up_lvr(collector, owner, range);
    // Each changed field is recorded on its own.
    const bool owed_changed = tokens_owed != metrics.tokens_owed;
    const bool fees_changed = fees_owed != metrics.fees_owed;
    const bool tokens_collected_changed = tokens_collected != metrics.tokens_collected;
    const bool fees_collected_changed = fees_collected != metrics.fees_collected;
    if (!(owed_changed || fees_changed || tokens_collected_changed || fees_collected_changed)) return;
    auto owners = collector.positions();
    auto handle = owners.get_mut(owner)->get_mut(range);
    if (owed_changed) handle->set_tokens_owed(tokens_owed);
    if (fees_changed) handle->set_fees_owed(fees_owed);
    if (tokens_collected_changed) handle->set_tokens_collected(tokens_collected);
    if (fees_collected_changed) handle->set_fees_collected(fees_collected);
}

std::expected<void, DynError> UniswapV3MetricsCollector::register_labeled_position(Handle& collector,
                                                                                      const EthAddr& owner,
                                                                                      const SharedText& label,
                                                                                      const TickRange& range) {
    auto owners = collector.positions();
    auto by_owner = owners.get_mut(owner);
    auto metrics = by_owner ? by_owner->get_mut(range) : std::nullopt;
    if (!metrics) {
        return std::unexpected(
            DynError(fmt::format("position {} cannot be registered on inexistent position ()", label.view())));
    }
    metrics->set_label(label);

    auto labeled = collector.labeled_positions();
    if (!labeled->contains(owner)) labeled.insert(owner, LabeledRanges{});
    auto previous = labeled.get_mut(owner)->exchange(label, range);
    if (previous && *previous != range) {
        return std::unexpected(DynError(fmt::format("position {} already exists and is not identical: is {}, was {}",
                                                       label.view(), range.debug_text(), previous->debug_text())));
    }
    return {};
}

}  // namespace kelvara::univ3
