// Assembly of a native pool at its start (shared by custom pools and pools copied from the chain).
#include <map>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "revertible/recorder.hpp"

namespace kelvara::univ3 {

namespace {

// A handle whose changes are dropped: the pool's life starts with the state built here.
template <class T>
revertible::Revertible<T> unrecorded(T& value) {
    // The discarding recorder means writes made through this handle leave no undo records, so the
    // state assembled here cannot be reverted to anything earlier.
    return revertible::Revertible<T>(value, revertible::Recorder::discarding());
}

}  // namespace

// Integer division truncates toward zero, so both bounds round inward to multiples of the spacing
// and stay within [MIN_TICK, MAX_TICK]. The count of usable ticks includes both ends.
std::optional<U128> max_liquidity_per_tick_for(I24 tick_spacing) {
    // A zero spacing would divide by zero below, and a negative one would flip the bounds, so both
    // give nullopt for the caller to report.
    if (tick_spacing <= 0) return std::nullopt;
    const I24 min_tick = (MIN_TICK / tick_spacing) * tick_spacing;
    const I24 max_tick = (MAX_TICK / tick_spacing) * tick_spacing;
    const auto ticks = static_cast<U128>((max_tick - min_tick) / tick_spacing) + 1;
    // Splitting the largest U128 evenly keeps ticks × result ≤ 2^128−1, so gross liquidity summed
    // over every usable tick still fits in U128.
    return ~U128{0} / ticks;
}

std::expected<UniswapV3, DynError> UniswapV3::build_pool_state(types::IdentifierOrAddr id,
                                                                  Pair<types::TokenSymbol> token,
                                                                  Pair<std::uint8_t> token_decimals, U24 fee,
                                                                  I24 tick_spacing, const U160& sqrt_price_x96,
                                                                  U128 liquidity, TicksMap ticks,
                                                                  const instant::Instant& start_time,
                                                                  types::BlockNumber start_block) {
    // A price outside the range the tick math supports fails here, before any state is built.
    auto tick = get_tick_at_sqrt_ratio(sqrt_price_x96);
    if (!tick) return std::unexpected(std::move(tick.error()));

    const std::int64_t seconds = start_time.unix_seconds();
    // The cast to uint32_t below relies on this check. For example, −1 or 4294967296 is rejected,
    // while 4294967295 passes.
    if (seconds < 0 || seconds > std::int64_t{0xffffffff}) {
        return std::unexpected(DynError(fmt::format("Start time {} is outside the oracle's 32-bit range", seconds)));
    }
    const auto max_per_tick = max_liquidity_per_tick_for(tick_spacing);
    if (!max_per_tick) {
        return std::unexpected(DynError(fmt::format("Tick spacing {} must be positive", tick_spacing)));
    }

    UniswapV3State state;
    auto observations = unrecorded(state.observations);
    const ObservationSizes sizes = ObservationArray::initialize(observations, static_cast<std::uint32_t>(seconds));

    // This holds the net of every given tick, including those with zero gross liquidity, ordered
    // by tick, for the metrics collector.
    std::map<I24, I128> net_by_tick;
    auto bitmap = unrecorded(state.tick_bitmap);
    for (const auto& [index, record] : ticks.map) {
        net_by_tick.emplace(index, record.liquidity_net);
        // Only ticks with gross liquidity get a bitmap bit. Map keys are unique, so each bit is
        // flipped at most once.
        if (record.liquidity_gross == 0) continue;
        if (auto flipped = TickBitmap::flip_tick(bitmap, index, tick_spacing); !flipped) {
            return std::unexpected(std::move(flipped.error()));
        }
    }

    state.slot0.sqrt_price_x96 = sqrt_price_x96;
    state.slot0.tick = *tick;
    state.slot0.observation_index = 0;
    state.slot0.observation_cardinality = sizes.cardinality;
    state.slot0.observation_cardinality_next = sizes.cardinality_next;
    // With zero, both halves that execute_swap reads (% 16 and >> 4) are zero, so no share of the
    // fee goes to the protocol.
    state.slot0.fee_protocol = 0;
    // An unlocked slot lets execute_swap's LOK check pass.
    state.slot0.unlocked = true;
    state.liquidity = liquidity;
    state.metrics_collector =
        UniswapV3MetricsCollector::create(SharedText(id.str()), token, token_decimals, fee, tick_spacing, *tick,
                                          liquidity, sqrt_price_x96, net_by_tick, start_block);
    // The ticks are moved in only now because the loop above still reads ticks.map.
    state.ticks = std::move(ticks);
    return UniswapV3(std::move(id), std::move(token), token_decimals, fee, tick_spacing, *max_per_tick,
                     std::move(state));
}

}  // namespace kelvara::univ3
