// The bindings' own runtime, used by the data-provider class: created on first use, never shut down.
#pragma once

#include <expected>

#include "bindings/python/error.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::py {

// Installs the runtime's wait hook that releases the interpreter's lock while a thread holding it
// waits on the runtime or the network, and lets a signal handler's exception (Ctrl-C) end an
// interruptible wait (runtime::InterruptibleWaits) within about 20 ms (once, from the module's init).
void install_gil_releasing_wait_hook();

// A new handle of the bindings' runtime, or the creation failure kept from the first attempt.
std::expected<runtime::StateRuntime, BindingsError> bindings_runtime();

}  // namespace kelvara::py
