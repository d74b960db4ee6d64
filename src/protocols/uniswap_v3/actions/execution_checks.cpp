#include "protocols/uniswap_v3/actions/execution_checks.hpp"

#include <string>

#include "wide_int/wide_int.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"

namespace kelvara::univ3 {

using Kind = ActionError::Kind;

namespace {

constexpr U128 kI128Limit = U128{1} << 127;
constexpr const char* kI128CastError = "Cannot convert u128 to i128";

std::expected<void, DynError> check_position_range(const PrefixTick& tick) {
    if (tick.tick_lower >= tick.tick_upper) return std::unexpected(action_error(Kind::TickOrder));
    if (tick.tick_lower < MIN_TICK) return std::unexpected(action_error(Kind::LowerTickTooLow));
    if (tick.tick_upper > MAX_TICK) return std::unexpected(action_error(Kind::UpperTickTooHigh));
    return {};
}

std::expected<void, DynError> check_i24(std::int32_t tick) {
    if (tick < -(1 << 23) || tick > (1 << 23) - 1) {
        return std::unexpected(action_error(Kind::TickOutOfRange, std::to_string(tick)));
    }
    return {};
}

}  // namespace

std::expected<void, DynError> check_raw_call(const RawUniswapV3Action& action) {
    // The amount before the ticks, as the contract's mint and burn look at it (its non-zero test, its
    // cast to a signed 128-bit value) before they check the ticks.
    if (const auto* mint = std::get_if<RawMint>(&action)) {
        if (mint->amount == 0) return std::unexpected(action_error(Kind::ZeroLiquidityMint));
        if (mint->amount >= kI128Limit) return std::unexpected(DynError(kI128CastError));
        return check_position_range(mint->tick);
    }
    if (const auto* burn = std::get_if<RawBurn>(&action)) {
        if (burn->amount >= kI128Limit) return std::unexpected(DynError(kI128CastError));
        return check_position_range(burn->tick);
    }
    if (const auto* collect = std::get_if<RawCollect>(&action)) {
        if (auto lower = check_i24(collect->tick.tick_lower); !lower) return lower;
        return check_i24(collect->tick.tick_upper);
    }
    return {};
}

std::expected<decimal::Decimal, DynError> wallet_amount(const U256& raw) {
    if (!(raw >> 96).is_zero()) return std::unexpected(action_error(Kind::WalletAmountTooLarge, decimal_string(raw)));
    // Below 2^64 by the inline constructor: the value is built in registers.
    if (raw.limb(1) == 0) return decimal::Decimal::from_u64(raw.limb(0));
    return *decimal::Decimal::from_u128(low_u128(raw));
}

}  // namespace kelvara::univ3
