// Worked values and the degenerate inputs (NaN or 0 results) of the portfolio and Monte Carlo
// statistics; random inputs are cross-checked in cases_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "statistics/static_api.hpp"

namespace {

namespace api = kelvara::statistics::static_api;
using Vec = std::vector<double>;
// Quiet NaN for the rows whose statistic is undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A NaN expectation requires NaN; any other value must lie within 1e-12 relative, with an absolute
// floor of 1e-12 for values below 1.
void expect_same(double actual, double expected, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual << ", expected NaN";
    } else {
        EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << what;
    }
}

TEST(StaticApi, WorkedValues) {
    // 100 to 0 gives -1 and 50 to 55 gives 0.1; the step out of the 0 price would divide by zero.
    EXPECT_EQ(api::returns(Vec{100, 0, 50, 55}), (Vec{-1.0, 0.1}));  // the pair starting at 0 is skipped
    // Sorted {-0.05, -0.01, 0.02, 0.03}; at 0.95 the index floor(4 * 0.05) = 0 selects -0.05, so
    // VaR is 0.05, and CVaR averages that single element.
    EXPECT_EQ(api::value_at_risk(Vec{-0.05, 0.02, -0.01, 0.03}, 0.95), 0.05);
    EXPECT_EQ(api::cvar(Vec{-0.05, 0.02, -0.01, 0.03}, 0.95), 0.05);
    // Confidence 1.5 gives 4 * (1 - 1.5) = -2, which saturates to index 0.
    EXPECT_EQ(api::value_at_risk(Vec{-0.05, 0.02, -0.01, 0.03}, 1.5), 0.05);  // saturated negative index
    // Confidence 0 gives index 4, clamped to 3: the largest element 0.03, negated.
    EXPECT_EQ(api::value_at_risk(Vec{-0.05, 0.02, -0.01, 0.03}, 0.0), -0.03);  // the largest element
    // A NaN confidence also lands on index 0.
    EXPECT_EQ(api::value_at_risk(Vec{-0.05, 0.02, -0.01, 0.03}, kNaN), 0.05);
    // Here the drawdown is positive: the fall from the peak 120 to 60 is half of it.
    EXPECT_EQ(api::max_drawdown(Vec{100, 80, 120, 60}), 0.5);
    // From the running peak 2 to the last price 1.5 is a quarter of the peak.
    EXPECT_EQ(api::last_drawdown(Vec{1, 2, 1.5}), 0.25);
    // Strict comparisons: the value equal to 2 counts as neither above nor below, so each
    // probability is 1 of 3.
    EXPECT_DOUBLE_EQ(api::prob_above(Vec{1, 2, 3}, 2), 1.0 / 3);
    EXPECT_DOUBLE_EQ(api::prob_below(Vec{1, 2, 3}, 2), 1.0 / 3);
    // A constant input has no spread, so every value becomes the target mean; a single value is
    // returned unchanged.
    EXPECT_EQ(api::moment_match(Vec{5, 5, 5}, 1, 2), (Vec{1, 1, 1}));
    EXPECT_EQ(api::moment_match(Vec{7}, 1, 2), (Vec{7}));
    // Prefix standard errors: one value gives NaN; {1, 2} has std sqrt(0.5), over sqrt(2) that is
    // 0.5; {1, 2, 3} has std 1, over sqrt(3) that is 0.57735...
    const auto se = api::running_stderr(Vec{1, 2, 3});
    ASSERT_EQ(se.size(), 3u);
    EXPECT_TRUE(std::isnan(se[0]));
    EXPECT_EQ(se[1], 0.5);
    EXPECT_EQ(se[2], 0.5773502691896258);
    // The effective sample size equals the count for these inputs, a constant series included.
    EXPECT_EQ(api::effective_sample_size(Vec{1, 2, 3}), 3);
    EXPECT_EQ(api::effective_sample_size(Vec(10, 4.0)), 10);
    // Median 0; the probabilities 0 and 1 map to the infinities.
    EXPECT_EQ(api::normal_quantile(0.5), 0.0);
    EXPECT_EQ(api::normal_quantile(0.0), -kInf);
    EXPECT_EQ(api::normal_quantile(1.0), kInf);
    EXPECT_NEAR(api::normal_quantile(0.975), 1.9604, 5e-5);
    // With zero skewness and excess kurtosis the expansion reduces to z * sigma - mu, with z about
    // 1.645 at 0.95.
    EXPECT_NEAR(api::cornish_fisher_var(0.95, 0.001, 0.02, 0, 0), 1.645 * 0.02 - 0.001, 1e-5);
    // Position 0.5 * 3 = 1.5 interpolates 2 and 3 to 2.5; p outside [0, 1] or NaN gives NaN.
    EXPECT_EQ(api::quantile(Vec{1, 2, 3, 4}, 0.5), 2.5);
    EXPECT_TRUE(std::isnan(api::quantile(Vec{1, 2, 3, 4}, 1.5)));
    EXPECT_TRUE(std::isnan(api::quantile(Vec{1, 2, 3, 4}, kNaN)));

    // For {1, 2, 3, 4}: p25 sits at position 0.75 (1.75) and p75 at 2.25 (3.25), so the IQR is
    // 1.5; the deviations from 2.5 are 1.5, 0.5, 0.5, 1.5, with median 1; cv is std 1.291 over
    // mean 2.5, about 0.516.
    const auto s = api::percentile_summary(Vec{1, 2, 3, 4});
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.p50, 2.5);
    EXPECT_EQ(s.iqr, 1.5);
    EXPECT_EQ(s.p25, 1.75);
    EXPECT_EQ(s.p75, 3.25);
    EXPECT_EQ(s.mad, 1.0);
    EXPECT_NEAR(s.cv, 0.516, 5e-4);
    // One finite value fills every location field; the spread-based shape and cv are undefined.
    const auto one = api::percentile_summary(Vec{3});
    EXPECT_EQ(one.count, 1u);
    for (double v : {one.min, one.p01, one.p05, one.p10, one.p25, one.p50, one.p75, one.p90, one.p95, one.p99, one.max,
                     one.mean}) {
        EXPECT_EQ(v, 3);
    }
    EXPECT_TRUE(std::isnan(one.std));
    EXPECT_EQ(one.iqr, 0);
    EXPECT_EQ(one.mad, 0);
    EXPECT_TRUE(std::isnan(one.skewness) && std::isnan(one.kurtosis) && std::isnan(one.cv));
    // No finite values: count 0 and the location and spread fields NaN.
    const auto none = api::percentile_summary(Vec{kNaN, kInf});
    EXPECT_EQ(none.count, 0u);
    for (double v : {none.min, none.p50, none.max, none.mean, none.std, none.iqr, none.mad, none.cv}) {
        EXPECT_TRUE(std::isnan(v));
    }
}

