// The conversion of doubles to decimals without text against the conversion through the double's
// shortest text: the same sign, mantissa and scale (or the same empty result) for every double
// tried, over random bit patterns and the families where the two could part.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decimal/decimal.hpp"
#include "decimal/decimal_internal.hpp"

namespace {

using kelvara::decimal::Decimal;
namespace detail = kelvara::decimal::detail;

std::string show(const std::optional<Decimal>& d) {
    if (!d) return "none";
    return d->to_string() + " (scale " + std::to_string(d->scale()) + (d->is_sign_negative() ? ", negative)" : ")");
}

std::string show(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a (%.17g)", x, x);
    return buf;
}

bool same(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
    return a.has_value() == b.has_value() && (!a || (identical(*a, *b) && a->words() == b->words()));
}

// Compares every double it is given, both signs, and keeps the first few differences.
class Compare {
public:
    void operator()(double x) {
        one(x);
        one(-x);
    }
    // x and its neighbouring doubles, `steps` on each side.
    void around(double x, int steps = 1) {
        double up = x;
        double down = x;
        (*this)(x);
        for (int i = 0; i < steps; ++i) {
            up = std::nextafter(up, std::numeric_limits<double>::infinity());
            down = std::nextafter(down, 0.0);
            (*this)(up);
            (*this)(down);
        }
    }
    std::string report() const {
        std::string text = std::to_string(differences_) + " difference(s):";
        for (const auto& line : first_) text += "\n  " + line;
        return text;
    }
    bool clean() const { return differences_ == 0; }

private:
    void one(double x) {
        const auto by_text = detail::from_f64_by_text(x);
        const auto uncached = detail::from_f64_uncached(x);
        const auto direct = detail::from_f64_direct(x);
        if (!same(uncached, by_text) || (direct && !same(direct, by_text))) {
            if (++differences_ <= 10) {
                first_.push_back(show(x) + ": text " + show(by_text) + ", uncached " + show(uncached) + ", direct " +
                                 show(direct));
            }
        }
    }

    std::size_t differences_ = 0;
    std::vector<std::string> first_;
};

// The double nearest to m × 10^-k, read from its text.
double read_decimal(std::uint64_t m, int k) {
    const std::string text = std::to_string(m) + "e-" + std::to_string(k);
    double x = 0;
    std::from_chars(text.data(), text.data() + text.size(), x);
    return x;
}

std::uint64_t random_digits(std::mt19937_64& rng, int digits) {
    std::uint64_t limit = 1;
    for (int i = 0; i < digits; ++i) limit *= 10;
    return std::uniform_int_distribution<std::uint64_t>(1, limit - 1)(rng);
}

TEST(DecimalFromF64, RandomBitPatternsAsByText) {
    Compare compare;
    std::mt19937_64 rng(38);
    for (int i = 0; i < 1'000'000; ++i) compare(std::bit_cast<double>(rng()));
    // Bit patterns of moderate exponents, where the scales of the direct form are in reach.
    std::uniform_int_distribution<std::uint64_t> exponent(1023 - 80, 1023 + 60);
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t bits = (exponent(rng) << 52) | (rng() >> 12);
        compare(std::bit_cast<double>(bits));
    }
    EXPECT_TRUE(compare.clean()) << compare.report();
}

