// Fixed-width wide integers of the pool math: UInt<Bits> is an unsigned integer of Bits bits
// held in 64-bit limbs (least significant first) whose arithmetic wraps modulo 2^Bits, and
// Int256 a signed 256-bit integer in two's complement whose arithmetic wraps modulo 2^256.
// Both are trivially copyable values; products use 128-bit multiplications, and division is
// schoolbook long division by 64-bit digits, each digit estimated with a precomputed
// reciprocal of the divisor's top limb.
//
// Conversions: from built-in integers and from narrower widths implicitly (signed values are
// sign-extended, as two's complement), to narrower widths and to built-in integers explicitly
// (keeping the low bits). Between Int256 and UInt<256> explicitly, keeping the bit pattern.
// Division by zero throws std::domain_error; callers of the pool math check first.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvara::wide_int {

namespace wide {

using u64 = std::uint64_t;
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// Built-in integer types of at most 64 bits other than bool.
template <class T>
concept SmallIntegral = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8;

// ⌊(hi·2^64 + lo) / d⌋ and its remainder; hi < d.
constexpr u64 div_2by1(u64 hi, u64 lo, u64 d, u64& rem) noexcept {
#if defined(__x86_64__)
    if !consteval {
        u64 q = 0;
        u64 r = 0;
        asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
        rem = r;
        return q;
    }
#endif
    const u128 n = (static_cast<u128>(hi) << 64) | lo;
    rem = static_cast<u64>(n % d);
    return static_cast<u64>(n / d);
}

// The reciprocal of a normalised divisor d (top bit set): ⌊(2^128 − 1) / d⌋ − 2^64. Since
// 2^128 − 1 − 2^64·d = (2^64 − 1 − d)·2^64 + 2^64 − 1 and 2^64 − 1 − d < d, one 128-by-64
// division gives it.
constexpr u64 reciprocal(u64 d) noexcept {
    u64 rem = 0;
    return div_2by1(~d, ~u64{0}, d, rem);
}

// ⌊(hi·2^64 + lo) / d⌋ and its remainder for a normalised d with its reciprocal v; hi < d.
// The estimate from v·hi + (hi + 1)·2^64 + lo is corrected by at most one step down and one
// step up (Möller and Granlund's division by invariant integers), without a division.
constexpr u64 div_2by1_preinv(u64 hi, u64 lo, u64 d, u64 v, u64& rem) noexcept {
    u128 q = static_cast<u128>(v) * hi;
    q += (static_cast<u128>(hi + 1) << 64) | lo;
    u64 q1 = static_cast<u64>(q >> 64);
    const u64 q0 = static_cast<u64>(q);
    u64 r = lo - q1 * d;
    if (r > q0) {
        --q1;
        r += d;
    }
    if (r >= d) {
        ++q1;
        r -= d;
    }
    rem = r;
    return q1;
}

// a + b + carry (carry 0 or 1); `carry` becomes the carry out. On x86-64 a chain of these is one
// add-with-carry instruction per limb.
constexpr u64 add_carry(u64 a, u64 b, u64& carry) noexcept {
#if defined(__x86_64__)
    if !consteval {
#if defined(__clang__)
        unsigned long long out_carry = 0;
        const u64 sum = __builtin_addcll(a, b, carry, &out_carry);
        carry = out_carry;
        return sum;
#else
        unsigned long long sum = 0;
        carry = __builtin_ia32_addcarryx_u64(static_cast<unsigned char>(carry), a, b, &sum);
        return sum;
#endif
    }
#endif
    const u64 partial = a + b;
    const u64 sum = partial + carry;
    carry = static_cast<u64>(partial < a) | static_cast<u64>(sum < partial);
    return sum;
}

// a − b − borrow (borrow 0 or 1); `borrow` becomes the borrow out (subtract-with-borrow on x86-64).
constexpr u64 sub_borrow(u64 a, u64 b, u64& borrow) noexcept {
#if defined(__x86_64__)
    if !consteval {
#if defined(__clang__)
        unsigned long long out_borrow = 0;
        const u64 diff = __builtin_subcll(a, b, borrow, &out_borrow);
        borrow = out_borrow;
        return diff;
#else
        unsigned long long diff = 0;
        borrow = __builtin_ia32_sbb_u64(static_cast<unsigned char>(borrow), a, b, &diff);
        return diff;
#endif
    }
#endif
    const u64 partial = a - b;
    const u64 diff = partial - borrow;
    borrow = static_cast<u64>(a < b) | static_cast<u64>(partial < borrow);
    return diff;
}

// Number of limbs up to the most significant non-zero one (0 for zero).
constexpr unsigned significant(const u64* v, unsigned n) noexcept {
    while (n > 0 && v[n - 1] == 0) --n;
    return n;
}

// q = u / d for a one-limb divisor; returns the remainder. q has m limbs.
constexpr u64 divmod_1(const u64* u, unsigned m, u64 d, u64* q) noexcept {
    u64 rem = 0;
    for (unsigned i = m; i-- > 0;) q[i] = div_2by1(rem, u[i], d, rem);
    return rem;
}

// Long division of u (m limbs) by v (n limbs, v[n-1] != 0, 2 <= n <= m <= 16): q gets m − n + 1
// limbs, r gets n limbs.
constexpr void divmod_long(const u64* u, unsigned m, const u64* v, unsigned n, u64* q, u64* r) noexcept {
    // Normalise so that the divisor's top bit is set; the quotient digits then need at most
    // two corrections.
    const unsigned s = static_cast<unsigned>(std::countl_zero(v[n - 1]));
    u64 vn[16];
    u64 un[17];
    for (unsigned i = n - 1; i > 0; --i) vn[i] = s == 0 ? v[i] : (v[i] << s) | (v[i - 1] >> (64 - s));
    vn[0] = v[0] << s;
    un[m] = s == 0 ? 0 : u[m - 1] >> (64 - s);
    for (unsigned i = m - 1; i > 0; --i) un[i] = s == 0 ? u[i] : (u[i] << s) | (u[i - 1] >> (64 - s));
    un[0] = u[0] << s;

    const u64 top = vn[n - 1];
    const u64 next = vn[n - 2];
    const u64 inverse = reciprocal(top);
    for (unsigned j = m - n + 1; j-- > 0;) {
        u64 qhat = 0;
        u64 rhat = 0;
        bool rhat_wide = false;  // rhat has passed 2^64: the estimate can no longer be too large
        if (un[j + n] >= top) {
            qhat = ~u64{0};
            const u128 t = static_cast<u128>(un[j + n - 1]) + top;
            rhat = static_cast<u64>(t);
            rhat_wide = (t >> 64) != 0;
        } else {
            qhat = div_2by1_preinv(un[j + n], un[j + n - 1], top, inverse, rhat);
        }
        while (!rhat_wide && static_cast<u128>(qhat) * next > ((static_cast<u128>(rhat) << 64) | un[j + n - 2])) {
            --qhat;
            const u128 t = static_cast<u128>(rhat) + top;
            rhat = static_cast<u64>(t);
            rhat_wide = (t >> 64) != 0;
        }
        // un[j .. j+n] −= qhat × vn
        u64 carry = 0;
        u64 borrow = 0;
        for (unsigned i = 0; i < n; ++i) {
            const u128 p = static_cast<u128>(qhat) * vn[i] + carry;
            carry = static_cast<u64>(p >> 64);
            const u64 sub = static_cast<u64>(p);
            const u64 x = un[i + j];
            const u64 y = x - sub;
            const u64 z = y - borrow;
            borrow = static_cast<u64>(x < sub) + static_cast<u64>(y < borrow);
            un[i + j] = z;
        }
        const u64 x = un[j + n];
        const u64 y = x - carry;
        const u64 z = y - borrow;
        const bool negative = (x < carry) || (y < borrow);
        un[j + n] = z;
        if (negative) {  // the estimate was one too large: add the divisor back
            --qhat;
            u64 c = 0;
            for (unsigned i = 0; i < n; ++i) {
                const u128 t = static_cast<u128>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<u64>(t);
                c = static_cast<u64>(t >> 64);
            }
            un[j + n] += c;
        }
        q[j] = qhat;
    }
    for (unsigned i = 0; i < n; ++i) r[i] = s == 0 ? un[i] : (un[i] >> s) | (un[i + 1] << (64 - s));
}

// q = u / v, r = u % v for limb arrays of L limbs; v is not zero.
template <unsigned L>
constexpr void divmod(const u64* u, const u64* v, u64* q, u64* r) noexcept {
    const unsigned m = significant(u, L);
    const unsigned n = significant(v, L);
    for (unsigned i = 0; i < L; ++i) q[i] = r[i] = 0;
    if (m < n) {
        for (unsigned i = 0; i < L; ++i) r[i] = u[i];
        return;
    }
    if (m == n) {
        // Equal lengths: u < v gives quotient 0; with both in one limb, divide directly.
        bool less = false;
        for (unsigned i = m; i-- > 0;) {
            if (u[i] != v[i]) {
                less = u[i] < v[i];
                break;
            }
        }
        if (less) {
            for (unsigned i = 0; i < L; ++i) r[i] = u[i];
            return;
        }
    }
    if (n == 1) {
        if (m == 1) {
            q[0] = u[0] / v[0];
            r[0] = u[0] % v[0];
            return;
        }
        r[0] = divmod_1(u, m, v[0], q);
        return;
    }
    divmod_long(u, m, v, n, q, r);
}

}  // namespace wide

