// Per-tick records of a native pool (`Tick`) and their store (`TicksMap`), with the tick update,
// crossing and fee-growth-inside computations of the published Tick library.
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

struct TicksMap;

// The state of one initialized tick.
struct Tick {
    U128 liquidity_gross = 0;                // liquidity of the positions bounded by this tick
    I128 liquidity_net = 0;                  // added to the active liquidity when crossed upwards
    Pair<U256> fee_growth_outside_x128;      // Q128, on the side away from the current tick
    std::int64_t tick_cumulative_outside = 0;  // I56
    U160 seconds_per_liquidity_outside_x128 = 0;  // Q128
    std::uint32_t seconds_outside = 0;
    bool initialized = false;

    bool operator==(const Tick&) const = default;

    // Adds `liquidity_delta` to the tick's gross liquidity and to (or, for an upper tick, from)
    // its net liquidity and stores the tick, recording its previous entry. A tick that had no
    // gross liquidity takes the global accumulators as its outside values when it is at or
    // below the current tick. Returns whether the tick flipped between initialized and not.
    // Fails with "LS"/"LA" (gross liquidity), "LO" (above `max_liquidity`) or "ovewrflow"
    // (net liquidity outside I128), changing nothing.
    static std::expected<bool, DynError> update(revertible::Revertible<TicksMap>& ticks, I24 tick,
                                                   I24 tick_current, I128 liquidity_delta,
                                                   const Pair<U256>& fee_growth_global_x128,
                                                   const U160& seconds_per_liquidity_cumulative_x128,
                                                   std::int64_t tick_cumulative, std::uint32_t time, bool upper,
                                                   U128 max_liquidity);

    // Flips the tick's outside values to the other side of the price (each wrapping at its width),
    // recording their previous values (an absent tick is inserted, and its absence recorded), and
    // returns its net liquidity.
    // `stored`, when given, receives the tick's stored record (valid while the entry stays), and
    // `inserted`, when given, whether the entry was made here.
    static I128 cross(revertible::Revertible<TicksMap>& ticks, I24 tick, const Pair<U256>& fee_growth_global_x128,
                      const U160& seconds_per_liquidity_cumulative_x128, std::int64_t tick_cumulative,
                      std::uint32_t time, const Tick** stored = nullptr, bool* inserted = nullptr);

    // Removes the tick, recording the removed entry; false when it was absent.
    static bool clear(revertible::Revertible<TicksMap>& ticks, I24 tick);

    // The fee growth per unit of liquidity inside [tick_lower, tick_upper), modulo 2^256.
    static Pair<U256> get_fee_growth_inside(const TicksMap& ticks, I24 tick_lower, I24 tick_upper,
                                            I24 tick_current, const Pair<U256>& fee_growth_global_x128);
    // The same from the records of the two ticks (the default `Tick` for an absent one).
    static Pair<U256> fee_growth_inside(const Tick& lower, const Tick& upper, I24 tick_lower, I24 tick_upper,
                                        I24 tick_current, const Pair<U256>& fee_growth_global_x128);

    // Record "Tick": the seven fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static Tick from_value(const record::Value& node);
    // "Tick { liquidity_gross: 1, liquidity_net: -1, … }".
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(Tick, (liquidity_gross, LiquidityGross), (liquidity_net, LiquidityNet),
                          (fee_growth_outside_x128, FeeGrowthOutsideX128),
                          (tick_cumulative_outside, TickCumulativeOutside),
                          (seconds_per_liquidity_outside_x128, SecondsPerLiquidityOutsideX128),
                          (seconds_outside, SecondsOutside), (initialized, Initialized));

// The initialized ticks: tick to `Tick`. An absent tick reads as the default `Tick`.
struct TicksMap {
    revertible::RevertibleMap<I24, Tick> map;

    bool operator==(const TicksMap&) const = default;

    // The tick's record, or the default `Tick` when absent; never inserts.
    const Tick& get(I24 tick) const;

    // The map itself: tick as decimal text to record "Tick", ascending by tick.
    record::Value to_value() const;
    static TicksMap from_value(const record::Value& node);
    // "TicksMap({-60: Tick { … }, 60: Tick { … }})", ascending by tick.
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(TicksMap, (map, Map));

}  // namespace kelvara::univ3
