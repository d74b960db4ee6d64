// The order statistics (sorting by the total order, percentile summaries, value at risk, CVaR) and
// the reductions that share a mean, bit for bit against their straightforward forms kept here: a
// full std::sort of the order keys, deviations sorted in full, every mean recomputed. Inputs are
// chosen to reach each road of the radix sort and the sampled selection: wide and narrow value
// ranges, ties, signed zeros, NaNs and infinities, subnormals, deviations that overflow, and
// layouts that defeat the selection's sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "statistics/static_api.hpp"

namespace {

namespace api = kelvara::statistics::static_api;
using Vec = std::vector<double>;
// Quiet NaN; its negation gives a NaN with the sign bit set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- the straightforward forms ----

std::uint64_t key_of(double x) {
    // Maps a double to a key whose unsigned order is the IEEE total order: negative values have
    // every bit flipped, so larger magnitudes get smaller keys, and nonnegative values get the
    // sign bit set, placing them above all negatives. For example -0.0 maps to 0x7FFF...FF and
    // +0.0 to 0x8000...00, so -0.0 sorts just below +0.0, and a negative NaN goes below -inf.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
double value_of(std::uint64_t key) {
    // Inverse of key_of: a key with the top bit set came from a nonnegative value, so that bit is
    // cleared; otherwise every bit is flipped back. The round trip keeps the exact bits, NaN
    // payloads included.
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// Reference sort: equal keys mean identical bit patterns, so the order std::sort leaves among ties
// cannot change the output.
Vec sorted_by_std_sort(const Vec& v) {
    std::vector<std::uint64_t> keys(v.size());
    std::transform(v.begin(), v.end(), keys.begin(), key_of);
    std::sort(keys.begin(), keys.end());
    Vec out(v.size());
    std::transform(keys.begin(), keys.end(), out.begin(), value_of);
    return out;
}

// Adds in input order from -0.0, so an all-negative-zero input keeps its sign; the order of the
// additions matters because results are compared bit for bit.
double plain_mean(const Vec& v) {
    if (v.empty()) return kNaN;
    double s = -0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Two-pass sample variance over n - 1, NaN for fewer than two values.
double plain_variance(const Vec& v) {
    if (v.size() < 2) return kNaN;
    const double m = plain_mean(v);
    double s = -0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s / static_cast<double>(v.size() - 1);
}

// Linear interpolation at position p * (n - 1). For the sorted {1, 2, 3, 4} and p = 0.25, pos is
// 0.75, lo is 0 and frac is 0.75, giving 0.25 * 1 + 0.75 * 2 = 1.75. The case p == 1 returns the
// last element directly, because lo + 1 would be n there; a NaN p fails both comparisons and gives
// NaN.
double plain_quantile(const Vec& sorted, double p) {
    const std::size_t n = sorted.size();
    if (n == 0 || !(p >= 0.0 && p <= 1.0)) return kNaN;
    if (n == 1) return sorted[0];
    if (p == 1.0) return sorted[n - 1];
    const double pos = p * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // pos is never negative, so truncation equals the floor used for lo.
    const double frac = pos - std::trunc(pos);
    return (1.0 - frac) * sorted[lo] + frac * sorted[lo + 1];
}

// Reference summary: only finite values take part, and with none of them the default-constructed
// summary is returned unchanged.
api::DistributionSummary plain_summary(const Vec& values) {
    api::DistributionSummary s;
    Vec x;
    for (double v : values) {
        if (std::isfinite(v)) x.push_back(v);
    }
    const std::size_t m = x.size();
    if (m == 0) return s;
    // The copy keeps the input order before the sort, because the mean and the moments below add
    // in that order.
    const Vec finite = x;  // in the input's order: the mean and the moments add in it
    x = sorted_by_std_sort(x);
    s.count = m;
    // With one value every percentile, the extremes and the mean are that value, the spreads are
    // 0, and std, the shape and cv keep their defaults.
    if (m == 1) {
        s.min = s.p01 = s.p05 = s.p10 = s.p25 = s.p50 = s.p75 = s.p90 = s.p95 = s.p99 = s.max = s.mean = x[0];
        s.iqr = 0.0;
        s.mad = 0.0;
        return s;
    }
    s.min = x.front();
    s.max = x.back();
    s.p01 = plain_quantile(x, 0.01);
    s.p05 = plain_quantile(x, 0.05);
    s.p10 = plain_quantile(x, 0.1);
    s.p25 = plain_quantile(x, 0.25);
    s.p50 = plain_quantile(x, 0.5);
    s.p75 = plain_quantile(x, 0.75);
    s.p90 = plain_quantile(x, 0.9);
    s.p95 = plain_quantile(x, 0.95);
    s.p99 = plain_quantile(x, 0.99);
    s.iqr = s.p75 - s.p25;
    Vec dev(m);
    // MAD is the median of the absolute deviations from the median, which are sorted again in
    // full.
    for (std::size_t i = 0; i < m; ++i) dev[i] = std::fabs(x[i] - s.p50);
    s.mad = plain_quantile(sorted_by_std_sort(dev), 0.5);
    s.mean = plain_mean(finite);
    double m2 = -0.0;
    for (double v : finite) {
        const double d = v - s.mean;
        m2 += d * d;
    }
    // Sample standard deviation from the squared deviations about the mean, summed in input order.
    s.std = std::sqrt(m2 / (static_cast<double>(m) - 1.0));
    // The shape is that of the single functions over the finite values in the input's order.
    s.skewness = api::skewness(finite);
    s.kurtosis = api::kurtosis(finite);
    // cv is set only when the mean is not within 1e-15 of zero; otherwise it keeps its default.
    if (std::fabs(s.mean) > 1e-15) s.cv = s.std / std::fabs(s.mean);
    return s;
}

// floor(n * (1 - confidence)); a result that is not positive, as when confidence is at least 1 or
// NaN, gives index 0. For n = 4 and 0.95, 4 * 0.05 = 0.2 floors to 0. Confidence 0 gives n, which
// the callers clamp.
std::size_t tail_index(std::size_t n, double confidence) {
    const double k = std::floor(static_cast<double>(n) * (1.0 - confidence));
    if (!(k > 0.0)) return 0;
    return static_cast<std::size_t>(k);
}

// Value at risk and CVaR of a sequence already sorted by the total order.
double plain_value_at_risk(const Vec& sorted, double confidence) {
    if (sorted.empty()) return kNaN;
    // The element at the tail index, clamped to n - 1 and negated; confidence 0 therefore reaches
    // the largest element.
    return -sorted[std::min(tail_index(sorted.size(), confidence), sorted.size() - 1)];
}

double plain_cvar(const Vec& sorted, double confidence) {
    if (sorted.empty()) return kNaN;
    // Mean of the k smallest elements, with k at least 1, so a zero tail index still averages the
    // smallest value, and at most n.
    const std::size_t k = std::clamp<std::size_t>(tail_index(sorted.size(), confidence), 1, sorted.size());
    double s = -0.0;
    for (std::size_t i = 0; i < k; ++i) s += sorted[i];
    return -(s / static_cast<double>(k));
}

// ---- inputs ----

struct Rng {
    // Xorshift state; a zero state would stay zero forever, so the seeds used here are nonzero.
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // The top 53 bits scaled by 2^-53: a uniform value in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal() {  // Box-Muller: only the shape of the data matters here
        // u lies in (0, 1], so std::log never sees zero.
        const double u = 1.0 - unit();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * unit());
    }
};

struct Input {
    std::string name;
    Vec values;
};

// A single generator feeds every input in turn, so each input's values depend on those drawn
// before it, and the whole set is the same on every run.
std::vector<Input> inputs() {
    std::vector<Input> out;
    Rng rng{0x9E3779B97F4A7C15ULL};
    // make calls f once per index, in increasing order, so the stateful lambdas draw in sequence.
    const auto make = [&](const std::string& name, std::size_t n, const std::function<double(std::size_t)>& f) {
        Vec v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
        out.push_back({name, std::move(v)});
    };
    make("returns", 300'000, [&](std::size_t) { return (rng.unit() - 0.5) * 0.1; });
    make("prices near 100", 300'000, [&](std::size_t) { return 100.0 + rng.normal(); });
    make("narrow band", 200'000, [&](std::size_t) { return 1.0 + rng.unit() * 1e-12; });
    make("heavy tails", 200'000, [&](std::size_t) { return rng.normal() / (rng.unit() + 1e-9); });
    // Arbitrary bit patterns reach every class of double: NaNs with payloads of either sign,
    // infinities, subnormals and zeros.
    make("raw bit patterns", 200'000, [&](std::size_t) { return std::bit_cast<double>(rng.next()); });
    make("few distinct", 250'000, [&](std::size_t) { return static_cast<double>(rng.next() % 7) - 3.0; });
    make("ties and zeros", 200'000, [&](std::size_t i) {
        // Every 997th value is -0.0 among multiples of 1e-4, which include +0.0, so both zeros tie
        // with many others.
        if (i % 997 == 0) return -0.0;
        return static_cast<double>(static_cast<std::int64_t>(rng.next() % 2001) - 1000) * 1e-4;
    });
    make("ascending", 150'000, [&](std::size_t i) { return static_cast<double>(i) * 0.5 - 1000.0; });
    make("descending", 150'000, [&](std::size_t i) { return 1e6 - static_cast<double>(i); });
    make("subnormal", 100'000, [&](std::size_t) {
        // Only mantissa bits survive the mask, so the exponent field is zero: a subnormal or zero,
        // given a random sign.
        return std::bit_cast<double>(rng.next() & 0x000FFFFFFFFFFFFFULL) * (rng.next() & 1 ? 1.0 : -1.0);
    });
    make("overflowing deviations", 100'001, [&](std::size_t i) {
        // Values of both signs up to the largest double, so deviations from the mean can overflow
        // to infinity; the odd count keeps an unpaired middle element.
        return i % 2 ? std::numeric_limits<double>::max() * rng.unit() : -std::numeric_limits<double>::max() * rng.unit();
    });
    make("non-finite mixed in", 120'000, [&](std::size_t i) {
        switch (i % 50) {
            case 0: return kNaN;
            // -kNaN carries the sign bit, so NaNs occupy both ends of the total order.
            case 1: return -kNaN;
            case 2: return kInf;
            case 3: return -kInf;
            default: return rng.normal();
        }
    });
    make("all equal", 100'000, [](std::size_t) { return 0.25; });
    // The selection samples every (n / 4096)-th element from the middle of its stride; here those
    // are all outliers, so the sample's window misses the rank and the histogram search answers.
    make("sample defeated", 4096 * 32, [&](std::size_t i) { return i % 32 == 16 ? 1e9 : rng.normal(); });
    // Sizes around the small cases (0 to 5) and just past 64 and 4096, with 70'000 as a larger
    // one.
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 17, 64, 65, 200, 4097, 70'000}) {
        make("random of " + std::to_string(n), n, [&](std::size_t) { return rng.normal() * 3.0; });
    }
    return out;
}

// Compares representations: -0.0 and +0.0 differ, and NaNs match only with identical bits, where
// == would call every NaN unequal.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// EXPECT_PRED2 prints both arguments when the bits differ.
#define EXPECT_SAME_BITS(actual, expected, what) \
    EXPECT_PRED2(same_bits, actual, expected) << (what)

TEST(OrderStatistics, SortMatchesAFullSort) {
    for (const auto& in : inputs()) {
        const Vec expected = sorted_by_std_sort(in.values);
        const Vec actual = api::sorted_total_order(in.values);
        ASSERT_EQ(actual.size(), expected.size()) << in.name;
        EXPECT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin(), same_bits)) << in.name;
    }
}

TEST(OrderStatistics, PercentileSummaryMatchesItsFullSortForm) {
    for (const auto& in : inputs()) {
        // Every field is compared by its bits, so NaN defaults and zero signs must match too.
        const auto a = api::percentile_summary(in.values);
        const auto e = plain_summary(in.values);
        EXPECT_EQ(a.count, e.count) << in.name;
        const std::pair<const char*, std::pair<double, double>> fields[] = {
            {"min", {a.min, e.min}},           {"p01", {a.p01, e.p01}},   {"p05", {a.p05, e.p05}},
            {"p10", {a.p10, e.p10}},           {"p25", {a.p25, e.p25}},   {"p50", {a.p50, e.p50}},
            {"p75", {a.p75, e.p75}},           {"p90", {a.p90, e.p90}},   {"p95", {a.p95, e.p95}},
            {"p99", {a.p99, e.p99}},           {"max", {a.max, e.max}},   {"mean", {a.mean, e.mean}},
            {"std", {a.std, e.std}},           {"iqr", {a.iqr, e.iqr}},   {"mad", {a.mad, e.mad}},
            {"skewness", {a.skewness, e.skewness}}, {"kurtosis", {a.kurtosis, e.kurtosis}}, {"cv", {a.cv, e.cv}},
        };
        for (const auto& [field, pair] : fields) EXPECT_SAME_BITS(pair.first, pair.second, in.name + ": " + field);
    }
}

TEST(OrderStatistics, TailRiskMatchesAFullSort) {
    for (const auto& in : inputs()) {
        const Vec sorted = sorted_by_std_sort(in.values);
        // Confidences include 0 and 1, which give the clamped last index and index 0, and values
        // near both ends.
        for (double c : {0.95, 0.99, 0.5, 0.0, 1.0, 0.999999, 0.000001, 0.7}) {
            const std::string what = in.name + " at " + std::to_string(c);
            EXPECT_SAME_BITS(api::value_at_risk(in.values, c), plain_value_at_risk(sorted, c), what);
            EXPECT_SAME_BITS(api::cvar(in.values, c), plain_cvar(sorted, c), what);
        }
    }
}

TEST(OrderStatistics, ReductionsSharingAMeanMatchTheirPlainForms) {
    for (const auto& in : inputs()) {
        const Vec& v = in.values;
        // With fewer than two values the variance is NaN and the shared-mean reductions have
        // nothing to compare.
        if (v.size() < 2) continue;
        const double m = plain_mean(v);
        const double var = plain_variance(v);
        for (double rfr : {0.0, 0.001}) {
            // The Sharpe ratio is expected to be NaN unless the variance is positive, which also
            // covers a NaN variance.
            const double sharpe = var > 0.0 ? (m - rfr) / std::sqrt(var) : kNaN;
            EXPECT_SAME_BITS(api::sharpe_ratio(v, rfr), sharpe, in.name);
        }
        // Half-width 1.96 * s / sqrt(n), computed in exactly this order because the bounds are
        // compared bit for bit.
        const double h = std::sqrt(var) / std::sqrt(static_cast<double>(v.size())) * 1.96;
        const auto [lower, upper] = api::confidence_interval_95(v);
        EXPECT_SAME_BITS(lower, m - h, in.name);
        EXPECT_SAME_BITS(upper, m + h, in.name);
        // The antithetic estimate and the control variate take two sequences: the input and its
        // reverse, cut short by one so that the common part is what counts.
        const Vec other(v.rbegin() + 1, v.rend());
        const std::size_t m2 = other.size();
        const auto anti = api::antithetic_estimator(v, other);
        Vec averaged(m2);
        for (std::size_t i = 0; i < m2; ++i) averaged[i] = (v[i] + other[i]) * 0.5;
        ASSERT_EQ(anti.averaged_values.size(), m2);
        EXPECT_TRUE(std::equal(averaged.begin(), averaged.end(), anti.averaged_values.begin(), same_bits)) << in.name;
        double reduction = 0.0;
        if (m2 >= 2) {
            const double sn = std::sqrt(plain_variance(Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m2))));
            const double sa = std::sqrt(plain_variance(averaged));
            // The reduction is 1 - var(averaged) / var(plain), as a percentage, kept only when the
            // plain variance exceeds 1e-15 and the result is positive; otherwise it is 0.
            const double pct = (1.0 - (sa * sa) / (sn * sn)) * 100.0;
            if (sn * sn > 1e-15 && pct > 0.0) reduction = pct;
        }
        EXPECT_SAME_BITS(anti.variance_reduction_pct, reduction, in.name + ": variance reduction");
        const auto fit = api::control_variate_adjust(v, other, 0.125);
        // The control-variate fit is checked only for more than two common values and a control
        // variance of at least 1e-15.
        if (m2 > 2) {
            const Vec t(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m2));
            const double mt = plain_mean(t);
            const double mc = plain_mean(other);
            double sc = -0.0, st = -0.0, sct = -0.0;
            for (std::size_t i = 0; i < m2; ++i) {
                sc += (other[i] - mc) * (other[i] - mc);
                st += (t[i] - mt) * (t[i] - mt);
                sct += (other[i] - mc) * (t[i] - mt);
            }
            const double md = static_cast<double>(m2 - 1);
            if (sc / md >= 1e-15) {
                // beta is the covariance over the control's variance; r squared is var_c * beta^2
                // / var_t capped at 1, and 0 when the target's variance is at most 1e-15.
                const double b = (sct / md) / (sc / md);
                EXPECT_SAME_BITS(fit.beta, b, in.name + ": control beta");
                const double vt = st / md;
                EXPECT_SAME_BITS(fit.r_squared, vt > 1e-15 ? std::min((sc / md) * b * b / vt, 1.0) : 0.0,
                                 in.name + ": control r squared");
                ASSERT_EQ(fit.adjusted_values.size(), m2);
                // Only the middle adjusted value is checked: target minus (control minus 0.125)
                // times beta, where 0.125 is the control mean passed in.
                EXPECT_SAME_BITS(fit.adjusted_values[m2 / 2], t[m2 / 2] - (other[m2 / 2] - 0.125) * b, in.name);
            }
        }
        // Moment matching rescales to mean 0.5 and standard deviation 2: (v - m) / s * 2 + 0.5; it
        // is checked only when s is at least 1e-15, on about a thousand evenly strided elements.
        const Vec matched = api::moment_match(v, 0.5, 2.0);
        const double s = std::sqrt(var);
        ASSERT_EQ(matched.size(), v.size());
        if (s >= 1e-15) {
            for (std::size_t i = 0; i < v.size(); i += 1 + v.size() / 1000) {
                EXPECT_SAME_BITS(matched[i], (v[i] - m) / s * 2.0 + 0.5, in.name);
            }
        }
    }
}

}  // namespace