TEST(DecimalFromF64, ShortDecimalsAndTheirNeighboursAsByText) {
    Compare compare;
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> digits(1, 17);
    std::uniform_int_distribution<int> scale(0, 30);
    for (int i = 0; i < 400'000; ++i) compare.around(read_decimal(random_digits(rng, digits(rng)), scale(rng)));
    // Typical amounts: two to four fraction digits.
    std::uniform_int_distribution<int> amount_scale(2, 4);
    for (int i = 0; i < 200'000; ++i) compare.around(read_decimal(random_digits(rng, 7), amount_scale(rng)));
    EXPECT_TRUE(compare.clean()) << compare.report();

    // Every double of at most fourteen significant digits at a scale up to 22 is taken directly.
    std::size_t missed = 0;
    std::string first_missed;
    std::uniform_int_distribution<int> short_digits(1, 14);
    std::uniform_int_distribution<int> short_scale(0, 22);
    for (int i = 0; i < 200'000; ++i) {
        const double x = read_decimal(random_digits(rng, short_digits(rng)), short_scale(rng));
        if (!detail::from_f64_direct(x) && missed++ == 0) first_missed = show(x);
    }
    for (const double x : {523.17, 0.1234, 2000.5, 0.1, 1e-22, 9.9999999999999e-9, 99999999999.999, 0x1p53 - 1}) {
        if (!detail::from_f64_direct(x) && missed++ == 0) first_missed = show(x);
    }
    EXPECT_EQ(missed, 0u) << "first: " << first_missed;
}

TEST(DecimalFromF64, IntegersPowersOfTenAndBoundariesAsByText) {
    Compare compare;
    std::mt19937_64 rng(11);
    for (int i = 0; i <= 100'000; ++i) compare(i);
    for (int bits = 1; bits <= 97; ++bits) {
        std::uniform_int_distribution<std::uint64_t> low(0, (std::uint64_t{1} << std::min(bits, 63)) - 1);
        for (int i = 0; i < 2'000; ++i) compare(std::ldexp(static_cast<double>(low(rng) | 1), bits - std::min(bits, 63)));
    }
    // Powers of ten over the whole range and round multiples of them.
    for (int e = -330; e <= 310; ++e) {
        const double p = std::pow(10.0, e);
        compare.around(p, 3);
        for (int d = 1; d <= 99; ++d) compare.around(read_decimal(static_cast<std::uint64_t>(d), 0) * p);
    }
    // Near 2^53 (where the neighbours of a candidate read back as well), 2^51, 2^52 and 2^96, and
    // candidates at every scale whose nearest integer lies close to those limits.
    for (const double edge : {0x1p50, 0x1p51, 0x1p52, 0x1p53, 0x1p54, 0x1p96, 0x1p96 - 0x1p43}) compare.around(edge, 5'000);
    for (int k = 0; k <= 23; ++k) {
        std::uniform_int_distribution<std::uint64_t> near((std::uint64_t{1} << 50) - 1000, (std::uint64_t{1} << 53) + 1000);
        for (int i = 0; i < 5'000; ++i) compare.around(read_decimal(near(rng), k));
        for (const std::uint64_t m : {std::uint64_t{1} << 51, std::uint64_t{1} << 52, std::uint64_t{1} << 53}) {
            for (std::uint64_t d = 0; d < 50; ++d) {
                compare.around(read_decimal(m - d, k));
                compare.around(read_decimal(m + d, k));
            }
        }
    }
    EXPECT_TRUE(compare.clean()) << compare.report();
}

TEST(DecimalFromF64, TinyValuesSubnormalsAndZerosAsByText) {
    Compare compare;
    std::mt19937_64 rng(3);
    // Halves at the 28th fraction digit (rounded to even by the text road) and their neighbours.
    for (int digits = 1; digits <= 16; ++digits) {
        for (int i = 0; i < 5'000; ++i) {
            const std::uint64_t m = random_digits(rng, digits) * 10 + 5;
            compare.around(read_decimal(m, 29));
            compare.around(read_decimal(m, 30));
        }
    }
    for (const double x : {0.5e-28, 1.5e-28, 2.5e-28, 1.25e-27, 1e-28, 1e-29, 5e-29, 4.9999999999999996e-29})
        compare.around(x, 50);
    // Subnormals, the smallest normals and zeros of both signs.
    std::uniform_int_distribution<std::uint64_t> fraction(1, (std::uint64_t{1} << 52) - 1);
    for (int i = 0; i < 200'000; ++i) compare(std::bit_cast<double>(fraction(rng)));
    compare.around(std::numeric_limits<double>::denorm_min(), 100);
    compare.around(std::numeric_limits<double>::min(), 100);
    compare(0.0);
    compare(std::numeric_limits<double>::infinity());
    compare(std::numeric_limits<double>::quiet_NaN());
    compare(std::numeric_limits<double>::max());
    EXPECT_TRUE(compare.clean()) << compare.report();

    const auto neg_zero = detail::from_f64_uncached(-0.0);
    ASSERT_TRUE(neg_zero.has_value());
    EXPECT_TRUE(neg_zero->is_sign_negative());
    EXPECT_EQ(neg_zero->scale(), 0u);
}

}  // namespace
