// ErrorReport: the error value of the Uniswap V3 math, pool and metrics.
//
// A report shows as its message. It may wrap a typed error (whose text is then the
// message), may have a cause (another report), and callers add context by wrapping it
// under a new message. `alternate()` renders the message followed by ": " and each cause
// in turn; `find<E>()` tells whether the report or any of its causes wraps an E.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace kelvara::univ3 {

class ErrorReport : public std::exception {
public:
    explicit ErrorReport(std::string message) : message_(std::move(message)) {}

    // A report wrapping a typed error; its message is the error's text.
    template <class E>
        requires requires(const E& e) {
            { e.message() } -> std::convertible_to<std::string>;
        }
    static ErrorReport wrap(E error) {
        ErrorReport report(std::string(error.message()));
        report.typed_ = std::make_shared<const E>(std::move(error));
        report.type_ = &typeid(E);
        return report;
    }

    // This report as the cause of a new one with the given message.
    ErrorReport context(std::string message) const& {
        ErrorReport outer(std::move(message));
        outer.cause_ = std::make_shared<const ErrorReport>(*this);
        return outer;
    }
    ErrorReport context(std::string message) && {
        ErrorReport outer(std::move(message));
        outer.cause_ = std::make_shared<const ErrorReport>(std::move(*this));
        return outer;
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const ErrorReport* cause() const noexcept { return cause_.get(); }

    // "message: cause: cause of cause".
    std::string alternate() const {
        std::string out = message_;
        for (const ErrorReport* e = cause(); e != nullptr; e = e->cause()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }

    // The typed error of type E wrapped by this report or, failing that, by the nearest cause.
    template <class E>
    const E* find() const noexcept {
        for (const ErrorReport* e = this; e != nullptr; e = e->cause()) {
            if (e->type_ != nullptr && *e->type_ == typeid(E)) return static_cast<const E*>(e->typed_.get());
        }
        return nullptr;
    }
    template <class E>
    bool wraps() const noexcept {
        return find<E>() != nullptr;
    }

private:
    std::string message_;
    std::shared_ptr<const void> typed_;
    const std::type_info* type_ = nullptr;
    std::shared_ptr<const ErrorReport> cause_;
};

}  // namespace kelvara::univ3