// Every statistic on the inputs where it is undefined: NaN or 0, as each one states.
TEST(StaticApi, DegenerateInputsGiveNanOrZero) {
    // Shared inputs: empty, a single return, a constant series, rising prices and returns that are
    // all gains.
    const Vec empty;
    const Vec one{0.01};
    const Vec constant{0.01, 0.01, 0.01, 0.01};
    const Vec rising{1, 2, 3, 4};
    const Vec gains{0.01, 0.02, 0.03};
    struct Row {
        const char* what;
        std::function<double()> f;
        double expected;
    };
    // Each statistic's undefined case returns either NaN or 0, and the two are not
    // interchangeable; for example the Sortino ratio without losses is NaN while omega and profit
    // factor without losses are 0.
    const std::vector<Row> rows{
        {"mean of empty", [&] { return api::mean(empty); }, kNaN},
        {"volatility of one", [&] { return api::volatility(one); }, kNaN},
        {"sample_std of one", [&] { return api::sample_std(one); }, kNaN},
        {"skewness of two", [&] { return api::skewness(Vec{1, 2}); }, kNaN},
        {"skewness of constant", [&] { return api::skewness(constant); }, kNaN},
        {"kurtosis of three", [&] { return api::kurtosis(Vec{1, 2, 3}); }, kNaN},
        {"kurtosis of constant", [&] { return api::kurtosis(constant); }, kNaN},
        {"sharpe of one", [&] { return api::sharpe_ratio(one, 0); }, kNaN},
        {"sharpe of constant", [&] { return api::sharpe_ratio(constant, 0); }, kNaN},
        {"sortino of empty", [&] { return api::sortino_ratio(empty, 0); }, kNaN},
        {"sortino without losses", [&] { return api::sortino_ratio(gains, 0); }, kNaN},
        {"annualized_return of empty", [&] { return api::annualized_return(empty, 365); }, kNaN},
        {"calmar of empty", [&] { return api::calmar_ratio(empty, 365); }, kNaN},
        {"calmar never falling", [&] { return api::calmar_ratio(gains, 365); }, kNaN},
        {"omega of empty", [&] { return api::omega_ratio(empty, 0); }, 0},
        {"omega without losses", [&] { return api::omega_ratio(gains, 0); }, 0},
        {"pain of one price", [&] { return api::pain_ratio(Vec{100}, 0); }, 0},
        {"pain never falling", [&] { return api::pain_ratio(rising, 0); }, 0},
        {"ulcer of empty", [&] { return api::ulcer_index(empty); }, 0},
        {"max_drawdown of empty", [&] { return api::max_drawdown(empty); }, 0},
        {"max_drawdown without positive price", [&] { return api::max_drawdown(Vec{-1, -2, 0}); }, 0},
        {"last_drawdown of empty", [&] { return api::last_drawdown(empty); }, 0},
        {"last_drawdown without positive price", [&] { return api::last_drawdown(Vec{-1, -2}); }, 0},
        {"recovery of one price", [&] { return api::recovery_factor(Vec{100}); }, 0},
        {"recovery never falling", [&] { return api::recovery_factor(rising); }, 0},
        {"profit_factor of empty", [&] { return api::profit_factor(empty); }, 0},
        {"profit_factor without losses", [&] { return api::profit_factor(gains); }, 0},
        {"win_rate of empty", [&] { return api::win_rate(empty); }, 0},
        {"value_at_risk of empty", [&] { return api::value_at_risk(empty, 0.95); }, kNaN},
        {"cvar of empty", [&] { return api::cvar(empty, 0.95); }, kNaN},
        {"excess_return with empty benchmark", [&] { return api::excess_return(gains, empty); }, kNaN},
        {"tracking_error of one common", [&] { return api::tracking_error(one, gains); }, kNaN},
        {"tracking_error identical", [&] { return api::tracking_error(gains, gains); }, 0},
        {"information_ratio identical", [&] { return api::information_ratio(gains, gains); }, kNaN},
        {"information_ratio of one common", [&] { return api::information_ratio(one, gains); }, kNaN},
        {"beta of one common", [&] { return api::beta(one, gains); }, kNaN},
        {"beta on constant benchmark", [&] { return api::beta(gains, Vec{1, 1, 1}); }, kNaN},
        {"treynor on constant benchmark", [&] { return api::treynor_ratio(gains, Vec{1, 1, 1}, 0); }, kNaN},
        {"treynor with zero beta", [&] { return api::treynor_ratio(Vec{1, 1, 1}, gains, 0); }, 0},
        {"correlation with constant", [&] { return api::correlation(gains, Vec{1, 1, 1}); }, kNaN},
        {"correlation of one common", [&] { return api::correlation(one, gains); }, kNaN},
        {"upside_capture without positive benchmark", [&] { return api::upside_capture(gains, Vec{-1, 0, -2}); }, 0},
        {"downside_capture without negative benchmark", [&] { return api::downside_capture(gains, gains); }, 0},
        {"prob_above of empty", [&] { return api::prob_above(empty, 0); }, kNaN},
        {"prob_below of empty", [&] { return api::prob_below(empty, 0); }, kNaN},
        {"standard_error of one", [&] { return api::standard_error(one); }, kNaN},
        {"effective_sample_size of empty", [&] { return api::effective_sample_size(empty); }, 0},
        {"quantile of empty", [&] { return api::quantile(empty, 0.5); }, kNaN},
        {"antithetic of constant", [&] { return api::antithetic_estimator(constant, gains).variance_reduction_pct; }, 0},
        {"antithetic worse than plain", [&] { return api::antithetic_estimator(gains, gains).variance_reduction_pct; }, 0},
        {"control variate constant control",
         [&] { return api::control_variate_adjust(gains, Vec{2, 2, 2}, 0).beta; }, 0},
    };
    // expect_same demands NaN exactly where the row expects NaN.
    for (const auto& r : rows) expect_same(r.f(), r.expected, r.what);

    // With one value the interval's bounds are both NaN, and there is no pair to form a return.
    const auto ci = api::confidence_interval_95(one);
    EXPECT_TRUE(std::isnan(ci.first) && std::isnan(ci.second));
    EXPECT_TRUE(api::returns(one).empty());
    EXPECT_TRUE(api::running_mean(empty).empty());
    EXPECT_TRUE(api::running_stderr(empty).empty());
    // Two common values: the whole target unchanged, even when longer than the control.
    const auto cv = api::control_variate_adjust(Vec{1, 2, 3, 4}, Vec{5, 6}, 0);
    EXPECT_EQ(cv.adjusted_values, (Vec{1, 2, 3, 4}));
    EXPECT_EQ(cv.beta, 0);
    EXPECT_EQ(cv.r_squared, 0);
    // An empty common prefix gives no averages; {1} with {3} averages to {2}.
    EXPECT_TRUE(api::antithetic_estimator(empty, one).averaged_values.empty());
    EXPECT_EQ(api::antithetic_estimator(Vec{1}, Vec{3}).averaged_values, Vec{2});
}

