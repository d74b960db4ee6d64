#include "bindings/python/error_py.hpp"

#include <array>
#include <utility>

#include "bindings/python/gil.hpp"

namespace kelvara::py {

namespace {

std::array<PyObject*, kBindingsErrorKinds> g_classes{};
PyObject* g_internal = nullptr;
thread_local PyObject* g_interrupt = nullptr;  // owned; on the thread whose Python code raised it

PyObject* new_class(std::string_view name, PyObject* base) {
    std::string qualified = "kelvara.";
    qualified += name;
    PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
    if (!cls) {
        PyErr_Clear();
        throw InternalFailure("Failed to initialize new exception type.");
    }
    return cls;  // kept for the life of the process
}

// Owns one reference; releases it at scope end.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() { Py_XDECREF(p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

// The UTF-8 form of the str `text`, characters without one (a lone surrogate) written as escapes.
std::string escaped_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    Ref bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes.p) {
        PyErr_Clear();
        return "<str() failed>";
    }
    return std::string(PyBytes_AS_STRING(bytes.p), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.p)));
}

std::string take_current_error_text() {
    PyObject* raised = nullptr;
    PyObject* type = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &raised, &tb);
    PyErr_NormalizeException(&type, &raised, &tb);
    Ref t(type), v(raised), b(tb);
    if (raised && tb) PyException_SetTraceback(raised, tb);
    keep_interrupt(raised);
    return raised ? py_exception_text(raised) : std::string("<unknown error>");
}

}  // namespace

PyObject* exception_class(BindingsErrorKind kind) {
    auto& cell = g_classes[static_cast<std::size_t>(kind)];
    if (!cell) cell = new_class(exception_class_name(kind), PyExc_Exception);
    return cell;
}

PyObject* internal_failure_class() {
    if (!g_internal) g_internal = new_class("InternalError", PyExc_BaseException);
    return g_internal;
}

void keep_interrupt(PyObject* exc) {
    if (!exc || g_interrupt || !PyExceptionInstance_Check(exc)) return;
    if (PyObject_IsInstance(exc, PyExc_Exception) != 0) return;
    Py_INCREF(exc);
    g_interrupt = exc;
}

void keep_interrupt_of_chain(PyObject* exc) {
    Ref link(Py_XNewRef(exc));
    for (int depth = 0; depth < 64 && link.p && PyExceptionInstance_Check(link.p); ++depth) {
        if (PyObject_IsInstance(link.p, PyExc_Exception) == 0) {
            keep_interrupt(link.p);
            return;
        }
        PyObject* context = PyException_GetContext(link.p);  // a new reference, or none
        Py_DECREF(std::exchange(link.p, context));
    }
}

bool interrupt_kept() { return g_interrupt != nullptr; }

bool restore_interrupt() {
    if (!g_interrupt) return false;
    PyObject* exc = std::exchange(g_interrupt, nullptr);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));  // takes the three references
    return true;
}

std::string user_message(std::string_view text) {
    if (ends_with_traceback(text)) return std::string(text);
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    return std::string(text);
}

void set_error_text(PyObject* type, std::string_view text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return;  // the decoding's own error (memory) is raised instead
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void set_python_error(const BindingsError& error) {
    if (restore_interrupt()) return;
    set_error_text(exception_class(error.kind()), error.is_report() ? error.message() : user_message(error.message()));
}

void set_python_error(const InternalFailure& failure) {
    if (restore_interrupt()) return;
    set_error_text(internal_failure_class(), user_message(failure.what()));
}

std::string py_exception_text(PyObject* exc) {
    std::string out;
    Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
    const char* name = qualname.p ? PyUnicode_AsUTF8(qualname.p) : nullptr;
    if (!name) {
        PyErr_Clear();
        name = Py_TYPE(exc)->tp_name;
    }
    out = name;
    Ref str(pycode::str(exc));
    if (!str.p) {
        PyErr_Clear();
        return out + ": <exception str() failed>";
    }
    // Characters without a UTF-8 form (a lone surrogate) are written as escapes.
    return out + ": " + escaped_utf8(str.p);
}

BindingsError format_py_traceback(PyObject* exc) {
    Ref module(pycode::import("traceback"));
    if (!module.p) return BindingsError::binding(take_current_error_text());
    Ref fn(pycode::attr(module.p, "format_exception"));
    if (!fn.p) return BindingsError::binding(take_current_error_text());
    Ref lines(parked_at_exit([&] { return PyObject_CallOneArg(fn.p, exc); }));
    if (!lines.p) return BindingsError::binding(take_current_error_text());

    // Python itself turns the result into a list and joins the texts, so a result of another
    // shape fails with Python's own error (not iterable, an element that is no str). A str would
    // join as its own characters: it is no list of lines and is refused.
    if (PyUnicode_Check(lines.p)) {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of str, got 'str'");
        return BindingsError::binding(take_current_error_text());
    }
    Ref list(PySequence_List(lines.p));
    if (!list.p) return BindingsError::binding(take_current_error_text());
    Ref separator(PyUnicode_FromStringAndSize("", 0));
    if (!separator.p) return BindingsError::binding(take_current_error_text());
    Ref joined(PyUnicode_Join(separator.p, list.p));
    if (!joined.p) return BindingsError::binding(take_current_error_text());
    const std::string stack = escaped_utf8(joined.p);
    return BindingsError::stack_binding(py_exception_text(exc), stack);
}

}  // namespace kelvara::py
