/*
 * Holds the out-of-line parts of the JSON pull cursor and the shared helpers of the direct row
 * reader. It decodes strings with escapes and turns number text into doubles. It skips or rebuilds
 * a value as the tree node the tree reader would hold, counts lines and columns for error
 * positions, and words the error of a syntax fault. skip_value and value_node recurse through
 * arrays and objects with the cursor's open and next calls, which keep the nesting depth.
 * position() keeps its last count, so rising offsets only count the bytes between calls.
 */
#include "market_data/rows/row_json.hpp"

#include <cmath>
#include <cstdlib>

#include "record/utf8.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::market_data::rows::codec {

using record::Position;
using record::Source;

namespace {

// Encodes a code point as one to four UTF-8 bytes; for example 0xE9 is below 0x800 and gives 0xC3
// (0xC0|3) then 0xA9 (0x80|0x29). Callers here pass at most 0x10FFFF.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void JsonCursor::check_utf8(std::string_view body) {
    if (!record::is_utf8(body)) fault();
}

// string() calls this at the first backslash, with i_ on it. Scratch takes the raw bytes read so
// far, then the rest is decoded into it. `ascii` carries over, so the UTF-8 check runs only if
// some raw byte was 0x80 or above.
std::string_view JsonCursor::escaped_string(std::size_t start, bool ascii, std::string& scratch) {
    scratch.assign(s_.data() + start, i_ - start);
    // Four hexadecimal digits after "\u".
    const auto hex4 = [&] {
        // Checks that four bytes remain before any is read, so s_[i_++] stays inside the text.
        if (s_.size() - i_ < 4) fault();
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(s_[i_++]);
            if (d < 0) fault();
            n = n * 16 + static_cast<unsigned>(d);
        }
        return n;
    };
    while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            // Checks the raw body, escapes included: escapes are ASCII, and append_utf8 always
            // writes valid bytes for the code points they decode to.
            if (!ascii) check_utf8(s_.substr(start, i_ - 1 - start));
            return scratch;
        }
        if (c < 0x20) fault();
        if (c != '\\') {
            ascii = ascii && c < 0x80;
            scratch.push_back(static_cast<char>(c));
            ++i_;
            continue;
        }
        if (++i_ >= s_.size()) fault();
        switch (s_[i_++]) {
            case '"': scratch.push_back('"'); break;
            case '\\': scratch.push_back('\\'); break;
            case '/': scratch.push_back('/'); break;
            case 'b': scratch.push_back('\b'); break;
            case 'f': scratch.push_back('\f'); break;
            case 'n': scratch.push_back('\n'); break;
            case 'r': scratch.push_back('\r'); break;
            case 't': scratch.push_back('\t'); break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fault();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') fault();
                    i_ += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fault();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(scratch, cp);
                break;
            }
            default: fault();
        }
    }
    // Reached when the text ends before the closing quote.
    fault();
}

double JsonCursor::float_of(std::size_t begin, std::size_t end) const {
    double x = 0;
    const auto res = std::from_chars(s_.data() + begin, s_.data() + end, x);
    if (res.ec == std::errc()) return x;
    // Out of range: too large is a fault; too small reads as the C library reads it (zero or a
    // subnormal).
    const std::string copy(s_.substr(begin, end - begin));
    // strtod needs a NUL-terminated string, hence the copy. "1e400" reads as infinity and faults;
    // "1e-400" reads as zero.
    x = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(x)) fault();
    return x;
}

// Keys and strings are decoded into a local scratch and dropped; the open and next calls still
// check the syntax and count depth.
void JsonCursor::skip_value() {
    std::string scratch;
    switch (peek()) {
        case '[':
            open_array();
            for (bool first = true; next_element(first); first = false) skip_value();
            return;
        case '{': {
            open_object();
            Key key;
            for (bool first = true; next_member(first, key, scratch); first = false) skip_value();
            return;
        }
        case '"': (void)string(scratch); return;
        case 'n': literal("null"); return;
        case 't': literal("true"); return;
        case 'f': literal("false"); return;
        default:
            if (starts_number(peek())) {
                (void)number();
                return;
            }
            fault();
    }
}

