// SimulationTime: the span of a run (first block, optional last block, inclusive) and the block
// provider that maps its blocks to UTC instants and back; SimulationClock, a view of one time at
// the block being processed.
//
// The last block number, 2^64 − 1, cannot be a stop block: the block after it does not exist, so a
// run could never move past it. Every constructor refuses it.
//
// Written form: {"start_block": n, "stop_block": n or null, "block_provider": {...}}; read from an
// object (keys in any order, unknown keys skipped, "stop_block" may be left out) or an array of the
// three values.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/value.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/simulation_clock/block_provider.hpp"
#include "instant/instant.hpp"
#include "simulator/simulation_clock/next_block.hpp"
#include "simulator/spot/time_view.hpp"

namespace kelvara::sim {

using instant::Instant;
using instant::TimeDelta;


class SimulationTime;

// A number that names one time's mapping of blocks to instants, unique in the process: a copy, a
// move or an assignment takes a new one (the moved-from time too), since its provider may differ
// from then on. Always equal in comparisons, so times compare by their content alone.
class ClockIdentity {
public:
    ClockIdentity() : value_(next()) {}
    ClockIdentity(const ClockIdentity&) : value_(next()) {}
    ClockIdentity(ClockIdentity&& other) noexcept : value_(next()) { other.value_ = next(); }
    ClockIdentity& operator=(const ClockIdentity&) {
        value_ = next();
        return *this;
    }
    ClockIdentity& operator=(ClockIdentity&& other) noexcept {
        value_ = next();
        other.value_ = next();
        return *this;
    }
    std::uint64_t value() const { return value_; }
    friend bool operator==(const ClockIdentity&, const ClockIdentity&) { return true; }

private:
    static std::uint64_t next() noexcept;
    std::uint64_t value_;
};

// What a time's provider tells of its steps, worked out once when the time is made: the longest
// step between two blocks' whole seconds (none when unknown: a market-data list whose block numbers
// do not ascend, or whose holes span more blocks than it extrapolates), and, for a list whose block
// numbers ascend, the index of the last row of the evenly spaced consecutive rows that start at
// each row. Shared by copies; always equal in comparisons, being derived from the provider.
class ClockShape {
public:
    static ClockShape of(const BlockProvider& provider);
    std::optional<std::int64_t> longest_step_seconds() const { return data_ ? data_->longest_step : std::nullopt; }
    // The last row of the evenly spaced rows from row `index`; none when nothing is known of the rows.
    std::optional<std::size_t> run_end(std::size_t index) const {
        if (!data_ || index >= data_->run_end.size()) return std::nullopt;
        return data_->run_end[index];
    }
    friend bool operator==(const ClockShape&, const ClockShape&) { return true; }

private:
    struct Data {
        std::optional<std::int64_t> longest_step;
        std::vector<std::uint32_t> run_end;
    };
    std::shared_ptr<const Data> data_;
};

// Blocks from one block on whose instants step by the same whole number of seconds: the block's
// instant `first_time`, and block k up to `last` at `first_time` + `step_seconds` × (k − block).
struct EvenRun {
    Instant first_time;
    std::uint64_t last = 0;
    std::int64_t step_seconds = 0;
};

// What the spot oracle reads of a run's time: instants as its nanosecond time points (clamped to
// their range, which ends in 2262). Borrows the time; valid while the time lives.
class SpotTimeView final : public spot::SimulationTimeView {
public:
    explicit SpotTimeView(const SimulationTime& time) : time_(&time) {}
    std::uint64_t start_block() const override;
    std::optional<std::uint64_t> stop_block() const override;
    spot::Instant time_at(std::uint64_t block) const override;
    spot::EvenBlocks even_blocks_from(std::uint64_t block) const override;
    std::optional<std::int64_t> longest_step_seconds() const override;
    std::uint64_t clock_identity() const override;

private:
    const SimulationTime* time_;
};

// Where an observation schedule stands at a block.
struct ObservationPoint {
    bool observe = false;                        // the block is an observation block
    NextBlock next = NextBlock::never();         // the next observation block
};

class SimulationTime {
public:
    // A plain block range; fails when the stop block is 2^64 − 1.
    static std::expected<SimulationTime, SimulatorError> create(std::uint64_t start_block,
                                                                std::optional<std::uint64_t> stop_block,
                                                                BlockProvider provider = SimulationBlockProvider{});
    // A historical block range: start_block = start, stop_block = end, and a market-data provider
    // over the blocks start − 1 … end (0 … end for start 0), fetched on the process-wide runtime
    // while the calling thread waits.
    static std::expected<SimulationTime, SimulatorError> from_block_range(const BlockSource& source,
                                                                          std::uint64_t start, std::uint64_t end);
    // start_block = block_at_or_first(start); stop_block = the provider's block at `stop` when
    // given (a stop instant before the provider's first block fails).
    static std::expected<SimulationTime, SimulatorError> first_and_stop_blocks(const Instant& start,
                                                                               std::optional<Instant> stop,
                                                                               BlockProvider provider);
    // A historical timestamp range: a market-data provider over the blocks of [start, stop],
    // fetched on the process-wide runtime, then first_and_stop_blocks.
    static std::expected<SimulationTime, SimulatorError> from_timestamp_range(const BlockSource& source,
                                                                              const Instant& start,
                                                                              const Instant& stop);

