// The machinery behind the row forms: field kinds, the field tables of the row types, and the
// generic record writers and readers built on them. Include it where a row type is described or a
// codec instantiated; users of the rows include market_data/rows/market_rows.hpp.
//
// A row type is described once, by a specialisation of RowTraits: its name (as reader messages
// show it, "struct {name}") and its fields in declaration order, each a member and a kind. Every
// form follows that table: JSON objects keyed by field name, MessagePack arrays of the values, and
// the readers' array shape (values by position) and map shape (keys by name; in MessagePack also by
// position, as str or bin).
//
// A kind K offers, for its member type K::type:
//   json(JsonOut&, const type&)            the JSON value
//   msgpack(MsgPackWriter&, const type&)   the MessagePack value
//   tree(const type&) -> Value             the value tree of the JSON form (non-finite floats kept)
//   from_tree(const Value&) -> type        reading a JSON value (errors placed at the node)
//   from_msgpack(MsgPackReader&) -> type   reading a MessagePack value
//   from_uint(uint64_t) -> type            an unsigned integer where the value is due (a record or
//                                          list given as bin is read as a sequence of its bytes)
//   optional                               whether a map may leave the field out (it then reads
//                                          as absent)
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "record/decode.hpp"
#include "record/json_out.hpp"
#include "record/msgpack_stream.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows::codec {

using record::JsonOut;
using record::MsgPackReader;
using record::MsgPackWriter;
using record::ReadError;
using record::Value;

inline constexpr std::string_view kAddressExpected =
    "20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes";
inline constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

// ---------------------------------------------------------------------------------------------
// Errors and descriptions (codec.cpp)

[[noreturn]] void fail_invalid_type(std::string found, std::string_view expected);
[[noreturn]] void fail_invalid_value(std::string found, std::string_view expected);
[[noreturn]] void fail_wrong_marker(std::uint8_t marker);
[[noreturn]] void fail_utf8(const record::Utf8Fault& fault);
// The same placed at a JSON node.
[[noreturn]] void fail_invalid_type_at(const Value& node, std::string_view expected);
[[noreturn]] void fail_invalid_value_at(const Value& node, std::string found, std::string_view expected);

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"…\"", "sequence",
// "map": a JSON value as reader messages describe it.
std::string describe(const Value& node);
// What the value that `marker` starts is, for an invalid-type message of a reader that does not
// take it: reads scalars and strings (a str that is not UTF-8 fails with the UTF-8 error), spends a
// level on arrays, maps and extensions; 0xc1 fails with "wrong msgpack marker Reserved".
std::string describe(MsgPackReader& in, std::uint8_t marker);
std::string describe_integer(const MsgPackReader::Integer& n);

// A number-like value (integer, float, boolean) from MessagePack: nil fails with "invalid type:
// unit value, expected {expected}", every other marker with "wrong msgpack marker {name}".
struct NumberLike {
    enum class Kind : std::uint8_t { Integer, Float, Bool } kind;
    MsgPackReader::Integer integer;
    double x = 0;
    bool b = false;
    std::string describe() const;
};
NumberLike read_number_like(MsgPackReader& in, std::string_view expected);

// A str body as valid UTF-8 text (the UTF-8 error otherwise).
std::string_view utf8_text(std::span<const std::uint8_t> body);

// Reading a JSON value (the arguments of a pool call) from MessagePack: nil, booleans, integers,
// floats (non-finite ones as null), UTF-8 strings, arrays, and maps with string keys (a key given
// twice keeps its first place and takes the later value). `kind` is "a map" for the top object.
Value json_object_from_msgpack(MsgPackReader& in);
// One JSON value of such an object (its nested objects' keys must be str: "a string key").
Value json_value_from_msgpack(MsgPackReader& in);
// The key of an object entry from MessagePack: a UTF-8 str, or (for the top object, `key_expected`
// "a string") a bin holding UTF-8; a view into the payload.
std::string_view json_key_from_msgpack(MsgPackReader& in, std::string_view key_expected);
// The same object from a JSON tree: positions forgotten, repeated keys merged the same way.
Value json_object_from_tree(const Value& node);

