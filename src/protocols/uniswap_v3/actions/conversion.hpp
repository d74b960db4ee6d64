// Conversion of user-level actions into raw pool calls, and the unit conversions behind it.
//
// Units: a token amount a of a token with d decimals becomes floor(a × 10^d); a liquidity given
// in token units becomes floor(a × 10^((decimals0 + decimals1) / 2)); prices are token1 per token0
// in whole tokens, a raw price being the whole-token price / 10^(decimals0 − decimals1); square-root
// prices are Q64.96. Every rounding here is downwards or towards zero.
//
// The conversion only reads the pool: its token decimals, tick spacing, current square-root price
// and the transaction sender's positions, given as plain inputs (`PoolView`). It changes nothing
// and the same inputs always give the same raw call. Every refusal is an error value: the texts
// of ActionError, "T" of the tick math, and the arithmetic errors of the pool math ("division by
// zero", "ovewrflow", "Overflow in liquidity_for_amount0: ...", "Overflow in liquidity_for_amount1:
// ..."). Inputs beyond the model are refused the same way, never by stopping: a not-a-number
// price, a tick spacing outside 1..8388607 where a price is converted, an odd decimals0 + decimals1
// for a liquidity in token units, decimals above 28 for the unbounded side of a one-sided mint, a
// liquidity of 2^128 or more, and ticks given directly outside the signed 24-bit range.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/actions/action_error.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// What the conversion reads of one position.
struct PositionAmounts {
    U128 liquidity = 0;
    U128 tokens_owed0 = 0;
    U128 tokens_owed1 = 0;
};

// What the conversion reads of the pool, at the moment of execution.
struct PoolView {
    std::uint8_t decimals0 = 0;
    std::uint8_t decimals1 = 0;
    std::int64_t tick_spacing = 1;
    U160 sqrt_price_x96 = 0;  // slot0's current square-root price
    // The transaction sender's position on exactly the range (lower, upper), or none. Ratios of a
    // position are resolved against it, whatever the action's `from`. Unset: no positions.
    std::function<std::optional<PositionAmounts>(I24 lower, I24 upper)> sender_position;
};

// A tick range in the order given (nothing sorts it).
struct TickPair {
    I24 lower = 0;
    I24 upper = 0;
    friend bool operator==(const TickPair&, const TickPair&) = default;
};

// ---- units ----------------------------------------------------------------------------------

// floor(ln(price / 10^(decimals0 − decimals1)) / ln(1.0001)) in 64-bit floating point (the power
// of ten by repeated squaring, a negative exponent taking the reciprocal), made a 32-bit integer
// (saturating; NaN, from a negative price, gives 0), clamped to ±887272, then truncated towards
// zero to a multiple of the spacing. A price of 0 gives the lowest usable tick.
std::expected<I24, DynError> price_to_tick(double price, std::uint8_t decimals0, std::uint8_t decimals1,
                                              std::int64_t tick_spacing);

// floor(amount × 10^decimals), below 2^96: "Invalid amount" for not-a-number; "Amount with decimal
// overflow" when the amount cannot have exactly `decimals` fraction digits in a 96-bit mantissa
// (surplus digits are cut off, not rounded); then "Negative amount" for a set sign (-0 included).
std::expected<U128, DynError> token_amount_to_raw(const decimal::Decimal& amount, std::uint8_t decimals);
std::expected<U256, DynError> token_amount_to_raw_256(const decimal::Decimal& amount, std::uint8_t decimals);
// token_amount_to_raw at (decimals0 + decimals1) / 2 fraction digits; an odd sum is refused.
std::expected<U128, DynError> liquidity_to_raw(const decimal::Decimal& liquidity, std::uint8_t decimals0,
                                                  std::uint8_t decimals1);

// The liquidity formulas between two square-root prices a <= b (an invariant of the callers:
// InvariantViolation otherwise). a = b gives 0 for the two liquidity formulas.
std::expected<U256, DynError> liquidity_for_amount0(const U256& a, const U256& b, const U256& amount0);
std::expected<U256, DynError> liquidity_for_amount1(const U256& a, const U256& b, const U256& amount1);
std::expected<U256, DynError> amount0_for_liquidity(const U256& a, const U256& b, const U256& liquidity);
std::expected<U256, DynError> amount1_for_liquidity(const U256& a, const U256& b, const U256& liquidity);

// The square-root prices of both ticks ("T" beyond ±887272), ordered so that first <= second.
std::expected<std::pair<U160, U160>, DynError> sqrt_prices_of_range(const TickPair& ticks);

// floor(whole × r) for the ratio r clamped to 0..1, exact: r = m / 10^s gives floor(whole × m / 10^s).
// Never above `whole`. The ratio must be a number (InvariantViolation otherwise).
U128 fraction_of(U128 whole, const decimal::Decimal& ratio);

// ---- members of the user actions ------------------------------------------------------------

std::expected<TickPair, DynError> to_ticks(const PyUniswapV3Ticks& ticks, std::uint8_t decimals0,
                                              std::uint8_t decimals1, std::int64_t tick_spacing);
// None for no limit; a price is snapped to a tick (price_to_tick) and becomes its square-root price.
std::expected<std::optional<U160>, DynError> to_sqrt_price_limit(const PyUniswapV3SwapLimit& limit,
                                                                    std::int64_t tick_spacing, std::uint8_t decimals0,
                                                                    std::uint8_t decimals1);
// +raw for the In variants (exact input), −raw for the Out variants (exact output).
std::expected<I256, DynError> to_swap_params(const PyUniswapV3SwapAmount& amount, std::uint8_t decimals0,
                                                std::uint8_t decimals1);
// Amount: liquidity_to_raw. AmountDesired: the most liquidity both desired amounts allow at the
// current price (the range's prices ordered), 0 when the amounts it needs fall below a minimum.
// Amount0 / Amount1: AmountDesired with the other token's desired amount the largest decimal at
// its decimals and both minimums 0.
std::expected<U128, DynError> mint_liquidity(const PyUniswapV3MintAmount& amount, std::uint8_t decimals0,
                                                std::uint8_t decimals1, const TickPair& ticks,
                                                const U160& sqrt_price_x96);
std::expected<U128, DynError> burn_liquidity(const PyUniswapV3BurnAmount& amount, const PoolView& pool,
                                                const TickPair& ticks);
std::expected<AmountRequested, DynError> collect_requested(const PyUniswapV3CollectAmount& amount,
                                                              const PoolView& pool, const TickPair& ticks);

// ---- the action -----------------------------------------------------------------------------

// Mint → RawMint, Burn → RawBurn, Swap → RawSwap, Collect → RawCollect; `from` and `token_id` are
// carried over unchanged and the range keeps the order given. The first error is the result.
std::expected<RawUniswapV3Action, DynError> into_raw(const PyUniswapV3Action& action, const PoolView& pool);

}  // namespace kelvara::univ3
