// The native adapters (`ProtocolAdapter`, `TxGeneratorAdapter`), the submodule
// `kelvara.implementations` (`UniswapV3NativeFactory`) and the submodule `kelvara.test_common`
// (`assert_protocol_native`).
#include <fmt/format.h>

#include "bindings/python/config/simulator_config_py.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/implementations_py.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/spot/builders_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/traced.hpp"
#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "protocols/uniswap_v3/factory/factory.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "support/log.hpp"
#include "wide_int/int_form.hpp"

namespace kelvara::py {

namespace {

// Log target of the factory's trace spans and of its DEBUG configuration dumps; kTestTarget plays
// the same part for assert_protocol_native.
constexpr std::string_view kFactoryTarget = "kelvara::implementations::uniswap_v3_native_factory";
constexpr std::string_view kTestTarget = "kelvara::test_common";
// Text signature, then "--" and a blank line, with an empty body: the form Python reads as
// __text_signature__.
constexpr const char* kFactoryDoc = "UniswapV3NativeFactory()\n--\n\n";

// Carries only the kind identifier; native_factory_of makes a UniswapV3Factory from it for each
// probe.
struct PyUniswapV3NativeFactory {
    types::Identifier kind = types::Identifier::known("uniswap_v3");
};

// The configuration with every decimal.Decimal replaced by its text, in dicts, lists and tuples.
nb::object sanitized(nb::handle value, nb::handle decimal_type, int depth) {
    // Each nested dict, list or tuple adds one level. Refusing past 256 keeps the recursion from
    // exhausting the native stack on deep or cyclic input.
    if (depth > 256) throw BindingsError::binding("RecursionError: configuration nested too deeply");
    // A negative result means the isinstance check itself raised. Subclasses of decimal.Decimal
    // also count as decimals here.
    const int is_decimal = pycode::is_instance(value.ptr(), decimal_type.ptr());
    if (is_decimal < 0) throw take_binding_error();
    if (is_decimal) {
        // str() keeps the Decimal's exact text, so Decimal("1.50") becomes "1.50" with its
        // trailing zero.
        PyObject* text = pycode::str(value.ptr());
        if (!text) throw take_binding_error();
        return nb::steal(text);
    }
    // Keys are sanitised too, and the result is always a plain dict, even for a dict subclass. Two
    // keys that end up as the same text collapse into one, and PyDict_SetItem keeps the later
    // value.
    if (PyDict_Check(value.ptr())) {
        nb::dict out;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
            nb::object k = sanitized(key, decimal_type, depth + 1);
            nb::object v = sanitized(item, decimal_type, depth + 1);
            if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw take_binding_error();
        }
        return out;
    }
    // A list subclass also comes back as a plain list.
    if (PyList_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::list>(value)) out.append(sanitized(item, decimal_type, depth + 1));
        return out;
    }
    if (PyTuple_Check(value.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
        // PyTuple_SET_ITEM steals the reference that release() hands over. If a nested call
        // throws, the slots not yet filled stay null, and the tuple's deallocation tolerates that.
        nb::object out = nb::steal(PyTuple_New(n));
        if (!out.is_valid()) throw take_binding_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(out.ptr(), i, sanitized(PyTuple_GET_ITEM(value.ptr(), i), decimal_type, depth + 1).release().ptr());
        }
        return out;
    }
    // Anything else is returned as the same object under a new reference: str, int, float, None,
    // and also sets and other containers, whose contents are not walked.
    return nb::borrow(value);
}

// The configuration, as pprint shows it, logged at DEBUG (never printed on standard output).
void log_config(std::string_view title, nb::handle config) {
    // Cheap level check first: with DEBUG off for this target, nothing is imported or formatted.
    if (!log::enabled(log::Level::Debug, kFactoryTarget)) return;
    // Each failure below (import, pformat, UTF-8 text) is cleared and the dump skipped, so logging
    // never makes a build fail.
    PyObject* module = pycode::import("pprint");
    if (!module) {
        PyErr_Clear();
        return;
    }
    nb::object pprint = nb::steal(module);
    PyObject* text = parked_at_exit([&] { return PyObject_CallMethod(pprint.ptr(), "pformat", "O", config.ptr()); });
    if (!text) {
        PyErr_Clear();
        return;
    }
    nb::object owned = nb::steal(text);
    // Only a str result is read. utf8 points into `owned`, which lives until after log::debug.
    const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return;
    }
    log::debug(kFactoryTarget, "{}{}", title, utf8);
}

