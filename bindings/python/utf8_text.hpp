// The UTF-8 forms of Python texts.
//
// A Python str may hold a lone surrogate ("\ud800"), which has no UTF-8 form: nanobind's
// `str::c_str()` then returns NULL, with a UnicodeEncodeError pending but not raised. Every place
// that reads the bytes of a Python text goes through `utf8`, which raises that error; a text that
// only goes into a message goes through `message_text`, which writes such characters as escapes.
#pragma once

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/python/gil.hpp"

namespace kelvara::py {

// The UTF-8 bytes of `text` (what `str::c_str()` points to, with its length, so that a NUL inside
// the text is kept), valid while `text` lives. Raises the pending Python error (UnicodeEncodeError)
// when the text has no UTF-8 form.
inline std::string_view utf8(const nanobind::str& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nanobind::python_error();
    return {data, static_cast<std::size_t>(size)};
}

// str(value) for a message: UTF-8, with the characters that have no UTF-8 form written as
// backslash escapes ("\ud800"). Never raises: when str() itself fails, its error is cleared and
// the text is "<str() failed>".
inline std::string message_text(nanobind::handle value) {
    PyObject* text = PyUnicode_Check(value.ptr()) ? Py_NewRef(value.ptr()) : pycode::str(value.ptr());
    if (!text) {
        PyErr_Clear();
        return "<str() failed>";
    }
    nanobind::object owned = nanobind::steal(text);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    nanobind::object bytes = nanobind::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return "<str() failed>";
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// repr(object) for a message, or `failed` ("<repr failed>" unless given; its error cleared) when
// repr() fails or its text has no UTF-8 form.
inline std::string repr_text(nanobind::handle object, std::string_view failed = "<repr failed>") {
    PyObject* r = pycode::repr(object.ptr());
    if (!r) {
        PyErr_Clear();
        return std::string(failed);
    }
    nanobind::object owned = nanobind::steal(r);
    const char* text = PyUnicode_AsUTF8(r);
    if (!text) {
        PyErr_Clear();
        return std::string(failed);
    }
    return text;
}

// The debug text of a Python object held by the engine: "Py(0x7f…)", its address in lowercase
// hexadecimal. Reads nothing of the object (no user code runs, no GIL needed), so its size does not
// depend on what the object holds.
inline std::string py_debug(nanobind::handle object) {
    char digits[2 * sizeof(std::uintptr_t)];
    const auto address = reinterpret_cast<std::uintptr_t>(object.ptr());
    const auto end = std::to_chars(digits, digits + sizeof digits, address, 16).ptr;
    return "Py(0x" + std::string(digits, end) + ")";
}

// The name of `value`'s type for a message, as the interpreter's own messages write it: the type's
// name without its module ('OrderedDict', 'Meta', 'Wallet'), as `message_text` writes it. A class
// given as a value is a "type" (the binding library's metaclass never shows), or an instance of its
// own metaclass ('ABCMeta').
inline std::string type_name_text(nanobind::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (PyType_Check(value.ptr()) && (type == &PyType_Type || nanobind::type_check(value))) return "type";
    nanobind::object name = nanobind::steal(PyType_GetName(type));
    if (!name.is_valid()) {
        PyErr_Clear();
        return type->tp_name;
    }
    return message_text(name);
}

// The class of `value` named where it is found ("module.Name"; the bare name for builtins, and
// `kelvara.Name` for the module's own classes), for texts that tell a user which class is meant.
inline std::string qualified_type_name_text(nanobind::handle value) {
    nanobind::str name = nanobind::type_name(value.type());
    if (!name.is_valid()) {
        PyErr_Clear();
        return Py_TYPE(value.ptr())->tp_name;
    }
    std::string text = message_text(name);
    constexpr std::string_view kBuiltins = "builtins.";
    constexpr std::string_view kNative = "kelvara.kelvara.";
    if (text.starts_with(kBuiltins)) return text.substr(kBuiltins.size());
    if (text.starts_with(kNative)) return "kelvara." + text.substr(kNative.size());
    return text;
}

}  // namespace kelvara::py