template <unsigned Bits>
class UInt {
    static_assert(Bits % 32 == 0 && Bits >= 64 && Bits <= 1024, "whole 32-bit words, at most 1024 bits");

public:
    static constexpr unsigned kBits = Bits;
    static constexpr unsigned kLimbs = (Bits + 63) / 64;

    constexpr UInt() noexcept = default;

    template <wide::SmallIntegral T>
    constexpr UInt(T v) noexcept {  // NOLINT(google-explicit-constructor): integers convert as in C++
        if constexpr (std::is_signed_v<T>) {
            const wide::u64 fill = v < 0 ? ~wide::u64{0} : 0;
            limbs_[0] = static_cast<wide::u64>(static_cast<std::int64_t>(v));
            for (unsigned i = 1; i < kLimbs; ++i) limbs_[i] = fill;
            mask();
        } else {
            limbs_[0] = static_cast<wide::u64>(v);
        }
    }
    constexpr UInt(wide::u128 v) noexcept {  // NOLINT(google-explicit-constructor)
        limbs_[0] = static_cast<wide::u64>(v);
        limbs_[1] = static_cast<wide::u64>(v >> 64);
    }
    constexpr UInt(wide::i128 v) noexcept {  // NOLINT(google-explicit-constructor)
        const wide::u64 fill = v < 0 ? ~wide::u64{0} : 0;
        limbs_[0] = static_cast<wide::u64>(v);
        limbs_[1] = static_cast<wide::u64>(static_cast<wide::u128>(v) >> 64);
        for (unsigned i = 2; i < kLimbs; ++i) limbs_[i] = fill;
        mask();
    }
    // Widening keeps the value; narrowing keeps the low Bits bits.
    template <unsigned Other>
        requires(Other != Bits)
    constexpr explicit(Other > Bits) UInt(const UInt<Other>& v) noexcept {
        constexpr unsigned n = UInt<Other>::kLimbs < kLimbs ? UInt<Other>::kLimbs : kLimbs;
        for (unsigned i = 0; i < n; ++i) limbs_[i] = v.limb(i);
        mask();
    }
    // Decimal text, or hexadecimal text after "0x"; throws std::invalid_argument when malformed
    // or too wide.
    constexpr explicit UInt(std::string_view text) {
        unsigned base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        if (text.empty()) throw std::invalid_argument("empty integer text");
        for (char c : text) {
            unsigned digit = 16;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            if (digit >= base) throw std::invalid_argument("invalid digit in integer text");
            if (!mul_add_small(base, digit)) throw std::invalid_argument("integer text too wide");
        }
    }
    constexpr explicit UInt(const char* text) : UInt(std::string_view(text)) {}

