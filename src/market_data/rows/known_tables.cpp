/*
 * Parses the two embedded CSV reference tables, known tokens and Uniswap v3 pools, into tables
 * indexed by hash maps, and holds the small text parsers they need: CSV field splitting,
 * 0x-prefixed hex addresses, decimal integers and floats, and UTC date-times. Each table parser
 * walks the text line by line, skips the first (header) line unchecked, and stops at the first bad
 * row, keeping one error that names the file and line. known_tokens() and known_pools() parse
 * their embedded text once into function-local statics. The matching helpers at the end test a
 * pool's two sides against token descriptors, resolving a symbol through the token table first.
 */
#include "market_data/rows/known_tables.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "market_data/rows/embedded.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::market_data::rows {

namespace {

// Used only as the file part of the "file:line: message" errors.
constexpr std::string_view kTokensFile = "known_tokens.csv";
constexpr std::string_view kPoolsFile = "uniswap_v3_pools.csv";

// The UTF-8 sequence that starts at `i` (one byte when it is not a valid lead byte).
std::string character_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // Lead bytes 0xF0-0xF7 start four bytes, 0xE0-0xEF three and 0xC0-0xDF two; continuation bytes
    // and all others count as one.
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
    }
    // Clamped to what remains, so a lead byte 0xE2 as the last byte of the text yields that single
    // byte.
    return std::string(text.substr(i, std::min(length, text.size() - i)));
}

// The lines of a text: cut at line feeds, a carriage return before a line feed dropped, no empty
// line after a final line feed. Calls f(line_number, line) from 1; stops when f returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // Starts at 0 and is pre-incremented before each call, so the first line is numbered 1.
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a carriage return directly before a line feed is dropped; one ending a last line
        // that has no line feed stays in the line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!f(++number, line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Decimal integers as the table's number columns are written: an optional '+' (and '-' for signed
// types), then only the digits 0-9, within the type's range. The first fault from the left decides.
template <class T>
std::expected<T, std::string_view> parse_integer(std::string_view text) {
    // Leading zeros are accepted; whitespace is not, since any non-digit byte fails.
    if (text.empty()) return std::unexpected(std::string_view("cannot parse integer from empty string"));
    bool negative = false;
    std::string_view digits = text;
    // For unsigned types a leading '-' is not taken as a sign, so "-1" fails in the digit loop as
    // an invalid digit.
    if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        // A lone sign counts as an invalid digit, not as an empty string.
        if (digits.empty()) return std::unexpected(std::string_view("invalid digit found in string"));
    }
    T value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string_view("invalid digit found in string"));
        const T d = static_cast<T>(c - '0');
        if (negative) {
            // Negative numbers are built downward from 0 so the type's minimum is reachable.
            // Example for int8_t: value -12 and d 8 gives (-128+8)/10 = -12, not smaller, so
            // "-128" passes; d 9 gives -119/10 = -11, and -12 < -11 rejects "-129".
            if (value < (std::numeric_limits<T>::min() + d) / 10) {
                return std::unexpected(std::string_view("number too small to fit in target type"));
            }
            value = static_cast<T>(value * 10 - d);
        } else {
            // Checks before multiplying, so no step can wrap. Example for uint8_t: value 25 and d
            // 5 gives 250/10 = 25, not larger, so "255" passes; d 6 gives 249/10 = 24 and rejects
            // "256".
            if (value > (std::numeric_limits<T>::max() - d) / 10) {
                return std::unexpected(std::string_view("number too large to fit in target type"));
            }
            value = static_cast<T>(value * 10 + d);
        }
    }
    return value;
}