    std::uint64_t start_block() const { return start_block_; }
    const std::optional<std::uint64_t>& stop_block() const { return stop_block_; }
    const BlockProvider& block_provider() const { return block_provider_; }

    // The block's instant; never fails. A block before a market-data list gets the list's first
    // instant; a block with no instant (past the provider's limits) gets the latest instant the
    // provider has, so instants never go backwards as blocks grow.
    Instant time_at(std::uint64_t block) const;
    // The blocks from `block` on whose `time_at` instants are evenly spaced, as far as they can be
    // told without a look-up per block: the synthetic chain and the extrapolation past a
    // market-data list step by 12 s up to their last block with an instant; blocks before a list
    // and blocks past the provider's limits share one instant; inside a list whose block numbers
    // ascend, rows of consecutive blocks evenly spaced in whole seconds; any other block inside a
    // list stands alone.
    EvenRun even_run(std::uint64_t block) const;
    // A bound on the step between any two consecutive blocks' whole seconds (`ClockShape`).
    std::optional<std::int64_t> longest_step_seconds() const { return shape_.longest_step_seconds(); }
    // The number naming this time's mapping of blocks to instants (`ClockIdentity`).
    std::uint64_t clock_identity() const { return identity_.value(); }
    // The provider's answer, its error passed on.
    std::expected<Instant, SimulatorError> try_time_at(std::uint64_t block) const;
    // `time_at` with its fallback for a block before a market-data list (the list's first
    // instant), where a block past the provider's limits fails instead of getting the latest
    // instant.
    std::expected<Instant, SimulatorError> checked_time_at(std::uint64_t block) const;
    std::expected<std::uint64_t, SimulatorError> block_at(const Instant& t) const;
    // The block at `t`, or the provider's first block when `t` lies before it.
    std::uint64_t block_at_or_first(const Instant& t) const;
    Instant start_time() const { return time_at(start_block_); }
    // The start block's instant as `checked_time_at` gives it.
    std::expected<Instant, SimulatorError> checked_start_time() const { return checked_time_at(start_block_); }
    std::optional<std::uint64_t> first_block() const { return block_provider_.first_block(); }
    std::optional<Instant> first_time() const { return block_provider_.first_time(); }

    // ---- the run's block arithmetic (all of it saturating) ------------------------------------

    // The end test: past the stop block, or, without one, at block 2^64 − 1.
    bool is_finished(std::uint64_t block) const;
    // The first block past the run: stop block + 1, or 2^64 − 1 without a stop block.
    std::uint64_t end_block() const;
    // The block to process next for a combined hint: min(n, end_block()) for Block(n), end_block()
    // for Never.
    std::uint64_t next_current_block(const NextBlock& hint) const;
    // Observation every `interval` blocks counted from the start block (0: never): whether
    // `block` is one, and the next one (b + interval − r with r = |b − start| mod interval,
    // saturating at 2^64 − 1).
    ObservationPoint observation_point(std::uint64_t block, std::uint64_t interval) const;

    SpotTimeView spot_view() const { return SpotTimeView(*this); }

    // "SimulationTime { start_block: 5, stop_block: Some(10), block_provider: Simulation(…) }".
    std::string debug() const;
    record::Value to_value() const;
    // Throws record::ReadError ("struct SimulationTime").
    static SimulationTime from_value(const record::Value& node);

    friend bool operator==(const SimulationTime&, const SimulationTime&) = default;

private:
    SimulationTime(std::uint64_t start, std::optional<std::uint64_t> stop, BlockProvider provider)
        : start_block_(start), stop_block_(stop), block_provider_(std::move(provider)),
          shape_(ClockShape::of(block_provider_)) {}

    std::uint64_t start_block_ = 0;
    std::optional<std::uint64_t> stop_block_;
    BlockProvider block_provider_;
    ClockShape shape_;  // derived from the provider
    ClockIdentity identity_;
};

// A view of one run's time at one block; must not outlive the time.
class SimulationClock {
public:
    SimulationClock(const SimulationTime& time, std::uint64_t current_block)
        : time_(&time), current_block_(current_block) {}

    const SimulationTime& time() const { return *time_; }
    std::uint64_t current_block() const { return current_block_; }
    Instant current_time() const { return time_->time_at(current_block_); }
    // time_at(current block) − time_at(start block); negative before the start block.
    TimeDelta elapsed_time() const { return current_time() - time_->start_time(); }
    // The same two readings through `SimulationTime::checked_time_at`: a block before a
    // market-data list still reads as the list's first instant; a block past the provider's
    // limits fails.
    std::expected<Instant, SimulatorError> checked_current_time() const {
        return time_->checked_time_at(current_block_);
    }
    std::expected<TimeDelta, SimulatorError> checked_elapsed_time() const;

    // "SimulationClock { time: SimulationTime { … }, current_block: 7 }".
    std::string debug() const;

private:
    const SimulationTime* time_;
    std::uint64_t current_block_;
};

}  // namespace kelvara::sim
