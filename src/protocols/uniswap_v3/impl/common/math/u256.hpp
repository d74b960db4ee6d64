// 160-, 256- and 512-bit integers of the pool math: Boost.Multiprecision fixed-width
// cpp_int types, unchecked (unsigned arithmetic wraps modulo 2^N) and without expression
// templates. Include only where the wide kinds are needed: Boost is heavy to compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "protocols/uniswap_v3/impl/common/math/int_types.hpp"

namespace kelvara::univ3 {

namespace mp = boost::multiprecision;

template <unsigned Bits>
using UInt = mp::number<mp::cpp_int_backend<Bits, Bits, mp::unsigned_magnitude, mp::unchecked, void>, mp::et_off>;

using U160 = UInt<160>;
using U256 = UInt<256>;
using U512 = UInt<512>;

// Signed 256-bit integer. Boost stores sign and magnitude, so the type itself can hold
// magnitudes up to 2^256 - 1; values of the I256 kind stay within [-2^255, 2^255 - 1].
// to_twos/from_twos convert to and from the two's-complement bit pattern.
using I256 = mp::number<mp::cpp_int_backend<256, 256, mp::signed_magnitude, mp::unchecked, void>, mp::et_off>;

inline constexpr U256 U256_MAX = ~U256(0);
inline constexpr U160 U160_MAX = ~U160(0);
inline constexpr I256 I256_MAX = I256(U256_MAX >> 1);
inline constexpr I256 I256_MIN = -I256_MAX - 1;

inline constexpr U256 Q96 = U256(1) << 96;
inline constexpr U256 Q128 = U256(1) << 128;

// True when the value needs at most 160 bits.
inline bool fits_u160(const U256& v) { return (v >> 160).is_zero(); }

// True when the value lies in the I256 range [-2^255, 2^255 - 1].
inline bool fits_i256(const I256& v) { return v >= I256_MIN && v <= I256_MAX; }

// The two's-complement bit pattern of v modulo 2^256.
inline U256 to_twos(const I256& v) {
    U256 magnitude = static_cast<U256>(abs(v));
    return v.sign() < 0 ? U256(~magnitude + 1) : magnitude;
}

// The signed value of a 256-bit two's-complement bit pattern.
inline I256 from_twos(const U256& bits) {
    if (!mp::bit_test(bits, 255)) return I256(bits);
    return -I256(U256(~bits + 1));
}

// The low 128 bits (truncating).
inline U128 low_u128(const U256& v) {
    static_assert(sizeof(*v.backend().limbs()) == 8, "64-bit limbs expected");
    const auto* limbs = v.backend().limbs();
    U128 lo = static_cast<U128>(limbs[0]);
    if (v.backend().size() > 1) lo |= static_cast<U128>(limbs[1]) << 64;
    return lo;
}

// Decimal text, or "0x"-prefixed hexadecimal text; nothing for malformed or too wide input.
std::optional<U256> parse_u256(std::string_view text);
// Decimal text with an optional leading '-'; nothing for malformed input or a value outside I256.
std::optional<I256> parse_i256(std::string_view text);

}  // namespace kelvara::univ3
