// Entries of kelvara._testing that reach the market-data row codec (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_market_rows_testing(nb::module_& testing);

}  // namespace kelvara::py
