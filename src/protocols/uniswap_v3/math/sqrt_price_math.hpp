// Token amounts between two square-root prices and the price reached after adding or
// removing an amount of one token, with the published contracts' rounding (always in
// favour of the pool). Prices are Q64.96 (sqrt(price) × 2^96).
#pragma once

#include <expected>

#include "support/dyn_error.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// Token0 amount for `liquidity` between the two prices (either order):
// liquidity × 2^96 × (B − A) / B / A. Custom "sqrt_ratio_ax96 > U160::ZERO" when the lower price is 0.
std::expected<U256, MathError> get_amount0_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up);

// Token1 amount for `liquidity` between the two prices (either order): liquidity × (B − A) / 2^96.
std::expected<U256, MathError> get_amount1_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up);

// Signed amounts for a liquidity change: a positive (or zero) delta owes the amount rounded
// up; a negative delta is paid the amount rounded down, returned negated.
std::expected<I256, DynError> get_amount0_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta);
std::expected<I256, DynError> get_amount1_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta);

// Price after `amount` of token0 enters (add) or leaves the pool, rounded up.
std::expected<U160, MathError> get_next_sqrt_price_from_amount0_rounding_up(const U160& sqrt_px96, U128 liquidity,
                                                                            const U256& amount, bool add);

// Price after `amount` of token1 enters (add) or leaves the pool, rounded down.
std::expected<U160, MathError> get_next_sqrt_price_from_amount1_rounding_down(const U160& sqrt_px96, U128 liquidity,
                                                                              const U256& amount, bool add);

// Price after an exact input of token0 (zero_for_one) or token1. Custom "sqrt_px96 > Uint::ZERO"
// for a zero price, then Custom "liquidity > Uint::ZERO" for a zero liquidity.
std::expected<U160, MathError> get_next_sqrt_price_from_input(const U160& sqrt_px96, U128 liquidity,
                                                              const U256& amount_in, bool zero_for_one);

// Price after an exact output of token1 (zero_for_one) or token0; the same checks.
std::expected<U160, MathError> get_next_sqrt_price_from_output(const U160& sqrt_px96, U128 liquidity,
                                                               const U256& amount_out, bool zero_for_one);

// The unsigned amounts and the next prices writing their result in place: true on success;
// false with the error in `error` (`out` then unspecified). The same values and errors as the
// functions above, for the swap step's loop (no result copied out of an `std::expected`).
bool get_amount0_delta_to(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity, bool round_up, U256& out,
                          MathError& error) noexcept;
bool get_amount1_delta_to(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity, bool round_up, U256& out,
                          MathError& error) noexcept;
bool get_next_sqrt_price_from_input_to(const U160& sqrt_px96, U128 liquidity, const U256& amount_in, bool zero_for_one,
                                       U160& out, MathError& error) noexcept;
bool get_next_sqrt_price_from_output_to(const U160& sqrt_px96, U128 liquidity, const U256& amount_out,
                                        bool zero_for_one, U160& out, MathError& error) noexcept;

}  // namespace kelvara::univ3
