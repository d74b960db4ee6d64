// UniswapV3Pool: one pool a generator works on (its address, fee tier, tokens and their
// decimals, and the block and initial balance it was described with), with its written form.
//
// Written form: {"address", "fee_tier", "token0", "token1", "decimals0", "decimals1",
// "block_number", "initial_balance"} in that order; the address as "0x" and 40 lower-case digits
// (20 bytes in MessagePack), the fee tier as a bare integer, none as null. Read from a map (keys
// in any order, other keys ignored, the first six required, absent optional fields none) or a
// sequence of the eight values ("invalid length {n}, expected struct UniswapV3Pool with 8
// elements" when shorter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocols/uniswap_v3/factory/pool_config.hpp"
#include "record/value.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::univ3 {

// The pool fee in millionths (3000 = 0.3 %); written as the bare integer, debug
// "UniswapV3FeeTier(3000)".
struct UniswapV3FeeTier {
    std::uint32_t value = 0;
    friend bool operator==(const UniswapV3FeeTier&, const UniswapV3FeeTier&) = default;
};

struct UniswapV3Pool {
    types::Asset address;
    UniswapV3FeeTier fee_tier;
    types::TokenSymbol token0;
    types::TokenSymbol token1;
    std::uint8_t decimals0 = 0;
    std::uint8_t decimals1 = 0;
    std::optional<types::BlockNumber> block_number;
    std::optional<UniswapV3InitialBalance> initial_balance;

    // "UniswapV3Pool { address: Asset { address: 0x… }, fee_tier: UniswapV3FeeTier(3000), token0:
    // TokenSymbol(…), …, block_number: Some(BlockNumber(5)) | None, initial_balance: … }".
    std::string debug_text() const;
    record::Value to_value() const;
    // Throws record::ReadError.
    static UniswapV3Pool from_value(const record::Value& node);
};

// "univ3_{token0}_{token1}_{fee_tier}": the pool's protocol id text, which heads its metric names
// and is the protocol of every request for it.
std::string uniswap_v3_pool_protocol_id(const UniswapV3Pool& pool);

// {"amount": decimal text, "unit": "token0" | "token1"}; read by UniswapV3InitialBalance::from_value.
record::Value to_value(const UniswapV3InitialBalance& balance);
// "UniswapV3InitialBalance { amount: 1.5, unit: Token0 }".
std::string debug_text(const UniswapV3InitialBalance& balance);

}  // namespace kelvara::univ3
