// Floating-point views of the pool's integers, built limb by limb (each 64-bit limb converted to
// the nearest double on its own, then scaled and added from the least significant up), and the
// decimal-adjusted prices of a Q64.96 square-root price. The order of operations is part of the
// contract: it fixes the rounding of every metric derived from these values.
#pragma once

#include <cstdint>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// float(low 64 bits) + float(high 64 bits) × 2^64.
double u128_to_f64(U128 v);
// ((l0 + l1 × 2^64) + l2 × 2^128) + l3 × 2^192.
double u256_to_f64(const U256& v);
// The square-root price divided by 2^96: l2 × 2^32 + (l1 × 2^−32 + l0 × 2^−96).
double sqrt_price_to_f64(const U160& sqrt_price_x96);

// std::pow(10.0, k × 0.5), from a table for the k that two token decimals give (|k| ≤ 510).
double power_of_ten_half(int k);
// 10^(−(d0 + d1) × 0.5): a liquidity in whole-token scale.
double liquidity_scale(const Pair<std::uint8_t>& decimals);

// 10^((d0 − d1) × 0.5) × s, s being `sqrt_price_to_f64`: the square root of the price of token0
// in token1, in whole tokens.
double decimal_sqrt_price(const U160& sqrt_price_x96, std::uint8_t d0, std::uint8_t d1);
// The square of `decimal_sqrt_price`.
double decimal_price(const U160& sqrt_price_x96, std::uint8_t d0, std::uint8_t d1);

// x^n by repeated squaring (1/x^|n| for a negative n).
double powi(double x, std::int64_t n);

}  // namespace kelvara::univ3
