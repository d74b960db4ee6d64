/*
 * Reads a pool call from a record value, or from a name and a list of named argument entries, into
 * one of four variants, and writes it back as a {"name", "data"} value. read_call accepts an
 * object form with "name" and "data" keys in either order, or a two-element array form. It
 * resolves the tag to a variant index with tag_index and hands the argument object to
 * read_arguments. read_arguments matches each key against that variant's names, rejects
 * duplicates, reads each argument with a per-type reader and then checks the required names. Every
 * reader throws ReadError, and the public entry points catch it and return it without position.
 */
#include "market_data/rows/pool_calls.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "wide_int/wide_int.hpp"
#include "record/decode.hpp"
#include "simulator_types/forms.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::market_data::rows {

namespace {

using record::Kind;
using record::ReadError;
using record::Unexpected;
using record::Value;
using wide_int::DigitFault;
using wide_int::I256;
using wide_int::U128;
using wide_int::U256;

// Expected-type texts placed in error messages; their wording is part of the messages callers see.
constexpr std::string_view kEnum = "adjacently tagged enum UniswapV3PoolCall";
// Two spellings per variant: index i / 2 gives 0 Mint, 1 Burn, 2 Swap, 3 Collect.
constexpr std::array<std::string_view, 8> kTags = {"Mint", "mint", "Burn", "burn", "Swap", "swap", "Collect", "collect"};
constexpr std::array<std::string_view, 4> kStructs = {
    "struct variant UniswapV3PoolCall::Mint", "struct variant UniswapV3PoolCall::Burn",
    "struct variant UniswapV3PoolCall::Swap", "struct variant UniswapV3PoolCall::Collect"};
constexpr std::string_view kAddressExpected =
    "20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes";
constexpr std::string_view kSignedExpected = "a 256 bit signed integer";
constexpr std::string_view kU128Expected = "a 16 byte hex string";
constexpr std::string_view kU256Expected = "a 32 byte hex string";

// What a value is, as the messages name it (null as "null").
Unexpected found(const Value& v) { return v.is_null() ? Unexpected::other("null") : Unexpected::of(v); }
// Scalars are described from the argument's own fields; every other kind is described from the
// value tree the argument points to.
Unexpected found(const PoolCallArg& v) {
    switch (v.kind) {
        case Kind::Null: return Unexpected::other("null");
        case Kind::Bool: return Unexpected::boolean(v.b);
        case Kind::U64: return Unexpected::integer(v.u);
        case Kind::I64: return Unexpected::integer(v.i);
        case Kind::Float: return Unexpected::floating(v.x);
        case Kind::String: return Unexpected::string(v.text);
        default: return found(*v.node);
    }
}

// The readers below report failure by throwing; only read_json and read_parts catch.
[[noreturn]] void fail(ReadError e) { throw std::move(e); }
[[noreturn]] void fail(std::string text) { throw ReadError::custom(std::move(text)); }

// The unsigned form of an integer text: an optional base prefix, then digits. Errors name the
// fault; a text without any digit is refused as "no digits".
enum class TextFault : std::uint8_t { NoDigits, InvalidDigit, DigitOutOfRange, TooLarge };
struct TextError {
    TextFault fault;
    std::string message;  // the digit loop's own text (not for NoDigits)
};

// take_radix_prefix strips a base prefix and returns the base, leaving the digit text.
std::expected<U256, TextError> read_unsigned_form(std::string_view text, const U256& limit) {
    const unsigned radix = wide_int::take_radix_prefix(text);
    // A text that is empty after the prefix, or made only of underscores, has no digit: "0x" and
    // "__" both give NoDigits.
    if (text.find_first_not_of('_') == std::string_view::npos) return std::unexpected(TextError{TextFault::NoDigits, {}});
    auto value = wide_int::accumulate_digits(text, radix, limit);
    if (value) return *value;
    const DigitFault& f = value.error();
    switch (f.kind) {
        case DigitFault::Kind::InvalidDigit:
            return std::unexpected(TextError{TextFault::InvalidDigit, fmt::format("invalid digit: {}", f.character)});
        case DigitFault::Kind::DigitOutOfRange:
            return std::unexpected(TextError{TextFault::DigitOutOfRange,
                                             fmt::format("digit {} is out of range for base {}", f.digit, radix)});
        case DigitFault::Kind::TooLarge: break;
    }
    // TooLarge means the digits went above `limit`.
    return std::unexpected(TextError{TextFault::TooLarge, "number does not fit in the integer size"});
}

// The signed form: an optional '+' or '-', then the unsigned form for the magnitude.
std::expected<I256, TextError> read_signed_form(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The magnitude is read against the full unsigned range, then bounded to the signed range
    // below.
    auto magnitude = read_unsigned_form(text, wide_int::U256_MAX);
    if (!magnitude) return std::unexpected(std::move(magnitude.error()));
    const U256 half = U256(1U) << 255;
    // −2^255 is allowed and +2^255 is not: a negative magnitude may equal half, a positive one
    // must stay below it.
    if (negative ? *magnitude > half : *magnitude >= half) {
        return std::unexpected(TextError{TextFault::TooLarge, "number does not fit in the integer size"});
    }
    return negative ? I256(-I256(*magnitude)) : I256(*magnitude);
}

// Every integer kind is accepted as it stands; text is parsed; a float, bool, null or container is
// a type error.
I256 read_signed(const PoolCallArg& v) {
    switch (v.kind) {
        case Kind::U64: return I256(v.u);
        case Kind::I64: return I256(v.i);
        case Kind::U128: return I256(v.node->as_u128());
        case Kind::I128: return I256(v.node->as_i128());
        case Kind::String: {
            auto parsed = read_signed_form(v.text);
            if (parsed) return *parsed;
            // A text with no digit becomes an invalid-value error naming the text; other faults
            // carry the digit loop's message.
            if (parsed.error().fault == TextFault::NoDigits) {
                fail(ReadError::invalid_value(Unexpected::string(v.text), kSignedExpected));
            }
            fail(std::move(parsed.error().message));
        }
        default: fail(ReadError::invalid_type(found(v), kSignedExpected));
    }
}

// limit is 2^bits − 1, for example 2^128 − 1 for 128 bits. A U64 needs no check because every
// width used here is 128 or 256. Negative integers, floats and other kinds are type errors.
U256 read_unsigned_kind(const PoolCallArg& v, unsigned bits, std::string_view expected) {
    const U256 limit = bits >= 256 ? wide_int::U256_MAX : U256((U256(1U) << bits) - 1);
    switch (v.kind) {
        case Kind::U64: return U256(v.u);
        case Kind::U128: {
            const U256 value(v.node->as_u128());
            if (value > limit) fail(ReadError::invalid_value(found(v), expected));
            return value;
        }
        case Kind::String: {
            auto parsed = read_unsigned_form(v.text, limit);
            // Every text fault, NoDigits included, becomes the same invalid-value error naming the
            // text.
            if (!parsed) fail(ReadError::invalid_value(Unexpected::string(v.text), expected));
            return *parsed;
        }
        default: fail(ReadError::invalid_type(found(v), expected));
    }
}

// The accepted range is −2^23 to 2^24 − 1. The low 24 bits of the two's-complement value are kept
// and sign-extended, so 8388608 reads as −8388608 and 16777215 as −1.
wide_int::I24 read_tick(const PoolCallArg& v) {
    const I256 value = read_signed(v);
    if (value < I256(-8388608)) fail("Invalid underflow value for I24");
    if (value > I256(16777215)) fail("Invalid overflow value for I24");
    std::int32_t low = static_cast<std::int32_t>(wide_int::to_twos(value).limb(0) & 0xFFFFFF);
    if (low & 0x800000) low -= 0x1000000;
    return low;
}

// A U128 or a text above 2^128 − 1 is refused.
U128 read_u128_kind(const PoolCallArg& v) { return wide_int::low_u128(read_unsigned_kind(v, 128, kU128Expected)); }
U256 read_u256_kind(const PoolCallArg& v) { return read_unsigned_kind(v, 256, kU256Expected); }
// Collect amounts accept any 256-bit value and clamp it: 2^200 becomes 2^128 − 1.
U128 read_saturated_u128(const PoolCallArg& v) {
    const U256 value = read_unsigned_kind(v, 256, kU256Expected);
    return value > U256(wide_int::U128_MAX) ? wide_int::U128_MAX : wide_int::low_u128(value);
}

// Either a boolean, or an unsigned integer up to 255 of which only 0 and 1 pass. Larger integers
// and every other kind fail as matching neither form.
bool read_direction(const PoolCallArg& v) {
    if (v.kind == Kind::Bool) return v.b;
    if (v.kind == Kind::U64 && v.u <= 255) {
        if (v.u > 1) fail("Invalid value for zero_for_one: must be 0 or 1");
        return v.u == 1;
    }
    fail(ReadError::untagged("ZeroForOneHelper"));
}

// Null means no recipient. A text must have exactly 40 hex digits after an optional "0x". An array
// must hold 20 integers, each at most 255.
std::optional<types::EthAddr> read_address(const PoolCallArg& v) {
    if (v.kind == Kind::Null) return std::nullopt;
    types::EthAddr::Bytes bytes{};
    if (v.kind == Kind::String) {
        std::string_view text = v.text;
        // The even-length test runs before "0x" is removed; "0x" plus 40 digits is 42 characters
        // and passes.
        if (text.size() % 2 != 0) fail("Odd number of digits");
        if (text.starts_with("0x")) text.remove_prefix(2);
        if (text.size() != 40) fail("Invalid string length");
        for (std::size_t i = 0; i < 40; ++i) {
            const int d = hex_digit(text[i]);
            // The character as a whole UTF-8 sequence, escaped as the row readers escape it.
            if (d < 0) fail(fmt::format("Invalid character {} at position {}", types::char_literal(text, i), i));
            // Even positions set the high nibble and odd positions OR in the low nibble of the
            // same byte: "ab" gives 0xab.
            bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : bytes[i / 2] | d);
        }
        return types::EthAddr(bytes);
    }
    if (v.kind == Kind::Seq) {
        const Value::Seq& items = v.node->items();
        if (items.size() != 20) fail(ReadError::invalid_length(items.size(), kAddressExpected));
        for (std::size_t i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(record::read_unsigned(items[i], 255, "u8"));
        return types::EthAddr(bytes);
    }
    fail(ReadError::invalid_type(found(v), kAddressExpected));
}

// A non-string key matches neither "name" nor "data" and is skipped.
std::optional<std::string_view> key_of(const Value& key) {
    if (key.is_string()) return std::string_view(key.as_string());
    return std::nullopt;
}

// The argument names of each variant in declaration order, and the required ones in the order
// they are tested.
constexpr std::array<std::string_view, 4> kMintArgs = {"recipient", "tickLower", "tickUpper", "amount"};
constexpr std::array<std::string_view, 4> kSwapArgs = {"recipient", "zeroForOne", "amountSpecified",
                                                       "sqrtPriceLimitX96"};
constexpr std::array<std::string_view, 5> kCollectArgs = {"recipient", "tickLower", "tickUpper", "amount0Requested",
                                                          "amount1Requested"};
// recipient is in no required list, so an absent recipient leaves the field empty.
constexpr std::array<std::string_view, 3> kMintRequired = {"amount", "tickLower", "tickUpper"};
constexpr std::array<std::string_view, 3> kSwapRequired = {"amountSpecified", "zeroForOne", "sqrtPriceLimitX96"};
constexpr std::array<std::string_view, 4> kCollectRequired = {"amount0Requested", "amount1Requested", "tickLower",
                                                              "tickUpper"};

// Argument `k` of the call's variant (an index into its names) read from `v`.
void read_argument(UniswapV3PoolCall& out, std::size_t k, const PoolCallArg& v) {
    // Index 0 is recipient in every variant. For Swap, 1 to 3 are direction, amount and price
    // limit. For the others, 1 and 2 are ticks, then either the amount or the two requested
    // amounts.
    std::visit(
        [&](auto& call) {
            using T = std::decay_t<decltype(call)>;
            if (k == 0) {
                call.recipient = read_address(v);
            } else if constexpr (std::is_same_v<T, UniswapV3PoolCall::Swap>) {
                if (k == 1) call.zero_for_one = read_direction(v);
                else if (k == 2) call.amount_specified = read_signed(v);
                else call.sqrt_price_limit_x96 = read_u256_kind(v);
            } else {
                if (k == 1) call.tick_lower = read_tick(v);
                else if (k == 2) call.tick_upper = read_tick(v);
                else if constexpr (std::is_same_v<T, UniswapV3PoolCall::Collect>) {
                    if (k == 3) call.amount0_requested = read_saturated_u128(v);
                    else call.amount1_requested = read_saturated_u128(v);
                } else {
                    call.amount = read_u128_kind(v);
                }
            }
        },
        out.call);
}

// The arguments of variant `variant` (0 Mint, 1 Burn, 2 Swap, 3 Collect) from the entries of its
// object, in order: a known key is read where it stands, another skipped.
UniswapV3PoolCall read_arguments(std::size_t variant, std::span<const PoolCallArgEntry> data) {
    UniswapV3PoolCall out;
    std::span<const std::string_view> names;
    std::span<const std::string_view> required;
    switch (variant) {
        case 0: out.call.emplace<UniswapV3PoolCall::Mint>(); names = kMintArgs; required = kMintRequired; break;
        // Burn reuses the mint names, recipient included, and the mint required list.
        case 1: out.call.emplace<UniswapV3PoolCall::Burn>(); names = kMintArgs; required = kMintRequired; break;
        case 2: out.call.emplace<UniswapV3PoolCall::Swap>(); names = kSwapArgs; required = kSwapRequired; break;
        default:
            out.call.emplace<UniswapV3PoolCall::Collect>();
            names = kCollectArgs;
            required = kCollectRequired;
            break;
    }
    // One bit per argument index; a variant has at most five names.
    unsigned seen = 0;
    for (const PoolCallArgEntry& entry : data) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] != entry.key) continue;
            // A second entry with one of the variant's names is a duplicate-field error; keys
            // outside the names are skipped without a check.
            if (seen & (1U << k)) fail(ReadError::duplicate_field(names[k]));
            seen |= 1U << k;
            read_argument(out, k, entry.value);
            break;
        }
    }
    // Missing fields are reported in the required list's order: with amount and tickLower both
    // absent, the error names amount.
    for (std::string_view name : required) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == name && !(seen & (1U << k))) fail(ReadError::missing_field(name));
        }
    }
    return out;
}

