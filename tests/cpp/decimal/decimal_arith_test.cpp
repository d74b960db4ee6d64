// Arithmetic, comparison and functions of Decimal: the rules and edge cases callers rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "decimal_test_util.hpp"
#include "decimal/decimal.hpp"

namespace {

using decimal_test::dec;
using kelvara::decimal::Decimal;
namespace d = kelvara::decimal;

// The largest value the cases use at scale 0: adding 1, or a half that rounds up, gives NaN.
constexpr const char* kMax = "79228162514264337593543950335";

// Each operation runs both as an operator, which gives NaN on failure, and through its checked_
// form, which gives an empty optional. The loop requires the two to agree.
TEST(DecimalArith, OperationsKeepScalesRoundAndOverflowToNaN) {
    struct Case {
        char op;
        const char* a;
        const char* b;
        const char* expected;  // printed form; "NaN" when there is no result
    };
    // Rounding examples: 79228162514264337593543950334 + 0.5 stays ...334 because the tie goes to
    // the even neighbour, while + 0.51 rounds up to kMax. 100000 / 3 keeps only 24 fraction digits
    // because the integer digits take the rest of the room.
    const Case cases[] = {
        // NaN operands and failures give NaN
        {'+', "1", "NaN", "NaN"},
        {'-', "NaN", "1", "NaN"},
        {'*', "NaN", "0", "NaN"},
        {'/', "1", "0", "NaN"},
        {'/', "0", "0.00", "NaN"},
        {'+', kMax, "1", "NaN"},
        {'-', "-79228162514264337593543950335", "1", "NaN"},
        {'*', "10", "10000000000000000000000000000", "NaN"},
        // scales: the larger for + and -, the sum for *, the difference for /
        {'+', "0.1", "0.2", "0.3"},
        {'+', "1.50", "1", "2.50"},
        {'-', "3", "1.5", "1.5"},
        {'*', "1.50", "1000000", "1500000.00"},
        {'*', "1.5", "1000000", "1500000.0"},
        {'*', "1", "10000000000000000000000000000", "10000000000000000000000000000"},
        {'/', "1500000.0", "1000000", "1.5"},
        {'/', "1.00", "1", "1.00"},
        {'/', "0.00", "5", "0.00"},
        {'/', "10", "4", "2.5"},
        {'/', "1", "0.5", "2"},
        {'/', "1", "4", "0.25"},
        // inexact or too long results: half to even at the largest scale that fits
        {'/', "1", "3", "0.3333333333333333333333333333"},
        {'/', "2", "3", "0.6666666666666666666666666667"},
        {'/', "-2", "3", "-0.6666666666666666666666666667"},
        {'/', "100000", "3", "33333.333333333333333333333333"},
        {'*', "0.0000000000000000000000000001", "0.0000000000000000000000000001", "0.0000000000000000000000000000"},
        {'*', "0.5000000000000000000000000000", "0.5", "0.2500000000000000000000000000"},
        {'+', kMax, "0.4", kMax},
        {'+', "79228162514264337593543950334", "0.5", "79228162514264337593543950334"},
        {'+', "79228162514264337593543950334", "0.51", kMax},
        {'+', kMax, "0.5", "NaN"},
        {'*', "7922816251426433759354395033.5", "10", kMax},
        // signs of zeros
        {'-', "5", "5", "0"},
        {'+', "-0", "-0", "-0"},
        {'-', "-0", "0", "-0"},
        {'+', "-1.5", "1.50", "0.00"},
        {'*', "0", "-1", "-0"},
        {'/', "-0", "3", "-0"},
    };
    for (const auto& c : cases) {
        const Decimal a = dec(c.a), b = dec(c.b);
        // Each case uses the comma operator to evaluate both the operator form and the checked
        // form in one statement.
        Decimal r;
        std::optional<Decimal> checked;
        switch (c.op) {
            case '+': r = a + b, checked = checked_add(a, b); break;
            case '-': r = a - b, checked = checked_sub(a, b); break;
            case '*': r = a * b, checked = checked_mul(a, b); break;
            default: r = a / b, checked = checked_div(a, b); break;
        }
        EXPECT_EQ(r.to_string(), c.expected) << c.a << ' ' << c.op << ' ' << c.b;
        // The checked form has a value exactly when the printed result is not NaN.
        EXPECT_EQ(checked.has_value(), std::string(c.expected) != "NaN") << c.a << ' ' << c.op << ' ' << c.b;
    }
}

// 10^e must be exact up to e = 28 and empty beyond. The loop appends one '0' to expected per step,
// so at e = 3 it compares against "1000".
TEST(DecimalArith, IntegerPowers) {
    // 10^d is exact at scale 0 for d from 0 to 28 and has no value beyond.
    std::string expected = "1";
    for (int e = 0; e <= 40; ++e, expected += '0') {
        const auto p = checked_powi(Decimal::from_i64(10), e);
        if (e <= 28) {
            ASSERT_TRUE(p.has_value()) << e;
            EXPECT_EQ(p->to_string(), expected);
        } else {
            EXPECT_FALSE(p.has_value()) << e;
        }
    }
    struct Case {
        const char* base;
        std::int64_t n;
        const char* expected;
    };
    // Scales multiply under powers, so 1.50^2 gives 2.2500. A negative exponent takes the
    // reciprocal rounded to 28 digits, 0^-1 has no value, and bases 1 and -1 give 1 or -1 by
    // parity even for huge exponents.
    const Case cases[] = {
        {"1.5", 2, "2.25"},
        {"1.50", 2, "2.2500"},
        {"-2", 3, "-8"},
        {"-2", -3, "-0.125"},
        {"2", -1, "0.5"},
        {"3", -1, "0.3333333333333333333333333333"},
        {"0", 0, "1"},
        {"NaN", 0, "NaN"},
        {"0.0", 3, "0.000"},
        {"0", -1, "NaN"},
        {"0.1", 28, "0.0000000000000000000000000001"},
        {"0.1", 29, "0.0000000000000000000000000000"},
        {"0.1", -28, "10000000000000000000000000000"},
        {"2", 96, "NaN"},
        {"2", 95, "39614081257132168796771975168"},
        {"1", 4000000000000, "1"},
        {"-1", 4000000000001, "-1"},
    };
    for (const auto& c : cases) {
        // value_or maps an empty result to NaN so that every row compares printed text.
        EXPECT_EQ(checked_powi(dec(c.base), c.n).value_or(Decimal::nan()).to_string(), c.expected)
            << c.base << '^' << c.n;
    }
}

// == compares values regardless of scale, while identical also requires the same scale. NaN is
// unequal to everything, itself included, yet identical to another NaN.
TEST(DecimalArith, ComparisonIgnoresScaleAndNaNIsUnordered) {
    EXPECT_TRUE(dec("1.5") == dec("1.50"));
    EXPECT_FALSE(identical(dec("1.5"), dec("1.50")));
    EXPECT_TRUE(dec("-0") == dec("0.000"));
    EXPECT_TRUE(dec("-0.001") < dec("-0"));
    EXPECT_TRUE(dec("-2") < dec("-1.99"));
    EXPECT_TRUE(dec(kMax) > Decimal::max_with_scale(1));
    EXPECT_TRUE(dec("0.0000000000000000000000000001") > dec("0"));

    const Decimal nan = Decimal::nan();
    const Decimal one = dec("1");
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
    EXPECT_TRUE(nan != one);
    EXPECT_FALSE(nan < one);
    EXPECT_FALSE(nan <= one);
    EXPECT_FALSE(nan > one);
    EXPECT_FALSE(nan >= one);
    EXPECT_FALSE(one >= nan);
    EXPECT_TRUE(identical(nan, Decimal::nan()));
    EXPECT_FALSE(nan.is_zero());
    EXPECT_FALSE(nan.is_sign_negative());

    // min and max: NaN when either is NaN, the first operand on a tie
    EXPECT_EQ(d::min(dec("1.50"), dec("1.5")).to_string(), "1.50");
    EXPECT_EQ(d::max(dec("1.5"), dec("1.50")).to_string(), "1.5");
    EXPECT_EQ(d::min(dec("-3"), dec("2")).to_string(), "-3");
    EXPECT_EQ(d::max(dec("-3"), dec("2")).to_string(), "2");
    EXPECT_TRUE(d::min(one, nan).is_nan());
    EXPECT_TRUE(d::max(nan, one).is_nan());
    EXPECT_EQ(dec("-1.5").abs().to_string(), "1.5");
    EXPECT_EQ((-dec("1.5")).to_string(), "-1.5");
    EXPECT_TRUE((-nan).is_nan());
}

// Out-of-domain inputs such as sqrt(-1), ln(0) and exp(67) give NaN. Every function must also map
// a NaN input to NaN.
TEST(DecimalArith, FunctionsExactValuesAndDomains) {
    struct Case {
        const char* name;
        Decimal (*fn)(const Decimal&);
        const char* x;
        const char* expected;
    };
    const Case cases[] = {
        {"sqrt", d::sqrt, "4", "2"},
        {"sqrt", d::sqrt, "2.25", "1.5"},
        {"sqrt", d::sqrt, "2", "1.4142135623730950488016887242"},
        {"sqrt", d::sqrt, "0.0000000000000000000000000001", "0.00000000000001"},
        {"sqrt", d::sqrt, "-0", "0"},
        {"sqrt", d::sqrt, "-1", "NaN"},
        {"ln", d::ln, "1", "0"},
        {"ln", d::ln, "2", "0.6931471805599453094172321215"},
        {"ln", d::ln, "0", "NaN"},
        {"ln", d::ln, "-1", "NaN"},
        {"log10", d::log10, "1000", "3"},
        {"log10", d::log10, "0.001", "-3"},
        {"log10", d::log10, "0.00", "NaN"},
        {"exp", d::exp, "0", "1"},
        {"exp", d::exp, "1", "2.7182818284590452353602874714"},
        {"exp", d::exp, "66", "46071866343312915426773184428"},
        {"exp", d::exp, "67", "NaN"},
        {"exp", d::exp, "-100", "0"},
        {"erf", d::erf, "0", "0"},
        {"erf", d::erf, "1", "0.8427007929497148693412206351"},
        {"erf", d::erf, "20", "1"},
        {"erf", d::erf, "-20", "-1"},
        {"normal_cdf", d::normal_cdf, "0", "0.5"},
        {"normal_cdf", d::normal_cdf, "-20", "0"},
        {"normal_cdf", d::normal_cdf, "20", "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(dec(c.x)).to_string(), c.expected) << c.name << '(' << c.x << ')';
        EXPECT_TRUE(c.fn(Decimal::nan()).is_nan()) << c.name;
    }

    struct PowCase {
        const char* base;
        const char* exponent;
        const char* expected;
    };
    // An exponent with an integral value, even one written 10.0, acts like an integer power. A
    // negative base with a fractional exponent, or 0 raised to a negative power, gives NaN.
    const PowCase pows[] = {
        {"4", "0.5", "2"},
        {"2", "0.5", "1.4142135623730950488016887242"},
        {"8", "-0.5", "0.3535533905932737622004221811"},
        {"2", "10", "1024"},
        {"2", "10.0", "1024"},
        {"-2", "3", "-8"},
        {"-8", "0.5", "NaN"},
        {"0", "0.5", "0"},
        {"0", "-0.5", "NaN"},
        {"1", "100000000000000000000", "1"},
        {"-1", "100000000000000000001", "-1"},
        {"10", "100000000000000000000", "NaN"},
        {"NaN", "1", "NaN"},
        {"1", "NaN", "NaN"},
    };
    for (const auto& c : pows) {
        EXPECT_EQ(d::pow(dec(c.base), dec(c.exponent)).to_string(), c.expected) << c.base << '^' << c.exponent;
    }
    // The price of a tick: 1.0001 (the float converted) to the tick.
    const Decimal base = Decimal::from_f64(1.0001).value();
    EXPECT_EQ(base.to_string(), "1.0001");
    EXPECT_EQ(d::pow(base, Decimal::from_i64(0)).to_string(), "1");
    // A tick power with a large negative exponent, rounded to 28 fraction digits.
    EXPECT_EQ(d::pow(base, Decimal::from_i64(-200311)).to_string(), "0.0000000020000402896480882615");
}

}  // namespace
