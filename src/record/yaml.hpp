// YAML front end: text to value tree, so that YAML documents share every decoder with JSON. The
// text is read once, by libyaml's event parser, as the events come.
//
// Plain (unquoted) scalars are resolved by the YAML 1.2 core schema: null, ~, Null, NULL and the
// empty scalar are null; true/True/TRUE and false/False/FALSE are booleans; [-+]digits, 0x... and
// 0o... are integers (64-bit kinds, else 128-bit, else a float for decimal digits); decimal
// fractions and exponents, .inf and .nan are floats; anything else is a string. Plain scalars keep
// their text (`Value::raw_text`), a null too ("~", "null", "Null", "NULL", or empty). Quoted and
// block scalars are always strings. `!!binary` gives a byte string (content other than base64
// digits, padding and blanks fails with "invalid value: string \"...\", expected base64 text"); a
// local tag `!Name` on a node gives the map {Name: node} (an externally tagged variant). As in YAML
// 1.1, which the parser reads, NEL, U+2028 and U+2029 break lines where the text holds them (in a
// quoted scalar, the parser keeps U+2028 and U+2029 and folds NEL); their escapes are characters.
//
// Every node's begin and end are the start of the node (its anchor or tag, if it has one): line and
// column, both 1-based; lines end at a line feed, columns count bytes, a byte order mark before the
// text is not counted. Aliases are expanded into copies (which keep the anchored node's positions),
// within a budget: a document whose aliases expand to too many nodes fails with "repetition limit
// exceeded"; an alias inside the node its anchor names fails with "recursion limit exceeded", one
// naming no anchor before it with "found undefined alias *{name}". Merge keys ("<<") are ordinary
// keys. Containers nested deeper than 128 levels fail with "recursion limit exceeded". A text
// without a document reads as a null marked `is_empty_document`; a text with more than one
// document fails ("deserializing from YAML containing more than one document is not supported"),
// once its first document has been read without error. Syntax errors carry the parser's message
// and " at line L column C", at the first fault in reading order. A YAML text holds printable
// characters only, in UTF-8: one holding a C0 control other than tab, line feed and carriage
// return, DEL, a C1 control other than NEL, U+FFFE or U+FFFF fails at the first with "control
// characters are not allowed", one that is not UTF-8 at its first fault with "invalid unicode code
// point", unless an error stands before it (no value is read with it kept, dropped or changed).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "record/read_error.hpp"
#include "record/repeated_keys.hpp"
#include "record/top_members.hpp"
#include "record/value.hpp"

namespace kelvara::record {

inline constexpr std::size_t kYamlMaxDepth = 128;

// `keys` says what a key given twice in one map does (see RepeatedKeyRule); keys compare by value
// (the plain 1 and the text "1" differ).
std::expected<Value, ReadError> parse_yaml(std::string_view text, const RepeatedKeyRule& keys = RepeatedKeys::Kept);

// The first document of a text, with the refusal that a further document makes: a reader decodes
// the first document and returns that refusal only when the decoding succeeded (`after`), so that a
// faulty first document shows its own error.
struct YamlDocument {
    Value root;
    std::optional<ReadError> more_documents;

    template <class T>
    std::expected<T, ReadError> after(std::expected<T, ReadError> decoded) && {
        if (!decoded || !more_documents) return decoded;
        return std::unexpected(std::move(*more_documents));
    }
};
// `checks`, when set, makes the check run on each member of the first document's top-level
// container as it is read (see TopMemberCheck): a new one for each reading. The parser holds back
// the tokens of a node that may still be a key; after a fault it meets while holding some, the text
// before the fault is read again, so that a refusal of a node before it comes first. A container
// under a local tag is a variant's content, not checked.
std::expected<YamlDocument, ReadError> parse_yaml_document(std::string_view text,
                                                            const RepeatedKeyRule& keys = RepeatedKeys::Kept,
                                                            const TopMemberCheckMaker& checks = {});

}  // namespace kelvara::record
