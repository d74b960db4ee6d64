// The private module kelvara._testing (outside __all__ and the stubs).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_testing(nb::module_& parent);

}  // namespace kelvara::py
