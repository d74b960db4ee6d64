/*
 * Builds the PoolView the conversion reads. It copies the token decimals, tick spacing and current
 * square-root price out of the state. It adds a lookup that finds the sender's position on a tick
 * range and returns its liquidity and owed tokens, or none.
 */
#include "protocols/uniswap_v3/actions/state_view.hpp"

namespace kelvara::univ3 {

PoolView pool_view(const UniswapV3State& state, const EthAddr& sender, std::uint8_t decimals0, std::uint8_t decimals1,
                   std::int64_t tick_spacing) {
    PoolView view;
    view.decimals0 = decimals0;
    view.decimals1 = decimals1;
    view.tick_spacing = tick_spacing;
    view.sqrt_price_x96 = state.slot0.sqrt_price_x96;
    // Captures by reference, so calling the lookup after `state` or `sender` is gone is undefined.
    view.sender_position = [&state, &sender](I24 lower, I24 upper) -> std::optional<PositionAmounts> {
        const Position* position = Positions::get(state.positions, sender, TickRange{lower, upper});
        // A range where the sender holds no position yields none rather than zero amounts.
        if (position == nullptr) return std::nullopt;
        return PositionAmounts{position->liquidity, position->tokens_owed.token0, position->tokens_owed.token1};
    };
    return view;
}

}  // namespace kelvara::univ3
