/*
 * Converts Python objects into record::Value trees through one recursive reader, `read`, steered
 * by a PyValuePolicy. `read` checks depth, takes None, bool, int, list or tuple, dict, str and
 * float itself, and hands everything else to `read_other`, which applies the policy's bytes,
 * Decimal and container rules. Containers recurse back into `read` at depth + 1 through
 * `read_items` and `mapping_to_value`/`insert_entry`. Failures of the value's own Python code go
 * through `code_failed`; every other refusal is thrown by `refuse` as a py_convert BindingsError
 * carrying the policy's text.
 */
#include "bindings/python/py_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/first_use.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/utf8_text.hpp"
#include "record/json.hpp"
#include "record/read_error.hpp"

namespace kelvara::py {

namespace {

using Policy = PyValuePolicy;

[[noreturn]] void refuse(std::string_view text) { throw BindingsError::py_convert(text); }

// The exception set by the value's own code, raised or reported as the policy says.
[[noreturn]] void code_failed(const Policy& p) {
    // With `Report`, the pending Python exception is taken and its text becomes the refusal text,
    // so the caller sees a BindingsError rather than the original exception.
    if (p.code_failures == Policy::CodeFailures::Raise) raise_current();
    nb::object exc = take_exception();
    refuse(py_exception_text(exc.ptr()));
}

// collections.abc.Sequence and Mapping.
constinit ModuleAttr g_abc_sequence("collections.abc", "Sequence");
constinit ModuleAttr g_abc_mapping("collections.abc", "Mapping");

// isinstance(value, type), a failing check counting as no.
bool quiet_instance(PyObject* value, PyObject* type) {
    // pycode::is_instance gives -1 on error; the error is cleared so that no pending exception is
    // left behind for later API calls.
    const int r = pycode::is_instance(value, type);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// Declared ahead because the container readers below call back into `read` for each item.
record::Value read(nb::handle value, const Policy& p, int depth);

[[noreturn]] __attribute__((noinline)) void refuse_wide(nb::handle value, const Policy& p, std::string_view text) {
    refuse(p.too_wide(value, text));
}

// Reached only when PyLong_AsLongLongAndOverflow reported overflow: +1 above 2**63 - 1, -1 below
// -2**63. With JsonText, 2**64 - 1 is turned into the text "18446744073709551615" and taken if the
// JSON reader parses it as an integer; anything it cannot parse is refused with those digits as
// the text.
record::Value wide_int(nb::handle value, int overflow, const Policy& p) {
    if (p.wide_ints == Policy::WideInts::JsonText) {
        PyObject* shown = pycode::str(value.ptr());
        if (!shown) raise_current();
        const nb::str text = nb::steal<nb::str>(shown);
        const std::string_view digits = utf8(text);
        auto parsed = record::parse_json(digits);
        if (!parsed || !parsed->is_integer()) refuse_wide(value, p, digits);
        return *parsed;
    }
    // Only positive overflow can fit unsigned: for example, 2**63 = 9223372036854775808 is taken,
    // while 2**64 raises, is cleared and is refused below with empty text.
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
        // 2**64 - 1 also comes back as all ones, so only a pending error marks a failure.
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return record::Value::integer(static_cast<std::uint64_t>(u));
        }
        PyErr_Clear();
    }
    // Values below -2**63, and values above 2**64 - 1 under Unsigned64.
    refuse_wide(value, p, {});
}

// A list, tuple, set or other iterable, item by item. An exact list or tuple is read by index (its
// length read again at each step, as its iterator does); a `Layout` policy copies a subclass to a
// list first; others take the object's iterator.
record::Value read_items(nb::handle value, const Policy& p, int depth) {
    record::Value out = record::Value::sequence();
    // Held: reading an item may run Python code, which could drop the container elsewhere.
    nb::object seq = nb::borrow(value);
    PyObject* o = seq.ptr();
    const bool exact_list = PyList_CheckExact(o);
    // Under `Layout`, this function is reached only for lists and tuples, since `read_other`
    // passes no containers on; any list or tuple that is not exact is therefore a subclass, and it
    // is copied.
    if (exact_list || PyTuple_CheckExact(o) || p.containers == Policy::Containers::Layout) {
        if (!exact_list && !PyTuple_CheckExact(o)) {
            seq = nb::steal(pycode::fast(o, "expected a sequence"));
            if (!seq.is_valid()) code_failed(p);
            o = seq.ptr();
        }
        // The size is re-read at every step because reading an item may run code that shrinks the
        // list; the item is borrowed so that it stays alive while it is read even if the list
        // drops it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(o, i));
            out.push(read(item, p, depth + 1));
        }
        return out;
    }
    // This is the path for sets, Sequence instances and other iterables under `Abc` or `Protocol`.
    nb::object iterator = nb::steal(pycode::iter(o));
    if (!iterator.is_valid()) code_failed(p);
    // A null result means either the end of iteration or an error; the PyErr_Occurred check after
    // the loop tells the two apart.
    while (PyObject* item = pycode::next(iterator.ptr())) {
        nb::object owned = nb::steal(item);
        out.push(read(owned, p, depth + 1));
    }
    if (PyErr_Occurred()) code_failed(p);
    return out;
}

