/*
 * Converts user-level Uniswap V3 actions into raw integer actions for mint, burn, swap and
 * collect. In these actions, amounts are decimals and ranges may be given as prices. into_raw
 * picks the action variant and resolves ticks through to_ticks, which range-checks direct ticks or
 * floors prices to ticks snapped to the spacing. It then turns the amount variant into raw
 * liquidity, a signed swap amount with an optional sqrt price limit, or requested collect amounts.
 * Decimals become integers by rescaling to token decimals, and liquidity comes from Q96 sqrt-price
 * formulas over the range. Ordinary failures return DynError through std::expected, while broken
 * internal preconditions call invariant_failure.
 */
#include "protocols/uniswap_v3/actions/conversion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "wide_int/wide_int.hpp"
#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "support/invariant.hpp"

namespace kelvara::univ3 {

using decimal::Decimal;
using Kind = ActionError::Kind;

namespace {

constexpr double kLnTickBase = 0.00009999500033329732;  // ln(1.0001), correctly rounded
// The largest value a signed 24-bit integer holds (2^23 - 1), the same as kI24Max; spacings above
// it are rejected by price_to_tick.
constexpr std::int64_t kMaxTickSpacing = 8388607;
// Signed 24-bit bounds, -8388608 to 8388607, used by direct_tick for ticks given directly.
constexpr std::int32_t kI24Min = -(1 << 23);
constexpr std::int32_t kI24Max = (1 << 23) - 1;

// base^exp by repeated squaring, the reciprocal taken at the end for a negative exponent.
double powi(double base, int exp) {
    // The sign is recorded first because exp is halved towards zero; for a negative exponent the
    // low bit still selects factors in two's complement. Example powi(10, -2): bit 0 is clear, exp
    // becomes -1, base becomes 100, the bit is set so r = 100, exp becomes 0, and the result is
    // 1/100.
    const bool reciprocal = exp < 0;
    double r = 1.0;
    while (true) {
        if ((exp & 1) != 0) r *= base;
        exp /= 2;
        if (exp == 0) break;
        base *= base;
    }
    return reciprocal ? 1.0 / r : r;
}

// Maps NaN to 0 and clamps values at or past the int32 limits, so the cast below is never out of
// range. In price_to_tick, a zero price gives log = -inf, which becomes int32 min here and is then
// clamped to MIN_TICK.
std::int32_t saturating_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (x >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
}

// A mis-ordered pair aborts through invariant_failure rather than returning an error, so every
// caller must pass a <= b; sqrt_prices_of_range guarantees this for range bounds.
void require_ordered(const U256& a, const U256& b) {
    if (a > b) invariant_failure("assertion failed: sqrt_ratio_x96_a <= sqrt_ratio_x96_b");
}

DynError math(MathError e) { return wrap_math_error(e); }

// Rejects any liquidity with a bit set at or above 2^128 and reports its decimal value; otherwise
// it keeps the low 128 bits, which are then the whole value.
std::expected<U128, DynError> fit_u128(const U256& liquidity) {
    if (!(liquidity >> 128).is_zero()) return std::unexpected(action_error(Kind::LiquidityTooLarge, decimal_string(liquidity)));
    return low_u128(liquidity);
}

// Only the signed 24-bit range is checked for ticks given directly; spacing is not applied to
// them.
std::expected<I24, DynError> direct_tick(std::int32_t tick) {
    if (tick < kI24Min || tick > kI24Max) {
        return std::unexpected(action_error(Kind::TickOutOfRange, std::to_string(tick)));
    }
    return tick;
}

// Converts desired token amounts into liquidity at the current sqrt price. It then checks that the
// amounts this liquidity actually needs meet the given minimums. All four decimals are rescaled
// before any liquidity math, so a bad minimum fails even when it would not matter.
std::expected<U128, DynError> desired_liquidity(const Decimal& amount0_desired, const Decimal& amount1_desired,
                                                   const Decimal& amount0_min, const Decimal& amount1_min,
                                                   std::uint8_t decimals0, std::uint8_t decimals1,
                                                   const TickPair& ticks, const U160& current) {
    auto range = sqrt_prices_of_range(ticks);
    if (!range) return std::unexpected(std::move(range.error()));
    const U256 lo(range->first);
    const U256 hi(range->second);
    auto a0 = token_amount_to_raw_256(amount0_desired, decimals0);
    if (!a0) return std::unexpected(std::move(a0.error()));
    auto a1 = token_amount_to_raw_256(amount1_desired, decimals1);
    if (!a1) return std::unexpected(std::move(a1.error()));
    auto m0 = token_amount_to_raw_256(amount0_min, decimals0);
    if (!m0) return std::unexpected(std::move(m0.error()));
    auto m1 = token_amount_to_raw_256(amount1_min, decimals1);
    if (!m1) return std::unexpected(std::move(m1.error()));

    const U256 p(current);
    U256 liquidity;
    // At or below the lower bound the position is all token0, so only amount0 limits liquidity.
    if (p <= lo) {
        auto l = liquidity_for_amount0(lo, hi, *a0);
        if (!l) return std::unexpected(std::move(l.error()));
        liquidity = *l;
    } else if (p >= hi) {
        auto l = liquidity_for_amount1(lo, hi, *a1);
        if (!l) return std::unexpected(std::move(l.error()));
        liquidity = *l;
    } else {
        auto l0 = liquidity_for_amount0(p, hi, *a0);
        if (!l0) return std::unexpected(std::move(l0.error()));
        auto l1 = liquidity_for_amount1(lo, p, *a1);
        if (!l1) return std::unexpected(std::move(l1.error()));
        liquidity = std::min(*l0, *l1);
    }
    // Zero liquidity returns 0 before any minimum check or fit test.
    if (liquidity.is_zero()) return U128{0};
    // With both minimums zero, every need trivially meets them, so the recomputation is skipped.
    if (m0->is_zero() && m1->is_zero()) return fit_u128(liquidity);

    // The side the range does not use keeps a need of 0. With the price below the range, for
    // example, any nonzero amount1_min gives need1 = 0 < m1, and 0 liquidity is returned.
    U256 need0 = 0;
    U256 need1 = 0;
    if (p <= lo) {
        auto n = amount0_for_liquidity(lo, hi, liquidity);
        if (!n) return std::unexpected(std::move(n.error()));
        need0 = *n;
    } else if (p >= hi) {
        auto n = amount1_for_liquidity(lo, hi, liquidity);
        if (!n) return std::unexpected(std::move(n.error()));
        need1 = *n;
    } else {
        auto n0 = amount0_for_liquidity(p, hi, liquidity);
        if (!n0) return std::unexpected(std::move(n0.error()));
        auto n1 = amount1_for_liquidity(lo, p, liquidity);
        if (!n1) return std::unexpected(std::move(n1.error()));
        need0 = *n0;
        need1 = *n1;
    }
    if (need0 < *m0 || need1 < *m1) return U128{0};  // an unmet minimum mints nothing; not an error
    return fit_u128(liquidity);
}

// The position of the sender on the range, or an empty one.
PositionAmounts position_of(const PoolView& pool, const TickPair& ticks) {
    // Both an empty sender_position callable and an empty result give a default PositionAmounts.
    // Ratio-based burn and collect then see zero liquidity and zero owed tokens.
    if (!pool.sender_position) return {};
    return pool.sender_position(ticks.lower, ticks.upper).value_or(PositionAmounts{});
}

}  // namespace

// Kinds built with a detail string embed value_ in their message; the short codes such as TLU are
// returned verbatim. The fallthrough after the switch is reached only for a kind_ outside the
// listed enumerators.
std::string ActionError::message() const {
    switch (kind_) {
        case Kind::InvalidAmount: return "Invalid amount";
        case Kind::DecimalOverflow: return "Amount with decimal overflow";
        case Kind::NegativeAmount: return "Negative amount";
        case Kind::InvalidAmountRatio: return "Invalid amount ratio";
        case Kind::InvalidCollectRatio: return "Invalid amount_ratio";
        case Kind::InvalidPrice: return "Invalid price: not a number";
        case Kind::TickSpacing: return "TICK_SPACING";
        case Kind::OddDecimals: return "not implemented: Odd decimals is not supported yet";
        case Kind::DecimalsTooLarge: return "Token decimals " + value_ + " exceed the largest decimal scale 28";
        case Kind::TickOutOfRange: return "Tick " + value_ + " is outside the signed 24-bit range";
        case Kind::LiquidityTooLarge: return "Liquidity " + value_ + " does not fit 128 bits";
        case Kind::TickOrder: return "TLU";
        case Kind::LowerTickTooLow: return "TLM";
        case Kind::UpperTickTooHigh: return "TUM";
        case Kind::ZeroLiquidityMint: return "Mint of zero liquidity";
        case Kind::WalletAmountTooLarge: return "Amount " + value_ + " is too large for a wallet (2^96 raw units or more)";
    }
    return "Unknown action error";
}

// ---- units ----------------------------------------------------------------------------------

std::expected<I24, DynError> price_to_tick(double price, std::uint8_t decimals0, std::uint8_t decimals1,
                                              std::int64_t tick_spacing) {
    // Only NaN is rejected; infinite and non-positive prices reach the log and are clamped to the
    // tick bounds.
    if (std::isnan(price)) return std::unexpected(action_error(Kind::InvalidPrice));
    if (tick_spacing < 1 || tick_spacing > kMaxTickSpacing) return std::unexpected(action_error(Kind::TickSpacing));
    // Divides by 10^(decimals0 - decimals1) to get the price in raw units. Example: decimals0 = 6
    // and decimals1 = 18 divide by 10^-12, which multiplies a price of 1 by 10^12.
    const double raw = price / powi(10.0, static_cast<int>(decimals0) - static_cast<int>(decimals1));
    // The tick is floor(ln(raw) / ln(1.0001)), saturated to int32 and then clamped to [MIN_TICK,
    // MAX_TICK]; a raw price of 1 gives tick 0.
    const std::int32_t t = std::clamp(saturating_i32(std::floor(std::log(raw) / kLnTickBase)), MIN_TICK, MAX_TICK);
    const auto spacing = static_cast<std::int32_t>(tick_spacing);
    // Positive ticks snap down and negative ticks snap up to a multiple of the spacing. With
    // spacing 10, tick 15 becomes 10 and tick -15 becomes -10.
    return t / spacing * spacing;  // integer division truncates towards zero
}

// Rescaling toward zero drops extra fraction digits, so 1.2345 at 2 decimals becomes 1.23 with
// mantissa 123. A result whose scale differs from decimals means the rescale could not reach it,
// reported as DecimalOverflow.
std::expected<U128, DynError> token_amount_to_raw(const Decimal& amount, std::uint8_t decimals) {
    if (amount.is_nan()) return std::unexpected(action_error(Kind::InvalidAmount));
    const Decimal scaled = amount.rescale(decimals, decimal::RoundingMode::TowardZero);
    if (scaled.scale() != decimals) return std::unexpected(action_error(Kind::DecimalOverflow));
    if (scaled.is_sign_negative()) return std::unexpected(action_error(Kind::NegativeAmount));
    return scaled.mantissa();
}

std::expected<U256, DynError> token_amount_to_raw_256(const Decimal& amount, std::uint8_t decimals) {
    auto raw = token_amount_to_raw(amount, decimals);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return U256(*raw);
}

// Liquidity is scaled by the mean of the two token decimals; 6 and 18 give scale 12. An odd sum
// has no integer mean and is rejected.
std::expected<U128, DynError> liquidity_to_raw(const Decimal& liquidity, std::uint8_t decimals0,
                                                  std::uint8_t decimals1) {
    const unsigned sum = unsigned{decimals0} + unsigned{decimals1};
    if (sum % 2 != 0) return std::unexpected(action_error(Kind::OddDecimals));
    return token_amount_to_raw(liquidity, static_cast<std::uint8_t>(sum / 2));
}

// Computes L = amount0 * (a*b / 2^96) / (b - a) with two full-width mul-divs. Equal bounds return
// 0 instead of dividing by zero. Only a failure of the first step gets the prefixed overflow
// message; the second goes through wrap_math_error.
std::expected<U256, DynError> liquidity_for_amount0(const U256& a, const U256& b, const U256& amount0) {
    require_ordered(a, b);
    if (a == b) return U256(0);
    auto intermediate = full_mul_div(a, b, Q96);
    if (!intermediate) {
        return std::unexpected(DynError("Overflow in liquidity_for_amount0: " + intermediate.error().message()));
    }
    auto liquidity = full_mul_div(amount0, *intermediate, b - a);
    if (!liquidity) return std::unexpected(math(liquidity.error()));
    return *liquidity;
}

// Computes L = amount1 * 2^96 / (b - a); equal bounds return 0 instead of dividing by zero.
std::expected<U256, DynError> liquidity_for_amount1(const U256& a, const U256& b, const U256& amount1) {
    require_ordered(a, b);
    if (a == b) return U256(0);
    auto liquidity = full_mul_div(amount1, Q96, b - a);
    if (!liquidity) return std::unexpected(DynError("Overflow in liquidity_for_amount1: " + liquidity.error().message()));
    return *liquidity;
}

// Computes amount0 = ((L << 96) * (b - a) / b) / a. A zero a is only detected after the mul-div
// and is reported as a MathError division by zero.
std::expected<U256, DynError> amount0_for_liquidity(const U256& a, const U256& b, const U256& liquidity) {
    require_ordered(a, b);
    auto x = full_mul_div(liquidity << 96, b - a, b);  // the shifted liquidity keeps its low 256 bits
    if (!x) return std::unexpected(math(x.error()));
    if (a.is_zero()) return std::unexpected(math(MathError::division_by_zero()));
    return *x / a;
}

// Computes amount1 = L * (b - a) / 2^96; equal bounds simply give 0.
std::expected<U256, DynError> amount1_for_liquidity(const U256& a, const U256& b, const U256& liquidity) {
    require_ordered(a, b);
    auto amount = full_mul_div(liquidity, b - a, Q96);
    if (!amount) return std::unexpected(math(amount.error()));
    return *amount;
}

// The pair is swapped when needed so first <= second. A reversed tick pair therefore still yields
// bounds that pass require_ordered.
std::expected<std::pair<U160, U160>, DynError> sqrt_prices_of_range(const TickPair& ticks) {
    auto a = get_sqrt_ratio_at_tick(ticks.lower);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = get_sqrt_ratio_at_tick(ticks.upper);
    if (!b) return std::unexpected(std::move(b.error()));
    if (*a > *b) return std::pair{*b, *a};
    return std::pair{*a, *b};
}

// Treats the ratio as mantissa / 10^scale, returning 0 for ratios at or below zero and the whole
// value for ratios of 1 or more. Example: whole 1000 and ratio 0.25 (mantissa 25, scale 2) give
// 1000 * 25 / 100 = 250. A NaN ratio aborts, so callers must test for NaN first.
U128 fraction_of(U128 whole, const Decimal& ratio) {
    if (ratio.is_nan()) invariant_failure("fraction_of: the ratio is not a number");
    if (ratio <= Decimal::zero()) return 0;
    if (ratio >= Decimal::from_u64(1)) return whole;
    U256 ten_pow = 1;
    for (std::uint32_t i = 0; i < ratio.scale(); ++i) ten_pow *= 10;
    return low_u128(U256(whole) * U256(ratio.mantissa()) / ten_pow);  // the product is below 2^224
}

// ---- members --------------------------------------------------------------------------------

std::expected<TickPair, DynError> to_ticks(const PyUniswapV3Ticks& ticks, std::uint8_t decimals0,
                                              std::uint8_t decimals1, std::int64_t tick_spacing) {
    // Direct ticks get only the 24-bit range check; the other variant goes through price_to_tick,
    // which applies the spacing.
    if (const auto* t = std::get_if<PyUniswapV3Ticks::Tick>(&ticks.value)) {
        auto lower = direct_tick(t->tick.tick_lower);
        if (!lower) return std::unexpected(std::move(lower.error()));
        auto upper = direct_tick(t->tick.tick_upper);
        if (!upper) return std::unexpected(std::move(upper.error()));
        return TickPair{*lower, *upper};
    }
    const auto& p = std::get<PyUniswapV3Ticks::Price>(ticks.value);
    // Prices pass through to_f64, so tick resolution is limited by double precision.
    auto lower = price_to_tick(p.price_lower.value.to_f64(), decimals0, decimals1, tick_spacing);
    if (!lower) return std::unexpected(std::move(lower.error()));
    auto upper = price_to_tick(p.price_upper.value.to_f64(), decimals0, decimals1, tick_spacing);
    if (!upper) return std::unexpected(std::move(upper.error()));
    return TickPair{*lower, *upper};
}

// An explicit sqrt limit passes through unchanged. A price limit is snapped to a spacing-aligned
// tick first, and its sqrt ratio becomes the limit. Any other variant yields an empty optional,
// meaning no limit.
std::expected<std::optional<U160>, DynError> to_sqrt_price_limit(const PyUniswapV3SwapLimit& limit,
                                                                    std::int64_t tick_spacing, std::uint8_t decimals0,
                                                                    std::uint8_t decimals1) {
    using L = PyUniswapV3SwapLimit;
    if (const auto* s = std::get_if<L::SqrtPriceLimitX96>(&limit.value)) return s->sqrt_price_limit_x96;
    const auto* p = std::get_if<L::PriceLimit>(&limit.value);
    if (p == nullptr) return std::optional<U160>();
    auto tick = price_to_tick(p->price_limit.value.to_f64(), decimals0, decimals1, tick_spacing);
    if (!tick) return std::unexpected(std::move(tick.error()));
    auto sqrt = get_sqrt_ratio_at_tick(*tick);
    if (!sqrt) return std::unexpected(std::move(sqrt.error()));
    return std::optional<U160>(*sqrt);
}

// Variant order is amount0 in, amount1 in, amount0 out, amount1 out. Exact input stays positive
// and exact output is negated; an amount1 out of 2.5 with decimals1 = 6 becomes -2500000.
std::expected<I256, DynError> to_swap_params(const PyUniswapV3SwapAmount& amount, std::uint8_t decimals0,
                                                std::uint8_t decimals1) {
    using A = PyUniswapV3SwapAmount;
    const Decimal* value = nullptr;
    std::uint8_t decimals = decimals0;
    bool exact_input = true;
    switch (amount.value.index()) {
        case 0: value = &std::get<A::Amount0In>(amount.value).amount0_in.value; break;
        case 1:
            value = &std::get<A::Amount1In>(amount.value).amount1_in.value;
            decimals = decimals1;
            break;
        case 2:
            value = &std::get<A::Amount0Out>(amount.value).amount0_out.value;
            exact_input = false;
            break;
        default:
            value = &std::get<A::Amount1Out>(amount.value).amount1_out.value;
            decimals = decimals1;
            exact_input = false;
            break;
    }
    auto raw = token_amount_to_raw_256(*value, decimals);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return exact_input ? I256(*raw) : I256(-I256(*raw));
}

// Variant 0 gives liquidity directly. Variants 1 and 2 set one token amount and pass the largest
// decimal at the other token's scale as that token's desired amount. Variant 3 uses the full
// desired and minimum amounts.
std::expected<U128, DynError> mint_liquidity(const PyUniswapV3MintAmount& amount, std::uint8_t decimals0,
                                                std::uint8_t decimals1, const TickPair& ticks,
                                                const U160& sqrt_price_x96) {
    using M = PyUniswapV3MintAmount;
    const Decimal zero = Decimal::zero();
    switch (amount.value.index()) {
        case 0: return liquidity_to_raw(std::get<M::Amount>(amount.value).amount.value, decimals0, decimals1);
        case 1: {
            // max_with_scale needs a scale within Decimal::kMaxScale, so larger decimals are
            // rejected before the call.
            if (decimals1 > Decimal::kMaxScale) {
                return std::unexpected(action_error(Kind::DecimalsTooLarge, std::to_string(decimals1)));
            }
            return desired_liquidity(std::get<M::Amount0>(amount.value).amount0.value, Decimal::max_with_scale(decimals1),
                                     zero, zero, decimals0, decimals1, ticks, sqrt_price_x96);
        }
        case 2: {
            if (decimals0 > Decimal::kMaxScale) {
                return std::unexpected(action_error(Kind::DecimalsTooLarge, std::to_string(decimals0)));
            }
            return desired_liquidity(Decimal::max_with_scale(decimals0), std::get<M::Amount1>(amount.value).amount1.value,
                                     zero, zero, decimals0, decimals1, ticks, sqrt_price_x96);
        }
        default: {
            const auto& d = std::get<M::AmountDesired>(amount.value);
            return desired_liquidity(d.amount0_desired.value, d.amount1_desired.value, d.amount0_min.value,
                                     d.amount1_min.value, decimals0, decimals1, ticks, sqrt_price_x96);
        }
    }
}

// Variant 0 gives liquidity directly, variants 1 and 2 derive it from a single token amount over
// the part of the range that holds that token, and the last variant takes a fraction of the
// sender's position.
std::expected<U128, DynError> burn_liquidity(const PyUniswapV3BurnAmount& amount, const PoolView& pool,
                                                const TickPair& ticks) {
    using B = PyUniswapV3BurnAmount;
    const U256 p(pool.sqrt_price_x96);
    switch (amount.value.index()) {
        case 0: return liquidity_to_raw(std::get<B::Amount>(amount.value).amount.value, pool.decimals0, pool.decimals1);
        case 1: {
            auto range = sqrt_prices_of_range(ticks);
            if (!range) return std::unexpected(std::move(range.error()));
            auto a0 = token_amount_to_raw_256(std::get<B::Amount0>(amount.value).amount0.value, pool.decimals0);
            if (!a0) return std::unexpected(std::move(a0.error()));
            const U256 sa(range->first);
            const U256 sb(range->second);
            if (p >= sb) return U128{0};  // a range above the price holds no token0
            // Token0 spans from the larger of the current price and the lower bound up to the
            // upper bound. A price inside the range therefore shrinks the span.
            auto l = liquidity_for_amount0(p <= sa ? sa : p, sb, *a0);
            if (!l) return std::unexpected(std::move(l.error()));
            return fit_u128(*l);
        }
        case 2: {
            auto range = sqrt_prices_of_range(ticks);
            if (!range) return std::unexpected(std::move(range.error()));
            auto a1 = token_amount_to_raw_256(std::get<B::Amount1>(amount.value).amount1.value, pool.decimals1);
            if (!a1) return std::unexpected(std::move(a1.error()));
            const U256 sa(range->first);
            const U256 sb(range->second);
            if (p <= sa) return U128{0};  // a range below the price holds no token1
            // Token1 spans from the lower bound up to the smaller of the current price and the
            // upper bound.
            auto l = liquidity_for_amount1(sa, p >= sb ? sb : p, *a1);
            if (!l) return std::unexpected(std::move(l.error()));
            return fit_u128(*l);
        }
        default: {
            // Without a position for these ticks, liquidity is 0, so any ratio burns 0.
            const U128 liquidity = position_of(pool, ticks).liquidity;
            const Decimal& ratio = std::get<B::AmountRatio>(amount.value).amount_ratio.value;
            // Checked here because fraction_of treats a NaN ratio as an invariant failure.
            if (ratio.is_nan()) return std::unexpected(action_error(Kind::InvalidAmountRatio));
            return fraction_of(liquidity, ratio);
        }
    }
}

// A normal request converts each decimal amount to raw units independently. A ratio request takes
// fractions of the position's owed tokens, and each ratio is tested for NaN just before
// fraction_of would abort on it.
std::expected<AmountRequested, DynError> collect_requested(const PyUniswapV3CollectAmount& amount,
                                                              const PoolView& pool, const TickPair& ticks) {
    using C = PyUniswapV3CollectAmount;
    if (const auto* n = std::get_if<C::Normal>(&amount.value)) {
        auto a0 = token_amount_to_raw(n->amount0.value, pool.decimals0);
        if (!a0) return std::unexpected(std::move(a0.error()));
        auto a1 = token_amount_to_raw(n->amount1.value, pool.decimals1);
        if (!a1) return std::unexpected(std::move(a1.error()));
        return AmountRequested{*a0, *a1};
    }
    const auto& r = std::get<C::Ratio>(amount.value);
    const PositionAmounts position = position_of(pool, ticks);
    if (r.amount_ratio_0.value.is_nan()) return std::unexpected(action_error(Kind::InvalidCollectRatio));
    const U128 amount0 = fraction_of(position.tokens_owed0, r.amount_ratio_0.value);
    if (r.amount_ratio_1.value.is_nan()) return std::unexpected(action_error(Kind::InvalidCollectRatio));
    return AmountRequested{amount0, fraction_of(position.tokens_owed1, r.amount_ratio_1.value)};
}

// ---- the action -----------------------------------------------------------------------------

std::expected<RawUniswapV3Action, DynError> into_raw(const PyUniswapV3Action& action, const PoolView& pool) {
    // Variant order is mint, burn, swap, then collect. Only the swap skips tick resolution; its
    // direction comes from zero_for_one on the amount.
    const std::uint8_t d0 = pool.decimals0;
    const std::uint8_t d1 = pool.decimals1;
    switch (action.index()) {
        case 0: {
            const Mint& m = std::get<Mint>(action);
            auto ticks = to_ticks(m.tick, d0, d1, pool.tick_spacing);
            if (!ticks) return std::unexpected(std::move(ticks.error()));
            auto liquidity = mint_liquidity(m.amount, d0, d1, *ticks, pool.sqrt_price_x96);
            if (!liquidity) return std::unexpected(std::move(liquidity.error()));
            return RawMint{m.from, PrefixTick{ticks->lower, ticks->upper}, *liquidity, m.token_id};
        }
        case 1: {
            const Burn& b = std::get<Burn>(action);
            auto ticks = to_ticks(b.tick, d0, d1, pool.tick_spacing);
            if (!ticks) return std::unexpected(std::move(ticks.error()));
            auto liquidity = burn_liquidity(b.amount, pool, *ticks);
            if (!liquidity) return std::unexpected(std::move(liquidity.error()));
            return RawBurn{b.from, PrefixTick{ticks->lower, ticks->upper}, *liquidity};
        }
        case 2: {
            const Swap& s = std::get<Swap>(action);
            auto amount_specified = to_swap_params(s.amount, d0, d1);
            if (!amount_specified) return std::unexpected(std::move(amount_specified.error()));
            auto limit = to_sqrt_price_limit(s.limit, pool.tick_spacing, d0, d1);
            if (!limit) return std::unexpected(std::move(limit.error()));
            return RawSwap{s.from, s.amount.zero_for_one(), *amount_specified, *limit};
        }
        default: {
            const Collect& c = std::get<Collect>(action);
            auto ticks = to_ticks(c.tick, d0, d1, pool.tick_spacing);
            if (!ticks) return std::unexpected(std::move(ticks.error()));
            auto requested = collect_requested(c.amount, pool, *ticks);
            if (!requested) return std::unexpected(std::move(requested.error()));
            return RawCollect{c.from, PrefixTick{ticks->lower, ticks->upper}, *requested};
        }
    }
}

}  // namespace kelvara::univ3
