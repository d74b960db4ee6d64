// Full-precision multiply-divide and rounding-up division of 256-bit integers.
#pragma once

#include <expected>

#include "protocols/uniswap_v3/impl/common/math/math_error.hpp"
#include "protocols/uniswap_v3/impl/common/math/u256.hpp"

namespace kelvara::univ3 {

// ⌊a × b / denominator⌋ with the product taken exactly in 512 bits.
// DivisionByZero for a zero denominator, Overflow for a quotient of 2^256 or more.
std::expected<U256, MathError> full_mul_div(const U256& a, const U256& b, const U256& denominator);

// ⌊a × b / 2^128⌋ for a 128-bit b: `full_mul_div(a, U256(b), Q128)`, which cannot fail (the
// quotient is below 2^256), as 8 limb products and a shift.
U256 mul_shift_128(const U256& a, U128 b);

// ⌈a × b / denominator⌉; the same errors, and Overflow when rounding up passes 2^256 − 1.
std::expected<U256, MathError> mul_div_rounding_up(const U256& a, const U256& b, const U256& denominator);

// ⌈x / y⌉; DivisionByZero for a zero y.
std::expected<U256, MathError> div_rounding_up(const U256& x, const U256& y);

}  // namespace kelvara::univ3
