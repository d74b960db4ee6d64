// LPTokenUniv3: a Uniswap V3 position held in a wallet as a non-fungible token.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "record/read_error.hpp"
#include "revertible/record.hpp"
#include "wide_int/big_uint.hpp"
#include "support/shared_text.hpp"

namespace kelvara::sim {

using wide_int::BigInt;
using wide_int::BigUint;

struct LPTokenUniv3 {
    SharedText token_id;
    std::int32_t tick_lower = 0;
    std::int32_t tick_upper = 0;
    BigUint liquidity;
    SharedText pool_name;
    double fee_growth_inside_0_last_x128 = 0.0;
    double fee_growth_inside_1_last_x128 = 0.0;
    BigUint tokens_owed_0;
    BigUint tokens_owed_1;

    // All nine fields equal: texts byte for byte, integers by value, doubles by floating-point
    // equality (so a token with a NaN fee growth is not equal to itself).
    friend bool operator==(const LPTokenUniv3&, const LPTokenUniv3&) = default;

    // MessagePack bytes of the token in array form (9 elements in declaration order). Never fails.
    std::vector<std::uint8_t> to_msgpack() const;
    // A token from MessagePack bytes in array or map form; bytes after the first record are ignored.
    static std::expected<LPTokenUniv3, record::ReadError> read_msgpack(std::span<const std::uint8_t> bytes);
};
// The unbounded integers are not revertible values: they are only replaced whole.
KELVARA_REVERTIBLE_RECORD(LPTokenUniv3, (token_id, TokenId), (tick_lower, TickLower), (tick_upper, TickUpper),
                          (liquidity, Liquidity), (pool_name, PoolName),
                          (fee_growth_inside_0_last_x128, FeeGrowthInside0LastX128),
                          (fee_growth_inside_1_last_x128, FeeGrowthInside1LastX128), (tokens_owed_0, TokensOwed0),
                          (tokens_owed_1, TokensOwed1));

}  // namespace kelvara::sim
