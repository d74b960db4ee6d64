#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"

#include <bit>

namespace kelvara::univ3 {

namespace {

using wide::u64;

// The exponent of d when d is a power of two, else −1.
int power_of_two_exponent(const u64* d) {
    int exponent = -1;
    for (unsigned i = 0; i < 4; ++i) {
        if (d[i] == 0) continue;
        if (exponent >= 0 || (d[i] & (d[i] - 1)) != 0) return -1;
        exponent = static_cast<int>(64 * i) + std::countr_zero(d[i]);
    }
    return exponent;
}

// Quotient of a × b / d (d non-zero) and whether a remainder is left; false when the
// quotient does not fit 256 bits.
bool mul_div_qr(const U256& a, const U256& b, const U256& d, U256& quotient, bool& remainder) {
    const U512 product = mul_wide(a, b);
    const u64* p = product.limbs();
    const u64* dl = d.limbs();
    // The quotient fits 256 bits exactly when the product's high half is below d.
    for (unsigned i = 4; i-- > 0;) {
        if (p[4 + i] != dl[i]) {
            if (p[4 + i] > dl[i]) return false;
            break;
        }
        if (i == 0) return false;  // equal
    }
    u64* out = quotient.data();
    if (const int shift = power_of_two_exponent(dl); shift >= 0) {
        // A power of two (Q96, Q128): a shift; the remainder is the bits shifted out.
        const unsigned whole = static_cast<unsigned>(shift) / 64;
        const unsigned part = static_cast<unsigned>(shift) % 64;
        for (unsigned i = 0; i < 4; ++i) {
            out[i] = p[i + whole] >> part;
            if (part != 0) out[i] |= p[i + whole + 1] << (64 - part);
        }
        u64 dropped = part != 0 ? p[whole] << (64 - part) : 0;
        for (unsigned i = 0; i < whole; ++i) dropped |= p[i];
        remainder = dropped != 0;
        return true;
    }
    // Long division by 64-bit digits; the quotient has at most four limbs since the high
    // half is below d.
    const unsigned m = wide::significant(p, 8);
    const unsigned n = wide::significant(dl, 4);
    for (unsigned i = 0; i < 4; ++i) out[i] = 0;
    if (m < n) {
        remainder = m != 0;
        return true;
    }
    u64 q[8];
    if (n == 1) {
        remainder = wide::divmod_1(p, m, dl[0], q) != 0;
    } else {
        u64 r[4];
        wide::divmod_long(p, m, dl, n, q, r);
        u64 any = 0;
        for (unsigned i = 0; i < n; ++i) any |= r[i];
        remainder = any != 0;
    }
    for (unsigned i = 0; i < 4 && i <= m - n; ++i) out[i] = q[i];
    return true;
}

}  // namespace

// The results are built in place in the returned value, so that it is not copied right
// after its limbs were written.
std::expected<U256, MathError> full_mul_div(const U256& a, const U256& b, const U256& denominator) {
    std::expected<U256, MathError> out;
    if (denominator.is_zero()) {
        out = std::unexpected(MathError::division_by_zero());
        return out;
    }
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, *out, remainder)) out = std::unexpected(MathError::overflow());
    return out;
}

U256 mul_shift_128(const U256& a, U128 b) {
    using wide::u128;
    const u64* x = a.limbs();
    const u64 y[2] = {static_cast<u64>(b), static_cast<u64>(b >> 64)};
    // The 384-bit product in six limbs; the quotient is its top four.
    u64 p[6] = {0, 0, 0, 0, 0, 0};
    for (unsigned j = 0; j < 2; ++j) {
        u64 carry = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const u128 t = static_cast<u128>(x[i]) * y[j] + p[i + j] + carry;
            p[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        p[j + 4] = carry;
    }
    U256 out;
    u64* q = out.data();
    for (unsigned i = 0; i < 4; ++i) q[i] = p[i + 2];
    return out;
}

std::expected<U256, MathError> mul_div_rounding_up(const U256& a, const U256& b, const U256& denominator) {
    std::expected<U256, MathError> out;
    if (denominator.is_zero()) {
        out = std::unexpected(MathError::division_by_zero());
        return out;
    }
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, *out, remainder)) {
        out = std::unexpected(MathError::overflow());
    } else if (remainder) {
        if (*out == U256_MAX) {
            out = std::unexpected(MathError::overflow());
        } else {
            ++*out;
        }
    }
    return out;
}

std::expected<U256, MathError> div_rounding_up(const U256& x, const U256& y) {
    std::expected<U256, MathError> out;
    if (y.is_zero()) {
        out = std::unexpected(MathError::division_by_zero());
        return out;
    }
    U256 r;
    U256::divide_qr(x, y, *out, r);
    if (!r.is_zero()) ++*out;  // cannot wrap: a remainder means y > 1, so q < 2^255
    return out;
}

}  // namespace kelvara::univ3