void append_address_json(JsonOut& out, const EthAddr& a);
void append_u128_json(JsonOut& out, U128 v);
EthAddr address_from_tree(const Value& node);
EthAddr address_from_msgpack(MsgPackReader& in);
U128 u128_from_tree(const Value& node);
U128 u128_from_msgpack(MsgPackReader& in);
instant::Instant timestamp_from_tree(const Value& node);
instant::Instant timestamp_from_msgpack(MsgPackReader& in);
std::string text_from_tree(const Value& node);
std::string text_from_msgpack(MsgPackReader& in);
std::string u128_text(U128 v);

// ---------------------------------------------------------------------------------------------
// Kinds

// A non-negative integer value within [0, max] of JSON, "integer `n`" errors otherwise.
std::uint64_t uint_from_tree(const Value& node, std::uint64_t max, std::string_view expected);
std::int64_t sint_from_tree(const Value& node, std::int64_t min, std::int64_t max, std::string_view expected);

template <class T>
struct UIntKind {
    using type = T;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = sizeof(T) == 1 ? "u8" : sizeof(T) == 4 ? "u32" : "u64";
    static constexpr std::uint64_t max = std::numeric_limits<T>::max();

    static void json(JsonOut& o, T v) { o.uint(v); }
    static void msgpack(MsgPackWriter& w, T v) { w.uint(v); }
    static Value tree(T v) { return Value::integer(v); }
    static T from_tree(const Value& node) { return static_cast<T>(uint_from_tree(node, max, expected)); }
    static T from_uint(std::uint64_t v) {
        if (v > max) fail_invalid_value("integer `" + std::to_string(v) + "`", expected);
        return static_cast<T>(v);
    }
    static T from_msgpack(MsgPackReader& in) {
        const NumberLike n = read_number_like(in, expected);
        if (n.kind != NumberLike::Kind::Integer) fail_invalid_type(n.describe(), expected);
        if (n.integer.negative) fail_invalid_value(describe_integer(n.integer), expected);
        return from_uint(n.integer.u);
    }
};

template <class T>
struct SIntKind {
    using type = T;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = sizeof(T) == 4 ? "i32" : "i64";
    static constexpr std::int64_t min = std::numeric_limits<T>::min();
    static constexpr std::int64_t max = std::numeric_limits<T>::max();

    static void json(JsonOut& o, T v) { o.sint(v); }
    static void msgpack(MsgPackWriter& w, T v) { w.sint(v); }
    static Value tree(T v) { return Value::integer(v); }
    static T from_tree(const Value& node) { return static_cast<T>(sint_from_tree(node, min, max, expected)); }
    static T from_uint(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(max)) fail_invalid_value("integer `" + std::to_string(v) + "`", expected);
        return static_cast<T>(v);
    }
    static T from_msgpack(MsgPackReader& in) {
        const NumberLike n = read_number_like(in, expected);
        if (n.kind != NumberLike::Kind::Integer) fail_invalid_type(n.describe(), expected);
        if (!n.integer.negative) return from_uint(n.integer.u);
        if (n.integer.i < min) fail_invalid_value(describe_integer(n.integer), expected);
        return static_cast<T>(n.integer.i);
    }
};

// A block number (`BlockNumber`), written as its bare integer. A negative value is an invalid
// value, never taken as block 0: a damaged row must not read as a real block. Every refusal names
// the type, whatever the value's fault.
struct BlockNumberKind {
    using type = types::BlockNumber;
    static constexpr bool optional = false;
    static constexpr std::string_view type_expected = "tuple struct BlockNumber";

