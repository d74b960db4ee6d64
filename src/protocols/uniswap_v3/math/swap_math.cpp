#include "protocols/uniswap_v3/math/swap_math.hpp"

#include <iterator>
#include <string>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"

namespace kelvara::univ3 {

DynError SwapStepFailure::report() const {
    if (invariant) return DynError(std::string(kSwapStepInvariantMessage));
    return wrap_math_error(math);
}

namespace {

// A value as a double, within a few units in the last place (its top two limbs rounded).
template <unsigned Bits>
double approximate(const UInt<Bits>& v) noexcept {
    // 2^(64·i), by which a product is exact.
    static constexpr double kLimbWeight[] = {1.0, 0x1p64, 0x1p128, 0x1p192, 0x1p256, 0x1p320, 0x1p384};
    static_assert(UInt<Bits>::kLimbs <= std::size(kLimbWeight) + 1);
    for (unsigned i = UInt<Bits>::kLimbs; i-- > 0;) {
        if (v.limb(i) == 0) continue;
        if (i == 0) return static_cast<double>(v.limb(0));
        const double top = static_cast<double>(v.limb(i)) * 0x1p64 + static_cast<double>(v.limb(i - 1));
        return top * kLimbWeight[i - 1];
    }
    return 0.0;
}

// Whether an exact input whose amount less the fee is `scaled` / 10^6 certainly falls short of the
// input that takes the price from `current` to `target`, told in double precision: that input is at
// least its real value, L·2^96·(c − t) / (c·t) for token0 and L·(t − c) / 2^96 for token1, which
// the doubles below give within a relative 1e-14 (each integer rounded to 53 bits, four roundings
// of the operations); `scaled` is read within 1e-15. So a gap of a relative 1e-9 settles it. False
// when the doubles cannot tell (the exact comparison decides) and for a zero target price (whose
// input fails to compute).
bool input_falls_short(const U512& scaled, const U160& current, const U160& target, U128 liquidity,
                       bool zero_for_one) noexcept {
    if (target.is_zero()) return false;
    double needed;
    if (zero_for_one) {
        needed = static_cast<double>(liquidity) * approximate(U160(current - target)) / approximate(current) /
                 approximate(target) * 0x1p96;
    } else {
        needed = static_cast<double>(liquidity) * approximate(U160(target - current)) * 0x1p-96;
    }
    return approximate(scaled) < needed * (static_cast<double>(FEE_PIPS_DENOMINATOR) * (1.0 - 1e-9));
}

}  // namespace

// Every intermediate is written straight into `out` or a local, and read from there.
bool compute_swap_step_into(const U160& current, const U160& target, U128 liquidity, const I256& amount_remaining,
                            U24 fee_pips, SwapStepResult& out, SwapStepFailure& failure) noexcept {
    MathError& error = failure.math;
    if (fee_pips > FEE_PIPS_DENOMINATOR) {
        error = MathError::custom(condition::kFeeAtMostOne);
        return false;
    }
    const bool zero_for_one = current >= target;
    const bool exact_in = !amount_remaining.is_negative();
    const U256 fee(fee_pips);
    const U256 fee_complement(FEE_PIPS_DENOMINATOR - fee_pips);
    // Exact input: the amount itself; exact output: its two's-complement magnitude.
    const U256 amount_abs = amount_remaining.magnitude();

    if (exact_in) {
        // The amount less the fee is ⌊scaled / 10^6⌋ with scaled = amount × (10^6 − fee), which
        // cannot overflow and is at most the amount: equal to it exactly when the amount or the fee
        // is 0, so the step's invariant (below the amount, or equal with no fee) fails only for a
        // zero amount with a fee. It is compared with the input to the target without dividing
        // (⌊scaled / 10^6⌋ >= x exactly when scaled >= x × 10^6), and divided out only for a step
        // that stops short of the target.
        const U512 scaled = mul_wide(amount_abs, fee_complement);
        if (amount_abs.is_zero() && fee_pips != 0) {
            failure.invariant = true;
            return false;
        }
        // The input to the target is computed only when the step may reach it: a step that stops
        // short computes its input again from the price it stops at.
        const bool short_of_target = input_falls_short(scaled, current, target, liquidity, zero_for_one);
        if (!short_of_target &&
            !(zero_for_one ? get_amount0_delta_to(target, current, liquidity, true, out.amount_in, error)
                           : get_amount1_delta_to(current, target, liquidity, true, out.amount_in, error))) {
            return false;
        }
        if (!short_of_target && scaled >= mul_wide(out.amount_in, U256(FEE_PIPS_DENOMINATOR))) {
            out.sqrt_ratio_next_x96 = target;
        } else {
            // ⌊scaled / 10^6⌋, below 2^256 (at most the amount): the multiply-divide's one-limb
            // division of the product it would form again.
            wide::u64 quotient[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            wide::divmod_1(scaled.limbs(), wide::significant(scaled.limbs(), 8), FEE_PIPS_DENOMINATOR, quotient);
            U256 amount_remaining_less_fee;
            for (unsigned i = 0; i < 4; ++i) amount_remaining_less_fee.data()[i] = quotient[i];
            if (!get_next_sqrt_price_from_input_to(current, liquidity, amount_remaining_less_fee, zero_for_one,
                                                   out.sqrt_ratio_next_x96, error)) {
                return false;
            }
        }
    } else {
        if (!(zero_for_one ? get_amount1_delta_to(target, current, liquidity, false, out.amount_out, error)
                           : get_amount0_delta_to(current, target, liquidity, false, out.amount_out, error))) {
            return false;
        }
        if (amount_abs >= out.amount_out) {
            out.sqrt_ratio_next_x96 = target;
        } else if (!get_next_sqrt_price_from_output_to(current, liquidity, amount_abs, zero_for_one,
                                                       out.sqrt_ratio_next_x96, error)) {
            return false;
        }
    }

    const U160& next = out.sqrt_ratio_next_x96;
    const bool reached = next == target;
    const bool keep_in = reached && exact_in;
    const bool keep_out = reached && !exact_in;
    if (zero_for_one) {
        if (!keep_in && !get_amount0_delta_to(next, current, liquidity, true, out.amount_in, error)) return false;
        if (!keep_out && !get_amount1_delta_to(next, current, liquidity, false, out.amount_out, error)) return false;
    } else {
        if (!keep_in && !get_amount1_delta_to(current, next, liquidity, true, out.amount_in, error)) return false;
        if (!keep_out && !get_amount0_delta_to(current, next, liquidity, false, out.amount_out, error)) return false;
    }

    if (!exact_in && out.amount_out > amount_abs) out.amount_out = amount_abs;

    if (exact_in && !reached) {
        // The whole remainder of the maximum input is fee. The input actually needed
        // never exceeds the fee-reduced amount, so this does not wrap.
        out.fee_amount = amount_abs;
        out.fee_amount -= out.amount_in;
        return true;
    }
    return mul_div_rounding_up_to(out.amount_in, fee, fee_complement, out.fee_amount, error);
}

std::expected<SwapStepResult, DynError> compute_swap_step(const U160& sqrt_ratio_current_x96,
                                                             const U160& sqrt_ratio_target_x96, U128 liquidity,
                                                             const I256& amount_remaining, U24 fee_pips) {
    std::expected<SwapStepResult, DynError> out;
    SwapStepFailure failure;
    if (!compute_swap_step_into(sqrt_ratio_current_x96, sqrt_ratio_target_x96, liquidity, amount_remaining, fee_pips,
                                *out, failure)) {
        out = std::unexpected(failure.report());
    }
    return out;
}

}  // namespace kelvara::univ3