// Only ASCII letters are folded; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A decimal floating-point number: an optional sign, then "inf", "infinity" or "nan" in any letter
// case, or digits with an optional fraction (at least one digit in all) and an optional exponent.
std::expected<double, std::string_view> parse_float(std::string_view text) {
    constexpr std::string_view kInvalid = "invalid float literal";
    if (text.empty()) return std::unexpected(std::string_view("cannot parse float from empty string"));
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The sign has already been stripped, so "-Infinity" gives negative infinity; a sign before
    // "nan" is accepted but has no effect on the result.
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // The hand scan fixes the accepted shape before conversion: ".5" and "5." pass (one digit in
    // all is enough), while ".", "1e" and "1e+" fail.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::unexpected(kInvalid);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::unexpected(kInvalid);
    }
    if (i != body.size()) return std::unexpected(kInvalid);
    double value = 0.0;
    // Converts the unsigned body; the sign is applied to the result afterwards.
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of doubles: the nearest double, infinity or zero, as strtod rounds.
        const std::string copy(body);
        // strtod needs a NUL-terminated string, hence the copy of the view.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::unexpected(kInvalid);
    }
    return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so the leap day falls at the end of the counted year. Example
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 134685+92-3+306 =
    // 135080, and 584388+135080-719468 = 0.
    y -= m <= 2;
    // Floor division for negative years, so each era is a whole 400-year cycle.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d %H:%M:%S" without offset, taken as UTC; the whole text must be used.
std::expected<instant::Instant, std::string_view> parse_date_time(std::string_view text) {
    constexpr std::string_view kInvalid = "input contains invalid characters";
    constexpr std::string_view kShort = "premature end of input";
    constexpr std::string_view kRange = "input is out of range";
    std::size_t i = 0;
    // A number of 1 to `max_digits` digits.
    auto number = [&](std::size_t max_digits) -> std::expected<std::int64_t, std::string_view> {
        // Running out of text reports a premature end; a non-digit where a number should start
        // reports invalid characters.
        if (i >= text.size()) return std::unexpected(kShort);
        std::int64_t v = 0;
        std::size_t n = 0;
        // Reading stops at max_digits, so fields may have one or two digits ("2024-1-5 3:4:5"
        // parses) and a third digit then fails on the separator that follows.
        while (i < text.size() && n < max_digits && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (text[i] - '0');
            ++i, ++n;
        }
        if (n == 0) return std::unexpected(kInvalid);
        return v;
    };
    auto literal = [&](char c) -> std::expected<void, std::string_view> {
        if (i >= text.size()) return std::unexpected(kShort);
        if (text[i] != c) return std::unexpected(kInvalid);
        ++i;
        return {};
    };
    bool negative_year = false;
    // An optional sign belongs to the year only.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_year = text[i++] == '-';
    std::int64_t fields[6] = {};
    // The '\0' after the seconds means no separator follows the last field.
    constexpr char kSeparators[6] = {'-', '-', ' ', ':', ':', '\0'};
    for (int f = 0; f < 6; ++f) {
        // The year takes up to nine digits, every other field up to two.
        auto v = number(f == 0 ? 9 : 2);
        if (!v) return std::unexpected(v.error());
        fields[f] = *v;
        if (kSeparators[f] != '\0') {
            if (auto sep = literal(kSeparators[f]); !sep) return std::unexpected(sep.error());
        }
    }
    if (i != text.size()) return std::unexpected(std::string_view("trailing input"));
    const std::int64_t year = negative_year ? -fields[0] : fields[0];
    const std::int64_t month = fields[1];
    const std::int64_t day = fields[2];
    // Fields hold only digits, so none is negative; hour 24 or second 60 is out of range, as is
    // month 0 or 13.
    if (month < 1 || month > 12 || day < 1 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) {
        return std::unexpected(kRange);
    }
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets a 29th day only in leap years: 2000-02-29 is accepted, 1900-02-29 is out of
    // range.
    const int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > month_days) return std::unexpected(kRange);
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Example: "1970-01-02 00:00:01" gives day 1, so 86400 + 1 = 86401 seconds.
    return instant::Instant::from_unix(days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void split_csv_line(std::string_view line, std::vector<std::string_view>& fields) {
    // A double quote toggles quoting, and commas inside quotes do not split. Example: a,"b,c",d
    // gives a, b,c and d. Quotes are never unescaped: "x""y" gives x""y.
    fields.clear();
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ',' && !quoted) {
            fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last field is always added, so n unquoted commas give n+1 fields; an empty line gives
    // one empty field and a trailing comma an empty last field.
    fields.push_back(line.substr(start));
    for (std::string_view& f : fields) {
        // Only one pair of enclosing quotes is removed; a field that is a lone quote stays as it
        // is.
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    }
}

// The allocating form; the fields still view into the caller's line.
std::vector<std::string_view> split_csv_line(std::string_view line) {
    std::vector<std::string_view> fields;
    split_csv_line(line, fields);
    return fields;
}

std::string AddressTextError::message() const {
    switch (kind_) {
        // Odd and wrong lengths are kept apart as kinds but share one message.
        case Kind::OddLength:
        case Kind::InvalidLength: return "input string has an invalid number of bytes";
        case Kind::InvalidPrefix: return "input string has an invalid prefix";
        case Kind::InvalidHexCharacter: break;
    }
    // Only an invalid hex character reaches this, with the offending UTF-8 sequence and its index
    // in the digits after "0x".
    return fmt::format("Invalid byte {} at position {}", character_, index_);
}

std::expected<EthAddr, AddressTextError> parse_address_text(std::string_view text) {
    // Only a lowercase "0x" prefix is accepted; "0X" fails as an invalid prefix.
    if (text.size() < 2 || !text.starts_with("0x")) return std::unexpected(AddressTextError::invalid_prefix());
    const std::string_view digits = text.substr(2);
    // The odd check comes first: 39 digits report an odd length, 38 or 42 an invalid length.
    if (digits.size() % 2 != 0) return std::unexpected(AddressTextError::odd_length());
    if (digits.size() != 40) return std::unexpected(AddressTextError::invalid_length());
    EthAddr::Bytes bytes{};
    for (std::size_t i = 0; i < 40; ++i) {
        const int v = hex_digit(digits[i]);
        // The index counts from the first digit after "0x", so in "0x12zz..." the bad byte is at
        // position 2.
        if (v < 0) return std::unexpected(AddressTextError::invalid_hex_character(character_at(digits, i), i));
        // An even index sets the high nibble and the next odd index ORs in the low one: "ab" gives
        // 0xa0, then 0xab.
        bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : bytes[i / 2] | v);
    }
    return EthAddr(bytes);
}

