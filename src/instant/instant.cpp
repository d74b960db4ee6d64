/*
 * Implements the arithmetic, conversions and RFC 3339 text of Instant and TimeDelta, both held as
 * whole seconds plus nanoseconds in [0, 10^9). Conversions from signed nanosecond counts use floor
 * division so the nanosecond part stays non-negative. Operations that can leave the 64-bit seconds
 * range return none or saturate instead of wrapping.
 */
#include "instant/instant.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace kelvara::instant {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Rounds toward negative infinity where / truncates: floor_div(-1, 10^9) is -1, not 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Reads exactly `n` decimal digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
    // Fails when the text is too short, so callers can then index any position this read covered.
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::int64_t TimeDelta::whole_milliseconds() const {
    std::int64_t ms = 0;
    // Nanoseconds are never negative, so adding their whole milliseconds rounds toward the past.
    // For example, −0.5 s (−1 s plus 500000000 ns) gives −1000 + 500 = −500.
    if (__builtin_mul_overflow(seconds_, std::int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::int64_t>(nanos_ / 1'000'000), &ms)) {
        return seconds_ < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return ms;
}

std::int64_t TimeDelta::truncated_seconds() const {
    // With nanoseconds present, a negative span lies above its seconds field, so one is added: −1
    // s plus 500000000 ns gives 0.
    return (seconds_ < 0 && nanos_ != 0) ? seconds_ + 1 : seconds_;
}

__extension__ using Int128 = __int128;

std::optional<TimeDelta> TimeDelta::checked_mul(std::int32_t factor) const {
    // (s + n / 10^9) * f = s * f + (n * f) / 10^9, the second term split into whole seconds and a
    // remainder in [0, 10^9).
    Int128 total = static_cast<Int128>(seconds_) * kNanosPerSecond + nanos_;
    // The product fits 128 bits, because |seconds| · 10^9 stays below 2^93 and |factor| is at most
    // 2^31.
    total *= factor;
    Int128 s = total / kNanosPerSecond;
    Int128 n = total % kNanosPerSecond;
    // Division truncates toward zero, so a negative remainder borrows a second. For example,
    // −1500000000 ns gives −1 s and −500000000, which is corrected to −2 s and 500000000.
    if (n < 0) {
        n += kNanosPerSecond;
        --s;
    }
    if (s < std::numeric_limits<std::int64_t>::min() || s > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return TimeDelta(static_cast<std::int64_t>(s), static_cast<std::uint32_t>(n));
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so February and its leap day fall at the year's end. era is
    // a 400-year cycle of 146097 days. 719468 makes 1970-01-01 day zero: for that date, era 4 and
    // doe 135080 add up to exactly 719468.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

Instant Instant::min_date() { return Instant(days_from_civil(-262143, 1, 1) * kSecondsPerDay, 0); }
// One nanosecond before 262143-01-01, which is the last instant of the year 262142.
Instant Instant::max_date() { return Instant(days_from_civil(262143, 1, 1) * kSecondsPerDay - 1, 999'999'999); }

std::optional<Instant> Instant::checked_add_within_dates(const TimeDelta& delta) const {
    std::int64_t s = 0;
    if (__builtin_add_overflow(seconds_, delta.seconds(), &s)) return std::nullopt;
    // Both parts are below 10^9, so their sum fits 32 bits and carries at most one second.
    std::uint32_t n = nanos_ + delta.subsec_nanos();
    if (n >= kNanosPerSecond) {
        n -= kNanosPerSecond;
        if (__builtin_add_overflow(s, std::int64_t{1}, &s)) return std::nullopt;
    }
    const Instant out(s, n);
    if (!out.within_dates()) return std::nullopt;
    return out;
}

Instant Instant::from_sys(SysNanos t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const std::int64_t s = floor_div(ns, kNanosPerSecond);
    return Instant(s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond));
}

SysNanos Instant::to_sys_saturating() const {
    using Nanos = std::chrono::nanoseconds;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(seconds_, kNanosPerSecond, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(nanos_), &ns)) {
        // Overflow is clamped by the sign of the seconds alone, to the earliest or latest
        // representable time point.
        return SysNanos(Nanos(seconds_ < 0 ? kMin : kMax));
    }
    return SysNanos(Nanos(ns));
}

TimeDelta operator-(const Instant& a, const Instant& b) {
    // Seconds of instants that a run can name differ by far less than the 64-bit range.
    std::int64_t s = a.seconds_ - b.seconds_;
    std::int64_t n = static_cast<std::int64_t>(a.nanos_) - static_cast<std::int64_t>(b.nanos_);
    // A worked borrow: a = 5.1 s and b = 3.9 s give s = 2 and n = −800000000, corrected to 1 s and
    // 200000000 ns.
    if (n < 0) {
        n += kNanosPerSecond;
        --s;
    }
    return TimeDelta::from_parts(s, static_cast<std::uint32_t>(n));
}

std::string Instant::rfc3339() const {
    using namespace std::chrono;
    // Floor division keeps in_day in [0, 86400) for instants before 1970, so −1 s falls on day −1
    // at 23:59:59.
    const std::int64_t day = floor_div(seconds_, kSecondsPerDay);
    const std::int64_t in_day = seconds_ - day * kSecondsPerDay;
    const year_month_day ymd{sys_days{days{day}}};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  in_day / 3600, (in_day / 60) % 60, in_day % 60);
    if (nanos_ != 0) {
        // Uses the shortest exact width of 3, 6 or 9 digits: 500000000 ns writes .500, 12000 ns
        // writes .000012, and 1500 ns writes .000001500.
        if (nanos_ % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos_ / 1'000'000);
        } else if (nanos_ % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos_ / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos_);
        }
    }
    out += 'Z';
    return out;
}

std::optional<Instant> Instant::parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto mday = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!year || !month || !mday || !hour || !minute || !second) return std::nullopt;
    // The digit reads above already proved the text is at least 19 characters long, so these
    // indexes are in range.
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                             std::chrono::day{static_cast<unsigned>(*mday)}};
    // ymd.ok() rejects days past the month's end, including 29 February outside leap years, and a
    // seconds value of 60 is refused.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are consumed but dropped, and the loop below pads shorter
            // fractions, so ".5" becomes 500000000.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        auto oh = digits(text, at + 1, 2);
        auto om = digits(text, at + 4, 2);
        // The digit reads cover up to at + 6, so text[at + 3] is in range once they succeed.
        if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (text[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const std::int64_t day = sys_days{ymd}.time_since_epoch().count();
    // The offset is subtracted to reach UTC, so 12:00 at +05:30 becomes 06:30Z.
    const std::int64_t seconds = day * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset;
    return Instant::from_unix(seconds, nanos);
}

}  // namespace kelvara::instant
