// Broken internal invariants. Where the system "stops" on a broken invariant, the current call is
// ended with this exception instead of aborting the process; the Python binding layer raises it
// as the module's internal-failure exception (derived from BaseException).
#pragma once

#include <stdexcept>
#include <string>

namespace kelvara {

class InvariantViolation : public std::logic_error {
public:
    explicit InvariantViolation(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] inline void invariant_failure(const std::string& message) { throw InvariantViolation(message); }

}  // namespace kelvara
