/*
 * Stores value series stamped with increasing instants and an optional fixed sampling, turns
 * prices into returns, resamples by linear interpolation and computes rolling statistics. Each
 * statistic runs through prepare, which validates the view's series, requires its declared
 * sampling to equal the step, builds the series to compute on and asks rolling_windows for the
 * window length k. fill_windows then pushes one result per window of k consecutive values, stamped
 * with the window's last timestamp. Step and window arithmetic uses whole milliseconds in 128-bit
 * integers, while annualising uses whole seconds against a 365-day year. resample and
 * resample_window share interpolate and the same grid of targets: the first timestamp plus whole
 * steps.
 */
#include "statistics/timeseries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/invariant.hpp"
#include "statistics/static_api.hpp"

namespace kelvara::statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kNegativeSampling = "Invalid negative sampling";
constexpr const char* kSubMillisecondStep = "sampling period must be at least one millisecond";
constexpr const char* kNegativeWindow = "rolling window duration must not be negative";
constexpr const char* kOutsideDates = "timestamp outside the representable dates";
constexpr const char* kSpanTooLong = "resampling span exceeds 2147483646 sampling periods";
constexpr const char* kInstantOverflow = "`DateTime + TimeDelta` overflowed";

// 128 bits so that a 64-bit seconds count multiplied by 1000 or by 1e9 cannot overflow.
__extension__ using Int128 = __int128;

// Milliseconds of a duration, truncated toward zero.
Int128 milliseconds(TimeDelta d) {
    // With negative seconds and a nonzero nanosecond part, the part is moved one second down so
    // that it carries the duration's sign next to truncated_seconds; division by 1e6 then
    // truncates toward zero as the seconds do.
    const bool borrow = d.seconds() < 0 && d.subsec_nanos() != 0;
    const Int128 sub = borrow ? static_cast<Int128>(d.subsec_nanos()) - 1'000'000'000 : d.subsec_nanos();
    return static_cast<Int128>(d.truncated_seconds()) * 1000 + sub / 1'000'000;
}

// Text of an optional step for the "Cheating sampling" message: "None", or the seconds and
// nanoseconds.
std::string diagnostic(const std::optional<TimeDelta>& step) {
    if (!step) return "None";
    return fmt::format("Some({} s, {} ns)", step->seconds(), step->subsec_nanos());
}

// A step that the millisecond arithmetic of windows and resampling can divide by.
Result<void> check_step(TimeDelta step) {
    // Non-positive steps fail first. A positive step under one millisecond would make
    // milliseconds(step) 0, and it is the divisor in resample, check_resample and rolling_windows.
    if (!step.is_positive()) return fail(kNegativeSampling);
    if (milliseconds(step) < 1) return fail(kSubMillisecondStep);
    return {};
}

// Fractions are dropped: 1.9 s counts as 1, and anything under a second counts as 0.
double whole_seconds(TimeDelta d) { return static_cast<double>(d.truncated_seconds()); }

// The value at `target` from the last point `lo` at or before it and the one after it.
double interpolate(std::span<const Instant> t, std::span<const double> v, std::size_t lo, Instant target) {
    // Precondition: when t[lo] differs from target, lo + 1 is a valid index, because the callers
    // only ask for targets up to the last timestamp.
    if (t[lo] == target) return v[lo];
    // t[lo] < target < t[lo + 1]
    const double dx = whole_seconds(target - t[lo]);
    const double span = whole_seconds(t[lo + 1] - t[lo]);
    // Whole seconds for both distances: points at 0 s (10) and 10 s (20) give 14 at 4 s, and also
    // at 4.5 s because the half second is dropped.
    if (span > 0.0) return v[lo] + (v[lo + 1] - v[lo]) * dx / span;
    // Neighbours less than a second apart: the fraction in nanoseconds.
    const auto ns = [](TimeDelta d) {
        return static_cast<double>(d.seconds()) * 1e9 + static_cast<double>(d.subsec_nanos());
    };
    return v[lo] + (v[lo + 1] - v[lo]) * ns(target - t[lo]) / ns(t[lo + 1] - t[lo]);
}

