// The Python classes of metrics: names (`MetricName`), the lent registry (`MetricRegistry`), the
// lent observed values (`Metrics`) and the lent registration of an observable
// (`ObservableRegistration`).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "bindings/python/class_support.hpp"
#include "owned_refs/owned_ref.hpp"
#include "simulator/engine/observed_values.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"

namespace kelvara::py {

struct PyMetricName {
    fields::SimulationField field;
};

// A lent reference through which a metric registry is read: the registry itself, or the registry
// of a lent shared state (each view kind lends its own type).
struct RegistryRef {
    enum class Kind { Registry, SharedState, SharedStateRef, SharedStateCtx };
    Kind kind;
    owned_refs::OwnedRef handle;

    // fn(registry) under shared access to the lent value.
    template <class F>
    decltype(auto) read(F&& fn) const {
        using owned_refs::owned_ref_access;
        switch (kind) {
            case Kind::Registry: return fn(owned_ref_access<fields::MetricRegistry>(handle)->registry);
            case Kind::SharedState: return fn(owned_ref_access<sim::SharedState>(handle)->registry.registry);
            case Kind::SharedStateRef: return fn(owned_ref_access<sim::SharedStateRef>(handle)->registry.registry);
            case Kind::SharedStateCtx: break;
        }
        return fn(owned_ref_access<sim::SharedStateCtx>(handle)->registry.registry);
    }
};

struct PyMetricRegistry {
    RegistryRef inner;
    UseFlag use;
};

struct PyMetrics {
    owned_refs::OwnedRef inner;  // sim::ObserverOutputs
    UseFlag use;
};

struct PyObservableRegistration {
    owned_refs::OwnedRefMut inner;  // fields::ObservableRegistration
    UseFlag use;
};

// The debug text of a registry view in trace events: "PyMetricRegistry { inner: Ref(MetricRegistry(…)) }"
// with the lent registry's own text, written under shared access to the lending; "Ref(Poisoned)"
// once the lending has ended.
inline std::string trace_debug(const PyMetricRegistry& view) {
    std::string inner;
    try {
        inner = view.inner.read(
            [](const fields::SimulatorRegistry& registry) { return "MetricRegistry(" + registry.debug() + ")"; });
    } catch (const owned_refs::LendingEnded&) {
        inner = "Poisoned";
    }
    return "PyMetricRegistry { inner: Ref(" + inner + ") }";
}

// MetricName, Metrics, MetricRegistry, ObservableRegistration (in the module's order).
void register_metrics(nb::module_& m);

}  // namespace kelvara::py
