// Reading the market-data results straight from JSON text (read_json of market_rows.hpp).
//
// A pull reader (JsonCursor) walks the text once; each record takes its fields and each field's kind
// its value where it stands, so no value tree is built, except for the argument object of a pool call,
// which is a JSON value inside its row. The first failure in reading order ends the read: a syntax
// fault met before any value failed, or the failure of a value, whatever the text holds after it.
// The errors are worded and placed as on the value-tree road (parse_json, then from_tree), which
// gives the same outcome for every text that is JSON:
//   - a syntax fault is reported as record::json_syntax_fault words and places the text's first one;
//   - a value that a kind does not take on its quick path (a wrong type, a number out of range, a
//     text that does not read, an address as an array of bytes, ...) is made into the node the tree
//     would hold, positions and all, and read by the kind's tree reader, which reads it or names
//     the fault; an array or object that the kind takes no such value of fails where it opens,
//     nothing in it read;
//   - the record and list errors (missing and duplicate fields, short and long arrays, wrong shapes)
//     are placed where the tree reader places them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/json.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"
#include "market_data/rows/row_codec.hpp"
#include "market_data/rows/scalars.hpp"

namespace kelvara::market_data::rows::codec {

// Thrown by the cursor at a syntax fault; the reader reports the text's first fault in its place
// (the cursor took every byte before it without fault).
struct JsonSyntaxFault {};

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : s_(text) {}

    // The next byte after blanks (which are taken), or -1 at the end of the text.
    int peek() {
        skip_ws();
        return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
    }
    std::size_t offset() const { return i_; }
    // Goes back to `offset`, the start of a scalar value taken since (never across a bracket).
    void rewind(std::size_t offset) { i_ = offset; }

    [[noreturn]] static void fault() { throw JsonSyntaxFault{}; }

    // Arrays, the cursor at '['.
    void open_array() { enter(); }
    // Whether another element follows (the cursor then stands at its first byte); false once the
    // closing ']' is taken.
    bool next_element(bool first) {
        skip_ws();
        if (i_ >= s_.size()) fault();
        const char c = s_[i_];
        if (c == ']') {
            ++i_;
            --depth_;
            return false;
        }
        if (!first) {
            if (c != ',') fault();
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ']') fault();  // trailing comma
        }
        return true;
    }

    // Objects, the cursor at '{'.
    void open_object() { enter(); }
    struct Key {
        std::string_view text;  // into the JSON text, or into the scratch buffer when it had escapes
        std::size_t begin = 0;  // its opening quote
        std::size_t end = 0;    // past its closing quote
    };
    // Whether another member follows: its key, the ':' after it taken; false once the closing '}'
    // is taken.
    bool next_member(bool first, Key& key, std::string& scratch) {
        skip_ws();
        if (i_ >= s_.size()) fault();
        if (s_[i_] == '}') {
            ++i_;
            --depth_;
            return false;
        }
        if (!first) {
            if (s_[i_] != ',') fault();
            ++i_;
            skip_ws();
            if (i_ >= s_.size() || s_[i_] == '}') fault();  // trailing comma
        }
        if (s_[i_] != '"') fault();
        key.begin = i_;
        key.text = string(scratch);
        key.end = i_;
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') fault();
        ++i_;
        return true;
    }

    // A string, the cursor at its opening quote: its text with the escapes decoded (a view into the
    // JSON text, or into `scratch` when it had escapes).
    std::string_view string(std::string& scratch) {
        const std::size_t start = ++i_;
        bool ascii = true;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                const std::string_view body = s_.substr(start, i_ - start);
                ++i_;
                if (!ascii) check_utf8(body);
                return body;
            }
            if (c == '\\') return escaped_string(start, ascii, scratch);
            if (c < 0x20) fault();
            ascii = ascii && c < 0x80;
            ++i_;
        }
        fault();
    }

    // A number, the cursor at its first byte, as the tree holds it: an integer literal that fits is
    // U64 (non-negative) or I64 (negative); any other number ("-0", fractions, exponents, wider
    // integers) is a float.
    struct Number {
        record::Kind kind = record::Kind::U64;  // U64, I64 or Float
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double x = 0;
        std::size_t begin = 0;
    };
    Number number() {
        Number n;
        n.begin = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= s_.size()) fault();
        std::uint64_t v = 0;
        bool wide = false;
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < s_.size() && is_digit(s_[i_])) fault();
        } else if (is_digit(s_[i_])) {
            while (i_ < s_.size() && is_digit(s_[i_])) {
                const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
                wide = wide || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10;
                v = v * 10 + d;
                ++i_;
            }
        } else {
            fault();
        }
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) fault();
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) fault();
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (integral && !wide) {
            if (!negative) {
                n.u = v;
                return n;
            }
            constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
            if (v != 0 && v <= kMinMagnitude) {
                n.kind = record::Kind::I64;
                n.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
                return n;
            }
        }
        n.kind = record::Kind::Float;
        n.x = float_of(n.begin, i_);
        return n;
    }

    // "null", "true" or "false", the cursor at its first byte.
    void literal(std::string_view word) {
        if (s_.compare(i_, word.size(), word) != 0) fault();
        i_ += word.size();
    }

    // Takes the next value whole (checked, its levels counted).
    void skip_value();
    // Takes the next value and returns the node the tree reader would build of it: with its
    // positions and source when `positioned`, else as a value built in memory.
    record::Value value_node(bool positioned);
    // The line and column of a byte offset, as the tree reader counts them.
    record::Position position(std::size_t offset);
    // The array or object that starts at the next byte ('[' or '{', peek() called before) as the
    // node of an empty one placed at its bracket, nothing taken: what a reader that takes no such
    // value names in its refusal.
    record::Value opening_node();

    // Only blanks may follow the value.
    void finish() {
        skip_ws();
        if (i_ != s_.size()) fault();
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++i_;
        }
    }
    void enter() {
        if (++depth_ > record::kJsonMaxDepth) fault();
        ++i_;
    }

    std::string_view escaped_string(std::size_t start, bool ascii, std::string& scratch);
    static void check_utf8(std::string_view body);
    double float_of(std::size_t begin, std::size_t end) const;

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    // Where position() last counted to.
    std::size_t counted_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

