/*
 * Turns the Python arguments of the statistics functions into C++ values, and their results back
 * into Python objects. bind_arguments places each vectorcall argument into a slot by position or
 * keyword name. to_values, to_number and to_count then convert single slots, with to_values
 * picking a path by the object's type: an exact list, an exact tuple, a buffer of doubles, or else
 * plain iteration. A Sequence either borrows an exporter's buffer, holding it until destruction,
 * or owns a vector, so its span must be re-pointed when moved. Every failure leaves a Python error
 * set and throws nb::python_error, which guarded later restores.
 */
#include "bindings/python/statistics/frame.hpp"
#include "bindings/python/utf8_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bindings/python/error_py.hpp"
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/gil.hpp"

namespace kelvara::py::stats {

namespace {

// Sets the error text and throws, so the caller unwinds to guarded, which restores the pending
// TypeError.
[[noreturn]] void type_error(const std::string& message) {
    set_error_text(PyExc_TypeError, message);
    throw nb::python_error();
}

// For failures where a C API call has already set the Python error; the error is left exactly as
// it was.
[[noreturn]] void raise_set() { throw nb::python_error(); }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// A complex number (Python's, or one of numpy's complex scalars, which would convert with a warning
// and without their imaginary part) is no real number.
bool is_complex(PyObject* item) {
    // Matching numpy's complex scalars by type-name prefix avoids importing numpy to get their
    // types.
    return PyComplex_Check(item) || std::string_view(Py_TYPE(item)->tp_name).starts_with("numpy.complex");
}

double element(PyObject* item) {
    // Exact floats skip the conversion call; float subclasses go through as_double like any other
    // object.
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    // Refused before conversion so that a complex value never becomes a real number with its
    // imaginary part dropped.
    if (is_complex(item)) type_error(fmt::format("must be real number, not {}", Py_TYPE(item)->tp_name));
    const double v = pycode::as_double(item);
    // -1.0 is both a valid result and the conversion's error value, so only a set error marks
    // failure.
    if (v == -1.0 && PyErr_Occurred()) raise_set();
    return v;
}

// The exporters whose buffer holds what iterating over them gives: a numpy array (not a subclass,
// which may iterate differently, as masked arrays do), an array.array and a memoryview.
bool reads_as_buffer(PyObject* value) {
    if (PyMemoryView_Check(value)) return true;
    const std::string_view type(Py_TYPE(value)->tp_name);
    // Exact type-name comparison, so subclasses never match and are read by iteration.
    return type == "numpy.ndarray" || type == "array.array";
}

}  // namespace

void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots) {
    // PyVectorcall_NARGS strips the offset flag from nargsf, leaving only the positional count.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    // Example: names {"values"} with two positionals gives "f() takes 1 positional argument but 2
    // were given".
    if (given > names.size()) {
        type_error(fmt::format("{}() takes {} positional argument{} but {} {} given", function, names.size(),
                               names.size() == 1 ? "" : "s", given, given == 1 ? "was" : "were"));
    }
    // Slots must be null on entry (Arguments zero-initialises them), since a null slot later means
    // "not given".
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        // Keyword names arrive as str objects; UTF-8 text lets them be compared with the C-string
        // parameter names.
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) raise_set();
        const std::string_view key_name(text, static_cast<std::size_t>(size));
        std::size_t i = 0;
        while (i < names.size() && key_name != names[i]) ++i;
        if (i == names.size()) type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key_name));
        // A slot already filled, by a positional or by an earlier keyword, makes this a second
        // value.
        if (slots[i]) type_error(fmt::format("{}() got multiple values for argument '{}'", function, key_name));
        // Keyword values follow the positional ones in args, so the k-th keyword's value sits at
        // index given + k.
        slots[i] = args[given + static_cast<std::size_t>(k)];
    }
    std::vector<const char*> missing;
    // Only the first `required` slots are checked; later ones may stay null so the caller applies
    // a default.
    for (std::size_t i = 0; i < required; ++i) {
        if (!slots[i]) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        // Example: both of names {"a", "b"} missing gives "missing 2 required positional
        // arguments: 'a' and 'b'".
        type_error(fmt::format("{}() missing {} required positional argument{}: {}", function, missing.size(),
                               missing.size() == 1 ? "" : "s", quoted_list(missing)));
    }
}

