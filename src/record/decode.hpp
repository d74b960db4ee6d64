// Decoders: from a value tree (read from JSON, YAML or built in memory) to typed values, with the
// standard error texts of ReadError.
//
// A type T is decodable when one of these exists, looked up in this order:
//   - a specialisation `Decoder<T>` with `static T decode(const Value&)`;
//   - a static member `static T T::from_value(const Value&)`;
//   - a free function `T from_value(const Value&, Tag<T>)` beside T (found by argument-dependent lookup).
// `decode<T>(node)` calls it. Decoders report failures by throwing ReadError; an error thrown
// without a position takes the end of the node being decoded (so a custom message about a value is
// placed where the value ends). `try_decode` turns the exception into a std::expected.
//
// A record decoder is usually a few lines:
//
//     Wallet Wallet::from_value(const Value& node) {
//         Wallet w;
//         RecordReader(node, "struct Wallet")
//             .required("address", w.address)
//             .optional("label", w.label)      // std::optional member: absent or null is none
//             .defaulted("fee", w.fee)         // absent keeps the member's current value
//             .read();
//         return w;
//     }
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/read_error.hpp"
#include "record/value.hpp"
#include "support/shared_text.hpp"

namespace kelvara::record {

template <class T>
struct Tag {};

// Specialise to make a type decodable (see above); the primary template decodes nothing.
template <class T>
struct Decoder {};

template <class T>
T decode(const Value& node);

template <class T>
std::expected<T, ReadError> try_decode(const Value& node) {
    try {
        return decode<T>(node);
    } catch (const ReadError& e) {
        return std::unexpected(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Primitive readers. `expected` is the text that follows "expected" in the messages.

bool read_bool(const Value& node, std::string_view expected = "a boolean");
// An integer in [0, max]. Integers out of range fail with "invalid value: integer `n`, expected ...";
// other kinds (floats included) with "invalid type".
std::uint64_t read_unsigned(const Value& node, std::uint64_t max, std::string_view expected);
// An integer in [min, max].
std::int64_t read_signed(const Value& node, std::int64_t min, std::int64_t max, std::string_view expected);
// 128-bit integers; a wide integer that a JSON text held as a bare number is read exactly.
U128 read_u128(const Value& node, std::string_view expected = "u128");
I128 read_i128(const Value& node, std::string_view expected = "i128");
// Any number, integers included.
double read_f64(const Value& node, std::string_view expected = "f64");
const std::string& read_string(const Value& node, std::string_view expected = "a string");
// A string, or the text of a YAML plain scalar whatever it resolved to (for values compared by
// their text, such as version tags). Null has no text.
std::string_view read_text(const Value& node, std::string_view expected = "a string");
// A byte string; a string gives its bytes and a sequence of integers 0..255 its elements.
Value::Bytes read_bytes(const Value& node, std::string_view expected = "a byte array");
// null only.
void read_unit(const Value& node, std::string_view expected = "unit");
// A sequence's items; other kinds fail with "invalid type: {}, expected {expected}".
const Value::Seq& read_seq(const Value& node, std::string_view expected = "a sequence");
// A map's entries; the null of a YAML text without a document reads as an empty map.
const Value::Map& read_map(const Value& node, std::string_view expected = "a map");

// The error for a sequence with elements left over after `expected_count` were read: on JSON
// text "trailing characters" at the first extra element; on YAML text "invalid length {n},
// expected sequence of {k} elements"; on trees built in memory "invalid length {n}, expected {k}
// elements in sequence".
ReadError too_many_elements(const Value& seq, std::size_t expected_count);

// The array form of a record of `count` fields read from a value that is checked before its
// fields: a longer array fails with "invalid length {n}, expected fewer elements in array" on
// every road (JSON text or a value tree), in place of too_many_elements's text. Other values pass.
void at_most_elements(const Value& node, std::size_t count);

// The "u8", "i32", ... name of an integer type.
template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// ---------------------------------------------------------------------------------------------
// Sequences of a fixed length.

// Reads the elements of a sequence one by one. `length_expected` is the expectation a too-short
// sequence reports ("a tuple of size 2", "struct Wallet with 6 elements"): "invalid length {n},
// expected {length_expected}" at the end of the sequence, n being its length.
class SeqReader {
public:
    // A node that is not a sequence fails with "invalid type: {}, expected {length_expected}"; readers
    // that name the kind differently check it first (read_seq).
    SeqReader(const Value& node, std::string length_expected, std::size_t count);

    std::size_t size() const noexcept { return items_->size(); }
    const Value& next();
    template <class T>
    T next() {
        return decode<T>(next());
    }
    // Fails when elements are left over (see too_many_elements).
    void finish() const;

private:
    const Value* node_;
    const Value::Seq* items_ = nullptr;
    std::string length_expected_;
    std::size_t count_;
    std::size_t index_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Records.

// Reads a record from a map (entries in any order, handled in document order) or, unless refused,
// from a sequence of its fields in declaration order.
//
// Map form: a key that is a string (or byte string) names a field, an unsigned integer key names
// the field at that position; any other key fails with "invalid type: {}, expected field
// identifier". A field given twice fails with "duplicate field `x`" at its second key, before its
// value is read. Unknown keys are skipped with their values, or handed back (keep_unknown), or
// fail with "unknown field `x`, expected ..." (deny_unknown). When the map ends, the first required
// field (in declaration order) that was not given fails with "missing field `x`" at the map's end.
// Sequence form: "invalid length {n}, expected {expecting} with {k} elements" when too short;
// defaulted fields may be left out at the end. Any other kind fails with "invalid type: {},
// expected {expecting}".
class RecordReader {
public:
    enum class Presence : std::uint8_t {
        Required,   // absent: "missing field"
        Optional,   // absent from a map: left as it is; a short sequence still fails
        Defaulted,  // absent: left as it is
    };

    // `expecting` names the record in messages: "struct Wallet", "struct variant Kind::Name".
    RecordReader(const Value& node, std::string expecting);

    RecordReader& deny_unknown() {
        deny_unknown_ = true;
        return *this;
    }
    RecordReader& map_only() {
        map_only_ = true;
        return *this;
    }
    // The record's own fields are the first `count`; the defaulted fields declared after them were
    // added to its saved form later and are not counted by a too-short sequence's message ("struct
    // X with {count} elements"), which names the record as its first form had it.
    RecordReader& counted_fields(std::size_t count) {
        counted_ = count;
        return *this;
    }
    // Unknown entries are appended here, in document order, instead of being skipped.
    RecordReader& keep_unknown(std::vector<const MapEntry*>& out) {
        unknown_out_ = &out;
        return *this;
    }

    template <class T>
    RecordReader& required(std::string_view name, T& out) {
        return field(name, [&out](const Value& v) { out = decode<T>(v); }, Presence::Required);
    }
    // Absent or null: none.
    template <class T>
    RecordReader& optional(std::string_view name, std::optional<T>& out) {
        return field(name, [&out](const Value& v) { out = decode<std::optional<T>>(v); }, Presence::Optional);
    }
    // Absent: `out` keeps the value the caller gave it.
    template <class T>
    RecordReader& defaulted(std::string_view name, T& out) {
        return field(name, [&out](const Value& v) { out = decode<T>(v); }, Presence::Defaulted);
    }
    // A field read by a function of the caller's.
    RecordReader& field(std::string_view name, std::function<void(const Value&)> read, Presence presence);

    // Reads the node into the fields; throws ReadError.
    void read();

    // The field names in declaration order.
    std::span<const std::string_view> names() const noexcept { return names_; }

private:
    struct Slot {
        std::function<void(const Value&)> read;
        Presence presence;
        bool seen = false;
    };
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

    void read_map(const Value::Map& entries);
    void read_seq(const Value::Seq& items);
    std::size_t identify(const Value& key) const;

    const Value* node_;
    std::string expecting_;
    std::vector<std::string_view> names_;
    std::vector<Slot> slots_;
    std::vector<const MapEntry*>* unknown_out_ = nullptr;
    std::size_t counted_ = kUnknown;
    bool deny_unknown_ = false;
    bool map_only_ = false;
};

// ---------------------------------------------------------------------------------------------
// Enumerations.

// The position of `name` in `names`, or a throw of "unknown variant `name`, expected ..." placed
// at `where`.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names, const Value& where);

// An externally tagged variant: a string naming the variant (a unit variant), or a map with exactly
// one entry whose key names the variant and whose value is its content.
struct Variant {
    const Value* node = nullptr;     // the whole value
    const Value* content = nullptr;  // the content; none for a bare name
    std::size_t index = 0;           // position of the name in the list of variants
    std::string_view name;

    // A unit variant: a bare name, or content that is null (else "invalid type: {}, expected unit").
    void unit() const;
    // The content of a variant that must have one; a bare name fails with "invalid type: unit
    // variant, expected {kind}" ("newtype variant", "struct variant", "tuple variant").
    const Value& content_for(std::string_view kind) const;
    template <class T>
    T newtype() const {
        return decode<T>(content_for("newtype variant"));
    }
    // A struct variant's fields; `expecting` is e.g. "struct variant Kind::Name".
    RecordReader record(std::string expecting) const {
        return RecordReader(content_for("struct variant"), std::move(expecting));
    }
};

// Places an error about a map that must hold exactly one entry: at the key of its second entry,
// or at the end of a map without entries.
ReadError& place_at_extra_entry(ReadError& error, const Value& map);

// Reads which variant a value holds. A map with a number of entries other than one fails with
// "invalid value: map, expected map with a single key" (placed by place_at_extra_entry); a key that is not a string with
// "invalid type: {}, expected variant identifier"; any other kind of value with "invalid type: {},
// expected {expecting}" (e.g. "enum SpotProcess"); an unknown name with "unknown variant".
Variant read_variant(const Value& node, std::string_view expecting, std::span<const std::string_view> names);
inline Variant read_variant(const Value& node, std::string_view expecting,
                            std::initializer_list<std::string_view> names) {
    return read_variant(node, expecting, std::span<const std::string_view>(names.begin(), names.size()));
}

// An untagged choice: each alternative (a callable taking the node and returning something
// convertible to T) is tried in order and the first that reads wins; their errors are dropped.
// When none reads: "data did not match any variant of untagged enum {enum_name}" at the node's end.
template <class T, class... Alternatives>
T untagged(const Value& node, std::string_view enum_name, Alternatives&&... alternatives) {
    std::optional<T> result;
    auto attempt = [&](auto& alternative) {
        try {
            result.emplace(alternative(node));
            return true;
        } catch (const ReadError&) {
            return false;
        }
    };
    (attempt(alternatives) || ...);
    if (!result) throw std::move(ReadError::untagged(enum_name).at_end_of(node));
    return std::move(*result);
}

// A newtype (a tuple struct of one field): the inner value read directly. When the node is of a kind
// the inner reader does not take, the error names the newtype: "invalid type: {}, expected
// {expecting}" with e.g. "tuple struct BlockNumber".
template <class Inner>
Inner newtype(const Value& node, std::string_view expecting) {
    try {
        return decode<Inner>(node);
    } catch (const ReadError& e) {
        if (e.category() == ReadError::Category::InvalidType && e.is_about(node)) {
            throw std::move(ReadError::invalid_type(Unexpected::of(node), expecting).at(node));
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoders of standard types.

template <>
struct Decoder<bool> {
    static bool decode(const Value& v) { return read_bool(v); }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t> && sizeof(T) <= 8)
struct Decoder<T> {
    static T decode(const Value& v) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(
                read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>()));
        } else {
            return static_cast<T>(read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>()));
        }
    }
};

template <>
struct Decoder<U128> {
    static U128 decode(const Value& v) { return read_u128(v); }
};
template <>
struct Decoder<I128> {
    static I128 decode(const Value& v) { return read_i128(v); }
};
template <>
struct Decoder<double> {
    static double decode(const Value& v) { return read_f64(v); }
};
template <>
struct Decoder<float> {
    static float decode(const Value& v) { return static_cast<float>(read_f64(v, "f32")); }
};
template <>
struct Decoder<std::string> {
    static std::string decode(const Value& v) { return read_string(v); }
};
template <>
struct Decoder<SharedText> {
    static SharedText decode(const Value& v) { return SharedText(read_string(v)); }
};
template <>
struct Decoder<Value> {
    static Value decode(const Value& v) { return v; }
};

// null: none.
template <class T>
struct Decoder<std::optional<T>> {
    static std::optional<T> decode(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return record::decode<T>(v);
    }
};

// A sequence; a byte string also reads as a sequence of bytes.
template <class T, class A>
struct Decoder<std::vector<T, A>> {
    static std::vector<T, A> decode(const Value& v) {
        std::vector<T, A> out;
        if constexpr (std::same_as<T, std::uint8_t>) {
            if (v.kind() == Kind::Bytes) return std::vector<T, A>(v.as_bytes().begin(), v.as_bytes().end());
        }
        const Value::Seq& items = read_seq(v);
        out.reserve(items.size());
        for (const Value& item : items) out.push_back(record::decode<T>(item));
        return out;
    }
};

// A map; a key given twice keeps its last value.
template <class K, class V, class C, class A>
struct Decoder<std::map<K, V, C, A>> {
    static std::map<K, V, C, A> decode(const Value& v) {
        std::map<K, V, C, A> out;
        for (const MapEntry& e : read_map(v)) {
            K key = record::decode<K>(e.key);
            out.insert_or_assign(std::move(key), record::decode<V>(e.value));
        }
        return out;
    }
};

namespace detail {
template <class Tuple, std::size_t... I>
Tuple decode_tuple(const Value& v, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    std::string expected = "a tuple of size " + std::to_string(n);
    read_seq(v, expected);
    SeqReader seq(v, expected, n);
    // Braced initialisation reads the elements in order.
    Tuple out{seq.next<std::tuple_element_t<I, Tuple>>()...};
    seq.finish();
    return out;
}
}  // namespace detail

// Sequences of exactly the tuple's size: "invalid length {n}, expected a tuple of size {k}".
template <class A, class B>
struct Decoder<std::pair<A, B>> {
    static std::pair<A, B> decode(const Value& v) {
        return detail::decode_tuple<std::pair<A, B>>(v, std::make_index_sequence<2>());
    }
};
template <class... T>
struct Decoder<std::tuple<T...>> {
    static std::tuple<T...> decode(const Value& v) {
        return detail::decode_tuple<std::tuple<T...>>(v, std::index_sequence_for<T...>());
    }
};
// Sequences of exactly N elements: "invalid length {n}, expected an array of length {N}".
template <class T, std::size_t N>
struct Decoder<std::array<T, N>> {
    static std::array<T, N> decode(const Value& v) {
        std::string expected = "an array of length " + std::to_string(N);
        read_seq(v, expected);
        SeqReader seq(v, expected, N);
        std::array<T, N> out{};
        for (T& item : out) item = seq.next<T>();
        seq.finish();
        return out;
    }
};

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class T>
concept HasDecoder = requires(const Value& v) {
    { Decoder<T>::decode(v) } -> std::convertible_to<T>;
};
template <class T>
concept HasMember = requires(const Value& v) {
    { T::from_value(v) } -> std::convertible_to<T>;
};
template <class T>
concept HasFree = requires(const Value& v) {
    { from_value(v, Tag<T>{}) } -> std::convertible_to<T>;
};
template <class>
inline constexpr bool kNoDecoder = false;
}  // namespace detail

template <class T>
T decode(const Value& node) {
    try {
        if constexpr (detail::HasDecoder<T>) {
            return Decoder<T>::decode(node);
        } else if constexpr (detail::HasMember<T>) {
            return T::from_value(node);
        } else if constexpr (detail::HasFree<T>) {
            return from_value(node, Tag<T>{});
        } else {
            static_assert(detail::kNoDecoder<T>, "no decoder for this type: specialise Decoder<T> or add from_value");
        }
    } catch (ReadError& e) {
        e.at_end_of(node);
        throw;
    }
}

}  // namespace kelvara::record