using EntrySeen = std::function<void(std::string_view, nb::handle)>;

// One entry of a mapping: the value read before the key's text; `seen` (when given) is shown the
// entry first.
void insert_entry(record::Value& out, PyObject* key, PyObject* value, const Policy& p, int depth,
                  const EntrySeen* seen = nullptr) {
    // A key that is not a str is refused before `seen` is called and before the value is read. The
    // key's text is taken again for the insert.
    if (!PyUnicode_Check(key)) refuse(p.key_not_str(key));
    if (seen) (*seen)(to_text(key), nb::handle(value));
    record::Value read_value = read(value, p, depth + 1);
    out.insert(to_text(key), std::move(read_value));
}

// A dict read in place (`Layout`). Key and value are held while the value is read: that may run
// Python code, which could change the dict.
record::Value read_dict_in_place(nb::handle dict, const Policy& p, int depth, const EntrySeen* seen) {
    record::Value out = record::Value::map();
    nb::object keep = nb::borrow(dict);
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next walks the dict's own storage, so a subclass's overridden items() or __iter__ is
    // never called.
    while (PyDict_Next(dict.ptr(), &pos, &key, &item)) {
        nb::object held_key = nb::borrow(key);
        nb::object held_item = nb::borrow(item);
        insert_entry(out, key, item, p, depth, seen);
    }
    return out;
}

record::Value mapping_to_value(nb::handle mapping, const Policy& p, int depth, const EntrySeen* seen) {
    if (p.containers == Policy::Containers::Layout) return read_dict_in_place(mapping, p, depth, seen);
    record::Value out = record::Value::map();
    nb::object items = nb::steal(pycode::items(mapping.ptr()));  // a list only this reader holds
    if (!items.is_valid()) code_failed(p);
    // Each element of the items() list must be a 2-tuple; the key's type is checked in
    // `insert_entry`.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            // A mapping's own items() that gives no pairs.
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("a mapping's items() must give (key, value) tuples, not '{}'",
                                        type_name_text(pair))
                                .c_str());
            code_failed(p);
        }
        insert_entry(out, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), p, depth, seen);
    }
    return out;
}

}  // namespace

// Unlike the overload with `seen`, this one checks no depth; `read`, which calls it, has already
// checked.
record::Value py_mapping_to_value(nb::handle mapping, const Policy& p, int depth) {
    return mapping_to_value(mapping, p, depth, nullptr);
}

record::Value py_mapping_to_value(nb::handle mapping, const Policy& p, int depth, const EntrySeen& seen) {
    // This is an entry point with a `seen` callback, so it checks the depth limit itself.
    if (depth > p.max_depth) refuse(p.too_deep);
    return mapping_to_value(mapping, p, depth, &seen);
}

