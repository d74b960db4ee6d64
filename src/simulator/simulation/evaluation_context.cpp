/*
 * Supplies the condition language's field values, series and time points from a running
 * simulation. Global fields come from the clock's elapsed time, and every other field comes from
 * its recorded history. field_value reads the last point through metric_at_block, while
 * field_series and field_points read the whole history through SeriesCache::update, which extends
 * the kept series on later calls when a cache is given. Time points become millisecond offsets
 * from the start block's time, and counts beyond the 64-bit range or outside the representable
 * dates are errors.
 */
#include "simulator/simulation/evaluation_context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simulator/simulation/observation.hpp"
#include "simulator_fields/protocols/global.hpp"

namespace kelvara::sim {

using namespace kelvara::micro;
namespace {

// Milliseconds in a 365-day year: 365 × 24 × 3600 × 1000.
constexpr double kMillisPerYear = 3.1536e10;

bool is_global(const SimulationField& field) { return field.field().as<fields::GlobalField>() != nullptr; }

// Truncates toward zero, so positive and negative durations of the same size give counts of
// opposite sign, e.g. 1 s and 234.5 ms gives 1234. For a negative delta held as seconds -2 with
// 500,000,000 nanos, the branch makes seconds -1 and sub_ms -500, giving -1500.
std::int64_t elapsed_millis(const sim::SimulationClock& clock) {
    const instant::TimeDelta d = clock.elapsed_time();
    std::int64_t seconds = d.seconds();
    std::int64_t sub_ms = d.subsec_nanos() / 1'000'000;
    if (seconds < 0 && d.subsec_nanos() > 0) {
        // Toward zero: -(|value| in whole milliseconds).
        seconds += 1;
        sub_ms = -static_cast<std::int64_t>((1'000'000'000 - d.subsec_nanos()) / 1'000'000);
    }
    std::int64_t ms = 0;
    // If the multiply or the add overflows, the result saturates to the end of the range matching
    // the (possibly adjusted) sign of the seconds.
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms) || __builtin_add_overflow(ms, sub_ms, &ms)) {
        return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return ms;
}

LanguageError metric_error(const DynError& e) { return LanguageError(e.message()); }

}  // namespace

double elapsed_years(const sim::SimulationClock& clock) {
    return static_cast<double>(elapsed_millis(clock)) / kMillisPerYear;
}

// Reading resumes at `consumed`, so each call looks up times only for entries added since the last
// call. Both failure paths drop the series, so the next call rereads from the start.
std::expected<const SeriesCache::Series*, LanguageError> SeriesCache::update(
    const SimulationField& field, const std::vector<sim::ObservedPoint>& points, const sim::SimulationTime& time) {
    Series& s = series_[field];
    // Histories only grow at their end; anything else is read again from the start.
    if (s.consumed > points.size() ||
        (s.consumed > 0 && (points.front().block != s.first_block || points[s.consumed - 1].block != s.last_block))) {
        s = Series{};
    }
    // Only a fresh read with at least one entry counts in full_reads_ and fixes first_block; an
    // empty history leaves the series empty.
    if (s.consumed == 0 && !points.empty()) {
        ++full_reads_;
        s.first_block = points.front().block;
    }
    for (std::size_t i = s.consumed; i < points.size(); ++i) {
        auto at = time.block_provider().time_at(points[i].block);
        if (!at) {
            // A block the provider has no time for is skipped but still counted as read, so it is
            // not looked up again on later calls.
            if (at.error().kind() == sim::SimulatorError::Kind::BlockNotFound) {
                s.consumed = i + 1;
                s.last_block = points[i].block;
                continue;
            }
            s = Series{};
            return std::unexpected(LanguageError(at.error().message()));
        }
        // Equal timestamps also fail: each must be strictly later than the one before.
        if (!s.timestamps.empty() && !(s.timestamps.back() < *at)) {
            s = Series{};
            return std::unexpected(LanguageError("Timestamps should be in increasing order"));
        }
        s.timestamps.push_back(*at);
        s.values.push_back(Decimal::option_to_f64(points[i].value));
        s.consumed = i + 1;
        s.last_block = points[i].block;
    }
    return &s;
}

// For a global field, 1.5768e10 elapsed milliseconds gives 0.5 years. For any other field, a field
// with no history passes a null series, so metric_at_block reports that the metric does not exist.
std::expected<Decimal, LanguageError> EvalContext::field_value(const SimulationField& field) const {
    if (is_global(field)) {
        return Decimal::from_f64_or_nan(static_cast<double>(elapsed_millis(clock)) / kMillisPerYear);
    }
    auto it = history.find(field);
    auto value = sim::metric_at_block(field, it == history.end() ? nullptr : &it->second, clock.current_block(),
                                      sealed.internal.registry);
    if (!value) return std::unexpected(metric_error(value.error()));
    return *value;
}

std::expected<statistics::SingleTimeseries, LanguageError> EvalContext::field_series(const SimulationField& field) const {
    auto it = history.find(field);
    if (it == history.end()) {
        // metric_at_block fails on a null series, so this returns its "does not exist" error for
        // the field.
        auto e = sim::metric_at_block(field, nullptr, clock.current_block(), sealed.internal.registry);
        return std::unexpected(metric_error(e.error()));
    }
    // Without a caller's cache, a throwaway cache reads the whole history on every call.
    SeriesCache local;
    auto s = (cache ? cache : &local)->update(field, it->second, clock.time());
    if (!s) return std::unexpected(std::move(s.error()));
    auto series = statistics::SingleTimeseries::create((*s)->timestamps, (*s)->values, std::nullopt);
    if (!series) return std::unexpected(LanguageError(series.error().message()));
    return std::move(*series);
}

std::expected<EvaluationContext::Points, LanguageError> EvalContext::field_points(const SimulationField& field) const {
    // Without a cache, the base class builds the points from field_series.
    if (!cache) return EvaluationContext::field_points(field);
    auto it = history.find(field);
    if (it == history.end()) {
        auto e = sim::metric_at_block(field, nullptr, clock.current_block(), sealed.internal.registry);
        return std::unexpected(metric_error(e.error()));
    }
    auto s = cache->update(field, it->second, clock.time());
    if (!s) return std::unexpected(std::move(s.error()));
    const auto& ts = (*s)->timestamps;
    // The one check of a series' construction that the kept order does not already make.
    if (!ts.empty() && (!ts.front().within_dates() || !ts.back().within_dates())) {
        return std::unexpected(LanguageError("timestamp outside the representable dates"));
    }
    return Points{ts, (*s)->values};
}

// LastUpdate and CurrentTime both give the clock's current time. A delay is turned into 365-day
// years and subtracted from the elapsed years, e.g. 2 weeks is 14/365 years.
std::expected<instant::Instant, LanguageError> EvalContext::time_point(const TimePoint& point) const {
    double years = 0;
    if (std::holds_alternative<LastUpdate>(point) || std::holds_alternative<CurrentTime>(point)) {
        return clock.current_time();
    } else if (const auto* delayed = std::get_if<DelayedCurrentTime>(&point)) {
        const auto n = static_cast<double>(delayed->delay.count);
        double delay = 0;
        switch (delayed->delay.kind) {
        case TimeUnit::Kind::Days: delay = n / 365; break;
        case TimeUnit::Kind::Hours: delay = n / 365 / 24; break;
        case TimeUnit::Kind::Minutes: delay = n / 365 / 24 / 60; break;
        case TimeUnit::Kind::Weeks: delay = n * 7 / 365; break;
        }
        years = elapsed_years(clock) - delay;
    } else {
        years = Decimal::option_to_f64(std::get<ExactTime>(point).years);
    }
    const double ms = years * kMillisPerYear;
    std::int64_t millis = 0;
    // A NaN count leaves millis at 0, so the point falls on the start time.
    if (!std::isnan(ms)) {
        // Counts that reach the ends of the 64-bit range (or lie beyond) have no instant.
        if (!(ms > -9.2233720368547758e18 && ms < 9.2233720368547758e18)) {
            return std::unexpected(LanguageError("Time point " + to_text(point) + " is out of range"));
        }
        millis = static_cast<std::int64_t>(ms);
    }
    // Floors negative counts so that nanos stays non-negative, e.g. -1500 ms gives seconds -2 and
    // nanos 500,000,000; -2000 ms gives seconds -2 and nanos 0.
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    const auto nanos = static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000);
    auto at = clock.time().start_time().checked_add_within_dates(instant::TimeDelta::from_parts(seconds, nanos));
    if (!at) return std::unexpected(LanguageError("Time point " + to_text(point) + " is out of range"));
    return *at;
}

}  // namespace kelvara::sim
