// ReadError: the one error type of every record reader (syntax errors of the front ends and the
// decoders' errors), with the standard message texts.
//
// The message is rendered as the text followed by " at line {line} column {column}" when a position
// is known. An error raised without a position takes the position of the node where it surfaces
// (see `decode`), unless it was made `unplaced()` on purpose.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace kelvara::record {

// What a reader found where it expected something else, as the messages name it:
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "unit value", ...
class Unexpected {
public:
    static Unexpected of(const Value& value);
    static Unexpected boolean(bool b);
    static Unexpected integer(std::uint64_t n);
    static Unexpected integer(std::int64_t n);
    static Unexpected integer(U128 n);
    static Unexpected integer(I128 n);
    static Unexpected floating(double x);
    static Unexpected string(std::string_view s);
    static Unexpected bytes() { return Unexpected("byte array"); }
    static Unexpected unit() { return Unexpected("unit value"); }
    static Unexpected option() { return Unexpected("Option value"); }
    static Unexpected sequence() { return Unexpected("sequence"); }
    static Unexpected map() { return Unexpected("map"); }
    static Unexpected unit_variant() { return Unexpected("unit variant"); }
    static Unexpected newtype_variant() { return Unexpected("newtype variant"); }
    static Unexpected tuple_variant() { return Unexpected("tuple variant"); }
    static Unexpected struct_variant() { return Unexpected("struct variant"); }
    // Any other description, used verbatim.
    static Unexpected other(std::string text) { return Unexpected(std::move(text)); }

    const std::string& text() const noexcept { return text_; }

private:
    explicit Unexpected(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A string as a debug rendering shows it: in double quotes, with \" \\ \n \r \t \0 escaped, other
// control characters as \u{XX} and each byte that is not part of UTF-8 as \xHH.
std::string debug_quote(std::string_view s);

// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`" (empty list: "").
std::string one_of(std::span<const std::string_view> names);

// The text of a refusal of `given` with the refused text after its own message: the one form in
// which every refusal of a text by its type's pattern shows that text. A report's line keeps its
// end: "[0]: does not match pattern /…/ (found "A/B")\n".
std::string with_found(std::string text, std::string_view given);

class ReadError : public std::exception {
public:
    // What kind of fault the error reports; the standard messages set it, others are Custom.
    enum class Category : std::uint8_t {
        Custom,
        Syntax,
        InvalidType,
        InvalidValue,
        InvalidLength,
        MissingField,
        DuplicateField,
        UnknownField,
        UnknownVariant,
        Untagged,
    };

    explicit ReadError(std::string text, Category category = Category::Custom);
    ReadError(std::string text, Position position, Category category = Category::Syntax);

    Category category() const noexcept { return category_; }

    // The message without the position suffix. A refusal of a text by its type's pattern shows the
    // refused text after its own message (with_found), in every form of the message.
    const std::string& text() const noexcept { return text_; }
    // The full message: the text and, when known, " at line L column C".
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The text and the message without the refused text: only for a message whose own context
    // names that text already ("invalid numeraire \"A/B\": ...").
    const std::string& text_without_found() const noexcept { return bare_; }
    std::string message_without_found() const;

    std::optional<Position> position() const noexcept {
        return position_.known() ? std::optional<Position>(position_) : std::nullopt;
    }
    // Whether a position has been decided (given, or refused with `unplaced`).
    bool placed() const noexcept { return placed_; }
    // Gives the error this position unless one was already decided; an unknown position leaves the
    // error open.
    ReadError& place(Position position);
    // Decides that the error carries no position.
    ReadError& unplaced();
    // Names the node the error is about and gives the error that node's position (unless one was
    // already decided).
    ReadError& at(const Value& node) {
        if (!subject_) subject_ = &node;
        return place(node.position());
    }
    // Whether `at` named this node.
    bool is_about(const Value& node) const noexcept { return subject_ == &node; }
    ReadError& at_end_of(const Value& node) { return place(node.end()); }
    // The same error without any position.
    ReadError without_position() const;
    // Marks the error as the refusal of `text` by the rule of its type (an identifier's or a token
    // symbol's pattern): from then on its text and message show the refused text (with_found).
    ReadError& refusing(std::string text) {
        refused_ = std::move(text);
        render();
        return *this;
    }
    const std::optional<std::string>& refused() const noexcept { return refused_; }
    // The same error (kind and position) whose text is `before` + text + `after`: a place named in
    // front, or a detail after.
    ReadError with_text(std::string_view before, std::string_view after) const;

    // The standard messages.
    static ReadError missing_field(std::string_view field);
    static ReadError duplicate_field(std::string_view field);
    static ReadError unknown_field(std::string_view field, std::span<const std::string_view> expected);
    static ReadError unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) {
        return unknown_field(field, std::span<const std::string_view>(expected.begin(), expected.size()));
    }
    static ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
    static ReadError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
        return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
    }
    static ReadError invalid_type(const Unexpected& found, std::string_view expected);
    static ReadError invalid_value(const Unexpected& found, std::string_view expected);
    static ReadError invalid_length(std::size_t length, std::string_view expected);
    static ReadError untagged(std::string_view enum_name);
    static ReadError custom(std::string text) { return ReadError(std::move(text)); }

private:
    void render();

    std::string bare_;     // the message's own text
    std::string text_;     // bare_, and the refused text when there is one
    std::string message_;  // text_ and the position, when known
    Position position_;
    Category category_ = Category::Custom;
    bool placed_ = false;
    const Value* subject_ = nullptr;  // identity only, never followed
    std::optional<std::string> refused_;
};

// "{base} with {n} elements" ("with 1 element"): the expectation of a sequence of fixed length.
std::string with_elements(std::string_view base, std::size_t n);

}  // namespace kelvara::record
