/*
 * Reads and writes the value kinds of row records in three forms: a parsed JSON tree (Value),
 * MessagePack read through MsgPackReader, and JSON or MessagePack output. Failures are thrown.
 * Tree readers attach the failing node's position through at; MessagePack readers either throw a
 * ReadError or call MsgPackReader::fail. The MessagePack readers take one marker and classify it
 * with record::msgpack_family. For a family they do not accept, describe(in, m) names what was
 * found, reading its value or entering its container as it goes. The kinds covered are integers,
 * texts, addresses, RFC 3339 timestamps, 128-bit amounts, free-form JSON objects and record field
 * keys.
 */
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/msgpack.hpp"
#include "record/number_text.hpp"
#include "wide_int/wide_int.hpp"
#include "simulator_types/forms.hpp"
#include "market_data/rows/row_codec.hpp"
#include "market_data/rows/row_json.hpp"
#include "market_data/rows/scalars.hpp"

namespace kelvara::market_data::rows::codec {

using record::Kind;
using record::MsgPackFamily;
using record::Unexpected;

// ---------------------------------------------------------------------------------------------
// Errors and descriptions

void fail_invalid_type(std::string found, std::string_view expected) {
    // Always throws. The found text is kept as free text, so it appears in the error as given, for
    // example "unit value".
    throw ReadError::invalid_type(Unexpected::other(std::move(found)), expected);
}

void fail_invalid_value(std::string found, std::string_view expected) {
    throw ReadError::invalid_value(Unexpected::other(std::move(found)), expected);
}

// Used for markers in the Reserved family or in a family the caller does not read.
void fail_wrong_marker(std::uint8_t marker) {
    MsgPackReader::fail("wrong msgpack marker " + record::msgpack_marker_name(marker));
}

void fail_utf8(const record::Utf8Fault& fault) {
    // A fault with a length is a bad sequence inside the text; a fault without one means the text
    // ended in the middle of a sequence.
    if (fault.length) {
        MsgPackReader::fail(fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}",
                                        *fault.length, fault.index));
    }
    // Used when fault.length is empty: the text ended in the middle of a sequence.
    MsgPackReader::fail(
        fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", fault.index));
}

void fail_invalid_type_at(const Value& node, std::string_view expected) {
    throw std::move(ReadError::invalid_type(Unexpected::other(describe(node)), expected).at(node));
}

void fail_invalid_value_at(const Value& node, std::string found, std::string_view expected) {
    throw std::move(ReadError::invalid_value(Unexpected::other(std::move(found)), expected).at(node));
}

std::string describe(const Value& node) {
    // A null node is named "null" here; every other kind uses Unexpected's wording.
    if (node.is_null()) return "null";
    return Unexpected::of(node).text();
}

std::string describe_integer(const MsgPackReader::Integer& n) {
    // Picks the signed or the unsigned member by negative, so both ends of the 64-bit range print
    // correctly, for example "integer `-3`".
    return n.negative ? fmt::format("integer `{}`", n.i) : fmt::format("integer `{}`", n.u);
}

std::string_view utf8_text(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Throws at the first bad sequence, so callers only get valid UTF-8; the view points into the
    // reader's bytes.
    if (auto fault = record::find_utf8_fault(text)) fail_utf8(*fault);
    return text;
}

std::string describe(MsgPackReader& in, std::uint8_t m) {
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::PosInt:
        case MsgPackFamily::NegInt:
        case MsgPackFamily::UInt:
        // Reading the found value, not just its marker, moves the reader past it; arrays, maps and
        // extensions are only entered, and their contents are not read here.
        case MsgPackFamily::Int: return describe_integer(in.integer(m));
        case MsgPackFamily::Float: return Unexpected::floating(in.floating(m)).text();
        case MsgPackFamily::Nil: return "unit value";
        // 0xc3 is MessagePack's true marker and 0xc2 its false.
        case MsgPackFamily::Bool: return m == 0xc3 ? "boolean `true`" : "boolean `false`";
        case MsgPackFamily::Str: return Unexpected::string(utf8_text(in.body(in.length(m)))).text();
        case MsgPackFamily::Bin: return "byte array";
        case MsgPackFamily::Array: in.enter(); return "sequence";
        case MsgPackFamily::Map: in.enter(); return "map";
        case MsgPackFamily::Ext: in.enter(); return "newtype struct";
        case MsgPackFamily::Reserved: break;
    }
    fail_wrong_marker(m);
}