// The same from an argument object held as a value (entries with other than text keys skipped).
UniswapV3PoolCall read_arguments(std::size_t variant, const Value& data) {
    // A non-map argument object is a type error naming the struct variant text for that index.
    if (!data.is_map()) fail(ReadError::invalid_type(found(data), kStructs[variant]));
    std::vector<PoolCallArgEntry> entries;
    entries.reserve(data.entries().size());
    for (const record::MapEntry& entry : data.entries()) {
        // Entries with non-string keys are dropped; a container argument points into `data`, which
        // outlives the entries.
        if (entry.key.is_string()) entries.push_back(PoolCallArgEntry{entry.key.as_string(), PoolCallArg::of(entry.value)});
    }
    return read_arguments(variant, entries);
}

std::size_t tag_index(std::string_view text) {
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        // i / 2 maps both spellings to one index.
        if (kTags[i] == text) return i / 2;
    }
    fail(ReadError::unknown_variant(text, std::span<const std::string_view>(kTags)));
}

// The tag in the object form: a tag text, or an object whose single key is one with a null value.
std::size_t read_tag(const Value& tag) {
    // A tag is either text or a single-entry object such as {"swap": null}.
    if (tag.is_string()) return tag_index(tag.as_string());
    if (tag.is_map()) {
        const Value::Map& entries = tag.entries();
        if (entries.size() != 1) fail(ReadError::invalid_value(Unexpected::map(), "map with a single key"));
        const auto key = key_of(entries[0].key);
        if (!key) fail(ReadError::invalid_type(found(entries[0].key), "variant identifier"));
        const std::size_t index = tag_index(*key);
        if (!entries[0].value.is_null()) fail(ReadError::invalid_type(found(entries[0].value), "unit variant"));
        return index;
    }
    fail(ReadError::invalid_type(found(tag), "string or map"));
}

