#include "bindings/python/runtime.hpp"

#include <chrono>

#include <nanobind/nanobind.h>

#include "bindings/python/gil.hpp"

namespace kelvara::py {

namespace {

// The longest an interruptible wait goes without looking at the signals.
constexpr std::chrono::milliseconds kSignalCheckInterval{20};

// Waits without the interpreter's lock when the waiting thread holds it, so other Python threads
// run meanwhile; a thread without it (a runtime worker, a foreign thread) just waits.
//
// An interruptible wait (a data fetch, runtime::InterruptibleWaits) goes in slices: between two, the
// thread takes the lock back and runs Python's signal handlers. When one raises (Ctrl-C:
// KeyboardInterrupt), the fetch is cancelled, waited for (its calls look at the flag every 20 ms)
// and the handler's exception is raised in the caller as it is.
void gil_releasing_wait(runtime::Waiter& waiter) {
    if (!PyGILState_Check()) {
        waiter.wait();
        return;
    }
    if (!waiter.interruptible()) {
        GilRelease unlocked;
        waiter.wait();
        return;
    }
    for (;;) {
        bool ended = false;
        {
            GilRelease unlocked;
            ended = waiter.wait_for(kSignalCheckInterval);
        }
        if (ended) return;
        if (PyErr_CheckSignals() != 0) {
            waiter.cancel();
            {
                GilRelease unlocked;
                waiter.wait();
            }
            throw nanobind::python_error();
        }
    }
}
}  // namespace

void install_gil_releasing_wait_hook() { runtime::install_wait_hook(&gil_releasing_wait); }

std::expected<runtime::StateRuntime, BindingsError> bindings_runtime() {
    static runtime::RuntimeCell* cell = new runtime::RuntimeCell([] { return runtime::make_thread_pool(); });
    auto rt = cell->get();
    if (!rt) return std::unexpected(BindingsError::tarvix_data_provider(GeneralError{rt.error().message(), {}}));
    return *rt;
}

}  // namespace kelvara::py
