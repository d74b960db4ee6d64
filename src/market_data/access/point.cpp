/*
 * Turns instants and block-or-time points into calendar fields and text. `civil_time` splits Unix
 * seconds into whole days and seconds of the day using floored division, and converts the days
 * into a year, month and day with `civil_from_days`. `point_str` and `point_repr` build the str
 * and repr texts of a `BlockNumberOrTimestamp` from those fields, while `utc_text` reshapes RFC
 * 3339 text into a space-separated form ending in " UTC". `timestamp_from_unix_seconds` rejects
 * seconds outside the convertible range before building an `Instant`.
 */
#include "market_data/access/point.hpp"

#include <fmt/format.h>

#include "market_data/rows/scalars.hpp"

namespace kelvara::market_data::access {

namespace {

// Days since 1970-01-01 to (year, month, day); the algorithm of H. Hinnant's civil_from_days.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Months are counted from March, so January and February belong to the following calendar
    // year.
    if (m <= 2) ++y;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Built-in division truncates toward zero, so negative remainders are rounded down instead.
    // For s = -1, the quotient becomes -1, of_day becomes 86399, and the result is 23:59:59 on the
    // previous day.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string year_text(std::int64_t year) {
    // Years from 0 to 9999 are zero-padded to four digits; any other year gets a sign, so -5 gives
    // "-0005" and 10000 gives "+10000".
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    return fmt::format("{}{:04}", year < 0 ? "-" : "+", year < 0 ? -year : year);
}

}  // namespace

CivilTime civil_time(const instant::Instant& t) {
    const std::int64_t s = t.unix_seconds();
    const std::int64_t days = floor_div(s, 86400);
    // Thanks to the floored division above, this value always lies in 0..86399 and fits an
    // unsigned.
    const auto of_day = static_cast<unsigned>(s - days * 86400);
    CivilTime c;
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = of_day / 3600;
    c.minute = of_day / 60 % 60;
    c.second = of_day % 60;
    return c;
}

std::expected<instant::Instant, std::string> timestamp_from_unix_seconds(std::int64_t seconds) {
    // Out-of-range seconds fail with text naming the value, instead of reaching
    // `Instant::from_unix`.
    if (seconds < kFirstConvertibleSecond || seconds > kLastConvertibleSecond) {
        return std::unexpected(fmt::format("Cannot convert {} to a datetime", seconds));
    }
    return instant::Instant::from_unix(seconds);
}

std::string point_str(const BlockNumberOrTimestamp& point) {
    if (const auto* n = std::get_if<std::uint64_t>(&point)) return fmt::format("BlockNumber({})", *n);
    const CivilTime c = civil_time(std::get<instant::Instant>(point));
    return fmt::format("Timestamp({}-{:02}-{:02} {:02}:{:02}:{:02} UTC)", year_text(c.year), c.month, c.day, c.hour,
                       c.minute, c.second);
}

std::string point_repr(const BlockNumberOrTimestamp& point) {
    // A block number is shown as its number; a timestamp is shown as an aware `datetime` call in
    // UTC with unpadded fields.
    if (const auto* n = std::get_if<std::uint64_t>(&point)) return fmt::format("BlockNumberOrTimestamp.block_number({})", *n);
    const CivilTime c = civil_time(std::get<instant::Instant>(point));
    return fmt::format(
        "BlockNumberOrTimestamp.timestamp(datetime.datetime({}, {}, {}, {}, {}, {}, tzinfo=datetime.timezone.utc))",
        c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool same_point(const BlockNumberOrTimestamp& a, const BlockNumberOrTimestamp& b) { return a == b; }

void append_utc_text(std::string& out, const instant::Instant& t) {
    // The RFC 3339 text with a blank for 'T' and " UTC" for 'Z'.
    char buf[rows::kRfc3339MaxLength];
    const std::size_t n = rows::format_rfc3339(buf, t);
    // The loop stops before the final character, the 'Z', which " UTC" replaces, and copies the
    // rest with 'T' turned into a space.
    for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(buf[i] == 'T' ? ' ' : buf[i]);
    out += " UTC";
}

std::string utc_text(const instant::Instant& t) {
    std::string out;
    append_utc_text(out, t);
    return out;
}

}  // namespace kelvara::market_data::access