std::string NumberLike::describe() const {
    switch (kind) {
        case Kind::Integer: return describe_integer(integer);
        case Kind::Float: return Unexpected::floating(x).text();
        case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    }
    return {};
}

NumberLike read_number_like(MsgPackReader& in, std::string_view expected) {
    const std::uint8_t m = in.take_marker();
    // Starts as an integer zero; the branch taken below overwrites the kind and its matching
    // member.
    NumberLike out{NumberLike::Kind::Integer, {}, 0, false};
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::PosInt:
        case MsgPackFamily::NegInt:
        case MsgPackFamily::UInt:
        case MsgPackFamily::Int: out.integer = in.integer(m); return out;
        case MsgPackFamily::Float:
            out.kind = NumberLike::Kind::Float;
            out.x = in.floating(m);
            return out;
        case MsgPackFamily::Bool:
            out.kind = NumberLike::Kind::Bool;
            out.b = m == 0xc3;
            return out;
        // Nil is a type error naming "unit value"; other non-numeric families fail as a wrong
        // marker without their value being read.
        case MsgPackFamily::Nil: fail_invalid_type("unit value", expected);
        default: fail_wrong_marker(m);  // a str, bin, array, map or extension is not read
    }
}

// ---------------------------------------------------------------------------------------------
// Integers from JSON

std::uint64_t uint_from_tree(const Value& node, std::uint64_t max, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64:
            // A U64 node above max fails as an invalid value: with max 255, the value 300 fails
            // naming "integer `300`".
            if (node.as_u64() > max) fail_invalid_value_at(node, describe(node), expected);
            return node.as_u64();
        // An I64 node fails as an invalid value whatever its magnitude, and so do 128-bit nodes;
        // non-integer kinds fail as type errors.
        case Kind::I64: fail_invalid_value_at(node, describe(node), expected);
        case Kind::U128:
        case Kind::I128: fail_invalid_value_at(node, describe(node), expected);
        default: fail_invalid_type_at(node, expected);
    }
}

std::int64_t sint_from_tree(const Value& node, std::int64_t min, std::int64_t max, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64:
            // A U64 node is checked only against max and an I64 node only against min: with min
            // -128, the value -200 fails.
            if (node.as_u64() > static_cast<std::uint64_t>(max)) fail_invalid_value_at(node, describe(node), expected);
            return static_cast<std::int64_t>(node.as_u64());
        case Kind::I64:
            if (node.as_i64() < min) fail_invalid_value_at(node, describe(node), expected);
            return node.as_i64();
        case Kind::U128:
        case Kind::I128: fail_invalid_value_at(node, describe(node), expected);
        default: fail_invalid_type_at(node, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string text_from_tree(const Value& node) {
    // Only a string node is accepted; numbers are not turned into text.
    if (!node.is_string()) fail_invalid_type_at(node, "a string");
    return node.as_string();
}

std::string text_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::Str: return std::string(utf8_text(in.body(in.length(m))));
        case MsgPackFamily::Bin: {
            const auto body = in.body(in.length(m));
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            // A bin body that is valid UTF-8 is accepted as a string; any other body fails as the
            // invalid value "byte array".
            if (!record::is_utf8(text)) fail_invalid_value("byte array", "a string");
            return std::string(text);
        }
        default: fail_invalid_type(describe(in, m), "a string");
    }
}

// ---------------------------------------------------------------------------------------------
// Addresses