TEST(StaticApi, NanPropagatesUnlessPassedOver) {
    // A NaN inside the data reaches the moment-based statistics' results.
    const Vec with_nan{0.01, kNaN, -0.02, 0.03};
    for (double v : {api::mean(with_nan), api::volatility(with_nan), api::sharpe_ratio(with_nan, 0),
                     api::sortino_ratio(with_nan, 0), api::skewness(with_nan), api::kurtosis(with_nan)}) {
        EXPECT_TRUE(std::isnan(v));
    }
    // Passed over: NaN prices never become the peak, NaN returns count as neither gain nor loss.
    EXPECT_EQ(api::max_drawdown(Vec{100, kNaN, 80}), 0.2);
    // Two gains out of four entries: the NaN is neither a win nor a loss but still counts in the
    // total.
    EXPECT_EQ(api::win_rate(with_nan), 0.5);
    // Gains 0.01 + 0.03 = 0.04 over the loss 0.02 gives 2.
    EXPECT_DOUBLE_EQ(api::profit_factor(with_nan), 2.0);
    EXPECT_DOUBLE_EQ(api::omega_ratio(with_nan, 0), 2.0);
}

// Benchmark statistics over sequences of different lengths use the same common prefix for every
// term, so a correlation stays within [-1, 1] and beta is the regression slope of that prefix.
TEST(StaticApi, BenchmarkStatisticsUseTheCommonPrefix) {
    // r is the first three elements of b, so over the common prefix they are identical:
    // correlation 1 and beta 1.
    const Vec r{0.01, 0.02, 0.03};
    const Vec b{0.01, 0.02, 0.03, -5.0, 7.0};
    EXPECT_NEAR(api::correlation(r, b), 1.0, 1e-12);
    EXPECT_NEAR(api::beta(r, b), 1.0, 1e-12);
    // Over the three common values the returns are exactly twice the benchmark, so beta is 2; the
    // trailing 9.0 is ignored.
    EXPECT_NEAR(api::beta(Vec{0.02, 0.04, 0.06, 9.0}, Vec{0.01, 0.02, 0.03}), 2.0, 1e-12);
    // The Treynor ratio uses the same prefix: mean 0.04 over beta 2 gives 0.02.
    EXPECT_NEAR(api::treynor_ratio(Vec{0.02, 0.04, 0.06, 9.0}, Vec{0.01, 0.02, 0.03}, 0.0), 0.02, 1e-14);
    // x is a prefix of y, whose extra outliers must not enter any term of the correlation.
    const Vec x{0.0, 1.0, 0.0, 1.0};
    const Vec y{0.0, 1.0, 0.0, 1.0, 100.0, -100.0, 0.0};
    const double c = api::correlation(x, y);
    EXPECT_GE(c, -1.0);
    EXPECT_LE(c, 1.0);
    EXPECT_TRUE(std::isnan(api::information_ratio(x, y)));  // identical prefixes: no tracking error
}

