// Cross-check against tests/data/stats_cases.txt, written by tests/data/gen_stats_cases.py with
// numpy/scipy from the statistics' definitions (see that script for the line formats).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "statistics/metric_function.hpp"
#include "statistics/static_api.hpp"
#include "statistics/timeseries.hpp"

namespace {

namespace api = kelvara::statistics::static_api;
using kelvara::statistics::Instant;
using kelvara::statistics::SingleTimeseries;
using kelvara::statistics::TimeDelta;
using Vec = std::vector<double>;

// The source line number is kept so that a failure can point back into stats_cases.txt.
struct Case {
    int line;
    std::string name;
    std::vector<std::string> text;  // the raw fields after the name
    std::vector<Vec> nums;          // the same fields read as numbers (empty for a non-numeric field)
};

// Splits the field on whitespace and reads each token with strtod, which also accepts "nan" and
// "inf". A token with characters left over records a failure, but its leading numeric part is
// still added. An empty field gives an empty vector.
Vec parse_numbers(const std::string& field) {
    Vec out;
    std::istringstream in(field);
    std::string tok;
    while (in >> tok) {
        char* end = nullptr;
        out.push_back(std::strtod(tok.c_str(), &end));
        if (*end != '\0') ADD_FAILURE() << "bad number " << tok;
    }
    return out;
}

// Skips blank lines and lines starting with '#'. The name is the text before the first '|', and
// every later '|' starts a new field. For example, "mean|1 2 3|2" gives the name "mean", text {"1
// 2 3", "2"} and nums {{1, 2, 3}, {2}}. If the file cannot be opened, a failure is recorded and no
// cases are returned.
std::vector<Case> load() {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/stats_cases.txt");
    EXPECT_TRUE(in.good()) << "cannot open stats_cases.txt";
    std::vector<Case> cases;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        if (line.empty() || line[0] == '#') continue;
        Case c{no, {}, {}, {}};
        std::size_t at = line.find('|');
        c.name = line.substr(0, at);
        while (at != std::string::npos) {
            const std::size_t next = line.find('|', at + 1);
            // The length next - at - 1 leaves out both separators. For the last field, npos takes
            // the rest of the line.
            c.text.push_back(line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
            at = next;
        }
        const bool named = c.name == "window" || c.name == "rolling" || c.name == "resampled";  // field 0 names a function
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            // text and nums always have the same length, so a field index means the same field in
            // both.
            c.nums.push_back(named && i == 0 ? Vec{} : parse_numbers(c.text[i]));
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// 1e-12 relative, 1e-12 absolute near 0; NaN only matches NaN, infinities match exactly.
bool close(double actual, double expected) {
    if (std::isnan(expected)) return std::isnan(actual);
    if (std::isinf(expected)) return actual == expected;
    // The tolerance grows with large expected values: an expected 1000 allows 1e-9, while an
    // expected 0.5 allows 1e-12.
    return std::fabs(actual - expected) <= 1e-12 * std::max(1.0, std::fabs(expected));
}

::testing::AssertionResult same(const Vec& actual, const Vec& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "length " << actual.size() << ", expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!close(actual[i], expected[i])) {
            // The hexfloat form shows the exact bits, so a difference in the last place is visible
            // even when the decimal forms print alike.
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << actual[i] << " (" << std::hexfloat << actual[i] << std::defaultfloat
                   << "), expected " << expected[i] << " (" << std::hexfloat << expected[i] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

using Unary = double (*)(api::Values);
using WithScalar = double (*)(api::Values, double);
using Pair = double (*)(api::Values, api::Values);

// The three tables group functions by signature, so run can call each one with its fields in the
// same pattern: the values, then a scalar or a second series, then the expected result.
const std::map<std::string, Unary> kUnary{
    {"mean", api::mean},
    {"volatility", api::volatility},
    {"sample_std", api::sample_std},
    {"skewness", api::skewness},
    {"kurtosis", api::kurtosis},
    {"ulcer_index", api::ulcer_index},
    {"max_drawdown", api::max_drawdown},
    {"last_drawdown", api::last_drawdown},
    {"recovery_factor", api::recovery_factor},
    {"profit_factor", api::profit_factor},
    {"win_rate", api::win_rate},
    {"standard_error", api::standard_error},
    {"effective_sample_size", api::effective_sample_size},
};
const std::map<std::string, WithScalar> kWithScalar{
    {"sharpe_ratio", api::sharpe_ratio},   {"sortino_ratio", api::sortino_ratio},
    {"annualized_return", api::annualized_return}, {"calmar_ratio", api::calmar_ratio},
    {"omega_ratio", api::omega_ratio},     {"pain_ratio", api::pain_ratio},
    {"value_at_risk", api::value_at_risk}, {"cvar", api::cvar},
    {"prob_above", api::prob_above},       {"prob_below", api::prob_below},
};
const std::map<std::string, Pair> kPair{
    {"excess_return", api::excess_return},   {"tracking_error", api::tracking_error},
    {"information_ratio", api::information_ratio}, {"beta", api::beta},
    {"correlation", api::correlation},       {"upside_capture", api::upside_capture},
    {"downside_capture", api::downside_capture},
};

// The order here must match the field order in the data file. The count is cast to double so it
// can be compared like the other values.
std::vector<double> summary_fields(const api::DistributionSummary& s) {
    return {static_cast<double>(s.count), s.min, s.p01, s.p05, s.p10, s.p25, s.p50, s.p75, s.p90, s.p95,
            s.p99, s.max, s.mean, s.std, s.iqr, s.mad, s.skewness, s.kurtosis, s.cv};
}

// Fractional seconds are truncated. at_day truncates to whole days and then multiplies by 86400.
Instant at_seconds(double s) { return Instant::from_unix(static_cast<std::int64_t>(s)); }
Instant at_day(double d) { return Instant::from_unix(static_cast<std::int64_t>(d) * 86'400); }
const TimeDelta kDay = TimeDelta::from_seconds(86'400);

// Timestamps are consecutive days from unix time 0, with one-day sampling, so rolling results can
// be mapped back to day indices.
SingleTimeseries daily(const Vec& values) {
    std::vector<Instant> t;
    for (std::size_t i = 0; i < values.size(); ++i) t.push_back(at_day(static_cast<double>(i)));
    return SingleTimeseries::create(t, values, kDay).value();
}

// Runs one case; returns the actual and expected result vectors.
std::pair<Vec, Vec> run(const Case& c) {
    const auto& a = c.nums;
    // Field 0 holds the input values. A scalar argument is the first number of its field, read
    // with at() so that an empty field throws instead of reading out of range.
    if (auto it = kUnary.find(c.name); it != kUnary.end()) return {{it->second(a[0])}, a[1]};
    if (auto it = kWithScalar.find(c.name); it != kWithScalar.end()) return {{it->second(a[0], a[1].at(0))}, a[2]};
    if (auto it = kPair.find(c.name); it != kPair.end()) return {{it->second(a[0], a[1])}, a[2]};
    if (c.name == "treynor_ratio") return {{api::treynor_ratio(a[0], a[1], a[2].at(0))}, a[3]};
    if (c.name == "returns") return {api::returns(a[0]), a[1]};
    if (c.name == "running_mean") return {api::running_mean(a[0]), a[1]};
    if (c.name == "running_stderr") return {api::running_stderr(a[0]), a[1]};
    if (c.name == "confidence_interval_95") {
        const auto [lo, hi] = api::confidence_interval_95(a[0]);
        return {{lo, hi}, a[1]};
    }
    if (c.name == "moment_match") return {api::moment_match(a[0], a[1].at(0), a[1].at(1)), a[2]};
    if (c.name == "antithetic_estimator") {
        auto r = api::antithetic_estimator(a[0], a[1]);
        // Extra scalars are appended to the result vector, and the expected fields are joined the
        // same way, so a single comparison covers them all.
        r.averaged_values.push_back(r.variance_reduction_pct);
        Vec e = a[2];
        e.push_back(a[3].at(0));
        return {r.averaged_values, e};
    }
    if (c.name == "control_variate_adjust") {
        auto r = api::control_variate_adjust(a[0], a[1], a[2].at(0));
        r.adjusted_values.push_back(r.beta);
        r.adjusted_values.push_back(r.r_squared);
        Vec e = a[3];
        e.insert(e.end(), a[4].begin(), a[4].end());
        return {r.adjusted_values, e};
    }
    if (c.name == "normal_quantile") return {{api::normal_quantile(a[0].at(0))}, a[1]};
    if (c.name == "cornish_fisher_z") return {{api::cornish_fisher_z(a[0].at(0), a[0].at(1), a[0].at(2))}, a[1]};
    if (c.name == "cornish_fisher_var") {
        const auto& p = a[0];
        return {{api::cornish_fisher_var(p.at(0), p.at(1), p.at(2), p.at(3), p.at(4))}, a[1]};
    }
    if (c.name == "quantile") {
        Vec out;
        for (double p : a[1]) out.push_back(api::quantile(a[0], p));
        return {out, a[2]};
    }
    if (c.name == "percentile_summary") return {summary_fields(api::percentile_summary(a[0])), a[1]};
    if (c.name == "resample") {
        std::vector<Instant> t;
        for (double s : a[0]) t.push_back(at_seconds(s));
        const auto series = SingleTimeseries::create(t, a[1], std::nullopt).value();
        const auto r = kelvara::statistics::timeseries::resample(series, TimeDelta::from_seconds(
                                                                          static_cast<std::int64_t>(a[2].at(0))));
        // The resampled timestamps come first and then the values, compared against expected
        // fields 3 and 4 joined in that order.
        EXPECT_TRUE(r.has_value()) << r.error().message();
        Vec out;
        for (const auto& ts : r->timestamps()) out.push_back(static_cast<double>(ts.unix_seconds()));
        out.insert(out.end(), r->values().begin(), r->values().end());
        Vec e = a[3];
        e.insert(e.end(), a[4].begin(), a[4].end());
        return {out, e};
    }
    if (c.name == "window") {
        // The function is looked up by the name in text field 0, which load left unparsed.
        const auto f = kelvara::statistics::metric_function(c.text[0]);
        EXPECT_TRUE(f.has_value());
        const auto r = f->implementation(daily(a[1]));
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return {{*r}, a[2]};
    }
    if (c.name == "resampled") {
        std::vector<Instant> t;
        for (double s : a[1]) t.push_back(at_seconds(s));
        const auto history = SingleTimeseries::create(t, a[2], std::nullopt).value();
        // The irregular history is first resampled to days, and the named metric is then applied
        // to that daily series.
        const auto day = kelvara::statistics::timeseries::resample(history, kDay);
        EXPECT_TRUE(day.has_value()) << day.error().message();
        const auto r = kelvara::statistics::metric_function(c.text[0])->implementation(*day);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return {{*r}, a[3]};
    }
    if (c.name == "rolling") {
        namespace ts = kelvara::statistics::timeseries;
        const auto series = daily(a[1]);
        const TimeDelta window = TimeDelta::from_seconds(86'400 * static_cast<std::int64_t>(a[2].at(0)));
        const double rate = a[3].at(0);
        const std::string& stat = c.text[0];
        kelvara::statistics::Result<SingleTimeseries> r;
        if (stat == "volatility") r = ts::volatility(kelvara::statistics::ReturnsView(series), kDay, window);
        if (stat == "sharpe_ratio") r = ts::sharpe_ratio(kelvara::statistics::ReturnsView(series), kDay, window, rate);
        if (stat == "sortino_ratio") r = ts::sortino_ratio(kelvara::statistics::ReturnsView(series), kDay, window, rate);
        if (stat == "annualized_return") r = ts::annualized_return(kelvara::statistics::ReturnsView(series), kDay, window);
        if (stat == "max_drawdown") r = ts::max_drawdown(kelvara::statistics::PriceView(series), kDay, window);
        if (stat == "calmar_ratio") {
            r = ts::calmar_ratio(kelvara::statistics::PriceAndReturnsView(series), kDay, window, rate);
        }
        EXPECT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->sampling(), kDay);
        Vec out;
        // Unix seconds are divided by 86400, giving the day indices the data file uses.
        for (const auto& t : r->timestamps()) out.push_back(static_cast<double>(t.unix_seconds() / 86'400));
        out.insert(out.end(), r->values().begin(), r->values().end());
        Vec e = a[4];
        e.insert(e.end(), a[5].begin(), a[5].end());
        return {out, e};
    }
    // An unknown name returns two empty vectors, which compare equal, so only this failure reports
    // it.
    ADD_FAILURE() << "unknown case " << c.name;
    return {};
}

TEST(StatsCases, MatchNumpyAndScipy) {
    const auto cases = load();
    ASSERT_FALSE(cases.empty());
    std::map<std::string, int> failures;
    for (const auto& c : cases) {
        const auto [actual, expected] = run(c);
        const auto ok = same(actual, expected);
        // Because of short-circuiting, failures are counted only for cases that fail. At most
        // three per name are printed in full, and the loop below prints a total for each name.
        if (!ok && ++failures[c.name] <= 3) ADD_FAILURE() << "line " << c.line << " " << c.name << ": " << ok.message();
    }
    for (const auto& [name, count] : failures) ADD_FAILURE() << name << ": " << count << " failing cases";
}

// The rational approximation stays within its published error bound of the exact inverse.
TEST(StatsCases, NormalQuantileWithinApproximationErrorOfNdtri) {
    for (const auto& c : load()) {
        if (c.name != "normal_quantile") continue;
        const double p = c.nums[0].at(0);
        // Each p is read from field 0 and compared against the value in field 2, with an absolute
        // tolerance of 4.5e-4.
        EXPECT_NEAR(api::normal_quantile(p), c.nums[2].at(0), 4.5e-4) << "p = " << p;
    }
}

}  // namespace
