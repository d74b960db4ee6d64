/*
 * Computes one swap step between the current and a target square-root price at fixed liquidity:
 * the amount in, the amount out, the fee, and where the price ends. The sign of the remaining
 * amount chooses exact input (≥ 0) or exact output (< 0), and the direction follows from which
 * price is higher. step does the work and reports failures as StepFailure. compute_swap_step turns
 * an invariant breach into its fixed message and a math error into an ErrorReport. The amounts and
 * next prices come from the sqrt_price_math routines.
 */
#include "protocols/uniswap_v3/impl/common/math/swap_math.hpp"

#include <string>

#include "protocols/uniswap_v3/impl/common/math/full_math.hpp"
#include "protocols/uniswap_v3/impl/common/math/math_error.hpp"
#include "protocols/uniswap_v3/impl/common/math/sqrt_price_math.hpp"

namespace kelvara::univ3 {

namespace {

// The step's outcome before math errors become reports; the invariant breach is
// reported apart from MathError, with its own message.
struct StepFailure {
    // Set when the fee-reduced amount check fails; math then carries no error.
    bool invariant = false;
    MathError math = MathError::zero();
};

// Assigns the value of a MathError-returning call, or ends the step with its error.
#define KELVARA_TRY_ASSIGN(target, expr)                                                   \
    do {                                                                                   \
        auto try_result_ = (expr);                                                         \
        if (!try_result_) return std::unexpected(StepFailure{false, try_result_.error()}); \
        (target) = *try_result_;                                                           \
    } while (false)

std::expected<SwapStepResult, StepFailure> step(const U160& current, const U160& target, U128 liquidity,
                                                const I256& amount_remaining, U24 fee_pips) {
    // fee_pips is a fraction of FEE_PIPS_DENOMINATOR; a larger fee would make fee_complement wrap.
    if (fee_pips > FEE_PIPS_DENOMINATOR) {
        return std::unexpected(StepFailure{false, MathError::custom(condition::kFeeAtMostOne)});
    }
    const bool zero_for_one = current >= target;
    // A zero remaining amount counts as exact input.
    const bool exact_in = amount_remaining.sign() >= 0;
    const U256 fee(fee_pips);
    const U256 fee_complement(FEE_PIPS_DENOMINATOR - fee_pips);
    // Exact input: the amount itself; exact output: its two's-complement magnitude.
    const U256 amount_abs = static_cast<U256>(abs(amount_remaining));

    SwapStepResult out;
    U256 amount_remaining_less_fee;
    if (exact_in) {
        // For example, with a denominator of 1000000 and fee_pips = 3000, an amount of 1000000
        // becomes 1000000·997000 / 1000000 = 997000.
        KELVARA_TRY_ASSIGN(amount_remaining_less_fee, full_mul_div(amount_abs, fee_complement, U256(FEE_PIPS_DENOMINATOR)));
        // The fee-reduced amount must be strictly smaller, or equal when the fee is zero. A zero
        // amount with a non-zero fee therefore reports the invariant breach.
        const bool holds = amount_remaining_less_fee < amount_abs ||
                           (fee_pips == 0 && amount_remaining_less_fee == amount_abs);
        if (!holds) return std::unexpected(StepFailure{true, MathError::zero()});
        KELVARA_TRY_ASSIGN(out.amount_in, zero_for_one ? get_amount0_delta(target, current, liquidity, true)
                                                       : get_amount1_delta(current, target, liquidity, true));
        // If the reduced input covers the whole move, the step ends at the target. Otherwise the
        // next price is solved from the input.
        if (amount_remaining_less_fee >= out.amount_in) {
            out.sqrt_ratio_next_x96 = target;
        } else {
            KELVARA_TRY_ASSIGN(out.sqrt_ratio_next_x96, get_next_sqrt_price_from_input(
                                                            current, liquidity, amount_remaining_less_fee, zero_for_one));
        }
    } else {
        // Output to the target is rounded down.
        KELVARA_TRY_ASSIGN(out.amount_out, zero_for_one ? get_amount1_delta(target, current, liquidity, false)
                                                        : get_amount0_delta(current, target, liquidity, false));
        if (amount_abs >= out.amount_out) {
            out.sqrt_ratio_next_x96 = target;
        } else {
            KELVARA_TRY_ASSIGN(out.sqrt_ratio_next_x96,
                               get_next_sqrt_price_from_output(current, liquidity, amount_abs, zero_for_one));
        }
    }

    const U160& next = out.sqrt_ratio_next_x96;
    const bool reached = next == target;
    // When the target is reached, the amount computed toward the target is kept. Every other
    // amount is recomputed from the actual next price, with input rounded up and output rounded
    // down.
    const bool keep_in = reached && exact_in;
    const bool keep_out = reached && !exact_in;
    if (zero_for_one) {
        if (!keep_in) KELVARA_TRY_ASSIGN(out.amount_in, get_amount0_delta(next, current, liquidity, true));
        if (!keep_out) KELVARA_TRY_ASSIGN(out.amount_out, get_amount1_delta(next, current, liquidity, false));
    } else {
        if (!keep_in) KELVARA_TRY_ASSIGN(out.amount_in, get_amount1_delta(current, next, liquidity, true));
        if (!keep_out) KELVARA_TRY_ASSIGN(out.amount_out, get_amount0_delta(current, next, liquidity, false));
    }

    // Recomputing from a rounded price can exceed the requested output, so it is capped.
    if (!exact_in && out.amount_out > amount_abs) out.amount_out = amount_abs;

    // When exact input stops short of the target, the whole unused remainder is taken as fee.
    if (exact_in && !reached) {
        // The whole remainder of the maximum input is fee. The input actually needed
        // never exceeds the fee-reduced amount, so this does not wrap.
        out.fee_amount = amount_abs - out.amount_in;
    } else {
        // Otherwise fee = ⌈amount_in·fee / (denominator − fee)⌉. For example, 997000 in at 3000 of
        // 1000000 gives ⌈997000·3000 / 997000⌉ = 3000.
        KELVARA_TRY_ASSIGN(out.fee_amount, mul_div_rounding_up(out.amount_in, fee, fee_complement));
    }
    return out;
}

#undef KELVARA_TRY_ASSIGN

}  // namespace

std::expected<SwapStepResult, ErrorReport> compute_swap_step(const U160& sqrt_ratio_current_x96,
                                                             const U160& sqrt_ratio_target_x96, U128 liquidity,
                                                             const I256& amount_remaining, U24 fee_pips) {
    auto result = step(sqrt_ratio_current_x96, sqrt_ratio_target_x96, liquidity, amount_remaining, fee_pips);
    if (result) return *std::move(result);
    // The invariant breach becomes its own message instead of a MathError report.
    if (result.error().invariant) return std::unexpected(ErrorReport(std::string(kSwapStepInvariantMessage)));
    return std::unexpected(wrap_math_error(result.error().math));
}

}  // namespace kelvara::univ3
