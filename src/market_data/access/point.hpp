// Chain points given as a block number or a time (types::BlockNumberOrTimestamp): the conversion of
// Unix seconds, the text forms the Python class shows, its equality; and the UTC time texts of the
// result rows and columns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "instant/instant.hpp"
#include "simulator_types/block.hpp"

namespace kelvara::market_data::access {

using types::BlockNumberOrTimestamp;

// The calendar fields of a UTC instant (proleptic Gregorian).
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime civil_time(const instant::Instant& t);

// -262143-01-01 00:00:00 and 262142-12-31 23:59:59 UTC in Unix seconds.
inline constexpr std::int64_t kFirstConvertibleSecond = -8334601228800;
inline constexpr std::int64_t kLastConvertibleSecond = 8210266876799;

// Unix seconds as an instant with no fraction; "Cannot convert {} to a datetime" outside the years
// -262143 to 262142.
std::expected<instant::Instant, std::string> timestamp_from_unix_seconds(std::int64_t seconds);

// "BlockNumber(17000000)" or "Timestamp(2024-01-05 13:45:00 UTC)" (no fraction shown; years
// outside 0..9999 with their sign and at least four digits).
std::string point_str(const BlockNumberOrTimestamp& point);
// "BlockNumberOrTimestamp.block_number(17000000)" or
// "BlockNumberOrTimestamp.timestamp(datetime.datetime(2024, 1, 5, 13, 45, 0, tzinfo=datetime.timezone.utc))".
std::string point_repr(const BlockNumberOrTimestamp& point);
// Same kind and same value (a time to the nanosecond); a block never equals a time.
bool same_point(const BlockNumberOrTimestamp& a, const BlockNumberOrTimestamp& b);

// "2021-05-04 23:10:00 UTC": a fraction of 3, 6 or 9 digits only when the nanoseconds are not zero.
std::string utc_text(const instant::Instant& t);
void append_utc_text(std::string& out, const instant::Instant& t);

// Whole seconds since 1970, the fraction dropped toward the past (negative before 1970).
inline std::int64_t unix_seconds(const instant::Instant& t) { return t.unix_seconds(); }

}  // namespace kelvara::market_data::access
