/*
 * Converts the pool's wide integers and Q64.96 square-root prices to doubles, and derives
 * decimal-adjusted prices and liquidity scales from them. Each 64-bit limb is rounded to a double
 * on its own, then weighted by an exact power of two and added, so only the additions round.
 * `decimal_price` squares `decimal_sqrt_price`, and both scale factors come from
 * `power_of_ten_half`.
 */
#include "protocols/uniswap_v3/metrics/float_price.hpp"

#include <array>
#include <cmath>

namespace kelvara::univ3 {

namespace {

// The 64-bit limb `i` of a wide integer, 0 beyond its stored limbs.
template <class Wide>
std::uint64_t limb(const Wide& v, unsigned i) {
    // An index past the type's stored limbs reads as zero instead of out of bounds.
    return i < Wide::kLimbs ? v.limb(i) : 0;
}

double f(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

double u128_to_f64(U128 v) {
    return f(static_cast<std::uint64_t>(v)) + f(static_cast<std::uint64_t>(v >> 64)) * std::ldexp(1.0, 64);
}

double u256_to_f64(const U256& v) {
    return ((f(limb(v, 0)) + f(limb(v, 1)) * std::ldexp(1.0, 64)) + f(limb(v, 2)) * std::ldexp(1.0, 128)) +
           f(limb(v, 3)) * std::ldexp(1.0, 192);
}

double sqrt_price_to_f64(const U160& sqrt_price_x96) {
    // The division by 2^96 is folded into each limb's weight: 2^128 / 2^96 = 2^32 for limb 2,
    // 2^-32 for limb 1, 2^-96 for limb 0.
    return f(limb(sqrt_price_x96, 2)) * std::ldexp(1.0, 32) +
           (f(limb(sqrt_price_x96, 1)) * std::ldexp(1.0, -32) + f(limb(sqrt_price_x96, 0)) * std::ldexp(1.0, -96));
}

double power_of_ten_half(int k) {
    constexpr int kMax = 510;
    // Built once, on the first call. Index k + 510, and 510 = 255 + 255 covers two 8-bit decimal
    // counts.
    static const std::array<double, 2 * kMax + 1> table = [] {
        std::array<double, 2 * kMax + 1> t{};
        for (int i = -kMax; i <= kMax; ++i) t[static_cast<std::size_t>(i + kMax)] = std::pow(10.0, i * 0.5);
        return t;
    }();
    if (k < -kMax || k > kMax) return std::pow(10.0, k * 0.5);
    return table[static_cast<std::size_t>(k + kMax)];
}

double liquidity_scale(const Pair<std::uint8_t>& decimals) {
    // (d0 + d1) × −0.5 is exact, and so is −(d0 + d1) × 0.5: the same argument of pow.
    return power_of_ten_half(-(static_cast<int>(decimals.token0) + static_cast<int>(decimals.token1)));
}

double decimal_sqrt_price(const U160& sqrt_price_x96, std::uint8_t d0, std::uint8_t d1) {
    const int difference = static_cast<int>(d0) - static_cast<int>(d1);
    return power_of_ten_half(difference) * sqrt_price_to_f64(sqrt_price_x96);
}

double decimal_price(const U160& sqrt_price_x96, std::uint8_t d0, std::uint8_t d1) {
    const double s = decimal_sqrt_price(sqrt_price_x96, d0, d1);
    return s * s;
}

double powi(double x, std::int64_t n) {
    // Negating in unsigned arithmetic keeps n = -2^63 from overflowing: its magnitude is 2^63.
    std::uint64_t e = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    double result = 1.0;
    double base = x;
    while (e != 0) {
        if (e & 1) result *= base;
        e >>= 1;
        // Skipping the last squaring avoids an overflow to infinity that nothing reads. For n = 5:
        // result x, then x·x^4 = x^5.
        if (e != 0) base *= base;
    }
    return n < 0 ? 1.0 / result : result;
}

}  // namespace kelvara::univ3
