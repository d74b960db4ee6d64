// The Python classes of the market environment's builders.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "bindings/python/class_support.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/spot/builder.hpp"

namespace kelvara::py {

struct PySpotOracleBuilder {
    std::optional<spot::SpotOracleBuilder> internal;  // none once a SharedStateBuilder has taken it
    UseFlag use;
};

struct PySharedStateBuilder {
    std::optional<sim::SharedStateBuilder> internal;  // none once a simulator builder has taken it
    UseFlag use;

    explicit PySharedStateBuilder(sim::SharedStateBuilder builder) : internal(std::move(builder)) {}
    PySharedStateBuilder(PySharedStateBuilder&&) = default;
    PySharedStateBuilder(const PySharedStateBuilder&) = delete;
    PySharedStateBuilder& operator=(const PySharedStateBuilder&) = delete;
};

void register_builders(nb::module_& m);  // SharedStateBuilder, SpotOracleBuilder

}  // namespace kelvara::py
