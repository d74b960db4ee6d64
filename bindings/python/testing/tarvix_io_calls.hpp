// Entries of kelvara._testing that reach the pool-call decoder and the typed pool calls (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_tarvix_io_calls_testing(nb::module_& testing);

}  // namespace kelvara::py
