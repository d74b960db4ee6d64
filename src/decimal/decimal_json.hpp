// JSON forms of Decimal: a value is always written as the text of its printed form ("0.0005",
// "1.50", "NaN"), and the schema admits a number or a decimal text.
#pragma once

#include <nlohmann/json.hpp>

#include "decimal/decimal.hpp"

namespace kelvara::decimal {

template <class BasicJson>
void to_json(BasicJson& j, const Decimal& d) {
    j = d.to_string();
}

// The schema of a Decimal: {"oneOf": [{"type": "number"}, {"type": "string", "pattern": ...}]};
// the pattern is anchored at its start only.
nlohmann::ordered_json json_schema();

}  // namespace kelvara::decimal
