// The frame of the statistics functions (kelvara.calibration, kelvara.mc_stats,
// kelvara.risk_metrics): module-level functions with the interpreter's fast calling convention,
// whose arguments are bound by name, converted into vectors of doubles and plain numbers, handed to
// one library operation, and whose results go back as floats, lists, tuples and dicts.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "bindings/python/gil.hpp"

namespace kelvara::py::stats {

namespace nb = nanobind;

// A function's parameters: names in order, the first `required` of them without a default.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required = N;
};

// Binds positional and keyword arguments to the parameters (slot i: the argument of parameter i,
// null when omitted). Raises the binding layer's TypeError naming the function for a missing
// required argument, too many positional arguments, an unexpected keyword or an argument given
// twice. Throws nb::python_error.
void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots);

// A sequence argument as the doubles it holds, for the length of one call. A one-dimensional
// buffer of native doubles (a float64 numpy array, an array.array('d'), a memoryview of doubles)
// is read in place when it is contiguous and aligned, its buffer held until the call returns so
// that nothing can resize it meanwhile; a strided one is copied from the buffer; anything else is
// read by iteration into an owned vector.
class Sequence {
public:
    Sequence() = default;
    explicit Sequence(std::vector<double> owned) : owned_(std::move(owned)), values_(owned_) {}
    Sequence(Sequence&& other) noexcept;
    Sequence& operator=(Sequence&&) = delete;
    ~Sequence();

    std::span<const double> values() const { return values_; }
    operator std::span<const double>() const { return values_; }

    // Reads `value` through its buffer when it is one of the exporters above with one dimension of
    // native doubles; false (nothing read, no error set) otherwise.
    bool read_buffer(PyObject* value);

private:
    std::vector<double> owned_;
    Py_buffer view_{};
    bool held_ = false;
    std::span<const double> values_;
};

// The conversions; each throws nb::python_error.
// A sequence of numbers: anything that passes the interpreter's sequence check but a str, read in
// iteration order (lists, tuples and one-dimensional buffers of doubles read directly), with the
// values an iteration gives.
Sequence to_values(PyObject* value);
// A float, an int, a bool or any object with a float or index conversion.
double to_number(PyObject* value);
// An int (or anything with an index conversion) in the unsigned 64-bit range; a float is refused.
std::uint64_t to_count(PyObject* value);

// Replaces the TypeError set by a new TypeError "argument '{name}': {message}" that keeps its cause.
void rename_type_error(const char* name);
// Runs `convert`; a TypeError is raised again under the parameter's name, other errors pass
// unchanged.
template <class F>
auto named(const char* name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        e.restore();
        rename_type_error(name);
        throw nb::python_error();
    }
}

// The bound arguments of one call, converted on demand in the order the body asks for them.
template <std::size_t N>
class Arguments {
public:
    Arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) : sig_(sig) {
        bind_arguments(sig.function, sig.names, sig.required, args, nargsf, kwnames, slots_);
    }
    Sequence values(std::size_t i) const {
        return named(sig_.names[i], [&] { return to_values(slots_[i]); });
    }
    double number(std::size_t i) const {
        return named(sig_.names[i], [&] { return to_number(slots_[i]); });
    }
    // The default when the argument was omitted (an explicit None is converted, and refused).
    double number(std::size_t i, double fallback) const { return slots_[i] ? number(i) : fallback; }
    std::uint64_t count(std::size_t i) const {
        return named(sig_.names[i], [&] { return to_count(slots_[i]); });
    }

private:
    const Signature<N>& sig_;
    std::array<PyObject*, N> slots_{};
};

// ---- results ----
PyObject* float_to_py(double value);
PyObject* tuple_to_py(std::vector<nb::object> items);

// A list of at most n floats made without an intermediate vector: `fill` writes the values into a
// span over the new list's own item storage (a pointer and a double being the same size) and
// returns how many it wrote; each is then replaced in place by its float object and the list cut
// to that length. The list is kept from the garbage collector's view until it holds objects only.
template <class Fill>
PyObject* list_filled(std::size_t n, Fill&& fill) {
    static_assert(sizeof(PyObject*) == sizeof(double));
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list.is_valid()) throw nb::python_error();
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    PyObject_GC_UnTrack(list.ptr());
    std::size_t count = 0;
    std::size_t made = 0;
    try {
        count = fill(std::span<double>(reinterpret_cast<double*>(items), n));
        for (; made < count; ++made) {
            double x;
            std::memcpy(&x, &items[made], sizeof x);
            PyObject* f = PyFloat_FromDouble(x);
            if (!f) throw nb::python_error();
            items[made] = f;
        }
    } catch (...) {
        std::fill(items + made, items + n, nullptr);
        PyObject_GC_Track(list.ptr());
        throw;
    }
    std::fill(items + count, items + n, nullptr);
    PyObject_GC_Track(list.ptr());
    if (count < n && PyList_SetSlice(list.ptr(), static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(n),
                                     nullptr) != 0) {
        throw nb::python_error();
    }
    return list.release().ptr();
}

// Runs the body of a function: its result, or null with the Python error set.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        park_thread();  // ended by the interpreter's exit in Python code that no guard surrounds
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// The fast calling convention with keywords.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyMethodDef function_def(const char* name, FastFunction fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc};
}

// Adds every function of `defs` (terminated by an entry without name), in order, to `module`
// and its __all__. The definitions must outlive the module.
void add_functions(nb::module_& module, PyMethodDef* defs);

}  // namespace kelvara::py::stats
