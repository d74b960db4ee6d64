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
#pragma once

#include <nanobind/nanobind.h>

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

}  // namespace kelvara::py
