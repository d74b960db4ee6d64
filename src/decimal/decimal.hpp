// Decimal: the base-ten fixed-point number of the configuration documents, of wallet amounts and
// metric values, and of the expression language, with one extra state, NaN ("no number").
//
// A number is (-1)^sign × mantissa × 10^-scale with a 96-bit unsigned mantissa and a scale from 0 to
// 28. The scale is kept as written or as an operation produced it (1.50 stays 1.50) and negative zero
// exists (it equals zero).
//
// Arithmetic rule, shared by + − × ÷, integer powers and the reading of over-long texts:
// the exact result is taken at its "ideal" scale (the larger operand scale for + and −, the sum of
// the scales for ×, dividend scale minus divisor scale for ÷, each clamped to 0..28); an exact
// result that needs more fraction digits than that keeps the fewest it needs. When that does not fit
// (more than 28 fraction digits, or a mantissa beyond 96 bits) the result is rounded, half to even,
// at the largest scale from 0 to 28 whose rounded mantissa fits; when even scale 0 does not fit there
// is no result (overflow). So 1/3 = 0.3333333333333333333333333333 and 1.50 × 2 = 3.00.
//
// Operations on `Decimal` never fail: a NaN operand or a missing result gives NaN. The `checked_*`
// functions report the missing result as an empty optional instead.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::decimal {

__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;

enum class RoundingMode : std::uint8_t {
    HalfEven,          // to nearest, ties to the even neighbour
    HalfAwayFromZero,  // to nearest, ties away from zero
    HalfTowardZero,    // to nearest, ties toward zero
    TowardZero,        // truncation
    AwayFromZero,
    Floor,    // toward −infinity
    Ceiling,  // toward +infinity
};

// The error of reading a decimal text.
class ParseError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        Empty,             // "Invalid decimal: empty"
        InvalidCharacter,  // "Invalid decimal: unknown character"
        NoDigits,          // "Invalid decimal: no digits"
        TwoPoints,         // "Invalid decimal: two decimal points"
        Overflow,          // "Invalid decimal: overflow from too many digits"
        InvalidExponent,   // "Invalid decimal: invalid exponent"
        ScaleTooLarge,     // "Scale exceeds the maximum precision allowed: {} > 28"
        ExponentTooLarge,  // "Exponent exceeds the maximum allowed: {} > 28"
    };

    explicit ParseError(Kind kind, std::uint64_t value = 0);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const ParseError& a, const ParseError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    std::string message_;
};

// The error of converting a decimal to an unsigned 128-bit integer. The checks run in the order
// NaN, negative (negative zero included), non-integer, too large.
class U128ConversionError : public std::exception {
public:
    enum class Kind : std::uint8_t { Overflow, Negative, NonInteger, NaN };

