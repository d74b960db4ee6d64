// Representation, text forms, conversions and exact arithmetic of Decimal. Common cases run on
// 128-bit integers; results that need rounding or wider intermediates go through arbitrary-precision
// integers.
#include "decimal/decimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "decimal/decimal_internal.hpp"

namespace kelvara::decimal {

namespace {

using Big = boost::multiprecision::cpp_int;

constexpr U128 kMax = Decimal::kMaxMantissa;
static_assert(sizeof(Decimal) == 16, "a Decimal stays a small plain value");
constexpr int kScaleLimit = static_cast<int>(Decimal::kMaxScale);

constexpr std::array<U128, 39> make_pow10() {
    std::array<U128, 39> t{};
    U128 v = 1;
    for (auto& e : t) {
        e = v;
        v *= 10;
    }
    return t;
}
constexpr std::array<U128, 39> kPow10 = make_pow10();

Decimal make(U128 m, int scale, bool neg) { return Access::make(m, static_cast<std::uint32_t>(scale), neg); }

Big to_big(U128 v) {
    Big b = static_cast<std::uint64_t>(v >> 64);
    b <<= 64;
    b |= static_cast<std::uint64_t>(v);
    return b;
}

// Only for values known to fit 128 bits.
U128 to_u128(const Big& b) {
    const std::uint64_t lo = static_cast<std::uint64_t>(b & std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t hi = static_cast<std::uint64_t>(b >> 64);
    return (U128{hi} << 64) | lo;
}

const Big& big_max() {
    static const Big value = to_big(kMax);
    return value;
}

Big pow10_big(unsigned k) {
    static const std::vector<Big> table = [] {
        std::vector<Big> t(160);
        t[0] = 1;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    if (k < table.size()) return table[k];
    return boost::multiprecision::pow(Big(10), k);
}

// Number of decimal digits (1 for zero).
int decimal_digits(const Big& x) {
    if (x == 0) return 1;
    const auto bits = static_cast<double>(boost::multiprecision::msb(x) + 1);
    int d = std::max(1, static_cast<int>(bits * 0.30102999566398120) - 1);
    while (x >= pow10_big(static_cast<unsigned>(d))) ++d;
    while (d > 1 && x < pow10_big(static_cast<unsigned>(d - 1))) --d;
    return d;
}

// Whether a magnitude q followed by a discarded part (compared with one half: -1 below, 0 exactly
// half, +1 above; `exact` when nothing was discarded) is rounded up.
bool round_up(RoundingMode mode, bool negative, bool q_odd, int half_cmp, bool exact) {
    if (exact) return false;
    switch (mode) {
        case RoundingMode::HalfEven: return half_cmp > 0 || (half_cmp == 0 && q_odd);
        case RoundingMode::HalfAwayFromZero: return half_cmp >= 0;
        case RoundingMode::HalfTowardZero: return half_cmp > 0;
        case RoundingMode::TowardZero: return false;
        case RoundingMode::AwayFromZero: return true;
        case RoundingMode::Floor: return negative;
        case RoundingMode::Ceiling: return !negative;
    }
    return false;
}

struct QuotRem {
    Big q;
    Big r;
    Big d;  // the divisor actually used
};

// floor(num × 10^e / den) and its remainder; e may be negative.
QuotRem div_at_scale(const Big& num, const Big& den, int e) {
    QuotRem out;
    if (e >= 0) {
        out.d = den;
        boost::multiprecision::divide_qr(Big(num * pow10_big(static_cast<unsigned>(e))), den, out.q, out.r);
    } else {
        out.d = den * pow10_big(static_cast<unsigned>(-e));
        boost::multiprecision::divide_qr(num, out.d, out.q, out.r);
    }
    return out;
}

Big rounded(const QuotRem& qr, RoundingMode mode, bool negative) {
    const bool exact = qr.r == 0;
    int half_cmp = 0;
    if (!exact) {
        const Big twice = qr.r * 2;
        half_cmp = twice < qr.d ? -1 : (twice == qr.d ? 0 : 1);
    }
    const bool odd = boost::multiprecision::bit_test(qr.q, 0);
    return round_up(mode, negative, odd, half_cmp, exact) ? Big(qr.q + 1) : qr.q;
}

// The arithmetic rule. The exact magnitude is num / den × 10^-base (num >= 0, den > 0) and `ideal`
// the preferred scale. An exact result keeps the scale max(ideal clamped to 0..28, the fewest fraction
// digits it needs); otherwise (or when that mantissa does not fit) the value is rounded at the
// largest scale up to 28 whose rounded mantissa fits. Empty when nothing fits.
std::optional<Decimal> fit(const Big& num, const Big& den, int base, int ideal, RoundingMode mode, bool negative) {
    const int ideal_c = std::clamp(ideal, 0, kScaleLimit);
    const QuotRem at_max = div_at_scale(num, den, kScaleLimit - base);
    if (at_max.r == 0) {
        Big m = at_max.q;
        int s = kScaleLimit;
        Big q, r;
        while (s > ideal_c) {
            boost::multiprecision::divide_qr(m, Big(10), q, r);
            if (r != 0) break;
            m.swap(q);
            --s;
        }
        if (m <= big_max()) return make(to_u128(m), s, negative);
    }
    const Big m28 = rounded(at_max, mode, negative);
    if (m28 <= big_max()) return make(to_u128(m28), kScaleLimit, negative);
    // m28 has at least 29 digits; the largest fitting scale leaves 29 digits, or 28 after a carry.
    const int first = kScaleLimit - (decimal_digits(m28) - 29);
    for (int t = first; t >= 0 && t >= first - 1; --t) {
        if (t == kScaleLimit) continue;
        const Big m = rounded(div_at_scale(num, den, t - base), mode, negative);
        if (m <= big_max()) return make(to_u128(m), t, negative);
    }
    return std::nullopt;
}

std::optional<Decimal> add_signed(const Decimal& a, bool a_neg, const Decimal& b, bool b_neg) {
    const int sa = static_cast<int>(a.scale());
    const int sb = static_cast<int>(b.scale());
    const int s = std::max(sa, sb);
    U128 ma = a.mantissa();
    U128 mb = b.mantissa();
    constexpr U128 kHalfRange = U128{1} << 126;
    // At the same scale (whole amounts, most often) the 96-bit mantissas are added as they are.
    const bool aligned = sa == sb || (!__builtin_mul_overflow(ma, kPow10[static_cast<std::size_t>(s - sa)], &ma) &&
                                      !__builtin_mul_overflow(mb, kPow10[static_cast<std::size_t>(s - sb)], &mb) &&
                                      ma <= kHalfRange && mb <= kHalfRange);
    if (aligned) {
        U128 sum;
        bool neg;
        if (a_neg == b_neg) {
            sum = ma + mb;
            neg = a_neg;
        } else if (ma >= mb) {
            sum = ma - mb;
            neg = sum == 0 ? (a_neg && b_neg) : a_neg;
        } else {
            sum = mb - ma;
            neg = b_neg;
        }
        if (sum <= kMax) return make(sum, s, neg);
        return fit(to_big(sum), Big(1), s, s, RoundingMode::HalfEven, neg);
    }
    const Big ba = to_big(a.mantissa()) * pow10_big(static_cast<unsigned>(s - sa));
    const Big bb = to_big(b.mantissa()) * pow10_big(static_cast<unsigned>(s - sb));
    Big sum;
    bool neg;
    if (a_neg == b_neg) {
        sum = ba + bb;
        neg = a_neg;
    } else if (ba >= bb) {
        sum = ba - bb;
        neg = sum == 0 ? (a_neg && b_neg) : a_neg;
    } else {
        sum = bb - ba;
        neg = b_neg;
    }
    return fit(sum, Big(1), s, s, RoundingMode::HalfEven, neg);
}

// Writes the decimal digits of a magnitude so that they end at `end` and returns where they
// start (at most 39 digits). Nineteen digits at a time by 64-bit arithmetic: a 128-bit division
// per digit costs a call to the runtime's division routine.
char* write_u128_digits(U128 v, char* end) {
    constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000ULL;
    char* p = end;
    while (static_cast<std::uint64_t>(v >> 64) != 0) {
        const U128 high = v / kTen19;
        auto low = static_cast<std::uint64_t>(v - high * kTen19);
        for (int i = 0; i < 19; ++i) {
            *--p = static_cast<char>('0' + static_cast<int>(low % 10));
            low /= 10;
        }
        v = high;
    }
    auto w = static_cast<std::uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(w % 10));
        w /= 10;
    } while (w != 0);
    return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

ParseError::ParseError(Kind kind, std::uint64_t value) : kind_(kind) {
    switch (kind) {
        case Kind::Empty: message_ = "Invalid decimal: empty"; break;
        case Kind::InvalidCharacter: message_ = "Invalid decimal: unknown character"; break;
        case Kind::NoDigits: message_ = "Invalid decimal: no digits"; break;
        case Kind::TwoPoints: message_ = "Invalid decimal: two decimal points"; break;
        case Kind::Overflow: message_ = "Invalid decimal: overflow from too many digits"; break;
        case Kind::InvalidExponent: message_ = "Invalid decimal: invalid exponent"; break;
        case Kind::ScaleTooLarge:
            message_ = "Scale exceeds the maximum precision allowed: " + std::to_string(value) + " > 28";
            break;
        case Kind::ExponentTooLarge:
            message_ = "Exponent exceeds the maximum allowed: " + std::to_string(value) + " > 28";
            break;
    }
}

std::string_view U128ConversionError::message() const noexcept {
    switch (kind_) {
        case Kind::Overflow: return "Value too large for u128";
        case Kind::Negative: return "Cannot convert negative value to u128";
        case Kind::NonInteger: return "Cannot convert non-integer value to u128";
        case Kind::NaN: return "Cannot convert NaN value to u128";
    }
    return "";
}

std::string_view U128ConversionError::debug_name() const noexcept {
    switch (kind_) {
        case Kind::Overflow: return "Overflow";
        case Kind::Negative: return "Negative";
        case Kind::NonInteger: return "NonInteger";
        case Kind::NaN: return "NaN";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Construction

std::optional<Decimal> Decimal::from_u128(U128 v) noexcept {
    if (v > kMax) return std::nullopt;
    return make(v, 0, false);
}

std::optional<Decimal> Decimal::from_i128(I128 v) noexcept {
    const bool neg = v < 0;
    const U128 mag = neg ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v);
    if (mag > kMax) return std::nullopt;
    return make(mag, 0, neg);
}

std::optional<Decimal> Decimal::from_parts(U128 mantissa, std::uint32_t scale, bool negative) noexcept {
    if (mantissa > kMax || scale > Decimal::kMaxScale) return std::nullopt;
    return make(mantissa, static_cast<int>(scale), negative);
}

Decimal Decimal::max_with_scale(std::uint32_t scale) noexcept {
    if (scale > Decimal::kMaxScale) return nan();
    return make(kMax, static_cast<int>(scale), false);
}

namespace {

// The conversion of from_f64, without the memory of recent conversions.
std::optional<Decimal> convert_f64(double x) noexcept;

// One remembered conversion.
struct F64Conversion {
    std::uint64_t bits = 0;
    bool filled = false;
    std::optional<Decimal> value;
};

}  // namespace

std::optional<Decimal> Decimal::from_f64(double x) noexcept {
    // Observed metrics convert the same doubles block after block (a price or a liquidity that
    // did not move): each thread remembers its recent conversions, placed by the double's bits.
    thread_local std::array<F64Conversion, 256> recent{};
    const auto bits = std::bit_cast<std::uint64_t>(x);
    F64Conversion& slot = recent[static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> 56)];
    if (slot.filled && slot.bits == bits) return slot.value;
    const std::optional<Decimal> value = convert_f64(x);
    slot = F64Conversion{bits, true, value};
    return value;
}

namespace {

// 10^0 … 10^36; up to 10^22 exact, further only the nearest doubles (used for guesses only).
constexpr std::array<double, 37> kPow10F64 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12,
    1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25,
    1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36};
constexpr int kExactPow10F64 = 22;

// The shortest decimal of a positive finite double that has few digits, without writing text:
// true with `mantissa` × 10^-`scale` when the double is one of them, false when not sure.
//
// Acceptance. Let R be the set of reals that read back as x (round to x, to nearest, ties to even):
// an interval around x. The text conversion writes the element of R with the fewest significant
// digits, the nearest to x among equals. For a scale k (0 <= k <= 22) and an integer 0 < m < 2^53,
// m and 10^k are exact doubles and IEEE division rounds correctly, so m / 10^k == x holds exactly
// when v = m × 10^-k lies in R. A candidate is accepted when, in addition, neither m − 1 nor m + 1
// passes the same test and m has no trailing zero (for k > 0). Then v is the single shortest
// element of R:
// - v is the only multiple of 10^-k in R (R is an interval), so every other element w of R has its
//   last non-zero digit at some 10^-j with j > k. Let k' <= k be the position of v's last non-zero
//   digit (k' = k when k > 0); a positive decimal whose leading digit is at 10^e and last non-zero
//   digit at 10^-j has e + j + 1 significant digits.
// - x >= 10^-22 (m >= 1 at scale k <= 22 gives that) is a normal double, so R is narrower than
//   x × 2^-52 and v and w agree to within a factor 1 ± 2^-51. Unless some 10^p lies in R between
//   them, their leading digits sit at the same power of ten and w has j − k' >= 1 more significant
//   digits.
// - When such a 10^p lies in R, p >= −k (10^p is within a hair of v >= 10^-k), so 10^p is a
//   multiple of 10^-k in R, i.e. v itself, written with one digit, while w, within a factor
//   1 ± 2^-51 of a power of ten without being one, needs more than fifteen.
// The text conversion therefore writes v's digits (there is no tie to break) and reads them back
// as m at scale k (k <= 22 never needs the rounding to 28 digits), or as the integer m at scale 0
// for k = 0. Two multiples of 10^-k fit in R only when its width, at most ulp(x) <= x × 2^-52,
// reaches 10^-k, i.e. when x × 10^k >= 2^52: below m = 2^51 the neighbours need no test.
//
// Candidates. An integer below 2^53 is its own (m = x, k = 0; m ± 1 are other doubles). Otherwise
// one product finds the candidate: n, the integer nearest to p = x × 10^j at the scale j where p
// has fourteen integer digits (p < 10^14). Every decimal of at most fourteen significant digits
// that reads back as x is then n × 10^-j, and n without up to j trailing zeros gives m and k. p
// lies within |p − x × 10^j| + 10^j × |x − v| <= ulp(p) / 2 + p × 2^-53 (and p × 2^-53 more past
// 10^22, whose double is not exact) of that n, so a p further from an integer, like that of a
// computed value of seventeen digits, is refused at once. The search decides only how often the
// text is spared; which answers are given rests on the acceptance alone.
bool short_f64(double mag, std::uint64_t& mantissa, int& scale) noexcept {
    if (!(mag < 0x1p53)) return false;
    if (const auto i = static_cast<std::int64_t>(mag); static_cast<double>(i) == mag) {
        mantissa = static_cast<std::uint64_t>(i);
        scale = 0;
        return true;
    }
    // ⌊log10 x⌋ is ⌊e × log10 2⌋ or one more, for the binary exponent e (a subnormal x gives a
    // scale out of reach).
    const int e = static_cast<int>((std::bit_cast<std::uint64_t>(mag) >> 52) & 0x7ff) - 1023;
    int j = 13 - ((e * 78913) >> 18);
    if (j <= 0 || j >= static_cast<int>(kPow10F64.size())) return false;
    // One scale less when the guess was one short (without a branch: it goes either way).
    j -= static_cast<int>(mag * kPow10F64[static_cast<std::size_t>(j)] >= 1e14);
    if (j == 0) return false;
    const double p = mag * kPow10F64[static_cast<std::size_t>(j)];
    const auto n = static_cast<std::int64_t>(p + 0.5);
    if (std::fabs(p - static_cast<double>(n)) > p * 0x1p-51) return false;
    // Up to j trailing zeros off (n < 10^14 has at most thirteen).
    auto m = static_cast<std::uint64_t>(n);
    int k = j;
    if (k >= 8 && m % 100'000'000 == 0) m /= 100'000'000, k -= 8;
    if (k >= 4 && m % 10'000 == 0) m /= 10'000, k -= 4;
    if (k >= 2 && m % 100 == 0) m /= 100, k -= 2;
    if (k >= 1 && m % 10 == 0) m /= 10, k -= 1;
    if (m == 0 || k > kExactPow10F64 || (k > 0 && m % 10 == 0)) return false;
    const double pow10 = kPow10F64[static_cast<std::size_t>(k)];
    const auto md = static_cast<double>(static_cast<std::int64_t>(m));
    if (md / pow10 != mag) return false;
    // m < 10^14 < 2^51: no neighbour reads back as well (see above).
    mantissa = m;
    scale = k;
    return true;
}

// Shortest round-trip digits through text: d.ddddde±x, read back.
std::optional<Decimal> by_text(double mag, bool neg) noexcept {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    // The shortest form has at most seventeen significant digits: their integer fits 64 bits.
    const char* c = buf;
    const char* const text_end = res.ptr;
    std::uint64_t digits64 = 0;
    int count = 0;
    for (; c < text_end && *c != 'e'; ++c) {
        if (is_digit(*c)) {
            digits64 = digits64 * 10 + static_cast<unsigned>(*c - '0');
            ++count;
        }
    }
    // "e", a sign and at least two digits of the exponent.
    int exp10 = 0;
    const bool exp_negative = c + 1 < text_end && c[1] == '-';
    for (c += 2; c < text_end; ++c) exp10 = exp10 * 10 + (*c - '0');
    if (exp_negative) exp10 = -exp10;
    const U128 digits = digits64;
    const int shift = exp10 - (count - 1);  // value = digits × 10^shift
    if (shift >= 0) {
        U128 m;
        if (shift > 38 || __builtin_mul_overflow(digits, kPow10[static_cast<std::size_t>(shift)], &m) || m > kMax)
            return std::nullopt;
        return make(m, 0, neg);
    }
    int scale = -shift;
    if (scale <= kScaleLimit) return make(digits, scale, neg);
    // More than 28 fraction digits: round them away, then drop the trailing zeros this leaves.
    const int k = scale - kScaleLimit;
    if (k > 38) return make(0, 0, neg);
    const U128 p = kPow10[static_cast<std::size_t>(k)];
    U128 q = digits / p;
    const U128 r = digits % p;
    const int half_cmp = r * 2 < p ? -1 : (r * 2 == p ? 0 : 1);
    if (round_up(RoundingMode::HalfEven, neg, (q & 1) != 0, half_cmp, r == 0)) ++q;
    scale = kScaleLimit;
    while (scale > 0 && q % 10 == 0) {
        q /= 10;
        --scale;
    }
    return make(q, q == 0 ? 0 : scale, neg);
}

enum class F64Road : std::uint8_t { Both, Text, Direct };

// The conversion: `Both` tries the direct form first and falls back to the text. `Direct` gives
// an empty result where the direct form is not sure (only for the tests of it).
template <F64Road kRoad>
std::optional<Decimal> convert_f64_by(double x) noexcept {
    if (!std::isfinite(x)) return std::nullopt;
    const bool neg = std::signbit(x);
    const double mag = std::fabs(x);
    if (mag >= 0x1p96) return std::nullopt;
    if (mag == 0) return make(0, 0, neg);
    if constexpr (kRoad != F64Road::Text) {
        std::uint64_t m = 0;
        int scale = 0;
        if (short_f64(mag, m, scale)) return make(m, scale, neg);
        if constexpr (kRoad == F64Road::Direct) return std::nullopt;
    }
    return by_text(mag, neg);
}

std::optional<Decimal> convert_f64(double x) noexcept { return convert_f64_by<F64Road::Both>(x); }

}  // namespace

namespace detail {

std::optional<Decimal> from_f64_uncached(double x) noexcept { return convert_f64(x); }
std::optional<Decimal> from_f64_by_text(double x) noexcept { return convert_f64_by<F64Road::Text>(x); }
std::optional<Decimal> from_f64_direct(double x) noexcept { return convert_f64_by<F64Road::Direct>(x); }

}  // namespace detail

Decimal Decimal::from_f64_or_nan(double x) noexcept {
    auto d = from_f64(x);
    return d ? *d : nan();
}

// ---------------------------------------------------------------------------------------------
// Reading texts

std::expected<Decimal, ParseError> Decimal::parse_plain(std::string_view text) {
    using K = ParseError::Kind;
    if (text.empty()) return std::unexpected(ParseError(K::Empty));
    std::size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    U128 m = 0;
    int scale = 0;
    bool any_digit = false;
    bool point = false;
    bool full = false;       // no further fraction digit can be taken
    int first_dropped = -1;  // the first fraction digit that was not taken
    bool sticky = false;     // a non-zero digit after it
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            any_digit = true;
            const unsigned d = static_cast<unsigned>(c - '0');
            if (!point) {
                if (m > (kMax - d) / 10) return std::unexpected(ParseError(K::Overflow));
                m = m * 10 + d;
            } else if (full) {
                if (d != 0) sticky = true;
            } else if (scale == kScaleLimit || m > (kMax - d) / 10) {
                full = true;
                first_dropped = static_cast<int>(d);
            } else {
                m = m * 10 + d;
                ++scale;
            }
        } else if (c == '_') {
            if (!any_digit) return std::unexpected(ParseError(K::InvalidCharacter));
        } else if (c == '.') {
            if (point) return std::unexpected(ParseError(K::TwoPoints));
            point = true;
        } else {
            return std::unexpected(ParseError(K::InvalidCharacter));
        }
    }
    if (!any_digit) return std::unexpected(ParseError(K::NoDigits));
    if (first_dropped >= 0) {
        const int half_cmp = first_dropped > 5 || (first_dropped == 5 && sticky) ? 1 : (first_dropped == 5 ? 0 : -1);
        const bool exact = first_dropped == 0 && !sticky;
        if (round_up(RoundingMode::HalfEven, neg, (m & 1) != 0, half_cmp, exact)) {
            if (m < kMax) {
                ++m;
            } else if (scale > 0) {
                // 2^96 − 1 ends in 5: one digit fewer, the value (at least 2^96 − 1/2) rounds up.
                m = kMax / 10 + 1;
                --scale;
            } else {
                return std::unexpected(ParseError(K::Overflow));
            }
        }
    }
    return make(m, scale, neg);
}

std::expected<Decimal, ParseError> Decimal::parse_scientific(std::string_view text) {
    using K = ParseError::Kind;
    const std::size_t epos = text.find_first_of("eE");
    if (epos == std::string_view::npos) {
        // Without an exponent the text is a plain number or nothing: report why it is not one.
        auto plain = parse_plain(text);
        if (!plain) return plain;
        return std::unexpected(ParseError(K::InvalidExponent));
    }
    auto number = parse_plain(text.substr(0, epos));
    if (!number) return number;
    std::string_view etext = text.substr(epos + 1);
    bool negative_exp = false;
    if (!etext.empty() && (etext.front() == '+' || etext.front() == '-')) {
        negative_exp = etext.front() == '-';
        etext.remove_prefix(1);
    }
    if (etext.empty()) return std::unexpected(ParseError(K::InvalidExponent));
    std::uint64_t n = 0;
    for (char c : etext) {
        if (!is_digit(c)) return std::unexpected(ParseError(K::InvalidExponent));
        n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(c - '0'), 1'000'000'000);
    }
    const Decimal d = *number;
    const std::uint64_t scale = d.scale();
    if (negative_exp) {
        if (n > Decimal::kMaxScale || scale + n > Decimal::kMaxScale) return std::unexpected(ParseError(K::ScaleTooLarge, scale + n));
        return make(d.mantissa(), static_cast<int>(scale + n), d.is_sign_negative());
    }
    if (scale >= n) return make(d.mantissa(), static_cast<int>(scale - n), d.is_sign_negative());
    if (n > Decimal::kMaxScale) return std::unexpected(ParseError(K::ExponentTooLarge, n));
    // An integer: mantissa × 10^(n − scale), no fraction left.
    U128 m;
    if (__builtin_mul_overflow(d.mantissa(), kPow10[static_cast<std::size_t>(n - scale)], &m) || m > kMax)
        return std::unexpected(ParseError(K::Overflow));
    return make(m, 0, d.is_sign_negative());
}

std::expected<Decimal, ParseError> Decimal::parse(std::string_view text) {
    auto plain = parse_plain(text);
    if (plain) return plain;
    return parse_scientific(text);
}

std::expected<Decimal, ParseError> Decimal::from_text(std::string_view text) {
    if (text.size() == 3) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[0]) == 'n' && lower(text[1]) == 'a' && lower(text[2]) == 'n') return nan();
    }
    auto first = parse(text);
    if (first || text.find('_') == std::string_view::npos) return first;
    std::string stripped;
    stripped.reserve(text.size());
    for (char c : text)
        if (c != '_') stripped.push_back(c);
    return parse(stripped);
}