// Drawdown of a price window: the smallest (x - peak) / peak after the first value, the peak
// starting at the first value; 0 for a single value.
double window_drawdown(std::span<const double> w) {
    // Example: [100, 120, 90] raises the peak to 120 (drawdown 0) and then gives (90 - 120) / 120
    // = -0.25.
    if (w.size() <= 1) return 0.0;
    double peak = w[0];
    double lowest = kNaN;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const double x = w[i];
        // Only a NaN first value leaves the peak NaN, and the next value replaces it. lowest
        // starts as NaN so that the first drawdown is always taken, and later NaN drawdowns never
        // win the comparison.
        if (x > peak || std::isnan(peak)) peak = x;
        const double dd = (x - peak) / peak;
        if (std::isnan(lowest) || dd < lowest) lowest = dd;
    }
    return lowest;
}

// Compounded growth of a returns window: [0.1, -0.05] gives 1.1 × 0.95 = 1.045, and an empty
// window gives 1.
double window_growth(std::span<const double> w) {
    double g = 1.0;
    for (double x : w) g *= 1.0 + x;
    return g;
}

// Growth raised to one over the window length in years: 1.045 over 15,768,000 s (half a year)
// gives 1.045² - 1 = 0.092025.
double annualize(double growth, TimeDelta window) {
    return std::pow(growth, 1.0 / (whole_seconds(window) / kSecondsPerYear)) - 1.0;
}

// Runs `point(j, window_values)` for each window j of k values and pushes the results.
template <class F>
SingleTimeseries fill_windows(SingleTimeseries out, const SingleTimeseries& on, std::size_t k, F point) {
    const auto values = on.values();
    const auto stamps = on.timestamps();
    // With 5 values and k = 3 this yields windows j = 0, 1 and 2, stamped with the 3rd, 4th and
    // 5th timestamps. k must be at least 1, which the statistics ensure by returning early when k
    // is 0.
    for (std::size_t j = 0; j + k <= values.size(); ++j) {
        out.push(stamps[j + k - 1], point(j, values.subspan(j, k)));
    }
    return out;
}

// validate, check_sampling, to_series and rolling_windows: the common opening of a statistic.
struct Prepared {
    // Keeps the computed series alive while fill_windows reads spans of its values.
    SeriesRef series;
    SingleTimeseries out;
    std::size_t k;
};
// The sampling is checked on the underlying series before to_series runs. rolling_windows then
// sizes the result from the series the statistic actually uses, which is one point shorter for
// returns.
Result<Prepared> prepare(const TimeseriesView& view, TimeDelta step, TimeDelta window) {
    if (auto ok = view.validate(); !ok) return std::unexpected(ok.error());
    if (auto ok = view.check_sampling(step); !ok) return std::unexpected(ok.error());
    auto series = view.to_series();
    if (!series) return std::unexpected(series.error());
    auto windows = timeseries::rolling_windows(**series, step, window);
    if (!windows) return std::unexpected(windows.error());
    return Prepared{std::move(*series), std::move(windows->first), windows->second};
}

}  // namespace

// --- SingleTimeseries ---

Result<SingleTimeseries> SingleTimeseries::create(std::vector<Instant> timestamps, std::vector<double> values,
                                                  std::optional<TimeDelta> sampling) {
    // The positive-step test comes first because validate only compares a declared sampling with
    // the gaps, and it accepts any step for fewer than two points.
    if (sampling && !sampling->is_positive()) return fail(kNegativeSampling);
    SingleTimeseries s;
    s.sampling_ = sampling;
    s.timestamps_ = std::move(timestamps);
    s.values_ = std::move(values);
    if (auto ok = s.validate(); !ok) return std::unexpected(ok.error());
    return s;
}

