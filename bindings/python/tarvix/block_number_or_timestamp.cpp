// `BlockNumberOrTimestamp`: a chain point given as a block number or a UTC time, made only by its
// two static methods; text forms and equality come from market_data/access/point.hpp.
#include <nanobind/stl/string.h>

#include "bindings/python/gil.hpp"
#include "bindings/python/tarvix/tarvix_py.hpp"
#include "bindings/python/time/time_py.hpp"

namespace kelvara::py {

namespace {

// A UTC datetime, else an integer in the signed 64-bit range, else TypeError.
instant::Instant timestamp_argument(nb::handle t) {
    // datetime.datetime is looked up on every call. nb::steal adopts the returned reference
    // without adding one, and an invalid result means a Python error is set, which raise_current
    // throws.
    const nb::object datetime_type = nb::steal(pycode::module_attr("datetime", "datetime"));
    if (!datetime_type.is_valid()) raise_current();
    const int is_datetime = pycode::is_instance(t.ptr(), datetime_type.ptr());
    // A negative result is an error raised by the isinstance check itself, not a false answer.
    if (is_datetime < 0) raise_current();
    if (is_datetime) {
        const nb::object tz = nb::steal(pycode::attr(t.ptr(), "tzinfo"));
        if (!tz.is_valid()) raise_current();
        const nb::object timezone = nb::steal(pycode::module_attr("datetime", "timezone"));
        if (!timezone.is_valid()) raise_current();
        const nb::object utc = nb::steal(pycode::attr(timezone.ptr(), "utc"));
        if (!utc.is_valid()) raise_current();
        // A naive datetime, whose tzinfo is None, counts as not UTC without any comparison, and so
        // does an aware one in another zone, such as a fixed one-hour offset. Both end in the
        // TypeError below rather than a ValueError.
        const int same = tz.is_none() ? 0 : parked_at_exit([&] {
            return PyObject_RichCompareBool(tz.ptr(), utc.ptr(), Py_EQ);
        });
        if (same < 0) raise_current();
        if (same) return to_instant(t);
    } else if (PyIndex_Check(t.ptr())) {
        int overflow = 0;
        nb::object index = nb::steal(pycode::index(t.ptr()));
        if (!index.is_valid()) raise_current();
        // PyIndex_Check admits int subclasses, bool included, and any type with __index__. The
        // object from pycode::index is then read as a C long long.
        const long long seconds = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // -1 is also a valid number of seconds, so only a set Python error marks a failure.
        if (seconds == -1 && PyErr_Occurred()) raise_current();
        // An integer outside the signed 64-bit range sets overflow and drops to the TypeError, not
        // to an OverflowError.
        if (!overflow) {
            auto instant = access::timestamp_from_unix_seconds(seconds);
            // A value that fits in 64 bits can still be refused by timestamp_from_unix_seconds,
            // and its text becomes the ValueError.
            if (!instant) raise(PyExc_ValueError, instant.error());
            return *instant;
        }
    }
    raise(PyExc_TypeError, "Expected datetime.datetime or int");
}

nb::object compare(nb::handle self, nb::handle other, bool equal) {
    const auto& a = self_record<PyBlockNumberOrTimestamp>(self).value;
    // An object of another class, or one made without its constructor, is no time point.
    if (!nb::isinstance<PyBlockNumberOrTimestamp>(other) || !nb::inst_ready(other)) return nb::bool_(!equal);
    const auto& b = nb::inst_ptr<PyBlockNumberOrTimestamp>(other)->value;
    // For __ne__, equal is false, so the comparison's result is inverted. A foreign object thus
    // gives False for __eq__ and True for __ne__.
    return nb::bool_(access::same_point(a, b) == equal);
}

}  // namespace

access::BlockNumberOrTimestamp extract_block_number_or_timestamp(nb::handle value, const char* name) {
    return argument(name, [&] {
        return record_of<PyBlockNumberOrTimestamp>(value, "BlockNumberOrTimestamp").value;
    });
}

void register_block_number_or_timestamp(nb::module_& tarvix) {
    auto cls = nb::class_<PyBlockNumberOrTimestamp>(tarvix, "BlockNumberOrTimestamp", nb::is_final());
    // none() lets None through nanobind so that to_u64 rejects it and argument_in_range reports it
    // under the name n.
    cls.def_static("block_number", [](nb::handle n) {
        const std::uint64_t value = argument_in_range("n", [&] { return to_u64(n); });
        return PyBlockNumberOrTimestamp{access::BlockNumberOrTimestamp{value}};
    }, nb::arg("n").none(), nb::sig("def block_number(n: int) -> BlockNumberOrTimestamp"));
    cls.def_static("timestamp", [](nb::handle t) {
        return PyBlockNumberOrTimestamp{access::BlockNumberOrTimestamp{timestamp_argument(t)}};
    }, nb::arg("t").none(), nb::sig("def timestamp(t: datetime.datetime | int) -> BlockNumberOrTimestamp"));
    cls.def("__str__", [](const PyBlockNumberOrTimestamp& s) { return access::point_str(s.value); });
    cls.def("__repr__", [](const PyBlockNumberOrTimestamp& s) { return access::point_repr(s.value); });
    cls.def("__eq__", [](nb::handle self, nb::handle other) { return compare(self, other, true); },
            nb::arg("other").none(), nb::sig("def __eq__(self, other: object) -> bool"));
    cls.def("__ne__", [](nb::handle self, nb::handle other) { return compare(self, other, false); },
            nb::arg("other").none(), nb::sig("def __ne__(self, other: object) -> bool"));
    // With __hash__ set to None, instances cannot be set members or dict keys, which keeps hashing
    // from disagreeing with the custom __eq__.
    nb::setattr(cls, "__hash__", nb::none());
    finish_class(cls, "tarvix", "", {{"block_number", "(n)"}, {"timestamp", "(t)"}});
}

}  // namespace kelvara::py