std::optional<bool> Decimal::sign_beyond_range(std::string_view text) noexcept {
    // The largest mantissa's digits: a magnitude of 29 integer digits is compared with them.
    static constexpr std::string_view kLargest = "79228162514264337593543950335";
    constexpr std::int64_t kExponentCap = 1'000'000'000;
    std::size_t i = 0;
    // Underscores are ignored wherever they stand, before a sign too ("_-1e40", "1e_+40"), as the
    // decimal reading retries without them.
    const auto skip_underscores = [&] {
        while (i < text.size() && text[i] == '_') ++i;
    };
    skip_underscores();
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The value is 0.d1d2d3… × 10^order with d1 the first non-zero digit; the first digits are
    // kept for the comparison, and whether a later one is not zero.
    char digits[kLargest.size()];
    std::size_t kept = 0;
    bool later_nonzero = false;
    bool significant = false;
    bool any_digit = false;
    bool point = false;
    std::int64_t order = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            any_digit = true;
            if (c != '0' || significant) {
                significant = true;
                if (!point) ++order;
                if (kept < kLargest.size()) {
                    digits[kept++] = c;
                } else if (c != '0') {
                    later_nonzero = true;
                }
            } else if (point) {
                --order;  // a zero between the point and the first significant digit
            }
        } else if (c == '.') {
            if (point) return std::nullopt;
            point = true;
        } else if (c != '_') {
            return std::nullopt;
        }
    }
    if (!any_digit) return std::nullopt;
    if (i < text.size()) {
        ++i;  // the exponent
        skip_underscores();
        bool negative_exponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative_exponent = text[i] == '-';
            ++i;
        }
        std::int64_t exponent = 0;
        bool exponent_digit = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (is_digit(c)) {
                exponent_digit = true;
                exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kExponentCap);
            } else if (c != '_') {
                return std::nullopt;
            }
        }
        if (!exponent_digit) return std::nullopt;
        order += negative_exponent ? -exponent : exponent;
    }
    if (!significant) return std::nullopt;  // a zero
    const auto largest_order = static_cast<std::int64_t>(kLargest.size());
    if (order < largest_order) return std::nullopt;
    if (order > largest_order) return negative;
    while (kept < kLargest.size()) digits[kept++] = '0';
    const int cmp = std::string_view(digits, kept).compare(kLargest);
    if (cmp > 0 || (cmp == 0 && later_nonzero)) return negative;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Inspection and scale changes

