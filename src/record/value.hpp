// The value tree every record reader works on: what a JSON or YAML text (or, later, a MessagePack
// buffer or a Python object) holds, before a decoder turns it into a typed record.
//
// Maps keep their entries in source order, duplicates included (decoders decide what a repeated key
// means). Each node remembers where it stood in its source text so that reading errors can name the
// place; the front end that built the tree documents what the two positions mean.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/shared_text.hpp"

namespace kelvara::record {

__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;

// A place in a source text: 1-based line and a column as the front end counts it. Line 0: unknown.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool known() const noexcept { return line != 0; }
    friend bool operator==(const Position&, const Position&) = default;
};

// The order is the order of the alternatives in Value's storage.
enum class Kind : std::uint8_t { Null, Bool, U64, I64, U128, I128, Float, String, Bytes, Seq, Map };

namespace detail {
// The storage alternative of each kind: the alternatives follow the order of Kind.
constexpr std::size_t value_slot(Kind kind) noexcept { return static_cast<std::size_t>(kind); }
}  // namespace detail

// Which front end built a node; some reading rules differ between formats (for example what an
// over-long sequence reports). `Tree` is a value built in memory or detached from its text.
enum class Source : std::uint8_t { Tree, Json, Yaml };

// What a text reader does with a key given twice in one map.
enum class RepeatedKeys : std::uint8_t {
    Kept,  // both entries stay, in order: the decoders decide what a repeated key means
    // Refused in every map below the top-level one ("duplicate key `k` in a.b[1]" at the second
    // key); the top-level map's keys are left to the reader of the whole text.
    RefusedBelowTop,
};

class Value;
struct MapEntry;

class Value {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Seq = std::vector<Value>;
    using Map = std::vector<MapEntry>;

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, U128, I128, double,
                                 std::string, Bytes, Seq, Map>;
    template <Kind K>
    using Alternative = std::variant_alternative_t<detail::value_slot(K), Storage>;

    explicit Value(Storage data);
    template <Kind K, class... Args>
    static Value make(Args&&... args);
    template <Kind K>
    const Alternative<K>& get() const {
        return std::get<detail::value_slot(K)>(data_);
    }
    template <Kind K>
    Alternative<K>& get() {
        return std::get<detail::value_slot(K)>(data_);
    }

public:
    Value() = default;  // null
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    // Nested containers are taken apart without recursion: a tree of any depth is destroyed
    // without exhausting the stack.
    ~Value();

    static Value null();
    static Value boolean(bool b);
    // Non-negative integers are always held unsigned; a signed kind is used only for negatives.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    static Value integer(T n);
    // 128-bit integers; values that fit 64 bits take the 64-bit kinds.
    static Value from_u128(U128 n);
    static Value from_i128(I128 n);
    // A floating-point number; `raw` keeps the number's source text when there was one.
    static Value floating(double x, std::string raw = {});
    static Value string(std::string s);
    static Value bytes(Bytes b);
    static Value sequence();
    static Value sequence(Seq items);
    static Value map();
    static Value map(Map entries);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_seq() const noexcept { return kind() == Kind::Seq; }
    bool is_map() const noexcept { return kind() == Kind::Map; }
    bool is_integer() const noexcept {
        Kind k = kind();
        return k == Kind::U64 || k == Kind::I64 || k == Kind::U128 || k == Kind::I128;
    }
    bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
    bool is_container() const noexcept { return is_seq() || is_map(); }

    // Unchecked access: the kind must match.
    bool as_bool() const { return get<Kind::Bool>(); }
    std::uint64_t as_u64() const { return get<Kind::U64>(); }
    std::int64_t as_i64() const { return get<Kind::I64>(); }
    U128 as_u128() const { return get<Kind::U128>(); }
    I128 as_i128() const { return get<Kind::I128>(); }
    double as_double() const { return get<Kind::Float>(); }
    const std::string& as_string() const { return get<Kind::String>(); }
    const Bytes& as_bytes() const { return get<Kind::Bytes>(); }
    const Seq& items() const { return get<Kind::Seq>(); }
    Seq& items() { return get<Kind::Seq>(); }
    const Map& entries() const { return get<Kind::Map>(); }
    Map& entries() { return get<Kind::Map>(); }

