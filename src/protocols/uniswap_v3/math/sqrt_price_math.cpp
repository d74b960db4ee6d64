/*
 * Computes the token amounts that a liquidity holds between two square-root prices, and the price
 * reached once an amount of one token enters or leaves. The `_to` functions do the work, writing
 * into `out` and reporting failure through `error`. The `std::expected` wrappers create the result
 * in place and replace it with the error on failure. The signed amounts reuse the unsigned ones
 * through `signed_amount`. The input and output entry points first check price and liquidity, then
 * pick the token0 helper (price rounded up) or the token1 helper (price rounded down) by swap
 * direction.
 */
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"

#include <utility>

#include "protocols/uniswap_v3/math/full_math.hpp"

namespace kelvara::univ3 {

namespace {

// `amount` is one of the unsigned `std::expected` functions; its MathError is wrapped into a
// DynError.
template <class AmountFn>
std::expected<I256, DynError> signed_amount(AmountFn amount, const U160& a, const U160& b, I128 liquidity_delta) {
    const bool negative = liquidity_delta < 0;
    // Two's-complement magnitude: the most negative delta, −2^127, has magnitude 2^127.
    const U128 magnitude = negative ? -static_cast<U128>(liquidity_delta) : static_cast<U128>(liquidity_delta);
    // A delta of zero or more rounds up; a negative delta rounds down.
    auto unsigned_amount = amount(a, b, magnitude, !negative);
    if (!unsigned_amount) return std::unexpected(wrap_math_error(unsigned_amount.error()));
    // The amount fits in 255 bits, so its negation is a valid I256.
    I256 value(*unsigned_amount);
    return negative ? I256(-value) : value;
}

}  // namespace

bool get_amount0_delta_to(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity, bool round_up, U256& out,
                          MathError& error) noexcept {
    // Only the pointers are swapped, so the caller's prices stay as given and either order gives
    // the same result.
    const U160* lower = &sqrt_ratio_a;
    const U160* upper = &sqrt_ratio_b;
    if (*lower > *upper) std::swap(lower, upper);
    // The lower price is the final divisor, so a zero is rejected here, before any arithmetic.
    if (lower->is_zero()) {
        error = MathError::custom(condition::kLowerPricePositive);
        return false;
    }
    // liquidity < 2^128, so liquidity × 2^96 < 2^224 and the shift loses no bits.
    const U256 numerator1 = U256(liquidity) << 96;
    const U256 numerator2 = U256(*upper - *lower);
    const U256 a(*lower);
    const U256 b(*upper);
    U256 scaled;
    // Two divisions, by B and then by A, each rounded the same way. Example: liquidity 1, A =
    // 2^96, B = 2^97 gives scaled = 2^192 / 2^97 = 2^95, then 2^95 / 2^96 = 0.5, so 1 rounded up
    // and 0 rounded down.
    if (round_up) {
        return mul_div_rounding_up_to(numerator1, numerator2, b, scaled, error) &&
               div_rounding_up_to(scaled, a, out, error);
    }
    if (!full_mul_div_to(numerator1, numerator2, b, scaled, error)) return false;
    // `a` is non-zero (checked above), so `div_floor` does not throw inside this noexcept
    // function.
    out = div_floor(scaled, a);
    return true;
}

bool get_amount1_delta_to(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity, bool round_up, U256& out,
                          MathError& error) noexcept {
    // The absolute difference of two 160-bit values, so the order of the arguments does not
    // matter.
    const U256 diff = sqrt_ratio_a > sqrt_ratio_b ? U256(sqrt_ratio_a - sqrt_ratio_b) : U256(sqrt_ratio_b - sqrt_ratio_a);
    // Q96 is a power of two, so the multiply-divide divides by a shift. Example: liquidity 3, diff
    // 2^95 gives 1.5, so 1 rounded down and 2 rounded up.
    return round_up ? mul_div_rounding_up_to(U256(liquidity), diff, Q96, out, error)
                    : full_mul_div_to(U256(liquidity), diff, Q96, out, error);
}

std::expected<U256, MathError> get_amount0_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up) {
    std::expected<U256, MathError> out;
    MathError error = MathError::zero();
    if (!get_amount0_delta_to(sqrt_ratio_a, sqrt_ratio_b, liquidity, round_up, *out, error)) out = std::unexpected(error);
    return out;
}

