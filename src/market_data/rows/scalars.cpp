/*
 * Turns timestamps into RFC 3339 text and back, and gives the text and debug forms of the
 * blockchain id, block-or-time points and the I/O error. Formatting splits the Unix seconds into a
 * day count and a time of day, turns the day count into a Gregorian date with `civil_from_days`,
 * and writes digits straight into a fixed buffer. Parsing runs a `DateTimeScanner` cursor over the
 * text; each failure throws a `ParseFail` holding one of four fixed messages, and `parse_rfc3339`
 * turns that into an error value.
 */
#include "market_data/rows/scalars.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "record/read_error.hpp"

namespace kelvara::market_data::rows {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity, where C++ `/` truncates toward zero: for a = -1, b = 86400, q
// starts at 0, the remainder is non-zero and the signs differ, so q becomes -1. Without this,
// times before 1970 would land on the wrong day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Callers pass only 0..99 (month, day, hour, minute, second); both digits are always written.
char* two(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Writes exactly `width` digits from right to left, zero-padded, so digits(p, 7, 3) gives "007";
// higher digits are dropped, so callers keep v below 10^width.
char* digits(char* p, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// The proleptic Gregorian date of a day count since 1970-01-01 (days from civil, inverted).
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Shifts the epoch to 0000-03-01 so the leap day ends the year, then splits the count into
// 400-year eras of 146097 days; `era` floors for negative z. Trace for z = 0: z = 719468, era = 4,
// doe = 135080, yoe = 369, y = 1969, doy = 306, mp = 10, d = 1, m = 1, so the year becomes 1970
// and the date 1970-01-01.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d};
}

}  // namespace

std::size_t format_rfc3339(char (&buf)[kRfc3339MaxLength], const Timestamp& t) {
    const std::int64_t day = floor_div(t.unix_seconds(), kSecondsPerDay);
    // Non-negative because `day` was floored: unix_seconds -1 gives day -1 and in_day 86399, that
    // is 1969-12-31T23:59:59.
    const auto in_day = static_cast<unsigned>(t.unix_seconds() - day * kSecondsPerDay);
    const Civil date = civil_from_days(day);
    char* p = buf;
    if (date.year >= 0 && date.year <= 9999) {
        p = digits(p, static_cast<std::uint32_t>(date.year), 4);
    } else {
        // A sign and at least four digits (the years of an Instant have at most 12 digits).
        *p++ = date.year < 0 ? '-' : '+';
        std::uint64_t y = date.year < 0 ? static_cast<std::uint64_t>(-date.year) : static_cast<std::uint64_t>(date.year);
        char tmp[24];
        int n = 0;
        // Pads to at least four digits, so year -5 becomes "-0005" and year 10000 "+10000".
        while (y != 0 || n < 4) {
            tmp[n++] = static_cast<char>('0' + y % 10);
            y /= 10;
        }
        while (n > 0) *p++ = tmp[--n];
    }
    *p++ = '-';
    p = two(p, date.month);
    *p++ = '-';
    p = two(p, date.day);
    *p++ = 'T';
    p = two(p, in_day / 3600);
    *p++ = ':';
    p = two(p, (in_day / 60) % 60);
    *p++ = ':';
    p = two(p, in_day % 60);
    const std::uint32_t n = t.subsec_nanos();
    // A zero fraction is left out; otherwise the shortest exact width of 3, 6 or 9 digits is
    // chosen: 500000000 ns gives ".500", 1500000 gives ".001500", 123 gives ".000000123".
    if (n != 0) {
        *p++ = '.';
        if (n % 1'000'000 == 0) {
            p = digits(p, n / 1'000'000, 3);
        } else if (n % 1'000 == 0) {
            p = digits(p, n / 1'000, 6);
        } else {
            p = digits(p, n, 9);
        }
    }
    *p++ = 'Z';
    return static_cast<std::size_t>(p - buf);
}

void append_rfc3339(std::string& out, const Timestamp& t) {
    char buf[kRfc3339MaxLength];
    out.append(buf, format_rfc3339(buf, t));
}

std::string to_rfc3339(const Timestamp& t) {
    std::string out;
    // Twenty characters is the shortest output, as in "1970-01-01T00:00:00Z".
    out.reserve(20);
    append_rfc3339(out, t);
    return out;
}

std::string fmt_timestamp(const Timestamp& t) { return "Timestamp(" + to_rfc3339(t) + ")"; }

namespace {

// These texts are returned unchanged as the error of `parse_rfc3339`.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Thrown only inside `parse` and caught only in `parse_rfc3339`.
struct ParseFail {
    std::string_view text;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `peek` does not check bounds, so each caller tests `done()` first.
class DateTimeScanner {
public:
    explicit DateTimeScanner(std::string_view s) : s_(s) {}

    // Exactly `n` digits.
    std::int64_t number(std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (at_ >= s_.size()) throw ParseFail{kTooShort};
            const char c = s_[at_];
            if (c < '0' || c > '9') throw ParseFail{kInvalid};
            v = v * 10 + (c - '0');
            ++at_;
        }
        return v;
    }
    void literal(char c) {
        if (at_ >= s_.size()) throw ParseFail{kTooShort};
        if (s_[at_] != c) throw ParseFail{kInvalid};
        ++at_;
    }
    bool done() const { return at_ >= s_.size(); }
    char peek() const { return s_[at_]; }
    void advance(std::size_t n = 1) { at_ += n; }
    std::string_view rest() const { return s_.substr(at_); }
    void skip_blanks() {
        while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

// Beyond strict RFC 3339 it accepts 't' or a space as separator, a lowercase 'z', "UTC" in any
// case, blanks before the offset and at the end, the Unicode minus sign, and offsets without a
// colon.
Timestamp parse(std::string_view text) {
    DateTimeScanner in(text);
    // Year: four digits, or a sign and at least four digits.
    std::int64_t year = 0;
    if (in.done()) throw ParseFail{kTooShort};
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.advance();
        std::size_t count = 0;
        while (!in.done() && in.peek() >= '0' && in.peek() <= '9') {
            if (year > 1'000'000'000) throw ParseFail{kOutOfRange};
            year = year * 10 + (in.peek() - '0');
            in.advance();
            ++count;
        }
        // "+123" at the end of the text gives kTooShort, "+123-01-01..." gives kInvalid.
        if (count < 4) throw ParseFail{in.done() ? kTooShort : kInvalid};
        if (negative) year = -year;
    } else {
        year = in.number(4);
    }
    in.literal('-');
    const std::int64_t month = in.number(2);
    if (month < 1 || month > 12) throw ParseFail{kOutOfRange};
    in.literal('-');
    const std::int64_t mday = in.number(2);
    // Only 1..31 here; a day that the month lacks, such as 2023-02-30, is rejected by `ymd.ok()`
    // below.
    if (mday < 1 || mday > 31) throw ParseFail{kOutOfRange};
    if (in.done()) throw ParseFail{kTooShort};
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') throw ParseFail{kInvalid};
    in.advance();
    const std::int64_t hour = in.number(2);
    if (hour > 23) throw ParseFail{kOutOfRange};
    in.literal(':');
    const std::int64_t minute = in.number(2);
    if (minute > 59) throw ParseFail{kOutOfRange};
    in.literal(':');
    const std::int64_t second = in.number(2);
    if (second > 60) throw ParseFail{kOutOfRange};
    std::uint32_t nanos = 0;
    if (!in.done() && in.peek() == '.') {
        in.advance();
        std::size_t count = 0;
        while (!in.done() && in.peek() >= '0' && in.peek() <= '9') {
            // Digits past the ninth are read but dropped (truncated, not rounded), so
            // ".1234567899" gives 123456789 ns.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            in.advance();
        }
        if (count == 0) throw ParseFail{in.done() ? kTooShort : kInvalid};
        // Scales a short fraction up to nanoseconds: ".5" reads 5 and becomes 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    in.skip_blanks();
    std::int64_t offset = 0;
    // The offset is required; text that ends right after the seconds fails as too short.
    if (in.done()) throw ParseFail{kTooShort};
    const std::string_view rest = in.rest();
    auto utc = [](std::string_view r) {
        // `| 0x20` lowercases ASCII letters, so "UTC", "utc" and "Utc" all match.
        return r.size() >= 3 && (r[0] | 0x20) == 'u' && (r[1] | 0x20) == 't' && (r[2] | 0x20) == 'c';
    };
    if (rest[0] == 'Z' || rest[0] == 'z') {
        in.advance();
    } else if (utc(rest)) {
        in.advance(3);
    } else {
        int sign = 0;
        if (rest[0] == '+') {
            sign = 1;
            in.advance();
        } else if (rest[0] == '-') {
            sign = -1;
            in.advance();
        } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
            sign = -1;
            // The sign takes three bytes in UTF-8, so the cursor moves three.
            in.advance(3);
        } else {
            throw ParseFail{kInvalid};
        }
        const std::int64_t oh = in.number(2);
        // The separator between offset hours and minutes is optional: "+0530", "+05:30" and "+05
        // 30" all parse.
        if (!in.done() && (in.peek() == ':' || is_blank(in.peek()))) in.advance();
        const std::int64_t om = in.number(2);
        if (om > 59) throw ParseFail{kOutOfRange};
        offset = sign * (oh * 3600 + om * 60);
        if (oh >= 24) throw ParseFail{kOutOfRange};
    }
    in.skip_blanks();
    if (!in.done()) throw ParseFail{kTooLong};

    using namespace std::chrono;
    // Bounds the year before it is cast to `int` for `std::chrono::year`.
    if (year < -262'143 || year > 262'142) throw ParseFail{kOutOfRange};
    const year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(mday)}};
    if (!ymd.ok() || second == 60) throw ParseFail{kOutOfRange};
    // Days since 1970-01-01, negative for earlier dates.
    const std::int64_t day = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t seconds = day * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    const Timestamp t = Timestamp::from_unix(seconds, nanos);
    // Even a valid date is rejected when the resulting Timestamp fails `within_dates()`.
    if (!t.within_dates()) throw ParseFail{kOutOfRange};
    return t;
}

}  // namespace

// Only `ParseFail` is caught; its message becomes the error string.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    try {
        return parse(text);
    } catch (const ParseFail& f) {
        return std::unexpected(std::string(f.text));
    }
}

