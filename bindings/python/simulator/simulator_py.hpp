// The Python classes that build and drive a simulation: `SimulatorBuilder`, `Simulator` (with its
// observations, `SingleStepObservables`), `ActorBuilder` and `ActorHandle`.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "class_support.hpp"
#include "simulator/actor/actor.hpp"
#include "simulator/simulator/builder.hpp"
#include "simulator/simulator/simulator.hpp"

namespace kelvara::py {

struct PySimulator {
    sim::Simulator inner;
    UseFlag use;

    explicit PySimulator(sim::Simulator simulator) : inner(std::move(simulator)) {}
    PySimulator(PySimulator&&) = default;
    PySimulator(const PySimulator&) = delete;
    PySimulator& operator=(const PySimulator&) = delete;
};

struct PySimulatorBuilder {
    std::optional<sim::SimulatorBuilder> builder;  // none once built
    UseFlag use;
    std::thread::id owner = std::this_thread::get_id();  // the only thread that may use it

    explicit PySimulatorBuilder(sim::SimulatorBuilder b) : builder(std::move(b)) {}
    PySimulatorBuilder(PySimulatorBuilder&&) = default;
    PySimulatorBuilder(const PySimulatorBuilder&) = delete;
    PySimulatorBuilder& operator=(const PySimulatorBuilder&) = delete;
};

// An actor's description before it joins a simulation: name, initial balances (whole-token
// amounts), required metric texts in the order declared.
struct PyActorBuilder {
    sim::ActorBuilder inner;
    UseFlag use;
};

// What Python holds of an actor: its name, its wallet's address and a share of its queue.
struct PyActorHandle {
    types::Identifier name;
    sim::EthAddr wallet;
    std::shared_ptr<sim::PendingTxQueue> pending;
};

// The simulator held by a `Simulator` argument, under a use held by the caller.
PySimulator& to_simulator(nb::handle value);

// ActorBuilder, ActorHandle (module order).
void register_actors(nb::module_& m);
// Simulator, SingleStepObservables.
void register_simulator(nb::module_& m);
// SimulatorBuilder.
void register_simulator_builder(nb::module_& m);

}  // namespace kelvara::py
