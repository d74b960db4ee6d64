// What an evaluation reads of the world it runs in: a field's value, a field's recorded series
// and the instant a time point stands for. The language knows nothing else of a simulation; the
// engine supplies the implementation over a running one.
#pragma once

#include <expected>

#include "instant/instant.hpp"
#include "micro_language/error.hpp"
#include "micro_language/parameters.hpp"
#include "micro_language/tree.hpp"
#include "tarvix/metrics/timeseries.hpp"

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
    virtual std::expected<metrics::SingleTimeseries, LanguageError> field_series(
        const SimulationField& field) const = 0;
    // The points of the history with begin <= timestamp <= end: by default the slice of the whole
    // series.
    virtual std::expected<metrics::SingleTimeseries, LanguageError> field_window(const SimulationField& field,
                                                                                const sim::Instant& begin,
                                                                                const sim::Instant& end) const;
    // Reads the field's history as far as a window of it needs, reporting what `field_series`
    // would report (a missing field, a history that does not read); by default `field_series`.
    // A window's series errors come before its time points' errors, with or without a kept series.
    virtual std::expected<void, LanguageError> prepare_series(const SimulationField& field) const;
    // The instant a time point stands for.
    virtual std::expected<sim::Instant, LanguageError> time_point(const TimePoint& point) const = 0;

protected:
    EvaluationContext(const EvaluationContext&) = default;
};

// The points of `series` with begin <= timestamp <= end, with the series' declared step.
std::expected<metrics::SingleTimeseries, LanguageError> window_slice(const metrics::SingleTimeseries& series,
                                                                    const sim::Instant& begin,
                                                                    const sim::Instant& end);

}  // namespace kelvara::micro
