// Entries of kelvara._testing that reach the query result cache (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_query_cache_testing(nb::module_& testing);

}  // namespace kelvara::py
