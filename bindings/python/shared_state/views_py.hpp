// The shared-state views lent to Python callbacks: MutSharedState (the state itself, writable),
// RefSharedState (read-only) and RevertibleSharedState (one transaction's view, recorded for undo).
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/python/class_support.hpp"
#include "owned_refs/owned_ref.hpp"
#include "simulator/shared_state/shared_state.hpp"

namespace kelvara::py {

struct PyMutSharedState {
    owned_refs::OwnedRefMut inner;  // sim::SharedState
    UseFlag use;
};

struct PyRefSharedState {
    owned_refs::OwnedRef inner;  // sim::SharedStateRef
    UseFlag use;
};

struct PyRevertibleSharedState {
    owned_refs::OwnedRefMut inner;  // sim::SharedStateCtx
    UseFlag use;
};

// MutSharedState, RefSharedState, RevertibleSharedState (in the module's order).
void register_shared_state_views(nb::module_& m);

}  // namespace kelvara::py
