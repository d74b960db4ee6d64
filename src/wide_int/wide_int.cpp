/*
 * Reads 128-bit, 160-bit and signed 256-bit integers from record nodes holding text (a string or
 * UTF-8 bytes) or a 64-bit integer, and reports failures through a Reading. Text first passes
 * well_formed, then parse_unsigned_text or parse_signed_text strips the prefix and hands the
 * digits to accumulate_digits. The DigitFault that comes back is turned into the message passed to
 * fail. Each reader has a Reading overload that returns false on failure and writes out only on
 * success, plus an overload that runs it under Reading::loud and returns the value. decimal_string
 * formats values through int_form's decimal_text.
 */
#include "wide_int/wide_int.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "wide_int/int_form.hpp"
#include "record/utf8.hpp"
#include "record/read_error.hpp"

namespace kelvara::wide_int {

namespace {

using record::Kind;
using record::Reading;
using record::ReadError;
using record::Value;

// The variant name given in untagged errors when a node is neither text nor an accepted integer.
constexpr std::string_view kEnumName = "StringOrNumber";

// The UTF-8 sequence that starts at `i` (one byte when it is not a valid lead byte).
std::string_view character_at(std::string_view text, std::size_t i) {
    // Lead bytes 0xF0-0xF7 start four bytes, 0xE0-0xEF three and 0xC0-0xDF two; continuation bytes
    // and 0xF8 and above count as one. The length is clipped at the end of the text, so a
    // truncated sequence returns what remains.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = lead < 0xF0 ? 3 : 1;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    return text.substr(i, std::min(length, text.size() - i));
}

// The text of a node when it is one: a string, or bytes holding UTF-8.
std::optional<std::string_view> text_of(const Value& node) {
    if (node.kind() == Kind::String) return std::string_view(node.as_string());
    if (node.kind() == Kind::Bytes) {
        const auto& b = node.as_bytes();
        // Bytes count as text only when they form valid UTF-8, so the view can be shown in
        // messages.
        std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        if (record::is_utf8(text)) return text;
    }
    return std::nullopt;
}

bool fail(const Reading& r, const Value& node, std::string text) {
    return r.fail([&] { return std::move(ReadError::custom(std::move(text)).at(node)); });
}

bool no_variant(const Reading& r, const Value& node) {
    return r.fail([&] { return std::move(ReadError::untagged(kEnumName).at(node)); });
}

// Refuses texts that the digit rules would read as a number although they hold none: no digit at
// all, or a prefix ("-", "0x") written twice.
bool well_formed(const Reading& r, const Value& node, std::string_view text, bool is_signed, std::string_view key) {
    // Refused examples: "--5" when signed, "0x0x1", "0x", "_" and the empty text. An unsigned "-5"
    // passes here and fails later, when '-' is reported as an invalid digit.
    std::string_view rest = text;
    bool bad = false;
    if (is_signed && rest.starts_with('-')) {
        rest.remove_prefix(1);
        bad = rest.starts_with('-');
    }
    if (rest.size() >= 2 && rest.starts_with("0x")) {
        rest.remove_prefix(2);
        bad = bad || rest.starts_with("0x");
    }
    bad = bad || rest.find_first_not_of('_') == std::string_view::npos;
    if (!bad) return true;
    return r.fail([&] {
        const std::string expected =
            key.empty() ? std::string("an integer text") : fmt::format("an integer text for `{}`", key);
        return std::move(ReadError::invalid_value(record::Unexpected::string(text), expected).at(node));
    });
}

bool read_wide_unsigned(const Reading& r, const Value& node, unsigned bits, std::string_view key, U256& out) {
    if (auto text = text_of(node)) {
        if (!well_formed(r, node, *text, false, key)) return false;
        auto v = parse_unsigned_text(*text, bits);
        if (!v) return fail(r, node, std::move(v.error()));
        out = *v;
        return true;
    }
    // Integers that fit 64 bits are always held as U64 (negative ones as I64).
    if (node.kind() == Kind::U64) {
        // No range check is needed, since the only widths read here are 128 and 160, both above 64
        // bits.
        out = U256(node.as_u64());
        return true;
    }
    // Any other kind, including I64, ends in an untagged-variant failure.
    return no_variant(r, node);
}

}  // namespace

// Consumes a recognised two-character prefix and returns its radix; "0" alone or "0z" is left
// whole and read as decimal.
unsigned take_radix_prefix(std::string_view& text) {
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x':
            case 'X': radix = 16; break;
            case 'o':
            case 'O': radix = 8; break;
            case 'b':
            case 'B': radix = 2; break;
            default: break;
        }
        if (radix != 10) text.remove_prefix(2);
    }
    return radix;
}

