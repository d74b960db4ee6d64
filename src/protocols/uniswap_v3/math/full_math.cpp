#include "protocols/uniswap_v3/math/full_math.hpp"

#include <bit>
#include <stdexcept>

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

using wide::u128;

// The reciprocal of a normalised two-limb divisor (d1 with its top bit set, d0):
// ⌊(2^192 − 1) / (d1·2^64 + d0)⌋ − 2^64, from the one-limb reciprocal of d1 adjusted for d0
// (Möller and Granlund, "Improved division by invariant integers", 2011).
u64 reciprocal_2(u64 d1, u64 d0) {
    u64 v = wide::reciprocal(d1);
    u64 p = d1 * v;
    p += d0;
    if (p < d0) {
        --v;
        if (p >= d1) {
            --v;
            p -= d1;
        }
        p -= d1;
    }
    const u128 t = static_cast<u128>(d0) * v;
    const u64 t1 = static_cast<u64>(t >> 64);
    const u64 t0 = static_cast<u64>(t);
    p += t1;
    if (p < t1) {
        --v;
        if (p > d1 || (p == d1 && t0 >= d0)) --v;
    }
    return v;
}

// ⌊(u2·2^128 + u1·2^64 + u0) / d⌋ for the normalised divisor d = (d1, d0) with its reciprocal v,
// when (u2, u1) < (d1, d0); the remainder goes to (r1, r0).
u64 div_3by2(u64 u2, u64 u1, u64 u0, u64 d1, u64 d0, u64 v, u64& r1, u64& r0) {
    u128 q = static_cast<u128>(v) * u2;
    q += (static_cast<u128>(u2) << 64) | u1;
    u64 q1 = static_cast<u64>(q >> 64);
    const u64 q0 = static_cast<u64>(q);
    const u64 high = u1 - q1 * d1;
    const u128 d = (static_cast<u128>(d1) << 64) | d0;
    u128 r = ((static_cast<u128>(high) << 64) | u0) - static_cast<u128>(d0) * q1 - d;
    ++q1;
    if (static_cast<u64>(r >> 64) >= q0) {
        --q1;
        r += d;
    }
    if (r >= d) {
        ++q1;
        r -= d;
    }
    r1 = static_cast<u64>(r >> 64);
    r0 = static_cast<u64>(r);
    return q1;
}

// Long division of u (m limbs, 2 <= m <= 8) by the two-limb d (d[1] != 0): q gets m − 1 limbs,
// r two. The same results as wide::divmod_long with n = 2, one digit per 3-by-2 step.
void divmod_by_2(const u64* u, unsigned m, const u64* d, u64* q, u64* r) {
    const unsigned s = static_cast<unsigned>(std::countl_zero(d[1]));
    const u64 d1 = s == 0 ? d[1] : (d[1] << s) | (d[0] >> (64 - s));
    const u64 d0 = d[0] << s;
    u64 un[9];
    un[m] = s == 0 ? 0 : u[m - 1] >> (64 - s);
    for (unsigned i = m - 1; i > 0; --i) un[i] = s == 0 ? u[i] : (u[i] << s) | (u[i - 1] >> (64 - s));
    un[0] = u[0] << s;
    const u64 v = reciprocal_2(d1, d0);
    // un[m] < 2^s <= d1, so the top two limbs are below the divisor.
    u64 r1 = un[m];
    u64 r0 = un[m - 1];
    for (unsigned j = m - 1; j-- > 0;) q[j] = div_3by2(r1, r0, un[j], d1, d0, v, r1, r0);
    r[0] = s == 0 ? r0 : (r0 >> s) | (r1 << (64 - s));
    r[1] = s == 0 ? r1 : r1 >> s;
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
    if (m < n) {
        for (unsigned i = 0; i < 4; ++i) out[i] = 0;
        remainder = m != 0;
        return true;
    }
    // The digits go to `q` first: the quotient may be written over the divisor.
    u64 q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (n == 1) {
        remainder = wide::divmod_1(p, m, dl[0], q) != 0;
    } else if (n == 2) {
        u64 r[2];
        divmod_by_2(p, m, dl, q, r);
        remainder = (r[0] | r[1]) != 0;
    } else {
        u64 r[4];
        wide::divmod_long(p, m, dl, n, q, r);
        u64 any = 0;
        for (unsigned i = 0; i < n; ++i) any |= r[i];
        remainder = any != 0;
    }
    for (unsigned i = 0; i < 4; ++i) out[i] = i <= m - n ? q[i] : 0;
    return true;
}

}  // namespace

bool full_mul_div_to(const U256& a, const U256& b, const U256& denominator, U256& out, MathError& error) noexcept {
    if (denominator.is_zero()) {
        error = MathError::division_by_zero();
        return false;
    }
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, out, remainder)) {
        error = MathError::overflow();
        return false;
    }
    return true;
}

bool mul_div_rounding_up_to(const U256& a, const U256& b, const U256& denominator, U256& out,
                            MathError& error) noexcept {
    if (denominator.is_zero()) {
        error = MathError::division_by_zero();
        return false;
    }
    bool remainder = false;
    if (!mul_div_qr(a, b, denominator, out, remainder) || (remainder && out == U256_MAX)) {
        error = MathError::overflow();
        return false;
    }
    if (remainder) ++out;
    return true;
}

