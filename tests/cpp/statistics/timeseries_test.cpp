// Sampled time series: construction checks and their exact messages, resampling, windows and the
// rolling statistics' edge cases. Random series are cross-checked in cases_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/invariant.hpp"
#include "statistics/timeseries.hpp"

namespace {

using namespace kelvara::statistics;
namespace ts = kelvara::statistics::timeseries;
using Vec = std::vector<double>;

const TimeDelta kDay = TimeDelta::from_seconds(86'400);
const TimeDelta kHour = TimeDelta::from_seconds(3'600);

// Whole Unix seconds with no fraction, so sec(86'400) is the start of the second day after the
// epoch.
Instant sec(std::int64_t s) { return Instant::from_unix(s); }
// Gives n instants exactly one day apart from the epoch, e.g. days(3) is 0, 86'400 and 172'800
// seconds.
std::vector<Instant> days(std::size_t n) {
    std::vector<Instant> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(sec(static_cast<std::int64_t>(i) * 86'400));
    return t;
}
// Builds a series with a declared daily sampling on days(v.size()). It unwraps the result with
// value(), so callers pass only evenly spaced, valid input.
SingleTimeseries daily(const Vec& v) { return SingleTimeseries::create(days(v.size()), v, kDay).value(); }

template <class T>
std::string error_of(const Result<T>& r) {
    return r.has_value() ? std::string("<no error>") : r.error().message();
}

// Each row is checked against the exact message. A declared sampling is compared with the one
// computed from the gaps: Some(step) when all gaps are equal, None when they differ.
TEST(SingleTimeseries, ConstructionErrors) {
    struct Row {
        const char* what;
        std::vector<Instant> t;
        Vec v;
        std::optional<TimeDelta> sampling;
        std::string error;  // empty: valid
    };
    // The "three values, two timestamps" row also has decreasing timestamps, so the length check
    // is shown to run before the ordering check. "equal neighbours" shows that the order must be
    // strict. A zero sampling is refused with the same message as a negative one.
    const std::vector<Row> rows{
        {"one point with a sampling", {sec(0)}, {1}, kDay, ""},
        {"two points an hour apart declared daily", {sec(0), sec(3600)}, {1, 2}, kDay,
         "Cheating sampling in timeseries; described as Some(86400 s, 0 ns) but computed as Some(3600 s, 0 ns)"},
        {"uneven gaps declared daily", {sec(0), sec(86'400), sec(3 * 86'400)}, {1, 2, 3}, kDay,
         "Cheating sampling in timeseries; described as Some(86400 s, 0 ns) but computed as None"},
        {"uneven gaps without a sampling", {sec(0), sec(86'400), sec(3 * 86'400)}, {1, 2, 3}, std::nullopt, ""},
        {"three values, two timestamps", {sec(1), sec(0)}, {1, 2, 3}, std::nullopt,
         "Length integrity failed, values: 3, timestamps: 2"},
        {"equal neighbours", {sec(0), sec(0)}, {1, 2}, std::nullopt, "Timestamps should be in increasing order"},
        {"zero sampling", {}, {}, TimeDelta(), "Invalid negative sampling"},
        {"negative sampling", {}, {}, TimeDelta::from_parts(-1, 500'000'000), "Invalid negative sampling"},
        {"beyond the last date", {sec(0), Instant::from_unix(Instant::max_date().unix_seconds() + 1)}, {1, 2},
         std::nullopt, "timestamp outside the representable dates"},
        {"before the first date", {Instant::from_unix(Instant::min_date().unix_seconds() - 1)}, {1}, std::nullopt,
         "timestamp outside the representable dates"},
        {"the last date", {Instant::max_date()}, {1}, std::nullopt, ""},
    };
    // An empty expected error means only success is asserted, and the message is printed if it
    // fails.
    for (const auto& r : rows) {
        const auto s = SingleTimeseries::create(r.t, r.v, r.sampling);
        if (r.error.empty()) {
            EXPECT_TRUE(s.has_value()) << r.what << ": " << error_of(s);
        } else {
            EXPECT_EQ(error_of(s), r.error) << r.what;
        }
    }
    // with_capacity applies the same sampling check as create.
    EXPECT_EQ(error_of(SingleTimeseries::with_capacity(TimeDelta(), 4)), "Invalid negative sampling");
}

// With a declared sampling, push requires each new timestamp to be the previous one plus that
// sampling, and it throws rather than returning an error.
TEST(SingleTimeseries, PushChecksTheNextStep) {
    auto s = SingleTimeseries::with_capacity(kDay, 2).value();
    s.push(sec(0), 1);
    s.push(sec(86'400), 2);
    EXPECT_EQ(s.len(), 2u);
    // Two days after the last point under a daily sampling breaks the step, so the throw happens
    // before anything is appended.
    EXPECT_THROW(s.push(sec(3 * 86'400), 3), kelvara::InvariantViolation);
    auto edge = SingleTimeseries::with_capacity(kDay, 2).value();
    // At max_date, adding the day to compute the expected next timestamp leaves the representable
    // dates. The overflow message is therefore raised before any comparison is made.
    edge.push(Instant::max_date(), 1);
    try {
        edge.push(Instant::max_date(), 2);
        ADD_FAILURE() << "no failure";
    } catch (const kelvara::InvariantViolation& e) {
        EXPECT_STREQ(e.what(), "`DateTime + TimeDelta` overflowed");
    }
    // Without a sampling nothing is checked; declaring it afterwards checks the series.
    auto free = SingleTimeseries::with_capacity(std::nullopt, 3).value();
    for (int i = 0; i < 3; ++i) free.push(sec(i * 86'400), i);
    // set_sampling recomputes the step from the stored points: one day here, against the declared
    // hour.
    EXPECT_EQ(error_of(free.set_sampling(kHour)),
              "Cheating sampling in timeseries; described as Some(3600 s, 0 ns) but computed as Some(86400 s, 0 ns)");
    // A refused set_sampling leaves the series without a sampling.
    EXPECT_FALSE(free.sampling().has_value());
    EXPECT_TRUE(free.set_sampling(kDay).has_value());
}

// check_sampling fails unless the series has exactly the requested sampling. A series with no
// sampling fails even for the day its points are actually spaced by.
TEST(TimeseriesView, CheckSamplingAndReturns) {
    const auto unsampled = SingleTimeseries::create(days(2), {1, 2}, std::nullopt).value();
    EXPECT_EQ(error_of(PriceView(unsampled).check_sampling(kDay)), "Incompatible sampling");
    const auto s = daily({100, 80, 120});
    EXPECT_EQ(error_of(PriceView(s).check_sampling(kHour)), "Incompatible sampling");
    EXPECT_TRUE(PriceView(s).check_sampling(kDay).has_value());
    // Returns are p[i] / p[i-1] - 1, one fewer than the prices, each stamped at the later price.
    // With 100, 80, 120 this gives -0.2 at day one and 0.5 at day two, and the daily sampling is
    // kept.
    const auto r = ReturnsView(s).to_series().value();
    EXPECT_EQ(Vec(r->values().begin(), r->values().end()), (Vec{80.0 / 100 - 1, 120.0 / 80 - 1}));
    EXPECT_EQ(r->timestamps()[0], sec(86'400));
    EXPECT_EQ(r->sampling(), kDay);
    // A single price has no pair, so the returns series is empty rather than an error.
    EXPECT_TRUE(ReturnsView(daily({5})).to_series().value()->is_empty());
}

// Copies into plain vectors so EXPECT_EQ can compare and print them whole.
Vec values_of(const SingleTimeseries& s) { return {s.values().begin(), s.values().end()}; }
std::vector<std::int64_t> seconds_of(const SingleTimeseries& s) {
    std::vector<std::int64_t> out;
    for (const auto& t : s.timestamps()) out.push_back(t.unix_seconds());
    return out;
}

// Interpolation between the last point at or before each target and the first at or after it.
TEST(Resample, InterpolatesBetweenBracketingPoints) {
    // Targets start at the first timestamp and advance by step while they do not pass the last
    // one. In "two points", targets 0, 40 and 80 (120 is past 100) give 4 and 8 on the line from
    // (0, 0) to (100, 10).
    struct Row {
        const char* what;
        std::vector<std::int64_t> t;
        Vec v;
        std::int64_t step;
        std::vector<std::int64_t> out_t;
        Vec out_v;
    };
    // In "several points", the target 25 lies between (20, -100) and (30, 7): -100 + 0.5 * 107 =
    // -46.5. The earlier point (10, 100) plays no part.
    const std::vector<Row> rows{
        // At 40 s between (30 s, 9) and (60 s, 6); at 80 s between (60 s, 6) and (100 s, 10).
        {"a point between targets", {0, 30, 60, 100}, {0, 9, 6, 10}, 40, {0, 40, 80}, {0, 8, 8}},
        {"two points", {0, 100}, {0, 10}, 40, {0, 40, 80}, {0, 4, 8}},
        {"targets on input points", {0, 40, 80}, {1, 5, 3}, 40, {0, 40, 80}, {1, 5, 3}},
        {"several points between targets", {0, 10, 20, 30, 40}, {0, 100, -100, 7, 2}, 25, {0, 25}, {0, -46.5}},
        {"one point", {5}, {3}, 60, {5}, {3}},
    };
    for (const auto& r : rows) {
        std::vector<Instant> t;
        for (auto s : r.t) t.push_back(sec(s));
        const auto in = SingleTimeseries::create(t, r.v, std::nullopt).value();
        const auto out = ts::resample(in, TimeDelta::from_seconds(r.step));
        ASSERT_TRUE(out.has_value()) << r.what << ": " << error_of(out);
        EXPECT_EQ(seconds_of(*out), r.out_t) << r.what;
        EXPECT_EQ(values_of(*out), r.out_v) << r.what;
        // The output carries the step as its sampling even though the input had none.
        EXPECT_EQ(out->sampling(), TimeDelta::from_seconds(r.step)) << r.what;
    }
}

// An empty input still yields a series with the requested sampling.
TEST(Resample, EmptyOrWithoutStep) {
    const auto empty = SingleTimeseries::create({}, {}, std::nullopt).value();
    const auto r = ts::resample(empty, kDay).value();
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.sampling(), kDay);
    const auto s = daily({1, 2});
    // Without a step the values come back unchanged, but the daily sampling of the input is
    // dropped.
    const auto copy = ts::resample(s, std::nullopt).value();
    EXPECT_FALSE(copy.sampling().has_value());
    EXPECT_EQ(values_of(copy), (Vec{1, 2}));
}

// Steps and windows the millisecond arithmetic cannot divide by, negative ones, and windows that
// are not whole multiples of the step.
TEST(RollingWindows, StepAndWindowErrors) {
    // Each row hits one rule: step above zero, step of at least 1 ms, window not negative, and
    // window a whole number of steps. Here 129'600 s is one and a half days. Exactly one
    // millisecond passes.
    const auto s = daily({1, 2, 3});
    const auto one_ms = TimeDelta::from_parts(0, 1'000'000);
    struct Row {
        const char* what;
        TimeDelta step;
        TimeDelta window;
        std::string error;
    };
    const std::vector<Row> rows{
        {"zero step", TimeDelta(), kDay, "Invalid negative sampling"},
        {"negative step", TimeDelta::from_seconds(-86'400), kDay, "Invalid negative sampling"},
        {"sub-millisecond step", TimeDelta::from_parts(0, 999'999), kDay,
         "sampling period must be at least one millisecond"},
        {"negative window", kDay, TimeDelta::from_seconds(-86'400), "rolling window duration must not be negative"},
        {"a day and a half", kDay, TimeDelta::from_seconds(129'600),
         "rolling window duration must be an exact number of sampling period"},
        {"one millisecond step", one_ms, kDay, ""},
    };
    for (const auto& r : rows) {
        const auto w = ts::rolling_windows(s, r.step, r.window);
        if (r.error.empty()) {
            EXPECT_TRUE(w.has_value()) << r.what << ": " << error_of(w);
        } else {
            EXPECT_EQ(error_of(w), r.error) << r.what;
        }
    }
    // resample shares the step checks with rolling_windows, with the same messages.
    EXPECT_EQ(error_of(ts::resample(s, TimeDelta::from_parts(0, 999'999))),
              "sampling period must be at least one millisecond");
    EXPECT_EQ(error_of(ts::resample(s, TimeDelta())), "Invalid negative sampling");
    // A span of more steps than a result can hold.
    const auto wide = SingleTimeseries::create({sec(0), sec(4'000'000)}, {1, 2}, std::nullopt).value();
    EXPECT_EQ(error_of(ts::resample(wide, one_ms)), "resampling span exceeds 2147483646 sampling periods");
}

// The pair holds the windowed series and a count, called second.
TEST(RollingWindows, ShortAndZeroWindows) {
    const auto s = daily({1, 2, 3});
    // A zero window gives one NaN per input point and a count of 0.
    const auto zero = ts::rolling_windows(s, kDay, TimeDelta()).value();
    EXPECT_EQ(zero.second, 0u);
    EXPECT_EQ(zero.first.len(), 3u);
    for (double v : zero.first.values()) EXPECT_TRUE(std::isnan(v));
    const auto vol = ts::volatility(PriceView(s), kDay, TimeDelta()).value();
    EXPECT_EQ(vol.len(), 3u);
    // A four-day window over three daily points does not fit. The result is an empty series with
    // count 0 that still keeps the daily sampling.
    const auto longer = ts::rolling_windows(s, kDay, TimeDelta::from_seconds(4 * 86'400)).value();
    EXPECT_EQ(longer.second, 0u);
    EXPECT_TRUE(longer.first.is_empty());
    EXPECT_EQ(longer.first.sampling(), kDay);
    const auto k = ts::rolling_windows(s, kDay, TimeDelta::from_seconds(2 * 86'400)).value();
    EXPECT_EQ(k.second, 2u);
}

// Five prices give four returns, and a one-day window holds a single return.
TEST(RollingStatistics, EdgeCases) {
    const auto s = daily({100, 80, 120, 60, 90});
    // One value per window.
    const auto vol = ts::volatility(ReturnsView(s), kDay, kDay).value();
    const auto sharpe = ts::sharpe_ratio(ReturnsView(s), kDay, kDay, 0).value();
    EXPECT_EQ(vol.len(), 4u);
    EXPECT_EQ(sharpe.len(), 4u);
    // A single value has no spread, so volatility and Sharpe are NaN in every window.
    for (double v : vol.values()) EXPECT_TRUE(std::isnan(v));
    for (double v : sharpe.values()) EXPECT_TRUE(std::isnan(v));
    const auto sortino = ts::sortino_ratio(ReturnsView(s), kDay, kDay, 0).value();
    ASSERT_EQ(sortino.len(), 4u);
    // The first return, 80 / 100 - 1 = -0.2, is below the threshold 0, so the ratio is finite and
    // negative. The second, 0.5, gives exactly 0.
    EXPECT_TRUE(std::isfinite(sortino.values()[0]) && sortino.values()[0] < 0);
    EXPECT_EQ(sortino.values()[1], 0.0);  // a rise: no return below the threshold
    // A window without returns below the threshold gives 0.
    const auto rising = daily({1, 2, 3, 4});
    // Prices 1 to 4 give three positive returns, which fill one three-day window, so one value
    // results.
    EXPECT_EQ(values_of(ts::sortino_ratio(ReturnsView(rising), kDay, TimeDelta::from_seconds(3 * 86'400), 0).value()),
              Vec{0.0});
    // Drawdowns, 0 or negative.
    const auto dd = ts::max_drawdown(PriceView(daily({100, 80, 120, 60})), kDay, TimeDelta::from_seconds(4 * 86'400));
    // Over all four prices the worst fall is from the peak 120 to 60, a drawdown of 60 / 120 - 1 =
    // -0.5.
    EXPECT_EQ(values_of(dd.value()), Vec{-0.5});
    // Two-day windows over four prices give three windows. None of them falls, so each is 0.
    EXPECT_EQ(values_of(ts::max_drawdown(PriceView(rising), kDay, TimeDelta::from_seconds(2 * 86'400)).value()),
              (Vec{0, 0, 0}));
    // Errors of the views come first.
    const auto unsampled = SingleTimeseries::create(days(3), {1, 2, 3}, std::nullopt).value();
    // The view's sampling check fails before the step or window is looked at.
    EXPECT_EQ(error_of(ts::volatility(ReturnsView(unsampled), kDay, kDay)), "Incompatible sampling");
}

// The drawdown of a Calmar window covers every price its returns come from, the first included.
TEST(RollingStatistics, CalmarCountsTheFallFromTheFirstPrice) {
    // Three returns fill the three-day window. The total return is 99 / 100 - 1, and the fall from
    // 100 to 90 is 0.1 even though 100 is the price before the first return.
    const auto s = daily({100, 90, 95, 99});
    const auto c = ts::calmar_ratio(PriceAndReturnsView(s), kDay, TimeDelta::from_seconds(3 * 86'400), 0).value();
    ASSERT_EQ(c.len(), 1u);
    // The 0.99 growth over 3 days is raised to 365 / 3 to make it yearly, and the result is
    // divided by the 0.1 drawdown.
    const double annual = std::pow(0.99, 365.0 / 3) - 1;
    // The tolerance is relative, 1e-12 of the expected ratio.
    EXPECT_NEAR(c.values()[0], annual / 0.1, 1e-12 * std::fabs(annual / 0.1));
    // The single result is stamped at the window's last point, day three.
    EXPECT_EQ(c.timestamps()[0], sec(3 * 86'400));
    // Prices that never fall: no drawdown to divide by.
    const auto up = ts::calmar_ratio(PriceAndReturnsView(daily({1, 2, 3})), kDay, kDay, 0).value();
    for (double v : up.values()) EXPECT_TRUE(std::isnan(v));
}

// Resampling only a window's span gives the points of the whole resampling within the window, bit
// for bit, on irregular series and windows anywhere (before, across, after, reversed).
TEST(Resample, AWindowOfTheResamplingFromItsSpanAlone) {
    // A fixed seed keeps the 300 rounds the same on every run.
    std::mt19937_64 rng(34);
    for (int round = 0; round < 300; ++round) {
        std::vector<Instant> t;
        Vec v;
        // Series start within a day after 1'000'000 s and use millisecond fractions. Gaps run from
        // 1 s up to three days, and the count n can be 0.
        std::int64_t at = 1'000'000 + static_cast<std::int64_t>(rng() % 86'400);
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            t.push_back(Instant::from_unix(at, static_cast<std::uint32_t>(rng() % 1000) * 1'000'000u));
            // Dividing by 7 makes most values non-integer, so interpolation rounding matters for
            // the bit comparison.
            v.push_back(static_cast<double>(rng() % 100000) / 7.0);
            at += 1 + static_cast<std::int64_t>(rng() % (3 * 86'400));
        }
        const auto series = SingleTimeseries::create(t, v, std::nullopt).value();
        const auto whole = ts::resample(series, kDay).value();
        for (int w = 0; w < 10; ++w) {
            // begin ranges from one day before the series start to about 49 days later. end adds
            // between -1 and 19 days, so some windows are reversed and expect no points.
            const Instant begin = sec(1'000'000 - 86'400 + static_cast<std::int64_t>(rng() % (50 * 86'400)));
            const Instant end =
                begin.checked_add_within_dates(TimeDelta::from_seconds(static_cast<std::int64_t>(rng() % (20 * 86'400)) - 86'400))
                    .value();
            std::vector<Instant> want_t;
            Vec want_v;
            // The expected part is every point of the whole resampling with begin <= t <= end,
            // ends included.
            for (std::size_t i = 0; i < whole.len(); ++i) {
                if (begin <= whole.timestamps()[i] && whole.timestamps()[i] <= end) {
                    want_t.push_back(whole.timestamps()[i]);
                    want_v.push_back(whole.values()[i]);
                }
            }
            const auto part = ts::resample_window(series.timestamps(), series.values(), kDay, begin, end).value();
            ASSERT_EQ(part.sampling(), std::optional<TimeDelta>(kDay));
            ASSERT_EQ(std::vector<Instant>(part.timestamps().begin(), part.timestamps().end()), want_t);
            ASSERT_EQ(part.len(), want_v.size());
            for (std::size_t i = 0; i < want_v.size(); ++i) {
                // Comparing bit patterns makes the check exact and tells 0.0 from -0.0.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(part.values()[i]), std::bit_cast<std::uint64_t>(want_v[i]));
            }
        }
    }
}

}  // namespace