    // From limbs, least significant first.
    static constexpr UInt from_limbs(const wide::u64 (&limbs)[kLimbs]) noexcept {
        UInt out;
        for (unsigned i = 0; i < kLimbs; ++i) out.limbs_[i] = limbs[i];
        out.mask();
        return out;
    }

    constexpr wide::u64 limb(unsigned i) const noexcept { return limbs_[i]; }
    constexpr const wide::u64* limbs() const noexcept { return limbs_; }
    // The limbs for writing in place; the caller keeps the bits above Bits zero.
    constexpr wide::u64* data() noexcept { return limbs_; }

    constexpr bool is_zero() const noexcept {
        wide::u64 any = 0;
        for (unsigned i = 0; i < kLimbs; ++i) any |= limbs_[i];
        return any == 0;
    }
    constexpr explicit operator bool() const noexcept { return !is_zero(); }
    template <wide::SmallIntegral T>
    constexpr explicit operator T() const noexcept {
        return static_cast<T>(limbs_[0]);
    }
    constexpr explicit operator wide::u128() const noexcept {
        return (static_cast<wide::u128>(limbs_[1]) << 64) | limbs_[0];
    }
    // Decimal text without leading zeros ("0" for zero).
    std::string str() const;
    // Lower-case hexadecimal digits without prefix or leading zeros ("0" for zero).
    std::string to_hex() const;

