// CalibrationError: the error of the checked process configurations and of calibration.
#pragma once

#include <string>
#include <utility>

namespace kelvara::spot {

class CalibrationError {
public:
    // Declaration order.
    enum class Kind { InitializationError, CalibrationError, NotInitialized, InvalidParameters, WeightedError, WrongType, MetricsError };
    // The failures of weighted random sampling that WeightedError carries.
    enum class Weighted { NoItem, InvalidWeight, AllWeightsZero, TooMany };

    static CalibrationError initialization(std::string message) { return {Kind::InitializationError, std::move(message)}; }
    static CalibrationError calibration(std::string message) { return {Kind::CalibrationError, std::move(message)}; }
    static CalibrationError not_initialized() { return {Kind::NotInitialized, {}}; }
    static CalibrationError invalid_parameters() { return {Kind::InvalidParameters, {}}; }
    static CalibrationError weighted(Weighted w);
    static CalibrationError wrong_type() { return {Kind::WrongType, {}}; }
    // `message`: the metrics library error's own text.
    static CalibrationError metrics(std::string message) { return {Kind::MetricsError, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    std::string message() const;

private:
    CalibrationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace kelvara::spot
