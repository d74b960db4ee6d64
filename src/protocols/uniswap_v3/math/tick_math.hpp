// Conversion between ticks and Q64.96 square-root prices, bit for bit with the published
// TickMath library: the price at tick t is sqrt(1.0001^t) × 2^96.
#pragma once

#include <expected>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

inline constexpr I24 MIN_TICK = -887272;
inline constexpr I24 MAX_TICK = 887272;
// The square-root prices at MIN_TICK and MAX_TICK.
inline constexpr U160 MIN_SQRT_RATIO = U160(4295128739ULL);
// MAX_SQRT_RATIO = 0xfffd8963efd1fc6a506488495d951d5263988d26.
inline constexpr U160 MAX_SQRT_RATIO =
    U160((U256(0xfffd8963ULL) << 128) | (U256(0xefd1fc6a50648849ULL) << 64) | U256(0x5d951d5263988d26ULL));

// The square-root price at `tick`; the revert "T" when |tick| exceeds 887272.
std::expected<U160, DynError> get_sqrt_ratio_at_tick(I24 tick);

// The greatest tick whose square-root price is at most `sqrt_price_x96`; the revert "R"
// unless MIN_SQRT_RATIO <= sqrt_price_x96 < MAX_SQRT_RATIO.
std::expected<I24, DynError> get_tick_at_sqrt_ratio(const U160& sqrt_price_x96);
// The same by the published fixed-point method alone (get_tick_at_sqrt_ratio settles most prices
// from a floating-point logarithm, and the rest, near a tick's price, by that one price).
std::expected<I24, DynError> get_tick_at_sqrt_ratio_exact(const U160& sqrt_price_x96);

}  // namespace kelvara::univ3
