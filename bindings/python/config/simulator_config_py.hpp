// The Python class `SimulatorConfig`: a configuration document read from YAML or JSON text, and
// the protocol factories registered for its build.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/document/protocol_factory.hpp"

namespace kelvara::py {

struct PySimulatorConfig {
    config::ConfigFile config_file;
    std::vector<config::SharedProtocolFactory> protocol_factories;  // in registration order
    UseFlag use;
};

// PySimulatorConfig { config_file: Version100(...) } (the factories are not shown).
std::string trace_debug(const PySimulatorConfig& config);

// The protocol factory held by a Python object of a native factory class, or null for any other
// object. The class that wraps native factories installs it when it is registered; until then no
// object is accepted.
using NativeFactoryProbe = config::SharedProtocolFactory (*)(nb::handle object);
void install_native_factory_probe(NativeFactoryProbe probe);

void register_simulator_config(nb::module_& m);
// Adds to kelvara._testing: section_schema_errors(json_text), the error codes of the module's own
// validator checking the JSON text against the Uniswap V3 section schema (for cross-checks).
void register_config_testing(nb::module_& m);

}  // namespace kelvara::py
