// Python values as the record layer's value trees, for the configuration readers that take Python
// objects (spot lists, factory configurations).
#pragma once

#include <nanobind/nanobind.h>

#include "record/value.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// None, bool, int (up to 128 bits), float, str, decimal.Decimal (as its str text), mappings (str
// keys only: "dict keys must have type str"), sequences other than text, sets and frozensets.
// Anything else, or nesting deeper than the JSON reader takes, fails with BindingsError PyConvert.
record::Value py_to_value(nb::handle value);

// Whether the object is a dict or an instance of collections.abc.Mapping.
bool is_mapping(nb::handle value);

}  // namespace kelvara::py