    static void json(JsonOut& o, const type& v) { o.uint(v.value); }
    static void msgpack(MsgPackWriter& w, const type& v) { w.uint(v.value); }
    static Value tree(const type& v) { return Value::integer(v.value); }
    static type from_tree(const Value& node) {
        if (!node.is_integer()) fail_invalid_type_at(node, type_expected);
        return type{uint_from_tree(node, std::numeric_limits<std::uint64_t>::max(), type_expected)};
    }
    static type from_uint(std::uint64_t v) { return type{v}; }
    static type from_msgpack(MsgPackReader& in) {
        const NumberLike n = read_number_like(in, type_expected);
        if (n.kind != NumberLike::Kind::Integer) fail_invalid_type(n.describe(), type_expected);
        if (n.integer.negative) fail_invalid_value(describe_integer(n.integer), type_expected);
        return type{n.integer.u};
    }
};

struct OptU64Kind {
    using type = std::optional<std::uint64_t>;
    static constexpr bool optional = true;

    static void json(JsonOut& o, const type& v) { v ? o.uint(*v) : o.null(); }
    static void msgpack(MsgPackWriter& w, const type& v) { v ? w.uint(*v) : w.nil(); }
    static Value tree(const type& v) { return v ? Value::integer(*v) : Value::null(); }
    static type from_tree(const Value& node) {
        if (node.is_null()) return std::nullopt;
        return UIntKind<std::uint64_t>::from_tree(node);
    }
    static type from_uint(std::uint64_t v) { return v; }
    static type from_msgpack(MsgPackReader& in) {
        const std::uint8_t m = in.take_marker();
        if (m == 0xc0) return std::nullopt;
        in.put_back(m);
        return UIntKind<std::uint64_t>::from_msgpack(in);
    }
};

struct F64Kind {
    using type = double;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = "f64";
    static constexpr std::string_view kInfinity = "inf";
    static constexpr std::string_view kNegativeInfinity = "-inf";

    // JSON has no NaN or infinity: NaN is written as null and an infinity as the text "inf" or
    // "-inf" (as the snapshot forms write them), so that each reads back as what was written, as
    // it does from MessagePack.
    static void json(JsonOut& o, double v) {
        if (std::isinf(v)) {
            o.string(v < 0 ? kNegativeInfinity : kInfinity);
        } else {
            o.f64(v);
        }
    }
    static void msgpack(MsgPackWriter& w, double v) { w.f64(v); }
    static Value tree(double v) { return Value::floating(v); }
    // The infinity that a text written for one stands for; none for every other text.
    static std::optional<double> infinity_of(std::string_view text) {
        if (text == kInfinity) return std::numeric_limits<double>::infinity();
        if (text == kNegativeInfinity) return -std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
    // JSON null reads as NaN (files written before the infinities had texts hold null for them
    // too), "inf" and "-inf" as the infinities; any other text is refused.
    static double from_tree(const Value& node) {
        switch (node.kind()) {
            case record::Kind::Null: return std::numeric_limits<double>::quiet_NaN();
            case record::Kind::String:
                if (auto x = infinity_of(node.as_string())) return *x;
                fail_invalid_type_at(node, expected);
            case record::Kind::U64: return static_cast<double>(node.as_u64());
            case record::Kind::I64: return static_cast<double>(node.as_i64());
            case record::Kind::Float: return node.as_double();
            default: fail_invalid_type_at(node, expected);
        }
    }
    static double from_uint(std::uint64_t v) { return static_cast<double>(v); }
    static double from_msgpack(MsgPackReader& in) {
        const NumberLike n = read_number_like(in, expected);
        switch (n.kind) {
            case NumberLike::Kind::Integer:
                return n.integer.negative ? static_cast<double>(n.integer.i) : static_cast<double>(n.integer.u);
            case NumberLike::Kind::Float: return n.x;
            case NumberLike::Kind::Bool: break;
        }
        fail_invalid_type(n.describe(), expected);
    }
};

struct BoolKind {
    using type = bool;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = "a boolean";

    static void json(JsonOut& o, bool v) { o.boolean(v); }
    static void msgpack(MsgPackWriter& w, bool v) { w.boolean(v); }
    static Value tree(bool v) { return Value::boolean(v); }
    static bool from_tree(const Value& node) {
        if (node.kind() != record::Kind::Bool) fail_invalid_type_at(node, expected);
        return node.as_bool();
    }
    static bool from_uint(std::uint64_t v) { fail_invalid_type("integer `" + std::to_string(v) + "`", expected); }
    static bool from_msgpack(MsgPackReader& in) {
        const NumberLike n = read_number_like(in, expected);
        if (n.kind != NumberLike::Kind::Bool) fail_invalid_type(n.describe(), expected);
        return n.b;
    }
};

struct TextKind {
    using type = std::string;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = "a string";

