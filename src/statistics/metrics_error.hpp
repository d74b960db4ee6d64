// The error value of the sampled time series, the rolling statistics and the window functions: a
// fixed message text.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace kelvara::statistics {

class MetricsError : public std::exception {
public:
    explicit MetricsError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

template <class T>
using Result = std::expected<T, MetricsError>;

inline std::unexpected<MetricsError> fail(std::string message) {
    return std::unexpected(MetricsError(std::move(message)));
}

}  // namespace kelvara::statistics
