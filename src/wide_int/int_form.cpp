/*
 * Converts the fixed-width integer kinds to and from record values. Writers produce hexadecimal
 * text for unsigned kinds and decimal text for signed ones. Readers accept text or 64-bit integer
 * nodes and throw a ReadError on anything else. Every unsigned reader goes through
 * read_unsigned_bits and every signed one through read_signed_bits; both bound the value by width
 * before narrowing it to the requested type. parse_unsigned_text does the digit work for both,
 * including the sign-stripped magnitude of signed text.
 */
#include "wide_int/int_form.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "record/read_error.hpp"

namespace kelvara::wide_int {

using record::ReadError;
using record::Unexpected;
using record::Value;

namespace {

// Takes a byte count, so 160 bits become "a 20 byte hex string".
std::string hex_expectation(unsigned bytes) { return fmt::format("a {} byte hex string", bytes); }
std::string signed_expectation(unsigned bits) { return fmt::format("a {} bit signed integer", bits); }

// Both helpers throw, so a switch case that calls them never falls through into the next case.
[[noreturn]] void invalid_type(const Value& node, std::string_view expected) {
    throw std::move(ReadError::invalid_type(Unexpected::of(node), expected).at(node));
}
[[noreturn]] void invalid_value(const Value& node, std::string_view expected) {
    throw std::move(ReadError::invalid_value(Unexpected::of(node), expected).at(node));
}

// A width of 256 or more returns U256_MAX directly instead of shifting by the whole width; a width
// of 8 gives 255.
U256 max_of_bits(unsigned bits) { return bits >= 256 ? U256_MAX : U256((U256(1) << bits) - 1); }

// Text with an optional base prefix; none when malformed or above `max`.
std::optional<U256> parse_unsigned_text(std::string_view text, const U256& max) {
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x':
            case 'X': base = 16; break;
            case 'o':
            case 'O': base = 8; break;
            case 'b':
            case 'B': base = 2; break;
            default: break;
        }
        if (base != 10) text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // Overflow is checked before each step: value * base + digit stays within max exactly when
    // value is below max / base, or equals it with digit at most max % base. With max 255 and base
    // 10 the bounds are 25 and 5, so "255" passes and "256" is refused at its last digit.
    const U256 limit = max / base;
    const unsigned last_digit = static_cast<unsigned>(max % base);
    U256 value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Catches letters that are valid in hex but not in the chosen base, such as 'a' in decimal
        // or '2' after 0b.
        if (digit >= base) return std::nullopt;
        if (value > limit || (value == limit && digit > last_digit)) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

U256 read_unsigned_bits(const Value& node, unsigned bits) {
    const std::string expected = hex_expectation(bits / 8);
    const U256 max = max_of_bits(bits);
    // Only strings and unsigned 64-bit nodes are accepted; a negative integer node falls to the
    // type error.
    switch (node.kind()) {
        case record::Kind::String:
            if (auto v = parse_unsigned_text(node.as_string(), max)) return *v;
            invalid_value(node, expected);
        case record::Kind::U64:
            if (U256(node.as_u64()) > max) invalid_value(node, expected);
            return U256(node.as_u64());
        default: invalid_type(node, expected);
    }
}

// A signed value of `bits` bits (at most 128), as a magnitude and a sign.
I128 read_signed_bits(const Value& node, unsigned bits) {
    const std::string expected = signed_expectation(bits);
    // For 24 bits, max is 8388607 and min is -8388608.
    const I128 max = static_cast<I128>((U128{1} << (bits - 1)) - 1);
    const I128 min = -max - 1;
    switch (node.kind()) {
        case record::Kind::String: {
            std::string_view text = node.as_string();
            bool negative = false;
            if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
                negative = text.front() == '-';
                text.remove_prefix(1);
            }
            // The magnitude of the most negative value is one more than the largest value.
            const U256 max_magnitude = U256(U128{1} << (bits - 1)) - (negative ? 0 : 1);
            auto magnitude = parse_unsigned_text(text, max_magnitude);
            if (!magnitude) invalid_value(node, expected);
            const U128 m = low_u128(*magnitude);
            // Negation runs in U128 so that the minimum's magnitude 2^(bits-1), for example
            // 8388608 at 24 bits, wraps to the matching two's-complement pattern.
            return negative ? static_cast<I128>(U128{0} - m) : static_cast<I128>(m);
        }
        case record::Kind::U64:
            // Compared as U128 so that a large U64 is not turned negative by the comparison.
            if (static_cast<U128>(node.as_u64()) > static_cast<U128>(max)) invalid_value(node, expected);
            return static_cast<I128>(node.as_u64());
        case record::Kind::I64:
            if (static_cast<I128>(node.as_i64()) < min) invalid_value(node, expected);
            return node.as_i64();
        default: invalid_type(node, expected);
    }
}

// When the high half is nonzero, the low half is zero-padded to 16 digits, so 2^64 gives 0x1
// followed by sixteen zeros; otherwise no leading zeros appear.
std::string hex_digits(U128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    const auto lo = static_cast<std::uint64_t>(v);
    return hi == 0 ? fmt::format("0x{:x}", lo) : fmt::format("0x{:x}{:016x}", hi, lo);
}

template <unsigned Bits>
std::string hex_digits(const UInt<Bits>& v) {
    return "0x" + v.to_hex();
}

}  // namespace

