#include "bindings/python/persistence/pickle_form.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/simulator/held_sigint.hpp"
#include "bindings/python/utf8_text.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/read_error.hpp"

namespace kelvara::py {

namespace {

// Where the classes (and functions) of the Python objects a snapshot holds must be defined for the
// snapshot to be read: those of the saving script's __main__ travel inside it, those of any other
// module are found by the module's name.
constexpr std::string_view kClassesRule =
    "the classes of saved Python objects must be defined in the saving script or in a module the reading "
    "process can import";

// The Python exception text of the exception being handled ("{QualName}: {str()}"). A
// KeyboardInterrupt (or another exception that is no Exception) is kept, to be raised as it is in
// place of the error this text goes into, also one that an import turned into an ImportError (dill's
// own fallback for its version data catches everything).
std::string exception_text(nb::python_error& e) {
    keep_interrupt_of_chain(e.value().ptr());
    return py_exception_text(e.value().ptr());
}

// "Error binding: {exception}\n{traceback}" of an exception raised by a call into Python, as every
// call from the engine into Python gives it; "Error binding: {exception}" of the rendering's own
// failure when the traceback cannot be formatted. The interrupt is kept as exception_text keeps it.
std::string failed_call_text(nb::python_error& e) {
    keep_interrupt_of_chain(e.value().ptr());
    return format_py_traceback(e.value().ptr()).message();
}

// What stands before the text of a module the pickle names but this process cannot import: which
// stored object needs the module, and where its classes must live.
std::string missing_module_text(nb::python_error& e, const StoredObject& owner) {
    std::string module = "a module";
    if (PyObject* name = PyObject_GetAttrString(e.value().ptr(), "name")) {
        if (PyUnicode_Check(name)) module = "the module `" + message_text(name) + "`";
        Py_DECREF(name);
    } else {
        PyErr_Clear();
    }
    return owner() + " needs " + module + " (" + std::string(kClassesRule) + "): ";
}

// After an import of `name` that failed, the modules it made that a new import would not make again
// whole leave sys.modules, so that the next import makes them afresh: `name` and its submodules, and
// any other module it made whose package is gone or lacks it as an attribute (a package whose code was cut
// short, by a Ctrl-C say, keeps the submodules it had finished in sys.modules, and a new import of
// the package would never set them as its attributes). `before` is the set of names in sys.modules
// before the import. Runs while the import's exception is held: errors of its own are dropped.
void forget_unfinished_imports(std::string_view name, PyObject* before) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    nb::object keys = nb::steal(PyDict_Keys(modules));
    if (!keys.is_valid() || PyList_Sort(keys.ptr()) != 0) {  // a package comes before its submodules
        PyErr_Clear();
        return;
    }
    const std::string prefix = std::string(name) + ".";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        if (!data || PySet_Contains(before, key) != 0) {
            PyErr_Clear();
            continue;
        }
        const std::string_view text(data, static_cast<std::size_t>(size));
        bool forget = text == name || text.starts_with(prefix);
        if (const auto dot = text.rfind('.'); !forget && dot != std::string_view::npos) {
            nb::object package_name = nb::steal(PyUnicode_FromStringAndSize(data, static_cast<Py_ssize_t>(dot)));
            PyObject* module = package_name.is_valid() ? PyDict_GetItemWithError(modules, key) : nullptr;
            PyObject* package = module ? PyDict_GetItemWithError(modules, package_name.ptr()) : nullptr;
            if (!package) {
                forget = module && !PyErr_Occurred();
            } else if (PyModule_Check(package)) {
                const std::string child(text.substr(dot + 1));
                forget = !PyDict_GetItemString(PyModule_GetDict(package), child.c_str());
            }
        }
        if (forget && PyDict_DelItem(modules, key) != 0) PyErr_Clear();
        PyErr_Clear();
    }
}

// The module `name`, imported (its code run, by a guarded call); a failed import raises its error.
nb::object import_module(const char* name) {
    PyObject* module = pycode::import(name);
    if (!module) raise_current();
    return nb::steal(module);
}

