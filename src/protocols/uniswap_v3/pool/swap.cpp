#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside the moves of nested change records
// The swap of the native pool: the published contract's swap loop over the tick bitmap, with the
// pool's default price limits, the metrics hook, wallet moves in place of the callback and the
// zero-liquidity update of the positions the swap moved through.
#include <array>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"

namespace kelvara::univ3 {

namespace {

DynError overflow() { return wrap_math_error(MathError::overflow()); }

// The square-root price at a tick, remembered per thread for the ticks met last: a swap searches
// to the same initialized ticks again and again as the price moves back and forth. The same value
// as `get_sqrt_ratio_at_tick`, which gives it on a miss; written to `out` (true), or the error of
// `get_sqrt_ratio_at_tick` in `error` (false).
bool sqrt_ratio_at(I24 tick, U160& out, std::optional<DynError>& error) {
    struct Entry {
        I24 tick = 0;
        bool valid = false;
        U160 ratio;
    };
    static constexpr std::size_t kEntries = 256;
    thread_local std::array<Entry, kEntries> memo;
    Entry& entry = memo[(static_cast<std::uint32_t>(tick) * 0x9E3779B1U) >> 24];
    if (entry.valid && entry.tick == tick) {
        out = entry.ratio;
        return true;
    }
    auto ratio = get_sqrt_ratio_at_tick(tick);
    if (!ratio) {
        error.emplace(std::move(ratio.error()));
        return false;
    }
    entry.tick = tick;
    entry.valid = true;
    entry.ratio = *ratio;
    out = entry.ratio;
    return true;
}

// The results of full steps (steps that reach their target), remembered per thread: a swap's
// steps across whole ranges between initialized ticks take the same current and target prices,
// liquidity and fee whenever the price moves across those ranges again with their liquidity
// unchanged, and a full step's amounts and fee depend on nothing else (an exact-output step
// reaching its target takes the same amounts and fee as an exact-input one). The fee growth of the
// step's fee over its liquidity is kept with them, for pools without a protocol fee. Entries are
// made only from computed exact-input steps that reached their target.
struct FullStep {
    U160 current;
    U160 target;
    U128 liquidity = 0;
    U24 fee = 0;
    bool valid = false;
    bool has_growth = false;
    U256 amount_in;
    U256 amount_out;
    U256 fee_amount;
    U256 growth;

