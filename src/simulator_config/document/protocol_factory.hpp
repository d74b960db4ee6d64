// Protocol factories: each builds the protocols of one protocol kind (and the transaction
// generators that come with them) from that kind's configuration, a JSON value of the document's
// environment section, and publishes the JSON schema of that configuration.
//
// Factories are immutable and shared; one serves any number of builds.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator_types/identifier.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::config {

// The environment section an entry stands in: `protocols_to_simulate` or `protocols_to_replay`.
enum class EnvironmentSection : std::uint8_t { Simulation, Backtest };

// "protocols_to_simulate" or "protocols_to_replay".
std::string_view section_key(EnvironmentSection section);

struct ProtocolBuild {
    std::vector<std::unique_ptr<sim::Protocol>> protocols;
    std::vector<std::unique_ptr<sim::TxGenerator>> generators;
};

class ProtocolFactory {
public:
    virtual ~ProtocolFactory() = default;

    // The record name with its fields.
    virtual std::string debug() const = 0;
    // The protocol kind the factory serves and is registered under.
    virtual const types::Identifier& id() const = 0;
    // The JSON schema document of the configuration the factory accepts, generated anew.
    virtual record::Value schema() const = 0;
    // Checks `config` against the schema, then builds (build_validated).
    virtual std::expected<ProtocolBuild, DynError> build_from_config(const sim::SimulationTime& time,
                                                                     sim::SharedStateBuilder& builder,
                                                                     const record::Value& config,
                                                                     EnvironmentSection section) const = 0;
    // Builds from `config` with the factory's own checks.
    virtual std::expected<ProtocolBuild, DynError> build_validated(const sim::SimulationTime& time,
                                                                   sim::SharedStateBuilder& builder,
                                                                   const record::Value& config,
                                                                   EnvironmentSection section) const = 0;
};

using SharedProtocolFactory = std::shared_ptr<const ProtocolFactory>;

// The factory of each kind, the later of two with one id replacing the earlier.
class ProtocolFactories {
public:
    void add(SharedProtocolFactory factory);
    // The factory registered under `kind`, or null.
    const ProtocolFactory* find(std::string_view kind) const;
    std::size_t size() const { return factories_.size(); }

private:
    std::vector<SharedProtocolFactory> factories_;
};

}  // namespace kelvara::config