Sequence::Sequence(Sequence&& other) noexcept
    : owned_(std::move(other.owned_)), view_(other.view_), held_(other.held_) {
    // The moved vector no longer backs other.values_, so the span is rebuilt over this object's
    // vector; a held buffer's span points into the exporter's memory and is kept.
    values_ = held_ ? other.values_ : std::span<const double>(owned_);
    // Clearing held_ stops the moved-from object's destructor from releasing the same buffer a
    // second time.
    other.held_ = false;
    other.values_ = {};
}

Sequence::~Sequence() {
    // Only a held view is released; owned values are freed with the vector.
    if (held_) PyBuffer_Release(&view_);
}

bool Sequence::read_buffer(PyObject* value) {
    // Returning false sends every other object to to_values's iteration path.
    if (!reads_as_buffer(value)) return false;
    Py_buffer view;
    // Asking for strides and format accepts non-contiguous layouts and yields the element format
    // to check.
    if (PyObject_GetBuffer(value, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();  // iterating over it reports what is wrong, as it always did
        return false;
    }
    // The buffer protocol treats a null format as unsigned bytes, so "B" stands in, and it then
    // fails the double test below.
    const std::string_view format(view.format ? view.format : "B");
    // A complex numpy array is refused here with its own message; the local view is released
    // before throwing.
    if (format.find('Z') != std::string_view::npos && std::string_view(Py_TYPE(value)->tp_name) == "numpy.ndarray") {
        PyBuffer_Release(&view);
        type_error("must be real numbers, not an array of complex numbers");
    }
    // Only one dimension of native doubles ("d" or "@d") qualifies; any other layout or byte order
    // is left to iteration.
    if (view.ndim != 1 || view.itemsize != sizeof(double) || (format != "d" && format != "@d")) {
        PyBuffer_Release(&view);
        return false;
    }
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides[0];
    const char* base = static_cast<const char*>(view.buf);
    // Contiguous and aligned: the span points straight into the buffer, and view_ keeps it held
    // until the destructor.
    if (stride == static_cast<Py_ssize_t>(sizeof(double)) &&
        reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
        view_ = view;
        held_ = true;
        values_ = std::span<const double>(reinterpret_cast<const double*>(base), n);
        return true;
    }
    // Strided or misaligned data is copied one element at a time with memcpy; signed offsets let a
    // negative stride walk backwards, e.g. stride -8 reads base, base-8, base-16.
    owned_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&owned_[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(double));
    }
    // Once copied, nothing refers to the exporter, so its buffer is released at once.
    PyBuffer_Release(&view);
    values_ = owned_;
    return true;
}

Sequence to_values(PyObject* value) {
    // A str passes the sequence check, so it is refused first.
    if (PyUnicode_Check(value)) type_error("a str is not accepted where a sequence is expected");
    if (!PySequence_Check(value)) {
        type_error(fmt::format("'{}' object cannot be cast as 'Sequence'", type_name_text(nb::handle(value))));
    }
    std::vector<double> out;
    if (PyList_CheckExact(value)) {
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
        // The size is read again at every step: a float conversion may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            // Holding a reference keeps the item alive even if its float conversion removes it
            // from the list.
            nb::object item = nb::borrow(PyList_GET_ITEM(value, i));
            out.push_back(element(item.ptr()));
        }
        return Sequence(std::move(out));
    }
    if (PyTuple_CheckExact(value)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        out.reserve(static_cast<std::size_t>(n));
        // Tuples cannot change size, so their length is read once and their items are used without
        // extra references.
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(element(PyTuple_GET_ITEM(value, i)));
        return Sequence(std::move(out));
    }
    // On success the buffer-backed Sequence is moved out; on failure the empty one is simply
    // destroyed.
    if (Sequence read; read.read_buffer(value)) return read;
    // The length is not trusted for the room it takes: the items are read, then counted against it.
    // A type without a length counts its items alone; a length it has must be one: whatever its
    // __len__ raises (a negative length, one beyond the index range) is the call's error.
    const PySequenceMethods* as_sequence = Py_TYPE(value)->tp_as_sequence;
    const PyMappingMethods* as_mapping = Py_TYPE(value)->tp_as_mapping;
    const bool has_length = (as_sequence && as_sequence->sq_length) || (as_mapping && as_mapping->mp_length);
    // -1 marks a type with no length, which skips the count check after iteration.
    const Py_ssize_t n = has_length ? pycode::length(value) : -1;
    if (has_length && n < 0) raise_set();
    nb::object iterator = nb::steal(pycode::iter(value));
    if (!iterator.is_valid()) raise_set();
    // pycode::next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject* next = pycode::next(iterator.ptr())) {
        nb::object item = nb::steal(next);
        out.push_back(element(item.ptr()));
    }
    if (PyErr_Occurred()) raise_set();
    // Example: a __len__ reporting 3 for a sequence that yields 2 items raises this TypeError.
    if (n >= 0 && out.size() != static_cast<std::size_t>(n)) {
        type_error(fmt::format("the sequence's length ({}) is not the number of its items ({})", n, out.size()));
    }
    return Sequence(std::move(out));
}