namespace {
// Lowercase digits, so addresses and amounts are written in lowercase hex.
constexpr char kHexDigits[] = "0123456789abcdef";

// Hex text (with or without "0x") read as an address, with the address reader's texts.
EthAddr address_from_text(std::string_view text) {
    // Wrapping the text in a string node reuses the tree decoder for EthAddr, so MessagePack text
    // gets the same parsing and the same error texts as JSON.
    return record::decode<types::EthAddr>(Value::string(std::string(text)));
}
}  // namespace

void append_address_json(JsonOut& out, const EthAddr& a) {
    // 44 bytes: two quotes, "0x" and 40 hex digits for the 20 address bytes. Written raw, since
    // none of these characters needs escaping.
    char buf[44];
    buf[0] = '"';
    buf[1] = '0';
    buf[2] = 'x';
    for (std::size_t i = 0; i < 20; ++i) {
        // High nibble first, so the byte 0xAB is written as "ab".
        buf[3 + 2 * i] = kHexDigits[a.bytes()[i] >> 4];
        buf[4 + 2 * i] = kHexDigits[a.bytes()[i] & 0xf];
    }
    buf[43] = '"';
    out.raw(std::string_view(buf, sizeof buf));
}

EthAddr address_from_tree(const Value& node) {
    // Strings, sequences and byte nodes all go to the EthAddr decoder; any other kind fails here
    // as a type error.
    if (node.is_string() || node.is_seq() || node.kind() == Kind::Bytes) return record::decode<types::EthAddr>(node);
    fail_invalid_type_at(node, kAddressExpected);
}

EthAddr address_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::Bin: {
            const auto body = in.body(in.length(m));
            // A bin must hold exactly 20 bytes to be copied into the address.
            if (body.size() != 20) MsgPackReader::fail("could not convert slice to array");
            EthAddr::Bytes b{};
            std::copy(body.begin(), body.end(), b.begin());
            return EthAddr(b);
        }
        case MsgPackFamily::Str: {
            const auto body = in.body(in.length(m));
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            if (const auto fault = record::find_utf8_fault(text)) {
                // Raw bytes that are not text: the address itself when there are 20 of them, else
                // refused as a string that is not UTF-8.
                if (body.size() != 20) fail_utf8(*fault);
                EthAddr::Bytes b{};
                std::copy(body.begin(), body.end(), b.begin());
                return EthAddr(b);
            }
            // Valid UTF-8 is parsed as hex text even at 20 bytes, so 20 ASCII bytes are read as
            // text, not taken as the raw address.
            return address_from_text(text);
        }
        case MsgPackFamily::Array: {
            const std::uint64_t count = in.length(m);
            in.enter();
            EthAddr::Bytes b{};
            for (std::size_t i = 0; i < 20; ++i) {
                // Fewer than 20 elements fails with the count reached so far: a 3-element array
                // fails with length 3.
                if (i >= count) throw ReadError::invalid_length(i, "exactly 20 bytes");
                // Each element is read as a single byte through UIntKind<std::uint8_t>.
                b[i] = UIntKind<std::uint8_t>::from_msgpack(in);
            }
            // Extra elements are detected only after the first 20 are read, and they are reported
            // as length 21 whatever the real count.
            if (count > 20) throw ReadError::invalid_length(21, "exactly 20 bytes");
            // The array is left only after all 20 elements and the length check.
            in.leave();
            return EthAddr(b);
        }
        default: fail_invalid_type(describe(in, m), kAddressExpected);
    }
}

// ---------------------------------------------------------------------------------------------
// Timestamps

void TimestampKind::json(JsonOut& o, const instant::Instant& v) {
    // format_rfc3339 writes at most kRfc3339MaxLength characters and returns the count. Two more
    // bytes hold the quotes, and the result is written raw.
    char text[kRfc3339MaxLength];
    const std::size_t n = format_rfc3339(text, v);
    char quoted[kRfc3339MaxLength + 2];
    quoted[0] = '"';
    std::memcpy(quoted + 1, text, n);
    quoted[n + 1] = '"';
    o.raw(std::string_view(quoted, n + 2));
}

