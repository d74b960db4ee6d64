// SpotOracleBuilder: gathers the numeraire and the price processes of a simulation and builds the
// SpotOracle, checking that the processes describe one consistent market.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator/spot/oracle.hpp"

namespace kelvara::spot {

// Makes the historical price process of a pair for a run (its first fetch started); installed by
// the market-data layer.
using HistoricalProcessMaker =
    std::function<SpotResult<std::unique_ptr<HistoricalProcess>>(const TokenSymbolPair& pair, const SimulationTimeView& time)>;
// Installs the maker (an empty function removes it). Thread-safe.
void install_historical_process_maker(HistoricalProcessMaker maker);

// The kinds of stochastic process, numbered as the process variants.
enum class StochasticKind : std::uint8_t { Wgn = 0, Gbm = 1, Ou = 2 };

class SpotOracleBuilder {
public:
    explicit SpotOracleBuilder(TokenSymbol numeraire) : numeraire_(std::move(numeraire)) {}

    const TokenSymbol& numeraire() const { return numeraire_; }
    // In the order in which they were added.
    const std::vector<SpotProcess>& processes() const { return processes_; }
    // Tokens the oracle must contain; empty unless set.
    const std::vector<TokenSymbol>& mandatory_tokens() const { return mandatory_tokens_; }
    void set_mandatory_tokens(std::vector<TokenSymbol> tokens) { mandatory_tokens_ = std::move(tokens); }
    // The oracle's execution mode; absent unless set, and the oracle then takes Simulation.
    const std::optional<ExecutionMode>& execution_mode() const { return execution_mode_; }
    void set_execution_mode(ExecutionMode mode) { execution_mode_ = mode; }

    // Stochastic processes for `pair`, starting at s0 at the time of the block before the start
    // block (block 0 for a start at 0). The pair's description comes from the pool lookup (its
    // error is returned unchanged); `seed` seeds the process's shocks, so equal seeds give equal
    // shock sequences and different seeds different ones. Tested after the lookup, all three kinds
    // refuse a non-finite value, GBM and WGN a negative s0 or vol, WGN also a negative mean (its price
    // level; GBM's mean is a drift of either sign), with a generic error "GBM process config
    // calibrated error: " (or "WGN ...", or "OU process config error: ") followed by the
    // InitializationError text. On failure nothing is added.
    SpotResult<void> add_gbm_process(std::uint64_t seed, const SimulationTimeView& time, const TokenSymbolPair& pair,
                                     double s0, double mean, double vol);
    SpotResult<void> add_wgn_process(std::uint64_t seed, const SimulationTimeView& time, const TokenSymbolPair& pair,
                                     double s0, double mean, double vol);
    SpotResult<void> add_ou_process(std::uint64_t seed, const SimulationTimeView& time, const TokenSymbolPair& pair,
                                    double s0, double mean, double vol);
    // The configuration's form of the three above: the values are tested before the pool lookup,
    // so an entry refused for its values asks the market data nothing, and a refusal is the
    // InitializationError text alone, without the configuration's name before it.
    SpotResult<void> add_config_process(StochasticKind kind, std::uint64_t seed, const SimulationTimeView& time,
                                        const TokenSymbolPair& pair, double s0, double mean, double vol);
    // A custom price path (CustomSpotOracle::create); on failure nothing is added.
    SpotResult<void> add_custom_process(const TokenSymbolPair& pair, const std::vector<Instant>& timestamps,
                                        const std::vector<std::optional<decimal::Decimal>>& path);
    // The historical process of `pair` (the installed maker's, see below) appended; without a
    // maker the generic error "No historical price source for pair {pair}". On failure nothing is
    // added.
    SpotResult<void> add_historical_process(const TokenSymbolPair& pair, const SimulationTimeView& time);
    // Appends built processes in their order.
    SpotOracleBuilder& with_config(std::vector<SpotProcess> processes);
    // Hands the processes over, leaving none.
    std::vector<SpotProcess> take_processes() { return std::exchange(processes_, {}); }

    // MissingMandatoryToken of the first mandatory token that is neither the numeraire nor a token
    // of a process pair.
    std::expected<void, SpotValidationError> validate_tokens() const;

    // The oracle; fails, at the first failing check, with MissingMandatoryToken, DuplicateProcesses
    // (a pair given twice or with its reverse) or BadGraph (the process pairs do not join the
    // numeraire and every process token into one tree).
    std::expected<SpotOracle, SpotValidationError> build() &&;

private:
    // Whether the values are tested after the pool lookup or before it.
    enum class ValuesTested { AfterLookup, BeforeLookup };
    SpotResult<void> add_stochastic(std::uint64_t seed, const SimulationTimeView& time, const TokenSymbolPair& pair,
                                    double s0, double mean, double vol, StochasticKind kind, ValuesTested tested);

    TokenSymbol numeraire_;
    std::vector<SpotProcess> processes_;
    std::vector<TokenSymbol> mandatory_tokens_;
    std::optional<ExecutionMode> execution_mode_;
};

}  // namespace kelvara::spot
