// The bindings' own runtime, used by the data-provider class: created on first use, never shut down.
#pragma once

#include <expected>

#include "error.hpp"
#include "simulator/runtime/runtime.hpp"

namespace kelvara::py {

// A new handle of the bindings' runtime, or the creation failure kept from the first attempt.
std::expected<sim::StateRuntime, BindingsError> bindings_runtime();

}  // namespace kelvara::py
