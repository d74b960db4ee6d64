// Checks that keep a raw call from being reported as a success when it is not, for the pool to run
// before it executes the call, and the conversion of a raw amount into a wallet amount.
//
// check_raw_call, on the 32-bit ticks as the action holds them (so that a value outside the
// 24-bit tick type is refused instead of wrapping onto another tick):
//   RawMint, RawBurn: first the amount, as the contract does: RawMint "Mint of zero liquidity" for
//     amount 0; both "Cannot convert u128 to i128" for an amount of 2^127 or more (the liquidity
//     does not fit the signed 128-bit delta). Then "TLU" when tick_lower >= tick_upper (an empty or
//     inverted range), "TLM" below -887272, "TUM" above 887272.
//   RawCollect: a tick outside the signed 24-bit range fails with "Tick {} is outside the signed
//     24-bit range" (collect has no order check; a missing position collects nothing).
//   RawSwap: nothing here (the pool's own "AS" check covers amount 0).
#pragma once

#include <expected>

#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/actions/action_error.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "support/dyn_error.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

std::expected<void, DynError> check_raw_call(const RawUniswapV3Action& action);

// A raw token amount as a wallet amount (a decimal of scale 0). A wallet holds at most 2^96 − 1
// raw units exactly: a larger amount fails with "Amount {} is too large for a wallet (2^96 raw
// units or more)" instead of becoming not-a-number.
std::expected<decimal::Decimal, DynError> wallet_amount(const U256& raw);

}  // namespace kelvara::univ3