PySharedStateBuilder& to_shared_state_builder(nb::handle value) {
    return record_of<PySharedStateBuilder>(value, "SharedStateBuilder");
}

// The checks and prints shared by build and build_from_config: the time and the shared-state
// builder must still be held; the configuration is logged before and after every decimal.Decimal
// in it became its text, and the sanitised value is returned.
nb::object checked_config(PySimulationTime& span, PySharedStateBuilder& shared, nb::handle config) {
    (void)held_time(span);
    // A builder with no internal state is refused before anything is logged or built.
    if (!shared.internal) {
        throw BindingsError::simulator_builder(GeneralError{"Uninitialized or already taken BuilderSharedState", {}});
    }
    // Logged twice: raw with an empty title, then after sanitising under its own heading.
    log_config("", config);
    // module_attr gives a new reference, owned here; null means the import or lookup raised.
    const nb::object decimal_type = nb::steal(pycode::module_attr("decimal", "Decimal"));
    if (!decimal_type.is_valid()) throw take_binding_error();
    nb::object clean = sanitized(config, decimal_type, 0);
    log_config("SANITIZED CONFIG:\n", clean);
    return clean;
}

// Each generator is moved into a shared_ptr, so the caller's vector is left holding null pointers
// and must not be used afterwards.
nb::list generator_adapters(std::vector<std::unique_ptr<sim::TxGenerator>>& generators) {
    nb::list out;
    for (auto& g : generators) {
        out.append(nb::cast(PyTxGeneratorAdapter{std::shared_ptr<const sim::TxGenerator>(std::move(g)), {}}));
    }
    return out;
}

// A unit as the Python readers take one: its name, or a mapping whose one key names it, whatever
// its value (read from the value tree the state was made into).
univ3::BalanceUnit python_balance_unit(const record::Value& node) {
    // The position in kNames is the value cast to BalanceUnit: "token0" gives 0 and "token1" gives
    // 1, so this order has to follow the enum's.
    static constexpr std::string_view kNames[] = {"token0", "token1"};
    const record::Value* name = &node;
    // Mapping form: exactly one entry, whose key must be a string. Its value is never read, so
    // {"token1": None} gives token1.
    if (node.is_map()) {
        if (node.entries().size() != 1) throw record::ReadError::custom(std::string(kEnumNotOneKey));
        name = &node.entries().front().key;
        if (!name->is_string()) throw record::ReadError::custom(std::string(kEnumKeyNotStr));
    } else if (!node.is_string()) {
        throw record::ReadError::custom(std::string(kEnumNeitherStrNorDict));
    }
    return static_cast<univ3::BalanceUnit>(record::variant_index(name->as_string(), kNames, *name));
}

// The start state of one pool, as the Python readers take a choice: {"Custom": {...}} or
// {"Historical": {...}}; a case named by a bare str carries no state, and the state is a mapping.
univ3::InitialState python_initial_state(nb::handle config) {
    // Index 0 is Custom and 1 is Historical; later branches test chosen.index against these.
    static constexpr std::string_view kCases[] = {"Custom", "Historical"};
    const PyEnumCase chosen = py_enum_case(config, kCases, kFactoryConfigValues);
    // No content means the case came as a bare str such as "Custom", which carries no state.
    if (!chosen.content.is_valid()) {
        throw BindingsError::py_convert("invalid type: unit variant, expected newtype variant");
    }
    if (!is_mapping(chosen.content)) {
        throw BindingsError::py_convert(
            fmt::format("'{}' object cannot be converted to 'Mapping'", type_name_text(chosen.content)));
    }
    // The balance is a mapping too: the type of one that is not, for the refusal when it is read.
    std::string balance_type;
    // Converted to a value tree one level deep. The callback sees each top-level key, and for
    // Custom records the type name of a non-mapping initial_balance; the string stays empty when
    // the balance is a mapping or absent.
    const record::Value state =
        py_mapping_to_value(chosen.content, kFactoryConfigValues, 1, [&](std::string_view key, nb::handle value) {
            if (chosen.index == 0 && key == "initial_balance") {
                balance_type = is_mapping(value) ? std::string() : type_name_text(value);
            }
        });
    // Handed to from_value as its balance check. The refusal is raised only when from_value calls
    // it, and only if a non-mapping type was recorded above.
    const auto balance_is_mapping = [&balance_type](const record::Value&) {
        if (!balance_type.empty()) {
            throw record::ReadError::custom(fmt::format("'{}' object cannot be converted to 'Mapping'", balance_type));
        }
    };
    try {
        if (chosen.index == 0) {
            return univ3::InitialState{
                univ3::UniswapV3CustomState::from_value(state, python_balance_unit, balance_is_mapping)};
        }
        return univ3::InitialState{univ3::UniswapV3HistoricalState::from_value(state)};
    } catch (const record::ReadError& e) {
        throw BindingsError::py_convert(e.text());
    }
}

