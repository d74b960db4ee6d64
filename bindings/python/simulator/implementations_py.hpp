// The submodules `kelvara.implementations` and `kelvara.test_common`.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_implementations(nb::module_& implementations);  // UniswapV3NativeFactory
void register_test_common(nb::module_& test_common);          // assert_protocol_native

}  // namespace kelvara::py
