// One step of a swap within a range of constant liquidity (the published SwapMath.computeSwapStep).
#pragma once

#include <expected>
#include <string_view>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// The fee denominator: fees are in millionths of the input (pips).
inline constexpr U24 FEE_PIPS_DENOMINATOR = 1'000'000;

// The message of a step whose fee-reduced exact input is not below the input (a zero
// exact input with a non-zero fee).
inline constexpr std::string_view kSwapStepInvariantMessage =
    "assertion failed: amount_remaining_less_fee < amount_remaining ||\n"
    "    (fee_pips == Uint::ZERO && amount_remaining_less_fee == amount_remaining)";

struct SwapStepResult {
    U160 sqrt_ratio_next_x96;
    U256 amount_in;  // excluding the fee
    U256 amount_out;
    U256 fee_amount;

    friend bool operator==(const SwapStepResult&, const SwapStepResult&) = default;
};

// Swaps from `sqrt_ratio_current_x96` towards `sqrt_ratio_target_x96` (a lower or equal target
// sells token0). `amount_remaining` >= 0 is an exact input still to spend, fee included;
// a negative one is an exact output still to receive. `fee_pips` is at most 1,000,000.
// Errors carry the text of the math error met; a fee above 1,000,000 fails with
// "failed condition: fee_pips <= 1000000".
std::expected<SwapStepResult, DynError> compute_swap_step(const U160& sqrt_ratio_current_x96,
                                                             const U160& sqrt_ratio_target_x96, U128 liquidity,
                                                             const I256& amount_remaining, U24 fee_pips);

// Why a step failed: its invariant (the message above), or the math error met.
struct SwapStepFailure {
    bool invariant = false;
    MathError math = MathError::zero();

    // The report `compute_swap_step` returns for this failure.
    DynError report() const;
};

// `compute_swap_step` writing its result in place: true on success; false with the reason in
// `failure` (`out` then unspecified). For the swap loops: the result is not copied out of an
// `std::expected`, and no report is built on success.
bool compute_swap_step_into(const U160& sqrt_ratio_current_x96, const U160& sqrt_ratio_target_x96, U128 liquidity,
                            const I256& amount_remaining, U24 fee_pips, SwapStepResult& out,
                            SwapStepFailure& failure) noexcept;

}  // namespace kelvara::univ3
