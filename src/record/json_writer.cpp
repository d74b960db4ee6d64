// Value tree to JSON text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "record/json.hpp"
#include "record/json_out.hpp"
#include "record/number_text.hpp"

namespace kelvara::record {

// Bytes that need no escape are copied in runs: `run` marks where the current run began, and each
// escaped byte first flushes the run before it. For "a\nb" this appends "a", then \n, moves `run`
// to 2, and the final append adds "b".
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the current run of bytes copied verbatim
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default:
                // Every byte from 0x20 up except quote and backslash, including bytes of 0x80 and
                // above, stays in the run.
                if (c >= 0x20) continue;
        }
        out.append(s.substr(run, i - run));
        run = i + 1;
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

void JsonOut::newline() {
    out_->push_back('\n');
    out_->append(2 * level_, ' ');
}

// Runs before every value. A value right after its key takes no separator; a value outside any
// container takes none either. Otherwise a comma goes before every item but the first, and pretty
// output starts each item on a new line at the member level.
void JsonOut::item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++) out_->push_back(',');
    if (pretty_) newline();
}

// Needs an open container, since it counts the key as that container's item; the value that
// follows then skips its own separator through `after_key_`.
void JsonOut::key(std::string_view k) {
    if (counts_.back()++) out_->push_back(',');
    if (pretty_) newline();
    append_json_string(*out_, k);
    out_->append(pretty_ ? ": " : ":");
    after_key_ = true;
}

// The level rises after the bracket is written, so members are indented one level deeper than
// their container.
void JsonOut::open(char bracket) {
    item();
    out_->push_back(bracket);
    counts_.push_back(0);
    ++level_;
}

// Lowering the level first puts the closing bracket at the container's own level; only a container
// with items gets the line break, so empty ones stay "[]" and "{}".
void JsonOut::close(char bracket) {
    --level_;
    if (counts_.back() && pretty_) newline();
    counts_.pop_back();
    out_->push_back(bracket);
}

void JsonOut::uint(std::uint64_t n) {
    item();
    // 24 bytes hold any 64-bit value: at most 20 digits, or 19 digits plus a minus sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_->append(buf, r.ptr);
}

void JsonOut::sint(std::int64_t n) {
    item();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_->append(buf, r.ptr);
}

void JsonOut::f64(double x) {
    item();
    if (std::isfinite(x)) {
        out_->append(format_json_float(x));
    } else {
        out_->append("null");
    }
}

namespace {

// An integer literal that does not fit 64 bits: the JSON reader keeps such a number as a float with
// its text, and that text is what gets written back (the double would lose its digits), unless the
// number is beyond every double (written as null, as every infinite float: no JSON reader takes it).
bool is_wide_integer_literal(std::string_view raw) {
    const bool negative = !raw.empty() && raw.front() == '-';
    const std::string_view digits = negative ? raw.substr(1) : raw;
    // A leading zero or a non-digit means the text is not an integer literal, so the double is
    // written instead.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    // Without leading zeros, digit strings of equal length compare as numbers do:
    // "18446744073709551616" has 20 digits and sorts above the unsigned limit, so it counts as
    // wide.
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

}  // namespace

void JsonOut::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(v.as_bool()); break;
        case Kind::U64: uint(v.as_u64()); break;
        case Kind::I64: sint(v.as_i64()); break;
        case Kind::U128: raw(to_decimal(v.as_u128())); break;
        case Kind::I128: raw(to_decimal(v.as_i128())); break;
        case Kind::Float:
            // An infinite float goes to f64 even when its text is a wide literal, so it is written
            // as null.
            if (std::isfinite(v.as_double()) && is_wide_integer_literal(v.raw_text())) {
                raw(v.raw_text());
            } else {
                f64(v.as_double());
            }
            break;
        case Kind::String: string(v.as_string()); break;
        case Kind::Bytes:
            begin_array();
            for (std::uint8_t b : v.as_bytes()) uint(b);
            end_array();
            break;
        case Kind::Seq:
            begin_array();
            for (const Value& item : v.items()) value(item);
            end_array();
            break;
        case Kind::Map:
            begin_object();
            for (const MapEntry& e : v.entries()) {
                if (e.key.is_string()) {
                    key(e.key.as_string());
                } else {
                    // A non-string key is written compactly into its own string, then used as the
                    // key text: an integer key 5 becomes "5".
                    std::string text;
                    JsonOut inner(text, false);
                    inner.value(e.key);
                    key(text);
                }
                value(e.value);
            }
            end_object();
            break;
    }
}

namespace {

// Arrays and objects (byte strings are written as arrays) nest no deeper than the reader takes;
// checked before writing, which also bounds the writer's recursion.
void check_depth(const Value& v, std::size_t levels) {
    // A byte string counts as a level because it is written as an array.
    const bool level = v.is_container() || v.kind() == Kind::Bytes;
    if (!level) return;
    if (++levels > kJsonMaxDepth) throw std::invalid_argument("recursion limit exceeded");
    if (v.is_seq()) {
        for (const Value& item : v.items()) check_depth(item, levels);
    } else if (v.is_map()) {
        for (const MapEntry& e : v.entries()) {
            // Keys are checked too, because a container key is written out by the inner JsonOut.
            check_depth(e.key, levels);
            check_depth(e.value, levels);
        }
    }
}

std::string write(const Value& value, bool pretty) {
    // The depth check throws before any text is built, so a tree that is too deep yields no
    // partial output.
    check_depth(value, 0);
    std::string out;
    JsonOut(out, pretty).value(value);
    return out;
}

}  // namespace

std::string to_json_string(const Value& value) { return write(value, false); }

std::string to_json_pretty(const Value& value) { return write(value, true); }

}  // namespace kelvara::record