// Serves every unsigned width up to 64 bits.
Value unsigned_form(std::uint64_t v) { return Value::string(fmt::format("0x{:x}", v)); }
Value unsigned_form(U128 v) { return Value::string(hex_digits(v)); }
Value unsigned_form(const U160& v) { return Value::string(hex_digits(v)); }
Value unsigned_form(const U256& v) { return Value::string(hex_digits(v)); }
Value signed_form(std::int64_t v) { return Value::string(fmt::format("{}", v)); }
Value signed_form(I128 v) { return Value::string(record::to_decimal(v)); }

std::uint64_t read_unsigned_form(const Value& node, unsigned bytes) {
    // The value is bounded to bytes * 8 bits before narrowing, so with at most 8 bytes the casts
    // drop no set bits.
    return static_cast<std::uint64_t>(low_u128(read_unsigned_bits(node, bytes * 8)));
}
U128 read_u128_form(const Value& node) { return low_u128(read_unsigned_bits(node, 128)); }
U160 read_u160_form(const Value& node) { return static_cast<U160>(read_unsigned_bits(node, 160)); }
U256 read_u256_form(const Value& node) { return read_unsigned_bits(node, 256); }
std::int64_t read_signed_form(const Value& node, unsigned bits) {
    // Narrowing is exact for widths up to 64, because read_signed_bits has already bounded the
    // value.
    return static_cast<std::int64_t>(read_signed_bits(node, bits));
}
I128 read_i128_form(const Value& node) { return read_signed_bits(node, 128); }

std::int64_t read_integer_key(const Value& key, std::int64_t min, std::int64_t max, std::string_view name) {
    if (key.is_string()) {
        // The text is parsed at 128 bits and range-checked before narrowing, so decimal text
        // beyond the 64-bit range is refused rather than wrapped.
        auto v = record::parse_i128(key.as_string());
        if (!v || *v < min || *v > max) invalid_value(key, name);
        return static_cast<std::int64_t>(*v);
    }
    return record::read_signed(key, min, max, name);
}

// The 128-bit kinds use record's decimal formatting; the wider kinds use their own str.
std::string decimal_text(U128 v) { return record::to_decimal(v); }
std::string decimal_text(I128 v) { return record::to_decimal(v); }
std::string decimal_text(const U160& v) { return v.str(); }
std::string decimal_text(const U256& v) { return v.str(); }

}  // namespace kelvara::wide_int
