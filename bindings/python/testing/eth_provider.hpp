// Entries of kelvara._testing that reach the Ethereum JSON-RPC provider, its response cache and the
// readers of the node's answers (tests only).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

void register_eth_provider_testing(nb::module_& testing);

}  // namespace kelvara::py