    explicit U128ConversionError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    // "Value too large for u128", "Cannot convert negative value to u128",
    // "Cannot convert non-integer value to u128", "Cannot convert NaN value to u128".
    std::string_view message() const noexcept;
    const char* what() const noexcept override { return message().data(); }
    // The variant name: "Overflow", "Negative", "NonInteger" or "NaN".
    std::string_view debug_name() const noexcept;
    friend bool operator==(U128ConversionError a, U128ConversionError b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

class Decimal {
public:
    static constexpr std::uint32_t kMaxScale = 28;
    static constexpr U128 kMaxMantissa = (U128{1} << 96) - 1;  // 79228162514264337593543950335
    // The expected-value text of the document readers when a value is refused.
    static constexpr std::string_view kExpectedText = "a Decimal type representing a fixed-point number";

    // Zero, scale 0.
    constexpr Decimal() noexcept = default;

    static constexpr Decimal nan() noexcept {
        Decimal d;
        d.flags_ = kNanFlag;
        return d;
    }
    static constexpr Decimal zero() noexcept { return Decimal(); }
    static constexpr Decimal from_i64(std::int64_t v) noexcept {
        const bool neg = v < 0;
        const std::uint64_t mag = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return Decimal(mag, 0, 0, neg);
    }
    static constexpr Decimal from_u64(std::uint64_t v) noexcept { return Decimal(v, 0, 0, false); }
    // Exact, scale 0; empty beyond 96 bits.
    static std::optional<Decimal> from_u128(U128 v) noexcept;
    static std::optional<Decimal> from_i128(I128 v) noexcept;
    // A number from its parts; empty when the mantissa exceeds 96 bits or the scale 28.
    static std::optional<Decimal> from_parts(U128 mantissa, std::uint32_t scale, bool negative) noexcept;

    // From a 64-bit float: the shortest decimal text that reads back as the same float (0.1 gives 0.1,
    // scale 1; 1.0 gives 1, scale 0; zeros keep their sign), rounded to 28 fraction digits when it
    // has more (trailing zeros of such a rounded fraction removed). Empty for NaN, the infinities and
    // magnitudes of 2^96 or more.
    static std::optional<Decimal> from_f64(double x) noexcept;
    // The same with NaN in place of an empty result: the conversion used by the document readers.
    static Decimal from_f64_or_nan(double x) noexcept;

    // The plain form: optional sign, digits with at most one "." (".5" and "5." are numbers),
    // underscores after the first digit are separators. Excess fraction digits are rounded away;
    // an integer part beyond 96 bits is refused. Never gives NaN.
    static std::expected<Decimal, ParseError> parse_plain(std::string_view text);
    // The scientific form: a plain number, "e" or "E", an exponent of optional sign and digits.
    static std::expected<Decimal, ParseError> parse_scientific(std::string_view text);
    // The plain form, then (when that fails) the scientific form, whose result is returned.
    static std::expected<Decimal, ParseError> parse(std::string_view text);
    // The system's reading of a decimal text: "nan" in any letter case is NaN; otherwise `parse`,
    // and when that fails `parse` again with every underscore removed.
    static std::expected<Decimal, ParseError> from_text(std::string_view text);
    // Whether a text is a number whose magnitude exceeds the largest decimal (2^96 − 1), written in
    // the plain or the scientific form (underscores anywhere ignored, as `from_text` retries), and
    // then its sign (true: negative); none for any other text. "1e40" and "-1_000e26" are such
    // numbers; "1e-40", "0e99" and "lots" are not.
    static std::optional<bool> sign_beyond_range(std::string_view text) noexcept;

    // The largest number with the given scale (mantissa 2^96 − 1); NaN for a scale above 28.
    static Decimal max_with_scale(std::uint32_t scale) noexcept;
    static constexpr std::string_view schema_name() noexcept { return "Decimal"; }

    constexpr bool is_nan() const noexcept { return (flags_ & kNanFlag) != 0; }
    constexpr bool is_number() const noexcept { return !is_nan(); }
    // False for NaN.
    constexpr bool is_zero() const noexcept { return !is_nan() && lo_ == 0 && hi_ == 0; }
    // The sign flag (set for negative zero, clear for NaN).
    constexpr bool is_sign_negative() const noexcept { return (flags_ & kNegFlag) != 0; }
    // A number without a fractional part (at any scale); false for NaN.
    bool is_integer() const noexcept;
    constexpr U128 mantissa() const noexcept { return (U128{hi_} << 64) | lo_; }
    constexpr std::uint32_t scale() const noexcept { return scale_; }

    // The 128-bit layout: low, middle and high 32-bit words of the mantissa, then the flags word
    // (scale in bits 16 to 23, sign in bit 31). NaN gives four zero words.
    std::array<std::uint32_t, 4> words() const noexcept;

    // Trailing zeros of the fraction removed and negative zero made positive (1.50 → 1.5).
    Decimal normalized() const noexcept;
    // Rounds to at most `dp` fraction digits; a number with fewer is returned unchanged.
    Decimal round_dp(std::uint32_t dp, RoundingMode mode = RoundingMode::HalfEven) const noexcept;
    // Brings the number to exactly `scale` fraction digits where it can: fewer digits are rounded
    // with `mode`; more are added one at a time while the mantissa fits 96 bits and the scale 28, so
    // the result may stop short (check `scale()`). A zero takes min(scale, 28).
    Decimal rescale(std::uint32_t scale, RoundingMode mode = RoundingMode::HalfEven) const noexcept;
    // Truncation toward zero to scale 0, and the rest (value − trunc, at the original scale).
    Decimal trunc() const noexcept;
    Decimal fract() const noexcept;
    Decimal abs() const noexcept;
    Decimal operator-() const noexcept;

    // "NaN", or plain notation: "-" for a set sign, at least one integer digit, and "." followed by
    // exactly `scale` digits when the scale is above zero. Never an exponent.
    std::string to_string() const;
    // The text of to_string in a buffer of its own (no allocation), for callers that copy it on.
    struct Text {
        char buf[72];
        std::uint8_t begin = 0;
        std::uint8_t end = 0;
        std::string_view view() const noexcept { return std::string_view(buf + begin, end - begin); }
    };
    Text to_text() const noexcept;
    // The same with exactly `precision` fraction digits (rounded half to even, or zero-padded).
    std::string to_string(std::uint32_t precision) const;
    // "NaN" or "Normal(" + to_string() + ")".
    std::string debug_string() const;

    // The nearest 64-bit float (correctly rounded); NaN gives NaN. Never fails.
    double to_f64() const noexcept;
    static double option_to_f64(const Decimal& d) noexcept { return d.to_f64(); }
    std::expected<U128, U128ConversionError> to_u128() const noexcept;

    // Same state, sign, mantissa and scale (1.50 and 1.5 are not identical; two NaN are).
    friend constexpr bool identical(const Decimal& a, const Decimal& b) noexcept {
        return a.is_nan() == b.is_nan() && (a.is_nan() || (a.lo_ == b.lo_ && a.hi_ == b.hi_ &&
                                                           a.scale_ == b.scale_ && a.flags_ == b.flags_));
    }
    // Numeric comparison whatever the scales (1.5 == 1.50, −0 == 0). NaN is unordered: == and every
    // ordering comparison with a NaN operand is false, != is true.
    friend bool operator==(const Decimal& a, const Decimal& b) noexcept;
    friend std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;

private:
    static constexpr std::uint8_t kNegFlag = 1;
    static constexpr std::uint8_t kNanFlag = 2;

    constexpr Decimal(std::uint64_t lo, std::uint32_t hi, std::uint32_t scale, bool negative) noexcept
        : lo_(lo), hi_(hi), scale_(static_cast<std::uint8_t>(scale)), flags_(negative ? kNegFlag : 0) {}

    friend struct Access;

    std::uint64_t lo_ = 0;
    std::uint32_t hi_ = 0;
    std::uint8_t scale_ = 0;
    std::uint8_t flags_ = 0;
};

// Checked arithmetic: empty for a NaN operand, an overflow or a division by zero.
std::optional<Decimal> checked_add(const Decimal& a, const Decimal& b) noexcept;
std::optional<Decimal> checked_sub(const Decimal& a, const Decimal& b) noexcept;
std::optional<Decimal> checked_mul(const Decimal& a, const Decimal& b) noexcept;
std::optional<Decimal> checked_div(const Decimal& a, const Decimal& b) noexcept;
// Integer power, exact under the arithmetic rule (ideal scale: scale × n); a negative exponent is
// the division 1 / base^|n|. x^0 is 1. Exponents whose exact power would be very large are computed
// as `pow` does. Empty on overflow and for 0 to a negative power.
std::optional<Decimal> checked_powi(const Decimal& base, std::int64_t exponent) noexcept;

// The same operations with NaN for a missing result.
Decimal operator+(const Decimal& a, const Decimal& b) noexcept;
Decimal operator-(const Decimal& a, const Decimal& b) noexcept;
Decimal operator*(const Decimal& a, const Decimal& b) noexcept;
Decimal operator/(const Decimal& a, const Decimal& b) noexcept;

// NaN when either operand is NaN; otherwise the smaller (larger) one, the first on a tie.
Decimal min(const Decimal& a, const Decimal& b) noexcept;
Decimal max(const Decimal& a, const Decimal& b) noexcept;

// Functions computed in extended precision (about 50 significant digits) and rounded, half to even,
// at the largest scale up to 28 whose mantissa fits, then normalized (sqrt(4) is 2, ln(1) is 0).
// NaN for a NaN argument and where the function is undefined or its result does not fit.
//
// Power with a decimal exponent: an integer exponent is `checked_powi`; otherwise the base must
// be positive (zero to a positive power is 0) and the result is exp(exponent × ln(base)).
Decimal pow(const Decimal& base, const Decimal& exponent) noexcept;
Decimal ln(const Decimal& x) noexcept;     // NaN for x <= 0
Decimal log10(const Decimal& x) noexcept;  // NaN for x <= 0
Decimal exp(const Decimal& x) noexcept;    // NaN when the result exceeds the range
Decimal sqrt(const Decimal& x) noexcept;   // NaN for x < 0
Decimal erf(const Decimal& x) noexcept;
// The standard normal distribution function Φ(x) = erfc(−x/√2) / 2.
Decimal normal_cdf(const Decimal& x) noexcept;

}  // namespace kelvara::decimal
