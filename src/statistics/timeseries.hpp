// Sampled time series: values stamped with UTC instants, optionally declared to be sampled at a
// fixed step; resampling to a step by linear interpolation and rolling statistics over windows of
// a fixed duration (annualised with a year of 365 days).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "instant/instant.hpp"
#include "statistics/metrics_error.hpp"

namespace kelvara::statistics {

using instant::Instant;
using instant::TimeDelta;

inline constexpr double kSecondsPerYear = 31'536'000.0;

// Invariants: as many values as timestamps, timestamps strictly increasing and within the
// calendar range of Instant::min_date()..max_date(), and a declared sampling positive and equal
// to every gap between neighbouring timestamps.
class SingleTimeseries {
public:
    SingleTimeseries() = default;

    static Result<SingleTimeseries> create(std::vector<Instant> timestamps, std::vector<double> values,
                                           std::optional<TimeDelta> sampling);
    static Result<SingleTimeseries> with_capacity(std::optional<TimeDelta> sampling, std::size_t capacity);

    // The checks of `create` after its positive-step test.
    Result<void> validate() const;
    // Appends one point. With a declared sampling the timestamp must be the last one plus the
    // sampling (a broken invariant otherwise).
    void push(Instant timestamp, double value);
    // Declares (or drops) the sampling; the series is checked again and left unchanged on error.
    Result<void> set_sampling(std::optional<TimeDelta> sampling);

    const std::optional<TimeDelta>& sampling() const { return sampling_; }
    std::span<const Instant> timestamps() const { return timestamps_; }
    std::span<const double> values() const { return values_; }
    std::size_t len() const { return values_.size(); }
    bool is_empty() const { return values_.empty(); }

private:
    std::optional<TimeDelta> sampling_;
    std::vector<Instant> timestamps_;
    std::vector<double> values_;
};

// A series borrowed from a view or built by it.
class SeriesRef {
public:
    explicit SeriesRef(const SingleTimeseries& borrowed) : ptr_(&borrowed) {}
    explicit SeriesRef(SingleTimeseries&& owned) : owned_(std::move(owned)), ptr_(nullptr) {}
    SeriesRef(SeriesRef&& other) noexcept
        : owned_(std::move(other.owned_)), ptr_(other.ptr_) {}
    SeriesRef& operator=(SeriesRef&&) = delete;
    const SingleTimeseries& operator*() const { return ptr_ != nullptr ? *ptr_ : *owned_; }
    const SingleTimeseries* operator->() const { return &**this; }

private:
    std::optional<SingleTimeseries> owned_;
    const SingleTimeseries* ptr_;
};

// What a rolling statistic reads its input through.
class TimeseriesView {
public:
    virtual ~TimeseriesView() = default;
    // The series the statistic computes on.
    virtual Result<SeriesRef> to_series() const = 0;
    virtual std::size_t len() const = 0;
    bool is_empty() const { return len() == 0; }
    virtual std::span<const Instant> timestamps() const = 0;
    // The checks of SingleTimeseries::validate on the underlying series.
    Result<void> validate() const { return series_.validate(); }
    // Fails with "Incompatible sampling" unless the underlying series declares exactly `step`.
    Result<void> check_sampling(TimeDelta step) const;

protected:
    explicit TimeseriesView(const SingleTimeseries& series) : series_(series) {}
    const SingleTimeseries& series_;
};

// The series itself (prices or levels).
class PriceView : public TimeseriesView {
public:
    explicit PriceView(const SingleTimeseries& series) : TimeseriesView(series) {}
    Result<SeriesRef> to_series() const override { return SeriesRef(series_); }
    std::size_t len() const override { return series_.len(); }
    std::span<const Instant> timestamps() const override { return series_.timestamps(); }
};

// Simple returns v[i+1] / v[i] - 1, each stamped with the later of its two timestamps.
class ReturnsView : public TimeseriesView {
public:
    explicit ReturnsView(const SingleTimeseries& series) : TimeseriesView(series) {}
    Result<SeriesRef> to_series() const override;
    std::size_t len() const override { return series_.len() < 2 ? 0 : series_.len() - 1; }
    std::span<const Instant> timestamps() const override {
        return series_.len() < 2 ? std::span<const Instant>() : series_.timestamps().subspan(1);
    }
};

// Prices and the returns they give, for the Calmar ratio.
class PriceAndReturnsView : public ReturnsView {
public:
    explicit PriceAndReturnsView(const SingleTimeseries& series) : ReturnsView(series) {}
    ReturnsView as_returns() const { return ReturnsView(series_); }
    PriceView as_prices() const { return PriceView(series_); }
};

namespace timeseries {

// Resamples to `step` by linear interpolation between the last point at or before each target
// instant and the first at or after it; the targets run from the first timestamp by whole steps
// up to the last timestamp. Without a step: a copy without declared sampling.
Result<SingleTimeseries> resample(const SingleTimeseries& series, std::optional<TimeDelta> step);

// The checks `resample` makes of a step over points spanning first..last: a positive step of at
// least one millisecond, and at most 2,147,483,646 steps between the first and the last point.
Result<void> check_resample(std::span<const Instant> timestamps, TimeDelta step);

// The points of `resample(series, step)` with begin <= timestamp <= end, with the declared step,
// computed from the input points around that span only: the same values bit for bit. The
// timestamps must be strictly increasing and within the representable dates, and the step must
// pass `check_resample`.
Result<SingleTimeseries> resample_window(std::span<const Instant> timestamps, std::span<const double> values,
                                         TimeDelta step, Instant begin, Instant end);

// The prepared result of a rolling statistic and the number k of points per window (0 when the
// prepared series is already the result).
Result<std::pair<SingleTimeseries, std::size_t>> rolling_windows(const SingleTimeseries& series, TimeDelta step,
                                                                  TimeDelta window);

Result<SingleTimeseries> volatility(const TimeseriesView& view, TimeDelta step, TimeDelta window);
Result<SingleTimeseries> annualized_return(const TimeseriesView& view, TimeDelta step, TimeDelta window);
Result<SingleTimeseries> sharpe_ratio(const TimeseriesView& view, TimeDelta step, TimeDelta window, double rate);
Result<SingleTimeseries> sortino_ratio(const TimeseriesView& view, TimeDelta step, TimeDelta window,
                                       double target_rate);
// 0 or negative: -0.25 for a fall of 25 %.
Result<SingleTimeseries> max_drawdown(const TimeseriesView& view, TimeDelta step, TimeDelta window);
// Annualised return of each returns window over the maximum drawdown of the prices those returns
// come from (the window's first price included); NaN when those prices never fall.
Result<SingleTimeseries> calmar_ratio(const PriceAndReturnsView& view, TimeDelta step, TimeDelta window,
                                      double rate);

}  // namespace timeseries

}  // namespace kelvara::statistics