// The error of a text whose reading met a syntax fault.
record::ReadError json_syntax_error(std::string_view text);

// Refuses the next value, which is no array, where a list is due: an object where it opens, as a
// kind refuses one, any other value once read.
[[noreturn]] void refuse_as_list(JsonCursor& c);

// ---------------------------------------------------------------------------------------------
// Field kinds

// Whether a kind takes an array or an object as its value: an address its bytes, the argument
// object; every other kind refuses both.
template <class K>
struct JsonContainers {
    static constexpr bool array = false;
    static constexpr bool object = false;
};
template <>
struct JsonContainers<AddressKind> {
    static constexpr bool array = true;
    static constexpr bool object = false;
};
template <>
struct JsonContainers<JsonObjectKind> {
    static constexpr bool array = false;
    static constexpr bool object = true;
};

// The next value read the way the tree road reads it: made into its node, read by the kind's tree
// reader. An array or object the kind takes none of is refused where it opens, before anything in
// it (a fault further on included) is read.
template <class K>
typename K::type read_json_through_tree(JsonCursor& c) {
    const int b = c.peek();
    if ((b == '[' && !JsonContainers<K>::array) || (b == '{' && !JsonContainers<K>::object)) {
        (void)K::from_tree(c.opening_node());
    }
    const Value node = c.value_node(true);
    return K::from_tree(node);
}

// The text of the next value when it is a string (the cursor then past it); none, the cursor left
// at the value, when it is not.
inline std::optional<std::string_view> json_string_here(JsonCursor& c, std::string& scratch) {
    if (c.peek() != '"') return std::nullopt;
    return c.string(scratch);
}

// Whether the byte starts a number.
inline bool starts_number(int b) { return b == '-' || (b >= '0' && b <= '9'); }