    static void json(JsonOut& o, const std::string& v) { o.string(v); }
    static void msgpack(MsgPackWriter& w, const std::string& v) { w.str(v); }
    static Value tree(const std::string& v) { return Value::string(v); }
    static std::string from_tree(const Value& node) { return text_from_tree(node); }
    static std::string from_uint(std::uint64_t v) {
        fail_invalid_type("integer `" + std::to_string(v) + "`", expected);
    }
    static std::string from_msgpack(MsgPackReader& in) { return text_from_msgpack(in); }
};

struct OptTextKind {
    using type = std::optional<std::string>;
    static constexpr bool optional = true;

    static void json(JsonOut& o, const type& v) { v ? o.string(*v) : o.null(); }
    static void msgpack(MsgPackWriter& w, const type& v) { v ? w.str(*v) : w.nil(); }
    static Value tree(const type& v) { return v ? Value::string(*v) : Value::null(); }
    static type from_tree(const Value& node) {
        if (node.is_null()) return std::nullopt;
        return text_from_tree(node);
    }
    static type from_uint(std::uint64_t v) { return TextKind::from_uint(v); }
    static type from_msgpack(MsgPackReader& in) {
        const std::uint8_t m = in.take_marker();
        if (m == 0xc0) return std::nullopt;
        in.put_back(m);
        return text_from_msgpack(in);
    }
};

struct AddressKind {
    using type = EthAddr;
    static constexpr bool optional = false;

    static void json(JsonOut& o, const EthAddr& v) { append_address_json(o, v); }
    static void msgpack(MsgPackWriter& w, const EthAddr& v) { w.bin(v.bytes()); }
    static Value tree(const EthAddr& v) { return Value::string(v.lower_hex()); }
    static EthAddr from_tree(const Value& node) { return address_from_tree(node); }
    static EthAddr from_uint(std::uint64_t v) {
        fail_invalid_type("integer `" + std::to_string(v) + "`", kAddressExpected);
    }
    static EthAddr from_msgpack(MsgPackReader& in) { return address_from_msgpack(in); }
};

struct TimestampKind {
    using type = instant::Instant;
    static constexpr bool optional = false;

    static void json(JsonOut& o, const instant::Instant& v);
    static void msgpack(MsgPackWriter& w, const instant::Instant& v);
    static Value tree(const instant::Instant& v);
    static instant::Instant from_tree(const Value& node) { return timestamp_from_tree(node); }
    static instant::Instant from_uint(std::uint64_t v) {
        fail_invalid_type("integer `" + std::to_string(v) + "`", kTimestampExpected);
    }
    static instant::Instant from_msgpack(MsgPackReader& in) { return timestamp_from_msgpack(in); }
};

// A 128-bit amount: "0x" and lower-case hexadecimal digits in JSON, 16 big-endian bytes in
// MessagePack.
struct U128AmountKind {
    using type = U128;
    static constexpr bool optional = false;
    static constexpr std::string_view expected = "u128";

    static void json(JsonOut& o, U128 v) { append_u128_json(o, v); }
    static void msgpack(MsgPackWriter& w, U128 v) {
        std::array<std::uint8_t, 16> b{};
        for (int i = 15; i >= 0; --i) {
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
            v >>= 8;
        }
        w.bin(b);
    }
    static Value tree(U128 v) { return Value::string(u128_text(v)); }
    static U128 from_tree(const Value& node) { return u128_from_tree(node); }
    static U128 from_uint(std::uint64_t v) { fail_invalid_type("integer `" + std::to_string(v) + "`", expected); }
    static U128 from_msgpack(MsgPackReader& in) { return u128_from_msgpack(in); }
};

// An ordered map from text to JSON value (the arguments of a pool call).
struct JsonObjectKind {
    using type = Value;
    static constexpr bool optional = false;

