// Typed decimal amounts: unit conversions, 128-bit conversion, arithmetic with NaN, text form, and
// the whole-number text reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "simulator/wallet/typed_decimal.hpp"
#include "wallet_test_util.hpp"

using namespace kelvara::sim;
using kelvara::decimal::Decimal;
using kelvara::decimal::U128ConversionError;
using wallet_test::raw;
using wallet_test::scaled;

// Amounts of the two units cannot be combined without a conversion.
template <class A, class B>
concept Addable = requires(A a, B b) { a + b; };
template <class A, class B>
concept Comparable = requires(A a, B b) { a < b; };
// Each concept holds only if its expression compiles, so these assertions check at compile time
// that same-unit sums work. Mixed sums, mixed comparisons and an implicit Scaled to Unscaled
// conversion must not compile.
static_assert(Addable<UnscaledAmount, UnscaledAmount> && Addable<ScaledAmount, ScaledAmount>);
static_assert(!Addable<UnscaledAmount, ScaledAmount> && !Addable<ScaledAmount, UnscaledAmount>);
static_assert(!Comparable<UnscaledAmount, ScaledAmount>);
static_assert(!std::is_convertible_v<ScaledAmount, UnscaledAmount>);

TEST(TypedDecimal, ToUnscaledKeepsTheScaleAndGivesNaNOnFailure) {
    struct Case {
        const char* amount;
        std::uint8_t decimals;
        const char* expected;  // text of the result
    };
    // The input's scale is kept: 1.5 × 10^6 gives 1500000.0 with one place, and 1.50 gives two
    // places. 1 × 10^28 still fits the 96-bit mantissa, but 10 × 10^28 = 10^29 does not, so it
    // becomes NaN.
    const Case cases[] = {
        {"1.5", 6, "1500000.0"},
        {"1.50", 6, "1500000.00"},
        {"1.5000001", 6, "1500000.1000000"},  // fractional raw units stay, nothing is rounded
        {"0", 0, "0"},
        {"1", 28, "10000000000000000000000000000"},
        {"10", 28, "NaN"},   // beyond 96 bits
        {"1", 29, "NaN"},    // 10^29 does not exist
        {"0", 255, "NaN"},
        {"NaN", 6, "NaN"},
        {"-2", 2, "-200"},   // the conversion itself checks no sign
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled(c.amount).to_unscaled(c.decimals).inner().to_string(), c.expected)
            << c.amount << " with " << int(c.decimals);
    }
}

TEST(TypedDecimal, ToTokenFloat) {
    // Raw units divided by 10^decimals: 1500000.0 / 10^6 = 1.5.
    EXPECT_EQ(raw("1500000.0").to_token_float(6), 1.5);
    EXPECT_EQ(raw("7").to_token_float(0), 7.0);
    EXPECT_EQ(raw("5000000").to_token_float(6), 5.0);
    EXPECT_TRUE(std::isnan(raw("7").to_token_float(29)));
    EXPECT_TRUE(std::isnan(UnscaledAmount::nan().to_token_float(6)));
    // A Scaled amount is already in token units: the decimals are not used.
    EXPECT_EQ(scaled("2.5").to_token_float(200), 2.5);
    EXPECT_TRUE(std::isnan(ScaledAmount::nan().to_token_float(0)));
}

TEST(TypedDecimal, ToU128ChecksInOrder) {
    using K = U128ConversionError::Kind;
    // Each case expects either an error kind or the resulting value.
    struct Case {
        UnscaledAmount amount;
        std::optional<K> error;
        unsigned long long value;
    };
    // 1500000.00 counts as a whole number despite its scale. -0.5 reports Negative rather than
    // NonInteger, so the sign is checked before integrality. Negative zero counts as negative
    // here, although is_negative is false for it below.
    const Case cases[] = {
        {raw("1500000.00"), std::nullopt, 1500000},
        {raw("0"), std::nullopt, 0},
        {raw("0.5"), K::NonInteger, 0},
        {raw("-1"), K::Negative, 0},
        {raw("-0"), K::Negative, 0},
        {raw("-0.5"), K::Negative, 0},
        {UnscaledAmount::nan(), K::NaN, 0},
    };
    for (const Case& c : cases) {
        auto r = c.amount.to_u128();
        if (c.error) {
            ASSERT_FALSE(r) << c.amount.to_string();
            EXPECT_EQ(r.error().kind(), *c.error) << c.amount.to_string();
        } else {
            ASSERT_TRUE(r) << c.amount.to_string();
            EXPECT_EQ(*r, c.value);
        }
    }
    // The error kind also carries a fixed message text.
    EXPECT_EQ(raw("0.5").to_u128().error().message(), "Cannot convert non-integer value to u128");
}