UniswapV3PoolCall read_call(const Value& value) {
    if (value.is_seq()) {
        const Value::Seq& items = value.items();
        if (items.empty()) fail(ReadError::invalid_length(0, kEnum));
        if (!items[0].is_string()) fail(ReadError::invalid_type(found(items[0]), "variant identifier"));
        const std::size_t index = tag_index(items[0].as_string());
        // A missing argument object is reported only after the tag is checked, and extra elements
        // only after the arguments were read.
        if (items.size() < 2) fail(ReadError::invalid_length(1, kEnum));
        UniswapV3PoolCall out = read_arguments(index, items[1]);
        if (items.size() > 2) fail(ReadError::invalid_length(items.size(), "fewer elements in array"));
        return out;
    }
    if (!value.is_map()) fail(ReadError::invalid_type(found(value), kEnum));
    std::optional<std::size_t> index;
    const Value* data = nullptr;
    std::optional<UniswapV3PoolCall> out;
    // The arguments are read once, when the second of "name" and "data" arrives; other keys are
    // ignored.
    for (const record::MapEntry& entry : value.entries()) {
        const auto key = key_of(entry.key);
        if (key == "name") {
            if (index) fail(ReadError::duplicate_field("name"));
            index = read_tag(entry.value);
            if (data != nullptr) out = read_arguments(*index, *data);
        } else if (key == "data") {
            if (data != nullptr) fail(ReadError::duplicate_field("data"));
            data = &entry.value;
            if (index) out = read_arguments(*index, *data);
        }
    }
    if (!index) fail(ReadError::missing_field("name"));
    if (data == nullptr) fail(ReadError::missing_field("data"));
    // Both keys were found, so out was set when the later one arrived.
    return std::move(*out);
}

