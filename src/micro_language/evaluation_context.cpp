/*
 * Hands out a field's points by keeping its series in the context's scratch member, and cuts a
 * window out of a series by timestamp while keeping the series' declared step.
 */
#include "micro_language/evaluation_context.hpp"

namespace kelvara::micro {

std::expected<EvaluationContext::Points, LanguageError> EvaluationContext::field_points(
    const SimulationField& field) const {
    auto series = field_series(field);
    if (!series) return std::unexpected(std::move(series.error()));
    // The scratch member keeps the data behind the returned spans alive after this call returns;
    // the next call replaces it, so the spans are valid only until then.
    scratch_ = std::move(*series);
    return Points{scratch_.timestamps(), scratch_.values()};
}

std::expected<statistics::SingleTimeseries, LanguageError> window_slice(const statistics::SingleTimeseries& series,
                                                                    const instant::Instant& begin,
                                                                    const instant::Instant& end) {
    std::vector<instant::Instant> ts;
    std::vector<double> values;
    for (std::size_t i = 0; i < series.len(); ++i) {
        // Both ends are inclusive: with begin 10 and end 20, points at 10, 15 and 20 are kept.
        if (begin <= series.timestamps()[i] && series.timestamps()[i] <= end) {
            ts.push_back(series.timestamps()[i]);
            values.push_back(series.values()[i]);
        }
    }
    auto slice = statistics::SingleTimeseries::create(std::move(ts), std::move(values), std::nullopt);
    if (!slice) return std::unexpected(LanguageError(slice.error().message()));
    if (series.sampling()) {
        // The declared step carries over (a slice of a stepped series keeps equal gaps).
        if (auto set = slice->set_sampling(series.sampling()); !set) {
            return std::unexpected(LanguageError(set.error().message()));
        }
    }
    return std::move(*slice);
}

}  // namespace kelvara::micro
