/*
 * Builds the schema that admits either a JSON number or a decimal text.
 */
#include "decimal/decimal_json.hpp"

namespace kelvara::decimal {

nlohmann::ordered_json json_schema() {
    nlohmann::ordered_json number = {{"type", "number"}};
    // The pattern admits only "-" as a sign, for the number and the exponent alike.
    nlohmann::ordered_json text = {{"type", "string"},
                                   {"pattern", R"(^-?[0-9][0-9_]*(\.[0-9][0-9_]*)?((e|E)-?[0-9][0-9_]*)?)"}};
    nlohmann::ordered_json schema;
    schema["oneOf"] = nlohmann::ordered_json::array({std::move(number), std::move(text)});
    return schema;
}

}  // namespace kelvara::decimal