    // this = this × mul + add; false (and the value left wrapped) when the result passes 2^Bits − 1.
    constexpr bool mul_add_small(wide::u64 mul, wide::u64 add) noexcept {
        wide::u64 carry = add;
        for (unsigned i = 0; i < kLimbs; ++i) {
            const wide::u128 t = static_cast<wide::u128>(limbs_[i]) * mul + carry;
            limbs_[i] = static_cast<wide::u64>(t);
            carry = static_cast<wide::u64>(t >> 64);
        }
        const bool fits = carry == 0 && (limbs_[kLimbs - 1] & ~kTopMask) == 0;
        mask();
        return fits;
    }

    // ---- arithmetic modulo 2^Bits ----

    // Sums and differences are written in place: a value is then not copied right after its
    // limbs were stored one by one.
    // Both as one carry (borrow) chain over the limbs.
    constexpr UInt& operator+=(const UInt& b) noexcept {
        wide::u64 carry = 0;
#pragma GCC unroll 16
        for (unsigned i = 0; i < kLimbs; ++i) limbs_[i] = wide::add_carry(limbs_[i], b.limbs_[i], carry);
        mask();
        return *this;
    }
    constexpr UInt& operator-=(const UInt& b) noexcept {
        wide::u64 borrow = 0;
#pragma GCC unroll 16
        for (unsigned i = 0; i < kLimbs; ++i) limbs_[i] = wide::sub_borrow(limbs_[i], b.limbs_[i], borrow);
        mask();
        return *this;
    }
    // this += b; true when the sum passed 2^Bits − 1 (the carry out of the top limb, for a width
    // of whole limbs; the bits above Bits otherwise).
    constexpr bool add_overflows(const UInt& b) noexcept {
        wide::u64 carry = 0;
#pragma GCC unroll 16
        for (unsigned i = 0; i < kLimbs; ++i) limbs_[i] = wide::add_carry(limbs_[i], b.limbs_[i], carry);
        if constexpr (Bits % 64 != 0) carry |= static_cast<wide::u64>((limbs_[kLimbs - 1] & ~kTopMask) != 0);
        mask();
        return carry != 0;
    }
    // this −= b; true when b was larger (the difference wrapped).
    constexpr bool sub_underflows(const UInt& b) noexcept {
        wide::u64 borrow = 0;
#pragma GCC unroll 16
        for (unsigned i = 0; i < kLimbs; ++i) limbs_[i] = wide::sub_borrow(limbs_[i], b.limbs_[i], borrow);
        if constexpr (Bits % 64 != 0) borrow |= static_cast<wide::u64>((limbs_[kLimbs - 1] & ~kTopMask) != 0);
        mask();
        return borrow != 0;
    }
    friend constexpr UInt operator+(const UInt& a, const UInt& b) noexcept {
        UInt out(a);
        out += b;
        return out;
    }
    friend constexpr UInt operator-(const UInt& a, const UInt& b) noexcept {
        UInt out(a);
        out -= b;
        return out;
    }
    friend constexpr UInt operator*(const UInt& a, const UInt& b) noexcept {
        UInt out;  // the one returned object, written in place
        if constexpr (kLimbs == 4) {
            // Row by row in registers: six full products and four low halves.
            using wide::u128;
            using wide::u64;
            const u64 x0 = a.limbs_[0], x1 = a.limbs_[1], x2 = a.limbs_[2], x3 = a.limbs_[3];
            const u64 y0 = b.limbs_[0], y1 = b.limbs_[1], y2 = b.limbs_[2], y3 = b.limbs_[3];
            u128 t = static_cast<u128>(x0) * y0;
            const u64 r0 = static_cast<u64>(t);
            t = static_cast<u128>(x0) * y1 + static_cast<u64>(t >> 64);
            u64 r1 = static_cast<u64>(t);
            t = static_cast<u128>(x0) * y2 + static_cast<u64>(t >> 64);
            u64 r2 = static_cast<u64>(t);
            u64 r3 = x0 * y3 + static_cast<u64>(t >> 64);
            t = static_cast<u128>(x1) * y0 + r1;
            r1 = static_cast<u64>(t);
            t = static_cast<u128>(x1) * y1 + r2 + static_cast<u64>(t >> 64);
            r2 = static_cast<u64>(t);
            r3 += x1 * y2 + static_cast<u64>(t >> 64);
            t = static_cast<u128>(x2) * y0 + r2;
            r2 = static_cast<u64>(t);
            r3 += x2 * y1 + static_cast<u64>(t >> 64) + x3 * y0;
            out.limbs_[0] = r0;
            out.limbs_[1] = r1;
            out.limbs_[2] = r2;
            out.limbs_[3] = r3;
        } else {
            for (unsigned i = 0; i < kLimbs; ++i) {
                if (a.limbs_[i] == 0) continue;
                wide::u64 carry = 0;
                for (unsigned j = 0; i + j < kLimbs; ++j) {
                    const wide::u128 t =
                        static_cast<wide::u128>(a.limbs_[i]) * b.limbs_[j] + out.limbs_[i + j] + carry;
                    out.limbs_[i + j] = static_cast<wide::u64>(t);
                    carry = static_cast<wide::u64>(t >> 64);
                }
            }
            out.mask();
        }
        return out;
    }
    // Quotient and remainder; throws std::domain_error for a zero divisor.
    static constexpr void divide_qr(const UInt& a, const UInt& b, UInt& quotient, UInt& remainder) {
        if (b.is_zero()) throw std::domain_error("division by zero");
        if (&quotient == &a || &quotient == &b || &remainder == &a || &remainder == &b) {
            UInt q;
            UInt r;
            wide::divmod<kLimbs>(a.limbs_, b.limbs_, q.limbs_, r.limbs_);
            quotient = q;
            remainder = r;
            return;
        }
        wide::divmod<kLimbs>(a.limbs_, b.limbs_, quotient.limbs_, remainder.limbs_);
    }
    friend constexpr UInt operator/(const UInt& a, const UInt& b) {
        UInt q;
        UInt r;
        divide_qr(a, b, q, r);
        return q;
    }
    friend constexpr UInt operator%(const UInt& a, const UInt& b) {
        UInt q;
        UInt r;
        divide_qr(a, b, q, r);
        return r;
    }
    constexpr UInt operator-() const noexcept { return UInt() - *this; }
    constexpr UInt operator~() const noexcept {
        UInt out;
        for (unsigned i = 0; i < kLimbs; ++i) out.limbs_[i] = ~limbs_[i];
        out.mask();
        return out;
    }
    constexpr UInt operator+() const noexcept { return *this; }

