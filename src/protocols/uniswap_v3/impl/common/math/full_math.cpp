#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"

namespace kelvara::univ3 {

namespace {

// Quotient of a × b / d (d non-zero) and whether a remainder is left; false when the
// quotient does not fit 256 bits.
bool mul_div_qr(const U256& a, const U256& b, const U256& d, U256& quotient, bool& remainder) {
    if (a.is_zero() || b.is_zero()) {
        quotient = 0;
        remainder = false;
        return true;
    }
    if (mp::msb(a) + mp::msb(b) < 255) {
        // The product fits in 256 bits: no need for the 512-bit path.
        U256 r;
        mp::divide_qr(U256(a * b), d, quotient, r);
        remainder = !r.is_zero();
        return true;
    }
    U512 q;
    U512 r;
    mp::divide_qr(U512(a) * U512(b), U512(d), q, r);
    if (!(q >> 256).is_zero()) return false;
    quotient = static_cast<U256>(q);
    remainder = !r.is_zero();
    return true;
}

}  // namespace

std::expected<U256, MathError> full_mul_div(const U256& a, const U256& b, const U256& denominator) {
    if (denominator.is_zero()) return std::unexpected(MathError::division_by_zero());
    U256 q;
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, q, remainder)) return std::unexpected(MathError::overflow());
    return q;
}

std::expected<U256, MathError> mul_div_rounding_up(const U256& a, const U256& b, const U256& denominator) {
    if (denominator.is_zero()) return std::unexpected(MathError::division_by_zero());
    U256 q;
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, q, remainder)) return std::unexpected(MathError::overflow());
    if (remainder) {
        if (q == U256_MAX) return std::unexpected(MathError::overflow());
        ++q;
    }
    return q;
}

std::expected<U256, MathError> div_rounding_up(const U256& x, const U256& y) {
    if (y.is_zero()) return std::unexpected(MathError::division_by_zero());
    U256 q;
    U256 r;
    mp::divide_qr(x, y, q, r);
    if (!r.is_zero()) ++q;  // cannot wrap: a remainder means y > 1, so q < 2^255
    return q;
}

}  // namespace kelvara::univ3
