#include "observable/py_observable.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "error_py.hpp"
#include "metrics/metrics_py.hpp"
#include "observable/observable_py.hpp"
#include "owned_refs/owned_ref.hpp"
#include "shared_state/views_py.hpp"
#include "simulator_fields/aggregation.hpp"
#include "support/log.hpp"
#include "time/time_py.hpp"

namespace kelvara::py {

namespace {

using owned_refs::owned_ref_lend;
using owned_refs::owned_ref_lend_mut;

// The method names, interned once and kept for the life of the process.
PyObject* interned(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    return s;
}
PyObject* register_name() {
    static PyObject* s = interned("register");
    return s;
}
PyObject* describe_name() {
    static PyObject* s = interned("describe");
    return s;
}
PyObject* observe_name() {
    static PyObject* s = interned("observe");
    return s;
}

// The loans of one call: each ends when the call is over, whatever its outcome.
struct Loans {
    std::vector<owned_refs::OwnedRefGuard> guards;
    template <class Handle>
    Handle take(owned_refs::Lending<Handle> lending) {
        guards.push_back(std::move(lending.guard));
        return std::move(lending.handle);
    }
};

// The exception a Python method raised (taken from the error indicator), with its traceback.
BindingsError raised_in_call() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    nb::object t = nb::steal(type), v = nb::steal(value), b = nb::steal(tb);
    if (!value) return BindingsError::binding("SystemError: no exception set");
    return format_py_traceback(value);
}

// A result of the wrong shape: BindingError with the text of the binding layer's exception.
BindingsError wrong_result(std::string_view exception, std::string_view message) {
    return BindingsError::binding(fmt::format("{}: {}", exception, message));
}

BindingsError cannot_convert(nb::handle value, std::string_view target) {
    return wrong_result("TypeError",
                        fmt::format("'{}' object cannot be converted to '{}'", nb::type_name(value.type()).c_str(), target));
}

// Calls `method` of `self` with `args`; the exception it raises becomes StackBinding.
template <class... Args>
std::expected<nb::object, BindingsError> call_method(nb::handle self, PyObject* method, Args... args) {
    PyObject* result = PyObject_CallMethodObjArgs(self.ptr(), method, args.ptr()..., nullptr);
    if (!result) return std::unexpected(raised_in_call());
    return nb::steal(result);
}

// Runs one call into Python: a TRACE span named `operation` and a `return` event with the result's
// debug text; a C++ or Python failure inside the binding itself becomes a BindingError.
template <class T, class Body, class Debug>
std::expected<T, DynError> traced_call(std::string_view target, std::string_view operation, Body&& body,
                                       Debug&& debug) {
    log::Span span(log::Level::Trace, target, operation);
    std::expected<T, DynError> out = [&]() -> std::expected<T, DynError> {
        try {
            return body();
        } catch (nb::python_error& e) {
            nb::gil_scoped_acquire gil;  // the body's own hold has ended with it
            return std::unexpected(DynError(BindingsError::binding(py_exception_text(e.value().ptr())).message()));
        } catch (const owned_refs::LendingEnded&) {
            return std::unexpected(DynError(BindingsError::guard_dropped().message()));
        } catch (const std::exception& e) {
            return std::unexpected(DynError(BindingsError::binding(e.what()).message()));
        }
    }();
    if (log::enabled(log::Level::Trace, target)) {
        if (out) {
            log::trace(target, "return=Ok({})", debug(*out));
        } else {
            log::trace(target, "return=Err({})", out.error().chain());
        }
    }
    return out;
}

PyObject* decimal_class() {
    static PyObject* cls = [] {
        PyObject* module = PyImport_ImportModule("decimal");
        PyObject* found = module ? PyObject_GetAttrString(module, "Decimal") : nullptr;
        Py_XDECREF(module);
        if (!found) PyErr_Clear();
        return found;  // kept for the life of the process
    }();
    return cls;
}

// One observed value. None, a float that is no finite number, and a number (int, float or
// decimal.Decimal) that the decimal cannot hold are absent (NaN): a value that cannot be computed
// never fails the observation. Anything else is read through its text.
std::expected<decimal::Decimal, BindingsError> observed_value(nb::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return decimal::Decimal::nan();
    bool number = false;
    if (PyLong_Check(v)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) return std::unexpected(raised_in_call());
        if (!overflow) return decimal::Decimal::from_i64(n);
        number = true;
    } else if (PyFloat_Check(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v))) return decimal::Decimal::nan();
        number = true;
    } else if (PyObject* cls = decimal_class()) {
        const int is_decimal = PyObject_IsInstance(v, cls);
        if (is_decimal < 0) return std::unexpected(raised_in_call());
        number = is_decimal == 1;
    }
    PyObject* text = PyObject_Str(v);
    if (!text) return std::unexpected(raised_in_call());
    nb::object owned = nb::steal(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return std::unexpected(raised_in_call());
    auto parsed = decimal::Decimal::parse(std::string_view(data, static_cast<std::size_t>(size)));
    if (parsed) return *parsed;
    if (number) return decimal::Decimal::nan();
    return std::unexpected(wrong_result("ValueError", parsed.error().message()));
}