    bool is_for(const U160& from, const U160& to, U128 l, U24 f) const noexcept {
        return valid && liquidity == l && fee == f && target == to && current == from;
    }
};

FullStep& full_step_slot(const U160& current, const U160& target, U128 liquidity) {
    // Only the entries in use are touched: many slots keep collisions rare at no cost in cache.
    static constexpr std::size_t kEntries = 256;
    thread_local std::array<FullStep, kEntries> memo;
    std::uint64_t mixed = current.limb(0) ^ std::rotl(target.limb(0), 29) ^ static_cast<std::uint64_t>(liquidity);
    mixed ^= mixed >> 31;
    mixed *= 0x9E3779B97F4A7C15ULL;
    return memo[mixed >> 56];
}

I256 wrap_i256(const I256& v) { return from_twos(to_twos(v)); }

// A list holding the thread's spare buffer for lists of its kind while it lives, and handing it
// back (emptied) at its end.
template <class T>
struct SpareList {
    static std::vector<T>& spare() {
        thread_local std::vector<T> buffer;
        return buffer;
    }
    std::vector<T> list = std::move(spare());
    SpareList() = default;
    SpareList(const SpareList&) = delete;
    SpareList& operator=(const SpareList&) = delete;
    ~SpareList() {
        list.clear();
        if (list.capacity() > spare().capacity()) spare() = std::move(list);
    }
};
using TouchedList = SpareList<TouchedPosition>;

}  // namespace

std::expected<void, DynError> UniswapV3::update_touched_positions(sim::SimulationClock clock,
                                                                    sim::SharedStateCtx& ctx, StateHandle& state,
                                                                    const std::vector<TouchedPosition>& touched,
                                                                    std::span<const CrossedTick> crossed,
                                                                    const EthAddr& acting,
                                                                    const WalletEntry* acting_wallet) const {
    // One collector handle and one view of the clock for all the updates.
    auto collector = state.metrics_collector();
    const auto time_view = clock.time().spot_view();
    const types::BlockNumber block{clock.current_block()};
    auto owners = state.positions().map();
    auto metric_owners = collector.positions();
    const UniswapV3State& pool = state.get();
    const std::uint64_t cache = collector->touch_cache.value();
    const void* const pool_positions = &pool.positions.map;
    const auto& tick_nets = collector->ticks_liquidity_net;
    const std::size_t tick_entries_before = tick_nets.size();
    // Whether an update made an entry of the pool's or the collector's positions (then no mark is
    // filled by this swap: the entries it found might be undone with it).
    bool made_entry = false;
    // The marks to fill once every update has succeeded, with the entries found.
    struct Fill {
        const TouchMark* mark;
        TouchMark::PoolOwnerEntry* pool_owner;
        TouchMark::PoolEntry* pool_position;
        TouchMark::MetricsOwnerEntry* metrics_owner;
        TouchMark::MetricsEntry* metrics;
        const Tick* lower_tick;
        const Tick* upper_tick;
    };
    std::array<Fill, 32> fills;
    std::size_t fill_count = 0;

    // The record of a bound: from the ticks crossed, or the state's (the default `Tick` when
    // absent). `kept` becomes its entry when the entry was there before the swap, else null.
    auto tick_record = [&](I24 tick, const Tick*& kept) -> const Tick& {
        for (const CrossedTick& c : crossed) {
            if (c.tick == tick) {
                kept = c.inserted ? nullptr : c.record;
                return *c.record;
            }
        }
        auto it = pool.ticks.map.find(tick);
        if (it == pool.ticks.map.end()) {
            kept = nullptr;
            return pool.ticks.get(tick);
        }
        kept = &it->second;
        return it->second;
    };
    const std::uint64_t tick_removals = collector->tick_removals;
    // Whether each owner has a wallet, looked up once per swap (the acting address's is known; no
    // wallet comes or goes during a swap). Past the first few owners, each is looked up again.
    struct OwnerWallet {
        const EthAddr* owner;
        bool has_wallet;
    };
    std::array<OwnerWallet, 8> owner_wallets;
    std::size_t owner_wallet_count = 0;
    auto has_wallet = [&](const EthAddr& owner) {
        if (owner == acting) return acting_wallet != nullptr;
        for (std::size_t i = 0; i < owner_wallet_count; ++i) {
            if (*owner_wallets[i].owner == owner) return owner_wallets[i].has_wallet;
        }
        const bool found = owner_with_wallet(ctx.address_book.get(), owner).has_value();
        if (owner_wallet_count < owner_wallets.size()) owner_wallets[owner_wallet_count++] = OwnerWallet{&owner, found};
        return found;
    };
    // Consecutive positions often share their owner: its entries in the pool's and the collector's
    // positions are looked up once for them.
    const EthAddr* last_owner = nullptr;
    std::optional<EthAddr> sender;
    TouchMark::PoolOwnerEntry* pool_owner = nullptr;
    TouchMark::MetricsOwnerEntry* metrics_owner = nullptr;
    bool metrics_owner_looked_up = false;
    UniswapV3MetricsCollector::TouchedTicksCursor ticks_cursor;
    // The updates through kept entries, a run of them with one record; any other update ends the run.
    TouchedPositionsWriter writer(state);
    for (std::size_t index = 0; index < touched.size(); ++index) {
        const TouchedPosition& touch = touched[index];
        const TickRange& range = touch.range;
        if (last_owner == nullptr || *last_owner != touch.owner) {
            // Made in place: a copy of a temporary reads back the bytes just written, across their
            // stores.
            if (has_wallet(touch.owner)) {
                sender.emplace(touch.owner);
            } else {
                sender.reset();
            }
            last_owner = &touch.owner;
            pool_owner = nullptr;
            metrics_owner = nullptr;
            metrics_owner_looked_up = false;
        }
        // `modify_position` with a zero delta, which is all a burn of nothing does.
        if (range.lower >= range.upper) return std::unexpected(DynError("TLU"));
        if (range.lower < MIN_TICK) return std::unexpected(DynError("TLM"));
        if (range.upper > MAX_TICK) return std::unexpected(DynError("TUM"));
        const TouchMark* mark = touch.mark;
        if (sender && mark != nullptr && mark->cache == cache && mark->pool_positions == pool_positions &&
            mark->tick_removals == tick_removals) {
            // The entries an earlier swap found: no lookup (a crossed tick's entry was changed in place).
            const Pair<U256> inside =
                Tick::fee_growth_inside(*mark->lower_tick, *mark->upper_tick, range.lower, range.upper,
                                        pool.slot0.tick, pool.fee_growth_global_x128);
            // The metrics earn the pool's own fee products when they had the pool position's fee
            // growth and liquidity before this update.
            const Position& before = mark->pool_position->second;
            const PositionMetrics& kept = mark->metrics->second;
            const bool same_basis = kept.liquidity == before.liquidity &&
                                    kept.fee_growth_inside_last_x128 == before.fee_growth_inside_last_x128;
            // `Position::update` with a zero delta and the metrics' refresh.
            Pair<U128> earned;
            const Position after{before.liquidity, inside, Position::owed_after(before, inside, &earned)};
            writer.write(touch.owner, *mark->pool_position, *mark->metrics, inside, after.tokens_owed,
                         UniswapV3MetricsCollector::refreshed_touched_position(collector.get(), kept, range, after,
                                                                               same_basis ? &earned : nullptr),
                         touched.size() - index);
            continue;
        }
        writer.end_run();

        const Tick* lower_tick = nullptr;
        const Tick* upper_tick = nullptr;
        const Tick& lower_record = tick_record(range.lower, lower_tick);
        const Tick& upper_record = tick_record(range.upper, upper_tick);
        const Pair<U256> inside = Tick::fee_growth_inside(lower_record, upper_record, range.lower, range.upper,
                                                          pool.slot0.tick, pool.fee_growth_global_x128);
        if (pool_owner == nullptr) {
            pool_owner = owners.find_entry(touch.owner);
            if (pool_owner == nullptr) {
                owners.insert(touch.owner, OwnerPositions{});
                pool_owner = owners.find_entry(touch.owner);
                made_entry = true;
            }
        }
        auto by_owner = owners.entry_mut(*pool_owner);
        TouchMark::PoolEntry* pool_entry = by_owner.find_entry(range);
        if (pool_entry == nullptr) {
            by_owner.insert(range, Position{});
            pool_entry = by_owner.find_entry(range);
            made_entry = true;
        }
        PositionHandle position{touch.owner, range, by_owner.entry_mut(*pool_entry)};
        if (auto u = Position::update(position, 0, inside); !u) return std::unexpected(u.error());
        const Position& after = pool_entry->second;

        if (sender && !metrics_owner_looked_up) {
            metrics_owner = metric_owners.find_entry(touch.owner);
            metrics_owner_looked_up = true;
        }
        std::optional<revertible::Revertible<PositionMetricsByRange>> metrics_handle;
        TouchMark::MetricsEntry* metrics_entry = nullptr;
        if (metrics_owner != nullptr) {
            metrics_handle.emplace(metric_owners.entry_mut(*metrics_owner));
            metrics_entry = metrics_handle->find_entry(range);
        }
        // The bounds' entries in the collector's copy of the pool are made by the hook when missing.
        const bool bounds_there = tick_nets.contains(range.lower) && tick_nets.contains(range.upper);
        if (sender && metrics_entry == nullptr) made_entry = true;
        auto hook = UniswapV3MetricsCollector::on_touched_position(
            collector, metrics_handle ? &*metrics_handle : nullptr, ticks_cursor, range, sender, &after, time_view,
            block, ctx.spot_oracle);
        if (!hook) return std::unexpected(std::move(hook.error()));
        // The hook makes the owner's metrics when it had none.
        if (sender && metrics_owner == nullptr) {
            metrics_owner = metric_owners.find_entry(touch.owner);
            made_entry = true;
        }
        if (sender && mark != nullptr && metrics_entry != nullptr && bounds_there && lower_tick != nullptr &&
            upper_tick != nullptr && fill_count < fills.size()) {
            fills[fill_count++] = Fill{mark, pool_owner, pool_entry, metrics_owner, metrics_entry, lower_tick, upper_tick};
        }
    }
    if (!made_entry && tick_nets.size() == tick_entries_before) {
        for (std::size_t i = 0; i < fill_count; ++i) {
            const Fill& f = fills[i];
            f.mark->pool_owner = f.pool_owner;
            f.mark->pool_position = f.pool_position;
            f.mark->metrics_owner = f.metrics_owner;
            f.mark->metrics = f.metrics;
            f.mark->lower_tick = f.lower_tick;
            f.mark->upper_tick = f.upper_tick;
            f.mark->tick_removals = tick_removals;
            f.mark->pool_positions = pool_positions;
            f.mark->cache = cache;
        }
    }
    return {};
}

std::expected<void, DynError> UniswapV3::execute_swap(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                         const EthAddr& acting, WalletEntry* acting_wallet,
                                                         const RawSwap& swap) const {
    const bool zero_for_one = swap.zero_for_one;
    const U160 limit = swap.sqrt_price_limit_x96.value_or(zero_for_one ? U160(MIN_SQRT_RATIO + 1)
                                                                        : U160(MAX_SQRT_RATIO - 1));
    auto state_handle = state_mut(ctx);
    if (!state_handle) return std::unexpected(state_handle.error());
    StateHandle& state = *state_handle;
    // The swap's records (its steps' and its updates') take the journal's lock once.
    revertible::Journal::Hold hold_journal(state.recorder());
    const Slot0 slot_start = state->slot0;

    if (swap.amount_specified == 0) return std::unexpected(DynError("AS"));
    if (!slot_start.unlocked) return std::unexpected(DynError("LOK"));
    if (zero_for_one ? !(limit < slot_start.sqrt_price_x96 && limit > MIN_SQRT_RATIO)
                     : !(limit > slot_start.sqrt_price_x96 && limit < MAX_SQRT_RATIO)) {
        return std::unexpected(DynError("SPL"));
    }
    auto time = block_timestamp(clock);
    if (!time) return std::unexpected(time.error());
    // The contract's lock is taken and released within this call, with nothing in between that
    // could call the pool again: it is checked above and not written (the slot ends as it began).

    const std::uint8_t fee_protocol =
        zero_for_one ? static_cast<std::uint8_t>(slot_start.fee_protocol % 16) : static_cast<std::uint8_t>(slot_start.fee_protocol >> 4);
    const U128 liquidity_start = state->liquidity;
    OracleCumulatives cumulatives;
    bool computed_latest_observation = false;

    I256 remaining = swap.amount_specified;
    I256 calculated = 0;
    U160 sqrt_price = slot_start.sqrt_price_x96;
    I24 tick = slot_start.tick;
    U256 fee_growth = zero_for_one ? state->fee_growth_global_x128.token0 : state->fee_growth_global_x128.token1;
    U128 protocol_fee = 0;
    U128 liquidity = liquidity_start;
    const bool exact_input = swap.amount_specified > 0;
    // The steps, for the metrics collector to take the swap's fee from instead of replaying it.
    SwapSteps steps;
    // The ticks crossed, for the zero-liquidity updates (as many as the steps keep).
    std::array<CrossedTick, SwapSteps::kCapacity> crossed_ticks;
    std::size_t crossed_count = 0;
    steps.sqrt_price_start = slot_start.sqrt_price_x96;
    steps.tick_start = slot_start.tick;
    steps.liquidity_start = liquidity_start;
    steps.fee = fee;
    steps.tick_spacing = tick_spacing;

    // The bitmap does not change during the steps.
    TickBitmap::LastWord last_word;
    // One step's result, written in place by every step.
    SwapStepResult step;
    SwapStepFailure failure;
    U160 sqrt_next;
    std::optional<DynError> tick_error;
    while (!remaining.is_zero() && sqrt_price != limit) {
        const U160 sqrt_price_start = sqrt_price;
        auto next = TickBitmap::next_initialized_tick_within_one_word(state->tick_bitmap, tick, tick_spacing,
                                                                      zero_for_one, &last_word);
        if (!next) return std::unexpected(next.error());
        const I24 tick_next = std::clamp(next->tick, MIN_TICK, MAX_TICK);
        const bool next_initialized = next->initialized;
        if (!sqrt_ratio_at(tick_next, sqrt_next, tick_error)) return std::unexpected(std::move(*tick_error));
        const U160& target = (zero_for_one ? sqrt_next < limit : sqrt_next > limit) ? limit : sqrt_next;
        // A full step met before is taken when this one reaches its target too: exact input
        // reaches it when the amount less the fee, ⌊remaining × (10^6 − fee) / 10^6⌋, covers the
        // input to it; exact output when the amount still to receive covers the output.
        FullStep& full = full_step_slot(sqrt_price, target, liquidity);
        const bool step_exact_in = !remaining.is_negative();
        bool full_known = false;
        if (full.is_for(sqrt_price, target, liquidity, fee)) {
            full_known = step_exact_in ? mul_wide(remaining.magnitude(), U256(FEE_PIPS_DENOMINATOR - fee)) >=
                                           mul_wide(full.amount_in, U256(FEE_PIPS_DENOMINATOR))
                                     : remaining.magnitude() >= full.amount_out;
        }
        if (full_known) {
            step.sqrt_ratio_next_x96 = target;
            step.amount_in = full.amount_in;
            step.amount_out = full.amount_out;
            step.fee_amount = full.fee_amount;
        } else {
            if (!compute_swap_step_into(sqrt_price, target, liquidity, remaining, fee, step, failure)) {
                return std::unexpected(failure.report());
            }
            if (step_exact_in && step.sqrt_ratio_next_x96 == target) {
                full.current = sqrt_price;
                full.target = target;
                full.liquidity = liquidity;
                full.fee = fee;
                full.valid = true;
                full.has_growth = false;
                full.amount_in = step.amount_in;
                full.amount_out = step.amount_out;
                full.fee_amount = step.fee_amount;
                full_known = true;
            }
        }
        sqrt_price = step.sqrt_ratio_next_x96;
        U256& fee_amount = step.fee_amount;
        steps.fee_total += fee_amount;
        I128 crossed_net = 0;
        // The amounts as two's-complement bits: the remainder wraps, the calculated amount is
        // checked against the signed range.
        if (exact_input) {
            U256 spent = step.amount_in;
            spent += fee_amount;
            remaining.bits_mut() -= spent;
            if (!checked_sub_in_place(calculated, step.amount_out)) return std::unexpected(overflow());
        } else {
            remaining.bits_mut() += step.amount_out;
            U256 paid = step.amount_in;
            paid += fee_amount;
            if (!checked_add_in_place(calculated, paid)) return std::unexpected(overflow());
        }
        if (fee_protocol > 0) {
            const U256 delta = fee_amount / fee_protocol;
            fee_amount -= delta;
            protocol_fee += low_u128(delta);
        }
        if (liquidity > 0) {
            if (full_known && fee_protocol == 0 && full.has_growth) {
                fee_growth += full.growth;
            } else {
                U256 growth;
                if (!fee_growth_quotient(fee_amount, liquidity, growth)) return std::unexpected(overflow());
                fee_growth += growth;
                if (full_known && fee_protocol == 0) {
                    full.growth = growth;
                    full.has_growth = true;
                }
            }
        }
        const bool reached_next = sqrt_price == sqrt_next;
        const bool moved = sqrt_price != sqrt_price_start;
        if (reached_next) {
            if (next_initialized) {
                if (!computed_latest_observation) {
                    cumulatives = ObservationArray::observe_single(state->observations, *time, slot_start.tick,
                                                                   slot_start.observation_index, liquidity_start);
                    computed_latest_observation = true;
                }
                const Pair<U256> growths =
                    zero_for_one ? Pair<U256>{fee_growth, state->fee_growth_global_x128.token1}
                                 : Pair<U256>{state->fee_growth_global_x128.token0, fee_growth};
                auto ticks = state.ticks();
                const Tick* crossed_record = nullptr;
                bool inserted = false;
                I128 liquidity_net = Tick::cross(ticks, tick_next, growths,
                                                 cumulatives.seconds_per_liquidity_cumulative_x128,
                                                 cumulatives.tick_cumulative, *time, &crossed_record, &inserted);
                if (crossed_count < crossed_ticks.size()) {
                    crossed_ticks[crossed_count++] = {tick_next, crossed_record, inserted};
                }
                crossed_net = liquidity_net;
                if (zero_for_one) {
                    liquidity_net = static_cast<I128>(U128{0} - static_cast<U128>(liquidity_net));
                }
                auto added = add_delta(liquidity, liquidity_net);
                if (!added) return std::unexpected(wrap_liquidity_error(added.error()));
                liquidity = *added;
            }
            tick = zero_for_one ? wrap_i24(std::int64_t{tick_next} - 1) : tick_next;
        } else if (moved) {
            auto t = get_tick_at_sqrt_ratio(sqrt_price);
            if (!t) return std::unexpected(t.error());
            tick = *t;
        }
        steps.add(SwapStep{tick_next, tick, crossed_net, next_initialized, reached_next, moved});
    }

    {
        // The slot, the fee growth and the active liquidity (when it changed), with one record.
        Slot0 slot = slot_start;
        slot.sqrt_price_x96 = sqrt_price;
        if (tick != slot_start.tick) {
            auto observations = state.observations();
            auto cursor = ObservationArray::write(observations, slot_start.observation_index, *time, slot_start.tick,
                                                  liquidity_start, slot_start.observation_cardinality,
                                                  slot_start.observation_cardinality_next);
            if (!cursor) return std::unexpected(cursor.error());
            slot.tick = tick;
            slot.observation_index = cursor->index;
            slot.observation_cardinality = cursor->cardinality;
        }
        Pair<U256> growth = state->fee_growth_global_x128;
        (zero_for_one ? growth.token0 : growth.token1) = fee_growth;
        if (liquidity != liquidity_start) {
            state.set_fields<&UniswapV3State::slot0, &UniswapV3State::liquidity,
                             &UniswapV3State::fee_growth_global_x128>(slot, liquidity, growth);
        } else {
            state.set_fields<&UniswapV3State::slot0, &UniswapV3State::fee_growth_global_x128>(slot, growth);
        }
    }
    if (protocol_fee > 0) {
        Pair<U128> fees = state->protocol_fees;
        (zero_for_one ? fees.token0 : fees.token1) += protocol_fee;
        state.set_protocol_fees(fees);
    }
    const I256 moved = wrap_i256(swap.amount_specified - remaining);
    const I256 amount0 = zero_for_one == exact_input ? moved : calculated;
    const I256 amount1 = zero_for_one == exact_input ? calculated : moved;

    // The list of touched positions reuses the thread's buffer (a swap run meanwhile on this thread
    // would find it taken and make its own).
    TouchedList touched;
    {
        auto collector = state.metrics_collector();
        const auto time_view = clock.time().spot_view();
        auto hook = UniswapV3MetricsCollector::on_swap(
            collector, SwapRequest{swap.amount_specified, limit, zero_for_one},
            SwapOutcome{amount0, amount1, sqrt_price, liquidity, tick, zero_for_one, &steps}, time_view,
            types::BlockNumber{clock.current_block()}, touched.list);
        if (!hook) return std::unexpected(std::move(hook.error()));
    }

    // The output is credited before the input is paid, both on the acting address's wallet (nothing
    // moves without one); amounts the wallets cannot hold fail.
    if (acting_wallet != nullptr) {
        auto wallets = ctx.address_book.wallets();
        auto wallet = wallets.entry_mut(*acting_wallet);
        // The moves' records take the journal's lock once.
        revertible::Journal::Hold hold_wallets(wallet.recorder());
        // The two tokens are looked up once for both moves.
        HeldEntries held{nullptr, nullptr};
        {
            auto holdings = wallet.holdings();
            held = HeldEntries{holdings.find_entry(token[0]), holdings.find_entry(token[1])};
        }
        if (zero_for_one && amount1 < 0) {
            if (auto c = credit_to(wallet, Pair<U256>{U256(0), static_cast<U256>(-amount1)}, &held); !c) return c;
        } else if (!zero_for_one && amount0 < 0) {
            if (auto c = credit_to(wallet, Pair<U256>{static_cast<U256>(-amount0), U256(0)}, &held); !c) return c;
        }
        const U256 pay0 = amount0 > 0 ? static_cast<U256>(amount0) : U256(0);
        const U256 pay1 = amount1 > 0 ? static_cast<U256>(amount1) : U256(0);
        if (auto p = pay_from(wallet, acting, pay0, pay1, &held); !p) return p;
    }

    if (touched.list.empty()) return {};
    return update_touched_positions(clock, ctx, state, touched.list,
                                    std::span<const CrossedTick>(crossed_ticks.data(), crossed_count), acting,
                                    acting_wallet);
}

}  // namespace kelvara::univ3
