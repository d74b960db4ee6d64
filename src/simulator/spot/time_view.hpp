// What the spot oracle reads of the run's time. The engine's SimulationTime provides it; the
// oracle never computes instants itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvara::spot {

// A UTC instant with nanosecond resolution.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole Unix seconds of an instant, the sub-second part dropped (towards the past).
inline std::int64_t unix_seconds(Instant t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

class SimulationTimeView {
public:
    virtual ~SimulationTimeView() = default;
    // The first block of the run.
    virtual std::uint64_t start_block() const = 0;
    // The last block of the run, inclusive; none when the run has no end.
    virtual std::optional<std::uint64_t> stop_block() const = 0;
    // The block's instant from the run's block provider; never fails.
    virtual Instant time_at(std::uint64_t block) const = 0;
};

}  // namespace kelvara::spot
