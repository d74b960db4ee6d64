// Value tree to JSON text.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "record/json.hpp"
#include "record/number_text.hpp"

namespace kelvara::record {

namespace {

void write_string(std::string& out, std::string_view s) {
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

// An integer literal that does not fit 64 bits: the JSON reader keeps such a number as a float with
// its text, and that text is what gets written back (the double would lose its digits).
bool is_wide_integer_literal(std::string_view raw) {
    const bool negative = !raw.empty() && raw.front() == '-';
    const std::string_view digits = negative ? raw.substr(1) : raw;
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void value(const Value& v) {
        // Arrays and objects (byte strings are written as arrays) nest no deeper than the reader
        // takes; this also bounds the writer's recursion.
        const bool level = v.is_container() || v.kind() == Kind::Bytes;
        if (level && ++levels_ > kJsonMaxDepth) throw std::invalid_argument("recursion limit exceeded");
        switch (v.kind()) {
            case Kind::Null: out_ += "null"; break;
            case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
            case Kind::U64: out_ += fmt::format("{}", v.as_u64()); break;
            case Kind::I64: out_ += fmt::format("{}", v.as_i64()); break;
            case Kind::U128: out_ += to_decimal(v.as_u128()); break;
            case Kind::I128: out_ += to_decimal(v.as_i128()); break;
            case Kind::Float:
                if (is_wide_integer_literal(v.raw_text())) {
                    out_ += v.raw_text();
                } else {
                    out_ += std::isfinite(v.as_double()) ? format_json_float(v.as_double()) : "null";
                }
                break;
            case Kind::String: write_string(out_, v.as_string()); break;
            case Kind::Bytes: {
                const auto& b = v.as_bytes();
                open('[', b.empty());
                for (std::size_t i = 0; i < b.size(); ++i) {
                    item(i);
                    out_ += fmt::format("{}", b[i]);
                }
                close(']', b.empty());
                break;
            }
            case Kind::Seq: {
                const auto& items = v.items();
                open('[', items.empty());
                for (std::size_t i = 0; i < items.size(); ++i) {
                    item(i);
                    value(items[i]);
                }
                close(']', items.empty());
                break;
            }
            case Kind::Map: {
                const auto& entries = v.entries();
                open('{', entries.empty());
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    item(i);
                    key(entries[i].key);
                    out_ += pretty_ ? ": " : ":";
                    value(entries[i].value);
                }
                close('}', entries.empty());
                break;
            }
        }
        if (level) --levels_;
    }

    std::string take() { return std::move(out_); }

private:
    void key(const Value& k) {
        if (k.is_string()) {
            write_string(out_, k.as_string());
        } else {
            Writer inner(false);
            inner.levels_ = levels_;
            inner.value(k);
            write_string(out_, inner.take());
        }
    }
    void open(char bracket, bool empty) {
        out_.push_back(bracket);
        if (!empty) ++depth_;
    }
    void close(char bracket, bool empty) {
        if (!empty) {
            --depth_;
            newline();
        }
        out_.push_back(bracket);
    }
    void item(std::size_t index) {
        if (index) out_.push_back(',');
        newline();
    }
    void newline() {
        if (!pretty_) return;
        out_.push_back('\n');
        out_.append(2 * depth_, ' ');
    }

    bool pretty_;
    std::size_t depth_ = 0;   // indentation
    std::size_t levels_ = 0;  // arrays and objects open around the value being written
    std::string out_;
};

}  // namespace

std::string to_json_string(const Value& value) {
    Writer w(false);
    w.value(value);
    return w.take();
}

std::string to_json_pretty(const Value& value) {
    Writer w(true);
    w.value(value);
    return w.take();
}

}  // namespace kelvara::record
