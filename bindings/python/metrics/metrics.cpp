// MetricName, Metrics, MetricRegistry and ObservableRegistration.
#include <span>

#include "bindings/python/error.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/observable/observable_py.hpp"

namespace kelvara::py {

namespace {

using owned_refs::owned_ref_access;
using owned_refs::owned_ref_access_mut;

// The class docstrings go both to nb::class_ and to finish_class; the name's docstring is only its
// text signature, with nothing after the separator.
constexpr const char* kNameDoc = "MetricName(parameters, name)\n--\n\n";
constexpr const char* kRegistryDoc = "mirror of [`simulator_fields::MetricRegistry`]";
constexpr const char* kMetricsDoc = "mirror of [`simulator::ObserverOutputs`]";
constexpr const char* kRegistrationDoc =
    "Wraps a [`ObservableRegistration`] that is later assembled into a [`MetricRegistry`].";

// The first of the error's messages becomes the main text and the rest, in order, the list after
// it: messages {"a", "b", "c"} give GeneralError{"a", {"b", "c"}}.
[[noreturn]] void throw_micro_language(const fields::FieldError& error) {
    auto messages = error.messages();
    throw BindingsError::micro_language(
        GeneralError{messages.front(), std::vector<std::string>(messages.begin() + 1, messages.end())});
}

PyMetricRegistry& to_registry(nb::handle value) {
    return record_of<PyMetricRegistry>(value, "MetricRegistry");
}

// The reference points into the MetricName instance's own field, so it stays valid only while that
// Python object lives.
const fields::SimulationField& to_field(nb::handle value) {
    return record_of<PyMetricName>(value, "MetricName").field;
}

// Reads bytes, a bytearray or any other sequence of integers, each item through to_u8. A str is
// refused first even though it is a sequence, so "ab" never becomes two bytes. For example, [1, 2,
// 255] gives {1, 2, 255}.
std::vector<std::uint8_t> to_bytes(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) raise_wrong_type(value, "bytes");
    if (PyBytes_Check(value.ptr())) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
        return {p, p + PyBytes_GET_SIZE(value.ptr())};
    }
    if (PyByteArray_Check(value.ptr())) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value.ptr()));
        return {p, p + PyByteArray_GET_SIZE(value.ptr())};
    }
    if (!PySequence_Check(value.ptr())) raise_wrong_type(value, "bytes");
    // A null result from sequence_fast means the Python error is already set, and raise_current
    // passes it on.
    nb::object items = sequence_fast(value);
    if (!items.is_valid()) raise_current();
    std::vector<std::uint8_t> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_u8(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

// Equality of two names made by their constructor; NotImplemented for any other operand, and for a
// name made without its constructor on either side (it holds no field to compare).
nb::object richcompare(nb::handle self, nb::handle other, bool equal) {
    require_self(self, nb::type<PyMetricName>(), false);
    // Returning NotImplemented lets Python try the reflected method on `other` and then fall back
    // to identity, so comparing with a str gives False rather than an error.
    for (nb::handle side : {self, other}) {
        if (!nb::isinstance<PyMetricName>(side) || !nb::inst_ready(side)) return nb::borrow(Py_NotImplemented);
    }
    const bool same = nb::inst_ptr<PyMetricName>(self)->field == nb::inst_ptr<PyMetricName>(other)->field;
    // Comparing `same` with `equal` serves both operators: __ne__ passes false, so two equal names
    // give False.
    return nb::bool_(same == equal);
}

// Metrics.get: the metric's value at this block, none when it has none (or NaN).
nb::object metrics_get(PyMetrics& self, nb::handle metric) {
    SharedUse use(self.use);
    const fields::SimulationField& field =
        argument("name", [&]() -> const fields::SimulationField& { return to_field(metric); });
    std::optional<decimal::Decimal> value;
    {
        auto outputs = owned_ref_access<sim::ObserverOutputs>(self.inner);
        auto found = outputs->series.find(field);
        // Only the series' last point counts. A missing series, an empty one or a NaN last value
        // each give None: [1.5, NaN] gives None, and [NaN, 2] gives 2.
        if (found != outputs->series.end() && !found->second.empty() && !found->second.back().value.is_nan()) {
            value = found->second.back().value;
        }
    }
    if (!value) return nb::none();
    return decimal_to_py(*value);
}

// The same for `metrics.get(name)` on an instance of the class itself (a generator asks for its
// metrics at every block), without the binding library's dispatch.
PyObject* metrics_get_fast(PyObject* const* args, Py_ssize_t nargs) noexcept {
    // As in the catch below, a null return hands the call to the bound function. Here no error is
    // set, and this covers a wrong argument count, another type or an instance never initialised.
    if (nargs != 2) return nullptr;
    // The type is looked up once, on the first call, and matched exactly.
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(nb::type<PyMetrics>().ptr());
    if (Py_TYPE(args[0]) != type || !nb::inst_ready(args[0])) return nullptr;
    try {
        return metrics_get(*nb::inst_ptr<PyMetrics>(args[0]), args[1]).release().ptr();
    } catch (abi::__forced_unwind&) {
        park_thread();
    } catch (...) {
        PyErr_Clear();  // the bound function makes the call again and reports the error
        return nullptr;
    }
}

}  // namespace