void TimestampKind::msgpack(MsgPackWriter& w, const instant::Instant& v) {
    char buf[kRfc3339MaxLength];
    // The same text, without quotes, as a MessagePack string.
    w.str(std::string_view(buf, format_rfc3339(buf, v)));
}

Value TimestampKind::tree(const instant::Instant& v) { return Value::string(to_rfc3339(v)); }

instant::Instant timestamp_from_tree(const Value& node) {
    if (!node.is_string()) fail_invalid_type_at(node, kTimestampExpected);
    auto t = parse_rfc3339(node.as_string());
    // A parse failure becomes a custom error placed at the node.
    if (!t) throw std::move(ReadError::custom(t.error()).at(node));
    return *t;
}

instant::Instant timestamp_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    if (record::msgpack_family(m) != MsgPackFamily::Str) fail_invalid_type(describe(in, m), kTimestampExpected);
    // The body must be valid UTF-8 before parsing; a parse error goes to MsgPackReader::fail with
    // its own text.
    auto t = parse_rfc3339(utf8_text(in.body(in.length(m))));
    if (!t) MsgPackReader::fail(t.error());
    return *t;
}

// ---------------------------------------------------------------------------------------------
// 128-bit amounts

std::string u128_text(U128 v) {
    // 34 bytes hold "0x" and up to 32 hex digits for 128 bits. Digits are written backwards from
    // the end, least significant nibble first: 255 gives "0xff". For 0 the loop runs once, giving
    // "0x0".
    char buf[34];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = kHexDigits[static_cast<unsigned>(v & 0xf)];
        v >>= 4;
    } while (v != 0);
    *--p = 'x';
    *--p = '0';
    return std::string(p, end);
}

// Amounts are written to JSON as quoted hex strings, such as "0xff", never as numbers.
void append_u128_json(JsonOut& out, U128 v) { out.string(u128_text(v)); }

namespace {

// Digits in `radix` after any prefix; none when the text has no digits, a bad digit (an amount
// text takes no '_' separators) or does not fit.
std::optional<U128> parse_radix(std::string_view digits, unsigned radix) {
    // Empty digit text, such as "0x" on its own, and any underscore give none.
    if (digits.empty() || digits.find('_') != std::string_view::npos) return std::nullopt;
    // The U128 maximum, widened to 256 bits, is passed as the bound; a none result refuses the
    // text, and any value returned is taken from its low 128 bits.
    auto v = wide_int::accumulate_digits(digits, radix, wide_int::U256(~U128{0}));
    if (!v) return std::nullopt;
    return wide_int::low_u128(*v);
}

}  // namespace

std::optional<U128> u128_from_text(std::string_view text) {
    // take_radix_prefix gives the radix, and parse_radix reads the text as it stands after that
    // call.
    const unsigned radix = wide_int::take_radix_prefix(text);
    return parse_radix(text, radix);
}

U128 u128_from_tree(const Value& node) {
    switch (node.kind()) {
        // Numbers that fit u64 or u128 are taken as they are; strings are parsed as digit text
        // with an optional radix prefix.
        case Kind::U64: return node.as_u64();
        case Kind::U128: return node.as_u128();
        case Kind::I64:
        // Negative integer nodes fail as invalid values, not as type errors.
        case Kind::I128: fail_invalid_value_at(node, describe(node), U128AmountKind::expected);
        case Kind::String: {
            auto v = u128_from_text(node.as_string());
            if (!v) fail_invalid_value_at(node, describe(node), U128AmountKind::expected);
            return *v;
        }
        default: fail_invalid_type_at(node, U128AmountKind::expected);
    }
}