// Reads bytes 0-7 and 12-19 of the 20 and mixes the second word by multiplication; the hash
// therefore depends on the host's byte order.
std::size_t EthAddrHash::operator()(const EthAddr& a) const noexcept {
    // Addresses are hash outputs themselves: a few of their bytes spread well.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, a.bytes().data(), 8);
    std::memcpy(&tail, a.bytes().data() + 12, 8);
    return static_cast<std::size_t>(head ^ (tail * 0x9E3779B97F4A7C15ULL));
}

// ---------------------------------------------------------------------------------------------
// Known tokens.

const KnownTokenEntry* KnownTokens::by_symbol(std::string_view symbol) const {
    // Matches the symbol's exact bytes, with no case folding.
    const auto it = symbol_index_.find(symbol);
    return it == symbol_index_.end() ? nullptr : &rows_[it->second];
}

const KnownTokenEntry* KnownTokens::by_address(const EthAddr& address) const {
    const auto it = address_index_.find(address);
    return it == address_index_.end() ? nullptr : &rows_[it->second];
}

// Columns: symbol, address, name, decimals, verified. Extra columns beyond the fifth are ignored.
std::expected<KnownTokens, KnownTableError> parse_known_tokens(std::string_view text) {
    KnownTokens table;
    std::vector<std::string_view> fields;
    std::optional<KnownTableError> error;
    auto fail = [&](std::size_t line, const std::string& what) {
        error.emplace(fmt::format("{}:{}: {}", kTokensFile, line, what));
        return false;
    };
    for_each_line(text, [&](std::size_t line, std::string_view row) {
        // The header line is skipped without being checked.
        if (line == 1) return true;
        split_csv_line(row, fields);
        if (fields.size() < 5) return fail(line, fmt::format("expected 5 columns, got {}", fields.size()));
        KnownTokenEntry entry;
        entry.symbol = fields[0];
        if (entry.symbol.empty()) return fail(line, "empty symbol");
        const auto address = parse_address_text(fields[1]);
        if (!address) {
            return fail(line, fmt::format("invalid address '{}': {}", fields[1], address.error().message()));
        }
        entry.address = *address;
        entry.name = fields[2];
        const auto decimals = parse_integer<std::uint8_t>(fields[3]);
        if (!decimals) return fail(line, fmt::format("invalid decimals '{}': {}", fields[3], decimals.error()));
        entry.decimals = *decimals;
        // The verified column is "true" or "false" in any ASCII letter case; anything else,
        // including an empty field, fails the parse.
        if (equals_ignoring_ascii_case(fields[4], "true")) {
            entry.verified = true;
        } else if (!equals_ignoring_ascii_case(fields[4], "false")) {
            return fail(line,
                        fmt::format("invalid verified value '{}', expected 'true' or 'false'", fields[4]));
        }
        // The row's index is its position before it is appended below.
        const auto index = static_cast<std::uint32_t>(table.rows_.size());
        // The first row with a symbol owns it in the symbol index. Two verified rows with the same
        // symbol fail the parse; otherwise the later row is still stored and found by address,
        // while by_symbol keeps returning the first, even when only the later one is verified.
        const auto [held, inserted] = table.symbol_index_.try_emplace(entry.symbol, index);
        if (!inserted) {
            const KnownTokenEntry& first = table.rows_[held->second];
            if (first.verified && entry.verified) {
                return fail(line, fmt::format("duplicate verified symbol '{}' (first at address {}, duplicate at {})",
                                              entry.symbol, first.address.lower_hex(), entry.address.lower_hex()));
            }
        } else {
            // kept_ lists, in table order, the rows that own their symbol.
            table.kept_.push_back(index);
        }
        // When two rows share an address, the first row stays in the address index.
        table.address_index_.try_emplace(entry.address, index);
        table.rows_.push_back(entry);
        return true;
    });
    // fail stops the walk by returning false, so only the first bad row's error is kept.
    if (error) return std::unexpected(std::move(*error));
    return table;
}

