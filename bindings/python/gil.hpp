// Letting the interpreter's lock go and calling Python code on a thread that the interpreter's exit
// may end.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace kelvara::py {

// A thread that asks for the GIL while the interpreter finalises (a daemon thread still inside a
// call of the module when the program ends) is ended by CPython where it asks: it unwinds the
// thread's stack (pthread_exit), through the module's C++ frames, whose destructors would then
// use the interpreter without the GIL and whose frames that may not throw would abort the process.
// Such a thread is parked instead where it was ended, before any C++ frame unwinds: it waits with
// every signal blocked, holding nothing of the interpreter, until the process ends with its own
// status.
[[noreturn]] void park_thread() noexcept;

// `call()`: a call of the C API that may run Python code (which lets the GIL go now and then and takes
// it back). Nothing with a destructor may stand between it and this frame: a thread ended inside it
// is parked here. Any other exception goes on.
template <class Call>
decltype(auto) parked_at_exit(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

// The calls of the C API through which the module runs Python code it does not own (a conversion
// protocol such as __index__, __float__ or __str__, an iterator, an attribute, isinstance of an ABC,
// an import): each is parked at exit as parked_at_exit says, so a thread ended inside that code
// never unwinds through the module's frames. A conversion calls Python code through these (or
// through parked_at_exit) alone. They return what the C API returns (null or -1 with the Python
// error set when the code fails).
namespace pycode {

inline PyObject* index(PyObject* value) {
    return parked_at_exit([value] { return PyNumber_Index(value); });
}
inline double as_double(PyObject* value) {
    return parked_at_exit([value] { return PyFloat_AsDouble(value); });
}
inline PyObject* str(PyObject* value) {
    return parked_at_exit([value] { return PyObject_Str(value); });
}
inline PyObject* repr(PyObject* value) {
    return parked_at_exit([value] { return PyObject_Repr(value); });
}
inline Py_ssize_t length(PyObject* value) {
    return parked_at_exit([value] { return PyObject_Length(value); });
}
inline PyObject* iter(PyObject* value) {
    return parked_at_exit([value] { return PyObject_GetIter(value); });
}
inline PyObject* next(PyObject* iterator) {
    return parked_at_exit([iterator] { return PyIter_Next(iterator); });
}
inline PyObject* fast(PyObject* value, const char* message) {
    return parked_at_exit([value, message] { return PySequence_Fast(value, message); });
}
inline PyObject* attr(PyObject* value, const char* name) {
    return parked_at_exit([value, name] { return PyObject_GetAttrString(value, name); });
}
inline int is_instance(PyObject* value, PyObject* cls) {
    return parked_at_exit([value, cls] { return PyObject_IsInstance(value, cls); });
}
inline PyObject* items(PyObject* mapping) {
    return parked_at_exit([mapping] { return PyMapping_Items(mapping); });
}
inline PyObject* keys(PyObject* mapping) {
    return parked_at_exit([mapping] { return PyMapping_Keys(mapping); });
}
inline PyObject* values(PyObject* mapping) {
    return parked_at_exit([mapping] { return PyMapping_Values(mapping); });
}
inline PyObject* call(PyObject* callable) {
    return parked_at_exit([callable] { return PyObject_CallNoArgs(callable); });
}
inline PyObject* call(PyObject* callable, PyObject* argument) {
    return parked_at_exit([callable, argument] { return PyObject_CallOneArg(callable, argument); });
}
inline PyObject* import(const char* name) {
    return parked_at_exit([name] { return PyImport_ImportModule(name); });
}

// `module`.`name`, the module imported.
inline PyObject* module_attr(const char* module, const char* name) {
    PyObject* imported = import(module);
    if (!imported) return nullptr;
    PyObject* value = attr(imported, name);
    Py_DECREF(imported);
    return value;
}

// atexit.register(`callback`): 0, or -1 with the Python error set.
inline int at_exit(PyObject* callback) {
    PyObject* register_ = module_attr("atexit", "register");
    if (!register_) return -1;
    PyObject* out = call(register_, callback);
    Py_DECREF(register_);
    if (!out) return -1;
    Py_DECREF(out);
    return 0;
}

}  // namespace pycode

// Takes the GIL for its lifetime (as nb::gil_scoped_acquire: at once when the thread holds it), for
// code that the engine calls. Left by an unwinding without the GIL (a thread the interpreter's exit
// ended in a call that no parked_at_exit guards), it parks the thread there instead of giving the
// GIL back, which would abort the process.
class GilAcquire {
public:
    GilAcquire() noexcept : state_(parked_at_exit([] { return PyGILState_Ensure(); })) {}
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets the GIL go for its lifetime (other Python threads run meanwhile) and takes it back at its
// end, on the thread that holds it when made; a thread ended as it takes it back is parked.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kelvara::py
