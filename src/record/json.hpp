// JSON front end: text to value tree, and value tree to compact or pretty text.
//
// Reading is strict JSON; a NUL byte is a byte like any other (it ends nothing). Syntax errors
// carry " at line L column C", where the line is 1-based and the column counts the bytes consumed
// on that line up to and including the offending byte (an error at the very end counts every byte
// of the last line; nothing consumed on a line is column 0).
//
// Node positions: a scalar's begin is the count of bytes before its first byte and its end the count
// through its last byte; a container's begin is the count of bytes before its opening bracket and
// its end the count through its closing bracket; both as line and column. So a scalar's errors are
// reported where it ends, a container's type errors before its bracket and errors found once a
// container is complete (a missing field, a short sequence) after its closing bracket.
//
// Numbers: non-negative integers that fit 64 bits are U64, negative ones that fit are I64; any other
// number (fractions, exponents, wider integers, "-0") is a Float that keeps its source text, so
// that a 128-bit reader can still take a wide integer exactly.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "record/read_error.hpp"
#include "record/repeated_keys.hpp"
#include "record/top_members.hpp"
#include "record/value.hpp"

namespace kelvara::record {

// Containers may nest this deep; one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kJsonMaxDepth = 127;

std::expected<Value, ReadError> parse_json(std::string_view text);
// The same with a rule for a key given twice in one map (see RepeatedKeyRule).
std::expected<Value, ReadError> parse_json(std::string_view text, const RepeatedKeyRule& keys);

// Items handed over as they are read: each item of a sequence standing as the value of the key
// `key` of the top-level map goes to `item` as soon as it is complete, and the tree keeps none of
// them (the sequence stands empty); `sequence` is called when such a sequence opens. A reader of a long list of
// independent entries thus holds one entry's tree at a time. What the callbacks receive is only
// meaningful when parsing succeeds: a later syntax fault still fails the whole text.
struct StreamedItems {
    std::string_view key;
    std::function<void()> sequence;
    std::function<void(Value&&)> item;
};
// `keys` says what a key given twice in one map does (see RepeatedKeyRule); `check`, when set, is
// run on each member of the top-level container as it is read (see TopMemberCheck). A member it
// refuses fails the text with its refusal, unless a syntax fault stands before the member's end (in
// the member too, such as the number 01).
std::expected<Value, ReadError> parse_json(std::string_view text, const StreamedItems& streamed,
                                           const RepeatedKeyRule& keys = RepeatedKeys::Kept,
                                           const TopMemberCheck& check = {});

// The first syntax fault of `text` with this reader's message and position ("trailing characters",
// "EOF while parsing a value", "recursion limit exceeded", ...), or none when the text is one JSON
// value: the error parse_json gives for a text that is not JSON, found without building a tree.
// Readers that go from the text straight into their records report it before any error of their own.
std::optional<ReadError> json_syntax_fault(std::string_view text);

// Compact JSON: no blanks; strings escaped as \" \\ \b \f \n \r \t and \u00XX for other control
// characters, everything else verbatim; floats in the shortest round-trip form
// (format_json_float), non-finite floats as null; 128-bit integers as bare numbers; byte strings
// as arrays of numbers. Map keys that are not strings are written as their compact JSON text in
// a string. A tree nested deeper than the reader takes (kJsonMaxDepth levels of arrays and objects,
// byte strings included) is refused: std::invalid_argument "recursion limit exceeded".
std::string to_json_string(const Value& value);

// The same with line breaks and two-blank indentation ("key": value); empty containers stay "[]"
// and "{}".
std::string to_json_pretty(const Value& value);

}  // namespace kelvara::record