std::expected<U256, DigitFault> accumulate_digits(std::string_view digits, unsigned radix, const U256& limit) {
    // value * radix + digit <= limit exactly when value < limit / radix, or value equals it and
    // digit <= limit % radix: one division for the whole text.
    const U256 most = limit / radix;
    const unsigned last = static_cast<unsigned>(limit % radix);
    U256 value = 0;
    std::size_t i = 0;
    if (radix == 10) {
        // Runs of up to 19 decimal digits taken at once while the value stays below 2^192, so that
        // value * 10^19 + run cannot wrap; a run that would pass the limit, and whatever follows the
        // first character that is no decimal digit, go digit by digit below (the same faults at the
        // same characters).
        static constexpr std::array<std::uint64_t, 20> kPow10 = [] {
            std::array<std::uint64_t, 20> p{};
            p[0] = 1;
            // 10^19 is the largest power of ten that fits in 64 bits, so 20 entries cover runs of
            // 0 to 19 digits.
            for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
            return p;
        }();
        while (i < digits.size() && value.limb(3) == 0) {
            std::size_t n = 0;
            std::uint64_t run = 0;
            while (n < 19 && i + n < digits.size() && digits[i + n] >= '0' && digits[i + n] <= '9') {
                run = run * 10 + static_cast<std::uint64_t>(digits[i + n] - '0');
                ++n;
            }
            // An underscore or other non-digit at the start of a run ends the fast path, and the
            // loop below carries on from that character to the end.
            if (n == 0) break;
            const U256 next = value * U256(kPow10[n]) + U256(run);
            if (next > limit) break;
            value = next;
            i += n;
        }
    }
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        unsigned digit = 0;
        // Underscores may separate digits anywhere and are skipped only in this loop.
        if (c == '_') continue;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            // The whole UTF-8 character is kept, so the message shows it intact.
            return std::unexpected(DigitFault{DigitFault::Kind::InvalidDigit, character_at(digits, i), 0});
        }
        if (digit >= radix) return std::unexpected(DigitFault{DigitFault::Kind::DigitOutOfRange, {}, digit});
        if (value > most || (value == most && digit > last)) {
            return std::unexpected(DigitFault{DigitFault::Kind::TooLarge, {}, 0});
        }
        value = value * radix + digit;
    }
    return value;
}

std::expected<U256, std::string> parse_unsigned_text(std::string_view text, unsigned bits) {
    unsigned radix = 10;
    // Only lowercase 0x selects hexadecimal here. Octal and binary prefixes are not recognised, so
    // "0o7" fails with digit 24 out of range for base 10.
    if (text.size() >= 2 && text.starts_with("0x")) radix = 16;
    while (text.starts_with("0x")) text.remove_prefix(2);
    // For bits 128 the limit is 2^128 - 1.
    const U256 limit = bits >= 256 ? U256_MAX : U256((U256(1) << bits) - 1);
    auto value = accumulate_digits(text, radix, limit);
    if (value) return *value;
    switch (value.error().kind) {
        case DigitFault::Kind::InvalidDigit: return std::unexpected(fmt::format("invalid digit: {}", value.error().character));
        case DigitFault::Kind::DigitOutOfRange:
            return std::unexpected(fmt::format("digit {} is out of range for base {}", value.error().digit, radix));
        case DigitFault::Kind::TooLarge: break;
    }
    return std::unexpected(std::string("the value is too large to fit the target type"));
}

std::expected<I256, std::string> parse_signed_text(std::string_view text) {
    // The sign comes from the first character and every leading '-' is removed; on the Reading
    // path, well_formed refuses "--" before this.
    const bool negative = text.starts_with('-');
    while (text.starts_with('-')) text.remove_prefix(1);
    auto magnitude = parse_unsigned_text(text, 256);
    if (!magnitude) return std::unexpected(std::move(magnitude.error()));
    const U256 half = U256(1) << 255;
    // Negative magnitudes may equal 2^255, the magnitude of I256_MIN, while positive ones must
    // stay below it.
    if (negative ? *magnitude > half : *magnitude >= half) return std::unexpected(std::string("overflow"));
    return negative ? I256(-I256(*magnitude)) : I256(*magnitude);
}

bool read_u128_text_or_number(const Reading& r, const Value& node, std::string_view key, U128& out) {
    U256 v;
    if (!read_wide_unsigned(r, node, 128, key, v)) return false;
    // The value was bounded to 128 bits, so taking the low half drops nothing.
    out = low_u128(v);
    return true;
}

bool read_u160_text_or_number(const Reading& r, const Value& node, std::string_view key, U160& out) {
    U256 v;
    if (!read_wide_unsigned(r, node, 160, key, v)) return false;
    out = static_cast<U160>(v);
    return true;
}

bool read_i256_text_or_number(const Reading& r, const Value& node, std::string_view key, I256& out) {
    if (auto text = text_of(node)) {
        if (!well_formed(r, node, *text, true, key)) return false;
        auto v = parse_signed_text(*text);
        if (!v) return fail(r, node, std::move(v.error()));
        out = *v;
        return true;
    }
    switch (node.kind()) {
        case Kind::U64:
            // Values above the largest int64 are refused as no variant rather than read as I256.
            if (node.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return no_variant(r, node);
            }
            out = I256(node.as_u64());
            return true;
        case Kind::I64: out = I256(node.as_i64()); return true;
        default: return no_variant(r, node);
    }
}

U128 read_u128_text_or_number(const Value& node, std::string_view key) {
    // out is written only on success, so any failure that returns here yields 0.
    U128 out = 0;
    read_u128_text_or_number(Reading::loud(), node, key, out);
    return out;
}

U160 read_u160_text_or_number(const Value& node, std::string_view key) {
    U160 out = 0;
    read_u160_text_or_number(Reading::loud(), node, key, out);
    return out;
}

I256 read_i256_text_or_number(const Value& node, std::string_view key) {
    I256 out = 0;
    read_i256_text_or_number(Reading::loud(), node, key, out);
    return out;
}

std::string decimal_string(U128 v) { return decimal_text(v); }
std::string decimal_string(const U160& v) { return decimal_text(v); }
std::string decimal_string(const U256& v) { return decimal_text(v); }
std::string decimal_string(const I256& v) {
    // The magnitude is formatted as unsigned and the sign is prepended, so -5 gives "-5".
    const std::string magnitude = decimal_text(static_cast<U256>(abs(v)));
    return v.sign() < 0 ? "-" + magnitude : magnitude;
}

}  // namespace kelvara::wide_int
