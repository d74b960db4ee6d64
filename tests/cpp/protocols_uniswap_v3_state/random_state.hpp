// Deterministic random pool states and values for the property tests: small key sets (so that
// changes meet existing entries) and integers at and near the ends of their ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "helpers.hpp"

namespace univ3_test {

// Every draw comes from one seeded engine in a fixed order, so a seed always rebuilds the same
// values and states.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // n must be positive. Results range over 0 … n − 1.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    bool coin() { return pick(2) == 0; }
    std::uint64_t bits() { return rng_(); }

    // Cases 3 and 4 both take the default, so two draws in five give full 256-bit values. The rest
    // are 0–2, U256_MAX minus 0–2, or a 64-bit value.
    U256 u256() {
        switch (pick(5)) {
            case 0: return U256(pick(3));
            case 1: return U256_MAX - pick(3);
            case 2: return U256(bits());
            default: return (U256(bits()) << 192) | (U256(bits()) << 128) | (U256(bits()) << 64) | U256(bits());
        }
    }
    // Narrowing keeps the low bits, so the near-maximum U256 draws become near-maximum U160 and
    // U128 values.
    U160 u160() { return static_cast<U160>(u256()); }
    U128 u128() { return low_u128(u256()); }
    // Half the draws sit within one of I128_MIN or I128_MAX. The rest fall in −1000 … 1000.
    I128 i128() {
        switch (pick(4)) {
            case 0: return I128_MIN + static_cast<I128>(pick(2));
            case 1: return I128_MAX - static_cast<I128>(pick(2));
            default: return static_cast<I128>(static_cast<std::int64_t>(bits() % 2001) - 1000);
        }
    }
    // The 64-bit draw is folded by wrap_i56; otherwise the value is small, in −1000 … 1000.
    std::int64_t i56() { return coin() ? wrap_i56(bits()) : static_cast<std::int64_t>(bits() % 2001) - 1000; }
    std::uint32_t u32() { return coin() ? static_cast<std::uint32_t>(bits()) : static_cast<std::uint32_t>(pick(4)); }
    // Multiples of 60 around zero, now and then off the spacing or at the ends of the tick range.
    I24 tick() {
        switch (pick(10)) {
            // Any tick in −60 … 59, most of them off the 60 spacing.
            case 0: return static_cast<I24>(pick(120)) - 60;
            case 1: return coin() ? -887220 : 887220;
            // −300 … 300 in steps of 60, so ticks often repeat across draws.
            default: return (static_cast<I24>(pick(11)) - 5) * 60;
        }
    }
    // Three possible owners, so repeated draws often hit the same owner.
    EthAddr owner() { return addr(static_cast<std::uint8_t>(pick(3))); }
    TickRange range() {
        // Lower is −120, −60, 0 or 60, and the width is 60 or 120, which gives eight possible
        // ranges.
        const I24 lower = (static_cast<I24>(pick(4)) - 2) * 60;
        return {lower, lower + (static_cast<I24>(pick(2)) + 1) * 60};
    }
    template <class T, class Make>
    Pair<T> pair(Make make) {
        // Braced initializers evaluate left to right, so the first element always takes the
        // earlier draw.
        return {make(), make()};
    }

    Tick tick_record() {
        return {u128(), i128(), pair<U256>([this] { return u256(); }), i56(), u160(), u32(), coin()};
    }
    Position position() {
        return {u128(), pair<U256>([this] { return u256(); }), pair<U128>([this] { return u128(); })};
    }
    Observation observation() { return {u32(), i56(), u160(), coin()}; }
    Slot0 slot0() {
        return {u160(),
                tick(),
                static_cast<std::uint16_t>(pick(4)),
                static_cast<std::uint16_t>(pick(5)),
                static_cast<std::uint16_t>(pick(6)),
                static_cast<std::uint8_t>(bits()),
                coin()};
    }

    UniswapV3State state() {
        UniswapV3State s;
        s.liquidity = u128();
        s.fee_growth_global_x128 = pair<U256>([this] { return u256(); });
        s.protocol_fees = pair<U128>([this] { return u128(); });
        for (std::size_t i = pick(4); i > 0; --i) {
            // operator[] creates the owner even when the inner loop draws zero, so owners with no
            // positions can appear.
            auto& inner = s.positions.map[owner()];
            for (std::size_t j = pick(3); j > 0; --j) inner[range()] = position();
        }
        for (std::size_t i = pick(5); i > 0; --i) s.ticks.map[tick()] = tick_record();
        for (std::size_t i = pick(3); i > 0; --i) {
            // Bitmap words are keyed −2 … 2.
            s.tick_bitmap.map[static_cast<std::int16_t>(static_cast<int>(pick(5)) - 2)] = u256();
        }
        // Observation slots 0 … 4, which may leave gaps in the ring.
        for (std::size_t i = pick(4); i > 0; --i) s.observations.map[static_cast<std::uint16_t>(pick(5))] = observation();
        s.slot0 = slot0();
        if (coin()) {
            s.metrics_collector.last_tick = tick();
            // Dividing an integer below 1000 by 8 is exact in a double, so comparisons of
            // generated states are not affected by rounding.
            s.metrics_collector.total_volume.token1 = static_cast<double>(pick(1000)) / 8.0;
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace univ3_test