std::expected<U256, MathError> get_amount1_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up) {
    std::expected<U256, MathError> out;
    MathError error = MathError::zero();
    if (!get_amount1_delta_to(sqrt_ratio_a, sqrt_ratio_b, liquidity, round_up, *out, error)) out = std::unexpected(error);
    return out;
}

std::expected<I256, DynError> get_amount0_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta) {
    // Same value as the unsigned function, with the rounding and sign chosen from the delta's
    // sign.
    return signed_amount(get_amount0_delta, sqrt_ratio_a, sqrt_ratio_b, liquidity_delta);
}

std::expected<I256, DynError> get_amount1_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta) {
    return signed_amount(get_amount1_delta, sqrt_ratio_a, sqrt_ratio_b, liquidity_delta);
}

namespace {

// ⌈numerator1 / (numerator1 / price + amount)⌉, the contract's form when the product overflows.
bool next_price_without_product(const U256& numerator1, const U256& price, const U256& amount, U160& out,
                                MathError& error) {
    if (price.is_zero()) {
        error = MathError::division_by_zero();
        return false;
    }
    // The floor makes the denominator no larger than the exact value, so the quotient rounded up
    // never falls below the exact price.
    const U256 ratio = numerator1 / price;
    const U256 denominator = ratio + amount;
    // A smaller sum means the addition wrapped past 2^256 − 1.
    if (denominator < ratio) {
        error = MathError::overflow();
        return false;
    }
    U256 next;
    if (!div_rounding_up_to(numerator1, denominator, next, error)) return false;
    if (!fits_u160(next)) {
        error = MathError::overflow();
        return false;
    }
    out = static_cast<U160>(next);
    return true;
}

bool next_price_from_amount0_rounding_up(const U160& sqrt_px96, U128 liquidity, const U256& amount, bool add, U160& out,
                                         MathError& error) noexcept {
    // A zero amount leaves the price as it is, before any product is formed.
    if (amount.is_zero()) {
        out = sqrt_px96;
        return true;
    }
    const U256 numerator1 = U256(liquidity) << 96;
    const U256 price(sqrt_px96);
    // The product modulo 2^256, and whether it is exact (the contract's product / amount == price).
    const U512 full_product = mul_wide(amount, price);
    const U256 product = static_cast<U256>(full_product);
    const bool product_exact = (full_product >> 256).is_zero();
    U256 next;
    if (add) {
        if (product_exact) {
            const U256 denominator = numerator1 + product;  // modulo 2^256
            // The sum did not wrap, so numerator1 × price / (numerator1 + amount × price) can be
            // used directly.
            if (denominator >= numerator1) {
                if (!mul_div_rounding_up_to(numerator1, price, denominator, next, error)) return false;
                if (!fits_u160(next)) {
                    error = MathError::overflow();
                    return false;
                }
                out = static_cast<U160>(next);
                return true;
            }
        }
        // Reached when amount × price needs more than 256 bits or numerator1 + product wrapped.
        return next_price_without_product(numerator1, price, amount, out, error);
    }
    // Removing token0 needs numerator1 − product > 0, so the denominator of the next step is
    // positive.
    if (!product_exact || numerator1 <= product) {
        error = MathError::custom(condition::kProductFits);
        return false;
    }
    // numerator1 × price / (numerator1 − amount × price), rounded up.
    if (!mul_div_rounding_up_to(numerator1, price, U256(numerator1 - product), next, error)) return false;
    if (!fits_u160(next)) {
        error = MathError::overflow();
        return false;
    }
    out = static_cast<U160>(next);
    return true;
}

bool next_price_from_amount1_rounding_down(const U160& sqrt_px96, U128 liquidity, const U256& amount, bool add,
                                           U160& out, MathError& error) noexcept {
    const U256 price(sqrt_px96);
    U256 quotient;
    if (add) {
        // The price rises by ⌊amount × 2^96 / liquidity⌋. Example: liquidity 2^96 and amount 5
        // give a rise of 5.
        if (!full_mul_div_to(amount, Q96, U256(liquidity), quotient, error)) return false;
        const U256 next = price + quotient;  // modulo 2^256
        // The new price must not wrap and must fit 160 bits.
        if (next < price || !fits_u160(next)) {
            error = MathError::overflow();
            return false;
        }
        out = static_cast<U160>(next);
        return true;
    }
    // The drop is rounded up, so the new price is never above the exact value.
    if (!mul_div_rounding_up_to(amount, Q96, U256(liquidity), quotient, error)) return false;
    if (quotient >= price) {
        error = MathError::custom(condition::kPriceAboveQuotient);
        return false;
    }
    // 0 < price − quotient < price < 2^160, so the narrowing keeps every bit.
    out = static_cast<U160>(U256(price - quotient));
    return true;
}

template <class T>
std::expected<U160, MathError> as_expected(T compute) {
    std::expected<U160, MathError> out;
    MathError error = MathError::zero();
    if (!compute(*out, error)) out = std::unexpected(error);
    return out;
}

// The price is checked first, so a zero price with zero liquidity reports the price condition.
bool check_price_and_liquidity(const U160& sqrt_px96, U128 liquidity, MathError& error) {
    if (sqrt_px96.is_zero()) {
        error = MathError::custom(condition::kPricePositive);
        return false;
    }
    if (liquidity == 0) {
        error = MathError::custom(condition::kLiquidityPositive);
        return false;
    }
    return true;
}

}  // namespace

