/*
 * Implements GenericArgs as the entry list of one map value, searched linearly, and
 * GenericPayload's debug text, written form and reading. insert and find compare each key's string
 * with the name's text, so a name appears once and keeps the position of its first insertion.
 * from_value builds the arguments through insert, so a written payload reads back with the same
 * order.
 */
#include "simulator/engine/generic_payload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::sim {

// Putting a name again replaces its value in place: inserting a, b, then a again leaves the order
// a, b with the new value for a.
void GenericArgs::insert(types::Identifier name, record::Value value) {
    record::Value::Map& entries = map_.entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const record::MapEntry& e) { return e.key.as_string() == name.view(); });
    if (it != entries.end()) {
        it->value = std::move(value);
    } else {
        entries.push_back(record::MapEntry{record::Value::string(name.str()), std::move(value)});
    }
}

const record::Value* GenericArgs::find(std::string_view name) const {
    for (const record::MapEntry& entry : map_.entries()) {
        if (entry.key.as_string() == name) return &entry.value;
    }
    return nullptr;
}

std::string GenericPayload::debug_text() const {
    std::string args_text = "{";
    bool first = true;
    for (const auto& [key, value] : args.entries()) {
        if (!first) args_text += ", ";
        first = false;
        // Each key is quoted and shown in the identifier's debug form; each value is written as
        // compact JSON.
        args_text += fmt::format("Identifier(SharedText({})): ", record::debug_quote(key.as_string())) +
                     record::to_json_string(value);
    }
    args_text += "}";
    return fmt::format("GenericPayload {{ name: {}, args: {} }}", name.debug(), args_text);
}

record::Value GenericPayload::to_value() const {
    record::Value out = record::Value::map();
    out.insert("name", types::to_value(name));
    out.insert("args", args.value());
    return out;
}

GenericPayload GenericPayload::from_value(const record::Value& node) {
    // The node may hold at most two elements, the name and the arguments.
    record::at_most_elements(node, 2);
    std::optional<types::Identifier> name;
    GenericArgs args;
    using Presence = record::RecordReader::Presence;
    record::RecordReader(node, "struct GenericPayload")
        .field("name", [&](const record::Value& v) { name = record::decode<types::Identifier>(v); }, Presence::Required)
        .field(
            "args",
            [&](const record::Value& v) {
                // Starts the arguments empty, so only the entries of this map are kept.
                args = GenericArgs();
                for (const auto& entry : record::read_map(v)) {
                    record::Value value = entry.value;
                    value.detach();
                    // Every key must decode as an Identifier; a key seen again replaces the
                    // earlier value through insert.
                    args.insert(record::decode<types::Identifier>(entry.key), std::move(value));
                }
            },
            Presence::Required)
        .read();
    return GenericPayload(std::move(*name), std::move(args));
}

}  // namespace kelvara::sim
