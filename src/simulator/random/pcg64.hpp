// PCG-64 (XSL-RR output over a 128-bit LCG): the generator behind the simulated price processes,
// with the expansion of a 64-bit seed into a full generator state.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara::random {

__extension__ using U128 = unsigned __int128;

class Pcg64 {
public:
    // The 128-bit LCG multiplier.
    static constexpr U128 kMultiplier = (U128{0x2360ed051fc65da4ULL} << 64) | U128{0x4385df649fccf645ULL};

    // A generator in exactly this state; the increment is taken as given (a seeded one is odd).
    constexpr Pcg64(U128 state, U128 increment) noexcept : state_(state), increment_(increment) {}

    // Expands a 64-bit seed: eight steps of a 64-bit LCG, each giving 32 bits, make 32 bytes
    // (little-endian); the first 16 are the state, the last 16 the increment (bit 0 set); then the
    // state takes the increment once and advances once.
    static Pcg64 from_seed(std::uint64_t seed) noexcept;

    // Advances the state and returns (high XOR low half of the new state) rotated right by the
    // state's top six bits.
    std::uint64_t next_u64() noexcept {
        state_ = state_ * kMultiplier + increment_;
        const auto hi = static_cast<std::uint64_t>(state_ >> 64);
        const auto lo = static_cast<std::uint64_t>(state_);
        const auto rot = static_cast<unsigned>(state_ >> 122);
        const std::uint64_t x = hi ^ lo;
        return (x >> rot) | (x << ((64U - rot) & 63U));
    }

    U128 state() const noexcept { return state_; }
    U128 increment() const noexcept { return increment_; }

    // "Pcg64 { state: …, increment: … }", each number in decimal.
    std::string debug() const;

    friend bool operator==(const Pcg64&, const Pcg64&) = default;

private:
    U128 state_;
    U128 increment_;
};

}  // namespace kelvara::random
