#include "runtime.hpp"

namespace kelvara::py {

std::expected<sim::StateRuntime, BindingsError> bindings_runtime() {
    static sim::RuntimeCell* cell = new sim::RuntimeCell([] { return sim::make_thread_pool(); });
    auto rt = cell->get();
    if (!rt) return std::unexpected(BindingsError::tarvix_data_provider(GeneralError{rt.error().message(), {}}));
    return *rt;
}

}  // namespace kelvara::py
