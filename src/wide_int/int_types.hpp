// Fixed-width integer kinds of the pool math that native C++ types hold exactly.
// The 160/256/512-bit kinds live in u256.hpp; code that only needs ticks, fees and
// liquidity includes this header alone.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvara::wide_int {

// Tick: a signed 24-bit value, held in 32 bits.
using I24 = std::int32_t;
// Fee in millionths (pips): an unsigned 24-bit value, held in 32 bits.
using U24 = std::uint32_t;

// Liquidity and liquidity deltas: 128-bit, two's complement for the signed kind.
__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;

inline constexpr U128 U128_MAX = ~U128{0};
inline constexpr I128 I128_MAX = static_cast<I128>(U128_MAX >> 1);
inline constexpr I128 I128_MIN = -I128_MAX - 1;

}  // namespace kelvara::wide_int
