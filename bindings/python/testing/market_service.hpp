// Entries of kelvara._testing over the market-data service client (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_market_service_testing(nb::module_& testing);

}  // namespace kelvara::py
