/*
 * Turns a Python object into a record::Value tree by recursive descent. `convert` tests the
 * object's type in a fixed order and recurses into map values and sequence items, raising the
 * depth by one at each level. `is_mapping` decides which objects become maps.
 */
#include "config/py_value.hpp"

#include <fmt/format.h>

#include "class_support.hpp"
#include "error.hpp"
#include "record/json.hpp"

namespace kelvara::py {

namespace {

// Imported on first call and held in a static for the life of the process.
nb::handle mapping_type() {
    static nb::object type = nb::module_::import_("collections.abc").attr("Mapping");
    return type;
}

std::string python_type_name(nb::handle value) { return type_name_text(value); }

record::Value convert(nb::handle value, std::size_t depth) {
    // Depth starts at 0 for the top object, so nesting beyond kJsonMaxDepth levels fails instead
    // of recursing further.
    if (depth > record::kJsonMaxDepth) throw BindingsError::py_convert("recursion limit exceeded");
    PyObject* o = value.ptr();
    if (o == Py_None) return record::Value::null();
    // A bool is also an int, so it must be tested before PyLong_Check or True would become the
    // integer 1.
    if (PyBool_Check(o)) return record::Value::boolean(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        // A nonzero `overflow` means the value is outside the 64-bit range; -1 with an error set
        // means the conversion itself raised.
        const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (small == -1 && PyErr_Occurred()) raise_current();
            return record::Value::integer(static_cast<std::int64_t>(small));
        }
        // Wider integers through their text, kept exact up to 128 bits.
        nb::str text = nb::str(value);
        const std::string_view digits = utf8(text);
        auto parsed = record::parse_json(digits);
        if (!parsed || !parsed->is_integer()) throw BindingsError::py_convert(fmt::format("integer {} is too large", digits));
        return *parsed;
    }
    if (PyFloat_Check(o)) return record::Value::floating(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) return record::Value::string(to_text(value));
    if (PyObject_IsInstance(o, decimal_class().ptr()) == 1) return record::Value::string(std::string(utf8(nb::str(value))));
    // Mappings are tested before sequences, so a Mapping that also passes PySequence_Check becomes
    // a map.
    if (is_mapping(value)) {
        record::Value out = record::Value::map();
        nb::object items = nb::steal(PyMapping_Items(o));
        if (!items.is_valid()) raise_current();
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            if (!PyUnicode_Check(key.ptr())) throw BindingsError::py_convert("dict keys must have type str");
            out.insert(to_text(key), convert(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1));
        }
        return out;
    }
    // bytes and bytearray pass PySequence_Check but are excluded here, so they end as "unsupported
    // type".
    const bool sequence = PySequence_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o);
    if (sequence || PyAnySet_Check(o)) {
        record::Value out = record::Value::sequence();
        nb::object iterator = nb::steal(PyObject_GetIter(o));
        if (!iterator.is_valid()) raise_current();
        while (nb::object item = nb::steal(PyIter_Next(iterator.ptr()))) out.push(convert(item, depth + 1));
        // PyIter_Next returns null both at the end and on an error; only a set error tells them
        // apart.
        if (PyErr_Occurred()) raise_current();
        return out;
    }
    throw BindingsError::py_convert(fmt::format("unsupported type: {}", python_type_name(value)));
}

}  // namespace

bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    const int r = PyObject_IsInstance(value.ptr(), mapping_type().ptr());
    // A negative result means the isinstance check itself raised.
    if (r < 0) raise_current();
    return r == 1;
}

record::Value py_to_value(nb::handle value) { return convert(value, 0); }

}  // namespace kelvara::py
