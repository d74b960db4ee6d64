#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"

#include <bit>

namespace kelvara::univ3 {

namespace {

using wide::u64;

// Quotient of a × b / d (d non-zero) and whether a remainder is left; false when the
// quotient does not fit 256 bits.
bool mul_div_qr(const U256& a, const U256& b, const U256& d, U256& quotient, bool& remainder) {
    const U512 product = mul_wide(a, b);
    const u64* p = product.limbs();
    const U256 high = U256::from_limbs({p[4], p[5], p[6], p[7]});
    // The quotient fits 256 bits exactly when the product's high half is below d.
    if (high >= d) return false;
    const u64* dl = d.limbs();
    if (std::popcount(dl[0]) + std::popcount(dl[1]) + std::popcount(dl[2]) + std::popcount(dl[3]) == 1) {
        // A power of two (Q96, Q128): a shift.
        const unsigned shift = lsb(d);
        quotient = static_cast<U256>(product >> shift);
        remainder = !(product & U512(d - 1U)).is_zero();
        return true;
    }
    if (high.is_zero()) {
        // The product fits 256 bits.
        const U256 low = U256::from_limbs({p[0], p[1], p[2], p[3]});
        U256 r;
        U256::divide_qr(low, d, quotient, r);
        remainder = !r.is_zero();
        return true;
    }
    // 512-by-256 long division; the quotient has at most four limbs since high < d.
    const unsigned m = wide::significant(p, 8);
    const unsigned n = wide::significant(dl, 4);
    u64 q[8] = {};
    u64 r[4] = {};
    if (n == 1) {
        r[0] = wide::divmod_1(p, m, dl[0], q);
    } else {
        wide::divmod_long(p, m, dl, n, q, r);
    }
    quotient = U256::from_limbs({q[0], q[1], q[2], q[3]});
    remainder = (r[0] | r[1] | r[2] | r[3]) != 0;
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
    U256::divide_qr(x, y, q, r);
    if (!r.is_zero()) ++q;  // cannot wrap: a remainder means y > 1, so q < 2^255
    return q;
}

}  // namespace kelvara::univ3
