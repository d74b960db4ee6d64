// Full-precision multiply-divide and rounding-up division of 256-bit integers.
#pragma once

#include <expected>

#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// ⌊a × b / denominator⌋ with the product taken exactly in 512 bits.
// DivisionByZero for a zero denominator, Overflow for a quotient of 2^256 or more.
std::expected<U256, MathError> full_mul_div(const U256& a, const U256& b, const U256& denominator);

// ⌊a × b / 2^128⌋ for a 128-bit b: `full_mul_div(a, U256(b), Q128)`, which cannot fail (the
// quotient is below 2^256), as 8 limb products and a shift.
U256 mul_shift_128(const U256& a, U128 b);

// ⌊fee × 2^128 / liquidity⌋, the growth of the fee per unit of liquidity of one swap step: the
// value of `full_mul_div(fee, Q128, U256(liquidity))`, by a dedicated division (the dividend's low
// half is zero and the divisor has one or two limbs; each quotient digit is found with the
// divisor's reciprocal instead of a hardware division). False, leaving `growth` unspecified,
// when the quotient reaches 2^256 (fee >= liquidity × 2^128, and always for a zero liquidity).
bool fee_growth_quotient(const U256& fee, U128 liquidity, U256& growth) noexcept;

// ⌈a × b / denominator⌉; the same errors, and Overflow when rounding up passes 2^256 − 1.
std::expected<U256, MathError> mul_div_rounding_up(const U256& a, const U256& b, const U256& denominator);

// ⌈x / y⌉; DivisionByZero for a zero y.
std::expected<U256, MathError> div_rounding_up(const U256& x, const U256& y);

// ⌊x / y⌋, the value of x / y, with a two-limb divisor (a square-root price) divided by one 3-by-2
// step per digit; throws std::domain_error for a zero y, as x / y does.
U256 div_floor(const U256& x, const U256& y);

// The same three writing the result in place: true on success; false with the error in `error`
// (`out` then unspecified). The swap step's loop uses these, so that no result is copied out of
// an `std::expected` and read back.
bool full_mul_div_to(const U256& a, const U256& b, const U256& denominator, U256& out, MathError& error) noexcept;
bool mul_div_rounding_up_to(const U256& a, const U256& b, const U256& denominator, U256& out,
                            MathError& error) noexcept;
bool div_rounding_up_to(const U256& x, const U256& y, U256& out, MathError& error) noexcept;

}  // namespace kelvara::univ3