// An address written as "0x" and 40 hexadecimal digits; none for any other text.
std::optional<EthAddr> address_from_hex40(std::string_view text);
// The text forms of a 128-bit amount (decimal digits, or "0x"/"0o"/"0b" and digits); none when the
// text is not one or does not fit.
std::optional<U128> u128_from_text(std::string_view text);

template <class K>
struct JsonKind {
    static typename K::type read(JsonCursor& c, std::string&) { return read_json_through_tree<K>(c); }
};

template <class T>
struct JsonKind<UIntKind<T>> {
    static T read(JsonCursor& c, std::string&) {
        const int b = c.peek();
        if (b >= '0' && b <= '9') {
            const std::size_t at = c.offset();
            const auto n = c.number();
            if (n.kind == record::Kind::U64 && n.u <= UIntKind<T>::max) return static_cast<T>(n.u);
            c.rewind(at);
        }
        return read_json_through_tree<UIntKind<T>>(c);
    }
};

template <class T>
struct JsonKind<SIntKind<T>> {
    static T read(JsonCursor& c, std::string&) {
        if (starts_number(c.peek())) {
            const std::size_t at = c.offset();
            const auto n = c.number();
            if (n.kind == record::Kind::U64 && n.u <= static_cast<std::uint64_t>(SIntKind<T>::max)) {
                return static_cast<T>(n.u);
            }
            if (n.kind == record::Kind::I64 && n.i >= SIntKind<T>::min) return static_cast<T>(n.i);
            c.rewind(at);
        }
        return read_json_through_tree<SIntKind<T>>(c);
    }
};

template <>
struct JsonKind<BlockNumberKind> {
    static BlockNumberKind::type read(JsonCursor& c, std::string&) {
        const int b = c.peek();
        if (b >= '0' && b <= '9') {
            const std::size_t at = c.offset();
            const auto n = c.number();
            if (n.kind == record::Kind::U64) return BlockNumberKind::type{n.u};
            c.rewind(at);
        }
        return read_json_through_tree<BlockNumberKind>(c);
    }
};

template <>
struct JsonKind<OptU64Kind> {
    static OptU64Kind::type read(JsonCursor& c, std::string& scratch) {
        if (c.peek() == 'n') {
            c.literal("null");
            return std::nullopt;
        }
        return JsonKind<UIntKind<std::uint64_t>>::read(c, scratch);
    }
};

template <>
struct JsonKind<F64Kind> {
    static double read(JsonCursor& c, std::string& scratch) {
        const int b = c.peek();
        if (starts_number(b)) {
            const auto n = c.number();
            switch (n.kind) {
                case record::Kind::U64: return static_cast<double>(n.u);
                case record::Kind::I64: return static_cast<double>(n.i);
                default: return n.x;
            }
        }
        if (b == 'n') {
            c.literal("null");
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (b == '"') {
            const std::size_t at = c.offset();
            if (auto x = F64Kind::infinity_of(c.string(scratch))) return *x;
            c.rewind(at);
        }
        return read_json_through_tree<F64Kind>(c);
    }
};

template <>
struct JsonKind<BoolKind> {
    static bool read(JsonCursor& c, std::string&) {
        const int b = c.peek();
        if (b == 't') {
            c.literal("true");
            return true;
        }
        if (b == 'f') {
            c.literal("false");
            return false;
        }
        return read_json_through_tree<BoolKind>(c);
    }
};

template <>
struct JsonKind<TextKind> {
    static std::string read(JsonCursor& c, std::string& scratch) {
        if (auto text = json_string_here(c, scratch)) return std::string(*text);
        return read_json_through_tree<TextKind>(c);
    }
};

template <>
struct JsonKind<OptTextKind> {
    static OptTextKind::type read(JsonCursor& c, std::string& scratch) {
        if (c.peek() == 'n') {
            c.literal("null");
            return std::nullopt;
        }
        if (auto text = json_string_here(c, scratch)) return std::string(*text);
        return read_json_through_tree<OptTextKind>(c);
    }
};

template <>
struct JsonKind<AddressKind> {
    static EthAddr read(JsonCursor& c, std::string& scratch) {
        const std::size_t at = c.offset();
        if (auto text = json_string_here(c, scratch)) {
            if (auto a = address_from_hex40(*text)) return *a;
            c.rewind(at);
        }
        if (c.peek() == '[') return bytes(c);
        return read_json_through_tree<AddressKind>(c);
    }

