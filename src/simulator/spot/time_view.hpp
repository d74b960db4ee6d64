// What the spot oracle reads of the run's time. The engine's SimulationTime provides it; the
// oracle never computes instants itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kelvara::spot {

// A UTC instant with nanosecond resolution.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole Unix seconds of an instant, the sub-second part dropped (towards the past).
inline std::int64_t unix_seconds(Instant t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Whole Unix seconds as an instant; none outside the instants' range (the years 1678 to 2262).
inline std::optional<Instant> instant_from_unix(std::int64_t seconds) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return Instant(std::chrono::seconds(seconds));
}

// The refusal of a timestamp that instant_from_unix cannot hold:
// "timestamp {seconds} lies outside the years 1678 to 2262".
inline std::string timestamp_outside_years(std::int64_t seconds) {
    return "timestamp " + std::to_string(seconds) + " lies outside the years 1678 to 2262";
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
