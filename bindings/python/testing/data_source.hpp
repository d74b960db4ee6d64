// Entries of kelvara._testing over the data-source configuration, the network deadlines and the
// runtime's blocking waits (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_data_source_testing(nb::module_& testing);

}  // namespace kelvara::py
