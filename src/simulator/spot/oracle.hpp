// SpotOracle: the market price of a simulation. It gives the spot price of any pair of its tokens
// at the current block, through the pair's own process, its reverse's, or the chain of process
// pairs that links the two tokens (computed once when the oracle is built), and the value of any
// token in the numeraire.
#pragma once

#include <string>
#include <vector>

#include "simulator/spot/spot_process.hpp"
#include "simulator/spot/pair_map.hpp"

namespace kelvara::spot {

enum class ExecutionMode { Simulation, Backtest };

class SpotOracle {
public:
    // Both maps keep the order in which their entries were made (builder order, or text order).
    using ProcessMap = PairMap<SpotProcess>;
    using PathMap = PairMap<std::vector<TokenSymbol>>;

    // From its parts, as the builder computes them or a snapshot holds them (no rule is tested).
    SpotOracle(TokenSymbol numeraire, ExecutionMode execution_mode, std::vector<TokenSymbol> tokens, ProcessMap processes,
               PathMap paths)
        : numeraire_(std::move(numeraire)),
          execution_mode_(execution_mode),
          tokens_(std::move(tokens)),
          processes_(std::move(processes)),
          paths_(std::move(paths)) {}

    const TokenSymbol& numeraire() const { return numeraire_; }
    ExecutionMode execution_mode() const { return execution_mode_; }
    // The numeraire and both tokens of every process pair, in byte order of their text.
    const std::vector<TokenSymbol>& tokens() const { return tokens_; }
    const ProcessMap& processes() const { return processes_; }
    // For every ordered pair of tokens without a process in either direction: the tokens from the
    // base to the quote along process pairs, both ends included.
    const PathMap& paths() const { return paths_; }

    // The price of one base in units of quote at the block: 1.0 for a token in itself; the direct
    // price; else the product of the direct prices along the pair's path. A pair the oracle cannot
    // price fails with NoDataSourceForThisPair of (base, quote); a failing step of a path with that
    // step's error.
    SpotResult<double> get_spot(const TokenSymbol& base, const TokenSymbol& quote, const SimulationTimeView& time,
                                types::BlockNumber block) const;
    // The price from the pair's own process or (inverted) from its reverse's.
    SpotResult<double> direct_spot(const TokenSymbol& base, const TokenSymbol& quote, const SimulationTimeView& time,
                                   types::BlockNumber block) const;

    // Steps every process to the block: first every historical process keeps its window ahead (the
    // first failure ends the call before any process has stepped; windows already loaded stay),
    // then every stochastic process takes one step, in the map's order (the order the processes
    // were added). Each process draws its own shocks, so the two passes give the values one would.
    SpotResult<void> advance_to_block(const SimulationTimeView& time, types::BlockNumber block);

    // "SpotOracle { numeraire: TokenSymbol(…), execution_mode: Simulation, tokens: […], processes:
    // {TokenSymbolPair { … }: Custom(…)}, paths: {TokenSymbolPair { … }: […]} }": every field in
    // declaration order, each process whole (trace output only).
    std::string debug() const;

    // Appends the oracle's compact JSON object to `out`.
    void serialize(std::string& out) const;

private:
    TokenSymbol numeraire_;
    ExecutionMode execution_mode_;
    std::vector<TokenSymbol> tokens_;
    ProcessMap processes_;
    PathMap paths_;
};

// The value of one `token` in the oracle's numeraire: get_spot(token, numeraire).
SpotResult<double> get_spot_for_metrics(const SpotOracle& oracle, const TokenSymbol& token, const SimulationTimeView& time,
                                        types::BlockNumber block);

}  // namespace kelvara::spot