namespace {

// ⌊x / y⌋ or ⌈x / y⌉ for a non-zero y.
void divide(const U256& x, const U256& y, bool round_up, U256& out) noexcept {
    // The quotient is built apart from `out`, which may be one of the operands.
    U256 r;
    u64 q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned n = wide::significant(y.limbs(), 4);
    const unsigned m = wide::significant(x.limbs(), 4);
    if (n == 2 && m >= 2) {
        // A two-limb divisor (a square-root price): one 3-by-2 step per digit.
        divmod_by_2(x.limbs(), m, y.limbs(), q, r.data());
    } else {
        wide::divmod<4>(x.limbs(), y.limbs(), q, r.data());
    }
    u64* limbs = out.data();
    for (unsigned i = 0; i < 4; ++i) limbs[i] = q[i];
    if (round_up && !r.is_zero()) ++out;  // cannot wrap: a remainder means y > 1, so q < 2^255
}

}  // namespace

bool div_rounding_up_to(const U256& x, const U256& y, U256& out, MathError& error) noexcept {
    if (y.is_zero()) {
        error = MathError::division_by_zero();
        return false;
    }
    divide(x, y, true, out);
    return true;
}

U256 div_floor(const U256& x, const U256& y) {
    if (y.is_zero()) throw std::domain_error("division by zero");
    U256 out;
    divide(x, y, false, out);
    return out;
}

// The results are built in place in the returned value, so that it is not copied right
// after its limbs were written.
std::expected<U256, MathError> full_mul_div(const U256& a, const U256& b, const U256& denominator) {
    std::expected<U256, MathError> out;
    MathError error = MathError::zero();
    if (!full_mul_div_to(a, b, denominator, *out, error)) out = std::unexpected(error);
    return out;
}

std::expected<U256, MathError> mul_div_rounding_up(const U256& a, const U256& b, const U256& denominator) {
    std::expected<U256, MathError> out;
    MathError error = MathError::zero();
    if (!mul_div_rounding_up_to(a, b, denominator, *out, error)) out = std::unexpected(error);
    return out;
}

std::expected<U256, MathError> div_rounding_up(const U256& x, const U256& y) {
    std::expected<U256, MathError> out;
    MathError error = MathError::zero();
    if (!div_rounding_up_to(x, y, *out, error)) out = std::unexpected(error);
    return out;
}

bool fee_growth_quotient(const U256& fee, U128 liquidity, U256& growth) noexcept {
    const u64* f = fee.limbs();
    // The quotient is below 2^256 exactly when the dividend's top half, fee / 2^128, is below
    // the divisor (which also rules out a zero divisor).
    if (((static_cast<U128>(f[3]) << 64) | f[2]) >= liquidity) return false;
    const u64 l0 = static_cast<u64>(liquidity);
    const u64 l1 = static_cast<u64>(liquidity >> 64);
    // The divisor and the dividend shifted left until the divisor's top bit is set (the quotient
    // stays the same); the dividend's digits from the top are n4 … n0 followed by two zero limbs.
    const unsigned s = static_cast<unsigned>(std::countl_zero(l1 != 0 ? l1 : l0));
    const u64 n0 = f[0] << s;
    const u64 n1 = s == 0 ? f[1] : (f[1] << s) | (f[0] >> (64 - s));
    const u64 n2 = s == 0 ? f[2] : (f[2] << s) | (f[1] >> (64 - s));
    const u64 n3 = s == 0 ? f[3] : (f[3] << s) | (f[2] >> (64 - s));
    u64* q = growth.data();
    if (l1 == 0) {
        // One limb: fee / 2^128 < l0 makes f[3] zero and (n3, n2) a remainder below the divisor,
        // so n3 is zero; four digits follow.
        const u64 d = l0 << s;
        const u64 v = wide::reciprocal(d);
        u64 r = n2;
        q[3] = wide::div_2by1_preinv(r, n1, d, v, r);
        q[2] = wide::div_2by1_preinv(r, n0, d, v, r);
        q[1] = wide::div_2by1_preinv(r, 0, d, v, r);
        q[0] = wide::div_2by1_preinv(r, 0, d, v, r);
        return true;
    }
    // Two limbs: (n3, n2) is below the normalised divisor (fee / 2^128 < liquidity, and the bits
    // shifted in from f[1] are fewer than the divisor's shift), so four 3-by-2 steps give the
    // digits.
    const u64 d1 = s == 0 ? l1 : (l1 << s) | (l0 >> (64 - s));
    const u64 d0 = l0 << s;
    const u64 v = reciprocal_2(d1, d0);
    u64 r1 = n3;
    u64 r0 = n2;
    q[3] = div_3by2(r1, r0, n1, d1, d0, v, r1, r0);
    q[2] = div_3by2(r1, r0, n0, d1, d0, v, r1, r0);
    q[1] = div_3by2(r1, r0, 0, d1, d0, v, r1, r0);
    q[0] = div_3by2(r1, r0, 0, d1, d0, v, r1, r0);
    return true;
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

}  // namespace kelvara::univ3
