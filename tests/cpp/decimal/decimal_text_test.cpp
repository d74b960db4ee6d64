// Text, document and float forms of Decimal; inspection and scale changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "decimal_test_util.hpp"
#include "decimal/decimal.hpp"
#include "decimal/decimal_fmt.hpp"
#include "decimal/decimal_json.hpp"

namespace {

using decimal_test::dec;
using kelvara::decimal::Decimal;
using kelvara::decimal::ParseError;
using kelvara::decimal::RoundingMode;
using kelvara::decimal::U128;
using kelvara::decimal::U128ConversionError;
using Kind = ParseError::Kind;

// The largest value a Decimal holds at scale 0, 2^96 − 1 written out. Many rows below sit just
// above or below it, or move its point.
constexpr const char* kMax = "79228162514264337593543950335";

// One row of the reading table. It gives a text and either its printed form after reading or the
// kind of refusal expected. The error field is compared only when printed is empty, so rows that
// read leave it at its default.
struct ReadCase {
    std::string text;
    std::optional<std::string> printed;  // the printed form of the result, or nothing for a refusal
    Kind error = Kind::Empty;            // the refusal's kind
};

// Each row goes through from_text. A row that reads must print exactly the stated form, so the
// kept scale (trailing zeros) is checked along with the value. For example,
// "0.00000000000000000000000000015" has 29 fraction digits; cut to 28, the trailing 5 is a half
// and the kept digit 1 rounds up to the even 2.
TEST(DecimalText, FromTextReadsAndRefuses) {
    const ReadCase cases[] = {
        // NaN in any letter case, exactly three characters
        {"nan", "NaN"},
        {"NaN", "NaN"},
        {"NAN", "NaN"},
        {"nAn", "NaN"},
        {"nan ", std::nullopt, Kind::InvalidCharacter},
        {"n_an", std::nullopt, Kind::InvalidCharacter},
        {"inf", std::nullopt, Kind::InvalidCharacter},
        // the plain form keeps the written scale
        {"0.0005", "0.0005"},
        {"1.50", "1.50"},
        {"+7", "7"},
        {".5", "0.5"},
        {"5.", "5"},
        {"-.5", "-0.5"},
        {"-0", "-0"},
        {"-0.00", "-0.00"},
        {"000123.4500", "123.4500"},
        {kMax, kMax},
        {"7.9228162514264337593543950335", "7.9228162514264337593543950335"},
        // excess fraction digits are rounded half to even at the largest scale that fits
        {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
        {"0.000000000000000000000000000050001", "0.0000000000000000000000000001"},
        {"79228162514264337593543950334.5", "79228162514264337593543950334"},
        {"79228162514264337593543950334.51", "79228162514264337593543950335"},
        {"7.92281625142643375935439503355", "7.922816251426433759354395034"},
        {"79228162514264337593543950335.4999", kMax},
        // integer parts that do not fit
        {"79228162514264337593543950336", std::nullopt, Kind::Overflow},
        {"79228162514264337593543950335.5", std::nullopt, Kind::Overflow},
        // underscores: separators after the first digit; anywhere once removed
        {"1_000", "1000"},
        {"1__0", "10"},
        {"1_000e3", "1000000"},
        {"_5", "5"},
        {"2.5e1_0", "25000000000"},
        {"_", std::nullopt, Kind::Empty},
        {"__", std::nullopt, Kind::Empty},
        // the scientific form
        {"1e3", "1000"},
        {"1E3", "1000"},
        {"1e+3", "1000"},
        {"1.5e-3", "0.0015"},
        {"1.50e1", "15.0"},
        {"1.5e3", "1500"},
        {"1.50e3", "1500"},
        {"-0.000e5", "-0"},
        {"1e0", "1"},
        {"1e-28", "0.0000000000000000000000000001"},
        {"1e28", "10000000000000000000000000000"},
        {"7e28", "70000000000000000000000000000"},
        {".5e-27", "0.0000000000000000000000000005"},
        {"7.9228162514264337593543950335e28", kMax},
        {"1e-29", std::nullopt, Kind::ScaleTooLarge},
        {"0.1e-28", std::nullopt, Kind::ScaleTooLarge},
        {"1e29", std::nullopt, Kind::ExponentTooLarge},
        {"0e29", std::nullopt, Kind::ExponentTooLarge},
        {"8e28", std::nullopt, Kind::Overflow},
        {"1e", std::nullopt, Kind::InvalidExponent},
        {"1e+", std::nullopt, Kind::InvalidExponent},
        {"1e2.5", std::nullopt, Kind::InvalidExponent},
        {"1ee2", std::nullopt, Kind::InvalidExponent},
        {"e5", std::nullopt, Kind::Empty},
        // malformed texts
        {"", std::nullopt, Kind::Empty},
        {"+", std::nullopt, Kind::NoDigits},
        {".", std::nullopt, Kind::NoDigits},
        {"1.2.3", std::nullopt, Kind::TwoPoints},
        {"abc", std::nullopt, Kind::InvalidCharacter},
        {" 1", std::nullopt, Kind::InvalidCharacter},
        {"1 ", std::nullopt, Kind::InvalidCharacter},
        {"--1", std::nullopt, Kind::InvalidCharacter},
        {"0x10", std::nullopt, Kind::InvalidCharacter},
    };
    for (const auto& c : cases) {
        auto r = Decimal::from_text(c.text);
        if (c.printed) {
            // gtest builds the streamed message only on failure, so r.error() is evaluated only
            // when r holds no value.
            ASSERT_TRUE(r.has_value()) << "'" << c.text << "': " << r.error().message();
            EXPECT_EQ(r->to_string(), *c.printed) << "'" << c.text << "'";
        } else {
            // Likewise r->to_string() is reached only when r unexpectedly holds a value.
            ASSERT_FALSE(r.has_value()) << "'" << c.text << "' read as " << r->to_string();
            EXPECT_EQ(r.error().kind(), c.error) << "'" << c.text << "': " << r.error().message();
        }
    }
}

// parse is stricter than from_text. The table above reads "_5" and "2.5e1_0" through from_text,
// while parse refuses both, and it also refuses "nan".
TEST(DecimalText, ParseFormsAndErrorMessages) {
    // parse has no NaN rule and no underscore retry; its plain form takes separators after a digit.
    EXPECT_FALSE(Decimal::parse("nan").has_value());
    EXPECT_FALSE(Decimal::parse("_5").has_value());
    EXPECT_EQ(Decimal::parse("1_000.000_1")->to_string(), "1000.0001");
    EXPECT_FALSE(Decimal::parse("2.5e1_0").has_value());
    // The scientific form alone needs an exponent; without one it explains what is wrong with the text.
    EXPECT_EQ(Decimal::parse_scientific("1.5").error().kind(), Kind::InvalidExponent);
    EXPECT_EQ(Decimal::parse_scientific("abc").error().kind(), Kind::InvalidCharacter);
    EXPECT_EQ(Decimal::parse_plain("1e3").error().kind(), Kind::InvalidCharacter);

    // Messages are compared word for word, so any change in wording fails here. The scale and
    // exponent messages carry both the number found (29, 40) and the limit 28.
    EXPECT_EQ(ParseError(Kind::Empty).message(), "Invalid decimal: empty");
    EXPECT_EQ(Decimal::from_text("abc").error().message(), "Invalid decimal: unknown character");
    EXPECT_STREQ(Decimal::from_text("1e-29").error().what(), "Scale exceeds the maximum precision allowed: 29 > 28");
    EXPECT_EQ(Decimal::from_text("1e40").error().message(), "Exponent exceeds the maximum allowed: 40 > 28");
    EXPECT_EQ(Decimal::from_text("1.2.3").error().message(), "Invalid decimal: two decimal points");
}

// from_parts takes mantissa, scale and sign, so (150, 2, false) is 1.50. It returns an optional,
// which is why each row holds one and is asserted before use.
TEST(DecimalText, PrintedAndDebugForms) {
    struct Case {
        std::optional<Decimal> value;
        const char* printed;
    };
    const Case cases[] = {
        {Decimal::from_parts(150, 2, false), "1.50"},
        {Decimal::from_parts(5, 4, false), "0.0005"},
        {Decimal::from_parts(0, 0, true), "-0"},
        {Decimal::from_parts(0, 3, false), "0.000"},
        {Decimal::from_parts(12345, 0, true), "-12345"},
        {Decimal::from_parts(1, 28, true), "-0.0000000000000000000000000001"},
        {Decimal::from_parts(Decimal::kMaxMantissa, 28, false), "7.9228162514264337593543950335"},
        {Decimal::from_i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Decimal::from_u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Decimal::nan(), "NaN"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.value.has_value()) << c.printed;
        EXPECT_EQ(c.value->to_string(), c.printed);
        // every printed number reads back as the same sign, digits and scale
        EXPECT_TRUE(identical(Decimal::from_text(c.printed).value(), *c.value)) << c.printed;
    }
    // from_parts refuses a mantissa above kMaxMantissa and a scale of 29.
    EXPECT_FALSE(Decimal::from_parts(Decimal::kMaxMantissa + 1, 0, false).has_value());
    EXPECT_FALSE(Decimal::from_parts(1, 29, false).has_value());

    EXPECT_EQ(dec("1.50").debug_string(), "Normal(1.50)");
    EXPECT_EQ(Decimal::nan().debug_string(), "NaN");

    // A requested precision rounds half to even or pads; NaN ignores it.
    EXPECT_EQ(fmt::format("{}", dec("1.50")), "1.50");
    // A precision below the scale rounds half to even: 0.25 becomes 0.2 but 0.35 becomes 0.4, and
    // -2.5 at precision 0 becomes -2.
    EXPECT_EQ(fmt::format("{:.1}", dec("0.25")), "0.2");
    EXPECT_EQ(fmt::format("{:.1}", dec("0.35")), "0.4");
    EXPECT_EQ(fmt::format("{:.3}", dec("2")), "2.000");
    EXPECT_EQ(fmt::format("{:.0}", dec("-2.5")), "-2");
    EXPECT_EQ(fmt::format("{:.2}", Decimal::nan()), "NaN");
}

// The printed form against digits written by Boost.Multiprecision: mantissas around the 64-bit and
// 19-digit boundaries and at random up to the largest, every scale, both signs.
TEST(DecimalText, PrintedFormMatchesReferenceDigits) {
    using boost::multiprecision::uint128_t;
    // Builds the expected text with no help from Decimal, so a mistake in Decimal's digit printing
    // cannot hide in the reference.
    const auto reference = [](U128 mantissa, std::uint32_t scale, bool negative) {
        // The U128 is moved into Boost's uint128_t as two 64-bit halves, high half first.
        uint128_t m = static_cast<std::uint64_t>(mantissa >> 64);
        m = (m << 64) | static_cast<std::uint64_t>(mantissa);
        // Digits by Boost's division, appended (g++ 12 reports a false -Wrestrict inside str() and
        // the inserts of a text at -O3).
        std::string digits;
        // A do-while, so a mantissa of 0 still yields the digit "0".
        do {
            digits.push_back(static_cast<char>('0' + static_cast<unsigned>(m % 10)));
            m /= 10;
        } while (m != 0);
        while (digits.size() <= scale) digits.push_back('0');
        // Negative zero also gets the "-", matching from_parts(0, 0, true) printing "-0".
        std::string text = negative ? "-" : "";
        // Walks from the most significant digit. The point follows the digit at index scale,
        // leaving exactly scale digits after it.
        for (std::size_t i = digits.size(); i-- > 0;) {
            text.push_back(digits[i]);
            if (i == scale && scale > 0) text.push_back('.');
        }
        return text;
    };
    // 10^19 is the smallest 20-digit number. The fixed list probes digit-count and word
    // boundaries: 10^19, 2^64, 10^20, 10^28 and kMaxMantissa.
    const U128 ten19 = 10'000'000'000'000'000'000ULL;
    std::vector<U128> mantissas = {0, 1, 9, 10, ten19 - 1, ten19, ten19 + 1, ~std::uint64_t{0},
                                   U128{1} << 64, (U128{1} << 64) + 1, ten19 * 10, ten19 * 1'000'000'000 - 1,
                                   ten19 * 1'000'000'000, Decimal::kMaxMantissa};
    // A fixed seed, so any failing mantissa appears again on the next run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // A random 128-bit value shifted right by 0 to 127 bits. This spreads magnitudes over
        // every size instead of clustering near the top.
        const U128 m = (U128{rng()} << 64 | rng()) >> (rng() % 128);
        // Taken modulo kMaxMantissa + 1 so from_parts always accepts it.
        mantissas.push_back(m % (Decimal::kMaxMantissa + 1));
    }
    for (const U128 m : mantissas) {
        // Every scale up to and including kMaxScale, with both signs. ASSERT_EQ stops at the first
        // mismatch instead of flooding the log.
        for (std::uint32_t scale = 0; scale <= Decimal::kMaxScale; ++scale) {
            for (const bool negative : {false, true}) {
                const auto d = Decimal::from_parts(m, scale, negative);
                ASSERT_TRUE(d.has_value());
                ASSERT_EQ(d->to_string(), reference(m, scale, negative));
            }
        }
    }
}

// sign_beyond_range answers only for a well-formed number whose magnitude exceeds kMax. It gives
// nullopt for kMax itself, smaller or zero values however written (as "0e99" shows), and texts
// that are no number. Underscores may come before a single sign, and before the exponent's sign:
// "1e_-40" is just a tiny value, while "-_-1e40" has two signs.
TEST(DecimalText, SignBeyondRangeNamesNumbersNoDecimalHolds) {
    struct Case {
        const char* text;
        std::optional<bool> sign;  // true: negative; none: not a number beyond the range
    };
    const Case cases[] = {
        {"1e40", false},
        {"1E40", false},
        {"-1e40", true},
        {"+1e29", false},
        {"1_000e40", false},
        // underscores before a sign, as the decimal reading takes them
        {"_-1e40", true},
        {"__+1e40", false},
        {"1e_+40", false},
        {"-1e_40", true},
        {"_-_1_e_+_4_0", true},
        {"1e_-40", std::nullopt},
        {"_-_", std::nullopt},
        {"-_-1e40", std::nullopt},
        {"1e+_+40", std::nullopt},
        {"1e9999999999999999999999", false},
        {"79228162514264337593543950336", false},
        {"-79228162514264337593543950336", true},
        {"79228162514264337593543950335.0000001", false},
        {"7.9228162514264337593543950336e28", false},
        {"792281625142643375935439503351e-1", false},
        {"0.00000000000000000000000000000000000001e68", false},
        {"100000000000000000000000000000", false},
        // the largest itself, and numbers below it however written
        {kMax, std::nullopt},
        {"-79228162514264337593543950335", std::nullopt},
        {"7.9228162514264337593543950335e28", std::nullopt},
        {"792281625142643375935439503350e-1", std::nullopt},
        {"0000000000000000000000000000000001", std::nullopt},
        {"0.0000000000001e40", std::nullopt},
        {"1e-40", std::nullopt},
        {"0e99", std::nullopt},
        {"0.000e50", std::nullopt},
        // texts that are no number
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"e40", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1e4.0", std::nullopt},
        {"1.2.3e40", std::nullopt},
        {"1e40 ", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x1p200", std::nullopt},
        {"lots", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Decimal::sign_beyond_range(c.text), c.sign) << "'" << c.text << "'";

    // Random digit strings with a point and an exponent, against the exact value.
    using boost::multiprecision::cpp_int;
    // The exact limit as an arbitrary-precision integer; the check below compares against it
    // without rounding.
    const cpp_int largest(kMax);
    std::mt19937_64 rng(11);
    for (int n = 0; n < 20000; ++n) {
        const std::size_t length = 1 + rng() % 40;
        std::string digits;
        // The first digit is 7 to 9, so many values land near kMax, whose leading digit is 7.
        for (std::size_t i = 0; i < length; ++i) digits.push_back(static_cast<char>('0' + (i == 0 ? 7 + rng() % 3 : rng() % 10)));
        // One text in four also gets up to four leading zeros, which must not change the answer.
        if (rng() % 4 == 0) digits.insert(0, std::string(rng() % 5, '0'));
        // The point may fall at either end, giving texts like ".79e3" or "79.e3".
        const std::size_t point = rng() % (digits.size() + 1);
        const int exponent = static_cast<int>(rng() % 81) - 40;
        const bool negative = rng() % 2 == 0;
        std::string text = (negative ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point) + "e" +
                           std::to_string(exponent);
        // value = digits × 10^(exponent − fraction digits)
        const int shift = exponent - static_cast<int>(digits.size() - point);
        const std::size_t first = digits.find_first_not_of('0');  // a leading 0 would read as octal
        const cpp_int mantissa(first == std::string::npos ? std::string("0") : digits.substr(first));
        cpp_int scale = 1;
        for (int i = 0; i < std::abs(shift); ++i) scale *= 10;
        // A negative shift multiplies the limit instead of dividing the mantissa, so mantissa >
        // largest × 10^|shift| is exact. Zero digits never exceed the limit, so a signed zero
        // expects nullopt.
        const bool beyond = shift >= 0 ? mantissa * scale > largest : mantissa > largest * scale;
        // The expected sign is the negative flag, given only when the value is beyond the limit.
        EXPECT_EQ(Decimal::sign_beyond_range(text), beyond ? std::optional<bool>(negative) : std::nullopt) << text;
    }
}

// max_with_scale(s) keeps kMax's digits and moves the point s places left. A scale of 29 gives NaN
// rather than failing.
TEST(DecimalText, MaxWithScale) {
    EXPECT_EQ(Decimal::max_with_scale(0).to_string(), kMax);
    EXPECT_EQ(Decimal::max_with_scale(18).to_string(), "79228162514.264337593543950335");
    EXPECT_EQ(Decimal::max_with_scale(28).to_string(), "7.9228162514264337593543950335");
    EXPECT_TRUE(Decimal::max_with_scale(29).is_nan());
}

// In JSON, Decimals become strings in their printed form. This keeps the scale ("1.50"), negative
// zero ("-0") and NaN.
TEST(DecimalText, JsonFormsAndSchema) {
    nlohmann::json j = nlohmann::json::array({dec("0.0005"), dec("1.50"), Decimal::nan(), dec("-0")});
    EXPECT_EQ(j.dump(), R"(["0.0005","1.50","NaN","-0"])");

    const std::string schema = kelvara::decimal::json_schema().dump();
    EXPECT_EQ(schema,
              R"({"oneOf":[{"type":"number"},{"type":"string","pattern":"^-?[0-9][0-9_]*(\\.[0-9][0-9_]*)?((e|E)-?[0-9][0-9_]*)?"}]})");
    // The 54 characters count a single backslash before the point; the dump above shows it doubled
    // by JSON escaping.
    EXPECT_EQ(kelvara::decimal::json_schema()["oneOf"][1]["pattern"].get<std::string>().size(), 54u);
    EXPECT_EQ(Decimal::schema_name(), "Decimal");
}

// In these cases from_f64 gives the double's short decimal form, not its exact binary value. So
// 0.1 gives "0.1", and 123456789.123456789 keeps 17 significant digits. Digits past scale 28 round
// half to even, and values below that scale become a zero that keeps its sign.
TEST(DecimalText, FromFloat) {
    struct Case {
        double x;
        const char* expected;  // nullptr: no decimal
    };
    // 0x1p96 − 0x1p43 is the largest double below 2^96, since doubles between 2^95 and 2^96 lie
    // 2^43 apart. 2^96 itself is one more than kMax and is refused.
    const Case cases[] = {
        {0.1, "0.1"},
        {3.0, "3"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {123456789.123456789, "123456789.12345679"},
        {1e-28, "0.0000000000000000000000000001"},
        {1.5e-28, "0.0000000000000000000000000002"},  // 29 digits rounded half to even
        {2.5e-28, "0.0000000000000000000000000002"},
        {1.25e-27, "0.0000000000000000000000000012"},
        {1e-30, "0"},
        {-1e-30, "-0"},
        {0x1p96 - 0x1p43, "79228162514264330000000000000"},
        {0x1p96, nullptr},
        {-0x1p96, nullptr},
        {std::numeric_limits<double>::infinity(), nullptr},
        {-std::numeric_limits<double>::infinity(), nullptr},
        {std::numeric_limits<double>::quiet_NaN(), nullptr},
    };
    for (const auto& c : cases) {
        const auto d = Decimal::from_f64(c.x);
        if (c.expected == nullptr) {
            EXPECT_FALSE(d.has_value()) << c.x;
            // Wherever from_f64 refuses, from_f64_or_nan gives NaN.
            EXPECT_TRUE(Decimal::from_f64_or_nan(c.x).is_nan()) << c.x;
        } else {
            ASSERT_TRUE(d.has_value()) << c.x;
            EXPECT_EQ(d->to_string(), c.expected);
        }
    }
    EXPECT_TRUE(Decimal::from_f64(-0.0)->is_sign_negative());
    // Negative zero equals a default Decimal under ==, even though its sign is kept.
    EXPECT_EQ(*Decimal::from_f64(-0.0), Decimal());
}

TEST(DecimalText, FromFloatAgainGivesTheSameDecimal) {
    // Recent conversions are remembered: thousands of different doubles (far more than are kept,
    // so that they displace one another), converted in one order and again in the other, each
    // against its own text.
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < 3000; ++n) {
            // The second pass runs the same values in reverse order.
            const int i = pass == 0 ? n : 2999 - n;
            // ±(i + 0.25) is exact in binary, so the expected text is just i followed by ".25",
            // with odd i negative. For example, i = 3 gives "-3.25".
            const double x = (i % 2 ? -1 : 1) * (i + 0.25);
            std::string expected = i % 2 ? "-" : "";
            expected += std::to_string(i);
            expected += ".25";
            const auto d = Decimal::from_f64(x);
            ASSERT_TRUE(d.has_value()) << x;
            ASSERT_EQ(d->to_string(), expected);
            // Both entry points must give the same text for every value in both passes.
            ASSERT_EQ(Decimal::from_f64_or_nan(x).to_string(), expected);
        }
    }
    // Doubles that differ only in the sign of zero or in a NaN's bits keep their own results.
    EXPECT_TRUE(Decimal::from_f64(0.0).has_value());
    EXPECT_FALSE(Decimal::from_f64(0.0)->is_sign_negative());
    EXPECT_TRUE(Decimal::from_f64(-0.0)->is_sign_negative());
    EXPECT_FALSE(Decimal::from_f64(std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE(Decimal::from_f64(-std::numeric_limits<double>::quiet_NaN()).has_value());
}

TEST(DecimalText, ToFloat) {
    // A NaN Decimal becomes a NaN double.
    EXPECT_TRUE(std::isnan(Decimal::option_to_f64(Decimal::nan())));
    EXPECT_EQ(dec("0.1").to_f64(), 0.1);
    EXPECT_EQ(dec("1500000.00").to_f64(), 1.5e6);
    EXPECT_EQ(dec("0.0000000000000000000000000001").to_f64(), 1e-28);
    // kMax has no exact double; its nearest double is 2^96.
    EXPECT_EQ(Decimal::max_with_scale(0).to_f64(), 0x1p96);
    EXPECT_EQ(dec("-3.14159265358979323846264338").to_f64(), -3.141592653589793);
    const double neg_zero = dec("-0.000").to_f64();
    // -0.0 == 0.0 holds, so signbit is what checks that the sign came through.
    EXPECT_TRUE(neg_zero == 0.0 && std::signbit(neg_zero));

    // Floats of moderate magnitude survive the trip through a decimal exactly.
    std::mt19937_64 rng(7);
    // Values run from about 1e-10 to 1e16 with alternating signs. Each must come back from a
    // decimal as the very same double.
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-10, 15);
    for (int i = 0; i < 2000; ++i) {
        const double x = (i % 2 ? -1 : 1) * mantissa(rng) * std::pow(10.0, exponent(rng));
        const auto d = Decimal::from_f64(x);
        ASSERT_TRUE(d.has_value()) << x;
        EXPECT_EQ(d->to_f64(), x) << d->to_string();
    }
}

TEST(DecimalText, NormalizedWordsAndIntegerConversion) {
    // normalized drops trailing zeros and the sign of a zero.
    EXPECT_TRUE(identical(dec("1.50").normalized(), dec("1.5")));
    EXPECT_TRUE(identical(dec("-0.000").normalized(), Decimal()));
    EXPECT_TRUE(identical(dec("1500.00").normalized(), dec("1500")));
    EXPECT_TRUE(Decimal::nan().normalized().is_nan());

    using Words = std::array<std::uint32_t, 4>;
    // words() holds the mantissa in the three low words, least significant first, and the scale
    // shifted left 16 bits in the fourth, with the sign as its top bit. For example, -kMax at
    // scale 28 gives 0x1c << 16 plus 0x8000'0000, which is 0x801c'0000.
    EXPECT_EQ(dec("1.5").words(), (Words{15, 0, 0, 0x0001'0000}));
    EXPECT_EQ(dec("1.50").normalized().words(), dec("1.5").words());
    EXPECT_EQ((-Decimal::max_with_scale(28)).words(), (Words{0xffff'ffff, 0xffff'ffff, 0xffff'ffff, 0x801c'0000}));
    // 4294967296 is 2^32, so it carries into the second word.
    EXPECT_EQ(dec("4294967296").words(), (Words{0, 1, 0, 0}));

    using K = U128ConversionError::Kind;
    struct Case {
        const char* text;
        std::optional<U128> value;
        K error = K::NaN;
        const char* message = "";
    };
    // A zero fraction at any scale converts, so "1500000.00" gives 1500000. Any negative sign is
    // refused as Negative, including -0. For -0.5 the Negative refusal is reported, not
    // NonInteger.
    const Case cases[] = {
        {"1500000.00", U128{1500000}},
        {kMax, Decimal::kMaxMantissa},
        {"0", U128{0}},
        {"0.5", std::nullopt, K::NonInteger, "Cannot convert non-integer value to u128"},
        {"-1", std::nullopt, K::Negative, "Cannot convert negative value to u128"},
        {"-0", std::nullopt, K::Negative, "Cannot convert negative value to u128"},
        {"-0.5", std::nullopt, K::Negative, "Cannot convert negative value to u128"},
        {"NaN", std::nullopt, K::NaN, "Cannot convert NaN value to u128"},
    };
    for (const auto& c : cases) {
        auto r = dec(c.text).to_u128();
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_TRUE(*r == *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind(), c.error) << c.text;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // The Overflow kind is checked by constructing it directly; no row above reaches it.
    EXPECT_EQ(U128ConversionError(K::Overflow).message(), "Value too large for u128");
    EXPECT_EQ(U128ConversionError(K::NonInteger).debug_name(), "NonInteger");
}

TEST(DecimalText, RoundingRescalingAndParts) {
    struct Case {
        const char* input;
        std::uint32_t scale;
        RoundingMode mode;
        const char* rounded;   // round_dp
        const char* rescaled;  // rescale
    };
    const Case cases[] = {
        {"1.0000009", 6, RoundingMode::TowardZero, "1.000000", "1.000000"},
        {"0.0000019", 6, RoundingMode::TowardZero, "0.000001", "0.000001"},
        {"1.5", 6, RoundingMode::TowardZero, "1.5", "1.500000"},
        {"2.5", 0, RoundingMode::HalfEven, "2", "2"},
        {"-2.5", 0, RoundingMode::HalfAwayFromZero, "-3", "-3"},
        {"-2.5", 0, RoundingMode::HalfTowardZero, "-2", "-2"},
        {"-2.1", 0, RoundingMode::Floor, "-3", "-3"},
        {"-2.9", 0, RoundingMode::Ceiling, "-2", "-2"},
        {"2.1", 0, RoundingMode::AwayFromZero, "3", "3"},
        {"-0.001", 2, RoundingMode::HalfEven, "-0.00", "-0.00"},
        // raising the scale stops where the mantissa would pass 96 bits
        {kMax, 1, RoundingMode::HalfEven, kMax, kMax},
        {"7922816251426433759354395033", 5, RoundingMode::HalfEven, "7922816251426433759354395033",
         "7922816251426433759354395033.0"},
        // a zero takes the scale, up to 28
        {"0", 30, RoundingMode::HalfEven, "0", "0.0000000000000000000000000000"},
        {"NaN", 3, RoundingMode::HalfEven, "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        // Each call starts from a freshly read value, so the two functions are checked
        // independently.
        EXPECT_EQ(dec(c.input).round_dp(c.scale, c.mode).to_string(), c.rounded) << c.input;
        EXPECT_EQ(dec(c.input).rescale(c.scale, c.mode).to_string(), c.rescaled) << c.input;
    }

    struct Parts {
        const char* input;
        const char* trunc;
        const char* fract;
        bool integer;
    };
    // trunc and fract keep the input's scale. -1.7 splits into -1 and -0.7, while -1.0 gives a
    // fraction printed as "0.0" with no sign. is_integer holds for 2.00.
    const Parts parts[] = {
        {"-1.7", "-1", "-0.7", false},  {"2.00", "2", "0.00", true}, {"-1.0", "-1", "0.0", true},
        {"0.5", "0", "0.5", false},     {"12", "12", "0", true},     {"NaN", "NaN", "NaN", false},
    };
    for (const auto& p : parts) {
        EXPECT_EQ(dec(p.input).trunc().to_string(), p.trunc) << p.input;
        EXPECT_EQ(dec(p.input).fract().to_string(), p.fract) << p.input;
        EXPECT_EQ(dec(p.input).is_integer(), p.integer) << p.input;
        // the fractional part is the value minus its truncation
        if (!dec(p.input).is_nan()) {
            // This compares with ==, so scale and the sign of zero do not matter here. NaN rows
            // are skipped.
            EXPECT_EQ(dec(p.input).fract(), dec(p.input) - dec(p.input).trunc()) << p.input;
        }
    }
}

}  // namespace