nb::tuple factory_build(nb::handle name, nb::handle time, nb::handle shared_state, nb::handle config) {
    // Arguments are converted in the order name, time, shared_state, so the first bad one is the
    // one reported.
    const std::string pool_name = argument("name", [&] { return to_text(name); });
    PySimulationTime& span = *argument("time", [&] { return &to_simulation_time(time); });
    PySharedStateBuilder& shared = *argument("shared_state", [&] { return &to_shared_state_builder(shared_state); });
    // The time is held in shared use and the builder in exclusive use for the whole call. Both are
    // released on return or throw.
    SharedUse time_use(span.use);
    ExclusiveUse shared_use(shared.use);
    return traced(kFactoryTarget, "build", [&] {
        // The configuration is read and checked before the pool name is parsed, so a bad
        // configuration is reported ahead of a bad name.
        nb::object clean = checked_config(span, shared, config);
        const univ3::InitialState state = python_initial_state(clean);
        auto id = types::IdentifierOrAddr::from_str(pool_name);
        // Parse errors lose their trailing line feeds through trimmed().
        if (!id) throw BindingsError::parse(trimmed(id.error().message()));
        // The factory reads the still-held time and the builder's internal state.
        auto built = univ3::UniswapV3NativeFactory::build(*id, held_time(span), *shared.internal, state);
        if (!built) throw BindingsError::protocol_factory(general_error(built.error()));
        nb::list generators = generator_adapters(built->generators);
        // The one protocol is moved into a shared_ptr to const and wrapped. The call returns
        // (pool, [generator adapters]).
        nb::object pool = nb::cast(PyProtocolAdapter{std::shared_ptr<const sim::Protocol>(std::move(built->protocol)), {}});
        return nb::make_tuple(pool, generators);
    });
}

// The whole section (simulation or backtest form), read with the same readers as the document's
// entries but without their schema check and typed rules.
nb::tuple factory_build_from_config(nb::handle time, nb::handle shared_state, nb::handle config) {
    PySimulationTime& span = *argument("time", [&] { return &to_simulation_time(time); });
    PySharedStateBuilder& shared = *argument("shared_state", [&] { return &to_shared_state_builder(shared_state); });
    SharedUse time_use(span.use);
    ExclusiveUse shared_use(shared.use);
    return traced(kFactoryTarget, "build_from_config", [&] {
        nb::object clean = checked_config(span, shared, config);
        // The whole sanitised value is converted, then decoded as SimulationOrBacktest; a decode
        // failure becomes py_convert with the reader's text.
        const record::Value document = py_to_value(clean, kFactoryConfigValues);
        auto read = record::try_decode<univ3::SimulationOrBacktest>(document);
        if (!read) throw BindingsError::py_convert(read.error().text());
        auto built = univ3::UniswapV3NativeFactory::build_from_config(held_time(span), *shared.internal, *read);
        if (!built) throw BindingsError::protocol_factory(general_error(built.error()));
        nb::list pools;
        // One adapter per built protocol, in the factory's order.
        for (auto& p : built->protocols) pools.append(nb::cast(PyProtocolAdapter{std::shared_ptr<const sim::Protocol>(std::move(p)), {}}));
        nb::list generators = generator_adapters(built->generators);
        return nb::make_tuple(pools, generators);
    });
}

