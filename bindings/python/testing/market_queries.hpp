// Entries of kelvara._testing that reach the typed market-data queries and the engine's market-data
// sources (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_market_queries_testing(nb::module_& testing);

}  // namespace kelvara::py