U128 u128_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    if (record::msgpack_family(m) != MsgPackFamily::Bin) fail_invalid_type(describe(in, m), U128AmountKind::expected);
    const auto body = in.body(in.length(m));
    // Exactly 16 bytes, big-endian: 15 zero bytes followed by 0x01 give 1.
    if (body.size() != 16) throw ReadError::invalid_length(body.size(), "16 bytes");
    U128 v = 0;
    for (std::uint8_t b : body) v = (v << 8) | b;
    return v;
}

// ---------------------------------------------------------------------------------------------
// JSON objects

namespace {

// Entries of a map being read: a key seen again takes the new value in its first place. Small maps
// are searched directly, larger ones through an index.
class MapBuilder {
public:
    // Below 16 entries with no index, lookup is a linear scan. The 16th distinct key builds the
    // index over all entries, and every later insert goes through it. A repeated key keeps its
    // first position and takes the later value: {"a":1,"b":2,"a":3} gives a:3, b:2.
    void insert(std::string key, Value value) {
        auto& entries = map_.entries();
        if (entries.size() < 16 && index_.empty()) {
            for (auto& e : entries) {
                if (e.key.as_string() == key) {
                    e.value = std::move(value);
                    return;
                }
            }
            entries.push_back(record::MapEntry{Value::string(std::move(key)), std::move(value)});
            if (entries.size() == 16) {
                // A non-empty index_ is what switches later inserts to the hashed path.
                for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].key.as_string(), i);
            }
            return;
        }
        // emplace records the would-be position entries.size() for a new key; for a known key it
        // returns the stored position instead.
        auto [it, fresh] = index_.emplace(key, entries.size());
        if (!fresh) {
            entries[it->second].value = std::move(value);
            return;
        }
        entries.push_back(record::MapEntry{Value::string(std::move(key)), std::move(value)});
    }
    Value take() { return std::move(map_); }

private:
    Value map_ = Value::map();
    std::unordered_map<std::string, std::size_t> index_;
};

Value json_value_from_tree(const Value& node) {
    switch (node.kind()) {
        case Kind::Seq: {
            Value out = Value::sequence();
            // Rebuilt recursively, so maps nested at any depth pass through MapBuilder and
            // collapse repeated keys.
            out.items().reserve(node.items().size());
            for (const Value& item : node.items()) out.push(json_value_from_tree(item));
            return out;
        }
        case Kind::Map: {
            MapBuilder b;
            for (const auto& e : node.entries()) b.insert(e.key.as_string(), json_value_from_tree(e.value));
            return b.take();
        }
        // Floats are rebuilt from their double value.
        case Kind::Float: return Value::floating(node.as_double());
        default: {
            Value out = node;
            out.detach();
            return out;
        }
    }
}

Value json_map_from_msgpack(MsgPackReader& in, std::uint64_t count, std::string_view key_expected) {
    // enter before the entries and leave after count key/value pairs keep the reader's nesting
    // balanced.
    in.enter();
    MapBuilder b;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The key view is copied into a string before the value is read.
        std::string key(json_key_from_msgpack(in, key_expected));
        b.insert(std::move(key), json_value_from_msgpack(in));
    }
    in.leave();
    return b.take();
}

}  // namespace

std::string_view json_key_from_msgpack(MsgPackReader& in, std::string_view key_expected) {
    const std::uint8_t k = in.take_marker();
    const auto family = record::msgpack_family(k);
    if (family == MsgPackFamily::Str) return utf8_text(in.body(in.length(k)));
    // Bin keys are accepted only when key_expected is "a string", which json_object_from_msgpack
    // passes for the top map. Nested maps pass "a string key" and refuse bin keys as type errors.
    if (family == MsgPackFamily::Bin && key_expected == "a string") {
        const auto body = in.body(in.length(k));
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (!record::is_utf8(text)) fail_invalid_value("byte array", "a string");
        return text;
    }
    fail_invalid_type(describe(in, k), key_expected);
}

