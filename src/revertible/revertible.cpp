#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "revertible/any_change.hpp"
#include "revertible/empty_state.hpp"
#include "revertible/journal.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

namespace detail {

void journal_unusable() {
    invariant_failure("journal is unusable: a failure happened while a record was being appended");
}

void journal_taken() { invariant_failure("journal used after its records were taken"); }

std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void wrong_change_type(std::string_view expected) {
    invariant_failure(fmt::format("internal error: entered unreachable code: failed to revert, expected change of "
                                  "type {}, this should be unreachable, there is a big problem somewhere",
                                  expected));
}

}  // namespace detail

void EmptyState::revert(AnyChange change) { dyn_revert(*this, std::move(change)); }

}  // namespace kelvara::revertible
