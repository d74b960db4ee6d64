// The small values the market-data layer passes between its queries, rows and cache, with their
// fixed texts: instants in RFC 3339, the chain name, a chain point, and the input/output error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "simulator_types/block.hpp"
#include "instant/instant.hpp"

namespace kelvara::market_data::rows {

using Timestamp = instant::Instant;

// "2024-01-02T03:04:05Z"; a fraction only when the nanoseconds are not zero, with 3, 6 or 9 digits
// (the fewest that hold it); years outside 0..9999 with a sign and at least four digits
// ("+10000-01-01T00:00:00Z").
std::string to_rfc3339(const Timestamp& t);
// Appends the same text.
void append_rfc3339(std::string& out, const Timestamp& t);
// Writes the same text into `buf` and returns its length (at most kRfc3339MaxLength).
inline constexpr std::size_t kRfc3339MaxLength = 40;
std::size_t format_rfc3339(char (&buf)[kRfc3339MaxLength], const Timestamp& t);

// "Timestamp(2024-01-02T03:04:05Z)": a timestamp argument in a call text.
std::string fmt_timestamp(const Timestamp& t);

// Reads an RFC 3339 date and time and converts it to UTC: the date as YYYY-MM-DD (a year of more
// than four digits takes a sign), 'T', 't' or a blank, HH:MM:SS with an optional fraction (digits
// past nanoseconds are read and ignored), optional blanks, then "Z", "z", "UTC" in any letter case,
// or a sign ('+', '-', U+2212) with two hour digits, an optional ':' or blank and two minute
// digits; only blanks may follow. Failures carry one of the texts "input is out of range",
// "input contains invalid characters", "premature end of input", "trailing input" (a value out of
// its field's range, an invalid date, a leap second or an offset of 24 hours or more is out of
// range).
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// The chain named in market-data queries.
enum class BlockchainId : std::uint8_t { Ethereum };

// "Ethereum".
std::string_view to_text(BlockchainId id);

class BlockchainIdError {
public:
    explicit BlockchainIdError(std::string given) : given_(std::move(given)) {}
    // "Cannot convert string '{}' into Blockchain id".
    std::string message() const;

private:
    std::string given_;
};

// Exactly "Ethereum" (case-sensitive, nothing trimmed).
std::expected<BlockchainId, BlockchainIdError> blockchain_id_from_str(std::string_view text);

// "BlockNumber(12)" or "Timestamp(2024-01-02T03:04:05Z)".
std::string to_text(const types::BlockNumberOrTimestamp& point);

// The error of the data library's input/output layer.
class TarvixIoError {
public:
    enum class Kind : std::uint8_t { Parquet, Schema, FromHexError, Conversion };

    static TarvixIoError parquet(std::string message) { return TarvixIoError(Kind::Parquet, std::move(message)); }
    static TarvixIoError schema(std::string message) { return TarvixIoError(Kind::Schema, std::move(message)); }
    // `message`: the hexadecimal decoding error's text ("Odd number of digits", ...).
    static TarvixIoError from_hex(std::string message) {
        return TarvixIoError(Kind::FromHexError, std::move(message));
    }
    static TarvixIoError conversion(std::string message) {
        return TarvixIoError(Kind::Conversion, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& value() const noexcept { return value_; }
    // "Parquet error: …", "Schema error: …", "Hex error: …", "Conversion error: …".
    std::string message() const;
    // Schema("…") and Conversion("…") with the message as a debug string; Parquet(…) and
    // FromHexError(…) with the carried error's own text.
    std::string debug() const;

private:
    TarvixIoError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    std::string value_;
};

}  // namespace kelvara::market_data::rows
