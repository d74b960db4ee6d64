// ObservableDescription, and the methods of ObservableRegistration that register protocol
// descriptions.
#include <string_view>

#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/observable/observable_py.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/utf8_text.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"
#include "simulator_fields/config/description.hpp"

namespace kelvara::py {

namespace {

using owned_refs::owned_ref_access_mut;

// The first line, followed by the `--` line and an empty line, is the form CPython reads as a text
// signature; the same text goes both to the class and to finish_class.
constexpr const char* kDescriptionDoc =
    "ObservableDescription(protocol_ids, aggregation_targets, aggregation_outputs)\n--\n\n";

// One list-valued attribute of ObservableDescription: its Python name, the vector of
// PyObservableDescription that its property reads and writes (through a pointer to member), and
// the doc of the property built for it.
struct ListAttribute {
    const char* name;
    std::vector<std::string> PyObservableDescription::*member;
    const char* doc;
};
// register_observable_description turns each entry into one read/write property, in this order;
// adding an attribute means adding a vector to PyObservableDescription and a row here.
constexpr ListAttribute kAttributes[] = {
    {"protocol_ids", &PyObservableDescription::protocol_ids,
     "all the different protocol ids for metrics, should generally be the protocol id"},
    {"aggregation_targets", &PyObservableDescription::aggregation_targets,
     "all the different exclusively owned fields that are legal to aggregate into, and which algo they should use"},
    {"aggregation_outputs", &PyObservableDescription::aggregation_outputs,
     "all the different metrics that will be output into aggregations"},
};

// A new Python list on each call, one str per text in order, so changing the returned list never
// touches the stored vector.
nb::list texts_to_py(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts) out.append(text_to_py(t));
    return out;
}

// ", " goes only between items: no texts give "[]", and two give "[" + quote(a) + ", " + quote(b)
// + "]".
std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + record::debug_quote(texts[i]);
    return out + "]";
}

// The first message becomes the main text and the rest, in order, the details; front() needs at
// least one message.
[[noreturn]] void throw_parameters(const fields::FieldError& error) {
    auto messages = error.messages();
    throw BindingsError::parameters(
        GeneralError{messages.front(), std::vector<std::string>(messages.begin() + 1, messages.end())});
}

// Registers `description` under `name` with `params` once both have been read: the failures come
// in the order description, parameter values, parsers.
void register_described(fields::ObservableRegistration& registration, const fields::ProtocolParserConfig& description,
                        std::string_view name, const std::vector<nb::object>& params) {
    // Each parameter is converted in order before add_protocol runs, so a value that cannot be
    // converted throws with nothing registered.
    std::vector<record::Value> values;
    values.reserve(params.size());
    for (const nb::object& p : params) values.push_back(py_to_value(p, kParameterValues));
    if (auto added = registration.add_protocol(description, name, values); !added) throw_parameters(added.error());
}

// The body of the methods registering a description given as a document: the arguments, the lent
// record, then the description `read(text)` gives (or throws for), then the rest as above.
template <class Read>
void register_document(PyObservableRegistration& self, nb::handle config, nb::handle name, nb::handle params,
                       Read&& read) {
    // Held for the whole body, so the registration is marked as in exclusive use from the argument
    // conversions until the protocol is added.
    ExclusiveUse use(self.use);
    // Converted in the order config, name, params: a bad config is reported before a bad name or
    // parameter list.
    const std::string text = argument("config", [&] { return to_text(config); });
    const std::string entry = argument("name", [&] { return to_text(name); });
    const auto values = argument("params", [&] { return to_objects(params); });
    // Mutable access to the wrapped registration is taken only after every argument has been
    // converted.
    auto lent = owned_ref_access_mut<fields::ObservableRegistration>(self.inner);
    register_described(*lent, read(text), entry, values);
}

// The token texts as a record sequence of strings in the same order; no tokens give an empty
// sequence.
record::Value token_array(const std::vector<std::string>& tokens) {
    record::Value out = record::Value::sequence();
    for (const auto& t : tokens) out.push(record::Value::string(t));
    return out;
}

}  // namespace

// The doubled braces of the format string are literal braces in the text.
std::string trace_debug(const PyObservableDescription& d) {
    return fmt::format("ObservableDescription {{ protocol_ids: {}, aggregation_targets: {}, aggregation_outputs: {} }}",
                       quoted_list(d.protocol_ids), quoted_list(d.aggregation_targets),
                       quoted_list(d.aggregation_outputs));
}

