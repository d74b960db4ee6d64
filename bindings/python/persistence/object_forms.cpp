#include "bindings/python/persistence/object_forms.hpp"

#include "bindings/python/persistence/pickle_form.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "record/decode.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::py {

namespace {

using record::RecordReader;
using record::Value;
using Presence = RecordReader::Presence;

thread_local PyObject* t_memo = nullptr;

std::unique_ptr<sim::Protocol> read_protocol_binding(const Value& node) {
    std::optional<nb::object> inner;
    std::optional<types::IdentifierOrAddr> id;
    bool is_observable = false;
    RecordReader(node, "struct ProtocolBinding")
        .field("inner", [&](const Value& v) { inner = unpickle_from_value(v); }, Presence::Required)
        .field("id", [&](const Value& v) { id = record::decode<types::IdentifierOrAddr>(v); }, Presence::Required)
        .required("is_observable", is_observable)
        .read();
    return std::make_unique<ProtocolBinding>(std::move(*inner), std::move(*id), is_observable);
}

std::unique_ptr<sim::TxGenerator> read_generator_binding(const Value& node) {
    std::optional<nb::object> inner;
    std::optional<types::Identifier> id;
    bool is_observable = false;
    bool is_observable_consumer = false;
    RecordReader(node, "struct TxGeneratorBinding")
        .field("inner", [&](const Value& v) { inner = unpickle_from_value(v); }, Presence::Required)
        .field("id", [&](const Value& v) { id = record::decode<types::Identifier>(v); }, Presence::Required)
        .required("is_observable", is_observable)
        .required("is_observable_consumer", is_observable_consumer)
        .read();
    return std::make_unique<TxGeneratorBinding>(std::move(*inner), std::move(*id), is_observable,
                                                is_observable_consumer);
}

}  // namespace

void register_python_object_forms() {
    sim::protocol_registry().add(std::string(ProtocolBinding::kRegisteredName), &read_protocol_binding);
    sim::generator_registry().add(std::string(TxGeneratorBinding::kRegisteredName), &read_generator_binding);
    sim::payload_registry().add(std::string(PyObjectPayload::kRegisteredName), [](const Value& node) {
        return std::unique_ptr<sim::TxRequestPayload>(std::make_unique<PyObjectPayload>(unpickle_from_value(node)));
    });
}

DeepCopyScope::DeepCopyScope(nb::handle memo) : previous_(t_memo) { t_memo = memo.ptr(); }

DeepCopyScope::~DeepCopyScope() { t_memo = previous_; }

nb::object deep_copy(const nb::object& object) {
    static PyObject* function = nb::object(nb::module_::import_("copy").attr("deepcopy")).release().ptr();
    nb::object memo = t_memo ? nb::borrow(t_memo) : nb::object(nb::dict());
    return nb::borrow(function)(object, memo);
}

}  // namespace kelvara::py
