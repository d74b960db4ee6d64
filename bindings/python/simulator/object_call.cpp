/*
 * Turns the engine's calls into Python method calls, and Python failures back into BindingsError
 * values. Method names are interned once into a static table, and call_method passes them to
 * vectorcall. take_exception pulls the pending error out of the interpreter, and the take_*,
 * stack_error and binding_error helpers build on it. The file also keeps the list of spare
 * call-object slots, which is emptied once at exit, and the destructor that ends a call's
 * lendings.
 */
#include "bindings/python/simulator/object_call.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "support/invariant.hpp"

namespace kelvara::py {

// Indexed by Method's value, so the nine names must stay in the enum's order: Method::Id is 3,
// which gives "id".
PyObject* method_name(Method m) {
    static constexpr std::array<const char*, 9> kNames = {"observe", "describe", "register", "id", "next",
                                                          "consume", "initialize", "execute_tx", "build_tx_payload"};
    static std::array<PyObject*, 9> cells{};
    const auto i = static_cast<std::size_t>(m);
    if (!cells[i]) {
        // On failure the cell stays null, so the next call tries again.
        cells[i] = PyUnicode_InternFromString(kNames[i]);  // kept for the life of the process
        if (!cells[i]) raise_current();
    }
    return cells[i];
}

nb::object take_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // Fetching clears the error indicator. Normalising turns the value into an exception instance,
    // and the traceback is attached to it so later formatting still finds it.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!value) return nb::none();
    keep_interrupt(value);
    return nb::steal(value);
}

BindingsError take_stack_error() {
    nb::object exc = take_exception();
    return format_py_traceback(exc.ptr());
}

BindingsError take_binding_error() {
    nb::object exc = take_exception();
    return BindingsError::binding(py_exception_text(exc.ptr()));
}

BindingsError stack_error(nb::python_error& e) {
    // Puts the caught error back into the interpreter, so it goes down the same path as a pending
    // one.
    e.restore();
    return take_stack_error();
}

BindingsError binding_error(nb::python_error& e) {
    e.restore();
    nb::object exc = take_exception();
    return BindingsError::binding(py_exception_text(exc.ptr()));
}

std::optional<BindingsError> check_callable_attrs(nb::handle object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        PyObject* attr = pycode::attr(object.ptr(), name);
        if (!attr) {
            nb::object exc = take_exception();
            return BindingsError::binding(py_exception_text(exc.ptr()));
        }
        const bool callable = PyCallable_Check(attr) != 0;
        Py_DECREF(attr);
        if (!callable) return BindingsError::attr_not_callable(name);
    }
    return std::nullopt;
}

std::string call_id(nb::handle object) {
    // id() is called with no arguments and its result passed through str(), so an id of 7 gives
    // "7".
    PyObject* result = call_method(object, Method::Id, {});
    if (!result) throw take_stack_error();
    nb::object owned = nb::steal(result);
    PyObject* text = pycode::str(result);
    if (!text) {
        nb::object exc = take_exception();
        throw BindingsError::binding(py_exception_text(exc.ptr()));
    }
    nb::object owned_text = nb::steal(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        nb::object exc = take_exception();
        throw BindingsError::binding(py_exception_text(exc.ptr()));
    }
    return std::string(data, static_cast<std::size_t>(size));
}

PyObject* call_method(nb::handle object, Method m, std::initializer_list<PyObject*> args) {
    // One free slot in front of the arguments lets the interpreter bind the method in place.
    std::array<PyObject*, 5> slots{};
    if (args.size() > 3) throw InternalFailure("too many arguments for a bound method");
    slots[1] = object.ptr();
    std::size_t n = 2;
    for (PyObject* a : args) slots[n++] = a;
    PyObject* name = method_name(m);
    return parked_at_exit([&] {
        return PyObject_VectorcallMethod(name, slots.data() + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    });
}

int visit_bound_objects(const sim::Protocol& protocol, visitproc visit, void* arg) {
    // Only Python-bound protocols hold an object; Py_VISIT returns early with the visitor's
    // nonzero result.
    if (const auto* binding = protocol.as<ProtocolBinding>()) Py_VISIT(binding->py_object().ptr());
    return 0;
}

int visit_bound_objects(const sim::TxGenerator& generator, visitproc visit, void* arg) {
    if (const auto* binding = generator.as<TxGeneratorBinding>()) Py_VISIT(binding->py_object().ptr());
    return 0;
}

namespace {

struct Spares {
    std::vector<PyObject**> slots;
};

Spares& spares() {
    static Spares* all = new Spares();  // kept for the life of the process
    return *all;
}

}  // namespace

namespace detail {

void track_spare(PyObject** slot) { spares().slots.push_back(slot); }

}  // namespace detail

void release_spare_call_objects() {
    Spares& all = spares();
    // Set before the slots are emptied, so a CallObject destroyed during or after this no longer
    // parks its object in a slot.
    detail::spares_released = true;
    for (PyObject** slot : all.slots) {
        // The slot is cleared before the reference is dropped, so a finaliser run by the decrement
        // finds it empty.
        PyObject* spare = std::exchange(*slot, nullptr);
        Py_XDECREF(spare);
    }
}

void CallLendings::too_many() { throw InternalFailure("too many lendings for one call"); }

CallLendings::~CallLendings() {
    // Only the first count_ slots hold a guard. Each is ended and destroyed even when ending it
    // throws InvariantViolation.
    for (std::size_t i = 0; i < count_; ++i) {
        try {
            slots_[i].guard.end();
        } catch (const InvariantViolation&) {
            // ended for every later access all the same; an access still in progress on another
            // thread cannot exist while the GIL is held here
        }
        std::destroy_at(&slots_[i].guard);
    }
}

}  // namespace kelvara::py
