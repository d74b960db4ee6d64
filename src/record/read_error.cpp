/*
 * Builds the texts of reader errors: Unexpected turns a found value into the phrase a message
 * names it by, free helpers quote strings and list names, and ReadError keeps three layers of its
 * message in step. bare_ holds the message's own words; render derives text_ by adding the refused
 * text once refusing was called, then message_ by adding the line and column when the position is
 * known. Each step that changes bare_, the refusal or the position calls render again, so text(),
 * message() and what() agree. place keeps only the first position decided, so later callers cannot
 * move an error already placed.
 */
#include "record/read_error.hpp"

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "record/utf8.hpp"

namespace kelvara::record {

Unexpected Unexpected::of(const Value& value) {
    switch (value.kind()) {
        // A null that is an empty document is described as an Option value, any other null as the
        // unit value.
        case Kind::Null: return value.is_empty_document() ? option() : unit();
        case Kind::Bool: return boolean(value.as_bool());
        case Kind::U64: return integer(value.as_u64());
        case Kind::I64: return integer(value.as_i64());
        case Kind::U128: return integer(value.as_u128());
        case Kind::I128: return integer(value.as_i128());
        case Kind::Float: return floating(value.as_double());
        case Kind::String: return string(value.as_string());
        case Kind::Bytes: return bytes();
        case Kind::Seq: return sequence();
        case Kind::Map: return map();
    }
    // Reached only for a kind value outside the enumerators the switch names.
    return other("value");
}

Unexpected Unexpected::boolean(bool b) { return Unexpected(b ? "boolean `true`" : "boolean `false`"); }
Unexpected Unexpected::integer(std::uint64_t n) { return Unexpected(fmt::format("integer `{}`", n)); }
Unexpected Unexpected::integer(std::int64_t n) { return Unexpected(fmt::format("integer `{}`", n)); }
Unexpected Unexpected::integer(U128 n) { return Unexpected("integer `" + to_decimal(n) + "`"); }
Unexpected Unexpected::integer(I128 n) { return Unexpected("integer `" + to_decimal(n) + "`"); }
Unexpected Unexpected::floating(double x) { return Unexpected("floating point `" + format_display_float(x) + "`"); }
Unexpected Unexpected::string(std::string_view s) { return Unexpected("string " + debug_quote(s)); }

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    // Bytes that are not UTF-8 are written one by one as \xHH, as the call log writes them.
    std::size_t bad = first_invalid_utf8(s).value_or(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == bad) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
            // The search restarts after the escaped byte and its relative index is shifted by i +
            // 1: for "a\xFFb" bad starts at 1, the byte prints as \xFF, the rest "b" has no fault,
            // so bad becomes 2 + 3 = 5, past every index.
            bad = i + 1 + first_invalid_utf8(s.substr(i + 1)).value_or(s.size());
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
            }
        }
    }
    out.push_back('"');
    return out;
}

// An empty list gives an empty string; unknown_field and unknown_variant test for it first and use
// their own wording.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return {};
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

std::string with_elements(std::string_view base, std::size_t n) {
    // Only n == 1 drops the plural: "tuple with 1 element", but "tuple with 0 elements".
    return fmt::format("{} with {} element{}", base, n, n == 1 ? "" : "s");
}

ReadError::ReadError(std::string text, Category category) : bare_(std::move(text)), category_(category) { render(); }

ReadError::ReadError(std::string text, Position position, Category category)
    : bare_(std::move(text)), category_(category) {
    // Going through place means an unknown position leaves the error open for a later at or place.
    place(position);
    render();
}

ReadError& ReadError::place(Position position) {
    // The first known position wins; once placed_ is set, calls for outer nodes change nothing.
    if (!placed_ && position.known()) {
        position_ = position;
        placed_ = true;
        render();
    }
    return *this;
}

// placed_ is set with an empty position, so every later place is a no-op and the message has no
// suffix.
ReadError& ReadError::unplaced() {
    position_ = Position{};
    placed_ = true;
    render();
    return *this;
}

ReadError ReadError::without_position() const {
    // Rebuilt from bare_ and category_; the refusal is copied before unplaced renders, so the text
    // keeps its found part, while subject_ is not carried over and is_about is false on the copy.
    ReadError e(bare_, category_);
    e.refused_ = refused_;
    e.unplaced();
    return e;
}

std::string with_found(std::string text, std::string_view given) {
    // A trailing newline stays at the end: "x\n" refusing "A" becomes "x (found \"A\")\n".
    const bool line = !text.empty() && text.back() == '\n';
    if (line) text.pop_back();
    text += " (found \"";
    text += given;
    text += "\")";
    if (line) text += '\n';
    return text;
}

std::string ReadError::message_without_found() const {
    if (!refused_) return message_;
    return bare_ + message_.substr(text_.size());
}

ReadError ReadError::with_text(std::string_view before, std::string_view after) const {
    ReadError e = *this;
    // Only bare_ changes; refusal, position, category and subject are kept, and render rebuilds
    // text_ and message_ around the new words.
    e.bare_ = fmt::format("{}{}{}", before, bare_, after);
    e.render();
    return e;
}

void ReadError::render() {
    text_ = refused_ ? with_found(bare_, *refused_) : bare_;
    message_ = text_;
    // The suffix depends on the position being known, not on placed_.
    if (position_.known()) message_ += fmt::format(" at line {} column {}", position_.line, position_.column);
}

ReadError ReadError::missing_field(std::string_view field) {
    return ReadError(fmt::format("missing field `{}`", field), Category::MissingField);
}

ReadError ReadError::duplicate_field(std::string_view field) {
    return ReadError(fmt::format("duplicate field `{}`", field), Category::DuplicateField);
}

ReadError ReadError::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    std::string text = expected.empty() ? fmt::format("unknown field `{}`, there are no fields", field)
                                        : fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
    return ReadError(std::move(text), Category::UnknownField);
}

ReadError ReadError::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    std::string text = expected.empty() ? fmt::format("unknown variant `{}`, there are no variants", variant)
                                        : fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
    return ReadError(std::move(text), Category::UnknownVariant);
}

ReadError ReadError::invalid_type(const Unexpected& found, std::string_view expected) {
    return ReadError(fmt::format("invalid type: {}, expected {}", found.text(), expected), Category::InvalidType);
}

ReadError ReadError::invalid_value(const Unexpected& found, std::string_view expected) {
    return ReadError(fmt::format("invalid value: {}, expected {}", found.text(), expected), Category::InvalidValue);
}

ReadError ReadError::invalid_length(std::size_t length, std::string_view expected) {
    return ReadError(fmt::format("invalid length {}, expected {}", length, expected), Category::InvalidLength);
}

ReadError ReadError::untagged(std::string_view enum_name) {
    return ReadError(fmt::format("data did not match any variant of untagged enum {}", enum_name), Category::Untagged);
}

}  // namespace kelvara::record
