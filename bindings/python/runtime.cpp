#include "runtime.hpp"

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace {

// Waits without the interpreter's lock when the waiting thread holds it, so other Python threads
// run meanwhile; a thread without it (a runtime worker, a foreign thread) just waits.
void gil_releasing_wait(void (*wait)(void*), void* ctx) {
    if (PyGILState_Check()) {
        nanobind::gil_scoped_release unlocked;
        wait(ctx);
    } else {
        wait(ctx);
    }
}

}  // namespace

void install_gil_releasing_wait_hook() { sim::install_wait_hook(&gil_releasing_wait); }

std::expected<sim::StateRuntime, BindingsError> bindings_runtime() {
    static sim::RuntimeCell* cell = new sim::RuntimeCell([] { return sim::make_thread_pool(); });
    auto rt = cell->get();
    if (!rt) return std::unexpected(BindingsError::tarvix_data_provider(GeneralError{rt.error().message(), {}}));
    return *rt;
}

}  // namespace kelvara::py
