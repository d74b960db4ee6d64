// Python objects as transaction generators: a `TxGeneratorAdapter` gives a copy of the native
// generator it holds; any other object with callable `next` and `id` is wrapped in a
// TxGeneratorBinding that forwards the engine's calls to it. With callable `initialize` and
// `consume` as well it consumes observed metrics.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

#include "class_support.hpp"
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
        : inner_(std::move(inner)),
          id_(std::move(id)),
          is_observable_(is_observable),
          is_observable_consumer_(is_observable_consumer) {}

    const nb::object& py_object() const { return inner_; }
    bool is_observable() const { return is_observable_; }
    bool is_observable_consumer() const { return is_observable_consumer_; }

    std::unique_ptr<sim::TxGenerator> clone_box() const override { return std::make_unique<TxGeneratorBinding>(*this); }
    // The observable side of a Python generator is attached where Python observables are bound; a
    // binding made here offers none.
    const sim::Observable* as_observable() const override { return nullptr; }
    sim::Observable* as_observable_mut() override { return nullptr; }
    const sim::ObservableConsumer* as_observable_consumer() const override {
        return is_observable_consumer_ ? this : nullptr;
    }
    sim::ObservableConsumer* as_observable_consumer_mut() override { return is_observable_consumer_ ? this : nullptr; }

    // "TxGeneratorBinding { inner: <repr>, id: …, is_observable: …, is_observable_consumer: … }".
    std::string debug_text() const override;
    // Python objects are written by the snapshot layer; this form alone cannot hold one.
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    const SharedText& id() const override { return id_.text(); }

    // next(clock, state, metrics) -> (requests, next block or None).
    std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> next(
        sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest> pending,
        const sim::ObserverOutputs& observed) override;

    // initialize(registry); the result is ignored.
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const sim::Instant& start_time) override;
    // consume(registry, clock) -> (MetricName sequence, next block or None).
    std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                       sim::SimulationClock clock) const override;

private:
    nb::object inner_;
    types::Identifier id_;
    bool is_observable_ = false;
    bool is_observable_consumer_ = false;
};

// The engine generator of a Python object (a copy for a TxGeneratorAdapter). Throws BindingsError:
// Binding / AttrNotCallable (attributes), StackBinding (`id` raised), SimulatorBuild (the id is
// no identifier).
std::unique_ptr<sim::TxGenerator> tx_generator_from_py(nb::handle object);

}  // namespace kelvara::py
