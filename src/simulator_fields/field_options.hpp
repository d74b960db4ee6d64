// Option rules of the field parsers and the text of a field with its options.
//
// A parser first recognises the metric symbol, then takes its parameters out of the options of the
// metric text with an OptionSet and finally refuses whatever is left (`finish`): named options
// first (the first name in byte order), then positional ones (the lowest position not taken).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "composed_identifier/parser.hpp"
#include "simulator_fields/errors.hpp"

namespace kelvara::fields {

class OptionSet {
public:
    // Gathers the named options by name (a later value replaces an earlier one).
    explicit OptionSet(const cid::ComposedIdentifier& id);

    // The parameter `name` given by name or as the positional option at `position` (which counts
    // as taken either way): none when neither is given, DuplicateParameter when both are.
    std::expected<std::optional<std::string_view>, ParameterError> take_named_pos(std::string_view name,
                                                                                  std::size_t position);
    // As take_named_pos, with MissingNamedPosParameter when neither is given.
    std::expected<std::string_view, ParameterError> require_named_pos(std::string_view name, std::size_t position);
    // The named-only option `name`, if given.
    std::optional<std::string_view> take_named(std::string_view name);
    // As take_named, with MissingNamedParameter when it is not given.
    std::expected<std::string_view, ParameterError> require_named(std::string_view name);

    // UnknownNamedParameter for the first named option left (byte order), else
    // UnknownPositionalParameter for the lowest positional option not taken.
    std::expected<void, ParameterError> finish() const;

private:
    std::map<std::string_view, std::string_view> named_;
    std::span<const std::string_view> positional_;
    std::vector<bool> taken_;
};

// The option rules of a field without parameters: any option is refused.
std::expected<void, ParameterError> refuse_options(const cid::ComposedIdentifier& id);

// One option of a field's text; an entry without a value is left out.
struct OptionEntry {
    std::string_view name;
    std::optional<std::string_view> value;
};

// Appends the field's name and, when any entry has a value, ":{" the entries with a value sorted by
// name (stable), each as name="value" (nothing escaped), joined by ", ", and "}".
void write_field_text(std::string& out, std::string_view name, std::span<const OptionEntry> entries);

}  // namespace kelvara::fields
