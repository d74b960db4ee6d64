// The pool's price oracle: `Observation` and the ring `ObservationArray`, with the initialize,
// transform, write and current-time observe of the published Oracle library. The ring's cursor
// (index, cardinality, next cardinality) lives in the pool's slot; callers pass it in and store
// the returned values back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

struct Observation {
    std::uint32_t block_timestamp = 0;
    std::int64_t tick_cumulative = 0;                 // I56: sum of tick × elapsed seconds
    U160 seconds_per_liquidity_cumulative_x128 = 0;  // sum of seconds × 2^128 / max(liquidity, 1)
    bool initialized = false;

    bool operator==(const Observation&) const = default;

    // Record "Observation": its four fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static Observation from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(Observation, (block_timestamp, BlockTimestamp), (tick_cumulative, TickCumulative),
                          (seconds_per_liquidity_cumulative_x128, SecondsPerLiquidityCumulativeX128),
                          (initialized, Initialized));

// The sizes of the ring after `initialize`.
struct ObservationSizes {
    std::uint16_t cardinality = 0;
    std::uint16_t cardinality_next = 0;
    bool operator==(const ObservationSizes&) const = default;
};

// The cursor after `write`: the slot written last and the cardinality.
struct ObservationCursor {
    std::uint16_t index = 0;
    std::uint16_t cardinality = 0;
    bool operator==(const ObservationCursor&) const = default;
};

// The cumulative values at the current time.
struct OracleCumulatives {
    std::int64_t tick_cumulative = 0;  // I56
    U160 seconds_per_liquidity_cumulative_x128 = 0;
    bool operator==(const OracleCumulatives&) const = default;
};

// A ring of 65,536 slots held as slot index to `Observation`; an absent slot reads as the default
// observation.
struct ObservationArray {
    revertible::RevertibleMap<std::uint16_t, Observation> map;

    bool operator==(const ObservationArray&) const = default;

    // The slot's observation, or the default one when absent; never inserts.
    const Observation& at(std::uint16_t index) const;

    // Writes the first observation at `time` into slot 0 (recorded) and returns (1, 1).
    static ObservationSizes initialize(revertible::Revertible<ObservationArray>& observations, std::uint32_t time);

    // `last` carried forward to `time` with the pool's `tick` and active `liquidity`; a time
    // before last's wraps modulo 2^32, as in the contract.
    static Observation transform(const Observation& last, std::uint32_t time, I24 tick, U128 liquidity);

    // Writes the observation of `time` into the next slot (growing the cardinality to
    // `cardinality_next` when `index` is the last live slot) and records the slot's previous
    // entry. A second write at the same time changes nothing and returns (index, cardinality).
    // Fails only with "division by zero" when the cardinality to write with is zero (outside the
    // model: initialize sets it to 1 and nothing lowers it), changing nothing.
    static std::expected<ObservationCursor, DynError> write(revertible::Revertible<ObservationArray>& observations,
                                                               std::uint16_t index, std::uint32_t time, I24 tick,
                                                               U128 liquidity, std::uint16_t cardinality,
                                                               std::uint16_t cardinality_next);

    // The cumulative values at `time` (the slot `index` carried forward when older); stores nothing.
    static OracleCumulatives observe_single(const ObservationArray& observations, std::uint32_t time, I24 tick,
                                            std::uint16_t index, U128 liquidity);

    // The map itself: slot index as decimal text to record "Observation", by slot index.
    record::Value to_value() const;
    static ObservationArray from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(ObservationArray, (map, Map));

}  // namespace kelvara::univ3
