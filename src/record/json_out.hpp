// Appending JSON text one item at a time, compact or pretty, straight into a string: the writer of
// the value tree (to_json_string, to_json_pretty) and of records written without a tree.
//
// Pretty layout: two blanks per level; every member or element on its own line at its container's
// level plus one; "key": value; the closing bracket on its own line at the container's level;
// empty containers stay "[]" and "{}"; no line break after the last bracket. Compact: no blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"

namespace kelvara::record {

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t escaped, other control characters as \u00XX
// (lower-case digits), every other byte verbatim.
void append_json_string(std::string& out, std::string_view s);

class JsonOut {
public:
    // `level`: the nesting level the first value is written at (its members at level + 1).
    JsonOut(std::string& out, bool pretty, std::size_t level = 0) : out_(&out), pretty_(pretty), level_(level) {}

    bool pretty() const noexcept { return pretty_; }
    std::string& text() noexcept { return *out_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member's key inside an object; its value comes next.
    void key(std::string_view k);

    void null() {
        item();
        out_->append("null");
    }
    void boolean(bool b) {
        item();
        out_->append(b ? "true" : "false");
    }
    void uint(std::uint64_t n);
    void sint(std::int64_t n);
    // The shortest round-trip text (format_json_float); NaN and the infinities as null.
    void f64(double x);
    void string(std::string_view s) {
        item();
        append_json_string(*out_, s);
    }
    // A value already rendered as JSON text.
    void raw(std::string_view json) {
        item();
        out_->append(json);
    }
    // A value tree: maps as objects (a key that is not a string is written as its compact JSON text
    // in a string), sequences as arrays, byte strings as arrays of numbers, 128-bit integers as bare
    // numbers. Nesting is not checked here.
    void value(const Value& v);

private:
    void item();
    void newline();
    void open(char bracket);
    void close(char bracket);

    std::string* out_;
    bool pretty_;
    std::size_t level_;
    std::vector<std::uint32_t> counts_;  // items written in each open container
    bool after_key_ = false;
};

}  // namespace kelvara::record
