// The Python classes that build and drive a simulation: `SimulatorBuilder`, `Simulator` (with its
// observations, `SingleStepObservables`), `ActorBuilder` and `ActorHandle`.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "simulator/actor/actor.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/simulation/simulator.hpp"

namespace kelvara::py {

// Holds the cyclic garbage collector off for its lifetime (and turns it back on only if it was on):
// for making many objects at once, none of them garbage, without a collection every few hundred.
class GcPause {
public:
    GcPause() : was_on_(PyGC_Disable() == 1) {}
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
    ~GcPause() {
        if (was_on_) PyGC_Enable();
    }

private:
    bool was_on_;
};

// The Python objects through which the holders of actor queues take part in the cyclic garbage
// collector. A queue is shared by its actor's copies and handles; its Python payloads are visited
// by one keeper object per queue, and every Python object holding a share of the queue (an
// `ActorHandle`, a `Simulator` or a `SimulatorBuilder` through its actors) holds and visits one
// reference to that keeper. The GIL must be held.
nb::object queue_keeper(const std::shared_ptr<sim::PendingTxQueue>& queue);
// The keepers of the queues of every actor among `generators` (actors and the actors of a
// CoreObservables), one per actor.
std::vector<nb::object> queue_keepers(const std::vector<std::unique_ptr<sim::TxGenerator>>& generators);
int visit_all(const std::vector<nb::object>& objects, visitproc visit, void* arg);
// Visits the Python object of a request's payload when it holds one.
int visit_payload(const sim::TxRequest& request, visitproc visit, void* arg);

struct PySimulator {
    sim::Simulator inner;
    UseFlag use;
    std::vector<nb::object> keepers;  // of the actors' queues
    // The observation of a step that an interrupt ended after its block was over (a Ctrl-C at the
    // end of `__next__`, or one raised by Python code whose failure the block passed over), raised
    // in its place: the next `__next__` hands it over before any block is stepped.
    std::optional<sim::SingleStepObservables> pending;

    explicit PySimulator(sim::Simulator simulator) : inner(std::move(simulator)), keepers(queue_keepers(inner.generators)) {}
    PySimulator(PySimulator&&) = default;
    PySimulator(const PySimulator&) = delete;
    PySimulator& operator=(const PySimulator&) = delete;
};

// "PySimulator { inner: Simulator { .. } }": the trace text of a result that is a simulator.
std::string trace_debug(const PySimulator& simulator);

struct PySimulatorBuilder {
    std::optional<sim::SimulatorBuilder> builder;  // none once built
    UseFlag use;
    std::vector<nb::object> keepers;  // of the added actors' queues
    std::thread::id owner = std::this_thread::get_id();  // the only thread that may use it

    explicit PySimulatorBuilder(sim::SimulatorBuilder b) : builder(std::move(b)) {}
    PySimulatorBuilder(PySimulatorBuilder&&) = default;
    PySimulatorBuilder(const PySimulatorBuilder&) = delete;
    PySimulatorBuilder& operator=(const PySimulatorBuilder&) = delete;
    // Released on another thread than its owner's, its content stays alive (released_on_owner_thread).
    ~PySimulatorBuilder();
};

// "PySimulatorBuilder { builder: true }" while it holds a builder, "false" once built.
std::string trace_debug(const PySimulatorBuilder& builder);

// An actor's description before it joins a simulation: name, initial balances (whole-token
// amounts), required metric texts in the order declared.
struct PyActorBuilder {
    sim::ActorBuilder inner;
    UseFlag use;
};

// What Python holds of an actor: its name, its wallet's address and a share of its queue.
struct PyActorHandle {
    types::Identifier name;
    types::EthAddr wallet;
    std::shared_ptr<sim::PendingTxQueue> pending;
    nb::object keeper;  // queue_keeper(pending)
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
