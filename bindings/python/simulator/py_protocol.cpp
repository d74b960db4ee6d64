/*
 * Adapts a bound Python object into an engine protocol. build_tx_payload turns the engine's
 * generic payload into plain Python values and reads the returned request back, keeping only its
 * payload. execute_tx lends the clock, the revertible state context and the request to Python and
 * ignores the return value. Each failure becomes a DynError carrying its message and is traced as
 * "Err(…)". protocol_from_py checks the object, reads its id once and records whether it is
 * observable.
 */
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/persistence/pickle_form.hpp"

#include <fmt/format.h>

#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "revertible/empty_state.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "record/json.hpp"
#include "record/read_error.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "support/log.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/utf8_text.hpp"

namespace kelvara::py {

namespace {

// Log target for every CallTrace in this file.
constexpr std::string_view kTarget = "kelvara::object_binding::protocol_binding";

}  // namespace

std::string ProtocolBinding::debug_text() const {
    return fmt::format("ProtocolBinding {{ inner: AnyPyClass {{ object: {} }}, id: {}, is_observable: {} }}",
                       py_debug(py_object()), fields::protocol_debug(id_), is_observable_);
}

record::Value ProtocolBinding::to_value() const {
    record::Value out = record::Value::map();
    out.insert("inner", pickle_to_value(py_object()));
    out.insert("id", record::Value::string(id_.str()));
    out.insert("is_observable", record::Value::boolean(is_observable_));
    return out;
}

std::optional<BindingsError> ProtocolBinding::methods_error(nb::handle object, bool is_observable) {
    // The required methods are checked before the observable group; the first failure wins.
    if (auto failed = check_callable_attrs(object, kProtocolRequired)) return failed;
    if (is_observable) return check_callable_attrs(object, kObservableMethods);
    return std::nullopt;
}

std::unique_ptr<sim::Protocol> ProtocolBinding::clone_independent() const {
    GilAcquire gil;
    // The copy is checked again because a deep copy need not keep the callable methods the copied
    // flag promises.
    nb::object copy = deep_copy(py_object());
    if (auto failed = methods_error(copy, is_observable_)) {
        throw refused_copy(*failed, fmt::format("protocol `{}`", id_.view()));
    }
    return std::make_unique<ProtocolBinding>(std::move(copy), id_, is_observable_);
}

std::unique_ptr<sim::ProtocolState> ProtocolBinding::initial_state() const {
    // Engine-side state is always empty here; whatever state the protocol keeps lives in the
    // Python object.
    return std::make_unique<sim::ProtocolStateOf<revertible::EmptyState>>(revertible::EmptyState{});
}

const types::IdentifierOrAddr& ProtocolBinding::id() const {
    if (log::enabled(log::Level::Trace, kTarget)) [[unlikely]] {
        CallTrace trace(kTarget, "id");
        trace.returns([&] { return fields::protocol_debug(id_); });
    }
    return id_;
}

std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> ProtocolBinding::build_tx_payload(
    const sim::GenericPayload& payload) const {
    // Python's method is given an empty source and the zero address as sender.
    static const types::EthAddr kSender{};
    CallTrace trace(kTarget, "build_tx_payload");
    trace.input([] { return record::debug_quote(""); });
    trace.input([] { return kSender.debug(); });
    trace.input([&] { return payload.debug_text(); });
    std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> out;
    GilAcquire gil;
    try {
        // The payload goes through its record value into JSON-like Python values.
        nb::object value = json_value_to_py(payload.to_value());
        nb::object source = nb::str("");
        // The sender is passed as its checksummed string.
        nb::object sender = nb::str(kSender.checksummed().c_str());
        PyObject* result = call_method(py_object(), Method::BuildTxPayload, {source.ptr(), sender.ptr(), value.ptr()});
        if (!result) throw take_stack_error();
        nb::object request = nb::steal(result);
        ReadTxRequest read;
        try {
            read = read_tx_request(request);
        } catch (nb::python_error& e) {
            // Python errors from reading the request are rethrown as BindingsError and reach the
            // catch below.
            throw binding_error(e);
        }
        // The whole request is converted, but only its payload is returned; its other fields are
        // discarded.
        sim::TxRequest built = tx_request_into_engine(read.get());
        trace.returns([&] { return "Ok(" + built.debug_text() + ")"; });
        out = std::move(built.payload);
        // The success path returns here, so the Err trace below runs only after a failure, when
        // `out` holds an error.
        return out;
    } catch (const BindingsError& e) {
        out = std::unexpected(DynError(e.message()));
    } catch (nb::python_error& e) {
        out = std::unexpected(DynError(binding_error(e).message()));
    }
    trace.returns([&] { return "Err(" + out.error().chain() + ")"; });
    return out;
}

std::expected<void, DynError> ProtocolBinding::execute_tx(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                          sim::TxRequest request) const {
    CallTrace trace(kTarget, "execute_tx");
    trace.input([&] { return clock.debug(); });
    trace.input([&] { return ctx.debug(); });
    trace.input([&] { return request.debug_text(); });
    std::expected<void, DynError> out;
    GilAcquire gil;
    try {
        // The three objects are reused from the previous call when it kept none of them.
        CallLendings lendings;
        // The request is converted either into a spare PyTxRequest reused from an earlier call or
        // into a new one.
        CallObject<PyTxRequest> py_request([&](PyTxRequest& spare) { tx_request_from_engine_into(request, spare); },
                                           [&] {
                                               PyTxRequest converted;
                                               tx_request_from_engine_into(request, converted);
                                               return converted;
                                           },
                                           &forget_payload);
        auto py_clock = lent_clock<PySimulationClock>(lendings, clock);
        // The state is lent as a view over the revertible context `ctx`.
        auto py_state = lent_view_mut<PyRevertibleSharedState>(lendings, ctx);
        PyObject* result = call_method(py_object(), Method::ExecuteTx, {py_clock.ptr(), py_state.ptr(), py_request.ptr()});
        if (!result) throw take_stack_error();
        // Any return value of `execute_tx` is dropped.
        Py_DECREF(result);
    } catch (const BindingsError& e) {
        out = std::unexpected(DynError(e.message()));
    } catch (nb::python_error& e) {
        out = std::unexpected(DynError(binding_error(e).message()));
    }
    // The trace shows "Ok(())", or "Err(…)" with the error's full chain.
    trace.returns([&] { return out ? std::string("Ok(())") : "Err(" + out.error().chain() + ")"; });
    return out;
}

std::unique_ptr<sim::Protocol> protocol_from_py(nb::handle object) {
    if (auto inner = clone_of_adapter<PyProtocolAdapter>(object)) return inner;
    if (auto failed = check_callable_attrs(object, kProtocolRequired)) throw *failed;
    const std::string text = call_id(object);
    // IdentifierOrAddr::from_str accepts either an identifier or an address; rejected text becomes
    // a SimulatorBuild error.
    auto id = types::IdentifierOrAddr::from_str(text);
    if (!id) throw BindingsError::simulator_build(GeneralError{trimmed(id.error().message()), {}});
    // Unlike generators, protocols are probed only for the observable group, not for consumer
    // methods.
    const bool observable = !check_callable_attrs(object, kObservableMethods).has_value();
    return std::make_unique<ProtocolBinding>(nb::borrow(object), *std::move(id), observable);
}

#ifdef KELVARA_TEST_HOOKS
// This is compiled only with KELVARA_TEST_HOOKS.
void register_protocol_testing(nb::module_& testing) {
    // The engine's request of a payload from a bound object (the document road asks its protocols):
    // the debug text of the payload built, or RuntimeError with the failure's text.
    testing.def("protocol_build_tx_payload", [](nb::handle object, const std::string& payload_json) {
        // The object is bound through protocol_from_py; invalid JSON then raises ValueError, and a
        // failed build raises RuntimeError with the error chain.
        auto protocol = protocol_from_py(object);
        auto tree = record::parse_json(payload_json);
        if (!tree) raise(PyExc_ValueError, tree.error().message());
        const auto payload = sim::GenericPayload::from_value(*tree);
        auto built = protocol->build_tx_payload(payload);
        if (!built) raise(PyExc_RuntimeError, built.error().chain());
        return (*built)->debug_text();
    }, nb::arg("obj"), nb::arg("payload_json"));
}
#endif

}  // namespace kelvara::py