std::string u128_text(U128 v) { return wide_int::decimal_string(v); }

}  // namespace

// Scalars are copied into the argument; any other kind keeps a pointer to `value`, which must
// outlive the argument.
PoolCallArg PoolCallArg::of(const record::Value& value) {
    PoolCallArg out;
    out.kind = value.kind();
    switch (out.kind) {
        case Kind::Null: break;
        case Kind::Bool: out.b = value.as_bool(); break;
        case Kind::U64: out.u = value.as_u64(); break;
        case Kind::I64: out.i = value.as_i64(); break;
        case Kind::Float: out.x = value.as_double(); break;
        case Kind::String: out.text = value.as_string(); break;
        default: out.node = &value; break;
    }
    return out;
}

std::expected<UniswapV3PoolCall, record::ReadError> UniswapV3PoolCall::read_json(const record::Value& value) {
    try {
        return read_call(value);
    } catch (const ReadError& e) {
        // Errors are returned without the reader's position.
        return std::unexpected(e.without_position());
    }
}

std::expected<UniswapV3PoolCall, record::ReadError> UniswapV3PoolCall::read_parts(std::string_view name,
                                                                                 std::span<const PoolCallArgEntry> data) {
    try {
        // The name must be one of the eight tag spellings.
        return read_arguments(tag_index(name), data);
    } catch (const ReadError& e) {
        return std::unexpected(e.without_position());
    }
}

