/*
 * Turns a read configuration document into a simulator in two stages. into_simulator_builder
 * checks the time span and `block_step_metrics`, warns about settings that change nothing, and
 * builds the spot oracle and the shared-state builder; it then fills in the observation interval,
 * the observable collection flag and the seed. SimulatorConfigBuilder::build builds the protocols
 * through the registered factories, then the actors' wallets and generators, and hands everything
 * to the engine's builder. The builder keeps only a pointer to the document, so the document has
 * to outlive build. A document without a simulation environment is treated as a back-test
 * throughout.
 */
#include "simulator_config/event_tx_generator/conversion.hpp"

#include <algorithm>
#include <utility>

#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator/wallet/token_info.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "support/log.hpp"

namespace kelvara::config {

namespace {

void warn_ignored(std::string_view setting) {
    log::warn(kVersionTarget, "The setting `{}` has no effect on the simulation and is ignored", setting);
}

// Names every setting that is read but changes nothing, when it differs from its default.
void warn_ignored_settings(const ConfigVersion& document) {
    const CommonConfigParams& p = document.common.params();
    if (p.use_arbitrageur) warn_ignored("use_arbitrageur");
    // Compared with a default-constructed value, so any value other than that default counts as
    // set.
    if (p.arbitrage_block_frequency != UInt64Config{}) warn_ignored("arbitrage_block_frequency");
    if (p.plot_output) warn_ignored("plot_output");
    if (p.save_metrics) warn_ignored("save_metrics");
    if (p.gas_fee_ccy) warn_ignored("gas_fee_ccy");
    if (p.gas_fee != AmountConfig{}) warn_ignored("gas_fee");
    if (const SimulationEnv* env = document.simulation_or_backtest_environment.simulation()) {
        if (!env->tokens_info.empty()) warn_ignored("tokens_info");
    }
    if (const BackTestEnv* env = document.simulation_or_backtest_environment.backtest()) {
        if (!env->token_addresses.empty()) warn_ignored("token_addresses");
    }
    // Only one warning is logged for the whole spot list: the loop stops at the first historical
    // spot that carries `process_start_timestamp`.
    if (document.spot) {
        for (const Spot& entry : document.spot->spot_list) {
            const auto* historical = std::get_if<std::optional<HistoricalSpot>>(&entry.params);
            if (historical && *historical && (*historical)->process_start_timestamp) {
                warn_ignored("process_start_timestamp");
                break;
            }
        }
    }
}

// Relies on the environment being one of the two sections: when there is no simulation section,
// the back-test section is dereferenced and its replay protocols are used.
const ProtocolMap& protocol_entries(const ConfigVersion& document) {
    const auto& env = document.simulation_or_backtest_environment;
    if (const SimulationEnv* s = env.simulation()) return s->protocols_to_simulate;
    return env.backtest()->protocols_to_replay;
}

EnvironmentSection environment_section(const ConfigVersion& document) {
    return document.simulation_or_backtest_environment.simulation() ? EnvironmentSection::Simulation
                                                                    : EnvironmentSection::Backtest;
}

// Back-tests have no seed setting, so their spot processes and the engine's RNG both get 0.
std::uint64_t environment_seed(const ConfigVersion& document) {
    const SimulationEnv* env = document.simulation_or_backtest_environment.simulation();
    return env ? env->seed : 0;
}

}  // namespace

// Example: start 1000, stop 6000 gives a span of 5000, so one observation every 50 blocks. Start
// 1000, stop 1050 gives 50 / 100 = 0, which is raised to 1. The absolute difference keeps the
// result defined even when start exceeds stop.
std::uint64_t default_observe_all_interval(const sim::SimulationTime& time) {
    if (!time.stop_block()) return 100;
    const std::uint64_t start = time.start_block();
    const std::uint64_t stop = *time.stop_block();
    const std::uint64_t span = start > stop ? start - stop : stop - start;
    return std::max<std::uint64_t>(1, span / 100);
}

SimulatorConfigBuilder::SimulatorConfigBuilder(const ConfigVersion& document, ConversionServices services,
                                               sim::SimulationTime time, sim::SharedStateBuilder shared_state_builder)
    : time(std::move(time)),
      shared_state_builder(std::move(shared_state_builder)),
      document_(&document),
      services_(std::move(services)) {}

std::expected<SimulatorConfigBuilder, DynError> into_simulator_builder(const ConfigVersion& document,
                                                                       ConversionServices services) {
    auto time = document.simulation_time();
    if (!time) return std::unexpected(time.error().to_dyn_error());
    // Checked before anything is built, so an inverted span fails before the oracle or the shared
    // state exists.
    if (time->stop_block() && time->start_block() > *time->stop_block()) {
        return std::unexpected(DynError::fmt("The start block {} lies after the stop block {}", time->start_block(),
                                             *time->stop_block()));
    }
    const CommonConfigParams& common = document.common.params();
    // Observing every 0 blocks would observe nothing at all.
    if (common.block_step_metrics && common.block_step_metrics->value == 0) {
        return std::unexpected(DynError("common, block_step_metrics: 0 observes no block; give the number of blocks "
                                        "between observations, 1 or more"));
    }
    warn_ignored_settings(document);

    spot::SpotOracleBuilder oracle(common.numeraire);
    oracle.set_mandatory_tokens(common.mandatory_tokens);
    if (document.spot) {
        auto processes = spot_processes(*document.spot, *time, environment_seed(document));
        if (!processes) return std::unexpected(std::move(processes.error()));
        oracle.with_config(std::move(*processes));
    }
    // Creating the shared-state builder can fail; its error is passed on unchanged.
    auto shared = sim::SharedStateBuilder::create(std::move(oracle));
    if (!shared) return std::unexpected(std::move(shared.error()));

    SimulatorConfigBuilder builder(document, std::move(services), std::move(*time), std::move(*shared));
    builder.observe_all_interval =
        common.block_step_metrics ? common.block_step_metrics->value : default_observe_all_interval(builder.time);
    builder.collect_all_observables = common.collect_all_observables.value_or(true);
    builder.seed = environment_seed(document);
    return builder;
}

std::expected<sim::Simulator, DynError> SimulatorConfigBuilder::build() && {
    // Protocols first: a failing entry ends the build before any wallet exists.
    ProtocolBuild built;
    const EnvironmentSection section = environment_section(*document_);
    // A factory may return several protocols and generators for one entry. They are appended in
    // entry order, so entries build in document order.
    for (const auto& [kind, config] : protocol_entries(*document_)) {
        const ProtocolFactory* factory = services_.factories.find(kind.view());
        if (!factory) return std::unexpected(DynError::fmt("Expected protocol kind {} which does not exist", kind.view()));
        // The factory gets the shared-state builder before any actor does, so whatever it enters
        // there exists before the wallets are added.
        auto made = factory->build_from_config(time, shared_state_builder, config, section);
        if (!made) return std::unexpected(std::move(made.error()));
        for (auto& p : made->protocols) built.protocols.push_back(std::move(p));
        for (auto& g : made->generators) built.generators.push_back(std::move(g));
    }

    // Without a source of its own the conversion asks the process-wide one.
    const auto token_info = services_.token_info ? services_.token_info : sim::installed_token_info_source();
    // Passing the built protocols lets build_config_actors refuse actions that name no built
    // protocol or send a payload the protocol does not take.
    auto actors = build_config_actors(document_->actors, shared_state_builder, time, token_info.get(), &built.protocols);
    if (!actors) return std::unexpected(std::move(actors.error()));

    sim::SimulatorBuilder engine(std::move(time), std::move(shared_state_builder));
    for (auto& p : built.protocols) engine.add_protocol(std::move(p));
    for (auto& g : built.generators) engine.add_generator(std::move(g));
    // Actor generators are added after every factory generator, so the engine receives them in
    // that order.
    for (auto& g : *actors) engine.add_generator(std::move(g));
    engine.set_observe_all_interval(observe_all_interval);
    engine.set_collect_all_observables(collect_all_observables);
    engine.with_rng_seed(seed);
    return std::move(engine).build();
}

}  // namespace kelvara::config