    // Building containers.
    void push(Value item);
    void insert(Value key, Value value);
    void insert(std::string key, Value value);
    // The value of the first entry whose key is the string `key`, or null when there is none.
    const Value* find(std::string_view key) const;

    // The source text of a number read from JSON or of a YAML plain (unquoted) scalar; empty otherwise.
    std::string_view raw_text() const noexcept { return raw_; }
    void set_raw_text(std::string_view raw) { raw_ = raw.empty() ? SharedText() : SharedText(raw); }
    // A YAML scalar written without quotes; `raw_text` holds it as written.
    bool is_plain_scalar() const noexcept { return flags_ & kPlainScalar; }
    void set_plain_scalar(std::string text);
    // The null standing for a YAML text with no document at all.
    bool is_empty_document() const noexcept { return flags_ & kEmptyDocument; }
    void mark_empty_document() noexcept { flags_ |= kEmptyDocument; }
    // A text of "0x" and an even count of hexadecimal digits that stands for bytes (an address):
    // text formats write the text, binary formats (MessagePack) the bytes it spells.
    bool is_hex_bytes() const noexcept { return flags_ & kHexBytes; }
    void mark_hex_bytes() noexcept { flags_ |= kHexBytes; }

    // Where the node starts and where it ends in its source text (see the front ends).
    Position begin() const noexcept { return begin_; }
    Position end() const noexcept { return end_; }
    // The place errors about this node's value are reported at: a container's start, a scalar's end.
    Position position() const noexcept { return is_container() ? begin_ : end_; }
    void set_span(Position begin, Position end) noexcept {
        begin_ = begin;
        end_ = end;
    }
    Source source() const noexcept { return source_; }
    void set_source(Source source) noexcept { source_ = source; }
    // Forgets positions and source, here and in every descendant: the tree then reads as a value
    // built in memory (errors carry no position).
    void detach();

    // Same kind and content; positions, sources and raw texts are ignored, floats compare as doubles.
    friend bool operator==(const Value& a, const Value& b);

private:
    // Moves every container below this one into a work list and destroys them one by one.
    void release_nested() noexcept;

    static constexpr std::uint8_t kPlainScalar = 1;
    static constexpr std::uint8_t kEmptyDocument = 2;
    static constexpr std::uint8_t kHexBytes = 4;

    Storage data_;
    SharedText raw_;  // shared by copies; eight bytes, none held when empty
    Position begin_;
    Position end_;
    Source source_ = Source::Tree;
    std::uint8_t flags_ = 0;
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Value's members that build or destroy values, defined once MapEntry is complete (a container of
// an incomplete element type may be named but not built before).
inline Value::Value(Storage data) : data_(std::move(data)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() {
    if (is_container()) release_nested();
}
template <Kind K, class... Args>
Value Value::make(Args&&... args) {
    return Value(Storage(std::in_place_index<detail::value_slot(K)>, std::forward<Args>(args)...));
}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return make<Kind::Bool>(b); }
template <std::integral T>
    requires(!std::same_as<T, bool>)
Value Value::integer(T n) {
    if constexpr (std::is_signed_v<T>) {
        if (n < 0) return make<Kind::I64>(static_cast<std::int64_t>(n));
    }
    return make<Kind::U64>(static_cast<std::uint64_t>(n));
}
inline Value Value::string(std::string s) { return make<Kind::String>(std::move(s)); }
inline Value Value::bytes(Bytes b) { return make<Kind::Bytes>(std::move(b)); }
inline Value Value::sequence() { return make<Kind::Seq>(); }
inline Value Value::sequence(Seq items) { return make<Kind::Seq>(std::move(items)); }
inline void Value::push(Value item) { items().push_back(std::move(item)); }

// "null", "bool", "u64", ... for diagnostics and tests.
std::string_view kind_name(Kind kind);

}  // namespace kelvara::record