TEST(TypedDecimal, ArithmeticComparisonAndText) {
    const UnscaledAmount nan = UnscaledAmount::nan();
    EXPECT_TRUE((nan + raw("1")).is_nan());
    EXPECT_TRUE((raw("1") - nan).is_nan());
    EXPECT_EQ((raw("3") - raw("5")).inner().to_string(), "-2");  // no sign check
    EXPECT_EQ((raw("1.50") + raw("2")).inner().to_string(), "3.50");
    // The largest scale-0 decimal; adding 1 overflows and gives NaN, not an error.
    const UnscaledAmount max(Decimal::max_with_scale(0));
    EXPECT_TRUE((max + raw("1")).is_nan());  // overflow

    // < compares values, so neither 1.0 nor 1 is less than the other, while == also compares
    // scale. Unlike double, a NaN amount equals another NaN amount.
    EXPECT_FALSE(raw("1.0") < raw("1"));
    EXPECT_FALSE(raw("1") < raw("1.0"));
    EXPECT_TRUE(raw("0.99") < raw("1"));
    EXPECT_TRUE(numerically_equal(raw("1.0"), raw("1")));
    EXPECT_FALSE(raw("1.0") == raw("1"));  // stored amounts compare by representation
    EXPECT_TRUE(nan == UnscaledAmount::nan());

    // Zero of any scale or sign is zero, NaN is not, and negative zero is not negative.
    EXPECT_TRUE(raw("0.00").is_zero());
    EXPECT_TRUE(raw("-0").is_zero());
    EXPECT_FALSE(nan.is_zero());
    EXPECT_FALSE(raw("-0").is_negative());
    EXPECT_TRUE(raw("-0.1").is_negative());

    // to_string appends the unit as a suffix; a default amount is plain 0.
    EXPECT_EQ(nan.to_string(), "NaN(unscaled)");
    EXPECT_EQ(scaled("1.5").to_unscaled(6).to_string(), "1500000.0(unscaled)");
    EXPECT_EQ(fmt::format("{}", raw("-12.50")), "-12.50(unscaled)");
    EXPECT_EQ(UnscaledAmount().to_string(), "0(unscaled)");
}

TEST(TypedDecimal, ParseU64Text) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Underscores are dropped anywhere, but at least one digit is required. An exponent applies an
    // exact power of ten: 15e17 = 15 × 10^17. 1e19 fits u64, but 2e19 overflows. An exponent above
    // 19 is refused even for 0, since 10^20 alone exceeds u64. Signs, spaces, a decimal point or a
    // second exponent are refused.
    const Case cases[] = {
        {"1_000_000", 1000000},
        {"1e18", 1000000000000000000ULL},
        {"15e17", 1500000000000000000ULL},
        {"1E3", 1000},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"1__0", 10},
        {"007", 7},
        {"_1_", 1},
        {"0e19", 0},
        {"1e19", 10000000000000000000ULL},
        {"18446744073709551616", std::nullopt},
        {"2e19", std::nullopt},
        {"1e20", std::nullopt},
        {"0e20", std::nullopt},
        {"1e4294967296", std::nullopt},
        {"1.5e3", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"", std::nullopt},
        {"___", std::nullopt},
        {"5e", std::nullopt},
        {"e5", std::nullopt},
        {"1e3e2", std::nullopt},
        {"1e-3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_u64_text(c.text), c.value) << '"' << c.text << '"';
}

// The shortcut for an exact quotient gives what the division gives, in every bit (number, scale,
// sign, NaN), for amounts of every width and scale, every power, both signs, zeros and NaN.
TEST(TypedDecimal, DivisionByAPowerOfTenIsTheDivision) {
    // Both empty, or both present and identical, which compares representation bit for bit and not
    // just value.
    auto same = [](const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
        return a.has_value() == b.has_value() && (!a || identical(*a, *b));
    };
    // A fixed seed makes any failure repeat.
    std::mt19937_64 rng(20261214);
    // Both zeros, NaN, and the largest mantissa at the lowest and highest scale.
    std::vector<Decimal> amounts = {Decimal::zero(), -Decimal::zero(), Decimal::nan(),
                                    Decimal::max_with_scale(0), Decimal::max_with_scale(28)};
    for (int i = 0; i < 20000; ++i) {
        // Keeps the top `bits` bits of a random 128-bit value, so m has at most 1 to 96 bits.
        const unsigned bits = 1 + static_cast<unsigned>(rng() % 96);
        kelvara::decimal::U128 m = (static_cast<kelvara::decimal::U128>(rng()) << 64) | rng();
        m >>= 128 - bits;
        // Trailing zeros are the case the shortcut strips: many amounts get some.
        const unsigned zeros = static_cast<unsigned>(rng() % 8);
        // Each multiply by 10 is guarded, so m never exceeds kMaxMantissa.
        for (unsigned z = 0; z < zeros && m <= Decimal::kMaxMantissa / 10; ++z) m *= 10;
        const auto scale = static_cast<std::uint32_t>(rng() % 29);
        amounts.push_back(*Decimal::from_parts(m, scale, rng() % 2 == 0));
    }
    for (const Decimal& a : amounts) {
        // 29 is included: power_of_ten gives nothing for it, so the expected result is empty too.
        for (std::uint8_t d : {0, 1, 6, 8, 18, 27, 28, 29}) {
            const auto power = power_of_ten(d);
            const std::optional<Decimal> expected = power ? kelvara::decimal::checked_div(a, *power) : std::nullopt;
            ASSERT_TRUE(same(divide_by_power_of_ten(a, d), expected))
                << a.debug_string() << " scale " << a.scale() << " / 10^" << int(d);
        }
    }
}