Result<SingleTimeseries> SingleTimeseries::with_capacity(std::optional<TimeDelta> sampling, std::size_t capacity) {
    if (sampling && !sampling->is_positive()) return fail(kNegativeSampling);
    SingleTimeseries s;
    s.sampling_ = sampling;
    s.timestamps_.reserve(capacity);
    s.values_.reserve(capacity);
    return s;
}

Result<void> SingleTimeseries::validate() const {
    if (values_.size() != timestamps_.size()) {
        return fail(fmt::format("Length integrity failed, values: {}, timestamps: {}", values_.size(),
                                timestamps_.size()));
    }
    for (std::size_t i = 1; i < timestamps_.size(); ++i) {
        if (!(timestamps_[i - 1] < timestamps_[i])) return fail("Timestamps should be in increasing order");
    }
    // The timestamps are strictly increasing at this point, so checking the first and the last
    // covers all of them.
    if (!timestamps_.empty() && (!timestamps_.front().within_dates() || !timestamps_.back().within_dates())) {
        return fail(kOutsideDates);
    }
    if (!sampling_) return {};
    std::optional<TimeDelta> computed;
    // computed keeps the common gap only if every gap matches the first one. For example, gaps of
    // 60, 60 and 61 s leave it empty, and the message then says "computed as None".
    if (timestamps_.size() >= 2) {
        computed = timestamps_[1] - timestamps_[0];
        for (std::size_t i = 2; i < timestamps_.size(); ++i) {
            if (timestamps_[i] - timestamps_[i - 1] != *computed) {
                computed.reset();
                break;
            }
        }
    }
    // A series with fewer than two points has no gap to compare, so any positive declared sampling
    // is accepted.
    if (computed == sampling_ || (!computed && timestamps_.size() < 2)) return {};
    return fail(fmt::format("Cheating sampling in timeseries; described as {} but computed as {}",
                            diagnostic(sampling_), diagnostic(computed)));
}

void SingleTimeseries::push(Instant timestamp, double value) {
    // Without a declared sampling nothing is checked here, neither order nor dates. With one, the
    // new stamp must be exactly one step after the last, and anything else is reported through
    // invariant_failure.
    if (sampling_ && !timestamps_.empty()) {
        const auto next = timestamps_.back().checked_add_within_dates(*sampling_);
        if (!next) invariant_failure(kInstantOverflow);
        if (*next != timestamp) invariant_failure("assertion failed: timestamp == last timestamp + sampling");
    }
    timestamps_.push_back(timestamp);
    values_.push_back(value);
}

Result<void> SingleTimeseries::set_sampling(std::optional<TimeDelta> sampling) {
    if (sampling && !sampling->is_positive()) return fail(kNegativeSampling);
    // The old sampling is restored when validate fails, so a failed call leaves the series as it
    // was. For example, declaring 30 s on a series with 60 s gaps fails and keeps the previous
    // value.
    const auto previous = sampling_;
    sampling_ = sampling;
    if (auto ok = validate(); !ok) {
        sampling_ = previous;
        return ok;
    }
    return {};
}

// --- views ---

Result<void> TimeseriesView::check_sampling(TimeDelta step) const {
    // The optional is compared exactly, so a series without a declared sampling always fails here.
    if (series_.sampling() != step) return fail("Incompatible sampling");
    return {};
}

