// A JSON Schema (draft-07) validator over the record layer's value trees.
//
// Supported keywords: type, enum, const, allOf, anyOf, oneOf, not, if/then/else, multipleOf,
// maximum, exclusiveMaximum, minimum, exclusiveMinimum, maxLength, minLength, pattern, items,
// additionalItems, maxItems, minItems, uniqueItems, contains, maxProperties, minProperties,
// required, properties, patternProperties, additionalProperties, propertyNames, dependencies,
// definitions and "$ref" to JSON pointers inside the compiled document ("#", "#/definitions/x").
// "format" and annotations are not checked. Patterns are regular expressions of the RE2 dialect
// (linear time), searched anywhere in the text unless anchored.
//
// Validation never stops at the first fault: every error is gathered, each with the JSON Pointer
// of the offending value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"

namespace kelvara::json_schema {

enum class ErrorKind : std::uint8_t {
    Required, WrongType, Properties, Format, Items, Unevaluated, Enum, Const, Not, AnyOf, OneOf,
    Maximum, Minimum, MultipleOf, MaxLength, MinLength, Pattern, MaxItems, MinItems, UniqueItems,
    MaxProperties, MinProperties, Contains, ContainsMinMax, DivergentDefaults,
};

struct ValidationState;

struct ValidationError {
    ErrorKind kind = ErrorKind::WrongType;
    std::string path;                    // JSON Pointer of the offending value ("" for the root)
    std::optional<std::string> detail;   // present for the kinds that carry one
    std::vector<ValidationState> states;  // AnyOf, OneOf: the state of each alternative tried

    std::string_view kind_name() const;  // "Required", "WrongType", ...
    std::string_view code() const;       // "required", "wrong_type", ...
    std::string_view title() const;      // "This property is required", ...
    // The structured multi-line form: "Required {\n    path: \"/x\",\n}".
    std::string debug() const;
};

struct ValidationState {
    std::vector<ValidationError> errors;
    std::vector<std::string> missing;  // references that could not be resolved, in order met

    bool valid() const { return errors.empty() && missing.empty(); }
};

class CompiledSchema {
public:
    // Checks the keywords' forms and compiles the patterns; fails with a text naming the fault.
    static std::expected<CompiledSchema, std::string> compile(const record::Value& schema);

    ValidationState validate(const record::Value& instance) const;
    bool is_valid(const record::Value& instance) const { return validate(instance).valid(); }

    CompiledSchema(CompiledSchema&&) noexcept;
    CompiledSchema& operator=(CompiledSchema&&) noexcept;
    ~CompiledSchema();

private:
    struct Impl;
    explicit CompiledSchema(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// JSON equality: numbers by value (1 equals 1.0), objects whatever the order of their members.
bool json_equal(const record::Value& a, const record::Value& b);

}  // namespace kelvara::json_schema
