/*
 * Builds JSON Schema values whose keywords are kept in a fixed order, and assembles whole
 * documents with shared definitions. set_keyword inserts each keyword at its rank in
 * kKeywordOrder, and the other helpers build on it. Generator::member names each definition once
 * and stores its schema in the generator. document wraps a root schema with title, $schema and the
 * collected definitions, and runs reference_sibling_pass over all of them.
 */
#include "json_schema/builder.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kelvara::json_schema {

namespace {

// The order in which keywords are written; a keyword not listed goes last.
constexpr std::array<std::string_view, 44> kKeywordOrder = {
    "$schema",   "$id",        "title",       "description",   "default",          "deprecated",
    "readOnly",  "writeOnly",  "examples",    "type",          "format",           "enum",
    "const",     "allOf",      "anyOf",       "oneOf",         "not",              "if",
    "then",      "else",       "multipleOf",  "maximum",       "exclusiveMaximum", "minimum",
    "exclusiveMinimum", "maxLength", "minLength", "pattern",   "items",            "additionalItems",
    "maxItems",  "minItems",   "uniqueItems", "contains",      "maxProperties",    "minProperties",
    "required",  "properties", "patternProperties", "additionalProperties", "propertyNames", "$ref",
    "definitions", ""};

std::size_t rank(std::string_view keyword) {
    // The loop stops before the last entry, so that entry never matches, and an unlisted keyword
    // ranks 44, after every listed one.
    for (std::size_t i = 0; i + 1 < kKeywordOrder.size(); ++i) {
        if (kKeywordOrder[i] == keyword) return i;
    }
    return kKeywordOrder.size();
}

}  // namespace

void set_keyword(Value& schema, std::string_view name, Value value) {
    // A non-map schema, such as a boolean, is replaced by an empty map and its value is lost.
    if (!schema.is_map()) schema = Value::map();
    auto& entries = schema.entries();
    const std::size_t r = rank(name);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const std::string_view key = it->key.as_string();
        if (key == name) {
            it->value = std::move(value);
            return;
        }
        // The new keyword goes before the first key of higher rank. Equal ranks keep insertion
        // order, so unlisted keywords stay in the order they were set. Existing keys are read as
        // strings.
        if (rank(key) > r) {
            entries.insert(it, record::MapEntry{Value::string(std::string(name)), std::move(value)});
            return;
        }
    }
    entries.push_back(record::MapEntry{Value::string(std::string(name)), std::move(value)});
}

const Value* keyword(const Value& schema, std::string_view name) {
    return schema.is_map() ? schema.find(name) : nullptr;
}

void remove_keyword(Value& schema, std::string_view name) {
    if (!schema.is_map()) return;
    auto& entries = schema.entries();
    std::erase_if(entries, [name](const record::MapEntry& e) { return e.key.is_string() && e.key.as_string() == name; });
}

Value type_schema(std::string_view type_name) {
    Value out = Value::map();
    set_keyword(out, "type", Value::string(std::string(type_name)));
    return out;
}

Value ref_schema(std::string_view name) {
    Value out = Value::map();
    set_keyword(out, "$ref", Value::string(std::string(kDefinitionsPath) + std::string(name)));
    return out;
}

Value described(Value schema, std::string_view description) {
    if (!description.empty()) set_keyword(schema, "description", Value::string(std::string(description)));
    return schema;
}

Value sorted_map(std::map<std::string, Value> entries) {
    Value out = Value::map();
    // std::map iterates by key, so properties are inserted in ascending key order, whatever order
    // they were added in.
    for (auto& [k, v] : entries) out.insert(k, std::move(v));
    return out;
}

void ObjectSchema::flatten(const ObjectSchema& inner) {
    // The inner object's properties replace same-named outer ones and the required names are
    // merged. additionalProperties is taken from the inner object only when the outer one has
    // none.
    for (const auto& [k, v] : inner.properties) properties.insert_or_assign(k, v);
    required.insert(inner.required.begin(), inner.required.end());
    if (!additional_properties && inner.additional_properties) additional_properties = inner.additional_properties;
}