TEST(StaticApi, TotalOrderSort) {
    // Negating a quiet NaN sets its sign bit, which the sort places below -inf.
    const double neg_nan = -kNaN;
    ASSERT_TRUE(std::signbit(neg_nan));
    const auto s = api::sorted_total_order(Vec{kNaN, 0.0, -0.0, kInf, neg_nan, -kInf, 1.0});
    ASSERT_EQ(s.size(), 7u);
    EXPECT_TRUE(std::isnan(s[0]) && std::signbit(s[0]));
    EXPECT_EQ(s[1], -kInf);
    EXPECT_TRUE(s[2] == 0.0 && std::signbit(s[2]));
    EXPECT_TRUE(s[3] == 0.0 && !std::signbit(s[3]));
    EXPECT_EQ(s[4], 1.0);
    EXPECT_EQ(s[5], kInf);
    EXPECT_TRUE(std::isnan(s[6]) && !std::signbit(s[6]));
    // The selected order statistic is the one a full sort gives, NaNs included.
    EXPECT_EQ(api::value_at_risk(Vec{kNaN, 0.5, -0.25}, 0.5), -0.5);
    EXPECT_TRUE(std::isnan(api::value_at_risk(Vec{kNaN, 0.5, -0.25}, 0.0)));
    // At confidence 1 the index is 0, which is the negative NaN.
    EXPECT_TRUE(std::isnan(api::value_at_risk(Vec{neg_nan, 0.5, -0.25}, 1.0)));
}

