/*
 * Applies liquidity changes to the native pool and settles them. `modify_position` checks the
 * range, updates both boundary ticks and the bitmap, refreshes the position's fee growth, clears
 * ticks emptied by a burn, and returns the signed token amounts for where the price sits against
 * the range. `burn` wraps it for removals and adds the amounts to the position's owed tokens. The
 * `execute_*` calls resolve the owner, block time and mutable state, then run the core step, and
 * only after it notify the metrics collector and move wallet balances.
 */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside the moves of nested change records
// Mint, burn and collect of the native pool, on the published position update.
#include <fmt/format.h>

#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"

namespace kelvara::univ3 {

namespace {

// 2^127, the first unsigned value that does not fit a positive `I128`; mint and burn amounts at or
// above it are refused.
constexpr U128 kI128Limit = U128{1} << 127;

// The unsigned size of a signed amount; the caller decides what the sign means.
U256 magnitude(const I256& v) { return static_cast<U256>(abs(v)); }

}  // namespace

// Returns the signed token0 and token1 amounts for `liquidity_delta`. Errors: "TLU" for an empty
// or inverted range, "TLM" below `MIN_TICK`, "TUM" above `MAX_TICK`. The checks run in that order,
// so an inverted range reports "TLU" first.
std::expected<std::pair<I256, I256>, DynError> UniswapV3::modify_position(StateHandle& state,
                                                                             const std::optional<EthAddr>& owner,
                                                                             I24 tick_lower, I24 tick_upper,
                                                                             I128 liquidity_delta,
                                                                             std::uint32_t time) const {
    if (tick_lower >= tick_upper) return std::unexpected(DynError("TLU"));
    if (tick_lower < MIN_TICK) return std::unexpected(DynError("TLM"));
    if (tick_upper > MAX_TICK) return std::unexpected(DynError("TUM"));
    // Copies of slot0 and global fee growth taken before any write, so every later step, including
    // the oracle write below, uses the pre-change tick, price and observation index.
    const Slot0 slot = state->slot0;
    const Pair<U256> growth = state->fee_growth_global_x128;
    const TickRange range{tick_lower, tick_upper};

    bool flipped_lower = false;
    bool flipped_upper = false;
    // A zero delta leaves ticks, bitmap, oracle and active liquidity untouched; only the
    // position's fee accounting runs.
    if (liquidity_delta != 0) {
        const OracleCumulatives cumulatives =
            ObservationArray::observe_single(state->observations, time, slot.tick, slot.observation_index,
                                             state->liquidity);
        auto ticks = state.ticks();
        // The boolean before the limit is false for the lower tick and true for the upper one.
        // Each result tells whether the tick's initialized state flipped, which drives both the
        // bitmap flips and the clears after a burn.
        auto lower = Tick::update(ticks, tick_lower, slot.tick, liquidity_delta, growth,
                                  cumulatives.seconds_per_liquidity_cumulative_x128, cumulatives.tick_cumulative, time,
                                  false, max_liquidity_per_tick);
        if (!lower) return std::unexpected(std::move(lower.error()));
        flipped_lower = *lower;
        auto upper = Tick::update(ticks, tick_upper, slot.tick, liquidity_delta, growth,
                                  cumulatives.seconds_per_liquidity_cumulative_x128, cumulatives.tick_cumulative, time,
                                  true, max_liquidity_per_tick);
        if (!upper) return std::unexpected(std::move(upper.error()));
        flipped_upper = *upper;
        auto bitmap = state.tick_bitmap();
        if (flipped_lower) {
            if (auto f = TickBitmap::flip_tick(bitmap, tick_lower, tick_spacing); !f) return std::unexpected(f.error());
        }
        if (flipped_upper) {
            if (auto f = TickBitmap::flip_tick(bitmap, tick_upper, tick_spacing); !f) return std::unexpected(f.error());
        }
    }
    // Read after the tick updates, so a tick initialized just now already carries its outside
    // growth when the inside growth is derived.
    const Pair<U256> inside = Tick::get_fee_growth_inside(state->ticks, tick_lower, tick_upper, slot.tick, growth);
    {
        auto positions = state.positions();
        // When no position is returned, the position update is skipped without an error.
        if (auto position = Positions::get_or_insert(positions, owner, range)) {
            if (auto u = Position::update(*position, liquidity_delta, inside); !u) return std::unexpected(u.error());
        }
    }
    // Clearing comes after the position update, which still reads the ticks' growth through
    // `inside`. Only ticks that flipped, meaning their gross liquidity dropped to zero, are
    // removed.
    if (liquidity_delta < 0) {
        auto ticks = state.ticks();
        if (flipped_lower) Tick::clear(ticks, tick_lower);
        if (flipped_upper) Tick::clear(ticks, tick_upper);
        // The tick entries kept by the collector's marks may be among those removed.
        if (flipped_lower || flipped_upper) ++state->metrics_collector.tick_removals;
    }

    // Zero delta gives (0, 0) without computing any square-root prices.
    if (liquidity_delta == 0) return std::pair<I256, I256>{I256(0), I256(0)};
    auto sqrt_lower = get_sqrt_ratio_at_tick(tick_lower);
    if (!sqrt_lower) return std::unexpected(sqrt_lower.error());
    auto sqrt_upper = get_sqrt_ratio_at_tick(tick_upper);
    if (!sqrt_upper) return std::unexpected(sqrt_upper.error());
    // Price below the range: the whole range is token0. For example, tick 50 against range [100,
    // 200) gives only an amount0 between the two boundary prices.
    if (slot.tick < tick_lower) {
        auto a0 = get_amount0_delta_signed(*sqrt_lower, *sqrt_upper, liquidity_delta);
        if (!a0) return std::unexpected(a0.error());
        return std::pair<I256, I256>{*a0, I256(0)};
    }
    // Price inside the range: the oracle observation is written with the active liquidity from
    // before the change, and only then is the change added to active liquidity. Swapping these two
    // steps would record the new liquidity in the observation.
    if (slot.tick < tick_upper) {
        auto observations = state.observations();
        auto cursor = ObservationArray::write(observations, slot.observation_index, time, slot.tick, state->liquidity,
                                              slot.observation_cardinality, slot.observation_cardinality_next);
        if (!cursor) return std::unexpected(cursor.error());
        auto slot_handle = state.slot0();
        slot_handle.set_observation_index(cursor->index);
        slot_handle.set_observation_cardinality(cursor->cardinality);
        // token0 covers the current price up to the upper bound, and token1 covers the lower bound
        // up to the current price.
        auto a0 = get_amount0_delta_signed(slot.sqrt_price_x96, *sqrt_upper, liquidity_delta);
        if (!a0) return std::unexpected(a0.error());
        auto a1 = get_amount1_delta_signed(*sqrt_lower, slot.sqrt_price_x96, liquidity_delta);
        if (!a1) return std::unexpected(a1.error());
        if (auto l = UniswapV3State::add_liquidity_delta(state, liquidity_delta); !l) return std::unexpected(l.error());
        return std::pair<I256, I256>{*a0, *a1};
    }
    // Price at or above the upper tick: the whole range is token1.
    auto a1 = get_amount1_delta_signed(*sqrt_lower, *sqrt_upper, liquidity_delta);
    if (!a1) return std::unexpected(a1.error());
    return std::pair<I256, I256>{I256(0), *a1};
}

std::expected<BurnResult, DynError> UniswapV3::burn(StateHandle& state, const std::optional<EthAddr>& owner,
                                                       const TickRange& range, U128 amount,
                                                       std::uint32_t time) const {
    // The amount is cast to a signed 128-bit value before it is negated, as in the contract: 2^127
    // itself is refused although −2^127 would fit.
    if (amount >= kI128Limit) return std::unexpected(DynError("Cannot convert u128 to i128"));
    // The negation cannot overflow, because `amount` is below 2^127.
    const I128 delta = -static_cast<I128>(amount);
    auto amounts = modify_position(state, owner, range.lower, range.upper, delta, time);
    if (!amounts) return std::unexpected(std::move(amounts.error()));
    BurnResult result{range, amount, magnitude(amounts->first), magnitude(amounts->second), owner};
    // Both magnitudes must fit 128 bits, since only their low 128 bits are added to the `U128`
    // owed amounts below.
    if (result.amount0 >= Q128 || result.amount1 >= Q128) {
        return std::unexpected(DynError("Burned amount does not fit 128 bits"));
    }
    if (result.amount0 == 0 && result.amount1 == 0) return result;  // nothing owed in addition
    auto positions = state.positions();
    // The burned amounts become owed tokens. They are paid out only by a later collect; when the
    // position is not found, nothing is added.
    if (auto position = Positions::get_mut(positions, owner, range)) {
        Pair<U128> owed = position->position->tokens_owed;
        owed.token0 += low_u128(result.amount0);
        owed.token1 += low_u128(result.amount1);
        position->position.set_tokens_owed(owed);
    }
    return result;
}

std::expected<void, DynError> UniswapV3::execute_mint(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                         const EthAddr& acting, WalletEntry* wallet,
                                                         const RawMint& mint) const {
    // check_raw_call has refused empty or inverted ranges ("TLU") and zero liquidity.
    const TickRange range{mint.tick.tick_lower, mint.tick.tick_upper};
    // The position's owner: the acting address when it has a wallet.
    const std::optional<EthAddr> owner = wallet ? std::optional<EthAddr>(acting) : std::nullopt;
    auto time = block_timestamp(clock);
    if (!time) return std::unexpected(time.error());
    auto state = state_mut(ctx);
    if (!state) return std::unexpected(state.error());
    // The size check runs after the block time and mutable state are obtained, and before any pool
    // write.
    if (mint.amount >= kI128Limit) return std::unexpected(DynError("Cannot convert u128 to i128"));
    auto amounts = modify_position(*state, owner, range.lower, range.upper, static_cast<I128>(mint.amount), *time);
    if (!amounts) return std::unexpected(std::move(amounts.error()));
    const U256 amount0 = magnitude(amounts->first);
    const U256 amount1 = magnitude(amounts->second);
    {
        // Looked up after `modify_position`, so the hook sees the updated position, or null if
        // there is none.
        const Position* position = Positions::get((*state)->positions, owner, range);
        auto collector = state->metrics_collector();
        const auto time_view = clock.time().spot_view();
        auto hook = UniswapV3MetricsCollector::on_position_change(collector, LiquidityChange::Mint,
                                                                  PositionDelta{range, mint.amount, owner}, position,
                                                                  mint.token_id, time_view, types::BlockNumber{clock.current_block()},
                                                                  ctx.spot_oracle);
        if (!hook) return std::unexpected(std::move(hook.error()));
    }
    // Without a wallet the position is owned by no address and no tokens are taken.
    if (wallet == nullptr) return {};  // nothing is paid without a wallet
    auto wallets = ctx.address_book.wallets();
    auto handle = wallets.entry_mut(*wallet);
    // Pays the magnitudes of both amounts from the acting address's wallet entry.
    return pay_from(handle, acting, amount0, amount1);
}

// Burns without moving any wallet balance, then reports the change to the collector with no token
// id.
std::expected<void, DynError> UniswapV3::execute_burn(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                         const EthAddr& acting, WalletEntry* wallet,
                                                         const RawBurn& burn_call) const {
    const TickRange range{burn_call.tick.tick_lower, burn_call.tick.tick_upper};
    const std::optional<EthAddr> owner = wallet ? std::optional<EthAddr>(acting) : std::nullopt;
    auto time = block_timestamp(clock);
    if (!time) return std::unexpected(time.error());
    auto state = state_mut(ctx);
    if (!state) return std::unexpected(state.error());
    auto result = burn(*state, owner, range, burn_call.amount, *time);
    if (!result) return std::unexpected(std::move(result.error()));
    const Position* position = Positions::get((*state)->positions, owner, range);
    auto collector = state->metrics_collector();
    const auto time_view = clock.time().spot_view();
    return UniswapV3MetricsCollector::on_position_change(collector, LiquidityChange::Burn,
                                                         PositionDelta{range, burn_call.amount, owner}, position,
                                                         std::nullopt, time_view, types::BlockNumber{clock.current_block()},
                                                         ctx.spot_oracle);
}

// Collect always uses `acting` as the owner, and does nothing at all without a wallet.
std::expected<void, DynError> UniswapV3::execute_collect(sim::SharedStateCtx& ctx, const EthAddr& acting,
                                                            WalletEntry* wallet, const RawCollect& collect) const {
    const TickRange range{collect.tick.tick_lower, collect.tick.tick_upper};
    if (wallet == nullptr) return {};
    auto state = state_mut(ctx);
    if (!state) return std::unexpected(state.error());
    Pair<U128> amounts;
    {
        auto positions = state->positions();
        auto position = Positions::get_mut(positions, acting, range);
        // A missing position is not an error: nothing is collected and the collector is not told.
        if (!position) return {};
        Pair<U128> owed = position->position->tokens_owed;
        // Each token pays the lesser of the request and what is owed. For example, a request of
        // 100 against 40 owed pays 40 and leaves 0 owed.
        amounts.token0 = std::min(collect.amount_requested.amount_0_requested, owed.token0);
        amounts.token1 = std::min(collect.amount_requested.amount_1_requested, owed.token1);
        owed.token0 -= amounts.token0;
        owed.token1 -= amounts.token1;
        position->position.set_tokens_owed(owed);
    }
    {
        auto collector = state->metrics_collector();
        // The collector receives the amounts actually paid, not the amounts requested.
        UniswapV3MetricsCollector::on_collect(collector, amounts, range, acting);
    }
    auto wallets = ctx.address_book.wallets();
    auto handle = wallets.entry_mut(*wallet);
    // Credits the wallet with the amounts just taken from `tokens_owed`, widened to 256 bits.
    return credit_to(handle, Pair<U256>{U256(amounts.token0), U256(amounts.token1)});
}

}  // namespace kelvara::univ3
