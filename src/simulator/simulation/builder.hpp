// SimulatorBuilder: gathers a simulation's time, shared-state builder, protocols, actors,
// generators, fee and execution-cost models and observation settings, and builds the Simulator.
//
// `build` fixes and checks the static structure, in order: protocol ids unique ("Protocol {id}
// already exists") and each protocol's initial state installed; the metric registry assembled
// from the base registration (the numeraire and the spot pairs' tokens) and every observable's
// registration; the shared state (and its spot oracle) built; every consumer initialised with the
// instant of the start block; every observable's protocol ids mapped to it; the aggregation
// targets installed ("{description} is invalid, aggregation targets must be owned by the
// observable") and the outputs attached to them ("expected {field} to exist as aggregation
// target"), each source once per target; the PCG-64 generator seeded (0 without a seed).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/actor/actor.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/simulation/simulator.hpp"
#include "simulator/wallet/wallet.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

class TokenInfoSource;

// An actor to add: its name, its initial balances in token units and the metric texts it wants
// observed.
struct ActorBuilder {
    types::Identifier name;
    ScaledHoldings initial_balances;
    std::vector<std::string> metrics;
};

class SimulatorBuilder {
public:
    static constexpr std::uint64_t kDefaultObserveAllInterval = 100;

    SimulatorBuilder(SimulationTime time, SharedStateBuilder shared_state)
        : time_(std::move(time)), shared_state_(std::move(shared_state)) {}

    // Appended in order; nothing is checked before `build`.
    SimulatorBuilder& add_protocol(std::unique_ptr<Protocol> protocol);
    SimulatorBuilder& add_generator(std::unique_ptr<TxGenerator> generator);
    // An earlier model under the same id is replaced; an id matching no protocol is kept, unused.
    SimulatorBuilder& set_execution_cost(types::IdentifierOrAddr protocol, ExecutionCostModel model);
    SimulatorBuilder& set_fee_model(types::IdentifierOrAddr protocol, std::unique_ptr<FeeModel> model);
    // add_protocol, then the model stored under the protocol's own id (replacing an earlier one).
    SimulatorBuilder& add_protocol_with_cost_model(std::unique_ptr<Protocol> protocol, ExecutionCostModel model);
    SimulatorBuilder& with_rng_seed(std::uint64_t seed);
    SimulatorBuilder& set_observe_all_interval(std::uint64_t blocks);
    SimulatorBuilder& set_collect_all_observables(bool flag);

    // Creates the actor's wallet (token metadata through `token_info`; null: the process-wide
    // source, sim::installed_token_info_source) at the address derived from its name, and the actor inside the builder's one
    // CoreObservables generator (appended to the generators with the first actor). On failure the
    // builder is unchanged.
    std::expected<ActorHandle, DynError> add_actor(ActorBuilder actor, const TokenInfoSource* token_info = nullptr);

    const SharedStateBuilder& shared_state() const { return shared_state_; }
    const std::vector<std::unique_ptr<TxGenerator>>& generators() const { return generators_; }
    const std::vector<std::unique_ptr<Protocol>>& protocols() const { return protocols_; }

    // A deep copy: protocols, generators (actors sharing their queues with the original's) and
    // models cloned. Building the copy leaves this builder as it was, whatever the outcome.
    SimulatorBuilder clone() const;

    // Consumes the builder; on failure everything built so far is dropped.
    std::expected<Simulator, DynError> build() &&;

private:
    SimulationTime time_;
    std::optional<std::uint64_t> rng_seed_;
    SharedStateBuilder shared_state_;
    std::vector<std::unique_ptr<Protocol>> protocols_;
    std::vector<std::unique_ptr<TxGenerator>> generators_;
    bool collect_all_observables_ = true;
    ExecutionCostModels execution_cost_models_;
    FeeModels fee_models_;
    std::uint64_t observe_all_interval_ = kDefaultObserveAllInterval;
    std::optional<std::size_t> core_observables_;  // position of the CoreObservables holding the actors
};

// Registers the engine's generators ("Actor", "CoreObservables") with the named registries; the
// simulator component's part of module start. Further calls do nothing.
void register_simulator_components();

}  // namespace kelvara::sim
