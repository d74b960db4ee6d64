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

// Blocks `first` … `last` (inclusive) whose instants are evenly spaced in whole seconds: for each
// block k of them, unix_seconds(time_at(k)) = `first_seconds` + `step_seconds` × (k − first).
struct EvenBlocks {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::int64_t first_seconds = 0;
    std::int64_t step_seconds = 0;

    // The whole seconds of block `block`, one of the stretch's.
    std::int64_t seconds_at(std::uint64_t block) const {
        return first_seconds + step_seconds * static_cast<std::int64_t>(block - first);
    }
};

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

    // The evenly spaced blocks that start at `block`, as far as the view knows them: a caller that
    // walks many blocks reads their whole seconds from it without a call per block. The default
    // knows nothing of the clock and gives the block alone.
    virtual EvenBlocks even_blocks_from(std::uint64_t block) const {
        return {block, block, unix_seconds(time_at(block)), 0};
    }

    // A bound on |unix_seconds(time_at(k + 1)) − unix_seconds(time_at(k))| for every block k; none
    // when the view does not know one (the default).
    virtual std::optional<std::int64_t> longest_step_seconds() const { return std::nullopt; }

    // A number that names the mapping of blocks to instants: two views with the same non-zero
    // identity give the same instant for every block, and an identity is never given to another
    // mapping, so a result computed from the instants may be remembered under it. 0: no identity
    // (the default), nothing may be remembered. Identities come from `fresh_clock_identity`.
    virtual std::uint64_t clock_identity() const { return 0; }
};

// A clock identity not handed out before in this process (never 0).
std::uint64_t fresh_clock_identity() noexcept;

}  // namespace kelvara::spot
