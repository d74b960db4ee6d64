// The submodule kelvara.execution_cost: the estimators, the swap transformer and ExecutionCostModel.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "simulator/engine/interfaces.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// Creates the submodule `execution_cost` with its classes and adds it to `parent`.
void register_execution_cost_module(nb::module_& parent);

// A copy of the model a Python `ExecutionCostModel` holds (estimator and transformer each copied),
// for the builders; TypeError (to be named by the caller's argument) for any other object.
sim::ExecutionCostModel execution_cost_model_from_py(nb::handle model);

// The written form of the engine object behind a Python fee model, estimator, transformer or
// execution-cost model ({"estimator", "transformer"} for the last), as JSON text; for tests.
std::string model_form_json(nb::handle model);

// Pickling and copying of the model classes: `__reduce__` of the class `class_name` gives
// (kelvara._models.restore, (class_name, written form)); restore calls the native module's private
// `_model_from_form(class_name, form)`, which register_model_forms adds.
void add_model_reduce(nb::handle cls, const char* class_name);
void register_model_forms(nb::module_& native);

// Adds to the private module `testing` the functions model_form(model) (model_form_json) and
// fee_list(model) (the [(token, amount)] list a Python FeeModel charges every request).
void register_model_testing(nb::module_& testing);

}  // namespace kelvara::py
