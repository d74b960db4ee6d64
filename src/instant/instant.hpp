// Instant and TimeDelta: UTC time with nanosecond resolution over a range wide enough for every
// block a run can name (the simulated chain's last block is produced in the year 2832), and the
// RFC 3339 texts in which instants are written.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::instant {

// A UTC time point of the system clock with nanosecond resolution (the spot oracle's time point).
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A signed span of time: `seconds` + `subsec_nanos` / 10^9, the nanoseconds always in [0, 10^9)
// (so −0.5 s is −1 s and 500000000 ns).
class TimeDelta {
public:
    constexpr TimeDelta() = default;
    // Nanoseconds of 10^9 or more carry into the seconds.
    static constexpr TimeDelta from_parts(std::int64_t seconds, std::uint32_t nanos) {
        return TimeDelta(seconds + nanos / 1'000'000'000, nanos % 1'000'000'000);
    }
    static constexpr TimeDelta from_seconds(std::int64_t seconds) { return TimeDelta(seconds, 0); }

    constexpr std::int64_t seconds() const { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    constexpr bool is_negative() const { return seconds_ < 0; }
    // Whole milliseconds, rounded towards the past; saturates at the ends of the 64-bit range.
    std::int64_t whole_milliseconds() const;
    constexpr bool is_positive() const { return seconds_ > 0 || (seconds_ == 0 && nanos_ > 0); }
    // Whole seconds truncated toward zero (−0.5 s gives 0).
    std::int64_t truncated_seconds() const;
    // This span times `factor`; none past the 64-bit range of seconds.
    std::optional<TimeDelta> checked_mul(std::int32_t factor) const;

    friend constexpr auto operator<=>(const TimeDelta&, const TimeDelta&) = default;

private:
    constexpr TimeDelta(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

class Instant {
public:
    // The Unix epoch.
    constexpr Instant() = default;
    // Seconds since the Unix epoch and nanoseconds; nanoseconds of 10^9 or more carry.
    static constexpr Instant from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
        return Instant(seconds + nanos / 1'000'000'000, nanos % 1'000'000'000);
    }
    static Instant from_sys(SysNanos t);

    constexpr std::int64_t unix_seconds() const { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }

    // The same instant as the spot oracle's time point, whose range ends in 1677 and 2262: instants
    // beyond it are clamped to its ends.
    SysNanos to_sys_saturating() const;

    // The instant `seconds` later (earlier when negative); none past the 64-bit range of seconds.
    // Defined here, so that a caller takes the result in registers.
    std::optional<Instant> checked_add_seconds(std::int64_t seconds) const {
        std::int64_t s = 0;
        if (__builtin_add_overflow(seconds_, seconds, &s)) return std::nullopt;
        return Instant(s, nanos_);
    }

    // Calendar dates of the years -262143 to 262142: the range of the sampled time series.
    static Instant min_date();  // -262143-01-01T00:00:00Z
    static Instant max_date();  // 262142-12-31T23:59:59.999999999Z
    bool within_dates() const { return min_date() <= *this && *this <= max_date(); }
    // The instant `delta` later; none when it falls outside [min_date(), max_date()].
    std::optional<Instant> checked_add_within_dates(const TimeDelta& delta) const;

    // RFC 3339 in UTC: "2015-07-30T15:26:13Z", with 3, 6 or 9 fraction digits when the fraction is
    // not zero ("…:13.5" is written "…:13.500Z").
    std::string rfc3339() const;
    // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" ('t', 'z' and a blank separator accepted); an
    // offset is taken away so that the instant is in UTC. Fractions beyond nanoseconds are cut.
    static std::optional<Instant> parse_rfc3339(std::string_view text);

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
    friend TimeDelta operator-(const Instant& a, const Instant& b);

private:
    constexpr Instant(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace kelvara::instant
