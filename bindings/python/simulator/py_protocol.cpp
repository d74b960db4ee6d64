#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/persistence/pickle_form.hpp"

#include <fmt/format.h>

#include "bindings/python/error_py.hpp"
#include "revertible/empty_state.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "support/log.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/utf8_text.hpp"

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::object_binding::protocol_binding";

template <class T>
void trace_result(bool wanted, const std::expected<T, DynError>& result) {
    if (!wanted) return;
    if (result) {
        log::trace(kTarget, "return=Ok(..)");
    } else {
        log::trace(kTarget, "return=Err({})", result.error().chain());
    }
}

}  // namespace

std::string ProtocolBinding::debug_text() const {
    nb::gil_scoped_acquire gil;
    return fmt::format("ProtocolBinding {{ inner: {}, id: {}, is_observable: {} }}", repr_text(py_object(), "<object>"),
                       id_.view(), is_observable_);
}

record::Value ProtocolBinding::to_value() const {
    record::Value out = record::Value::map();
    out.insert("inner", pickle_to_value(py_object()));
    out.insert("id", record::Value::string(id_.str()));
    out.insert("is_observable", record::Value::boolean(is_observable_));
    return out;
}

std::unique_ptr<sim::Protocol> ProtocolBinding::clone_independent() const {
    nb::gil_scoped_acquire gil;
    return std::make_unique<ProtocolBinding>(deep_copy(py_object()), id_, is_observable_);
}

std::unique_ptr<sim::ProtocolState> ProtocolBinding::initial_state() const {
    return std::make_unique<sim::ProtocolStateOf<revertible::EmptyState>>(revertible::EmptyState{});
}

std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> ProtocolBinding::build_tx_payload(
    const sim::GenericPayload& payload) const {
    log::Span span(log::Level::Trace, kTarget, "build_tx_payload");
    const bool wanted = log::enabled(log::Level::Trace, kTarget);
    if (wanted) log::trace(kTarget, "message={}", payload.debug_text());
    std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> out;
    nb::gil_scoped_acquire gil;
    try {
        nb::object value = json_value_to_py(payload.to_value());
        nb::object source = nb::str("");
        nb::object sender = nb::str(types::EthAddr().checksummed().c_str());
        PyObject* result = call_method(py_object(), Method::BuildTxPayload, {source.ptr(), sender.ptr(), value.ptr()});
        if (!result) throw take_stack_error();
        nb::object request = nb::steal(result);
        ReadTxRequest read;
        try {
            read = read_tx_request(request);
        } catch (nb::python_error& e) {
            throw binding_error(e);
        }
        out = std::move(tx_request_into_engine(read.get()).payload);
    } catch (const BindingsError& e) {
        out = std::unexpected(DynError(e.message()));
    } catch (nb::python_error& e) {
        out = std::unexpected(DynError(binding_error(e).message()));
    }
    trace_result(wanted, out);
    return out;
}

std::expected<void, DynError> ProtocolBinding::execute_tx(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                          sim::TxRequest request) const {
    log::Span span(log::Level::Trace, kTarget, "execute_tx");
    const bool wanted = log::enabled(log::Level::Trace, kTarget);
    if (wanted) {
        log::trace(kTarget, "message={}", clock.debug());
        log::trace(kTarget, "message={}", request.debug_text());
    }
    std::expected<void, DynError> out;
    nb::gil_scoped_acquire gil;
    try {
        // The three objects are reused from the previous call when it kept none of them.
        CallLendings lendings;
        CallObject<PyTxRequest> py_request([&](PyTxRequest& spare) { tx_request_from_engine_into(request, spare); },
                                           [&] {
                                               PyTxRequest converted;
                                               tx_request_from_engine_into(request, converted);
                                               return converted;
                                           },
                                           &forget_payload);
        auto py_clock = lent_clock<PySimulationClock>(lendings, clock);
        auto py_state = lent_view_mut<PyRevertibleSharedState>(lendings, ctx);
        PyObject* result = call_method(py_object(), Method::ExecuteTx, {py_clock.ptr(), py_state.ptr(), py_request.ptr()});
        if (!result) throw take_stack_error();
        Py_DECREF(result);
    } catch (const BindingsError& e) {
        out = std::unexpected(DynError(e.message()));
    } catch (nb::python_error& e) {
        out = std::unexpected(DynError(binding_error(e).message()));
    }
    trace_result(wanted, out);
    return out;
}

std::unique_ptr<sim::Protocol> protocol_from_py(nb::handle object) {
    if (auto inner = clone_of_adapter<PyProtocolAdapter>(object)) return inner;
    if (auto failed = check_callable_attrs(object, kProtocolRequired)) throw *failed;
    const std::string text = call_id(object);
    auto id = types::IdentifierOrAddr::from_str(text);
    if (!id) throw BindingsError::simulator_build(GeneralError{trimmed(id.error().message()), {}});
    const bool observable = !check_callable_attrs(object, kObservableMethods).has_value();
    return std::make_unique<ProtocolBinding>(nb::borrow(object), *std::move(id), observable);
}

}  // namespace kelvara::py