Result<SeriesRef> ReturnsView::to_series() const {
    if (auto ok = validate(); !ok) return std::unexpected(ok.error());
    const auto v = series_.values();
    const auto t = series_.timestamps();
    std::vector<Instant> stamps;
    std::vector<double> returns;
    // Prices 100, 110 and 99 at t0, t1 and t2 give returns 0.1 and -0.1 at t1 and t2. Fewer than
    // two prices give an empty series.
    if (v.size() >= 2) {
        stamps.assign(t.begin() + 1, t.end());
        returns.resize(v.size() - 1);
        for (std::size_t i = 0; i + 1 < v.size(); ++i) returns[i] = v[i + 1] / v[i] - 1.0;
    }
    // Dropping the first timestamp keeps the remaining gaps, so the declared sampling still holds
    // and create accepts it.
    auto built = SingleTimeseries::create(std::move(stamps), std::move(returns), series_.sampling());
    if (!built) return std::unexpected(built.error());
    return SeriesRef(std::move(*built));
}

namespace timeseries {

Result<SingleTimeseries> resample(const SingleTimeseries& series, std::optional<TimeDelta> step) {
    if (step) {
        if (auto ok = check_step(*step); !ok) return std::unexpected(ok.error());
    }
    const auto t = series.timestamps();
    const auto v = series.values();
    // With no step or no values the result is a plain copy that carries the step, or none, as its
    // declared sampling.
    if (v.empty() || !step) {
        return SingleTimeseries::create({t.begin(), t.end()}, {v.begin(), v.end()}, step);
    }
    if (auto ok = series.validate(); !ok) return std::unexpected(ok.error());
    // Counts the whole steps in the span, in truncated milliseconds. A 10 s span with a 3 s step
    // gives q = 3 and targets at 0, 3, 6 and 9 s, which is q + 1 points, the size the reserves
    // below use.
    const Int128 q = milliseconds(t.back() - t.front()) / milliseconds(*step);
    if (q > 2'147'483'646) return fail(kSpanTooLong);
    std::vector<Instant> targets;
    std::vector<double> out;
    targets.reserve(static_cast<std::size_t>(q) + 1);
    out.reserve(static_cast<std::size_t>(q) + 1);
    std::size_t lo = 0;  // last input point at or before the target
    // lo only moves forward because the targets increase, so the whole pass is linear in the sizes
    // of the input and the output.
    for (Instant target = t.front(); target <= t.back();) {
        while (lo + 1 < t.size() && t[lo + 1] <= target) ++lo;
        targets.push_back(target);
        out.push_back(interpolate(t, v, lo, target));
        const auto next = target.checked_add_within_dates(*step);
        if (!next) break;  // past the last representable date, so past the last timestamp too
        target = *next;
    }
    return SingleTimeseries::create(std::move(targets), std::move(out), step);
}

Result<void> check_resample(std::span<const Instant> t, TimeDelta step) {
    if (auto ok = check_step(step); !ok) return ok;
    // An empty series passes once the step itself is valid.
    if (t.empty()) return {};
    if (milliseconds(t.back() - t.front()) / milliseconds(step) > 2'147'483'646) return fail(kSpanTooLong);
    return {};
}

Result<SingleTimeseries> resample_window(std::span<const Instant> t, std::span<const double> v, TimeDelta step,
                                         Instant begin, Instant end) {
    auto out = SingleTimeseries::with_capacity(step, 0);
    if (!out) return std::unexpected(out.error());
    // The result carries the declared step even when it is empty.
    if (t.empty() || end < begin) return out;
    // The targets run t0, t0 + step, … up to the last point; keep those within [begin, end].
    const Instant last = end < t.back() ? end : t.back();
    if (last < t.front()) return out;
    const auto nanos = [](TimeDelta d) {
        return static_cast<Int128>(d.seconds()) * 1'000'000'000 + static_cast<Int128>(d.subsec_nanos());
    };
    const Int128 step_ns = nanos(step);
    Int128 k = 0;  // the first target at or after `begin`
    if (t.front() < begin) {
        const Int128 gap = nanos(begin - t.front());
        // Ceiling of gap / step: with t0 = 0, a 3 s step and begin at 7 s, 7 / 3 is 2 remainder 1,
        // so k = 3 and the first target is 9 s, the same grid point resample reaches.
        k = gap / step_ns + (gap % step_ns != 0 ? 1 : 0);
    }
    const Int128 first_ns = k * step_ns;
    const auto first_offset = TimeDelta::from_parts(static_cast<std::int64_t>(first_ns / 1'000'000'000),
                                                    static_cast<std::uint32_t>(first_ns % 1'000'000'000));
    auto first = t.front().checked_add_within_dates(first_offset);
    if (!first || last < *first) return out;
    // The input points from the last one at or before the first target on.
    std::size_t lo = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), *first) - t.begin()) - 1;
    std::vector<Instant> targets;
    std::vector<double> values;
    for (Instant target = *first; target <= last;) {
        while (lo + 1 < t.size() && t[lo + 1] <= target) ++lo;
        targets.push_back(target);
        values.push_back(interpolate(t, v, lo, target));
        const auto next = target.checked_add_within_dates(step);
        if (!next) break;
        target = *next;
    }
    return SingleTimeseries::create(std::move(targets), std::move(values), step);
}

Result<std::pair<SingleTimeseries, std::size_t>> rolling_windows(const SingleTimeseries& series, TimeDelta step,
                                                                  TimeDelta window) {
    if (auto ok = check_step(step); !ok) return std::unexpected(ok.error());
    if (window.is_negative()) return fail(kNegativeWindow);
    const Int128 step_ms = milliseconds(step);
    const Int128 window_ms = milliseconds(window);
    // Divisibility is tested in whole milliseconds: a 30-day window over a 1-day step gives k =
    // 30, while a 36-hour window over a 1-day step fails.
    if (window_ms % step_ms != 0) return fail("rolling window duration must be an exact number of sampling period");
    const Int128 k = window_ms / step_ms;
    const std::size_t n = series.len();
    // With fewer points than one window, the result is empty and k is 0, so callers return it as
    // it is.
    if (static_cast<Int128>(n) < k) {
        auto empty = SingleTimeseries::with_capacity(step, 0);
        if (!empty) return std::unexpected(empty.error());
        return std::pair{std::move(*empty), std::size_t{0}};
    }
    // A zero window gives one NaN per timestamp, also returned as it is through k = 0.
    if (k == 0) {
        const auto t = series.timestamps();
        auto nan = SingleTimeseries::create({t.begin(), t.end()}, std::vector<double>(n, kNaN), step);
        if (!nan) return std::unexpected(nan.error());
        return std::pair{std::move(*nan), std::size_t{0}};
    }
    const auto kk = static_cast<std::size_t>(k);
    // n - k + 1 is the number of windows fill_windows will push.
    auto out = SingleTimeseries::with_capacity(step, n - kk + 1);
    if (!out) return std::unexpected(out.error());
    return std::pair{std::move(*out), kk};
}

Result<SingleTimeseries> volatility(const TimeseriesView& view, TimeDelta step, TimeDelta window) {
    auto p = prepare(view, step, window);
    if (!p) return std::unexpected(p.error());
    if (p->k == 0) return std::move(p->out);
    // Dividing the per-period volatility by the square root of the step in years annualises it. A
    // daily step gives a scale of √(1/365) ≈ 0.0523, which is a factor of about 19.1.
    const double scale = std::sqrt(whole_seconds(step) / kSecondsPerYear);
    return fill_windows(std::move(p->out), *p->series, p->k, [&](std::size_t, std::span<const double> w) {
        return w.size() < 2 ? kNaN : static_api::volatility(w) / scale;
    });
}

Result<SingleTimeseries> annualized_return(const TimeseriesView& view, TimeDelta step, TimeDelta window) {
    // Unlike the other statistics, this skips prepare's validate and check_sampling and goes
    // straight to to_series and rolling_windows.
    auto series = view.to_series();
    if (!series) return std::unexpected(series.error());
    auto windows = rolling_windows(**series, step, window);
    if (!windows) return std::unexpected(windows.error());
    if (windows->second == 0) return std::move(windows->first);
    return fill_windows(std::move(windows->first), **series, windows->second,
                        [&](std::size_t, std::span<const double> w) { return annualize(window_growth(w), window); });
}

Result<SingleTimeseries> sharpe_ratio(const TimeseriesView& view, TimeDelta step, TimeDelta window, double rate) {
    auto p = prepare(view, step, window);
    if (!p) return std::unexpected(p.error());
    if (p->k == 0) return std::move(p->out);
    const double scale = std::sqrt(whole_seconds(step) / kSecondsPerYear);
    return fill_windows(std::move(p->out), *p->series, p->k, [&](std::size_t, std::span<const double> w) {
        // Annualised return less the rate, over annualised volatility. A window of one return has
        // no volatility and gives NaN.
        if (w.size() < 2) return kNaN;
        const double a = annualize(window_growth(w), window);
        return (a - rate) / (static_api::volatility(w) / scale);
    });
}

Result<SingleTimeseries> sortino_ratio(const TimeseriesView& view, TimeDelta step, TimeDelta window,
                                       double target_rate) {
    auto p = prepare(view, step, window);
    if (!p) return std::unexpected(p.error());
    if (p->k == 0) return std::move(p->out);
    const double period = whole_seconds(step) / kSecondsPerYear;
    // The target annual rate scaled down to one step: 0.0365 with a daily step gives a threshold
    // of 0.0001 per period.
    const double threshold = target_rate * period;
    const double scale = std::sqrt(period);
    return fill_windows(std::move(p->out), *p->series, p->k, [&](std::size_t, std::span<const double> w) {
        double s = -0.0;
        for (double x : w) {
            const double d = x - threshold;
            // Only shortfalls below the threshold count. NaN is kept, so a NaN input yields a NaN
            // ratio.
            const double low = d < 0.0 || std::isnan(d) ? d : 0.0;
            s += low * low;
        }
        const double downside = std::sqrt(s / static_cast<double>(w.size())) / scale;
        // With no shortfall at all the downside is 0, and the ratio is reported as 0 instead of
        // being divided.
        if (downside < 1e-12) return 0.0;
        return (annualize(window_growth(w), window) - target_rate) / downside;
    });
}

Result<SingleTimeseries> max_drawdown(const TimeseriesView& view, TimeDelta step, TimeDelta window) {
    auto p = prepare(view, step, window);
    if (!p) return std::unexpected(p.error());
    if (p->k == 0) return std::move(p->out);
    return fill_windows(std::move(p->out), *p->series, p->k,
                        [](std::size_t, std::span<const double> w) { return window_drawdown(w); });
}

Result<SingleTimeseries> calmar_ratio(const PriceAndReturnsView& view, TimeDelta step, TimeDelta window,
                                      double rate) {
    auto p = prepare(view, step, window);
    if (!p) return std::unexpected(p.error());
    if (p->k == 0) return std::move(p->out);
    // Returns window j holds the returns of prices j .. j + k.
    const auto prices = view.as_prices().to_series();
    if (!prices) return std::unexpected(prices.error());
    const auto price_values = (*prices)->values();
    const std::size_t k = p->k;
    return fill_windows(std::move(p->out), *p->series, k, [&](std::size_t j, std::span<const double> w) {
        // Returns j .. j + k - 1 come from prices j .. j + k, so the price window has k + 1
        // values. For example, k = 3 and j = 0 use prices 0 to 3.
        const double drawdown = window_drawdown(price_values.subspan(j, k + 1));
        if (drawdown == 0.0) return kNaN;
        // The drawdown is negative, so negating it makes the denominator positive: an annual
        // return of 0.12, a rate of 0.02 and a drawdown of -0.25 give 0.4.
        return (annualize(window_growth(w), window) - rate) / -drawdown;
    });
}

}  // namespace timeseries

}  // namespace kelvara::statistics
