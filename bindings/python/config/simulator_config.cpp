// SimulatorConfig: from_yaml, from_json, add_protocol_factory and build.
#include "bindings/python/config/simulator_config_py.hpp"

#include <atomic>
#include <optional>

#include "bindings/python/error_py.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/traced.hpp"
#include "json_schema/validator.hpp"
#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "simulator_config/document/debug.hpp"
#include "simulator_config/document/validation.hpp"
#include "simulator_config/event_tx_generator/conversion.hpp"

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::simulator_config";

std::atomic<NativeFactoryProbe> g_probe{nullptr};

PySimulatorConfig read(std::string_view name, std::expected<config::ConfigFile, record::ReadError>&& file,
                       BindingsError (*error)(std::string_view)) {
    return traced(kTarget, name, [&] {
        if (!file) throw error(file.error().message());
        return PySimulatorConfig{std::move(*file), {}, {}};
    });
}

}  // namespace

std::string trace_debug(const PySimulatorConfig& config) {
    return "PySimulatorConfig { config_file: " + config::debug(config.config_file) + " }";
}

void install_native_factory_probe(NativeFactoryProbe probe) { g_probe.store(probe); }

void register_simulator_config(nb::module_& m) {
    auto cls = nb::class_<PySimulatorConfig>(m, "SimulatorConfig", "", nb::is_final());
    // The str outlives the call and the document keeps no part of its text: it is read in place.
    cls.def_static("from_yaml", [](nb::handle config_str) {
        const std::string_view text = argument("config_str", [&] { return text_view(config_str); });
        return read("from_yaml", config::ConfigFile::deserialize_yaml(text), &BindingsError::yaml);
    }, nb::arg("config_str").none(), nb::sig("def from_yaml(config_str: str) -> SimulatorConfig"));
    cls.def_static("from_json", [](nb::handle config_str) {
        const std::string_view text = argument("config_str", [&] { return text_view(config_str); });
        return read("from_json", config::ConfigFile::deserialize_json(text), &BindingsError::json);
    }, nb::arg("config_str").none(), nb::sig("def from_json(config_str: str) -> SimulatorConfig"));
    cls.def("add_protocol_factory", [](PySimulatorConfig& self, nb::handle factory) {
        ExclusiveUse use(self.use);
        log::Span span(log::Level::Trace, kTarget, "add_protocol_factory");
        const NativeFactoryProbe probe = g_probe.load();
        config::SharedProtocolFactory native = probe ? argument("factory", [&] { return probe(factory); }) : nullptr;
        if (!native) {
            throw BindingsError::protocol_factory(
                GeneralError{"Unknown protocol factory type. Expected UniswapV3NativeFactory or UniswapV3EvmFactory", {}});
        }
        self.protocol_factories.push_back(std::move(native));
    }, nb::arg("factory").none(),
       nb::sig("def add_protocol_factory(self, factory: kelvara.implementations.UniswapV3NativeFactory) -> None"));
    cls.def("build", [](PySimulatorConfig& self) {
        ExclusiveUse use(self.use);
        PySimulator built = traced(kTarget, "build", [&] {
            // The registered factories replace the default native one. The document is not
            // changed, so the configuration can build again.
            config::ConversionServices services;
            if (self.protocol_factories.empty()) {
                services.factories.add(std::make_shared<univ3::UniswapV3Factory>());
            } else {
                for (const auto& factory : self.protocol_factories) services.factories.add(factory);
            }
            const types::ValidationReport report = config::validate(self.config_file);
            // A document's faults reach the user as the reports that list them, each line ending in
            // a line break (the validation's, a protocol factory's); any other error ends without one,
            // as everywhere else.
            if (!report.empty()) throw BindingsError::simulator_builder(GeneralError{report.text(), {}}).as_report();
            const auto refused = [](BindingsError error, const DynError& cause) {
                return cause.ends_in_report() ? std::move(error).as_report() : std::move(error);
            };
            auto builder = config::into_simulator_builder(self.config_file.version100, std::move(services));
            if (!builder) throw refused(BindingsError::simulator_builder(general_error(builder.error())), builder.error());
            auto simulator = std::move(*builder).build();
            if (!simulator) throw refused(BindingsError::simulator_build(general_error(simulator.error())), simulator.error());
            return PySimulator(*std::move(simulator));
        });
        // An interrupt raised by Python code the build called, then passed over, still stops it.
        if (restore_interrupt()) throw nb::python_error();
        return built;
    }, nb::sig("def build(self) -> Simulator"));
    finish_class(cls, "kelvara", "",
                 {{"add_protocol_factory", "($self, factory)"},
                  {"build", "($self)", "Build the simulator"},
                  {"from_json", "(config_str)", "Create a new instance of the simulator builder from a json config file"},
                  {"from_yaml", "(config_str)", "Create a new instance of the simulator builder from a yaml config file"}});
}

#ifdef KELVARA_TEST_HOOKS
void register_config_testing(nb::module_& testing) {
    testing.def("section_schema_errors", [](const std::string& json_text) {
        static const json_schema::CompiledSchema schema = *json_schema::CompiledSchema::compile(univ3::section_config_schema());
        auto value = record::parse_json(json_text);
        if (!value) raise(PyExc_ValueError, value.error().message());
        nb::list codes;
        const auto state = schema.validate(*value);
        for (const auto& e : state.errors) codes.append(nb::str(e.code().data(), e.code().size()));
        for (const auto& missing : state.missing) codes.append(nb::str(("missing " + missing).c_str()));
        return codes;
    }, nb::arg("json_text"));
    // The value tree the YAML reader makes of a text, as compact JSON (a byte string as its list of
    // bytes); a refusal raises ValueError with its message.
    testing.def("yaml_tree", [](const std::string& yaml_text) {
        auto value = record::parse_yaml(yaml_text);
        if (!value) raise(PyExc_ValueError, value.error().message());
        return record::to_json_string(*value);
    }, nb::arg("yaml_text"));
}
#endif

}  // namespace kelvara::py
