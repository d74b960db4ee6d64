// Rows made from the market-data service's messages. The messages' fields are handed over as
// plain values (the protobuf types stay in market_data/service), so the rows link no protobuf.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows {

// The price of a square-root price in Q64.96: factor × (v ÷ divisor)², v being the unsigned
// big-endian integer of `sqrt_price` (any length; empty is 0) rounded to the nearest double.
double exchange_rate_from_sqrt_price(std::span<const std::uint8_t> sqrt_price, double divisor, double factor);

// The fields of one call trace that a pool-call row uses.
struct TraceFields {
    std::uint32_t block_number = 0;
    std::uint32_t tx_index = 0;
    std::span<const std::uint8_t> address_from;
    bool has_error = false;
    std::span<const std::uint8_t> input;
};

// A trace before its call data is decoded.
struct RawPoolCallRow {
    std::vector<std::uint8_t> input;
    std::uint64_t block_number = 0;  // 0 for a trace that carries an error
    instant::Instant timestamp;          // always the epoch: traces carry no time
    std::uint32_t trace_index = 0;
    EthAddr from;
};

// The raw row of a trace; "input string has an invalid number of bytes" for a sender longer than
// 20 bytes.
std::expected<RawPoolCallRow, PoolCallError> pool_call_row_from_trace(const TraceFields& trace);

// The pool-call row of a trace: none for a trace with block number 0 (a failed call, or block 0),
// else the decoded call ("Mint", "Burn", "Swap", "Collect" and its argument object) or the
// decoder's error.
std::expected<std::optional<UniswapV3PoolCallsRowData>, PoolCallError> pool_call_row(const PoolAbi& abi,
                                                                                   const TraceFields& trace);

// The fields of one liquidity position of the service.
struct PositionFields {
    std::int32_t tick_lower = 0;
    std::int32_t tick_upper = 0;
    std::span<const std::uint8_t> liquidity;
    std::span<const std::uint8_t> owner;
    std::optional<std::uint64_t> token_id;
};

// The row of a position: the owner first ("input string has an invalid number of bytes" above 20
// bytes), then the liquidity ("Value too large for Uint" above 16 bytes, never cut).
std::expected<UniswapV3PoolLiquidityPositionsRowData, PoolCallError> position_row_from_message(
    const PositionFields& position);

}  // namespace kelvara::market_data::rows
