// The interface of a historical price process (a real pool's recorded exchange rates), which the
// market-data layer implements. The oracle prices, steps, copies and writes such a process only
// through this interface.
#pragma once

#include <memory>
#include <string>

#include "record/value.hpp"
#include "simulator/spot/spot_error.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::spot {

class HistoricalProcess {
public:
    virtual ~HistoricalProcess() = default;

    // The pool's own pair, under which the oracle files the process.
    virtual const TokenSymbolPair& pair() const = 0;
    // The rate at the block.
    virtual SpotResult<double> spot_at(types::BlockNumber block) const = 0;
    // Keeps the prefetch window ahead of the block; waits only for a window the block has reached.
    virtual SpotResult<void> prefetch(const SimulationTimeView& time, types::BlockNumber block) = 0;
    // A copy with its own row source and no running fetch.
    virtual std::unique_ptr<HistoricalProcess> clone() const = 0;
    // The written form of the process's record (the content of the "Historical" variant).
    virtual record::Value to_value() const = 0;
    // The debug text of the process's record (the content of the "Historical(…)" variant).
    virtual std::string debug() const = 0;
};

// Reads the content of a "Historical" variant; throws record::ReadError.
using HistoricalReader = std::unique_ptr<HistoricalProcess> (*)(const record::Value& node);

// Installs the reader of written historical processes (called once by the market-data layer's
// registration). Until one is installed, reading a historical process fails.
void install_historical_reader(HistoricalReader reader);
HistoricalReader installed_historical_reader();

}  // namespace kelvara::spot
