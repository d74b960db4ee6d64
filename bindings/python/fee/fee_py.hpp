// The submodule kelvara.fee: FeeModel and GasPriceModel.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "simulator/engine/fee_models.hpp"

namespace kelvara::py {

namespace nb = nanobind;

struct PyGasPriceModel {
    sim::GasPriceModel inner;
};

struct PyFeeModel {
    std::unique_ptr<sim::FeeModel> inner;
};

// Creates the submodule `fee` with its classes and adds it to `parent`.
void register_fee_module(nb::module_& parent);

// A copy of the engine model a Python `FeeModel` holds, for the builders; TypeError (to be named
// by the caller's argument) for any other object.
std::unique_ptr<sim::FeeModel> fee_model_from_py(nb::handle model);

}  // namespace kelvara::py