Value ObjectSchema::build() const {
    Value out = type_schema("object");
    if (!required.empty()) {
        Value names = Value::sequence();
        for (const auto& r : required) names.push(Value::string(r));
        set_keyword(out, "required", std::move(names));
    }
    if (!properties.empty()) set_keyword(out, "properties", sorted_map(properties));
    if (additional_properties) set_keyword(out, "additionalProperties", *additional_properties);
    return out;
}

Value Generator::member(std::string_view id, std::string_view name, const std::function<Value(Generator&)>& own) {
    auto found = names_.find(id);
    if (found == names_.end()) {
        std::string chosen(name);
        // Names that clash across ids get a numeric suffix, so a second id named Pool becomes
        // Pool2 and a third becomes Pool3.
        for (unsigned n = 2; used_names_.contains(chosen); ++n) chosen = std::string(name) + std::to_string(n);
        used_names_.insert(chosen);
        found = names_.emplace(std::string(id), chosen).first;
    }
    const std::string def_name = found->second;
    if (!definitions_.contains(def_name)) {
        // A placeholder is stored before own runs, so a recursive reference to the same id finds
        // the definition and returns a $ref instead of recursing again.
        definitions_.emplace(def_name, Value::boolean(false));
        Value schema = own(*this);
        definitions_[def_name] = std::move(schema);
    }
    return ref_schema(def_name);
}

Value Generator::optional(Value schema) {
    // A false schema matches nothing, so its optional form is just null.
    if (schema.kind() == record::Kind::Bool && !schema.as_bool()) return type_schema("null");
    if (const Value* type = keyword(schema, "type")) {
        Value types = Value::sequence();
        if (type->is_string()) {
            types.push(*type);
            types.push(Value::string("null"));
        } else if (type->is_seq()) {
            // null is appended only when missing, so ["string", "null"] stays as it is.
            types = *type;
            const bool has_null = std::any_of(types.items().begin(), types.items().end(), [](const Value& t) {
                return t.is_string() && t.as_string() == "null";
            });
            if (!has_null) types.push(Value::string("null"));
        }
        set_keyword(schema, "type", std::move(types));
        return schema;
    }
    // A schema without a type keyword, including any non-map schema, is wrapped as anyOf with a
    // null alternative.
    Value out = Value::map();
    Value alternatives = Value::sequence();
    alternatives.push(std::move(schema));
    alternatives.push(type_schema("null"));
    set_keyword(out, "anyOf", std::move(alternatives));
    return out;
}

Value Generator::document(std::string_view name, const std::function<Value(Generator&)>& own) {
    Value root = own(*this);
    if (!keyword(root, "title")) set_keyword(root, "title", Value::string(std::string(name)));
    set_keyword(root, "$schema", Value::string(std::string(kDraft07)));
    reference_sibling_pass(root);
    Value defs = Value::map();
    for (auto& [k, v] : definitions_) {
        reference_sibling_pass(v);
        defs.insert(k, std::move(v));
    }
    // The definitions are moved out and cleared, but names_ and used_names_ stay. An id therefore
    // keeps its chosen name in later documents, while its schema is rebuilt there.
    definitions_.clear();
    set_keyword(root, "definitions", std::move(defs));
    return root;
}

void reference_sibling_pass(Value& schema) {
    if (schema.is_seq()) {
        for (Value& item : schema.items()) reference_sibling_pass(item);
        return;
    }
    if (!schema.is_map()) return;
    for (record::MapEntry& e : schema.entries()) reference_sibling_pass(e.value);
    const Value* ref = keyword(schema, "$ref");
    // Draft-07 ignores keywords beside $ref, so a $ref with siblings is moved into allOf. For
    // example, {"description": "x", "$ref": R} becomes {"description": "x", "allOf": [{"$ref":
    // R}]}.
    if (!ref || schema.entries().size() == 1) return;
    Value reference = Value::map();
    // The reference is copied out before the keyword is removed from schema, which ref points
    // into.
    set_keyword(reference, "$ref", *ref);
    remove_keyword(schema, "$ref");
    Value all_of = Value::sequence();
    // Existing allOf items are kept and the reference is appended last. An allOf that is not a
    // sequence is replaced.
    if (const Value* existing = keyword(schema, "allOf"); existing && existing->is_seq()) all_of = *existing;
    all_of.push(std::move(reference));
    set_keyword(schema, "allOf", std::move(all_of));
}

}  // namespace kelvara::json_schema
