/*
 * Converts metric floats and UTC instants to and from record values. Floats are written as plain
 * float values, and a null reads back as NaN. Instants are written as RFC 3339 text in UTC with a
 * trimmed fraction, and read back by a small parser. The parser moves one position index through
 * the text, using one helper that reads fixed-width digit runs and another that consumes one
 * expected character, and it returns no value at the first mismatch. read_utc_time_form turns that
 * empty result into a value error, and any non-string node into a type error.
 */
#include "protocols/uniswap_v3/metrics/metrics_forms.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/number_text.hpp"
#include "record/read_error.hpp"

namespace kelvara::univ3 {

using record::ReadError;
using record::Unexpected;
using record::Value;

namespace {

// Shared by both errors that read_utc_time_form can throw, so the type error and the value error
// describe the same expected form.
constexpr std::string_view kTimeExpectation = "an RFC 3339 date and time";

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // pos moves only after all n digits are read, so on any failure it stays where it was.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

// Consumes one character that equals a or, when b is given, b. A '\0' b means there is no second
// choice, which is how 'T'/'t' and 'Z'/'z' accept either case while ':' accepts only itself.
bool take(std::string_view text, std::size_t& pos, char a, char b = '\0') {
    if (pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b))) {
        ++pos;
        return true;
    }
    return false;
}

// "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|±HH:MM)"; none when malformed, not a calendar date, or outside
// the nanosecond clock's range.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    auto y = digits(text, pos, 4);
    if (!y || !take(text, pos, '-')) return std::nullopt;
    auto mo = digits(text, pos, 2);
    if (!mo || !take(text, pos, '-')) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d || !take(text, pos, 'T', 't')) return std::nullopt;
    auto h = digits(text, pos, 2);
    if (!h || !take(text, pos, ':')) return std::nullopt;
    auto mi = digits(text, pos, 2);
    if (!mi || !take(text, pos, ':')) return std::nullopt;
    auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    std::int64_t nanos = 0;
    if (take(text, pos, '.')) {
        std::size_t count = 0;
        // At most nine digits are taken, so a tenth digit stays unread and then fails the offset
        // check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && count < 9) {
            nanos = nanos * 10 + (text[pos] - '0');
            ++pos;
            ++count;
        }
        if (count == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads 5 with count 1, and eight multiplications
        // by 10 give 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    if (!take(text, pos, 'Z', 'z')) {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const bool negative = text[pos++] == '-';
        auto oh = digits(text, pos, 2);
        if (!oh || !take(text, pos, ':')) return std::nullopt;
        auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is subtracted from the local time below, so "10:00:00+02:00" becomes 08:00:00
        // UTC, and "+05:30" gives 19800 seconds.
        offset_seconds = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
    }
    // Any text left after the offset makes the whole string invalid.
    if (pos != text.size()) return std::nullopt;

    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // date.ok() refuses days such as February 30, and a seconds value of 60 is refused here.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86'400 + *h * 3600 + *mi * 60 + *s -
                                 offset_seconds;
    // The nanosecond clock spans about ±292 years around 1970.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The symmetric limit keeps seconds times 10^9 plus a fraction below 10^9 inside int64, so the
    // multiplication below cannot overflow.
    if (seconds > limit || seconds < -limit) return std::nullopt;
    return UtcTime(nanoseconds(seconds * 1'000'000'000 + nanos));
}

}  // namespace

Value f64_form(double v) { return Value::floating(v); }

double read_f64_form(const Value& node) {
    // Pairs with f64_form: a NaN written into JSON comes back as null, and this turns it back into
    // NaN.
    if (node.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return record::read_f64(node);
}

Value utc_time_form(UtcTime t) {
    using namespace std::chrono;
    // Flooring to whole days keeps the time of day non-negative, even for instants before 1970.
    const auto day_start = floor<days>(t);
    const year_month_day date{day_start};
    const hh_mm_ss<nanoseconds> clock{t - day_start};
    const auto nanos = clock.subseconds().count();
    std::string fraction;
    // nanos is below 10^9, so this case means no fraction. Otherwise the shortest group of 3, 6 or
    // 9 digits is used: 250000000 gives ".250" and 1500000 gives ".001500".
    if (nanos % 1'000'000'000 == 0) {
        fraction = "";
    } else if (nanos % 1'000'000 == 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    return Value::string(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                                     fraction));
}

UtcTime read_utc_time_form(const Value& node) {
    if (!node.is_string()) throw std::move(ReadError::invalid_type(Unexpected::of(node), kTimeExpectation).at(node));
    auto t = parse_rfc3339(node.as_string());
    if (!t) throw std::move(ReadError::invalid_value(Unexpected::of(node), kTimeExpectation).at(node));
    return *t;
}

std::string f64_text(double v) { return record::format_debug_float(v); }

}  // namespace kelvara::univ3
