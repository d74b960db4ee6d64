// Wide integers of the Uniswap V3 actions, read from text or from a number (`StringOrNumber`)
// and written as decimal text.
//
// Reading, for a target of fixed width:
//   - text (a string, or bytes holding UTF-8): base 16 when the text has at least two characters
//     and starts with "0x" (lower-case x), else base 10; every leading "0x" is removed; then the
//     characters are read from the left: '_' is skipped, '0'-'9' are 0-9, 'a'-'z' and 'A'-'Z' are
//     10-35. Failures: "invalid digit: {c}" for any other character, "digit {d} is out of range for
//     base {b}", "the value is too large to fit the target type". The signed reading first removes
//     the leading '-' (the value is then negative) and fails with "overflow" outside
//     [-2^255, 2^255 - 1]. A text never falls back to the number reading.
//     A text with no digit ("", "0x", "-", "_"), or with a repeated prefix ("0x0x1f", "--7"), is no
//     number: "invalid value: string \"...\", expected an integer text" (" for `key`" when the
//     caller names the key it reads), never 0.
//   - an integer: unsigned widths take 0 to 2^64 - 1, the signed width -2^63 to 2^63 - 1.
//   - anything else: "data did not match any variant of untagged enum StringOrNumber".
// Errors are record::ReadError values (thrown), placed at the node read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "record/reading.hpp"
#include "record/value.hpp"

namespace kelvara::wide_int {

U128 read_u128_text_or_number(const record::Value& node, std::string_view key = {});
U160 read_u160_text_or_number(const record::Value& node, std::string_view key = {});
I256 read_i256_text_or_number(const record::Value& node, std::string_view key = {});
// The same readings, reporting a failure as `r` says (record/reading.hpp).
bool read_u128_text_or_number(const record::Reading& r, const record::Value& node, std::string_view key, U128& out);
bool read_u160_text_or_number(const record::Reading& r, const record::Value& node, std::string_view key, U160& out);
bool read_i256_text_or_number(const record::Reading& r, const record::Value& node, std::string_view key, I256& out);

// The digit loop shared by the integer-text readers: from the left, '_' is skipped, '0'-'9' are
// 0-9 and 'a'-'z', 'A'-'Z' are 10-35; the value must stay at most `limit`. The first fault ends
// the loop; callers choose the radix, the prefixes and the texts of their errors.
struct DigitFault {
    enum class Kind : std::uint8_t { InvalidDigit, DigitOutOfRange, TooLarge };
    Kind kind = Kind::InvalidDigit;
    std::string_view character;  // InvalidDigit: the offending character (one UTF-8 sequence)
    unsigned digit = 0;          // DigitOutOfRange: the digit's worth
};
std::expected<U256, DigitFault> accumulate_digits(std::string_view digits, unsigned radix, const U256& limit);

// The radix a text's prefix names ("0x"/"0X" 16, "0o"/"0O" 8, "0b"/"0B" 2), the prefix removed from
// `text`; 10, with `text` unchanged, when it has none.
unsigned take_radix_prefix(std::string_view& text);

// The text rules alone, for an unsigned target of `bits` bits (at most 256); the error is the
// message text.
std::expected<U256, std::string> parse_unsigned_text(std::string_view text, unsigned bits);
std::expected<I256, std::string> parse_signed_text(std::string_view text);

// Decimal text, a leading '-' for negative values, no leading zeros ("0" for zero).
std::string decimal_string(U128 v);
std::string decimal_string(const U160& v);
std::string decimal_string(const U256& v);
std::string decimal_string(const I256& v);

}  // namespace kelvara::wide_int