// The module `name`, imported; an import that fails leaves nothing of itself behind
// (forget_unfinished_imports), so that the next call imports afresh.
nb::object import_afresh(const char* name) {
    nb::object key = nb::str(name);
    nb::object present = nb::steal(PyImport_GetModule(key.ptr()));
    if (!present.is_valid() && PyErr_Occurred()) raise_current();
    if (present.is_valid()) return import_module(name);  // made, or being made by another thread
    nb::object before = nb::steal(PySet_New(PyImport_GetModuleDict()));
    if (!before.is_valid()) raise_current();
    nb::object module;
    {
        // A Ctrl-C while the module loads is held until it has loaded: raised inside it, it could
        // be swallowed by a module that catches everything while it loads (dill does), and lost.
        HeldSigint held(true);
        try {
            module = import_module(name);
        } catch (nb::python_error& e) {
            forget_unfinished_imports(name, before.ptr());
            // An interrupt the import raised is raised in place of the snapshot's error, and takes
            // the Ctrl-C held meanwhile: one interrupt, nothing after it.
            keep_interrupt_of_chain(e.value().ptr());
            if (interrupt_kept()) held.yield_to_interrupt();
            throw;
        }
    }
    if (PyErr_CheckSignals() != 0) throw nb::python_error();  // the held Ctrl-C, the module whole
    return module;
}

// The package's pickling function `name` over dill; throws with the Python exception's text when
// dill (or the function) cannot be imported.
template <class Fail>
nb::object dill_function(const char* name, Fail&& fail) {
    try {
        import_afresh("dill");
        nb::object pickling = import_afresh("kelvara._pickling");
        PyObject* function = pycode::attr(pickling.ptr(), name);
        if (!function) raise_current();
        return nb::steal(function);
    } catch (nb::python_error& e) {
        fail(exception_text(e));
        throw;  // not reached
    }
}

}  // namespace

record::Value pickle_to_value(nb::handle object) {
    GilAcquire gil;
    const auto fail = [](std::string text) { throw std::runtime_error(std::move(text)); };
    nb::object dumps = dill_function("dumps_snapshot", fail);
    nb::object pickled;
    try {
        // With the globals a function or method refers to (a class or function defined in a
        // script's __main__ otherwise refers to the reading process's __main__).
        pickled = parked_at_exit([&] { return dumps(object); });
    } catch (nb::python_error& e) {
        fail(failed_call_text(e));
    }
    if (!PyBytes_Check(pickled.ptr())) {
        fail(std::string("'") + type_name_text(pickled) + "' object cannot be converted to 'bytes'");
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(pickled.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(pickled.ptr()));
    record::Value::Seq items;
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) items.push_back(record::Value::integer(data[i]));
    return record::Value::sequence(std::move(items));
}

nb::object unpickle_from_value(const record::Value& node, const StoredObject& owner) {
    const std::vector<std::uint8_t> bytes = [&] {
        if (node.kind() == record::Kind::Bytes) {
            throw std::move(record::ReadError::invalid_type(record::Unexpected::of(node), "a sequence").at(node));
        }
        return record::decode<std::vector<std::uint8_t>>(node);
    }();
    GilAcquire gil;
    const auto fail = [&node](std::string text) { throw std::move(record::ReadError::custom(std::move(text)).at(node)); };
    nb::object loads = dill_function("loads_snapshot", fail);
    nb::bytes data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        return parked_at_exit([&] { return loads(data); });
    } catch (nb::python_error& e) {
        std::string text = failed_call_text(e);
        if (e.matches(PyExc_ModuleNotFoundError)) text = missing_module_text(e, owner) + text;
        fail(std::move(text));
        throw;  // not reached
    }
}

#ifdef KELVARA_TEST_HOOKS
void register_pickle_testing(nb::module_& testing) {
    testing.def("pickle_form", [](nb::handle object) {
        try {
            return record::to_json_string(pickle_to_value(object));
        } catch (const std::runtime_error& e) {
            throw BindingsError::json(e.what());
        }
    }, nb::arg("obj"));
    testing.def("unpickle_form", [](const std::string& text) {
        auto tree = record::parse_json(text);
        if (!tree) throw BindingsError::json(tree.error().message());
        try {
            return unpickle_from_value(*tree, [] { return std::string("the object"); });
        } catch (const record::ReadError& e) {
            throw BindingsError::json(e.message());
        }
    }, nb::arg("text"));
}
#endif

}  // namespace kelvara::py
