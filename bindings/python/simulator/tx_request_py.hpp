// Transaction requests between Python and the engine: the Python class `TxRequest`, the payload
// that carries any Python object (`PyObject`), and the conversions of a request both ways.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error.hpp"
#include "record/value.hpp"
#include "simulator/engine/tx_request.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::py {

// The record of the Python class `TxRequest`: texts where the engine has typed values, read as
// such only when the request is converted.
struct PyTxRequest {
    std::string protocol;
    std::string source;
    std::string sender;
    double order = 0.0;
    nb::object payload;
};

// "PyTxRequest { protocol: \"..\", source: \"..\", sender: \"..\", order: 1.0, payload: Py(0x7f…) }".
std::string trace_debug(const PyTxRequest& request);

// A payload holding a Python object, registered as "PyObject"; its stored form is the object's
// pickle (persistence/). Copies share the object, independent copies deep-copy it. The GIL must be
// held wherever one is copied or dropped (the engine runs on the Python thread).
class PyObjectPayload final : public sim::TxRequestPayload {
public:
    static constexpr std::string_view kRegisteredName = "PyObject";

    explicit PyObjectPayload(nb::object object) : object_(std::move(object)) {}

    const nb::object& py_object() const { return object_; }

    // "Payload { inner: Py(0x7f…) }" (py_debug: no Python code runs).
    std::string debug_text() const override;
    std::unique_ptr<sim::TxRequestPayload> clone_box() const override;
    std::unique_ptr<sim::TxRequestPayload> clone_independent() const override;
    // The object's pickle bytes; fails when the object cannot be pickled.
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }

private:
    nb::object object_;
};

// A request as read for conversion: an instance of the class itself is read in place (its record,
// kept alive by `object`); any other object by its attributes protocol, source, sender, order and
// payload, in that order (AttributeError for a missing one; TypeError naming the attribute for a
// wrong type).
struct ReadTxRequest {
    nb::object object;
    const PyTxRequest* held = nullptr;
    PyTxRequest own;

    const PyTxRequest& get() const { return held ? *held : own; }
};
ReadTxRequest read_tx_request(nb::handle object);
// The same for the argument `name` of a method: a request that cannot be read (an attribute of the
// wrong type, or one it lacks) fails with the TypeError "argument '{name}': {message}", the first
// error as its cause.
ReadTxRequest read_tx_request_argument(nb::handle object, const char* name);

// The engine request of a Python one (an unset payload is None); throws BindingsError (Parse,
// ParseAddr, PyConvert, DownCastPayload).
sim::TxRequest tx_request_into_engine(const PyTxRequest& request);
// The engine payload of a request's payload object: a dict is read as the generic payload {name,
// args} (PyConvert when it is none); any other object is kept as a PyObject payload
// (DownCastPayload when its `__class__` cannot be looked up). A Python error of the reading is
// raised.
std::unique_ptr<sim::TxRequestPayload> payload_of_object(nb::object object);

// The Python request of an engine one, written into `out`: a PyObject payload gives its object, a
// GenericPayload the dict {"name": ..., "args": {...}}; any other payload kind fails with
// DownCastPayload and leaves `out` as it was. The texts are assigned in place, so a record that is
// filled again keeps its buffers.
void tx_request_from_engine_into(const sim::TxRequest& request, PyTxRequest& out);
// Drops the record's payload (a reused record holds on to no object of the call it served).
void forget_payload(PyTxRequest& request);

// The items of a sequence argument (list, tuple or any Sequence); a str is refused with TypeError
// "a str is not accepted where a sequence is expected".
nb::object sequence_items(nb::handle value);

// Reads every element of `sequence` as a request, then converts them all, in order; the first
// failure ends the call and nothing is returned. Read failures are raised as the argument error of
// `argument_name`.
std::vector<sim::TxRequest> collect_tx_requests(nb::handle sequence, const char* argument_name);

// A JSON value as a plain Python value (null, bool, int, float, str, list, dict in key order).
nb::object json_value_to_py(const record::Value& value);

// The binding errors carrying an engine error: its outer message and its causes.
GeneralError general_error(const DynError& error);

void register_tx_request(nb::module_& m);  // TxRequest

}  // namespace kelvara::py
