// The stored form of a Python object inside a simulator snapshot: the bytes of its `dill` pickle
// (kelvara._pickling.dumps_snapshot: dill's pickler with recurse=True, so that the module globals a
// function refers to are pickled with it, and with the metaclass of the module's classes written by
// reference, so that a Wallet or TokenMetadata subclass of a script's __main__ pickles by value),
// written as a sequence of integers from 0 to 255 (one per byte, never a string), and read back by
// unpickling them. Reading a snapshot that holds such bytes runs the code the pickle names:
// snapshots with Python objects are to be read only from trusted sources.
//
// Both take the interpreter lock themselves, so they may be called from an engine write or read
// that started without it. `dill` is imported at every call (a snapshot without Python objects
// never imports it).
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "record/value.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// The pickle bytes of `object`. Throws std::runtime_error when pickling fails: for a failed import of
// `dill` or lookup of `dumps`, the Python exception's text ("{type}: {message}"); for an exception
// raised by `dumps`, "Error binding: {exception}\n{traceback}"; for a result that is not a sequence
// of bytes, the conversion's text.
record::Value pickle_to_value(nb::handle object);

// Names the stored object that pickle bytes belong to ("protocol `id`"); called only when reading
// them fails for want of a module.
using StoredObject = std::function<std::string()>;

// The object unpickled from stored pickle bytes. Throws record::ReadError: "invalid type: …,
// expected a sequence" for anything but a sequence, the reader's message for an element that is no
// integer from 0 to 255, and for a failed import or `loads` the texts above. When `loads` cannot
// import a module the pickle names, its text follows "{owner} needs the module `{name}` ({rule}): ",
// the rule being where the classes of saved objects must live.
nb::object unpickle_from_value(const record::Value& node, const StoredObject& owner);

// Adds pickle_form(obj) (the stored form as JSON text) and unpickle_form(text) to the private
// module `testing`.
void register_pickle_testing(nb::module_& testing);

}  // namespace kelvara::py