    static void json(JsonOut& o, const Value& v) { o.value(v); }
    static void msgpack(MsgPackWriter& w, const Value& v);
    static Value tree(const Value& v) { return v; }
    static Value from_tree(const Value& node) { return json_object_from_tree(node); }
    static Value from_uint(std::uint64_t v) { fail_invalid_type("integer `" + std::to_string(v) + "`", "a map"); }
    static Value from_msgpack(MsgPackReader& in) { return json_object_from_msgpack(in); }
};

// ---------------------------------------------------------------------------------------------
// Row descriptions

template <auto Member, class Kind>
struct Field {
    using kind = Kind;
    static constexpr auto member = Member;
    std::string_view name;
};

template <auto Member, class Kind>
constexpr Field<Member, Kind> field(std::string_view name) {
    return Field<Member, Kind>{name};
}

// Specialised once per row type: `static constexpr std::string_view name` and
// `static constexpr auto fields = std::tuple{field<&Row::member, Kind>("member"), ...}`.
template <class Row>
struct RowTraits;

template <class Row>
concept MarketRow = requires { RowTraits<Row>::name; RowTraits<Row>::fields; };

template <MarketRow Row>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(RowTraits<Row>::fields)>>;

template <MarketRow Row, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... fields) { (f(fields), ...); }, RowTraits<Row>::fields);
}

// Calls f with the field at `index` (< kFieldCount).
template <MarketRow Row, class F>
void with_field(std::size_t index, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I && (f(std::get<I>(RowTraits<Row>::fields)), true)) || ...);
    }(std::make_index_sequence<kFieldCount<Row>>{});
}

template <MarketRow Row>
constexpr std::array<std::string_view, kFieldCount<Row>> field_names() {
    std::array<std::string_view, kFieldCount<Row>> out{};
    std::size_t i = 0;
    for_each_field<Row>([&](const auto& f) { out[i++] = f.name; });
    return out;
}

inline constexpr std::size_t kIgnoredField = static_cast<std::size_t>(-1);

// The position of the field named `name` (compared byte for byte), or kIgnoredField.
template <MarketRow Row>
std::size_t field_index(std::string_view name) {
    static constexpr auto names = field_names<Row>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return kIgnoredField;
}

// "struct {name}" and "struct {name} with {k} elements".
std::string record_expected(std::string_view name);
std::string record_length_expected(std::string_view name, std::size_t count);
[[noreturn]] void fail_length_mismatch(std::size_t count);
[[noreturn]] void fail_missing_field(std::string_view name, const Value* map);
// The key of a record map in MessagePack: a field position, kIgnoredField, or an error.
std::size_t msgpack_field_key(MsgPackReader& in, const std::string_view* names, std::size_t count);

// ---------------------------------------------------------------------------------------------
// Records

template <MarketRow Row>
void write_record_json(JsonOut& o, const Row& row) {
    o.begin_object();
    for_each_field<Row>([&](const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        o.key(f.name);
        F::kind::json(o, row.*F::member);
    });
    o.end_object();
}

template <MarketRow Row>
void write_record_msgpack(MsgPackWriter& w, const Row& row) {
    w.array_header(kFieldCount<Row>);
    for_each_field<Row>([&](const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        F::kind::msgpack(w, row.*F::member);
    });
}

template <MarketRow Row>
Value record_tree(const Row& row) {
    Value out = Value::map();
    for_each_field<Row>([&](const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        out.insert(std::string(f.name), F::kind::tree(row.*F::member));
    });
    return out;
}

