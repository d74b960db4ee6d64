// Entries of kelvara._testing that make the data provider's result objects from rows given as JSON
// (the cache's JSON forms), so that their conversions are tested without a market-data service.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_tarvix_data_testing(nb::module_& testing);

}  // namespace kelvara::py
