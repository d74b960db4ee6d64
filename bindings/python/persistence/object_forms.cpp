/*
 * Reads the Python-backed protocol, generator and payload bindings back from stored records, and
 * gives the memo that deep copies of their objects share. register_python_object_forms adds one
 * reader per stored form to the engine's registries. Each binding reader unpickles the inner
 * object, decodes the id and flags with a RecordReader, then re-checks the object's methods
 * against the stored flags and throws a reading error at the node on refusal. DeepCopyScope and
 * deep_copy communicate only through a thread-local memo pointer that each scope sets and
 * restores.
 */
#include "bindings/python/persistence/object_forms.hpp"

#include <fmt/format.h>

#include <string_view>

#include "bindings/python/first_use.hpp"
#include "bindings/python/persistence/pickle_form.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::py {

namespace {

using record::RecordReader;
using record::Value;
using Presence = RecordReader::Presence;

// Borrowed pointer to the memo dict of this thread's innermost DeepCopyScope, or null outside any
// scope; the scope does not own the dict.
thread_local PyObject* t_memo = nullptr;

// Used both as the owner text named by unpickling errors and as the subject of a refused payload.
constexpr std::string_view kPendingPayload = "the payload of a pending request";

// The stored binding `node` (the object or array form) as its reading errors name it: "{kind}
// `{id}`" when its id is a valid one, "a stored {kind}" otherwise.
StoredObject stored_binding(const Value& node, std::string_view kind, bool (*valid_id)(std::string_view)) {
    // The lambda captures node by reference, so it must not outlive node. The id is the "id"
    // member of the object form or the second item of the array form; ["…", "pool"] names
    // "protocol `pool`" when "pool" is a valid id.
    return [&node, kind, valid_id] {
        const Value* id = node.is_map()                              ? node.find("id")
                          : node.is_seq() && node.items().size() > 1 ? &node.items()[1]
                                                                     : nullptr;
        if (id && id->is_string() && valid_id(id->as_string())) return fmt::format("{} `{}`", kind, id->as_string());
        return fmt::format("a stored {}", kind);
    };
}

// inner and id are Required, so the dereferences below assume read() has filled both.
std::unique_ptr<sim::Protocol> read_protocol_binding(const Value& node) {
    std::optional<nb::object> inner;
    std::optional<types::IdentifierOrAddr> id;
    bool is_observable = false;
    const StoredObject owner = stored_binding(node, "protocol", [](std::string_view text) {
        return types::IdentifierOrAddr::from_str(text).has_value();
    });
    RecordReader(node, "struct ProtocolBinding")
        .field("inner", [&](const Value& v) { inner = unpickle_from_value(v, owner); }, Presence::Required)
        .field("id", [&](const Value& v) { id = record::decode<types::IdentifierOrAddr>(v); }, Presence::Required)
        .required("is_observable", is_observable)
        .read();
    // The unpickled object is checked against the stored flag, and a refusal names the decoded id.
    if (auto failed = ProtocolBinding::methods_error(*inner, is_observable)) {
        refuse_read_back(*failed, fmt::format("protocol `{}`", id->view()), node);
    }
    return std::make_unique<ProtocolBinding>(std::move(*inner), std::move(*id), is_observable);
}

// As for protocols, with the extra consumer flag read and checked.
std::unique_ptr<sim::TxGenerator> read_generator_binding(const Value& node) {
    std::optional<nb::object> inner;
    std::optional<types::Identifier> id;
    bool is_observable = false;
    bool is_observable_consumer = false;
    const StoredObject owner = stored_binding(node, "generator", [](std::string_view text) {
        return types::Identifier::create(text).has_value();
    });
    RecordReader(node, "struct TxGeneratorBinding")
        .field("inner", [&](const Value& v) { inner = unpickle_from_value(v, owner); }, Presence::Required)
        .field("id", [&](const Value& v) { id = record::decode<types::Identifier>(v); }, Presence::Required)
        .required("is_observable", is_observable)
        .required("is_observable_consumer", is_observable_consumer)
        .read();
    if (auto failed = TxGeneratorBinding::methods_error(*inner, is_observable, is_observable_consumer)) {
        refuse_read_back(*failed, fmt::format("generator `{}`", id->view()), node);
    }
    return std::make_unique<TxGeneratorBinding>(std::move(*inner), std::move(*id), is_observable,
                                                is_observable_consumer);
}

}  // namespace

void register_python_object_forms() {
    // Each reader is filed under its binding's registered name.
    sim::protocol_registry().add(std::string(ProtocolBinding::kRegisteredName), &read_protocol_binding);
    sim::generator_registry().add(std::string(TxGeneratorBinding::kRegisteredName), &read_generator_binding);
    sim::payload_registry().add(std::string(PyObjectPayload::kRegisteredName), [](const Value& node) {
        // The payload's node is the pickle bytes themselves; a BindingsError or Python error from
        // payload_of_object becomes a reading error at that node.
        nb::object object = unpickle_from_value(node, [] { return std::string(kPendingPayload); });
        try {
            return payload_of_object(std::move(object));
        } catch (const BindingsError& e) {
            refuse_read_back(e, kPendingPayload, node);
        } catch (nb::python_error& e) {
            refuse_read_back(binding_error(e), kPendingPayload, node);
        }
    });
}

// The previous memo is kept and restored by the destructor, so an inner scope hands the outer memo
// back on exit.
DeepCopyScope::DeepCopyScope(nb::handle memo) : previous_(t_memo) { t_memo = memo.ptr(); }

DeepCopyScope::~DeepCopyScope() { t_memo = previous_; }

nb::object deep_copy(const nb::object& object) {
    static constinit ModuleAttr function("copy", "deepcopy");
    // Outside any scope each call gets a new dict, so separate calls share no memo.
    nb::object memo = t_memo ? nb::borrow(t_memo) : nb::object(nb::dict());
    return nb::borrow(function.get())(object, memo);
}

BindingsError refused_copy(const BindingsError& error, std::string_view what) {
    return {error.kind(), fmt::format("{}, in the copy of {} made by copy.deepcopy", error.message(), what)};
}

void refuse_read_back(const BindingsError& error, std::string_view what, const record::Value& node) {
    throw std::move(record::ReadError::custom(fmt::format("{} as read back: {}", what, error.message())).at(node));
}

}  // namespace kelvara::py