double to_number(PyObject* value) { return element(value); }

std::uint64_t to_count(PyObject* value) {
    nb::object integer;
    // ints and their subclasses, bools included, are used directly; other objects go through
    // pycode::index.
    if (PyLong_Check(value)) {
        integer = nb::borrow(value);
    } else {
        integer = nb::steal(pycode::index(value));
        if (!integer.is_valid()) raise_set();
    }
    // A negative int or one above 2**64-1 raises OverflowError here, which named passes on
    // unchanged since it renames TypeErrors only.
    const unsigned long long v = PyLong_AsUnsignedLongLong(integer.ptr());
    // The all-ones value is also a valid count, so only a set error marks failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_set();
    return v;
}

void rename_type_error(const char* name) {
    PyObject* type = nullptr;
    PyObject* first = nullptr;
    PyObject* traceback = nullptr;
    // PyErr_Fetch hands over the three references and clears the error; normalising makes the
    // value an exception instance.
    PyErr_Fetch(&type, &first, &traceback);
    PyErr_NormalizeException(&type, &first, &traceback);
    nb::object replaced = nb::steal(first);
    // The old type and traceback are dropped, so the new error carries no traceback from the
    // replaced one.
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    nb::object text = nb::steal(pycode::str(replaced.ptr()));
    if (!text.is_valid()) raise_set();
    const char* reason = PyUnicode_AsUTF8(text.ptr());
    if (!reason) raise_set();
    // Example: name "values" and reason "must be real number, not str" give "argument 'values':
    // must be real number, not str".
    const std::string message = fmt::format("argument '{}': {}", name, reason);
    nb::object error = nb::steal(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
    if (!error.is_valid()) raise_set();
    // The new error takes over the cause of the one it replaces.
    PyException_SetCause(error.ptr(), PyException_GetCause(replaced.ptr()));
    // Leaves the new TypeError set; named then throws nb::python_error to carry it to guarded.
    PyErr_SetObject(PyExc_TypeError, error.ptr());
}

PyObject* float_to_py(double value) {
    // Returns a new reference that the caller owns.
    PyObject* out = PyFloat_FromDouble(value);
    if (!out) raise_set();
    return out;
}

PyObject* tuple_to_py(std::vector<nb::object> items) {
    // If the tuple cannot be made, the vector still owns every item and releases them as it
    // unwinds.
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!tuple) raise_set();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyTuple_SET_ITEM takes over the reference, so each object is released from its
        // nb::object first.
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release().ptr());
    }
    return tuple;
}

void add_functions(nb::module_& module, PyMethodDef* defs) {
    nb::object module_name = nb::getattr(module, "__name__");
    // Walks the table until the sentinel entry, whose name is null.
    for (PyMethodDef* def = defs; def->ml_name; ++def) {
        // The module becomes each function's self, and its name becomes the function's module.
        nb::object fn = nb::steal(PyCFunction_NewEx(def, module.ptr(), module_name.ptr()));
        if (!fn.is_valid()) raise_set();
        models::add_to_all(module, def->ml_name, fn);
    }
}

}  // namespace kelvara::py::stats
