/*
 * Expands a 64-bit seed into a full PCG-64 state and formats a generator as debug text.
 */
#include "simulator/random/pcg64.hpp"

#include "record/number_text.hpp"

namespace kelvara::random {

namespace {
constexpr std::uint64_t kSeedMultiplier = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t kSeedIncrement = 0xa17654e46fbe17f3ULL;

// Masking with 31 keeps a rotation of 0 from shifting by 32, which C++ leaves undefined.
std::uint32_t rotr32(std::uint32_t x, unsigned rot) { return (x >> rot) | (x << ((32U - rot) & 31U)); }
}  // namespace

std::string Pcg64::debug() const {
    return "Pcg64 { state: " + record::to_decimal(state_) + ", increment: " + record::to_decimal(increment_) + " }";
}

Pcg64 Pcg64::from_seed(std::uint64_t seed) noexcept {
    std::uint64_t x = seed;
    std::uint32_t words[8];
    for (std::uint32_t& w : words) {
        x = x * kSeedMultiplier + kSeedIncrement;
        w = rotr32(static_cast<std::uint32_t>((x >> 45) ^ (x >> 27)), static_cast<unsigned>(x >> 59));
    }
    // Words 0-3 and 4-7 are the little-endian bytes of the two 128-bit halves.
    auto join = [&](int first) {
        U128 v = 0;
        // k runs downward so that words[first] ends lowest: v = w3·2^96 + w2·2^64 + w1·2^32 + w0.
        for (int k = 3; k >= 0; --k) v = (v << 32) | words[first + k];
        return v;
    };
    U128 state = join(0);
    // Setting bit 0 makes the increment odd whatever the seed.
    const U128 increment = join(4) | 1U;
    state += increment;
    state = state * kMultiplier + increment;
    return Pcg64(state, increment);
}

}  // namespace kelvara::random
