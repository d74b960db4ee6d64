// The live (uncached) queries of the market-data service. Each makes its call(s), every call on a
// connection of its own, converts the replies into rows and drops everything; each blocks the
// calling thread (run them on the runtime: StateRuntime::block_on). No gRPC header here.
//
// Block numbers and times travel as unsigned 32-bit values: a block above 4294967295 or an instant
// outside 1970-01-01T00:00:00Z..2106-02-07T06:28:15Z is refused with "gRPC error: Invalid
// argument: …" before any traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "simulator_types/block.hpp"
#include "support/dyn_error.hpp"
#include "market_data/data_source/data_source.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::service {

using types::BlockNumberOrTimestamp;
using instant::Instant;

// The deadline of one fetch: every call that a live query makes, and the calls of queries that run
// several live queries in a row (an exchange-rate range and then its blocks), end by one deadline,
// call_timeout() from the fetch's start, not one each. The outermost scope on a thread sets it; the
// scopes inside it share it. Each live query below opens one.
class FetchDeadline {
public:
    FetchDeadline();
    ~FetchDeadline();
    FetchDeadline(const FetchDeadline&) = delete;
    FetchDeadline& operator=(const FetchDeadline&) = delete;
    // The time left to the deadline of the fetch running on this thread (0 once it has passed;
    // call_timeout() outside any fetch).
    static std::chrono::milliseconds left();

private:
    bool outermost_;
};

// The blocks of a number range (end absent: to the service's last block).
std::expected<std::vector<rows::BlockInfo>, DynError> blocks_by_number_uncached(const data_source::DataSource& source,
                                                                             std::uint64_t begin,
                                                                             std::optional<std::uint64_t> end);
// The blocks of a time range (whole seconds; end absent: to the service's last block).
std::expected<std::vector<rows::BlockInfo>, DynError> blocks_by_timestamp_uncached(const data_source::DataSource& source,
                                                                                Instant begin,
                                                                                std::optional<Instant> end);
// The service's last block before `at`, or none.
std::expected<std::optional<rows::BlockInfo>, DynError> block_before_timestamp_uncached(const data_source::DataSource& source,
                                                                                     Instant at);
// The recorded mint, burn, swap and collect calls of a pool in a block range (both ends block
// numbers; limit and offset must be absent).
std::expected<std::vector<rows::UniswapV3PoolCallsRowData>, DynError> uniswap_v3_pool_calls_uncached(
    const data_source::DataSource& source, const rows::EthAddr& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);
// The exchange rates of a known pool over a range (times turned into blocks first), cut by offset
// and limit; none when the pool is not in the known-pools table.
std::expected<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>, DynError>
uniswap_v3_pool_exchange_rate_uncached(const data_source::DataSource& source, const rows::EthAddr& contract,
                                       const BlockNumberOrTimestamp& begin,
                                       const std::optional<BlockNumberOrTimestamp>& end,
                                       std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);
// The liquidity positions of a pool at a block.
std::expected<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>, DynError>
uniswap_v3_pool_liquidity_positions_by_number_uncached(const data_source::DataSource& source, const rows::EthAddr& contract,
                                                       std::uint64_t at);

// "No block found for timestamp {unix seconds}".
DynError no_block_for_timestamp_error(Instant at);
// 10^(d0 − d1) by binary exponentiation of 10.0 (1 / 10^n for a negative power).
double decimals_factor(int token0_decimals, int token1_decimals);

}  // namespace kelvara::market_data::service
