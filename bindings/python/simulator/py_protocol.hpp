// Python objects as engine protocols: a `ProtocolAdapter` gives a copy of the native protocol it
// holds; any other object with callable `build_tx_payload`, `execute_tx` and `id` is wrapped in a
// ProtocolBinding that forwards the engine's calls to it.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error.hpp"
#include "bindings/python/observable/py_observable.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::py {

// The Python wrapper of a native protocol (`ProtocolAdapter`): no methods; adding it to a builder
// gives the builder its own copy.
struct PyProtocolAdapter {
    std::shared_ptr<const sim::Protocol> inner;
    UseFlag use;
};

class ProtocolBinding final : public sim::Protocol {
public:
    static constexpr std::string_view kRegisteredName = "ProtocolBinding";

    ProtocolBinding(nb::object inner, types::IdentifierOrAddr id, bool is_observable)
        : object_(std::move(inner), "kelvara::object_binding::protocol_binding"),
          id_(std::move(id)),
          is_observable_(is_observable) {}

    // The very object that was bound; copies of the binding share it.
    const nb::object& py_object() const { return object_.inner(); }
    // The first failure of `object` as the object of a binding with these flags, as binding it
    // found them: the required methods callable, and the observable ones when `is_observable`
    // (check_callable_attrs). For what a copy or an unpickling gives back in the bound one's place.
    static std::optional<BindingsError> methods_error(nb::handle object, bool is_observable);
    // Whether the object had callable `register`, `describe` and `observe` when it was bound.
    bool is_observable() const { return is_observable_; }

    std::unique_ptr<sim::Protocol> clone_box() const override { return std::make_unique<ProtocolBinding>(*this); }
    // A binding of a deep copy of the object (persistence/object_forms.hpp).
    std::unique_ptr<sim::Protocol> clone_independent() const override;
    // The object's `register`, `describe` and `observe`, when it had them all when it was bound.
    const sim::Observable* as_observable() const override { return is_observable_ ? &object_ : nullptr; }
    sim::Observable* as_observable_mut() override { return is_observable_ ? &object_ : nullptr; }

    // "ProtocolBinding { inner: AnyPyClass { object: Py(0x7f…) }, id: Identifier(…), is_observable: false }":
    // the object shown by its address only (py_debug), so no Python code runs.
    std::string debug_text() const override;
    // {"inner": the object's pickle, "id", "is_observable"}; fails when the object cannot be pickled.
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }

    // The id read when the object was bound (no Python call); traced as the other operations.
    const types::IdentifierOrAddr& id() const override;
    std::unique_ptr<sim::ProtocolState> initial_state() const override;
    // The engine hands over the payload only: Python's build_tx_payload receives an empty source,
    // the zero address as sender and the payload {name, args} as plain Python values, and the
    // payload of the request it returns is the result.
    std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> build_tx_payload(
        const sim::GenericPayload& payload) const override;
    std::expected<void, DynError> execute_tx(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                             sim::TxRequest request) const override;

private:
    PyObservable object_;  // holds the bound object
    types::IdentifierOrAddr id_;
    bool is_observable_ = false;
};

// The engine protocol of a Python object (a copy for a ProtocolAdapter). Throws BindingsError:
// Binding / AttrNotCallable (attributes), StackBinding (`id` raised), SimulatorBuild (the id is
// no identifier or address).
std::unique_ptr<sim::Protocol> protocol_from_py(nb::handle object);

void register_adapters(nb::module_& m);  // ProtocolAdapter, TxGeneratorAdapter (no module attributes)

// Adds protocol_build_tx_payload(obj, payload_json) to the private module `testing`.
void register_protocol_testing(nb::module_& testing);

}  // namespace kelvara::py