    friend constexpr UInt operator&(const UInt& a, const UInt& b) noexcept {
        UInt out;
        for (unsigned i = 0; i < kLimbs; ++i) out.limbs_[i] = a.limbs_[i] & b.limbs_[i];
        return out;
    }
    friend constexpr UInt operator|(const UInt& a, const UInt& b) noexcept {
        UInt out;
        for (unsigned i = 0; i < kLimbs; ++i) out.limbs_[i] = a.limbs_[i] | b.limbs_[i];
        return out;
    }
    friend constexpr UInt operator^(const UInt& a, const UInt& b) noexcept {
        UInt out;
        for (unsigned i = 0; i < kLimbs; ++i) out.limbs_[i] = a.limbs_[i] ^ b.limbs_[i];
        return out;
    }
    // Shifts by Bits or more give zero.
    friend constexpr UInt operator<<(const UInt& a, unsigned n) noexcept {
        UInt out;
        if (n >= Bits) return out;
        const unsigned whole = n / 64;
        const unsigned part = n % 64;
        for (unsigned i = kLimbs; i-- > whole;) {
            wide::u64 v = a.limbs_[i - whole] << part;
            if (part != 0 && i > whole) v |= a.limbs_[i - whole - 1] >> (64 - part);
            out.limbs_[i] = v;
        }
        out.mask();
        return out;
    }
    friend constexpr UInt operator>>(const UInt& a, unsigned n) noexcept {
        UInt out;
        if (n >= Bits) return out;
        const unsigned whole = n / 64;
        const unsigned part = n % 64;
        for (unsigned i = 0; i + whole < kLimbs; ++i) {
            wide::u64 v = a.limbs_[i + whole] >> part;
            if (part != 0 && i + whole + 1 < kLimbs) v |= a.limbs_[i + whole + 1] << (64 - part);
            out.limbs_[i] = v;
        }
        return out;
    }

