// Simulator: one simulation — its time span, generators, queue of transaction requests, shared
// state, observation settings and mappings, fee and execution-cost models and random generator —
// and its step loop.
//
// One processed block b, in order: the spot oracle advances to b; the consumers name the metrics
// they want, whose values (and those of the wanted aggregations' sources) are collected at b − 1
// (0 at block 0) and handed to every generator; every generator runs in ascending id order (bytes;
// equal ids keep list order); their requests are sorted by `order` in IEEE 754 total order, ties in
// generation order, and executed one by one: each passes its protocol's execution-cost hook and
// fee model when set, a success pays its positive fees from the sender's wallet under "fee", a
// failure is undone, logged at WARN and counted ("{n} transaction(s) skipped at block {b} (state
// divergence)", INFO); at an observation block (|b − start| a multiple of the interval) the
// metrics are observed; the next block is the earliest any generator, consumer or the observation
// schedule asks for, at most the stop block + 1.
//
// A hint equal to b processes b again. A generator (or consumer) that keeps asking for the block
// it is in is a fault, not a loop: block b is processed at most kMaxRunsOfOneBlock times in a
// row; asking for it once more fails the step, naming the generators that asked ("Block {b} was
// processed {n} times in a row: generator \"{id}\" keeps asking for the block it is in"). The
// count is no part of a snapshot (a simulator read from one starts it again).
//
// Retrying a failed step never repeats what block b has already done: the spot oracle is not
// advanced twice; after a generator failure only the generators that failed run again and the
// requests the others produced (an actor's among them) stay queued and are executed; once the
// transaction phase has run, a retry only observes again.
//
// Log target: simulator::simulator.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/read_error.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator/random/pcg64.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/simulation/observation.hpp"
#include "support/det_hash.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

// The queue of one block's requests, in execution order.
struct LegacySimulatorMemPool {
    std::vector<TxRequest> tx;
};

using ExecutionCostModels = DetHashMap<types::IdentifierOrAddr, ExecutionCostModel>;
using FeeModels = DetHashMap<types::IdentifierOrAddr, std::unique_ptr<FeeModel>>;

// The sort key of a request's `order`: IEEE 754 total order as an unsigned integer (−NaN < −∞ <
// negatives < −0 < +0 < positives < +∞ < +NaN).
constexpr std::uint64_t tx_order_key(double order) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(order);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// How many times in a row one block may be processed.
inline constexpr std::uint64_t kMaxRunsOfOneBlock = 1000;

// Asked by a step at each block boundary whether to stop there (a user's interrupt, for instance).
// Asked once per block: an answer must cost next to nothing.
class BlockBoundaryCheck {
public:
    virtual ~BlockBoundaryCheck() = default;
    virtual bool stop_here() = 0;
};

class Simulator {
public:
    Simulator(std::uint64_t observe_all_interval, bool collect_all_observables, SimulationTime time,
              std::vector<std::unique_ptr<TxGenerator>> generators, LegacySimulatorMemPool mem_pool,
              ObservableMapping observable_mapping, SharedState shared_state, std::uint64_t current_block,
              Aggregations aggregations, ExecutionCostModels execution_cost_models, FeeModels fee_models,
              random::Pcg64 rng);
    Simulator(Simulator&&) noexcept;
    Simulator& operator=(Simulator&&) noexcept;
    ~Simulator();

    std::uint64_t observe_all_interval;  // blocks between observations, from the start block; 0: never
    bool collect_all_observables;        // observe every metric instead of only the wanted ones
    SimulationTime time;
    std::vector<std::unique_ptr<TxGenerator>> generators;  // a generator's position is its GeneratorId
    LegacySimulatorMemPool mem_pool;  // empty between steps, except after a generator failure
    ObservableMapping observable_mapping;
    SharedState shared_state;
    std::uint64_t current_block;  // the next block to process
    Aggregations aggregations;
    ExecutionCostModels execution_cost_models;
    FeeModels fee_models;
    random::Pcg64 rng;  // the step's only random source (execution-cost estimators)