std::string values_debug(const sim::MetricValues& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [field, value] : values) {
        out += (first ? "" : ", ") + field.debug() + ": " + value.debug_string();
        first = false;
    }
    return out + "}";
}

}  // namespace

bool is_observable_object(nb::handle obj) {
    for (const char* name : {"register", "describe", "observe"}) {
        PyObject* attr = PyObject_GetAttrString(obj.ptr(), name);
        if (!attr) {
            PyErr_Clear();
            return false;
        }
        const bool callable = PyCallable_Check(attr);
        Py_DECREF(attr);
        if (!callable) return false;
    }
    return true;
}

std::expected<fields::ObservableRegistration, DynError> PyObservable::registration() const {
    return traced_call<fields::ObservableRegistration>(target_, "registration", [&]() -> std::expected<fields::ObservableRegistration, DynError> {
        nb::gil_scoped_acquire gil;
        fields::ObservableRegistration out;
        std::expected<nb::object, BindingsError> called;
        {
            Loans loans;
            nb::object view = nb::cast(PyObservableRegistration{loans.take(owned_ref_lend_mut(out)), {}});
            called = call_method(inner_, register_name(), view);
        }
        if (!called) return std::unexpected(DynError(called.error().message()));
        return out;
    }, [](const fields::ObservableRegistration& r) { return r.debug(); });
}

std::expected<fields::ObservableDescription, DynError> PyObservable::describe(
    const fields::MetricRegistry& registry) const {
    return traced_call<fields::ObservableDescription>(target_, "describe", [&]() -> std::expected<fields::ObservableDescription, DynError> {
        if (log::enabled(log::Level::Trace, target_)) log::trace(target_, "{}", registry.debug());
        nb::gil_scoped_acquire gil;
        PyObservableDescription texts;
        {
            Loans loans;
            nb::object view = nb::cast(PyMetricRegistry{
                RegistryRef{RegistryRef::Kind::Registry, loans.take(owned_ref_lend(registry))}, {}});
            auto called = call_method(inner_, describe_name(), view);
            if (!called) return std::unexpected(DynError(called.error().message()));
            if (!nb::isinstance<PyObservableDescription>(*called)) {
                return std::unexpected(DynError(cannot_convert(*called, "ObservableDescription").message()));
            }
            auto& given = nb::cast<PyObservableDescription&>(*called);
            SharedUse use(given.use);
            texts.protocol_ids = given.protocol_ids;
            texts.aggregation_targets = given.aggregation_targets;
            texts.aggregation_outputs = given.aggregation_outputs;
        }
        auto description = fields::description_from_texts(texts.protocol_ids, texts.aggregation_targets,
                                                          texts.aggregation_outputs, registry.registry);
        if (!description) return std::unexpected(description.error().to_dyn_error());
        return *std::move(description);
    }, [](const fields::ObservableDescription& d) { return d.debug(); });
}

std::expected<sim::MetricValues, DynError> PyObservable::observe(const sim::FieldSet* requested,
                                                                 sim::SimulationClock clock,
                                                                 const sim::SharedStateRef& state) const {
    return traced_call<sim::MetricValues>(target_, "observe", [&]() -> std::expected<sim::MetricValues, DynError> {
        if (log::enabled(log::Level::Trace, target_)) {
            std::string selection = "All";
            if (requested) {
                selection = "Some(MetricsQuery({";
                bool first = true;
                for (const auto& field : *requested) {
                    selection += (first ? "" : ", ") + field.debug();
                    first = false;
                }
                selection += "}))";
            }
            log::trace(target_, "{}", selection);
            log::trace(target_, "{}", "SharedStateRef");
        }
        nb::gil_scoped_acquire gil;
        nb::object wanted = nb::none();
        if (requested) {
            nb::list names;
            for (const auto& field : *requested) names.append(nb::cast(PyMetricName{field}));
            wanted = std::move(names);
        }
        sim::MetricValues out;
        Loans loans;
        nb::object py_clock = nb::cast(PySimulationClock{clock.current_block(), loans.take(owned_ref_lend(clock.time()))});
        nb::object py_state = nb::cast(PyRefSharedState{loans.take(owned_ref_lend(state)), {}});
        auto called = call_method(inner_, observe_name(), wanted, py_clock, py_state);
        if (!called) return std::unexpected(DynError(called.error().message()));
        if (!PyDict_Check(called->ptr())) return std::unexpected(DynError(cannot_convert(*called, "PyDict").message()));
        // The entries as they are now: reading a value may run Python code that changes the dict.
        nb::object entries = nb::steal(PyDict_Items(called->ptr()));
        if (!entries.is_valid()) return std::unexpected(DynError(raised_in_call().message()));
        const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(entries.ptr(), i);
            nb::handle key = PyTuple_GET_ITEM(pair, 0);
            nb::handle item = PyTuple_GET_ITEM(pair, 1);
            if (!nb::isinstance<PyMetricName>(key)) {
                return std::unexpected(DynError(cannot_convert(key, "MetricName").message()));
            }
            auto value = observed_value(item);
            if (!value) return std::unexpected(DynError(value.error().message()));
            out.insert_or_assign(nb::cast<PyMetricName&>(key).field, *value);
        }
        return out;
    }, values_debug);
}

}  // namespace kelvara::py