// Large inputs select the order statistic through a histogram of key buckets; it must be the
// element a full sort by the total order puts at that index, ties, signed zeros and NaNs included.
TEST(StaticApi, ValueAtRiskOfLargeInputsMatchesAFullSort) {
    // 200'000 values from a xorshift generator, each a multiple of 1e-4 in [-0.1, 0.1].
    Vec r(200'000);
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < r.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        r[i] = static_cast<double>(static_cast<std::int64_t>(x % 2001) - 1000) * 1e-4;  // many ties, zeros
    }
    // Every 997th value becomes -0.0, tying with the +0.0 values from the generator.
    for (std::size_t i = 0; i < r.size(); i += 997) r[i] = -0.0;
    // Written after the loop: both NaN signs and -inf, which the total order places at the very
    // ends.
    r[5] = kNaN;
    r[6] = -kNaN;
    r[7] = -kInf;
    const auto sorted = api::sorted_total_order(r);
    for (double c : {0.95, 0.99, 0.5, 0.0, 1.0, 0.999999, 0.000001}) {
        // The same index as the tail rule for these confidences, all in [0, 1]: floor(n * (1 -
        // c)), clamped to n - 1.
        const std::size_t k = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(r.size()) * (1 - c))),
                                       r.size() - 1);
        const double v = api::value_at_risk(r, c);
        const double e = -sorted[k];
        // Compared by bits, so a zero's sign and a NaN must match the full sort.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(e)) << "confidence " << c;
    }
    // A constant input: every order statistic is 0.25, so VaR is -0.25.
    const Vec same(100'000, 0.25);
    EXPECT_EQ(api::value_at_risk(same, 0.95), -0.25);
}

}  // namespace