// There is a single blockchain id, so every value gives "Ethereum".
std::string_view to_text(BlockchainId) { return "Ethereum"; }

std::string BlockchainIdError::message() const {
    return fmt::format("Cannot convert string '{}' into Blockchain id", given_);
}

// Exact, case-sensitive match: "ethereum" fails, and the error keeps the given text for its
// message.
std::expected<BlockchainId, BlockchainIdError> blockchain_id_from_str(std::string_view text) {
    if (text == "Ethereum") return BlockchainId::Ethereum;
    return std::unexpected(BlockchainIdError(std::string(text)));
}

// A block number prints as "BlockNumber(n)", a time as "Timestamp(...)" with its RFC 3339 form.
std::string to_text(const types::BlockNumberOrTimestamp& point) {
    if (const auto* n = std::get_if<std::uint64_t>(&point)) return fmt::format("BlockNumber({})", *n);
    return fmt_timestamp(std::get<instant::Instant>(point));
}

std::string TarvixIoError::message() const {
    switch (kind_) {
        case Kind::Parquet: return "Parquet error: " + value_;
        case Kind::Schema: return "Schema error: " + value_;
        case Kind::FromHexError: return "Hex error: " + value_;
        case Kind::Conversion: return "Conversion error: " + value_;
    }
    // Reached only for a `kind_` outside the four listed kinds.
    return value_;
}

