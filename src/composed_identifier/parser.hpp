// Composed identifiers: the dotted names of metrics, aggregation targets and aggregation outputs,
// with an optional option block, e.g. `pool_a.total_volume:{"ETH/USDC", window=5}`.
//
// The parser only reads the text; it gives no meaning to components or options. Results hold
// views into the parsed text (no copies): they are valid only while that text lives.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kelvara::cid {

// One option written as name=value.
struct NamedOption {
    std::string_view name;
    std::string_view value;

    bool operator==(const NamedOption&) const = default;
};

// A parsed composed identifier (or pattern, whose components may be "*").
// Option values are raw text: the characters between the quotes of a quoted value, otherwise the
// identifier or number exactly as written; a quoted value must be UTF-8 (else a Parse error
// "invalid utf-8 sequence from index {i}", i counted in bytes from the start of the text). A leading
// "@" is skipped and leaves no trace.
struct ComposedIdentifier {
    std::vector<std::string_view> components;  // one or more, in order
    std::vector<std::string_view> positional_values;  // options without a name, in written order
    std::vector<NamedOption> named_options;  // name=value options, in written order (names may repeat)

    bool has_options() const noexcept { return !positional_values.empty() || !named_options.empty(); }

    // Text form: components joined by "."; then, when there is any option, ":{" with the positional
    // values and the named options sorted by name (stable), every value in double quotes, joined by
    // ", ", and "}". It parses back to an equal identifier with sorted named options.
    std::string to_string() const;

    bool operator==(const ComposedIdentifier&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ComposedIdentifier& id);

// A mapping of one pattern to another: `left -> right`.
using ComposedIdentifierMapping = std::pair<ComposedIdentifier, ComposedIdentifier>;

// The error of the three entry points: a syntax error, the farthest failure of a named grammar
// element (line and column from 1, the column counted in characters, and the byte offset) with the
// names expected there. Callers that give meaning to a parsed identifier report their own failures
// as the Parse kind ("Parse Error: " and a text).
class ComposedIdentifierError : public std::exception {
public:
    enum class Kind { Syntax, Parse };
    static constexpr Kind Syntax = Kind::Syntax;
    static constexpr Kind Parse = Kind::Parse;

    static ComposedIdentifierError syntax(std::size_t line, std::size_t column, std::size_t offset,
                                          std::set<std::string> expected);
    static ComposedIdentifierError parse(std::string_view text);

    Kind kind() const noexcept { return kind_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    std::size_t offset() const noexcept { return offset_; }
    // Sorted by bytes.
    const std::set<std::string>& expected() const noexcept { return expected_; }

    // "Syntax Error: error at {line}:{column}: expected {set}", or "Parse Error: {text}".
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const ComposedIdentifierError& o) const {
        return kind_ == o.kind_ && message_ == o.message_ && line_ == o.line_ && column_ == o.column_ && offset_ == o.offset_ &&
               expected_ == o.expected_;
    }

private:
    ComposedIdentifierError() = default;

    Kind kind_ = Kind::Syntax;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    std::size_t offset_ = 0;
    std::set<std::string> expected_;
    std::string message_;
};

std::ostream& operator<<(std::ostream& os, const ComposedIdentifierError& e);

// Each entry point must consume the whole text: nothing, not even white space, before or after.
std::expected<ComposedIdentifier, ComposedIdentifierError> parse_composed_identifier(std::string_view text);
// As parse_composed_identifier, but a whole component may be "*".
std::expected<ComposedIdentifier, ComposedIdentifierError> parse_composed_identifier_pattern(std::string_view text);
// Two patterns joined by "->", with optional white space (space, tab, line feed) around the arrow.
std::expected<ComposedIdentifierMapping, ComposedIdentifierError> parse_composed_identifier_mapping(
    std::string_view text);

}  // namespace kelvara::cid

template <>
struct fmt::formatter<kelvara::cid::ComposedIdentifier> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kelvara::cid::ComposedIdentifier& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<kelvara::cid::ComposedIdentifierError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kelvara::cid::ComposedIdentifierError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
