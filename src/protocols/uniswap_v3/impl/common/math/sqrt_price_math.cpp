/*
 * Implements the pool's square-root-price arithmetic on Q64.96 fixed-point prices. It computes the
 * token amounts between two prices for a given liquidity, and the next price after an amount is
 * added or removed. The amount functions round up or down as their flag asks, and the next-price
 * routines round as their names say. Errors come back as MathError; the signed-liquidity wrappers
 * turn them into ErrorReport. get_next_sqrt_price_from_input and get_next_sqrt_price_from_output
 * check price and liquidity first, then dispatch to the token0 or token1 routine by swap
 * direction.
 */
#include "protocols/uniswap_v3/impl/common/math/sqrt_price_math.hpp"

#include <utility>

#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"

namespace kelvara::univ3 {

namespace {

// Fails with overflow when any bit at or above 160 is set, rather than truncating.
std::expected<U160, MathError> narrow_u160(const U256& v) {
    if (!fits_u160(v)) return std::unexpected(MathError::overflow());
    return static_cast<U160>(v);
}

template <class AmountFn>
std::expected<I256, ErrorReport> signed_amount(AmountFn amount, const U160& a, const U160& b, I128 liquidity_delta) {
    // The sign of the delta picks the rounding. Adding liquidity (delta ≥ 0) rounds the amount up
    // and removing rounds it down, and the result takes the delta's sign.
    const bool negative = liquidity_delta < 0;
    // Two's-complement magnitude: the most negative delta, −2^127, has magnitude 2^127.
    const U128 magnitude = negative ? -static_cast<U128>(liquidity_delta) : static_cast<U128>(liquidity_delta);
    auto unsigned_amount = amount(a, b, magnitude, !negative);
    if (!unsigned_amount) return std::unexpected(wrap_math_error(unsigned_amount.error()));
    // The amount fits in 255 bits, so its negation is a valid I256.
    I256 value(*unsigned_amount);
    return negative ? I256(-value) : value;
}

}  // namespace

std::expected<U256, MathError> get_amount0_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up) {
    const U160* lower = &sqrt_ratio_a;
    const U160* upper = &sqrt_ratio_b;
    // The pointers are swapped so that lower ≤ upper, which makes the result independent of
    // argument order.
    if (*lower > *upper) std::swap(lower, upper);
    if (lower->is_zero()) return std::unexpected(MathError::custom(condition::kLowerPricePositive));

    // amount0 = L·2^96·(upper − lower) / upper / lower; the shifted liquidity stays below 2^224
    // because L < 2^128.
    const U256 numerator1 = U256(liquidity) << 96;
    const U256 numerator2 = U256(*upper - *lower);
    const U256 a(*lower);
    const U256 b(*upper);
    // Rounding up applies a ceiling at both divisions, first by upper and then by lower. The floor
    // path uses two floors.
    if (round_up) {
        auto scaled = mul_div_rounding_up(numerator1, numerator2, b);
        if (!scaled) return scaled;
        return div_rounding_up(*scaled, a);
    }
    auto scaled = full_mul_div(numerator1, numerator2, b);
    if (!scaled) return scaled;
    return U256(*scaled / a);
}

std::expected<U256, MathError> get_amount1_delta(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b, U128 liquidity,
                                                 bool round_up) {
    // amount1 = L·|a − b| / 2^96, independent of which price is larger.
    const U256 diff = sqrt_ratio_a > sqrt_ratio_b ? U256(sqrt_ratio_a - sqrt_ratio_b) : U256(sqrt_ratio_b - sqrt_ratio_a);
    return round_up ? mul_div_rounding_up(U256(liquidity), diff, Q96) : full_mul_div(U256(liquidity), diff, Q96);
}

std::expected<I256, ErrorReport> get_amount0_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta) {
    return signed_amount(get_amount0_delta, sqrt_ratio_a, sqrt_ratio_b, liquidity_delta);
}

std::expected<I256, ErrorReport> get_amount1_delta_signed(const U160& sqrt_ratio_a, const U160& sqrt_ratio_b,
                                                          I128 liquidity_delta) {
    return signed_amount(get_amount1_delta, sqrt_ratio_a, sqrt_ratio_b, liquidity_delta);
}

