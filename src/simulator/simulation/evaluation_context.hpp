// The evaluation context of a running simulation: the clock, the condition's sealed parameters and
// the recorded history of each field. Time points become instants on a scale of 365-day years from
// the start block's time.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "micro_language/evaluation_context.hpp"
#include "simulator/engine/observed_values.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "support/det_hash.hpp"

namespace kelvara::sim {

// The condition language's terms that this context implements.
using fields::SimulationField;
using micro::EvaluationContext;
using micro::LanguageError;
using micro::SealedParameters;
using micro::TimePoint;

using History = DetHashMap<SimulationField, std::vector<sim::ObservedPoint>>;

// The timestamped series of recorded histories, kept across evaluations and extended by the
// entries recorded since the last call.
//
// It assumes append-only histories: entries already read are never changed, only new ones are
// added at the end (as the event generator's kept history grows). A history that no longer starts
// with the first entry read, is shorter than what was read, or whose last read entry stands for
// another block, is read again whole; a change of an entry in the middle is not detected.
// Results are those of reading the whole history each time.
class SeriesCache {
public:
    struct Series {
        std::size_t consumed = 0;  // history entries read
        std::uint64_t first_block = 0;
        std::uint64_t last_block = 0;
        std::vector<instant::Instant> timestamps;
        std::vector<double> values;
    };
    // The series of `points` for `field`; an error of the block provider or of the ordering check.
    std::expected<const Series*, LanguageError> update(const SimulationField& field,
                                                       const std::vector<sim::ObservedPoint>& points,
                                                       const sim::SimulationTime& time);
    // Full reads so far (a first read or a fallback after a non-append change); for tests.
    std::size_t full_reads() const { return full_reads_; }

private:
    DetHashMap<SimulationField, Series> series_;
    std::size_t full_reads_ = 0;
};

class EvalContext final : public EvaluationContext {
public:
    // `cache` is optional: it keeps the timestamped histories between evaluations.
    EvalContext(const sim::SimulationClock& clock, const SealedParameters& sealed, const History& history,
                SeriesCache* cache = nullptr)
        : EvaluationContext(sealed), clock(clock), history(history), cache(cache) {}

    const sim::SimulationClock& clock;
    const History& history;
    SeriesCache* cache = nullptr;

    // A global field from the clock (elapsed 365-day years); any other the last recorded value,
    // which must be at the block before the current one (block 0 at block 0).
    std::expected<decimal::Decimal, LanguageError> field_value(const SimulationField& field) const override;
    // The whole recorded history of the field, timestamped by the block provider, without a step.
    std::expected<statistics::SingleTimeseries, LanguageError> field_series(const SimulationField& field) const override;
    // With a cache: the kept series, extended by the new entries, without copying.
    std::expected<Points, LanguageError> field_points(const SimulationField& field) const override;
    // The instant a time point stands for; a point outside the representable dates, or whose
    // millisecond count saturates, is an error.
    std::expected<instant::Instant, LanguageError> time_point(const TimePoint& point) const override;
};

// Elapsed time of the clock in whole milliseconds (toward zero) divided by 3.1536e10.
double elapsed_years(const sim::SimulationClock& clock);

}  // namespace kelvara::sim
