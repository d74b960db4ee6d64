/*
 * Lets a field parser consume the options of a parsed identifier one parameter at a time, and
 * writes a field's name and options back as text. Named options sit in a map keyed by name and are
 * erased once taken. Positional options stay in a span over the identifier, with a parallel taken_
 * flag for each slot. finish reports the first leftover, so it belongs after every take and
 * require call. All stored views come from id, so id must outlive the set.
 */
#include "simulator_fields/field_options.hpp"

#include <algorithm>

namespace kelvara::fields {

OptionSet::OptionSet(const cid::ComposedIdentifier& id)
    : positional_(id.positional_values), taken_(id.positional_values.size(), false) {
    // insert_or_assign keeps the last value of a repeated name: options a=1 and a=2 leave a mapped
    // to "2".
    for (const cid::NamedOption& option : id.named_options) named_.insert_or_assign(option.name, option.value);
}

std::expected<std::optional<std::string_view>, ParameterError> OptionSet::take_named_pos(std::string_view name,
                                                                                         std::size_t position) {
    std::optional<std::string_view> named = take_named(name);
    std::optional<std::string_view> positional;
    // A position past the end just means no positional value is given; it is not an error.
    if (position < positional_.size()) {
        positional = positional_[position];
        // The slot is marked taken before the duplicate check, and the named entry is already
        // erased, so neither is reported again by finish.
        taken_[position] = true;
    }
    if (named && positional) {
        return std::unexpected(
            ParameterError::duplicate(SharedText(name), SharedText(*named), SharedText(*positional), position));
    }
    // Example: name "n" at position 0 with positional "5" and no named n gives "5"; with n="6" as
    // well it gives DuplicateParameter("n", "6", "5", 0).
    return named ? named : positional;
}

std::expected<std::string_view, ParameterError> OptionSet::require_named_pos(std::string_view name,
                                                                             std::size_t position) {
    auto value = take_named_pos(name, position);
    if (!value) return std::unexpected(std::move(value.error()));
    // The outer expected succeeded but holds no value, meaning neither form was given.
    if (!*value) return std::unexpected(ParameterError::missing_named_pos(SharedText(name), position));
    return **value;
}

std::optional<std::string_view> OptionSet::take_named(std::string_view name) {
    auto it = named_.find(name);
    if (it == named_.end()) return std::nullopt;
    std::string_view value = it->second;
    // Erasing marks the option as taken: finish no longer sees it, and a second take of the same
    // name gives nullopt.
    named_.erase(it);
    return value;
}

std::expected<std::string_view, ParameterError> OptionSet::require_named(std::string_view name) {
    if (auto value = take_named(name)) return *value;
    return std::unexpected(ParameterError::missing_named(SharedText(name)));
}

std::expected<void, ParameterError> OptionSet::finish() const {
    if (!named_.empty()) {
        // The map orders string_view keys by bytes, so begin() is the first leftover name in byte
        // order.
        const auto& [name, value] = *named_.begin();
        return std::unexpected(ParameterError::unknown_named(SharedText(name), SharedText(value)));
    }
    for (std::size_t i = 0; i < positional_.size(); ++i) {
        if (!taken_[i]) return std::unexpected(ParameterError::unknown_positional(i, SharedText(positional_[i])));
    }
    return {};
}

std::expected<void, ParameterError> refuse_options(const cid::ComposedIdentifier& id) { return OptionSet(id).finish(); }

void write_field_text(std::string& out, std::string_view name, std::span<const OptionEntry> entries) {
    out += name;
    std::vector<const OptionEntry*> present;
    for (const OptionEntry& e : entries) {
        if (e.value) present.push_back(&e);
    }
    if (present.empty()) return;
    // Entries without a value are already dropped, and a stable sort keeps equal names in entry
    // order. Example: name "f" with b="2", c unset and a="1" writes f:{a="1", b="2"}.
    std::stable_sort(present.begin(), present.end(),
                     [](const OptionEntry* a, const OptionEntry* b) { return a->name < b->name; });
    out += ":{";
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (i) out += ", ";
        out += present[i]->name;
        out += "=\"";
        out += *present[i]->value;
        out += '"';
    }
    out += '}';
}

}  // namespace kelvara::fields