std::expected<U160, MathError> get_next_sqrt_price_from_amount0_rounding_up(const U160& sqrt_px96, U128 liquidity,
                                                                            const U256& amount, bool add) {
    // A zero amount returns the price unchanged, before any division is attempted.
    if (amount.is_zero()) return sqrt_px96;
    const U256 numerator1 = U256(liquidity) << 96;
    const U256 price(sqrt_px96);
    // The product modulo 2^256, and whether it is exact (the contract's product / amount == price).
    const U512 full_product = mul_wide(amount, price);
    const U256 product = static_cast<U256>(full_product);
    // The direct formula L·2^96·price / (L·2^96 ± amount·price) needs the product amount·price to
    // fit in 256 bits.
    const bool product_exact = (full_product >> 256).is_zero();

    if (add) {
        if (product_exact) {
            const U256 denominator = numerator1 + product;  // modulo 2^256
            // If the denominator is below numerator1, the wrapping sum overflowed, and the
            // fallback formula is used instead.
            if (denominator >= numerator1) {
                auto next = mul_div_rounding_up(numerator1, price, denominator);
                if (!next) return std::unexpected(next.error());
                return narrow_u160(*next);
            }
        }
        // Fallback without the product: ⌈numerator1 / (numerator1 / price + amount)⌉.
        if (price.is_zero()) return std::unexpected(MathError::division_by_zero());
        // numerator1 / price is floored, which makes the denominator smaller, so the resulting
        // price rounds up.
        const U256 ratio = numerator1 / price;
        const U256 denominator = ratio + amount;
        if (denominator < ratio) return std::unexpected(MathError::overflow());
        auto next = div_rounding_up(numerator1, denominator);
        if (!next) return std::unexpected(next.error());
        return narrow_u160(*next);
    }

    // Removing token0 needs numerator1 > amount·price. Otherwise the denominator would be zero or
    // negative.
    if (!product_exact || numerator1 <= product) return std::unexpected(MathError::custom(condition::kProductFits));
    auto next = mul_div_rounding_up(numerator1, price, U256(numerator1 - product));
    if (!next) return std::unexpected(next.error());
    return narrow_u160(*next);
}

std::expected<U160, MathError> get_next_sqrt_price_from_amount1_rounding_down(const U160& sqrt_px96, U128 liquidity,
                                                                              const U256& amount, bool add) {
    const U256 price(sqrt_px96);
    if (add) {
        // Adding token1 raises the price by amount·2^96 / L, floored.
        auto quotient = full_mul_div(amount, Q96, U256(liquidity));
        if (!quotient) return std::unexpected(quotient.error());
        const U256 next = price + *quotient;  // modulo 2^256
        // A sum smaller than price means it wrapped past 2^256.
        if (next < price) return std::unexpected(MathError::overflow());
        return narrow_u160(next);
    }
    // Removing token1 lowers the price by the quotient rounded up, and the quotient must stay
    // strictly below the current price.
    auto quotient = mul_div_rounding_up(amount, Q96, U256(liquidity));
    if (!quotient) return std::unexpected(quotient.error());
    if (*quotient >= price) return std::unexpected(MathError::custom(condition::kPriceAboveQuotient));
    // The result is below price, which already fits in 160 bits, so the narrowing cannot lose
    // bits.
    return static_cast<U160>(U256(price - *quotient));
}

namespace {

std::optional<MathError> check_price_and_liquidity(const U160& sqrt_px96, U128 liquidity) {
    // A zero price or zero liquidity is rejected before dispatch.
    if (sqrt_px96.is_zero()) return MathError::custom(condition::kPricePositive);
    if (liquidity == 0) return MathError::custom(condition::kLiquidityPositive);
    return std::nullopt;
}

}  // namespace

std::expected<U160, MathError> get_next_sqrt_price_from_input(const U160& sqrt_px96, U128 liquidity,
                                                              const U256& amount_in, bool zero_for_one) {
    if (auto error = check_price_and_liquidity(sqrt_px96, liquidity)) return std::unexpected(*error);
    // zero_for_one input is token0, which lowers the price; otherwise the input is token1, which
    // raises it.
    return zero_for_one ? get_next_sqrt_price_from_amount0_rounding_up(sqrt_px96, liquidity, amount_in, true)
                        : get_next_sqrt_price_from_amount1_rounding_down(sqrt_px96, liquidity, amount_in, true);
}

std::expected<U160, MathError> get_next_sqrt_price_from_output(const U160& sqrt_px96, U128 liquidity,
                                                               const U256& amount_out, bool zero_for_one) {
    if (auto error = check_price_and_liquidity(sqrt_px96, liquidity)) return std::unexpected(*error);
    // For output, zero_for_one pays out token1, so token1 is removed; otherwise token0 is removed.
    return zero_for_one ? get_next_sqrt_price_from_amount1_rounding_down(sqrt_px96, liquidity, amount_out, false)
                        : get_next_sqrt_price_from_amount0_rounding_up(sqrt_px96, liquidity, amount_out, false);
}

}  // namespace kelvara::univ3
