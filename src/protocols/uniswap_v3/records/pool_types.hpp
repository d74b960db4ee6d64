// Small value types of the pool records: `Pair` (one value per pool token, token0 first) and
// `TickRange` (the two bounding ticks of a position, the key of positions), and the opt-in of
// the 256-bit word as a plain revertible value (tick-bitmap words are changed in place).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "revertible/traits.hpp"
#include "support/det_hash.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// Exactly two values of one kind: element 0 for token0, element 1 for token1. Values start as their
// zero; a pair of a kind without one (token symbols) has no default at all.
template <class T>
struct Pair {
    T token0{};
    T token1{};

    T& operator[](std::size_t i) noexcept { return i == 0 ? token0 : token1; }
    const T& operator[](std::size_t i) const noexcept { return i == 0 ? token0 : token1; }
    bool operator==(const Pair&) const = default;
};
template <class T>
    requires(!std::default_initializable<T>)
struct Pair<T> {
    T token0;
    T token1;

    T& operator[](std::size_t i) noexcept { return i == 0 ? token0 : token1; }
    const T& operator[](std::size_t i) const noexcept { return i == 0 ? token0 : token1; }
    bool operator==(const Pair&) const = default;
};

// The tick range of a liquidity position: lower inclusive, upper exclusive for the in-range test.
struct TickRange {
    I24 lower = 0;
    I24 upper = 0;

    bool operator==(const TickRange&) const = default;
    auto operator<=>(const TickRange&) const = default;
    void det_hash(DetHasher& h) const {
        h.write_u64(static_cast<std::uint32_t>(lower));
        h.write_u64(static_cast<std::uint32_t>(upper));
    }
    // "TickRange { lower: -887272, upper: 887272 }".
    std::string debug_text() const;
};

// Signed values of 24 and 56 bits held in wider integers, wrapped to their width (two's complement).
constexpr I24 wrap_i24(std::int64_t v) noexcept {
    const auto bits = static_cast<std::uint64_t>(v) & 0xffffffULL;
    return static_cast<I24>(bits >= 0x800000ULL ? static_cast<std::int64_t>(bits) - 0x1000000LL
                                                : static_cast<std::int64_t>(bits));
}
constexpr std::int64_t wrap_i56(std::uint64_t bits) noexcept {
    bits &= (std::uint64_t{1} << 56) - 1;
    return bits >= (std::uint64_t{1} << 55) ? static_cast<std::int64_t>(bits) - (std::int64_t{1} << 56)
                                            : static_cast<std::int64_t>(bits);
}

inline constexpr std::int64_t I56_MIN = -(std::int64_t{1} << 55);
inline constexpr std::int64_t I56_MAX = (std::int64_t{1} << 55) - 1;
inline constexpr I24 I24_MIN = -(1 << 23);
inline constexpr I24 I24_MAX = (1 << 23) - 1;

}  // namespace kelvara::univ3

// A tick-bitmap word is replaced as a whole: its change record is the previous word.
template <>
struct kelvara::revertible::IsPlain<kelvara::wide_int::U256> : std::true_type {};
