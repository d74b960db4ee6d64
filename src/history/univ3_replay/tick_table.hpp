// The tick table of a pool copied from chain data: its liquidity positions folded into one row per
// bounding tick and into the liquidity active at a tick.
//
// Sums are checked: a total beyond the 128-bit range (gross, net or active liquidity) fails the
// load naming the tick, where wrapping would start the pool from a wrong state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "support/dyn_error.hpp"
#include "market_data/rows/row_types.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {}
namespace kelvara::history::sources {}
namespace kelvara::history::univ3_replay {

using namespace kelvara::univ3;
using namespace kelvara::history::sources;


using PositionRow = market_data::rows::UniswapV3PoolLiquidityPositionsRowData;

// One initialised tick of the table; the fee growth outside is always zero (no fee history).
struct LoadedTick {
    std::int32_t tick = 0;
    U128 liquidity_gross = 0;
    I128 liquidity_net = 0;
    U256 fee_growth_outside_0_x128;
    U256 fee_growth_outside_1_x128;
    friend bool operator==(const LoadedTick&, const LoadedTick&) = default;
};

// One row per tick that bounds a position, ascending: at the lower tick the liquidity adds to gross
// and net, at the upper tick to gross and is taken from net. A position with lower ≥ upper still
// contributes to both ticks. Fails with "liquidity overflow at tick {t}" when a sum leaves the
// range of its type.
std::expected<std::vector<LoadedTick>, DynError> ticks_from_positions(std::span<const PositionRow> positions);

// The summed liquidity of the positions with lower ≤ tick < upper; "liquidity overflow at tick {t}"
// beyond 2^128 − 1.
std::expected<U128, DynError> liquidity_at_tick(std::int32_t tick, std::span<const PositionRow> positions);

}  // namespace kelvara::history::univ3_replay