void register_metrics(nb::module_& m) {
    auto name = nb::class_<PyMetricName>(m, "MetricName", kNameDoc, nb::is_final());
    name.def("__init__", [](PyMetricName* self, nb::handle parameters, nb::handle text) {
        PyMetricRegistry& registry = *argument("parameters", [&] { return &to_registry(parameters); });
        // The registry reference is copied under a use that ends at once, so `text` is converted
        // and parsed with no use held on the registry view.
        RegistryRef ref = [&] {
            SharedUse use(registry.use);
            return registry.inner;
        }();
        const std::string metric = argument("name", [&] { return to_text(text); });
        // Through ref.read the name is parsed under shared access to the lent registry, whichever
        // of the four kinds lends it.
        auto field = ref.read([&](const fields::SimulatorRegistry& r) { return r.parse_field(metric); });
        if (!field) throw_micro_language(field.error());
        // Placement new builds the value only after parsing succeeds. A failed name leaves the
        // instance unready, and richcompare then answers NotImplemented for it.
        new (self) PyMetricName{*std::move(field)};
    }, nb::arg("parameters").none(), nb::arg("name").none(),
       nb::sig("def __init__(self, parameters: MetricRegistry, name: str) -> None"));
    // Pickles as a call to kelvara.MetricName.deserialize with the field's msgpack bytes. The
    // class is looked up by importing the module when the pickle is made, and each null lookup
    // re-raises the Python error already set.
    name.def("__reduce__", [](PyMetricName& self) {
        nb::object cls = nb::steal(pycode::module_attr("kelvara", "MetricName"));
        if (!cls.is_valid()) raise_current();
        nb::object deserialize = nb::steal(pycode::attr(cls.ptr(), "deserialize"));
        if (!deserialize.is_valid()) raise_current();
        const auto raw = self.field.to_msgpack();
        nb::bytes data(reinterpret_cast<const char*>(raw.data()), raw.size());
        return nb::make_tuple(deserialize, nb::make_tuple(data));
    }, nb::sig("def __reduce__(self) -> tuple[object, tuple[bytes]]"));
    // Takes anything to_bytes reads. Bytes that do not decode become a msgpack_de BindingsError
    // carrying the decoder's message.
    name.def_static("deserialize", [](nb::handle data) {
        const auto bytes = argument("data", [&] { return to_bytes(data); });
        auto field = fields::SimulationField::from_msgpack(std::span<const std::uint8_t>(bytes));
        if (!field) throw BindingsError::msgpack_de(field.error().message());
        return PyMetricName{*std::move(field)};
    }, nb::arg("data").none(), nb::sig("def deserialize(data: bytes) -> MetricName"));
    name.def("__eq__", [](nb::handle self, nb::handle other) { return richcompare(self, other, true); },
             nb::arg("other").none(), nb::sig("def __eq__(self, other: object) -> bool"));
    name.def("__ne__", [](nb::handle self, nb::handle other) { return richcompare(self, other, false); },
             nb::arg("other").none(), nb::sig("def __ne__(self, other: object) -> bool"));
    name.def("__hash__", [](PyMetricName& self) { return self.field.python_hash(); });
    name.def("__str__", [](PyMetricName& self) { return self.field.debug(); });
    finish_class(name, "kelvara", kNameDoc,
                 {{"__init__", "($self, /, parameters, name)"}, {"__reduce__", "($self)"}, {"deserialize", "(data)"}});

    auto metrics = nb::class_<PyMetrics>(m, "Metrics", kMetricsDoc, nb::is_final());
    metrics.def("get", &metrics_get, nb::arg("name").none(),
                nb::sig("def get(self, name: MetricName) -> decimal.Decimal | None"));
    // Besides its text signature, the entry for get carries metrics_get_fast, the path that skips
    // the binding library's dispatch.
    finish_class(metrics, "kelvara", kMetricsDoc, {{"get", "($self, name)", "", metrics_get_fast}});

    auto registry = nb::class_<PyMetricRegistry>(m, "MetricRegistry", kRegistryDoc, nb::is_final());
    // A field the registry cannot turn into text raises the micro-language error as it stands;
    // unlike str_to_metric, no context is added.
    registry.def("metric_to_str", [](PyMetricRegistry& self, nb::handle metric) {
        SharedUse use(self.use);
        const fields::SimulationField& field = argument("metric", [&]() -> const fields::SimulationField& {
            return to_field(metric);
        });
        auto text = self.inner.read([&](const fields::SimulatorRegistry& r) { return r.field_to_string(field); });
        if (!text) throw_micro_language(text.error());
        return *text;
    }, nb::arg("metric").none(), nb::sig("def metric_to_str(self, metric: MetricName) -> str"));
    registry.def("str_to_metric", [](PyMetricRegistry& self, nb::handle text) {
        SharedUse use(self.use);
        const std::string metric = argument("str", [&] { return to_text(text); });
        auto field = self.inner.read([&](const fields::SimulatorRegistry& r) { return r.parse_field(metric); });
        // with_context names the text that failed, so parsing "foo" gives an error that carries
        // "trying to parse metric: foo".
        if (!field) throw_micro_language(std::move(field.error()).with_context("trying to parse metric: " + metric));
        return PyMetricName{*std::move(field)};
    }, nb::arg("str").none(), nb::sig("def str_to_metric(self, str: str) -> MetricName"));
    registry.def("all_actors", [](PyMetricRegistry& self) {
        SharedUse use(self.use);
        // Actor names are copied into std::strings under the read and made into Python strings
        // only after the read returns.
        std::vector<std::string> actors = self.inner.read([](const fields::SimulatorRegistry& r) {
            std::vector<std::string> out;
            for (const auto& actor : r.actors()) out.push_back(actor.str());
            return out;
        });
        nb::list out;
        for (const auto& actor : actors) out.append(text_to_py(actor));
        return out;
    }, nb::sig("def all_actors(self) -> list[str]"));
    finish_class(registry, "kelvara", kRegistryDoc,
                 {{"metric_to_str", "($self, metric)"}, {"str_to_metric", "($self, str)"}, {"all_actors", "($self)"}});

    auto registration = nb::class_<PyObservableRegistration>(m, "ObservableRegistration", kRegistrationDoc,
                                                             nb::is_final());
    // add_description_methods supplies the add_*_protocol methods whose signatures finish_class
    // lists below.
    add_description_methods(registration);
    registration.def("add_common", [](PyObservableRegistration& self, nb::handle tokens) {
        // The use is exclusive because this method changes the lent registration.
        ExclusiveUse use(self.use);
        auto texts = argument("tokens", [&] { return to_texts(tokens); });
        // Every token is converted before mutable access is taken, so a conversion that fails
        // partway adds none of them.
        auto lent = owned_ref_access_mut<fields::ObservableRegistration>(self.inner);
        for (auto& text : texts) lent->common_tokens.push_back(std::move(text));
    }, nb::arg("tokens").none(), nb::sig("def add_common(self, tokens: collections.abc.Sequence[str]) -> None"));
    finish_class(registration, "kelvara", kRegistrationDoc,
                 {{"add_uniswap_v3_protocol", "($self, name, token0, token1)"},
                  {"add_compound_v2_protocol", "($self, tokens)"},
                  {"add_yaml_protocol", "($self, config, name, params)"},
                  {"add_json_protocol", "($self, config, name, params)"},
                  {"add_common", "($self, tokens)"}});
}

}  // namespace kelvara::py
