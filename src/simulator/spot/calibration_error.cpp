/*
 * Turns calibration error kinds, and the failures of weighted sampling, into message text.
 */
#include "simulator/spot/calibration_error.hpp"

namespace kelvara::spot {

// A `Weighted` value outside the enum falls through to a `WeightedError` with empty detail.
CalibrationError CalibrationError::weighted(Weighted w) {
    switch (w) {
        case Weighted::NoItem: return {Kind::WeightedError, "No weights provided in distribution"};
        case Weighted::InvalidWeight: return {Kind::WeightedError, "A weight is invalid in distribution"};
        case Weighted::AllWeightsZero: return {Kind::WeightedError, "All weights are zero in distribution"};
        case Weighted::TooMany: return {Kind::WeightedError, "Too many weights (hit u32::MAX) in distribution"};
    }
    return {Kind::WeightedError, {}};
}

std::string CalibrationError::message() const {
    // Kinds that carry detail print their kind name as a prefix; the other kinds have fixed text
    // and ignore `detail_`.
    switch (kind_) {
        case Kind::InitializationError: return "InitializationError: " + detail_;
        case Kind::CalibrationError: return "CalibrationError: " + detail_;
        case Kind::NotInitialized: return "Not initialized";
        case Kind::InvalidParameters: return "Invalid parameters";
        case Kind::WeightedError: return "WeightedError: " + detail_;
        case Kind::WrongType: return "Wrong type requested for the process";
        case Kind::MetricsError: return "MetricsError: " + detail_;
    }
    return {};
}

}  // namespace kelvara::spot
