// Building JSON Schema (draft-07) documents from the description of record types.
//
// A schema is a map of keywords (record::Value) whose keywords stand in one fixed order, whatever
// order they were set in. Types with a schema name are placed once into "definitions" and referred
// to as "#/definitions/{name}"; a type is told apart from another of the same name by its schema
// id (the second gets the name followed by 2, then 3, ...). A finished document gets one pass that
// moves a "$ref" standing beside other keywords into "allOf".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace kelvara::json_schema {

using record::Value;

// The draft-07 meta-schema, as documents name it in "$schema".
inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";
inline constexpr std::string_view kDefinitionsPath = "#/definitions/";

// Sets `keyword` of the schema object `schema` (made a map when it is not), at its place in the
// keyword order; an existing keyword is replaced in place.
void set_keyword(Value& schema, std::string_view keyword, Value value);
// The keyword's value, or null when the schema has none.
const Value* keyword(const Value& schema, std::string_view name);
// Removes the keyword when present.
void remove_keyword(Value& schema, std::string_view name);

// {"type": name}.
Value type_schema(std::string_view type_name);
// {"$ref": "#/definitions/{name}"}.
Value ref_schema(std::string_view name);
// Sets "description" (nothing when the text is empty).
Value described(Value schema, std::string_view description);
// A map whose entries are sorted by key, byte order (for "properties" and "definitions").
Value sorted_map(std::map<std::string, Value> entries);

// An object schema under construction: properties, required names, additionalProperties.
struct ObjectSchema {
    std::map<std::string, Value> properties;
    std::set<std::string> required;
    std::optional<Value> additional_properties;

    void property(std::string name, Value schema, bool is_required) {
        if (is_required) required.insert(name);
        properties.insert_or_assign(std::move(name), std::move(schema));
    }
    // Merges a flattened member's object schema (properties and required names united; the
    // additionalProperties of the side that has one).
    void flatten(const ObjectSchema& inner);
    // "type" "object", "required" and "properties" when not empty, "additionalProperties".
    Value build() const;
};

class Generator {
public:
    // The member-schema step of a type with a schema name: its definition is generated on first
    // use (a placeholder `false` stands in while it is generated, so a type referring to itself
    // gets a reference) and a reference is returned.
    Value member(std::string_view id, std::string_view name, const std::function<Value(Generator&)>& own);
    // An optional value's schema: `false` becomes {"type": "null"}; a schema with "type" gets
    // "null" added; anything else becomes anyOf [schema, {"type": "null"}].
    static Value optional(Value schema);

    // The document of a root type: "$schema", the root's own schema (titled with `name` unless it
    // has a title) and "definitions"; then the reference-sibling pass.
    Value document(std::string_view name, const std::function<Value(Generator&)>& own);

private:
    std::map<std::string, Value> definitions_;
    std::map<std::string, std::string, std::less<>> names_;  // id -> schema name
    std::set<std::string, std::less<>> used_names_;
};

// Moves every "$ref" that stands beside other keywords into "allOf", depth first.
void reference_sibling_pass(Value& schema);

}  // namespace kelvara::json_schema