    constexpr UInt& operator*=(const UInt& b) noexcept { return *this = *this * b; }
    constexpr UInt& operator/=(const UInt& b) { return *this = *this / b; }
    constexpr UInt& operator%=(const UInt& b) { return *this = *this % b; }
    constexpr UInt& operator&=(const UInt& b) noexcept { return *this = *this & b; }
    constexpr UInt& operator|=(const UInt& b) noexcept { return *this = *this | b; }
    constexpr UInt& operator^=(const UInt& b) noexcept { return *this = *this ^ b; }
    constexpr UInt& operator<<=(unsigned n) noexcept { return *this = *this << n; }
    constexpr UInt& operator>>=(unsigned n) noexcept { return *this = *this >> n; }
    constexpr UInt& operator++() noexcept {
        for (unsigned i = 0; i < kLimbs; ++i) {
            if (++limbs_[i] != 0) break;
        }
        mask();
        return *this;
    }
    constexpr UInt& operator--() noexcept {
        for (unsigned i = 0; i < kLimbs; ++i) {
            if (limbs_[i]-- != 0) break;
        }
        mask();
        return *this;
    }
    constexpr UInt operator++(int) noexcept {
        const UInt old = *this;
        ++*this;
        return old;
    }
    constexpr UInt operator--(int) noexcept {
        const UInt old = *this;
        --*this;
        return old;
    }

