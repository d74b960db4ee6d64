// The error value of the condition language: a message, with the message of its cause (a number
// conversion, a composed-identifier parse or a registry resolution) kept beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kelvara::micro {

struct ParseLocation {
    std::size_t line = 1;    // 1 + line feeds before the offset
    std::size_t column = 1;  // 1 + characters since the last line feed
    std::size_t offset = 0;  // bytes
    friend bool operator==(const ParseLocation&, const ParseLocation&) = default;
};

class LanguageError {
public:
    explicit LanguageError(std::string message, std::string cause = {})
        : message_(std::move(message)), cause_(std::move(cause)) {}

    // "error at {line}:{column}: expected {labels}".
    static LanguageError syntax(ParseLocation where, std::set<std::string> expected);

    const std::string& message() const noexcept { return message_; }
    // Empty when there is no cause.
    const std::string& cause() const noexcept { return cause_; }
    // The message, then "caused by: " and the cause when there is one.
    std::string full() const { return cause_.empty() ? message_ : message_ + "; caused by: " + cause_; }

    // Syntax errors only.
    const std::optional<ParseLocation>& location() const noexcept { return location_; }
    const std::set<std::string>& expected() const noexcept { return expected_; }

    friend bool operator==(const LanguageError&, const LanguageError&) = default;

private:
    std::string message_;
    std::string cause_;
    std::optional<ParseLocation> location_;
    std::set<std::string> expected_;
};

}  // namespace kelvara::micro