template <MarketRow Row>
Row read_record_tree(const Value& node) {
    constexpr std::size_t n_fields = kFieldCount<Row>;
    Row row{};
    if (node.is_map()) {
        std::uint32_t seen = 0;
        for (const record::MapEntry& e : node.entries()) {
            if (!e.key.is_string()) continue;  // JSON keys are strings
            const std::size_t i = field_index<Row>(e.key.as_string());
            if (i == kIgnoredField) continue;
            if (seen & (1u << i)) throw std::move(ReadError::duplicate_field(e.key.as_string()).at(e.key));
            seen |= 1u << i;
            with_field<Row>(i, [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                row.*F::member = F::kind::from_tree(e.value);
            });
        }
        for_each_field<Row>([&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            const std::size_t i = field_index<Row>(f.name);
            if (!(seen & (1u << i)) && !F::kind::optional) fail_missing_field(f.name, &node);
        });
        return row;
    }
    if (node.is_seq()) {
        const auto& items = node.items();
        std::size_t i = 0;
        for_each_field<Row>([&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (i >= items.size()) {
                throw std::move(ReadError::invalid_length(items.size(),
                                                          record_length_expected(RowTraits<Row>::name, n_fields))
                                    .place(node.end()));
            }
            row.*F::member = F::kind::from_tree(items[i]);
            ++i;
        });
        if (items.size() > n_fields) throw record::too_many_elements(node, n_fields);
        return row;
    }
    fail_invalid_type_at(node, record_expected(RowTraits<Row>::name));
}

template <MarketRow Row>
Row read_record_msgpack(MsgPackReader& in) {
    constexpr std::size_t n_fields = kFieldCount<Row>;
    static constexpr auto names = field_names<Row>();
    Row row{};
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case record::MsgPackFamily::Array: {
            const std::uint64_t count = in.length(m);
            in.enter();
            std::size_t i = 0;
            for_each_field<Row>([&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (i >= count) {
                    throw ReadError::invalid_length(static_cast<std::size_t>(count),
                                                    record_length_expected(RowTraits<Row>::name, n_fields));
                }
                row.*F::member = F::kind::from_msgpack(in);
                ++i;
            });
            if (count > n_fields) fail_length_mismatch(n_fields);
            in.leave();
            return row;
        }
        case record::MsgPackFamily::Map: {
            const std::uint64_t count = in.length(m);
            in.enter();
            std::uint32_t seen = 0;
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::size_t i = msgpack_field_key(in, names.data(), n_fields);
                if (i == kIgnoredField) {
                    in.skip(in.take_marker(), "wrong msgpack marker Reserved");
                    continue;
                }
                if (seen & (1u << i)) throw ReadError::duplicate_field(names[i]);
                seen |= 1u << i;
                with_field<Row>(i, [&](const auto& f) {
                    using F = std::remove_cvref_t<decltype(f)>;
                    row.*F::member = F::kind::from_msgpack(in);
                });
            }
            std::size_t i = 0;
            for_each_field<Row>([&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (!(seen & (1u << i)) && !F::kind::optional) fail_missing_field(f.name, nullptr);
                ++i;
            });
            in.leave();
            return row;
        }
        case record::MsgPackFamily::Bin: {
            // A sequence of the bytes' values; no level is spent.
            const auto body = in.body(in.length(m));
            std::size_t i = 0;
            for_each_field<Row>([&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (i >= body.size()) {
                    throw ReadError::invalid_length(body.size(), record_length_expected(RowTraits<Row>::name, n_fields));
                }
                row.*F::member = F::kind::from_uint(body[i]);
                ++i;
            });
            if (body.size() > n_fields) fail_length_mismatch(n_fields);
            return row;
        }
        default: fail_invalid_type(describe(in, m), record_expected(RowTraits<Row>::name));
    }
}

// An unsigned integer offered where a record is due (an element of a list given as bin).
template <MarketRow Row>
Row record_from_uint(std::uint64_t v) {
    fail_invalid_type("integer `" + std::to_string(v) + "`", record_expected(RowTraits<Row>::name));
}

