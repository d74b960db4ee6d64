// The Python-backed engine objects in snapshots and in copies of simulators.
//
// Stored forms (each inside its registered-name tag):
//   "ProtocolBinding"    {"inner": pickle bytes, "id": protocol id text, "is_observable": bool}
//   "TxGeneratorBinding" {"inner": pickle bytes, "id": identifier, "is_observable": bool,
//                         "is_observable_consumer": bool}
//   "PyObject"           the pickle bytes of the payload's object, directly
// The two records read from an object (members in any order, unknown ones skipped, none twice) or
// an array of their values in order; the stored flags are taken as they are.
//
// Copies for another simulator (clone_independent) deep-copy the Python objects with
// `copy.deepcopy`, sharing one memo over the whole simulator copy (DeepCopyScope), so objects that
// refer to one another stay so in the copy.
//
// What a copy or an unpickling gives back is the user's code's: it is checked as the object it
// replaces was checked when it was added (a protocol's or generator's methods, by the binding's
// flags; a payload object as a request's payload is read), and refused there, naming the object.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "bindings/python/error.hpp"
#include "record/value.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// Registers the readers of "ProtocolBinding", "TxGeneratorBinding" and "PyObject".
void register_python_object_forms();

// While alive, deep_copy uses `memo` (a dict); scopes nest.
class DeepCopyScope {
public:
    explicit DeepCopyScope(nb::handle memo);
    ~DeepCopyScope();
    DeepCopyScope(const DeepCopyScope&) = delete;
    DeepCopyScope& operator=(const DeepCopyScope&) = delete;

private:
    PyObject* previous_;
};

// copy.deepcopy(object, memo) with the memo of the innermost scope (a new one outside any scope).
// Needs the GIL; a failure is raised as the Python exception.
nb::object deep_copy(const nb::object& object);

// The refusal of a deep copy by the check of its kind: the check's error, of the same variant,
// naming what was copied after its own text ("…, in the copy of protocol `pp` made by
// copy.deepcopy").
BindingsError refused_copy(const BindingsError& error, std::string_view what);
// The same for an object read back from a snapshot, as the reading error at `node`: "protocol `pp`
// as read back: {error}".
[[noreturn]] void refuse_read_back(const BindingsError& error, std::string_view what, const record::Value& node);

}  // namespace kelvara::py