bool Decimal::is_integer() const noexcept { return !is_nan() && mantissa() % kPow10[scale_] == 0; }

std::array<std::uint32_t, 4> Decimal::words() const noexcept {
    if (is_nan()) return {0, 0, 0, 0};
    const std::uint32_t flags = (std::uint32_t{scale_} << 16) | (is_sign_negative() ? 0x8000'0000u : 0u);
    return {static_cast<std::uint32_t>(lo_), static_cast<std::uint32_t>(lo_ >> 32), hi_, flags};
}

Decimal Decimal::normalized() const noexcept {
    if (is_nan()) return *this;
    U128 m = mantissa();
    if (m == 0) return Decimal();
    int s = scale_;
    while (s > 0 && m % 10 == 0) {
        m /= 10;
        --s;
    }
    return make(m, s, is_sign_negative());
}

Decimal Decimal::round_dp(std::uint32_t dp, RoundingMode mode) const noexcept {
    if (is_nan() || dp >= scale_) return *this;
    const U128 p = kPow10[scale_ - dp];
    const U128 m = mantissa();
    U128 q = m / p;
    const U128 r = m % p;
    const int half_cmp = r * 2 < p ? -1 : (r * 2 == p ? 0 : 1);
    if (round_up(mode, is_sign_negative(), (q & 1) != 0, half_cmp, r == 0)) ++q;
    return make(q, static_cast<int>(dp), is_sign_negative());
}

Decimal Decimal::rescale(std::uint32_t target, RoundingMode mode) const noexcept {
    if (is_nan()) return *this;
    if (is_zero()) return make(0, static_cast<int>(std::min(target, Decimal::kMaxScale)), is_sign_negative());
    if (target <= scale_) return round_dp(target, mode);
    U128 m = mantissa();
    std::uint32_t s = scale_;
    while (s < target && s < Decimal::kMaxScale && m <= kMax / 10) {
        m *= 10;
        ++s;
    }
    return make(m, static_cast<int>(s), is_sign_negative());
}

Decimal Decimal::trunc() const noexcept { return round_dp(0, RoundingMode::TowardZero); }

Decimal Decimal::fract() const noexcept {
    if (is_nan()) return *this;
    const U128 r = mantissa() % kPow10[scale_];
    return make(r, scale_, r != 0 && is_sign_negative());
}

Decimal Decimal::abs() const noexcept {
    Decimal d = *this;
    d.flags_ &= static_cast<std::uint8_t>(~kNegFlag);
    return d;
}

Decimal Decimal::operator-() const noexcept {
    if (is_nan()) return *this;
    Decimal d = *this;
    d.flags_ ^= kNegFlag;
    return d;
}

// ---------------------------------------------------------------------------------------------
// Text and float forms

Decimal::Text Decimal::to_text() const noexcept {
    Text out;
    if (is_nan()) {
        std::memcpy(out.buf, "NaN", 3);
        out.end = 3;
        return out;
    }
    // Digits, leading zeros up to one before the point, the point and a sign, written from the
    // end of the buffer (39 digits and a scale of at most 28 fit with room to spare).
    char* const buf = out.buf;
    char* const end = buf + sizeof out.buf;
    char* const digits = write_u128_digits(mantissa(), end - 1);
    std::size_t count = static_cast<std::size_t>(end - 1 - digits);
    char* p = digits;
    while (count <= scale_) {
        *--p = '0';
        ++count;
    }
    char* out_end = end - 1;
    if (scale_ > 0) {
        // The fraction moves one place to the right to make room for the point.
        char* const point = out_end - scale_;
        std::memmove(point + 1, point, scale_);
        *point = '.';
        ++out_end;
    }
    if (is_sign_negative()) *--p = '-';
    out.begin = static_cast<std::uint8_t>(p - buf);
    out.end = static_cast<std::uint8_t>(out_end - buf);
    return out;
}

std::string Decimal::to_string() const { return std::string(to_text().view()); }

std::string Decimal::to_string(std::uint32_t precision) const {
    if (is_nan()) return "NaN";
    if (precision < scale_) return round_dp(precision).to_string();
    std::string out = to_string();
    if (precision > scale_) {
        if (scale_ == 0) out.push_back('.');
        out.append(precision - scale_, '0');
    }
    return out;
}

std::string Decimal::debug_string() const { return is_nan() ? "NaN" : "Normal(" + to_string() + ")"; }

double Decimal::to_f64() const noexcept {
    if (is_nan()) return std::numeric_limits<double>::quiet_NaN();
    const U128 m = mantissa();
    double mag;
    if (m < (U128{1} << 53) && scale_ <= 22) {
        // Both operands are exact doubles, so the quotient is correctly rounded.
        static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        mag = static_cast<double>(static_cast<std::uint64_t>(m)) / kExact[scale_];
    } else {
        // The text digits "e-" scale, read back.
        char buf[64];
        char* digits_end = buf + 40;
        const char* text = write_u128_digits(m, digits_end);
        *digits_end = 'e';
        digits_end[1] = '-';
        const auto written = std::to_chars(digits_end + 2, buf + sizeof buf, scale_);
        mag = 0;
        std::from_chars(text, written.ptr, mag);
    }
    return is_sign_negative() ? -mag : mag;
}

std::expected<U128, U128ConversionError> Decimal::to_u128() const noexcept {
    using K = U128ConversionError::Kind;
    if (is_nan()) return std::unexpected(U128ConversionError(K::NaN));
    if (is_sign_negative()) return std::unexpected(U128ConversionError(K::Negative));
    if (!is_integer()) return std::unexpected(U128ConversionError(K::NonInteger));
    // A 96-bit mantissa never exceeds 128 bits, so Overflow cannot occur here.
    return mantissa() / kPow10[scale_];
}

// ---------------------------------------------------------------------------------------------
// Comparison

namespace {

// -1, 0, +1 for |a| against |b|.
int compare_magnitude(const Decimal& a, const Decimal& b) {
    U128 ma = a.mantissa();
    U128 mb = b.mantissa();
    int sa = static_cast<int>(a.scale());
    int sb = static_cast<int>(b.scale());
    bool swapped = false;
    if (sa > sb) {
        std::swap(ma, mb);
        std::swap(sa, sb);
        swapped = true;
    }
    // Compare ma × 10^(sb − sa) with mb without overflowing.
    const U128 p = kPow10[static_cast<std::size_t>(sb - sa)];
    const U128 q = mb / p;
    const U128 r = mb % p;
    int c = ma > q ? 1 : (ma < q ? -1 : (r == 0 ? 0 : -1));
    return swapped ? -c : c;
}

// Ordering of two numbers (not NaN).
int compare_numbers(const Decimal& a, const Decimal& b) {
    const int sign_a = a.is_zero() ? 0 : (a.is_sign_negative() ? -1 : 1);
    const int sign_b = b.is_zero() ? 0 : (b.is_sign_negative() ? -1 : 1);
    if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
    if (sign_a == 0) return 0;
    const int c = compare_magnitude(a, b);
    return sign_a < 0 ? -c : c;
}

}  // namespace

bool operator==(const Decimal& a, const Decimal& b) noexcept {
    return !a.is_nan() && !b.is_nan() && compare_numbers(a, b) == 0;
}

std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return std::partial_ordering::unordered;
    const int c = compare_numbers(a, b);
    return c < 0 ? std::partial_ordering::less
                 : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

Decimal min(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return Decimal::nan();
    return b < a ? b : a;
}

Decimal max(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return Decimal::nan();
    return b > a ? b : a;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

std::optional<Decimal> checked_add(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return std::nullopt;
    try {
        return add_signed(a, a.is_sign_negative(), b, b.is_sign_negative());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Decimal> checked_sub(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return std::nullopt;
    try {
        return add_signed(a, a.is_sign_negative(), b, !b.is_sign_negative());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Decimal> checked_mul(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan()) return std::nullopt;
    const bool neg = a.is_sign_negative() != b.is_sign_negative();
    const int s = static_cast<int>(a.scale() + b.scale());
    const U128 ma = a.mantissa();
    const U128 mb = b.mantissa();
    U128 p;
    const bool small = !__builtin_mul_overflow(ma, mb, &p);
    if (small && p <= kMax && s <= kScaleLimit) return make(p, s, neg);
    try {
        const Big product = small ? to_big(p) : to_big(ma) * to_big(mb);
        return fit(product, Big(1), s, s, RoundingMode::HalfEven, neg);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Decimal> checked_div(const Decimal& a, const Decimal& b) noexcept {
    if (a.is_nan() || b.is_nan() || b.is_zero()) return std::nullopt;
    const bool neg = a.is_sign_negative() != b.is_sign_negative();
    const int ideal = static_cast<int>(a.scale()) - static_cast<int>(b.scale());
    if (a.is_zero()) return make(0, std::clamp(ideal, 0, kScaleLimit), neg);
    try {
        return fit(to_big(a.mantissa()), to_big(b.mantissa()), ideal, ideal, RoundingMode::HalfEven, neg);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Decimal> checked_powi(const Decimal& base, std::int64_t n) noexcept {
    if (base.is_nan()) return std::nullopt;
    if (n == 0) return Decimal::from_u64(1);
    const bool odd = (n & 1) != 0;
    const bool neg = base.is_sign_negative() && odd;
    const std::uint64_t un = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const int s = static_cast<int>(base.scale());
    if (base.is_zero()) {
        if (n < 0) return std::nullopt;
        const std::uint64_t ideal = std::min<std::uint64_t>(std::min<std::uint64_t>(un, Decimal::kMaxScale) * static_cast<std::uint64_t>(s), Decimal::kMaxScale);
        return make(0, static_cast<int>(ideal), neg);
    }
    // Magnitude of the result, as a power of ten: far outside the range it is decided at once.
    const double lx = std::log10(std::fabs(base.to_f64()));
    const double lr = lx * static_cast<double>(n);
    if (lr > 30) return std::nullopt;
    if (lr < -40) return make(0, kScaleLimit, neg);
    const U128 m = base.mantissa();
    const double bits_m = std::log2(static_cast<double>(m)) + 1;
    const double cost = static_cast<double>(un) * (bits_m + 3.33 * s);
    try {
        if (cost > 16384) {
            return detail::pow_extended(base.abs(), Decimal::from_i64(n), neg);
        }
        const unsigned e = static_cast<unsigned>(un);
        const Big power = boost::multiprecision::pow(to_big(m), e);
        const int scaled = s * static_cast<int>(e);
        if (n > 0) return fit(power, Big(1), scaled, scaled, RoundingMode::HalfEven, neg);
        // 1 / base^|n| = 10^(s·|n|) / m^|n|, with the ideal scale of that division.
        return fit(pow10_big(static_cast<unsigned>(scaled)), power, 0, -scaled, RoundingMode::HalfEven, neg);
    } catch (...) {
        return std::nullopt;
    }
}

Decimal operator+(const Decimal& a, const Decimal& b) noexcept { return checked_add(a, b).value_or(Decimal::nan()); }
Decimal operator-(const Decimal& a, const Decimal& b) noexcept { return checked_sub(a, b).value_or(Decimal::nan()); }
Decimal operator*(const Decimal& a, const Decimal& b) noexcept { return checked_mul(a, b).value_or(Decimal::nan()); }
Decimal operator/(const Decimal& a, const Decimal& b) noexcept { return checked_div(a, b).value_or(Decimal::nan()); }

}  // namespace kelvara::decimal
