// What an evaluation reads of the world it runs in: a field's value, a field's recorded series
// and the instant a time point stands for. The language knows nothing else of a simulation; the
// engine supplies the implementation over a running one.
#pragma once

#include <expected>
#include <span>

#include "instant/instant.hpp"
#include "micro_language/error.hpp"
#include "micro_language/parameters.hpp"
#include "micro_language/tree.hpp"
#include "statistics/timeseries.hpp"

namespace kelvara::micro {

class EvaluationContext {
public:
    explicit EvaluationContext(const SealedParameters& sealed) : sealed(sealed) {}
    virtual ~EvaluationContext() = default;

    // The condition's sealed parameters.
    const SealedParameters& sealed;

    // The field's value at the evaluated block.
    virtual std::expected<Decimal, LanguageError> field_value(const SimulationField& field) const = 0;
    // The whole recorded history of the field, timestamped, without a step.
    virtual std::expected<statistics::SingleTimeseries, LanguageError> field_series(
        const SimulationField& field) const = 0;
    // The whole recorded history of the field as points in increasing time order, within the
    // representable dates: spans valid until the next call on this context. By default the points
    // of `field_series`; a context that keeps its series between evaluations hands them out
    // without copying, so that a window costs what it holds.
    struct Points {
        std::span<const instant::Instant> timestamps;
        std::span<const double> values;
    };
    virtual std::expected<Points, LanguageError> field_points(const SimulationField& field) const;
    // The instant a time point stands for.
    virtual std::expected<instant::Instant, LanguageError> time_point(const TimePoint& point) const = 0;

protected:
    EvaluationContext(const EvaluationContext&) = default;

private:
    mutable statistics::SingleTimeseries scratch_;  // the series behind the default field_points
};

// The points of `series` with begin <= timestamp <= end, with the series' declared step.
std::expected<statistics::SingleTimeseries, LanguageError> window_slice(const statistics::SingleTimeseries& series,
                                                                    const instant::Instant& begin,
                                                                    const instant::Instant& end);

}  // namespace kelvara::micro