// The native factory held by a UniswapV3NativeFactory object (for SimulatorConfig.add_protocol_factory);
// none for an object of another class.
config::SharedProtocolFactory native_factory_of(nb::handle object) {
    // record_if yields null for an object of another class, and this probe then answers nullptr.
    // Otherwise each call makes a new factory from the object's kind.
    const auto* factory = record_if<PyUniswapV3NativeFactory>(object, "UniswapV3NativeFactory");
    if (!factory) return nullptr;
    return std::make_shared<univ3::UniswapV3Factory>(factory->kind);
}

// The expected text under `key`; KeyError when it is missing.
const std::string& expected_text(const std::map<std::string, std::string>& value, const char* key) {
    auto it = value.find(key);
    // raise() leaves through a Python KeyError, so the dereference below is reached only when the
    // key was found.
    if (it == value.end()) raise(PyExc_KeyError, fmt::format("'{}' is missing from the expected values", key));
    return it->second;
}

// Every mismatch and every missing pool surfaces as a Python AssertionError carrying this message.
[[noreturn]] void assertion(const std::string& message) { raise(PyExc_AssertionError, message); }

void assert_protocol_native(nb::handle simulator, nb::handle value) {
    PySimulator& sim = *argument("simulator", [&] { return &to_simulator(simulator); });
    // The simulator stays in shared use for the whole check.
    SharedUse use(sim.use);
    std::map<std::string, std::string> expected = argument("value", [&] {
        // Only a dict or a dict subclass is accepted. Keys and values go through to_text, and
        // emplace keeps the first value when two keys give the same text.
        if (!PyDict_Check(value.ptr())) raise_wrong_type(value, "dict");
        std::map<std::string, std::string> out;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value.ptr(), &pos, &k, &v)) out.emplace(to_text(k), to_text(v));
        return out;
    });
    traced(kTestTarget, "assert_protocol_native", [&] {
        // All three keys are looked up before the state is read, so a missing key raises KeyError
        // even when no pool exists.
        const std::string& price = expected_text(expected, "sqrt_price_x96");
        const std::string& liquidity = expected_text(expected, "liquidity");
        const std::string& tick = expected_text(expected, "tick");
        const auto& state = sim.inner.shared_state;
        // An error from the lookup becomes the assertion message; an empty result means no native
        // pool is present.
        auto pool = state.single_protocol_state_of_type<univ3::UniswapV3>();
        if (!pool) assertion(pool.error().message());
        if (!*pool) assertion("the simulator holds no native Uniswap V3 pool");
        auto pool_state = state.protocol_state_as<univ3::UniswapV3State>(**pool);
        if (!pool_state) assertion(pool_state.error().message());
        const univ3::UniswapV3State& s = **pool_state;
        // Compared as decimal text, in the order price, tick, liquidity, and the first mismatch
        // raises. A tick of -5 matches "-5", but "0100" never matches a liquidity of 100.
        const std::pair<const char*, std::pair<std::string, const std::string*>> checks[] = {
            {"sqrt_price_x96", {wide_int::decimal_text(s.slot0.sqrt_price_x96), &price}},
            {"tick", {std::to_string(s.slot0.tick), &tick}},
            {"liquidity", {wide_int::decimal_text(s.liquidity), &liquidity}},
        };
        for (const auto& [label, compared] : checks) {
            if (compared.first != *compared.second) {
                assertion(fmt::format("bad {}: expected {}, got {}", label, *compared.second, compared.first));
            }
        }
    });
}

}  // namespace

void register_adapters(nb::module_& m) {
    // Reached through the factory's results only: added to no module, kept as the other such classes are.
    auto protocol = nb::class_<PyProtocolAdapter>(m, "ProtocolAdapter", nb::is_final());
    // Both classes are final, and both finish under the module name "kelvara" with an empty doc.
    auto generator = nb::class_<PyTxGeneratorAdapter>(m, "TxGeneratorAdapter", nb::is_final());
    finish_class(protocol, "kelvara", "", {});
    finish_class(generator, "kelvara", "", {});
    keep_out_of_module(m, {"ProtocolAdapter", "TxGeneratorAdapter"});
}