// Keys follow insertion order: recipient first when present, then the variant's arguments. An
// absent recipient writes no key, and read_arguments accepts that back as absent.
record::Value UniswapV3PoolCall::to_value() const {
    Value data = Value::map();
    auto text = [&](std::string_view key, std::string v) { data.insert(std::string(key), Value::string(std::move(v))); };
    auto recipient = [&](const std::optional<types::EthAddr>& r) {
        if (r) text("recipient", r->lower_hex());
    };
    std::string_view name;
    std::visit(
        [&](const auto& call) {
            using T = std::decay_t<decltype(call)>;
            recipient(call.recipient);
            if constexpr (std::is_same_v<T, Mint> || std::is_same_v<T, Burn>) {
                // Names are written in lower case, which tag_index accepts when the value is read
                // back.
                name = std::is_same_v<T, Mint> ? "mint" : "burn";
                text("tickLower", std::to_string(call.tick_lower));
                text("tickUpper", std::to_string(call.tick_upper));
                text("amount", u128_text(call.amount));
            } else if constexpr (std::is_same_v<T, Swap>) {
                name = "swap";
                data.insert(std::string("zeroForOne"), Value::boolean(call.zero_for_one));
                text("amountSpecified", wide_int::decimal_string(call.amount_specified));
                text("sqrtPriceLimitX96", wide_int::decimal_string(call.sqrt_price_limit_x96));
            } else {
                name = "collect";
                text("tickLower", std::to_string(call.tick_lower));
                text("tickUpper", std::to_string(call.tick_upper));
                text("amount0Requested", u128_text(call.amount0_requested));
                text("amount1Requested", u128_text(call.amount1_requested));
            }
        },
        call);
    Value out = Value::map();
    out.insert(std::string("name"), Value::string(std::string(name)));
    out.insert(std::string("data"), std::move(data));
    return out;
}

}  // namespace kelvara::market_data::rows
