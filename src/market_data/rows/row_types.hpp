// The market-data rows: plain records that the typed queries return and the query result cache
// stores. Their written forms (pretty JSON, compact JSON, MessagePack) and readers are in
// market_data/rows/market_rows.hpp; a row's field order is its order in every form.
//
// `BlockInfo` is the engine's block row and `EthAddr` its address (simulator_types/block.hpp,
// simulator_types/eth.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/block.hpp"
#include "instant/instant.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::market_data::rows {

using types::BlockInfo;
using types::EthAddr;
using U128 = record::U128;

// One token known to the system.
struct TokenInfo {
    EthAddr address;
    std::optional<std::string> name;
    std::optional<std::string> symbol;
    std::uint8_t decimals = 0;
    bool verified = false;
    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// One Uniswap V3 pool: its tokens, creation and settings.
struct UniswapV3PoolInfo {
    EthAddr token0;
    EthAddr token1;
    std::optional<std::string> token0_symbol;
    std::optional<std::string> token1_symbol;
    std::uint8_t token0_decimals = 0;
    std::uint8_t token1_decimals = 0;
    instant::Instant created_at_timestamp;
    types::BlockNumber created_at_block;
    std::uint32_t fee_tier = 0;
    std::int64_t tick_spacing = 0;
    friend bool operator==(const UniswapV3PoolInfo&, const UniswapV3PoolInfo&) = default;
};

// One pool trading a token pair, as the token-pair query describes it.
struct UniswapV3TokenPairPoolsRowData {
    EthAddr pool_address;
    instant::Instant created_at;
    EthAddr token0_address;
    std::optional<std::string> token0_symbol;
    std::uint8_t token0_decimals = 0;
    EthAddr token1_address;
    std::optional<std::string> token1_symbol;
    std::uint8_t token1_decimals = 0;
    std::uint32_t fee_tier = 0;
    instant::Instant evaluated_at;
    double total_value_locked_usd = 0.0;
    double volume_usd = 0.0;
    double fees_usd = 0.0;
    friend bool operator==(const UniswapV3TokenPairPoolsRowData&, const UniswapV3TokenPairPoolsRowData&) = default;
};

// The exchange rate of one pool at one block.
struct UniswapV3PoolExchangeRateRowData {
    instant::Instant timestamp;
    std::uint64_t block_number = 0;
    double exchange_rate = 0.0;
    friend bool operator==(const UniswapV3PoolExchangeRateRowData&, const UniswapV3PoolExchangeRateRowData&) = default;
};

// One recorded call of a pool (mint, burn, swap or collect) with its decoded arguments: `data` is
// a map from argument name to JSON value, in the order the arguments were decoded or read.
struct UniswapV3PoolCallsRowData {
    instant::Instant timestamp;
    std::uint64_t block_number = 0;
    std::uint32_t trace_index = 0;
    std::string call_name;
    EthAddr from;
    record::Value data = record::Value::map();
    friend bool operator==(const UniswapV3PoolCallsRowData&, const UniswapV3PoolCallsRowData&) = default;
};

// One liquidity position of a pool at a block.
struct UniswapV3PoolLiquidityPositionsRowData {
    std::optional<std::uint64_t> token_id;
    EthAddr owner;
    std::int32_t tick_lower = 0;
    std::int32_t tick_upper = 0;
    U128 lp_amount = 0;
    friend bool operator==(const UniswapV3PoolLiquidityPositionsRowData&,
                           const UniswapV3PoolLiquidityPositionsRowData&) = default;
};

}  // namespace kelvara::market_data::rows
