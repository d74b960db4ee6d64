/*
 * Maps the condition language's function names to MetricFunction entries in a fixed table. The
 * plain reductions (min, max, sum, mean, return, last, abs_return) read only the values and expose
 * a span overload as well. The time-aware functions wrap one rolling statistic whose window spans
 * the whole series, so the result has at most one point. ewma is listed but always fails.
 */
#include "statistics/metric_function.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "support/invariant.hpp"

namespace kelvara::statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running extreme from the first value; a NaN extreme is replaced by the next value.
template <class Better>
Result<double> extreme(std::span<const double> v, Better better) {
    // An empty window gives NaN. The running extreme starts from the first value.
    if (v.empty()) return kNaN;
    double e = v[0];
    for (std::size_t i = 1; i < v.size(); ++i) {
        // A NaN extreme is replaced by the next value, and a later NaN never wins a comparison.
        // For example, min of {NaN, 3, 1} is 1, and min of {2, NaN} is 2.
        if (better(v[i], e) || std::isnan(e)) e = v[i];
    }
    return e;
}

Result<double> values_min(std::span<const double> v) {
    return extreme(v, [](double a, double b) { return a < b; });
}
Result<double> values_max(std::span<const double> v) {
    return extreme(v, [](double a, double b) { return a > b; });
}
Result<double> values_sum(std::span<const double> v) {
    // Starting from -0.0 makes an empty sum -0.0, not NaN. A sum of only -0.0 values also stays
    // -0.0.
    double sum = -0.0;
    for (double x : v) sum += x;
    return sum;
}
Result<double> values_mean(std::span<const double> v) {
    if (v.empty()) return kNaN;
    double sum = -0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}
Result<double> values_return(std::span<const double> v) {
    if (v.size() < 2) return kNaN;
    // This is the change relative to the first value. {100, 110} gives 0.1, and a first value of 0
    // gives an infinity or NaN.
    return (v.back() - v.front()) / v.front();
}
Result<double> values_last(std::span<const double> v) {
    if (v.empty()) return kNaN;
    return v.back();
}
Result<double> values_abs_return(std::span<const double> v) {
    if (v.size() < 2) return kNaN;
    return std::fabs(v.back() - v.front());
}

// Adapts a span reduction to the series signature, so a plain function runs the same code in both
// forms.
template <Result<double> (*F)(std::span<const double>)>
Result<double> on_series(const SingleTimeseries& s) {
    return F(s.values());
}

Result<double> fn_ewma(const SingleTimeseries&) { return fail("function ewma not yet implemented"); }

enum class Rolling { Volatility, Sharpe, Sortino, Calmar, MaxDrawdown };

// One window covering the whole series: the n - 1 returns (or the n values for the drawdown).
Result<double> time_aware(const SingleTimeseries& s, Rolling kind) {
    if (!s.sampling()) return fail("Inconsistent sampling");
    const TimeDelta step = *s.sampling();
    // The rolling statistics work in whole milliseconds: a finer step is refused with their own
    // message rather than reaching them.
    if (step.seconds() == 0 && step.subsec_nanos() < 1'000'000) {
        return fail("sampling period must be at least one millisecond");
    }
    const std::size_t n = s.len();
    // The window covers the n - 1 returns, or the n prices for the drawdown. With five daily
    // points, that is 4 days for volatility and 5 days for max_drawdown. An empty series gives 0,
    // or 1 for the drawdown.
    const std::size_t factor = kind == Rolling::MaxDrawdown ? (n == 0 ? 1 : n) : (n == 0 ? 0 : n - 1);
    // checked_mul takes an i32, so a factor above the i32 range is refused before the cast could
    // wrap.
    if (factor > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        invariant_failure("`TimeDelta * i32` overflowed");
    }
    const auto window = step.checked_mul(static_cast<std::int32_t>(factor));
    if (!window) invariant_failure("`TimeDelta * i32` overflowed");
    Result<SingleTimeseries> r;
    switch (kind) {
        case Rolling::Volatility:
            r = timeseries::volatility(ReturnsView(s), step, *window);
            break;
        case Rolling::Sharpe:
            r = timeseries::sharpe_ratio(ReturnsView(s), step, *window, 0.0);
            break;
        case Rolling::Sortino:
            r = timeseries::sortino_ratio(ReturnsView(s), step, *window, 0.0);
            break;
        case Rolling::Calmar:
            r = timeseries::calmar_ratio(PriceAndReturnsView(s), step, *window, 0.0);
            break;
        case Rolling::MaxDrawdown:
            r = timeseries::max_drawdown(PriceView(s), step, *window);
            break;
    }
    // A failure here ends the process. The series has already passed the sampling and step checks
    // above.
    if (!r) invariant_failure(fmt::format("rolling statistic failed on a checked series: {}", r.error().message()));
    const std::size_t points = r->len();
    // A window of the whole series yields one point. No points is allowed only for a series
    // shorter than the statistic needs (fewer than 2 values, or fewer than 1 for the drawdown),
    // and that case gives NaN.
    if (points > 1) invariant_failure("assertion failed: ts.len() <= 1");
    if (points == 0) {
        const std::size_t least = kind == Rolling::MaxDrawdown ? 1 : 2;
        if (n >= least) invariant_failure("assertion failed: a window of the whole series has one point");
        return kNaN;
    }
    return r->values()[0];
}

Result<double> fn_volatility(const SingleTimeseries& s) { return time_aware(s, Rolling::Volatility); }
Result<double> fn_sharpe(const SingleTimeseries& s) { return time_aware(s, Rolling::Sharpe); }
Result<double> fn_calmar(const SingleTimeseries& s) { return time_aware(s, Rolling::Calmar); }
Result<double> fn_max_drawdown(const SingleTimeseries& s) { return time_aware(s, Rolling::MaxDrawdown); }
Result<double> fn_sortino(const SingleTimeseries& s) { return time_aware(s, Rolling::Sortino); }

struct Entry {
    std::string_view name;
    MetricFunction function;
};

// The third field is set only for the plain reductions. The time-aware functions and ewma set
// needs_daily_sampling and leave over_values null.
constexpr std::array<Entry, 13> kTable{{
    {"min", {on_series<values_min>, false, values_min}},
    {"max", {on_series<values_max>, false, values_max}},
    {"sum", {on_series<values_sum>, false, values_sum}},
    {"mean", {on_series<values_mean>, false, values_mean}},
    {"ewma", {fn_ewma, true, nullptr}},
    {"return", {on_series<values_return>, false, values_return}},
    {"last_value", {on_series<values_last>, false, values_last}},
    {"abs_return", {on_series<values_abs_return>, false, values_abs_return}},
    {"volatility", {fn_volatility, true, nullptr}},
    {"sharpe_ratio", {fn_sharpe, true, nullptr}},
    {"calmar_ratio", {fn_calmar, true, nullptr}},
    {"max_drawdown", {fn_max_drawdown, true, nullptr}},
    {"sortino_ratio", {fn_sortino, true, nullptr}},
}};

}  // namespace

Result<MetricFunction> metric_function(std::string_view name) {
    // A linear scan with exact, case-sensitive comparison returns a copy of the first entry whose
    // name matches.
    for (const auto& e : kTable) {
        if (e.name == name) return e.function;
    }
    return fail(fmt::format("Undefined metric function '{}'", name));
}

}  // namespace kelvara::statistics
