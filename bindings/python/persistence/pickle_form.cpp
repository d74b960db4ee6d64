#include "bindings/python/persistence/pickle_form.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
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

// "{type}: {message}" of the exception being handled. A KeyboardInterrupt (or another exception
// that is no Exception) is kept, to be raised as it is in place of the error this text goes into,
// also one that an import turned into an ImportError (dill's own fallback for its version data
// catches everything).
std::string exception_text(nb::python_error& e) {
    keep_interrupt_of_chain(e.value().ptr());
    nb::handle type = e.type();
    std::string text = message_text(nb::getattr(type, "__name__"));
    const std::string message = message_text(e.value());
    return message.empty() ? text : text + ": " + message;
}

// "Error binding: {exception}\n{traceback}" of an exception raised by a call into Python; the
// binding layer's "Error binding: {exception}" alone when the traceback cannot be formatted.
std::string failed_call_text(nb::python_error& e) {
    const std::string source = exception_text(e);
    try {
        nb::object format = nb::module_::import_("traceback").attr("format_exception");
        nb::object lines = parked_at_exit([&] { return format(e.value()); });
        std::string stack;
        for (nb::handle line : lines) stack += message_text(line);
        return BindingsError::stack_binding(source, stack).message();
    } catch (nb::python_error& failed) {
        return BindingsError::binding(exception_text(failed)).message();
    } catch (const nb::cast_error&) {
        return BindingsError::binding(source).message();
    }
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

// The package's pickling function `name` over dill; throws with the Python exception's text when
// dill (or the function) cannot be imported.
template <class Fail>
nb::object dill_function(const char* name, Fail&& fail) {
    try {
        nb::module_::import_("dill");
        return nb::module_::import_("kelvara._pickling").attr(name);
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