    friend constexpr bool operator==(const UInt& a, const UInt& b) noexcept {
        wide::u64 diff = 0;
        for (unsigned i = 0; i < kLimbs; ++i) diff |= a.limbs_[i] ^ b.limbs_[i];
        return diff == 0;
    }
    friend constexpr std::strong_ordering operator<=>(const UInt& a, const UInt& b) noexcept {
        for (unsigned i = kLimbs; i-- > 0;) {
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        return std::strong_ordering::equal;
    }

private:
    static constexpr wide::u64 kTopMask = Bits % 64 == 0 ? ~wide::u64{0} : (wide::u64{1} << (Bits % 64)) - 1;

    constexpr void mask() noexcept {
        if constexpr (Bits % 64 != 0) limbs_[kLimbs - 1] &= kTopMask;
    }

    wide::u64 limbs_[kLimbs] = {};
};

// Index of the most significant set bit; v must not be zero.
template <unsigned Bits>
constexpr unsigned msb(const UInt<Bits>& v) noexcept {
    for (unsigned i = UInt<Bits>::kLimbs; i-- > 0;) {
        if (v.limb(i) != 0) return i * 64 + 63 - static_cast<unsigned>(std::countl_zero(v.limb(i)));
    }
    return 0;
}

// Index of the least significant set bit; v must not be zero.
template <unsigned Bits>
constexpr unsigned lsb(const UInt<Bits>& v) noexcept {
    for (unsigned i = 0; i < UInt<Bits>::kLimbs; ++i) {
        if (v.limb(i) != 0) return i * 64 + static_cast<unsigned>(std::countr_zero(v.limb(i)));
    }
    return 0;
}

template <unsigned Bits>
constexpr bool bit_test(const UInt<Bits>& v, unsigned index) noexcept {
    return index < Bits && ((v.limb(index / 64) >> (index % 64)) & 1) != 0;
}

// The full product a × b in twice the width.
template <unsigned Bits>
constexpr UInt<2 * Bits> mul_wide(const UInt<Bits>& a, const UInt<Bits>& b) noexcept {
    using wide::u128;
    using wide::u64;
    constexpr unsigned L = UInt<Bits>::kLimbs;
    // One named result written in place (and returned without a copy).
    UInt<2 * Bits> out;
    u64* r = out.data();
    if constexpr (L == 4) {
        if ((a.limb(2) | a.limb(3) | b.limb(2) | b.limb(3)) == 0) {
            // Both below 2^128 (most amounts, liquidities and prices): four partial products.
            const u128 p00 = static_cast<u128>(a.limb(0)) * b.limb(0);
            const u128 p01 = static_cast<u128>(a.limb(0)) * b.limb(1);
            const u128 p10 = static_cast<u128>(a.limb(1)) * b.limb(0);
            const u128 p11 = static_cast<u128>(a.limb(1)) * b.limb(1);
            r[0] = static_cast<u64>(p00);
            const u128 mid = static_cast<u128>(static_cast<u64>(p00 >> 64)) + static_cast<u64>(p01) + static_cast<u64>(p10);
            r[1] = static_cast<u64>(mid);
            const u128 high = p11 + static_cast<u64>(p01 >> 64) + static_cast<u64>(p10 >> 64) + static_cast<u64>(mid >> 64);
            r[2] = static_cast<u64>(high);
            r[3] = static_cast<u64>(high >> 64);
            return out;
        }
        // Fully unrolled, so that the partial sums stay in registers.
        const u64 y0 = b.limb(0), y1 = b.limb(1), y2 = b.limb(2), y3 = b.limb(3);
        u64 x = a.limb(0);
        u128 t = static_cast<u128>(x) * y0;
        r[0] = static_cast<u64>(t);
        t = static_cast<u128>(x) * y1 + static_cast<u64>(t >> 64);
        r[1] = static_cast<u64>(t);
        t = static_cast<u128>(x) * y2 + static_cast<u64>(t >> 64);
        r[2] = static_cast<u64>(t);
        t = static_cast<u128>(x) * y3 + static_cast<u64>(t >> 64);
        r[3] = static_cast<u64>(t);
        r[4] = static_cast<u64>(t >> 64);
        for (unsigned i = 1; i < 4; ++i) {
            x = a.limb(i);
            t = static_cast<u128>(x) * y0 + r[i];
            r[i] = static_cast<u64>(t);
            u64 c = static_cast<u64>(t >> 64);
            t = static_cast<u128>(x) * y1 + r[i + 1] + c;
            r[i + 1] = static_cast<u64>(t);
            c = static_cast<u64>(t >> 64);
            t = static_cast<u128>(x) * y2 + r[i + 2] + c;
            r[i + 2] = static_cast<u64>(t);
            c = static_cast<u64>(t >> 64);
            t = static_cast<u128>(x) * y3 + r[i + 3] + c;
            r[i + 3] = static_cast<u64>(t);
            r[i + 4] = static_cast<u64>(t >> 64);
        }
    } else {
        const unsigned la = wide::significant(a.limbs(), L);
        const unsigned lb = wide::significant(b.limbs(), L);
        for (unsigned i = 0; i < la; ++i) {
            u64 carry = 0;
            for (unsigned j = 0; j < lb; ++j) {
                const u128 t = static_cast<u128>(a.limb(i)) * b.limb(j) + r[i + j] + carry;
                r[i + j] = static_cast<u64>(t);
                carry = static_cast<u64>(t >> 64);
            }
            r[i + lb] = carry;
        }
    }
    return out;
}

template <unsigned Bits>
std::ostream& operator<<(std::ostream& os, const UInt<Bits>& v);

// A signed 256-bit integer in two's complement: [-2^255, 2^255 − 1], wrapping modulo 2^256.
class Int256 {
public:
    using Bits = UInt<256>;