std::string TarvixIoError::debug() const {
    switch (kind_) {
        case Kind::Parquet: return "Parquet(" + value_ + ")";
        case Kind::Schema: return "Schema(" + record::debug_quote(value_) + ")";
        case Kind::Conversion: return "Conversion(" + record::debug_quote(value_) + ")";
        // Known hex-decoding messages are mapped to their debug names; any other text passes
        // through unchanged.
        case Kind::FromHexError: {
            // The decoding error's debug form: OddLength, InvalidStringLength or
            // InvalidHexCharacter { c: 'x', index: n }.
            std::string inner = value_;
            if (value_ == "Odd number of digits") {
                inner = "OddLength";
            } else if (value_ == "Invalid string length") {
                inner = "InvalidStringLength";
            } else if (value_.starts_with("Invalid character ")) {
                const auto at = value_.rfind(" at position ");
                if (at != std::string::npos) {
                    // Offset 18 skips "Invalid character " and 13 skips " at position ", so
                    // "Invalid character 'g' at position 4" becomes "InvalidHexCharacter { c: 'g',
                    // index: 4 }"; `{{` and `}}` are fmt escapes for literal braces.
                    inner = fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}",
                                        value_.substr(18, at - 18), value_.substr(at + 13));
                }
            }
            return "FromHexError(" + inner + ")";
        }
    }
    return value_;
}

}  // namespace kelvara::market_data::rows