    // Processes blocks until an observation block (its observation), the end of the run (none) or a
    // failure. A failed block stays the current block; the next call resumes it where it failed.
    // `check`, when given, is asked before each new block: when it answers to stop, the call
    // returns none at that boundary, before the block, which stays the current block (the caller
    // tells this from the end by its check's answer).
    std::expected<std::optional<SingleStepObservables>, DynError> step(BlockBoundaryCheck* check = nullptr);

    // "Simulator { observe_all_interval: .., collect_all_observables: .., time: .., generators: [..],
    // mem_pool: LegacySimulatorMemPool { tx: [..] }, observable_mapping: {..}, shared_state: ..,
    // current_block: .., aggregations: {..}, execution_cost_models: {..}, fee_models: {..}, rng: ..
    // }": every member by its own debug text (trace output only).
    std::string debug() const;

    // ---- copy and snapshot ----
    // An independent simulator in the same state: every generator, protocol, protocol state,
    // wallet, model and queued request is copied (generators, protocols and payloads through their
    // clone_independent), the random generator continues with the same draws, and a block that
    // failed part-way resumes in the copy as it would here. Actors' queues are copied, not shared
    // (handles of this simulator's actors keep reaching this simulator only); the runtime and
    // market-data client handles are shared.
    Simulator copy() const;

    // Compact JSON {"inner": {observe_all_interval, collect_all_observables, time, generators,
    // mem_pool, observable_mapping, shared_state, current_block, aggregations, rng,
    // execution_cost_models, fee_models[, progress]}}. The models are written by protocol id in id
    // order ({id: {"estimator": tagged, "transformer": tagged}} and {id: tagged}); "progress",
    // written only between a failed step and its retry, records how far that block came. Fails when
    // a member's own writer fails.
    std::expected<std::string, DynError> to_json() const;
    // A simulator from that text (or a one-element array in place of the top object; the
    // simulator as an object or an array of its values). The last three members may be left out:
    // no models, no block in progress. Actors come back with their metrics and a new queue holding
    // their pending requests.
    static std::expected<Simulator, record::ReadError> from_json(std::string_view text);

private:
    friend struct SnapshotAccess;  // snapshot.cpp

    // How far the current block has come in a call that failed.
    struct BlockProgress {
        std::optional<std::uint64_t> block;
        bool spot_advanced = false;
        std::vector<bool> generated;  // per generator position: its requests of this block are queued
        NextBlock generator_hint = NextBlock::never();
        bool transactions_done = false;
        NextBlock hint = NextBlock::never();  // consumers' and generators' hints, once transactions ran
        std::vector<std::size_t> asked_again;  // positions of the generators whose hint is this block

        // Back to the start of `at` (none: no block), the flags' buffer kept.
        void restart(std::optional<std::uint64_t> at) {
            std::vector<bool> flags = std::move(generated);
            flags.clear();
            *this = BlockProgress{};
            generated = std::move(flags);
            block = at;
        }
    };

    ObservationInputs observation_inputs() const;
    // Runs the generators that have not produced this block's requests yet; their hint, or
    // Generics with the failures (the requests produced stay queued, sorted).
    std::expected<NextBlock, SimulatorError> run_tx_generators(SimulationClock clock, const ObserverOutputs& observed);
    void run_transactions(SimulationClock clock);
    // The failure of a block processed kMaxRunsOfOneBlock times in a row, naming the generators
    // and consumers that ask for it.
    DynError block_repeated(SimulationClock clock) const;

    BlockProgress progress_;
    std::uint64_t runs_of_block_ = 0;  // times the current block has been processed in a row, less one
    std::vector<std::size_t> generator_order_;  // the generator phase's order, its buffer kept
    // What the observation road keeps across blocks; no part of the simulation's state.
    ObservationCache observation_cache_;
};

}  // namespace kelvara::sim
