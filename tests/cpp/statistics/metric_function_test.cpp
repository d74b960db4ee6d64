// The window functions of the condition language: the table, the plain reductions' edge cases and
// the time-aware functions over daily series. Random series are cross-checked in cases_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/invariant.hpp"
#include "statistics/metric_function.hpp"

namespace {

using namespace kelvara::statistics;
using Vec = std::vector<double>;
// Quiet NaN used as an expected value; because NaN never compares equal, rows that expect it are
// checked with std::isnan instead of equality.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One day as a TimeDelta: the default sampling period of every test series, which the functions
// marked as daily sampled require.
const TimeDelta kDay = TimeDelta::from_seconds(86'400);

// Builds a series whose i-th value is stamped i days after the Unix epoch (i * 86'400 seconds), so
// consecutive values sit one sampling step apart; create's result is unwrapped with value(), so
// callers must pass input that create accepts.
SingleTimeseries series(const Vec& v, std::optional<TimeDelta> sampling = kDay) {
    std::vector<Instant> t;
    for (std::size_t i = 0; i < v.size(); ++i) t.push_back(Instant::from_unix(static_cast<std::int64_t>(i) * 86'400));
    return SingleTimeseries::create(t, v, sampling).value();
}

// Looks the function up by name and runs it on a day-spaced series; the lookup is unwrapped, so
// only names in the table can be passed, and std::nullopt sampling gives a series with no declared
// period.
Result<double> call(const char* name, const Vec& v, std::optional<TimeDelta> sampling = kDay) {
    return metric_function(name).value().implementation(series(v, sampling));
}

// Every name in the table with whether it needs daily sampling; the five marked true are the ones
// the Errors test expects to reject a series without a period.
TEST(MetricFunction, Table) {
    const std::vector<std::pair<const char*, bool>> names{
        {"min", false},          {"max", false},          {"sum", false},          {"mean", false},
        {"ewma", true},          {"return", false},       {"last_value", false},   {"abs_return", false},
        {"volatility", true},    {"sharpe_ratio", true},  {"calmar_ratio", true},  {"max_drawdown", true},
        {"sortino_ratio", true},
    };
    for (const auto& [name, daily] : names) {
        const auto f = metric_function(name);
        ASSERT_TRUE(f.has_value()) << name;
        EXPECT_EQ(f->needs_daily_sampling, daily) << name;
    }
    // The lookup matches exactly: a different case, an unknown name, the empty string and a
    // trailing space all fail, and the message quotes the name verbatim, e.g. "Undefined metric
    // function 'max '".
    for (const char* name : {"Mean", "median", "", "max "}) {
        const auto f = metric_function(name);
        ASSERT_FALSE(f.has_value()) << name;
        EXPECT_EQ(f.error().message(), std::string("Undefined metric function '") + name + "'");
    }
}

TEST(MetricFunction, Errors) {
    // ewma is in the table, but it answers with the same error value for an empty series and a
    // non-empty one, so the error does not depend on the data.
    for (const Vec& v : {Vec{}, Vec{1, 2, 3}}) {
        const auto r = call("ewma", v);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "function ewma not yet implemented");
    }
    // A series created with std::nullopt sampling makes each daily-sampled function return the
    // "Inconsistent sampling" error rather than a number.
    for (const char* name : {"volatility", "sharpe_ratio", "calmar_ratio", "max_drawdown", "sortino_ratio"}) {
        const auto r = call(name, {1, 2, 3}, std::nullopt);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message(), "Inconsistent sampling") << name;
    }
    // A valid series sampled below a millisecond: an error value, not a broken invariant.
    std::vector<Instant> fine;
    // Four instants half a millisecond apart: 0, 500'000, 1'000'000 and 1'500'000 nanoseconds past
    // the epoch.
    for (std::uint32_t i = 0; i < 4; ++i) fine.push_back(Instant::from_unix(0, 500'000u * i));
    // The declared period of 500'000 ns is half a millisecond, just under the one-millisecond
    // minimum the time-aware functions accept.
    const auto sub_ms = SingleTimeseries::create(fine, {1, 2, 3, 4}, TimeDelta::from_parts(0, 500'000)).value();
    for (const char* name : {"volatility", "sharpe_ratio", "calmar_ratio", "max_drawdown", "sortino_ratio"}) {
        const auto r = metric_function(name).value().implementation(sub_ms);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message(), "sampling period must be at least one millisecond") << name;
    }
}

TEST(MetricFunction, EdgeCases) {
    struct Row {
        const char* name;
        Vec values;
        double expected;
    };
    const std::vector<Row> rows{
        {"mean", {}, kNaN},
        {"last_value", {}, kNaN},
        {"min", {}, kNaN},
        {"max", {}, kNaN},
        {"max", {kNaN, 1, 2}, 2},
        {"min", {kNaN, 3, 2}, 2},
        {"max", {kNaN, kNaN}, kNaN},
        {"return", {5}, kNaN},
        {"abs_return", {5}, kNaN},
        {"return", {2, 3}, 0.5},
        {"abs_return", {3, 2}, 1},
        {"volatility", {100, 101}, kNaN},
        {"sharpe_ratio", {100, 101}, kNaN},
        {"sortino_ratio", {100, 101}, 0},
        {"max_drawdown", {100, 80, 120, 60}, -0.5},
        {"max_drawdown", {100}, 0},
        {"max_drawdown", {}, kNaN},
        {"volatility", {}, kNaN},
        {"sortino_ratio", {100}, kNaN},
        {"calmar_ratio", {100}, kNaN},
        {"calmar_ratio", {}, kNaN},
        // Never falling: no drawdown to divide by.
        {"calmar_ratio", {100, 101, 102}, kNaN},
    };
    // Every row must give a value, not an error; a NaN expectation is checked with isnan, any
    // other with exact equality. Examples: return of {2, 3} is 3 / 2 - 1 = 0.5, abs_return of {3,
    // 2} is 1, one price gives no return and so NaN, and max_drawdown of {100, 80, 120, 60} is the
    // signed fall from 120 to 60, -0.5.
    for (const auto& r : rows) {
        const auto v = call(r.name, r.values);
        ASSERT_TRUE(v.has_value()) << r.name;
        if (std::isnan(r.expected)) {
            EXPECT_TRUE(std::isnan(*v)) << r.name << " gave " << *v;
        } else {
            EXPECT_EQ(*v, r.expected) << r.name;
        }
    }
    // The sum of no values is negative zero; since -0.0 == 0.0 holds, only the sign bit tells it
    // from +0.0.
    const auto sum = call("sum", {});
    EXPECT_TRUE(*sum == 0.0 && std::signbit(*sum));  // negative zero
    // A single falling step, 100 to 99, must give a finite negative Sortino ratio, unlike the
    // single rising step above, which gives 0.
    const auto down = call("sortino_ratio", {100, 99});
    EXPECT_TRUE(std::isfinite(*down) && *down < 0);
}

// A fall between the first two values counts toward the Calmar drawdown.
TEST(MetricFunction, CalmarCountsTheFirstFall) {
    // Prices 100, 90, 95, 99 over three daily steps: total growth is 0.99, and the deepest fall is
    // 100 to 90, a drawdown of 0.1.
    const auto c = call("calmar_ratio", {100, 90, 95, 99});
    ASSERT_TRUE(c.has_value());
    // Annualized over three one-day steps: 0.99 raised to 365 / 3, minus 1.
    const double annual = std::pow(0.99, 365.0 / 3) - 1;
    // Relative tolerance of 1e-12 of the expected ratio.
    EXPECT_NEAR(*c, annual / 0.1, 1e-12 * std::fabs(annual / 0.1));
}

// The window of a time-aware function is its step times a 32-bit factor, checked.
TEST(TimeDelta, CheckedMultiplicationAndDateRange) {
    // Half of the int64 maximum in seconds: times 2 gives max - 1, since the maximum is odd, while
    // times 3 overflows and yields no value.
    const TimeDelta huge = TimeDelta::from_seconds(std::numeric_limits<std::int64_t>::max() / 2);
    EXPECT_FALSE(huge.checked_mul(3).has_value());
    EXPECT_EQ(huge.checked_mul(2), TimeDelta::from_seconds(std::numeric_limits<std::int64_t>::max() - 1));
    EXPECT_EQ(kDay.checked_mul(-2), TimeDelta::from_seconds(-172'800));
    // Nanoseconds carry into seconds: 0.6 s times 3 is 1.8 s, that is 1 s and 800'000'000 ns.
    EXPECT_EQ(TimeDelta::from_parts(0, 600'000'000).checked_mul(3), TimeDelta::from_parts(1, 800'000'000));
    // Parts keep a nonnegative nanosecond field: (-1 s, 0.5 s) is -0.5 s, and times 3 it is -1.5
    // s, stored as -2 s plus 500'000'000 ns.
    EXPECT_EQ(TimeDelta::from_parts(-1, 500'000'000).checked_mul(3), TimeDelta::from_parts(-2, 500'000'000));
    // truncated_seconds rounds toward zero: -0.5 s gives 0 and -1.5 s gives -1, not the stored
    // seconds field.
    EXPECT_EQ(TimeDelta::from_parts(-1, 500'000'000).truncated_seconds(), 0);
    EXPECT_EQ(TimeDelta::from_parts(-2, 500'000'000).truncated_seconds(), -1);
    // Years -262143 to 262142 of the proleptic Gregorian calendar.
    EXPECT_EQ(Instant::min_date().unix_seconds(), -8'334'601'228'800);
    // The latest instant is the last nanosecond of the final second of the range.
    EXPECT_EQ(Instant::max_date().unix_seconds(), 8'210'266'876'799);
    EXPECT_EQ(Instant::max_date().subsec_nanos(), 999'999'999u);
    // One nanosecond past the latest instant, or one nanosecond before the earliest, leaves the
    // range and yields no value.
    EXPECT_FALSE(Instant::max_date().checked_add_within_dates(TimeDelta::from_parts(0, 1)).has_value());
    EXPECT_EQ(Instant::min_date().checked_add_within_dates(TimeDelta::from_parts(-1, 999'999'999)), std::nullopt);
    // Inside the range the sum is exact: 0 plus -0.5 s is -1 s plus 500'000'000 ns.
    EXPECT_EQ(Instant::from_unix(0).checked_add_within_dates(TimeDelta::from_parts(-1, 500'000'000)),
              Instant::from_unix(-1, 500'000'000));
}

}  // namespace