    constexpr Int256() noexcept = default;
    template <wide::SmallIntegral T>
    constexpr Int256(T v) noexcept : bits_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr Int256(wide::u128 v) noexcept : bits_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr Int256(wide::i128 v) noexcept : bits_(v) {}  // NOLINT(google-explicit-constructor)
    // The value whose two's-complement bit pattern is `bits`.
    constexpr explicit Int256(const Bits& bits) noexcept : bits_(bits) {}
    // Decimal text with an optional leading '-'; throws std::invalid_argument when malformed or
    // outside the range.
    constexpr explicit Int256(std::string_view text) {
        const bool negative = !text.empty() && text.front() == '-';
        if (negative) text.remove_prefix(1);
        if (text.starts_with("0x") || text.starts_with("0X")) throw std::invalid_argument("invalid signed integer text");
        const Bits magnitude(text);
        const Bits limit = Bits(1U) << 255;
        if (negative ? magnitude > limit : magnitude >= limit) throw std::invalid_argument("signed integer text out of range");
        bits_ = negative ? -magnitude : magnitude;
    }
    constexpr explicit Int256(const char* text) : Int256(std::string_view(text)) {}

    // The two's-complement bit pattern.
    constexpr const Bits& bits() const noexcept { return bits_; }
    // The same for changing in place: arithmetic on the bits is the signed arithmetic modulo 2^256.
    constexpr Bits& bits_mut() noexcept { return bits_; }
    constexpr explicit operator Bits() const noexcept { return bits_; }
    template <wide::SmallIntegral T>
    constexpr explicit operator T() const noexcept {
        return static_cast<T>(bits_.limb(0));
    }
    constexpr explicit operator wide::i128() const noexcept { return static_cast<wide::i128>(static_cast<wide::u128>(bits_)); }
    constexpr explicit operator bool() const noexcept { return !bits_.is_zero(); }

    constexpr bool is_negative() const noexcept { return (bits_.limb(3) >> 63) != 0; }
    constexpr bool is_zero() const noexcept { return bits_.is_zero(); }
    // -1, 0 or 1.
    constexpr int sign() const noexcept { return is_negative() ? -1 : (is_zero() ? 0 : 1); }
    // |v| as an unsigned value (2^255 for the most negative value).
    constexpr Bits magnitude() const noexcept { return is_negative() ? -bits_ : bits_; }

    // Decimal text with a leading '-' when negative.
    std::string str() const;

    friend constexpr Int256 operator+(const Int256& a, const Int256& b) noexcept { return Int256(a.bits_ + b.bits_); }
    friend constexpr Int256 operator-(const Int256& a, const Int256& b) noexcept { return Int256(a.bits_ - b.bits_); }
    friend constexpr Int256 operator*(const Int256& a, const Int256& b) noexcept { return Int256(a.bits_ * b.bits_); }
    // Truncating towards zero, the remainder taking the dividend's sign; throws std::domain_error
    // for a zero divisor.
    friend constexpr Int256 operator/(const Int256& a, const Int256& b) {
        const Int256 q(a.magnitude() / b.magnitude());
        return a.is_negative() != b.is_negative() ? -q : q;
    }
    friend constexpr Int256 operator%(const Int256& a, const Int256& b) {
        const Int256 r(a.magnitude() % b.magnitude());
        return a.is_negative() ? -r : r;
    }
    constexpr Int256 operator-() const noexcept { return Int256(-bits_); }
    constexpr Int256 operator+() const noexcept { return *this; }
    // Arithmetic shift: rounds towards minus infinity.
    friend constexpr Int256 operator>>(const Int256& a, unsigned n) noexcept {
        if (!a.is_negative()) return Int256(a.bits_ >> n);
        return Int256(~(~a.bits_ >> n));
    }
    friend constexpr Int256 operator<<(const Int256& a, unsigned n) noexcept { return Int256(a.bits_ << n); }

    constexpr Int256& operator+=(const Int256& b) noexcept {
        bits_ += b.bits_;
        return *this;
    }
    constexpr Int256& operator-=(const Int256& b) noexcept {
        bits_ -= b.bits_;
        return *this;
    }
    constexpr Int256& operator*=(const Int256& b) noexcept { return *this = *this * b; }

    friend constexpr bool operator==(const Int256& a, const Int256& b) noexcept { return a.bits_ == b.bits_; }
    friend constexpr std::strong_ordering operator<=>(const Int256& a, const Int256& b) noexcept {
        if (a.is_negative() != b.is_negative()) return a.is_negative() ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.bits_ <=> b.bits_;
    }

private:
    Bits bits_;
};

constexpr Int256 abs(const Int256& v) noexcept { return v.is_negative() ? -v : v; }

std::ostream& operator<<(std::ostream& os, const Int256& v);

}  // namespace kelvara::wide_int