void register_implementations(nb::module_& implementations) {
    auto cls = nb::class_<PyUniswapV3NativeFactory>(implementations, "UniswapV3NativeFactory", kFactoryDoc,
                                                    nb::is_final());
    // Only the argument-free constructor is bound.
    cls.def(nb::init<>(), nb::sig("def __init__(self) -> None"));
    // Each argument accepts None at the binding level, so conversion and its error messages are
    // left to factory_build.
    cls.def("build", [](PyUniswapV3NativeFactory&, nb::handle name, nb::handle time, nb::handle shared_state,
                        nb::handle config) { return factory_build(name, time, shared_state, config); },
            nb::arg("name").none(), nb::arg("time").none(), nb::arg("shared_state").none(), nb::arg("config").none(),
            nb::sig("def build(self, name: str, time: SimulationTime, shared_state: SharedStateBuilder, config: object) "
                    "-> tuple[_NativeProtocol, list[_NativeTxGenerator]]"));
    cls.def("build_from_config", [](PyUniswapV3NativeFactory&, nb::handle time, nb::handle shared_state,
                                    nb::handle config) { return factory_build_from_config(time, shared_state, config); },
            nb::arg("time").none(), nb::arg("shared_state").none(), nb::arg("config").none(),
            nb::sig("def build_from_config(self, time: SimulationTime, shared_state: SharedStateBuilder, config: object) "
                    "-> tuple[list[_NativeProtocol], list[_NativeTxGenerator]]"));
    // Returns the schema text of one pool's start state, under a TRACE span.
    cls.def("one_schema", [](PyUniswapV3NativeFactory&) {
        log::Span span(log::Level::Trace, kFactoryTarget, "one_schema");
        return univ3::initial_state_schema_text();
    }, nb::sig("def one_schema(self) -> str"));
    // A class of `kelvara`, although reached through the submodule.
    finish_class(cls, "kelvara", kFactoryDoc,
                 {{"__init__", "($self, /)"},
                  {"build", "($self, name, time, shared_state, config)"},
                  {"one_schema", "($self)"},
                  {"build_from_config", "($self, time, shared_state, config)"}});
    // Registers native_factory_of as the probe that turns a UniswapV3NativeFactory object into a
    // native factory.
    install_native_factory_probe(&native_factory_of);
}

namespace {

// The bound function that does the work (argument names, conversions and errors are its own).
PyObject* g_assert_protocol_native = nullptr;

// Forwards positional and keyword arguments unchanged. It returns the bound function's result, or
// null with its Python error set.
PyObject* assert_protocol_native_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(g_assert_protocol_native, args, kwargs);
}

// Shown as the interpreter's own functions are: the text signature alone, no doc body.
PyMethodDef g_assert_protocol_native_def = {
    "assert_protocol_native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&assert_protocol_native_call)),
    METH_VARARGS | METH_KEYWORDS, "assert_protocol_native(simulator, value)\n--\n\n"};

}  // namespace

void register_test_common(nb::module_& test_common) {
    // Defined through nanobind first; that function does the argument names, conversions and
    // errors.
    test_common.def("assert_protocol_native", &assert_protocol_native, nb::arg("simulator").none(),
                    nb::arg("value").none());
    // Kept for the life of the process, as the module's types are.
    g_assert_protocol_native = nb::getattr(test_common, "assert_protocol_native").release().ptr();
    // A builtin-style function built from g_assert_protocol_native_def, with the module's __name__
    // as its module. It replaces the attribute, so users see only the text signature.
    nb::object shown = nb::steal(PyCFunction_NewEx(&g_assert_protocol_native_def, nullptr,
                                                   nb::getattr(test_common, "__name__").ptr()));
    // A null result from PyCFunction_NewEx leaves the Python error set, and nb::python_error
    // carries it out.
    if (!shown.is_valid()) throw nb::python_error();
    nb::setattr(test_common, "assert_protocol_native", shown);
}

}  // namespace kelvara::py