std::expected<U160, MathError> get_next_sqrt_price_from_amount0_rounding_up(const U160& sqrt_px96, U128 liquidity,
                                                                            const U256& amount, bool add) {
    return as_expected([&](U160& out, MathError& error) {
        return next_price_from_amount0_rounding_up(sqrt_px96, liquidity, amount, add, out, error);
    });
}

std::expected<U160, MathError> get_next_sqrt_price_from_amount1_rounding_down(const U160& sqrt_px96, U128 liquidity,
                                                                              const U256& amount, bool add) {
    return as_expected([&](U160& out, MathError& error) {
        return next_price_from_amount1_rounding_down(sqrt_px96, liquidity, amount, add, out, error);
    });
}

bool get_next_sqrt_price_from_input_to(const U160& sqrt_px96, U128 liquidity, const U256& amount_in, bool zero_for_one,
                                       U160& out, MathError& error) noexcept {
    if (!check_price_and_liquidity(sqrt_px96, liquidity, error)) return false;
    // Token0 in (zero_for_one) lowers the price through the token0 formula; token1 in raises it
    // through the token1 formula.
    return zero_for_one ? next_price_from_amount0_rounding_up(sqrt_px96, liquidity, amount_in, true, out, error)
                        : next_price_from_amount1_rounding_down(sqrt_px96, liquidity, amount_in, true, out, error);
}

bool get_next_sqrt_price_from_output_to(const U160& sqrt_px96, U128 liquidity, const U256& amount_out,
                                        bool zero_for_one, U160& out, MathError& error) noexcept {
    if (!check_price_and_liquidity(sqrt_px96, liquidity, error)) return false;
    // For zero_for_one token1 leaves the pool, so the token1 formula runs with add false;
    // otherwise token0 leaves.
    return zero_for_one ? next_price_from_amount1_rounding_down(sqrt_px96, liquidity, amount_out, false, out, error)
                        : next_price_from_amount0_rounding_up(sqrt_px96, liquidity, amount_out, false, out, error);
}

std::expected<U160, MathError> get_next_sqrt_price_from_input(const U160& sqrt_px96, U128 liquidity,
                                                              const U256& amount_in, bool zero_for_one) {
    return as_expected([&](U160& out, MathError& error) {
        return get_next_sqrt_price_from_input_to(sqrt_px96, liquidity, amount_in, zero_for_one, out, error);
    });
}

std::expected<U160, MathError> get_next_sqrt_price_from_output(const U160& sqrt_px96, U128 liquidity,
                                                               const U256& amount_out, bool zero_for_one) {
    return as_expected([&](U160& out, MathError& error) {
        return get_next_sqrt_price_from_output_to(sqrt_px96, liquidity, amount_out, zero_for_one, out, error);
    });
}

}  // namespace kelvara::univ3