Value json_value_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::PosInt:
        case MsgPackFamily::NegInt:
        case MsgPackFamily::UInt:
        case MsgPackFamily::Int: {
            const auto n = in.integer(m);
            return n.negative ? Value::integer(n.i) : Value::integer(n.u);
        }
        case MsgPackFamily::Float: {
            const double x = in.floating(m);
            // Non-finite floats (NaN, infinities) become null, since JSON has no number form for
            // them.
            return std::isfinite(x) ? Value::floating(x) : Value::null();
        }
        case MsgPackFamily::Nil: return Value::null();
        case MsgPackFamily::Bool: return Value::boolean(m == 0xc3);
        case MsgPackFamily::Str: return Value::string(std::string(utf8_text(in.body(in.length(m)))));
        case MsgPackFamily::Array: {
            const std::uint64_t count = in.length(m);
            in.enter();
            Value out = Value::sequence();
            // The reserve is capped by the remaining input, since each element takes at least one
            // byte; a huge declared count cannot reserve beyond that.
            out.items().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, in.remaining())));
            for (std::uint64_t i = 0; i < count; ++i) out.push(json_value_from_msgpack(in));
            in.leave();
            return out;
        }
        case MsgPackFamily::Map: return json_map_from_msgpack(in, in.length(m), "a string key");
        case MsgPackFamily::Bin:
        // Bin and ext values have no JSON form and fail as type errors.
        case MsgPackFamily::Ext: fail_invalid_type(describe(in, m), "any valid JSON value");
        case MsgPackFamily::Reserved: break;
    }
    fail_wrong_marker(m);
}

Value json_object_from_tree(const Value& node) {
    // Only a map is accepted at the top; the values inside may be any JSON kind.
    if (!node.is_map()) fail_invalid_type_at(node, "a map");
    return json_value_from_tree(node);
}

Value json_object_from_msgpack(MsgPackReader& in) {
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        // A nil where an object is expected reads as an empty object.
        case MsgPackFamily::Nil: return Value::map();
        case MsgPackFamily::Map: return json_map_from_msgpack(in, in.length(m), "a string");
        default: fail_invalid_type(describe(in, m), "a map");
    }
}

// v is appended as MessagePack straight onto the writer's bytes.
void JsonObjectKind::msgpack(MsgPackWriter& w, const Value& v) { record::append_msgpack(w.bytes(), v); }

// ---------------------------------------------------------------------------------------------
// Records

std::string record_expected(std::string_view name) { return fmt::format("struct {}", name); }

// record_length_expected("Pool", 3) gives "struct Pool with 3 elements".
std::string record_length_expected(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} elements", name, count);
}

void fail_length_mismatch(std::size_t count) {
    // Thrown in the InvalidLength category, with wording that names the expected count.
    throw ReadError(fmt::format("array had incorrect length, expected {}", count), ReadError::Category::InvalidLength);
}

void fail_missing_field(std::string_view name, const Value* map) {
    ReadError e = ReadError::missing_field(name);
    // When a map is given, the error is placed at map->end().
    if (map) e.place(map->end());
    throw std::move(e);
}

// A field key is either an index, as a non-negative integer, or a name, as str or bin; name bytes
// are compared without a UTF-8 check. An index of count or above, or an unknown name, gives
// kIgnoredField, and any other family fails as "field identifier".
std::size_t msgpack_field_key(MsgPackReader& in, const std::string_view* names, std::size_t count) {
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case MsgPackFamily::PosInt:
        case MsgPackFamily::UInt: {
            const std::uint64_t v = in.integer(m).u;
            return v < count ? static_cast<std::size_t>(v) : kIgnoredField;
        }
        case MsgPackFamily::Str:
        case MsgPackFamily::Bin: {
            const auto body = in.body(in.length(m));
            const std::string_view key(reinterpret_cast<const char*>(body.data()), body.size());
            for (std::size_t i = 0; i < count; ++i) {
                if (names[i] == key) return i;
            }
            return kIgnoredField;
        }
        default: fail_invalid_type(describe(in, m), "field identifier");
    }
}

}  // namespace kelvara::market_data::rows::codec
