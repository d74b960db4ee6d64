// 160-, 256- and 512-bit integers of the pool math: fixed-width values of fixed_int.hpp.
// Unsigned arithmetic wraps modulo 2^N; I256 is two's complement and wraps modulo 2^256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wide_int/fixed_int.hpp"
#include "wide_int/int_types.hpp"

namespace kelvara::wide_int {

using U160 = UInt<160>;
using U256 = UInt<256>;
using U512 = UInt<512>;

// Signed 256-bit integer, [-2^255, 2^255 - 1].
using I256 = Int256;

inline constexpr U256 U256_MAX = ~U256(0U);
inline constexpr U160 U160_MAX = ~U160(0U);
inline constexpr I256 I256_MAX = I256(U256_MAX >> 1);
inline constexpr I256 I256_MIN = -I256_MAX - 1;

inline constexpr U256 Q96 = U256(1U) << 96;
inline constexpr U256 Q128 = U256(1U) << 128;

// True when the value needs at most 160 bits.
constexpr bool fits_u160(const U256& v) { return (v.limb(2) >> 32) == 0 && v.limb(3) == 0; }

// The two's-complement bit pattern of v.
constexpr U256 to_twos(const I256& v) { return v.bits(); }

// The signed value of a 256-bit two's-complement bit pattern.
constexpr I256 from_twos(const U256& bits) { return I256(bits); }

// The exact a − b and a + b of a signed and an unsigned value; nothing when outside I256.
constexpr std::optional<I256> checked_sub_i256(const I256& a, const U256& b) {
    // a − b >= −2^255 exactly when b <= a + 2^255: a's bit pattern with the top bit flipped.
    if (b > (to_twos(a) ^ (U256(1U) << 255))) return std::nullopt;
    return a - I256(b);
}
constexpr std::optional<I256> checked_add_i256(const I256& a, const U256& b) {
    // a + b <= 2^255 − 1 exactly when b <= 2^255 − 1 − a, a value in [0, 2^256 − 1].
    if (b > to_twos(I256_MAX - a)) return std::nullopt;
    return a + I256(b);
}

// The same in place, as one borrow (carry) chain: a + 2^255 (a's bits with the top bit flipped)
// must stay in [0, 2^256), so a − b fits exactly when a + 2^255 − b does not borrow and a + b
// exactly when a + 2^255 + b does not carry. True when the result fits; otherwise false, with
// `a` left holding the result modulo 2^256.
constexpr bool checked_sub_in_place(I256& a, const U256& b) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    U256& bits = a.bits_mut();
    bits.data()[3] ^= kSign;
    const bool borrowed = bits.sub_underflows(b);
    bits.data()[3] ^= kSign;
    return !borrowed;
}
constexpr bool checked_add_in_place(I256& a, const U256& b) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    U256& bits = a.bits_mut();
    bits.data()[3] ^= kSign;
    const bool carried = bits.add_overflows(b);
    bits.data()[3] ^= kSign;
    return !carried;
}

// The low 128 bits (truncating).
template <unsigned Bits>
constexpr U128 low_u128(const UInt<Bits>& v) {
    return static_cast<U128>(v);
}

// Decimal text, or "0x"-prefixed hexadecimal text; nothing for malformed or too wide input.
std::optional<U256> parse_u256(std::string_view text);
// Decimal text with an optional leading '-'; nothing for malformed input or a value outside I256.
std::optional<I256> parse_i256(std::string_view text);

}  // namespace kelvara::wide_int