namespace {

// Every type after the common ones, in the policy's order.
[[noreturn]] void refuse_unsupported(nb::handle value, const Policy& p) { refuse(p.unsupported(value)); }

// A str never reaches here. Under `Layout`, nothing more is taken, since `read` already handled
// list, tuple and dict, so sets and Decimal-free other types end as unsupported.
record::Value read_other(nb::handle value, const Policy& p, int depth) {
    PyObject* o = value.ptr();
    if (p.bytes_refused && (PyBytes_Check(o) || PyByteArray_Check(o))) refuse(p.bytes_refused(value));
    if (p.decimal_as_text && pycode::is_instance(o, decimal_class().ptr()) == 1) {
        PyObject* shown = pycode::str(o);
        if (!shown) raise_current();
        return record::Value::string(std::string(utf8(nb::steal<nb::str>(shown))));
    }
    switch (p.containers) {
        case Policy::Containers::Layout: break;
        case Policy::Containers::Abc:
            // Sets and Sequence instances are tested before Mapping, so an object registered as
            // both is iterated.
            if (PyAnySet_Check(o) || quiet_instance(o, g_abc_sequence.get())) return read_items(value, p, depth);
            if (quiet_instance(o, g_abc_mapping.get())) return py_mapping_to_value(value, p, depth);
            break;
        case Policy::Containers::Protocol:
            // Mapping is tested first here, and a failing isinstance check raises; bytes and
            // bytearray pass the sequence protocol test but are excluded from it.
            if (is_mapping(value)) return py_mapping_to_value(value, p, depth);
            if ((PySequence_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o)) || PyAnySet_Check(o)) {
                return read_items(value, p, depth);
            }
            break;
    }
    refuse_unsupported(value, p);
}

record::Value read(nb::handle value, const Policy& p, int depth) {
    // The outermost value is depth 0. With a max_depth of 64, a value at depth 64 is taken and one
    // at depth 65 is refused.
    if (depth > p.max_depth) refuse(p.too_deep);
    PyObject* o = value.ptr();
    if (o == Py_None) return record::Value::null();
    // bool is checked before int because bool is a subclass of int.
    if (PyBool_Check(o)) return record::Value::boolean(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 is also a valid value; only a pending error marks a failure.
        if (n == -1 && PyErr_Occurred()) raise_current();
        if (!overflow) return record::Value::integer(static_cast<std::int64_t>(n));
        return wide_int(value, overflow, p);
    }
    // A list or tuple that is also a registered Mapping is a mapping to the `Protocol` policy.
    if ((PyList_Check(o) || PyTuple_Check(o)) && p.containers != Policy::Containers::Protocol) {
        return read_items(value, p, depth);
    }
    // This includes dict subclasses, which are read in place or through items(), as the policy
    // says.
    if (PyDict_Check(o)) return py_mapping_to_value(value, p, depth);
    if (PyUnicode_Check(o)) return record::Value::string(to_text(value));
    if (PyFloat_Check(o)) {
        const double x = PyFloat_AS_DOUBLE(o);
        // When `non_finite` is null or `non_finite_taken` is set, inf and nan are stored as
        // floating values.
        if (p.non_finite && !p.non_finite_taken && !std::isfinite(x)) refuse(p.non_finite(value));
        return record::Value::floating(x);
    }
    return read_other(value, p, depth);
}

}  // namespace

record::Value py_to_value(nb::handle value, const Policy& policy, int depth) { return read(value, policy, depth); }

PyEnumCase py_enum_case(nb::handle value, std::span<const std::string_view> names, const Policy& policy) {
    PyObject* o = value.ptr();
    // Gives the position of the first equal name; a name that is not in the list ends in an
    // unknown_variant refusal and returns nothing.
    auto index_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        refuse(record::ReadError::unknown_variant(name, names).text());
    };
    if (PyUnicode_Check(o)) return {index_of(to_text(value)), nb::object()};
    if (!is_mapping(value)) refuse(kEnumNeitherStrNorDict);
    // A dict, including a subclass, gives its items through PyDict_Items without calling an
    // overridden items(); other mappings are asked through their own items().
    nb::object items = nb::steal(PyDict_Check(o) ? PyDict_Items(o) : pycode::items(o));
    if (!items.is_valid()) code_failed(policy);
    // Exactly one item is required: {"A": 1, "B": 2} and {} are both refused.
    if (PyList_GET_SIZE(items.ptr()) != 1) refuse(kEnumNotOneKey);
    PyObject* pair = PyList_GET_ITEM(items.ptr(), 0);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("a mapping's items() must give (key, value) tuples, not '{}'", type_name_text(pair))
                            .c_str());
        code_failed(policy);
    }
    nb::handle key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key.ptr())) refuse(kEnumKeyNotStr);
    // The case's content is borrowed, so it outlives the items list.
    return {index_of(to_text(key)), nb::borrow(PyTuple_GET_ITEM(pair, 1))};
}

