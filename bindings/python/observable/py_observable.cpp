#include "bindings/python/observable/py_observable.hpp"
#include "bindings/python/utf8_text.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/observable/observable_py.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/time/time_py.hpp"
#include "owned_refs/owned_ref.hpp"
#include "simulator_fields/aggregation.hpp"
#include "support/debug_join.hpp"

namespace kelvara::py {

namespace {

// A result of the wrong shape: BindingError with the text of the binding layer's exception.
BindingsError wrong_result(std::string_view exception, std::string_view message) {
    return BindingsError::binding(fmt::format("{}: {}", exception, message));
}

BindingsError cannot_convert(nb::handle value, std::string_view target) {
    return wrong_result("TypeError",
                        fmt::format("'{}' object cannot be converted to '{}'", type_name_text(value), target));
}

// The result of `method` of `object` called with `args`; the exception it raises is StackBinding.
nb::object call(nb::handle object, Method method, std::initializer_list<PyObject*> args) {
    PyObject* result = call_method(object, method, args);
    if (!result) throw take_stack_error();
    return nb::steal(result);
}

// Runs one call into Python with the GIL held, inside its TRACE span (`body` is given it, for the
// call's inputs), and traces the result's debug text. The body throws the BindingsError of a
// failure; a Python failure of the binding itself becomes a BindingError.
template <class T, class Body, class Debug>
std::expected<T, DynError> traced_call(std::string_view target, std::string_view operation, Body&& body,
                                       Debug&& debug) {
    CallTrace trace(target, operation);
    std::expected<T, DynError> out = [&]() -> std::expected<T, DynError> {
        GilAcquire gil;
        try {
            return body(trace);
        } catch (const BindingsError& e) {
            return std::unexpected(DynError(e.message()));
        } catch (nb::python_error& e) {
            return std::unexpected(DynError(binding_error(e).message()));
        }
    }();
    trace.returns([&] { return out ? "Ok(" + debug(*out) + ")" : "Err(" + out.error().chain() + ")"; });
    return out;
}

// decimal.Decimal; none when it cannot be imported (a value is then read through its text).
PyObject* decimal_class_or_none() {
    try {
        return decimal_class().ptr();
    } catch (const nb::python_error&) {
        return nullptr;
    }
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
        if (n == -1 && PyErr_Occurred()) return std::unexpected(take_binding_error());
        if (!overflow) return decimal::Decimal::from_i64(n);
        number = true;
    } else if (PyFloat_Check(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v))) return decimal::Decimal::nan();
        number = true;
    } else if (PyObject* cls = decimal_class_or_none()) {
        const int is_decimal = pycode::is_instance(v, cls);
        if (is_decimal < 0) return std::unexpected(take_binding_error());
        number = is_decimal == 1;
    }
    PyObject* text = pycode::str(v);
    if (!text) return std::unexpected(take_binding_error());
    nb::object owned = nb::steal(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return std::unexpected(take_binding_error());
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

bool is_observable_object(nb::handle obj) { return !check_callable_attrs(obj, kObservableMethods).has_value(); }

std::expected<fields::ObservableRegistration, DynError> PyObservable::registration() const {
    return traced_call<fields::ObservableRegistration>(target_, "registration", [&](const CallTrace&) {
        fields::ObservableRegistration out;
        {
            CallLendings lendings;
            nb::object view = make_instance(PyObservableRegistration{lendings.lend_mut(out), {}});
            call(inner_, Method::Register, {view.ptr()});
        }
        return out;
    }, [](const fields::ObservableRegistration& r) { return r.debug(); });
}

std::expected<fields::ObservableDescription, DynError> PyObservable::describe(
    const fields::MetricRegistry& registry) const {
    return traced_call<fields::ObservableDescription>(target_, "describe", [&](const CallTrace& trace) -> std::expected<fields::ObservableDescription, DynError> {
        trace.input([&] { return registry.debug(); });
        PyObservableDescription texts;
        {
            CallLendings lendings;
            nb::object view = make_instance(
                PyMetricRegistry{RegistryRef{RegistryRef::Kind::Registry, lendings.lend(registry)}, {}});
            nb::object result = call(inner_, Method::Describe, {view.ptr()});
            auto* given = record_if<PyObservableDescription>(result, "ObservableDescription");
            if (!given) throw cannot_convert(result, "ObservableDescription");
            if (given->use.state < 0) throw BindingsError::binding("RuntimeError: Already mutably borrowed");
            texts.protocol_ids = given->protocol_ids;
            texts.aggregation_targets = given->aggregation_targets;
            texts.aggregation_outputs = given->aggregation_outputs;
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
    return traced_call<sim::MetricValues>(target_, "observe", [&](const CallTrace& trace) {
        trace.input([&] {
            if (!requested) return std::string("All");
            const auto field_debug = [](const fields::SimulationField& field) { return field.debug(); };
            return "Some(MetricsQuery({" + debug_join(*requested, field_debug) + "}))";
        });
        trace.input([&] { return state.debug(); });
        nb::object wanted = nb::none();
        if (requested) {
            nb::list names;
            for (const auto& field : *requested) names.append(make_instance(PyMetricName{field}));
            wanted = std::move(names);
        }
        sim::MetricValues out;
        // Both objects are reused from the previous call when it kept neither.
        CallLendings lendings;
        auto py_clock = lent_clock<PySimulationClock>(lendings, clock);
        auto py_state = lent_view<PyRefSharedState>(lendings, state);
        nb::object result = call(inner_, Method::Observe, {wanted.ptr(), py_clock.ptr(), py_state.ptr()});
        if (!PyDict_Check(result.ptr())) throw cannot_convert(result, "dict");
        // The entries as they are now: reading a value may run Python code that changes the dict.
        nb::object entries = nb::steal(PyDict_Items(result.ptr()));
        if (!entries.is_valid()) throw take_binding_error();
        const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(entries.ptr(), i);
            nb::handle key = PyTuple_GET_ITEM(pair, 0);
            const auto* name = record_if<PyMetricName>(key, "MetricName");
            if (!name) throw cannot_convert(key, "MetricName");
            auto value = observed_value(PyTuple_GET_ITEM(pair, 1));
            if (!value) throw value.error();
            out.insert_or_assign(name->field, *value);
        }
        return out;
    }, values_debug);
}

}  // namespace kelvara::py
