/*
 * Builds a pool's initial tick rows and active liquidity from its liquidity positions, checking
 * every sum. ticks_from_positions accumulates one row per bounding tick in an ordered map, so its
 * output comes out ascending by tick. liquidity_at_tick sums the positions whose range covers a
 * given tick.
 */
#include "history/univ3_replay/tick_table.hpp"

#include <map>

namespace kelvara::history::univ3_replay {

namespace {

DynError overflow_at(std::int32_t tick) { return DynError::fmt("liquidity overflow at tick {}", tick); }

bool add_u128(U128& sum, U128 x) {
    // Compares against the remaining room before adding, so the sum never wraps.
    if (sum > U128_MAX - x) return false;
    sum += x;
    return true;
}

// net ± x for x up to 2^128 − 1, exact or refused. The room left to either bound fits 128 bits
// and comes out exact in unsigned arithmetic.
bool add_signed(I128& net, U128 x, bool negative) {
    // For example, with net = 0 and negative set, room is 2^127, so net may fall exactly to
    // I128_MIN.
    const U128 room = negative ? static_cast<U128>(net) - static_cast<U128>(I128_MIN)
                               : static_cast<U128>(I128_MAX) - static_cast<U128>(net);
    if (x > room) return false;
    net = static_cast<I128>(negative ? static_cast<U128>(net) - x : static_cast<U128>(net) + x);
    return true;
}

}  // namespace

std::expected<std::vector<LoadedTick>, DynError> ticks_from_positions(std::span<const PositionRow> positions) {
    std::map<std::int32_t, LoadedTick> table;
    auto contribute = [&table](std::int32_t tick, U128 amount, bool upper) -> bool {
        auto [it, inserted] = table.try_emplace(tick);
        LoadedTick& row = it->second;
        if (inserted) row.tick = tick;
        // The && skips the net update once gross overflows. Either failure ends the whole load, so
        // a partly updated row is never returned.
        return add_u128(row.liquidity_gross, amount) && add_signed(row.liquidity_net, amount, upper);
    };
    for (const PositionRow& p : positions) {
        if (!contribute(p.tick_lower, p.lp_amount, false)) return std::unexpected(overflow_at(p.tick_lower));
        if (!contribute(p.tick_upper, p.lp_amount, true)) return std::unexpected(overflow_at(p.tick_upper));
    }
    std::vector<LoadedTick> out;
    out.reserve(table.size());
    for (auto& [tick, row] : table) out.push_back(row);
    return out;
}

std::expected<U128, DynError> liquidity_at_tick(std::int32_t tick, std::span<const PositionRow> positions) {
    U128 sum = 0;
    for (const PositionRow& p : positions) {
        // A position with lower ≥ upper covers no tick, so it adds nothing here.
        if (p.tick_lower <= tick && tick < p.tick_upper && !add_u128(sum, p.lp_amount)) {
            return std::unexpected(overflow_at(tick));
        }
    }
    return sum;
}

}  // namespace kelvara::history::univ3_replay