void register_observable_description(nb::module_& m) {
    auto cls = nb::class_<PyObservableDescription>(m, "ObservableDescription", kDescriptionDoc, nb::is_final());
    // Every argument is converted before the placement new, so a failed conversion throws before
    // any object is built in self's storage; the use flag starts from its default value.
    cls.def("__init__", [](PyObservableDescription* self, nb::handle ids, nb::handle targets, nb::handle outputs) {
        auto protocol_ids = argument("protocol_ids", [&] { return to_texts(ids); });
        auto aggregation_targets = argument("aggregation_targets", [&] { return to_texts(targets); });
        auto aggregation_outputs = argument("aggregation_outputs", [&] { return to_texts(outputs); });
        new (self) PyObservableDescription{std::move(protocol_ids), std::move(aggregation_targets),
                                           std::move(aggregation_outputs), {}};
    }, nb::arg("protocol_ids").none(), nb::arg("aggregation_targets").none(), nb::arg("aggregation_outputs").none(),
       nb::sig("def __init__(self, protocol_ids: collections.abc.Sequence[str], aggregation_targets: "
               "collections.abc.Sequence[str], aggregation_outputs: collections.abc.Sequence[str]) -> None"));
    for (const ListAttribute& a : kAttributes) {
        // The member pointer and the name are copied out of the table entry so that the property's
        // lambdas capture them by value.
        auto member = a.member;
        // For protocol_ids: "def protocol_ids(self, /) -> list[str]".
        const std::string getter_sig = fmt::format("def {}(self, /) -> list[str]", a.name);
        const std::string setter_sig =
            fmt::format("def {}(self, value: collections.abc.Sequence[str], /) -> None", a.name);
        const char* name = a.name;
        cls.def_prop_rw(
            a.name,
            [member](PyObservableDescription& self) {
                // Reading holds only shared use.
                SharedUse use(self.use);
                return texts_to_py(self.*member);
            },
            [member, name](PyObservableDescription& self, nb::handle value) {
                // The conversion happens before exclusive use is taken, so exclusive use covers
                // only the assignment, and a value that cannot be converted leaves the stored list
                // unchanged.
                auto texts = argument(name, [&] { return to_texts(value); });
                ExclusiveUse use(self.use);
                self.*member = std::move(texts);
            },
            nb::for_getter(nb::sig(getter_sig.c_str())), nb::for_setter(nb::sig(setter_sig.c_str())),
            nb::for_setter(nb::arg("value").none()));
        // The attribute's own doc; deleting it is refused.
        nb::object prop = nb::getattr(cls, a.name);
        // Called for `del obj.attr`, which it refuses with AttributeError.
        nb::object deleter = nb::cpp_function([](nb::handle) { raise(PyExc_AttributeError, "can't delete attribute"); });
        // Python's built-in property type, called as property(fget, fset, fdel, doc): it replaces
        // the property just defined with one that reuses its getter and setter and adds the
        // refusing deleter and the table's doc.
        nb::object property = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
        nb::setattr(cls, a.name, property(nb::getattr(prop, "fget"), nb::getattr(prop, "fset"), deleter, nb::str(a.doc)));
    }
    // The signature given here for __init__ is the one the class reports for it.
    finish_class(cls, "kelvara", kDescriptionDoc,
                 {{"__init__", "($self, /, protocol_ids, aggregation_targets, aggregation_outputs)"}});
}

// Each method below follows one pattern: exclusive use of the registration, argument conversion,
// mutable access to the inner registration, a protocol description, then add_protocol, whose
// failure throw_parameters raises as a parameters error.
void add_description_methods(nb::class_<PyObservableRegistration>& cls) {
    cls.def("add_uniswap_v3_protocol", [](PyObservableRegistration& self, nb::handle name, nb::handle token0,
                                          nb::handle token1) {
        ExclusiveUse use(self.use);
        // Converted in the order name, token0, token1.
        const std::string entry = argument("name", [&] { return to_text(name); });
        const std::string first = argument("token0", [&] { return to_text(token0); });
        const std::string second = argument("token1", [&] { return to_text(token1); });
        auto lent = owned_ref_access_mut<fields::ObservableRegistration>(self.inner);
        const fields::ProtocolParserConfig description = fields::uniswap_v3_description();
        // The protocol gets a single parameter: the two-item string sequence [token0, token1].
        const record::Value params[] = {token_array({first, second})};
        if (auto added = lent->add_protocol(description, entry, params); !added) throw_parameters(added.error());
    }, nb::arg("name").none(), nb::arg("token0").none(), nb::arg("token1").none(),
       nb::sig("def add_uniswap_v3_protocol(self, name: str, token0: str, token1: str) -> None"));

    // The entry name is always "compound_v2"; the whole token list becomes the one parameter, as a
    // sequence in the given order.
    cls.def("add_compound_v2_protocol", [](PyObservableRegistration& self, nb::handle tokens) {
        ExclusiveUse use(self.use);
        const auto texts = argument("tokens", [&] { return to_texts(tokens); });
        auto lent = owned_ref_access_mut<fields::ObservableRegistration>(self.inner);
        const fields::ProtocolParserConfig description = fields::compound_v2_description();
        const record::Value params[] = {token_array(texts)};
        if (auto added = lent->add_protocol(description, "compound_v2", params); !added) {
            throw_parameters(added.error());
        }
    }, nb::arg("tokens").none(),
       nb::sig("def add_compound_v2_protocol(self, tokens: collections.abc.Sequence[str]) -> None"));

    cls.def("add_yaml_protocol", [](PyObservableRegistration& self, nb::handle config, nb::handle name,
                                    nb::handle params) {
        // Two stages, reading the YAML and then checking the result; a failure at either stage
        // throws a YAML error with that stage's message.
        register_document(self, config, name, params, [](const std::string& text) {
            auto read = fields::read_yaml_description(text);
            if (!read) throw BindingsError::yaml(read.error().message());
            auto description = std::move(*read).check();
            if (!description) throw BindingsError::yaml(description.error().message());
            return std::move(*description);
        });
    }, nb::arg("config").none(), nb::arg("name").none(), nb::arg("params").none(),
       nb::sig("def add_yaml_protocol(self, config: str, name: str, params: collections.abc.Sequence[object]) -> None"));

    cls.def("add_json_protocol", [](PyObservableRegistration& self, nb::handle config, nb::handle name,
                                    nb::handle params) {
        // JSON takes a single stage: what read_json_description gives is the description, and its
        // failure is a JSON error.
        register_document(self, config, name, params, [](const std::string& text) {
            auto description = fields::read_json_description(text);
            if (!description) throw BindingsError::json(description.error().message());
            return std::move(*description);
        });
    }, nb::arg("config").none(), nb::arg("name").none(), nb::arg("params").none(),
       nb::sig("def add_json_protocol(self, config: str, name: str, params: collections.abc.Sequence[object]) -> None"));
}

}  // namespace kelvara::py