bool is_abc_sequence(nb::handle value) { return quiet_instance(value.ptr(), g_abc_sequence.get()); }
bool is_abc_mapping(nb::handle value) { return quiet_instance(value.ptr(), g_abc_mapping.get()); }

// A dict takes the fast path without an isinstance call; unlike `is_abc_mapping`, a failing check
// raises here.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    const int r = pycode::is_instance(value.ptr(), g_abc_mapping.get());
    if (r < 0) raise_current();
    return r == 1;
}

// ---- the policies ------------------------------------------------------------------------------

const PyValuePolicy kDocumentValues{
    .max_depth = static_cast<int>(record::kJsonMaxDepth),
    .too_deep = "recursion limit exceeded",
    .wide_ints = PyValuePolicy::WideInts::JsonText,
    .too_wide = [](nb::handle, std::string_view text) { return fmt::format("integer {} is too large", text); },
    .non_finite = nullptr,
    .non_finite_taken = false,
    .bytes_refused = nullptr,
    .decimal_as_text = true,
    .containers = PyValuePolicy::Containers::Protocol,
    .code_failures = PyValuePolicy::CodeFailures::Raise,
    .key_not_str = [](nb::handle) { return std::string("dict keys must have type str"); },
    .unsupported = [](nb::handle value) { return fmt::format("unsupported type: {}", type_name_text(value)); },
};

// `too_wide` is reached only below -2**63 or above 2**64 - 1. _PyLong_NumBits counts the bits of
// the magnitude: 2**127 has 128 bits and gets the first message, while 2**100 or -2**100 gets the
// second.
const PyValuePolicy kPayloadValues{
    .max_depth = 256,
    .too_deep = "recursion limit exceeded",
    .wide_ints = PyValuePolicy::WideInts::Unsigned64,
    .too_wide =
        [](nb::handle value, std::string_view) {
            return std::string(_PyLong_NumBits(value.ptr()) > 127 ? "out of range integral type conversion attempted"
                                                                  : "JSON number out of range");
        },
    .non_finite =
        [](nb::handle value) { return fmt::format("{} is not a finite number: JSON has no such value", repr_text(value)); },
    .non_finite_taken = false,
    .bytes_refused =
        [](nb::handle value) {
            return fmt::format("unsupported type '{}' (bytes are no JSON value)", type_name_text(value));
        },
    .decimal_as_text = false,
    .containers = PyValuePolicy::Containers::Abc,
    .code_failures = PyValuePolicy::CodeFailures::Report,
    .key_not_str = [](nb::handle) { return std::string("key must be a string"); },
    .unsupported = [](nb::handle value) { return fmt::format("unsupported type '{}'", type_name_text(value)); },
};

// This copies kPayloadValues, which is defined earlier in the same file and so is initialized
// before this copy is made, then changes two fields.
const PyValuePolicy kFactoryConfigValues = [] {
    PyValuePolicy p = kPayloadValues;
    p.non_finite_taken = true;
    p.key_not_str = [](nb::handle) { return std::string(kEnumKeyNotStr); };
    return p;
}();

// Uses `Layout` containers, so only list, tuple and dict (with their subclasses) are taken; sets,
// bytes and Decimal fall to `unsupported`.
const PyValuePolicy kParameterValues{
    .max_depth = 64,
    .too_deep = "a value nested deeper than 64 levels",
    .wide_ints = PyValuePolicy::WideInts::Unsigned64,
    .too_wide =
        [](nb::handle value, std::string_view) {
            return fmt::format("the integer {} does not fit 64 bits", message_text(value));
        },
    .non_finite = [](nb::handle value) { return fmt::format("the float {} is no finite number", message_text(value)); },
    .non_finite_taken = false,
    .bytes_refused = nullptr,
    .decimal_as_text = false,
    .containers = PyValuePolicy::Containers::Layout,
    .code_failures = PyValuePolicy::CodeFailures::Raise,
    .key_not_str = [](nb::handle key) { return fmt::format("a dict key of type '{}' is no str", type_name_text(key)); },
    .unsupported =
        [](nb::handle value) { return fmt::format("'{}' object cannot be converted to a JSON value", type_name_text(value)); },
};

}  // namespace kelvara::py