    // The address as its 20 bytes, each read where it stands as a u8, the first that fails ending
    // the read; a list that ends early is refused at its end, a 21st element where it stands (an
    // array or object where it opens), as the tree road refuses them.
    static EthAddr bytes(JsonCursor& c) {
        c.open_array();
        EthAddr::Bytes out{};
        std::size_t n = 0;
        for (bool first = true; c.next_element(first); first = false) {
            const int b = c.peek();
            if (n == out.size()) {
                const Value extra = b == '[' || b == '{' ? c.opening_node() : c.value_node(true);
                throw std::move(ReadError::invalid_length(out.size() + 1, "exactly 20 bytes").at(extra));
            }
            out[n++] = byte(c, b);
        }
        if (n < out.size()) {
            ReadError e = ReadError::invalid_length(n, "exactly 20 bytes");
            e.place(c.position(c.offset()));
            throw std::move(e);
        }
        return EthAddr(out);
    }

    // One byte of the list, `b` its first byte.
    static std::uint8_t byte(JsonCursor& c, int b) {
        if (b >= '0' && b <= '9') {
            const std::size_t at = c.offset();
            const auto n = c.number();
            if (n.kind == record::Kind::U64 && n.u <= 0xff) return static_cast<std::uint8_t>(n.u);
            c.rewind(at);
        }
        if (b == '[' || b == '{') (void)record::decode<std::uint8_t>(c.opening_node());  // refused where it opens
        return record::decode<std::uint8_t>(c.value_node(true));
    }
};

template <>
struct JsonKind<TimestampKind> {
    static instant::Instant read(JsonCursor& c, std::string& scratch) {
        const std::size_t at = c.offset();
        if (auto text = json_string_here(c, scratch)) {
            if (auto t = parse_rfc3339(*text)) return *t;
            c.rewind(at);
        }
        return read_json_through_tree<TimestampKind>(c);
    }
};

template <>
struct JsonKind<U128AmountKind> {
    static U128 read(JsonCursor& c, std::string& scratch) {
        const int b = c.peek();
        const std::size_t at = c.offset();
        if (b == '"') {
            if (auto v = u128_from_text(c.string(scratch))) return *v;
            c.rewind(at);
        } else if (b >= '0' && b <= '9') {
            const auto n = c.number();
            if (n.kind == record::Kind::U64) return n.u;
            c.rewind(at);
        }
        return read_json_through_tree<U128AmountKind>(c);
    }
};

template <>
struct JsonKind<JsonObjectKind> {
    // The argument object is a JSON value in the row: built as a tree (without positions, which an
    // object never needs), its repeated keys merged.
    static Value read(JsonCursor& c, std::string&) {
        if (c.peek() == '{') return json_object_from_tree(c.value_node(false));
        return read_json_through_tree<JsonObjectKind>(c);
    }
};

// ---------------------------------------------------------------------------------------------
// Records and result shapes

template <MarketRow Row>
Row read_record_json(JsonCursor& c, std::string& scratch) {
    constexpr std::size_t n_fields = kFieldCount<Row>;
    Row row{};
    const int b = c.peek();
    if (b == '{') {
        c.open_object();
        std::uint32_t seen = 0;
        JsonCursor::Key key;
        for (bool first = true; c.next_member(first, key, scratch); first = false) {
            const std::size_t i = field_index<Row>(key.text);
            if (i == kIgnoredField) {
                c.skip_value();
                continue;
            }
            if (seen & (1u << i)) {
                ReadError e = ReadError::duplicate_field(key.text);
                e.place(c.position(key.end));
                throw std::move(e);
            }
            seen |= 1u << i;
            with_field<Row>(i, [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                row.*F::member = JsonKind<typename F::kind>::read(c, scratch);
            });
        }
        std::size_t i = 0;
        for_each_field<Row>([&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (!(seen & (1u << i)) && !F::kind::optional) {
                ReadError e = ReadError::missing_field(f.name);
                e.place(c.position(c.offset()));
                throw std::move(e);
            }
            ++i;
        });
        return row;
    }
    if (b == '[') {
        c.open_array();
        std::size_t i = 0;
        bool more = c.next_element(true);
        for_each_field<Row>([&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (!more) {
                ReadError e = ReadError::invalid_length(i, record_length_expected(RowTraits<Row>::name, n_fields));
                e.place(c.position(c.offset()));
                throw std::move(e);
            }
            row.*F::member = JsonKind<typename F::kind>::read(c, scratch);
            ++i;
            more = c.next_element(false);
        });
        if (more) {
            // Reading stops at the first byte of the element after the last field.
            record::Position p = c.position(c.offset());
            p.column += 1;
            throw ReadError("trailing characters", p, ReadError::Category::Syntax);
        }
        return row;
    }
    const Value node = c.value_node(true);
    fail_invalid_type_at(node, record_expected(RowTraits<Row>::name));
}

template <class T>
struct JsonShape;

template <MarketRow Row>
struct JsonShape<Row> {
    static Row read(JsonCursor& c, std::string& scratch) { return read_record_json<Row>(c, scratch); }
};

// A list of rows, each row handed to `take` as soon as it is read; after the first, `reserve(n)`
// with room for as many rows as the rest of the text would hold were they all as long as the first.
template <MarketRow Row, class Reserve, class Take>
void read_rows_json(JsonCursor& c, std::string& scratch, std::size_t text_size, Reserve&& reserve, Take&& take) {
    if (c.peek() != '[') refuse_as_list(c);
    c.open_array();
    const std::size_t first_row_begin = c.offset();
    for (bool first = true; c.next_element(first); first = false) {
        take(read_record_json<Row>(c, scratch));
        if (first) {
            const std::size_t row_bytes = c.offset() - first_row_begin + 1;
            reserve(1 + (text_size - c.offset()) / row_bytes + 1);
        }
    }
}

template <MarketRow Row>
struct JsonShape<std::vector<Row>> {
    static std::vector<Row> read(JsonCursor& c, std::string& scratch, std::size_t text_size) {
        std::vector<Row> rows;
        read_rows_json<Row>(
            c, scratch, text_size, [&](std::size_t n) { rows.reserve(n); },
            [&](Row&& row) { rows.push_back(std::move(row)); });
        return rows;
    }
};

template <class T>
struct JsonShape<std::optional<T>> {
    static std::optional<T> read(JsonCursor& c, std::string& scratch, std::size_t text_size) {
        if (c.peek() == 'n') {
            c.literal("null");
            return std::nullopt;
        }
        if constexpr (requires { JsonShape<T>::read(c, scratch, text_size); }) {
            return JsonShape<T>::read(c, scratch, text_size);
        } else {
            return JsonShape<T>::read(c, scratch);
        }
    }
};

// A whole text holding one value that `read(cursor, scratch)` reads: only blanks may follow it.
template <class T, class Read>
std::expected<T, ReadError> read_whole_json_text(std::string_view text, Read&& read) {
    JsonCursor c(text);
    std::string scratch;
    try {
        T value = read(c, scratch);
        c.finish();
        return value;
    } catch (const JsonSyntaxFault&) {
        return std::unexpected(json_syntax_error(text));
    } catch (ReadError& e) {
        return std::unexpected(std::move(e));
    }
}

// A whole text holding one result.
template <class T>
std::expected<T, ReadError> read_json_text(std::string_view text) {
    return read_whole_json_text<T>(text, [&](JsonCursor& c, std::string& scratch) {
        if constexpr (requires { JsonShape<T>::read(c, scratch, text.size()); }) {
            return JsonShape<T>::read(c, scratch, text.size());
        } else {
            return JsonShape<T>::read(c, scratch);
        }
    });
}

}  // namespace kelvara::market_data::rows::codec
