// xoshiro256++ (Blackman and Vigna) with SplitMix64 seeding, as published with the generators.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kelvara::sim {

// SplitMix64: each step adds the golden-ratio increment to the state and mixes it.
class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t state) noexcept : state_(state) {}
    constexpr std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

class Xoshiro256PlusPlus {
public:
    using State = std::array<std::uint64_t, 4>;

    // The state as given (it must not be all zero; see from_seed).
    explicit constexpr Xoshiro256PlusPlus(const State& state) noexcept : s_(state) {}

    // Four state words from 32 bytes, each word read little-endian; an all-zero seed, which would
    // give only zeros, is replaced by seed_from_u64(0).
    static constexpr Xoshiro256PlusPlus from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
        State s{};
        for (std::size_t w = 0; w < 4; ++w) {
            for (std::size_t b = 0; b < 8; ++b) s[w] |= static_cast<std::uint64_t>(seed[8 * w + b]) << (8 * b);
        }
        if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) return seed_from_u64(0);
        return Xoshiro256PlusPlus(s);
    }

    // The four state words are the first four SplitMix64 outputs from `seed`.
    static constexpr Xoshiro256PlusPlus seed_from_u64(std::uint64_t seed) noexcept {
        SplitMix64 sm(seed);
        State s{};
        for (auto& word : s) word = sm.next();
        return Xoshiro256PlusPlus(s);
    }

    constexpr std::uint64_t next() noexcept {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    constexpr const State& state() const noexcept { return s_; }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

    State s_;
};

}  // namespace kelvara::sim
