// Python objects as transaction generators: a `TxGeneratorAdapter` gives a copy of the native
// generator it holds; any other object with callable `next` and `id` is wrapped in a
// TxGeneratorBinding that forwards the engine's calls to it. With callable `initialize` and
// `consume` as well it consumes observed metrics.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error.hpp"
#include "bindings/python/observable/py_observable.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::py {

// The Python wrapper of a native generator (`TxGeneratorAdapter`).
struct PyTxGeneratorAdapter {
    std::shared_ptr<const sim::TxGenerator> inner;
    UseFlag use;
};

class TxGeneratorBinding final : public sim::TxGenerator, public sim::ObservableConsumer {
public:
    static constexpr std::string_view kRegisteredName = "TxGeneratorBinding";

    TxGeneratorBinding(nb::object inner, types::Identifier id, bool is_observable, bool is_observable_consumer)
        : object_(std::move(inner), "kelvara::object_binding::tx_generator_binding"),
          id_(std::move(id)),
          is_observable_(is_observable),
          is_observable_consumer_(is_observable_consumer) {}

    const nb::object& py_object() const { return object_.inner(); }
    // The first failure of `object` as the object of a binding with these flags, as binding it
    // found them: the required methods callable, then the observable ones when `is_observable`,
    // then `initialize` and `consume` when `is_observable_consumer` (check_callable_attrs). For what
    // a copy or an unpickling gives back in the bound one's place.
    static std::optional<BindingsError> methods_error(nb::handle object, bool is_observable,
                                                      bool is_observable_consumer);
    bool is_observable() const { return is_observable_; }
    bool is_observable_consumer() const { return is_observable_consumer_; }

    std::unique_ptr<sim::TxGenerator> clone_box() const override { return std::make_unique<TxGeneratorBinding>(*this); }
    // A binding of a deep copy of the object (persistence/object_forms.hpp).
    std::unique_ptr<sim::TxGenerator> clone_independent() const override;
    // The object's `register`, `describe` and `observe`, when it had them all when it was bound.
    const sim::Observable* as_observable() const override { return is_observable_ ? &object_ : nullptr; }
    sim::Observable* as_observable_mut() override { return is_observable_ ? &object_ : nullptr; }
    const sim::ObservableConsumer* as_observable_consumer() const override {
        return is_observable_consumer_ ? this : nullptr;
    }
    sim::ObservableConsumer* as_observable_consumer_mut() override { return is_observable_consumer_ ? this : nullptr; }

    // "TxGeneratorBinding { inner: AnyPyClass { object: Py(0x7f…) }, id: …, is_observable: …,
    // is_observable_consumer: … }": the object shown by its address only (py_debug).
    std::string debug_text() const override;
    // {"inner": the object's pickle, "id", "is_observable", "is_observable_consumer"}; fails when
    // the object cannot be pickled.
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // The id read when the object was bound (no Python call); traced as the other operations.
    const SharedText& id() const override;

    // next(clock, state, metrics) -> (requests, next block or None).
    std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> next(
        sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest> pending,
        const sim::ObserverOutputs& observed) override;

    // initialize(registry); the result is ignored.
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const instant::Instant& start_time) override;
    // consume(registry, clock) -> (MetricName sequence, next block or None).
    std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                       sim::SimulationClock clock) const override;
    // `consume` for the step loop: when the object names the same metrics in the same order as at its
    // previous call, and `wanted` is still the set that call left, `wanted` stays as it is (no set
    // is built); otherwise as the default.
    std::expected<Consumed, DynError> consume_into(const fields::MetricRegistry& registry, sim::SimulationClock clock,
                                                   sim::FieldSet& wanted) const override;

private:
    // Calls the object's `consume` and hands each MetricName's field to `take`, in order; returns the
    // next block. Throws BindingsError or nb::python_error.
    template <class Take>
    sim::NextBlock call_consume(const fields::MetricRegistry& registry, sim::SimulationClock clock, Take&& take) const;

    // The fields named at the last `consume_into`, and the set it left (its size and first node),
    // read and written with the GIL held.
    // A copy of the binding starts without it.
    struct LastConsumed {
        LastConsumed() = default;
        LastConsumed(const LastConsumed&) {}
        LastConsumed& operator=(const LastConsumed&) {
            *this = LastConsumed{};
            return *this;
        }
        LastConsumed(LastConsumed&&) = default;
        LastConsumed& operator=(LastConsumed&&) = default;

        std::vector<fields::SimulationField> fields;
        std::size_t size = 0;
        const void* first = nullptr;
        bool known = false;
    };
    mutable LastConsumed last_consumed_;
    PyObservable object_;  // holds the bound object
    types::Identifier id_;
    bool is_observable_ = false;
    bool is_observable_consumer_ = false;
};

// The engine generator of a Python object (a copy for a TxGeneratorAdapter). Throws BindingsError:
// Binding / AttrNotCallable (attributes), StackBinding (`id` raised), SimulatorBuild (the id is
// no identifier).
std::unique_ptr<sim::TxGenerator> tx_generator_from_py(nb::handle object);

}  // namespace kelvara::py