const std::expected<KnownTokens, KnownTableError>& known_tokens() {
    // Parsed on the first call; concurrent first calls wait for that single initialization, as the
    // language guarantees for function-local statics.
    static const std::expected<KnownTokens, KnownTableError> table = parse_known_tokens(embedded::known_tokens_csv());
    return table;
}

// ---------------------------------------------------------------------------------------------
// Known pools.

const KnownPoolEntry* KnownPools::find(const EthAddr& pool) const {
    const auto it = index_.find(pool);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::expected<KnownPools, KnownTableError> parse_known_pools(std::string_view text) {
    KnownPools table;
    std::vector<std::string_view> fields;
    std::optional<KnownTableError> error;
    // Held outside the walk so fail can name the current line without receiving it.
    std::size_t line = 0;
    auto fail = [&](std::string_view column, std::string_view field, std::string_view what) {
        error.emplace(fmt::format("{}:{}: invalid {} '{}': {}", kPoolsFile, line, column, field, what));
        return false;
    };
    for_each_line(text, [&](std::size_t number, std::string_view row) {
        line = number;
        if (line == 1) return true;
        split_csv_line(row, fields);
        // Columns 9 to 14 are never read; a row needs 18 fields even so.
        if (fields.size() < 18) {
            error.emplace(fmt::format("{}:{}: expected 18 columns, got {}", kPoolsFile, line, fields.size()));
            return false;
        }
        KnownPoolEntry entry;
        // Fields are checked in this order, which decides which error a row with several faults
        // reports; token1's address is column 4, and the symbols in columns 2 and 5 cannot fail.
        const auto pool = parse_address_text(fields[0]);
        if (!pool) return fail("pool address", fields[0], pool.error().message());
        const auto token0 = parse_address_text(fields[1]);
        if (!token0) return fail("token0 address", fields[1], token0.error().message());
        const auto token1 = parse_address_text(fields[4]);
        if (!token1) return fail("token1 address", fields[4], token1.error().message());
        const auto decimals0 = parse_integer<std::uint8_t>(fields[3]);
        if (!decimals0) return fail("token0_decimals", fields[3], decimals0.error());
        const auto decimals1 = parse_integer<std::uint8_t>(fields[6]);
        if (!decimals1) return fail("token1_decimals", fields[6], decimals1.error());
        const auto fee = parse_integer<std::uint32_t>(fields[7]);
        if (!fee) return fail("fee", fields[7], fee.error());
        const auto tick_spacing = parse_integer<std::int64_t>(fields[8]);
        if (!tick_spacing) return fail("tick_spacing", fields[8], tick_spacing.error());
        const auto tvl = parse_float(fields[15]);
        if (!tvl) return fail("tvl_usd", fields[15], tvl.error());
        const auto block = parse_integer<std::uint64_t>(fields[16]);
        if (!block) return fail("block_number", fields[16], block.error());
        const auto date = parse_date_time(fields[17]);
        if (!date) return fail("date", fields[17], date.error());
        // The entry is filled only after every field has parsed.
        entry.pool = *pool;
        entry.token0 = *token0;
        entry.token1 = *token1;
        if (!fields[2].empty()) entry.token0_symbol = fields[2];
        if (!fields[5].empty()) entry.token1_symbol = fields[5];
        entry.token0_decimals = *decimals0;
        entry.token1_decimals = *decimals1;
        entry.fee = *fee;
        entry.tick_spacing = *tick_spacing;
        entry.tvl_usd = *tvl;
        entry.block_number = *block;
        entry.date = *date;
        const auto [held, inserted] =
            table.index_.try_emplace(entry.pool, static_cast<std::uint32_t>(table.entries_.size()));
        // A repeated pool address keeps its first position in entries_, while the later row's
        // values replace the earlier ones.
        if (inserted) {
            table.entries_.push_back(entry);
        } else {
            table.entries_[held->second] = entry;  // the later row wins
        }
        return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return table;
}

const std::expected<KnownPools, KnownTableError>& known_pools() {
    // Parsed once in the same way as known_tokens(), and kept for the life of the program.
    static const std::expected<KnownPools, KnownTableError> table = parse_known_pools(embedded::uniswap_v3_pools_csv());
    return table;
}

bool token_matches_descriptor(const KnownTokens& tokens, const EthAddr& side_address,
                              std::optional<std::string_view> side_symbol, const TokenDescriptor& descriptor) {
    // An address descriptor compares addresses only. A symbol the token table knows (exact bytes)
    // is resolved to that token's address and ignores the pool's own symbol column. Otherwise the
    // pool's symbol is compared ignoring ASCII case, and a side without a symbol never matches.
    if (descriptor.is_address()) return side_address == descriptor.address();
    if (const KnownTokenEntry* known = tokens.by_symbol(descriptor.symbol())) return side_address == known->address;
    return side_symbol && equals_ignoring_ascii_case(*side_symbol, descriptor.symbol());
}

bool pool_matches_token_pair(const KnownTokens& tokens, const KnownPoolEntry& pool, const TokenDescriptor& a,
                             const TokenDescriptor* b) {
    const bool a0 = token_matches_descriptor(tokens, pool.token0, pool.token0_symbol, a);
    const bool a1 = token_matches_descriptor(tokens, pool.token1, pool.token1_symbol, a);
    // With one descriptor, either side may match. With two, they must match opposite sides, so the
    // same descriptor given twice matches only a pool whose token0 and token1 both match it.
    if (b == nullptr) return a0 || a1;
    const bool b0 = token_matches_descriptor(tokens, pool.token0, pool.token0_symbol, *b);
    const bool b1 = token_matches_descriptor(tokens, pool.token1, pool.token1_symbol, *b);
    return (a0 && b1) || (a1 && b0);
}

}  // namespace kelvara::market_data::rows
