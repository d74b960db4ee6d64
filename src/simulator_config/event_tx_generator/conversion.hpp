// The conversion of a read configuration document into a simulator, in two stages.
//
// into_simulator_builder resolves what everything else depends on: the time span (a start block
// above the stop block is refused), the spot-oracle builder (numeraire, mandatory tokens, the
// processes of the spot section) and the shared-state builder, the observation settings
// (`block_step_metrics`, else one observation every max(1, span / 100) blocks;
// `collect_all_observables`, else true) and the random seed (the simulation environment's `seed`;
// 0 in a back-test). Each common or environment setting that has no effect on a simulation is
// named in a WARN event when it is set to anything but its default.
//
// SimulatorConfigBuilder::build then runs the protocol step (each protocol entry, in document
// order, checked and built by the factory of its kind: "Expected protocol kind {} which does not
// exist" when none is registered) and only after it the actor step (wallets and the actors'
// generators), so a failing protocol creates no wallet. The generators of the factories come first, in entry order,
// then those of the actors; the engine's builder makes the simulator.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/simulation/simulator.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/document/protocol_factory.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {
class TokenInfoSource;
}

namespace kelvara::config {

inline constexpr std::string_view kVersionTarget = "simulator_config::v1::version";

struct ConversionServices {
    // The factory of each protocol kind.
    ProtocolFactories factories;
    // Token metadata of the actors' wallets; null: the process-wide source
    // (sim::installed_token_info_source).
    std::shared_ptr<const sim::TokenInfoSource> token_info;
};

// max(1, |stop − start| / 100); 100 without a stop block.
std::uint64_t default_observe_all_interval(const sim::SimulationTime& time);

// The first stage's result. The document must outlive `build`.
class SimulatorConfigBuilder {
public:
    sim::SimulationTime time;
    sim::SharedStateBuilder shared_state_builder;
    std::uint64_t observe_all_interval = 0;
    bool collect_all_observables = true;
    std::uint64_t seed = 0;

    SimulatorConfigBuilder(const ConfigVersion& document, ConversionServices services, sim::SimulationTime time,
                           sim::SharedStateBuilder shared_state_builder);

    // The protocol step, then the actor step, then the engine's build. Consumes the builder.
    std::expected<sim::Simulator, DynError> build() &&;

private:
    const ConfigVersion* document_;
    ConversionServices services_;
};

std::expected<SimulatorConfigBuilder, DynError> into_simulator_builder(const ConfigVersion& document,
                                                                       ConversionServices services);

}  // namespace kelvara::config
