// The spot section of a configuration document turned into the price processes of the spot
// oracle, one per entry and in entry order.
//
// Stochastic entries (gbm, ou, wgn) draw their shocks from a seed derived from the environment's
// seed and the entry's position: distinct entries get distinct shocks, the same document the same
// paths. The correlation matrix is not applied (the processes draw independent shocks); a matrix
// other than the identity is reported with a WARN.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/spot/historical.hpp"
#include "simulator/spot/spot_process.hpp"
#include "simulator_config/document/sections.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::config {

// The seed of the stochastic entry at `index` (SplitMix64 of the environment seed and the index).
std::uint64_t spot_entry_seed(std::uint64_t seed, std::size_t index);

// The path of a custom entry as its process receives it: the record written as {"timestamps":
// [seconds], "path": [decimal texts, "NaN" for NaN]} and read back as a CustomSpot. For a record
// read from a document this gives its path unchanged; a failure is a broken invariant ("CustomSpot
// should deserialize").
CustomSpot custom_spot_of(const CustomSpotConfig& config);

// The processes of `spot`, or the error of the first entry that fails (later entries are not
// converted). Refused, naming the entry: the calibrated white-noise form (there is no price
// history to calibrate on), a custom instant outside the oracle's time range, a historical entry
// while no market-data source has installed its process maker. The process constructors' errors
// come unchanged: a non-finite value or a negative s0 or vol of gbm and wgn, custom lists of
// different lengths, the pair lookup's failure.
std::expected<std::vector<spot::SpotProcess>, DynError> spot_processes(const SpotList& spot,
                                                                       const sim::SimulationTime& time,
                                                                       std::uint64_t seed);

// Makes the historical price process of a pair, starting at the block before the run's start
// block; installed by the market-data layer.
using HistoricalSpotMaker = std::function<spot::SpotResult<std::unique_ptr<spot::HistoricalProcess>>(
    const sim::SimulationTime& time, const types::TokenSymbolPair& pair)>;
// Installs the maker (an empty function removes it). Thread-safe.
void install_historical_spot_maker(HistoricalSpotMaker maker);

}  // namespace kelvara::config