// A list of rows from MessagePack, each row handed to `take` as soon as it is read: an array of
// `count` rows (`reserve(count)` called first), or a bin whose bytes are offered as rows (none
// reads; an empty bin is an empty list); another value fails with "a sequence" expected.
template <MarketRow Row, class Reserve, class Take>
void read_rows_msgpack(MsgPackReader& in, Reserve&& reserve, Take&& take) {
    const std::uint8_t m = in.take_marker();
    const auto family = record::msgpack_family(m);
    if (family == record::MsgPackFamily::Array) {
        const std::uint64_t count = in.length(m);
        in.enter();
        reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) take(read_record_msgpack<Row>(in));
        in.leave();
        return;
    }
    if (family == record::MsgPackFamily::Bin) {
        const auto body = in.body(in.length(m));
        if (!body.empty()) record_from_uint<Row>(body[0]);
        return;
    }
    fail_invalid_type(describe(in, m), "a sequence");
}

// ---------------------------------------------------------------------------------------------
// Result shapes: a row, a list of rows, an optional row or list.

template <class T>
struct Shape;

template <MarketRow Row>
struct Shape<Row> {
    static void json(JsonOut& o, const Row& v) { write_record_json(o, v); }
    static void msgpack(MsgPackWriter& w, const Row& v) { write_record_msgpack(w, v); }
    static Value tree(const Row& v) { return record_tree(v); }
    static Row from_tree(const Value& node) { return read_record_tree<Row>(node); }
    static Row from_msgpack(MsgPackReader& in) { return read_record_msgpack<Row>(in); }
};

template <MarketRow Row>
struct Shape<std::vector<Row>> {
    // Room reserved before the rows are read: at most 1 MiB of rows, whatever count is declared.
    static constexpr std::size_t kMaxReserved = (std::size_t{1} << 20) / sizeof(Row);

    static void json(JsonOut& o, const std::vector<Row>& rows) {
        // A guess of the size, taken only for a fresh buffer (exact reservations on a buffer that
        // keeps growing would defeat its geometric growth).
        if (o.text().empty()) o.text().reserve(rows.size() * (o.pretty() ? 48 : 24) * kFieldCount<Row>);
        o.begin_array();
        for (const Row& r : rows) write_record_json(o, r);
        o.end_array();
    }
    static void msgpack(MsgPackWriter& w, const std::vector<Row>& rows) {
        if (w.bytes().empty()) w.bytes().reserve(rows.size() * 12 * kFieldCount<Row>);
        w.array_header(rows.size());
        for (const Row& r : rows) write_record_msgpack(w, r);
    }
    static Value tree(const std::vector<Row>& rows) {
        Value out = Value::sequence();
        for (const Row& r : rows) out.push(record_tree(r));
        return out;
    }
    static std::vector<Row> from_tree(const Value& node) {
        if (!node.is_seq()) fail_invalid_type_at(node, "a sequence");
        std::vector<Row> rows;
        rows.reserve(node.items().size());
        for (const Value& item : node.items()) rows.push_back(read_record_tree<Row>(item));
        return rows;
    }
    static std::vector<Row> from_msgpack(MsgPackReader& in) {
        std::vector<Row> rows;
        read_rows_msgpack<Row>(
            in, [&](std::uint64_t count) { rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserved))); },
            [&](Row&& row) { rows.push_back(std::move(row)); });
        return rows;
    }
};

template <class T>
struct Shape<std::optional<T>> {
    static void json(JsonOut& o, const std::optional<T>& v) {
        if (v) {
            Shape<T>::json(o, *v);
        } else {
            o.null();
        }
    }
    static void msgpack(MsgPackWriter& w, const std::optional<T>& v) {
        if (v) {
            Shape<T>::msgpack(w, *v);
        } else {
            w.nil();
        }
    }
    static Value tree(const std::optional<T>& v) { return v ? Shape<T>::tree(*v) : Value::null(); }
    static std::optional<T> from_tree(const Value& node) {
        if (node.is_null()) return std::nullopt;
        return Shape<T>::from_tree(node);
    }
    static std::optional<T> from_msgpack(MsgPackReader& in) {
        const std::uint8_t m = in.take_marker();
        if (m == 0xc0) return std::nullopt;
        in.put_back(m);
        return Shape<T>::from_msgpack(in);
    }
};

}  // namespace kelvara::market_data::rows::codec
