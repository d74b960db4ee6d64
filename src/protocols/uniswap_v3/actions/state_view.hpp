// The conversion's view of a native pool state: its current square-root price and the positions
// of the transaction's sender.
#pragma once

#include <cstdint>

#include "protocols/uniswap_v3/actions/conversion.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "simulator_types/eth.hpp"

namespace kelvara::univ3 {

// The view reads `state` and `sender` when the conversion runs: both must outlive it (held by
// reference, so that the view allocates nothing).
PoolView pool_view(const UniswapV3State& state, const EthAddr& sender, std::uint8_t decimals0, std::uint8_t decimals1,
                   std::int64_t tick_spacing);

}  // namespace kelvara::univ3