record::Value JsonCursor::value_node(bool positioned) {
    std::string scratch;
    const int b = peek();
    // Taken after peek() skipped the blanks, so the span starts at the value's first byte.
    const std::size_t begin = i_;
    Value v;
    switch (b) {
        case '[':
            open_array();
            v = Value::sequence();
            for (bool first = true; next_element(first); first = false) v.push(value_node(positioned));
            break;
        case '{': {
            open_object();
            v = Value::map();
            Key key;
            for (bool first = true; next_member(first, key, scratch); first = false) {
                // The key's view may point into scratch, which the next member's key reuses, so it
                // is copied before the value is read.
                Value k = Value::string(std::string(key.text));
                if (positioned) {
                    k.set_span(position(key.begin), position(key.end));
                    k.set_source(Source::Json);
                }
                v.insert(std::move(k), value_node(positioned));
            }
            break;
        }
        case '"': v = Value::string(std::string(string(scratch))); break;
        // null leaves v as the default-constructed Value.
        case 'n': literal("null"); break;
        case 't':
            literal("true");
            v = Value::boolean(true);
            break;
        case 'f':
            literal("false");
            v = Value::boolean(false);
            break;
        default: {
            if (!starts_number(b)) fault();
            const Number n = number();
            switch (n.kind) {
                case record::Kind::U64: v = Value::integer(n.u); break;
                case record::Kind::I64: v = Value::integer(n.i); break;
                // The float keeps its source text, from its first byte to where the cursor
                // stopped.
                default: v = Value::floating(n.x, std::string(s_.substr(n.begin, i_ - n.begin))); break;
            }
        }
    }
    if (positioned) {
        v.set_span(position(begin), position(i_));
        v.set_source(Source::Json);
    }
    return v;
}

// Reads s_[i_] without taking it, so peek() must have left i_ on the bracket. The span is empty
// and sits at that bracket.
record::Value JsonCursor::opening_node() {
    Value v = s_[i_] == '[' ? Value::sequence() : Value::map();
    const Position at = position(i_);
    v.set_span(at, at);
    v.set_source(Source::Json);
    return v;
}

Position JsonCursor::position(std::size_t offset) {
    if (offset < counted_) {
        counted_ = 0;
        line_ = 1;
        line_start_ = 0;
    }
    for (; counted_ < offset; ++counted_) {
        if (s_[counted_] == '\n') {
            ++line_;
            line_start_ = counted_ + 1;
        }
    }
    return Position{line_, static_cast<std::uint32_t>(offset - line_start_)};
}

// The syntax scan is asked first. If it finds nothing, the tree parser's error is used, and the
// fixed error at 1:1 is the result only when that parse succeeds too.
record::ReadError json_syntax_error(std::string_view text) {
    if (auto fault = record::json_syntax_fault(text)) return std::move(*fault);
    // The cursor refused what the syntax scan takes: the tree reader's own word on it.
    auto tree = record::parse_json(text);
    if (!tree) return std::move(tree.error());
    return record::ReadError("expected value", Position{1, 1}, record::ReadError::Category::Syntax);
}

void refuse_as_list(JsonCursor& c) {
    // An object becomes an empty node at its brace, so nothing inside is read. Any other value is
    // read whole first, so a fault inside it comes first.
    const Value node = c.peek() == '{' ? c.opening_node() : c.value_node(true);
    fail_invalid_type_at(node, "a sequence");
}

std::optional<EthAddr> address_from_hex40(std::string_view text) {
    // 42 is "0x" plus 40 hex digits. Byte i comes from characters 2+2i and 3+2i, so "0x12…" gives
    // 0x12 as byte 0.
    if (text.size() != 42 || text[0] != '0' || text[1] != 'x') return std::nullopt;
    EthAddr::Bytes b{};
    for (std::size_t i = 0; i < 20; ++i) {
        const int hi = hex_digit(text[2 + 2 * i]);
        const int lo = hex_digit(text[3 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return EthAddr(b);
}

}  // namespace kelvara::market_data::rows::codec
