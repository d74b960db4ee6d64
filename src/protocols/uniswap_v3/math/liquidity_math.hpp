// Checked addition of a signed liquidity delta (the contract's LiquidityMath.addDelta).
#pragma once

#include <expected>

#include "wide_int/int_types.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// x + y; "LS" when a negative y exceeds x in magnitude, "LA" when the sum passes 2^128 − 1.
inline std::expected<U128, LiquidityMathError> add_delta(U128 x, I128 y) {
    if (y < 0) {
        const U128 magnitude = -static_cast<U128>(y);  // two's complement: −2^127 gives 2^127
        if (magnitude > x) return std::unexpected(LiquidityMathError(LiquidityMathError::Kind::LiquidityUnderflow));
        return x - magnitude;
    }
    const U128 sum = x + static_cast<U128>(y);
    if (sum < x) return std::unexpected(LiquidityMathError(LiquidityMathError::Kind::LiquidityOverflow));
    return sum;
}

}  // namespace kelvara::univ3
