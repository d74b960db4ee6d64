// The Python side of observables: the `ObservableDescription` class with which an observable Python
// object describes itself, and the methods of `ObservableRegistration` that register protocol
// descriptions.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/metrics/metrics_py.hpp"

namespace kelvara::py {

// Three lists of texts, validated only when the engine reads them.
struct PyObservableDescription {
    std::vector<std::string> protocol_ids;
    std::vector<std::string> aggregation_targets;
    std::vector<std::string> aggregation_outputs;
    UseFlag use;
};

// "ObservableDescription { protocol_ids: ["a"], aggregation_targets: [], aggregation_outputs: [] }".
std::string trace_debug(const PyObservableDescription& description);

void register_observable_description(nb::module_& m);

// add_uniswap_v3_protocol, add_compound_v2_protocol, add_yaml_protocol, add_json_protocol, in this
// order (their text signatures are set with the class's).
void add_description_methods(nb::class_<PyObservableRegistration>& cls);

}  // namespace kelvara::py
