// The typed market-data queries. Each query has two parts:
//
//   <name>(context, args…)          the cached query: builds its arguments text and runs the
//                                   cached-call wrapper (market_data/query_cache/cached_call.hpp) under the
//                                   call text "<name>(<args>)"; the wrapper's cache action decides
//                                   whether the answer comes from the cache file, the live part or
//                                   both, and every call is logged
//   <name>_uncached(source, args…)  the live part: needs the `grpc` table of the data-source
//                                   configuration ("gRPC configuration missing") even when it
//                                   answers from an embedded table, then computes the answer
//
// Every part blocks the calling thread while it talks to the service: run them on the runtime
// (runtime::StateRuntime::block_on), never on the interpreter's thread with its lock held.
//
// An absent answer (an unknown token or pool, no block before a time) is a value, not an error,
// and is cached like one. Errors are text errors: what the call log and the caller see.
//
// Argument texts (the call text and the cache file name are made from them, so they must never
// change):
//   blockchain        "Ethereum"
//   token descriptor  "0x" + 40 lower-case hex digits, or the symbol
//   contract          "Asset { address: 0x<40 lower-case hex digits> }"
//   begin/end bounds  "BlockNumber(n)" or "Timestamp(<RFC 3339>)"; an optional one "Some(…)"/"None"
//   RFC 3339          "2021-01-01T00:00:00Z", fraction digits (3, 6 or 9) only when not zero
//   plain UTC         "2021-01-01 00:00:00 UTC", the same fraction rule
//
// Two faults of the service's answers are caught here rather than passed on:
//   - exchange-rate messages carry no time: the live part stamps every row with its block's time,
//     read with one block query over the rows' block range; a row whose block the service does
//     not know fails the query;
//   - a block list whose numbers are not strictly ascending (or whose times go back) fails the
//     block range query and is not cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator_types/block.hpp"
#include "simulator_types/eth_address.hpp"
#include "support/dyn_error.hpp"
#include "market_data/query_cache/query_context.hpp"
#include "market_data/data_source/data_source.hpp"
#include "market_data/rows/known_tables.hpp"
#include "market_data/rows/pool_call_entries.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::queries {

using query_cache::TarvixDataSource;
using rows::BlockInfo;
using rows::TokenDescriptor;
using rows::TokenInfo;
using rows::UniswapV3PoolCallsRowData;
using rows::UniswapV3PoolExchangeRateRowData;
using rows::UniswapV3PoolInfo;
using rows::UniswapV3PoolLiquidityPositionsRowData;
using rows::UniswapV3TokenPairPoolsRowData;
using types::BlockNumberOrTimestamp;
using instant::Instant;
using types::Asset;

template <class T>
using QueryResult = std::expected<T, DynError>;

// ---- argument values and their texts ------------------------------------------------------------

// The chain of a query; its only value is Ethereum.
enum class BlockchainId : std::uint8_t { Ethereum };
// "Ethereum".
std::string_view blockchain_text(BlockchainId chain);
// Exactly "Ethereum"; otherwise "Cannot convert string '{text}' into Blockchain id".
QueryResult<BlockchainId> parse_blockchain_id(std::string_view text);

// "0x" and 40 hex digits (either case) is an address; any other valid token symbol (non-empty, no
// "/") a symbol; otherwise "invalid token descriptor: must be an Ethereum address or a valid token
// symbol".
QueryResult<TokenDescriptor> parse_token_descriptor(std::string_view text);
// "0x" + 40 lower-case digits, or the symbol.
std::string descriptor_text(const TokenDescriptor& descriptor);

// "2021-01-01T00:00:00Z" (fraction digits only when not zero: 3, 6 or 9).
std::string rfc3339_text(const Instant& t);
// "2021-01-01 00:00:00 UTC" (the same fraction rule).
std::string plain_utc_text(const Instant& t);
// "BlockNumber(n)" or "Timestamp(<RFC 3339>)".
std::string bound_text(const BlockNumberOrTimestamp& bound);

// The arguments texts of the queries, as their call texts show them.
std::string token_info_args(BlockchainId chain, const TokenDescriptor& descriptor);
std::string all_token_info_args(BlockchainId chain);
std::string blocks_by_number_args(BlockchainId chain, std::uint64_t begin, std::optional<std::uint64_t> end);
std::string blocks_by_timestamp_args(BlockchainId chain, const Instant& begin, const std::optional<Instant>& end);
std::string block_before_timestamp_args(BlockchainId chain, const Instant& at);
std::string uniswap_v3_pool_info_args(const Asset& contract);
std::string uniswap_v3_token_pair_pools_args(const TokenDescriptor& token0, const std::optional<TokenDescriptor>& token1);
// The exchange-rate and pool-call queries share this form.
std::string range_query_args(const Asset& contract, const BlockNumberOrTimestamp& begin,
                             const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
                             std::optional<std::uint32_t> offset);
std::string positions_by_number_args(const Asset& contract, std::uint64_t at);
std::string positions_by_timestamp_args(const Asset& contract, const Instant& at);

// ---- token queries (answered from the known-tokens table) --------------------------------------

QueryResult<std::optional<TokenInfo>> token_info(const TarvixDataSource& context, BlockchainId chain,
                                                 const TokenDescriptor& descriptor);
QueryResult<std::optional<TokenInfo>> token_info_uncached(const data_source::DataSource& source,
                                                          const TokenDescriptor& descriptor);
// Every known token once, in the table's order (no configuration needed).
QueryResult<std::vector<TokenInfo>> all_token_info(const TarvixDataSource& context, BlockchainId chain);
QueryResult<std::vector<TokenInfo>> all_token_info_uncached();

// ---- blocks ---------------------------------------------------------------------------------------

// The blocks of a number range (end absent: up to the service's last block), in chain order.
QueryResult<std::vector<BlockInfo>> blocks_by_number(const TarvixDataSource& context, BlockchainId chain,
                                                     std::uint64_t begin, std::optional<std::uint64_t> end);
QueryResult<std::vector<BlockInfo>> blocks_by_number_uncached(const data_source::DataSource& source, std::uint64_t begin,
                                                              std::optional<std::uint64_t> end);
// The blocks of a time range (whole seconds on the wire; the call text keeps fractions).
QueryResult<std::vector<BlockInfo>> blocks_by_timestamp(const TarvixDataSource& context, BlockchainId chain,
                                                        const Instant& begin, const std::optional<Instant>& end);
QueryResult<std::vector<BlockInfo>> blocks_by_timestamp_uncached(const data_source::DataSource& source, const Instant& begin,
                                                                 const std::optional<Instant>& end);
// Fails unless the block numbers strictly ascend and their times never go back:
// "Blocks out of order: block {b} ({time}) follows block {a} ({time})"; then unless each block
// follows the one before it directly: "Blocks missing: block {b} ({time}) follows block {a}
// ({time}), without blocks {a + 1} to {b − 1}" (or "without block {a + 1}").
QueryResult<void> check_block_order(std::span<const BlockInfo> blocks);

// The service's last block before `at`, or none.
QueryResult<std::optional<BlockInfo>> block_before_timestamp(const TarvixDataSource& context, BlockchainId chain,
                                                             const Instant& at);
QueryResult<std::optional<BlockInfo>> block_before_timestamp_uncached(const data_source::DataSource& source, const Instant& at);
// "No block found before timestamp <plain UTC>".
DynError no_block_before_timestamp_error(const Instant& at);

// ---- pools (answered from the known-pools table) --------------------------------------------------

QueryResult<std::optional<UniswapV3PoolInfo>> uniswap_v3_pool_info(const TarvixDataSource& context,
                                                                   const Asset& contract);
QueryResult<std::optional<UniswapV3PoolInfo>> uniswap_v3_pool_info_uncached(const data_source::DataSource& source,
                                                                            const Asset& contract);
// The known pools trading token0 (and token1 on the other side, in either order, when given), in
// the table's order; every row's evaluated_at is the moment of the call.
QueryResult<std::vector<UniswapV3TokenPairPoolsRowData>> uniswap_v3_token_pair_pools(
    const TarvixDataSource& context, const TokenDescriptor& token0, const std::optional<TokenDescriptor>& token1);
QueryResult<std::vector<UniswapV3TokenPairPoolsRowData>> uniswap_v3_token_pair_pools_uncached(
    const data_source::DataSource& source, const TokenDescriptor& token0, const std::optional<TokenDescriptor>& token1);

// ---- exchange rates, pool calls, positions ----------------------------------------------------------

// The rates of a known pool over a range (times widened outward to blocks), each row stamped with
// its block's time, then cut by offset and limit; none for a pool outside the known-pools table.
QueryResult<std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>> uniswap_v3_pool_exchange_rate(
    const TarvixDataSource& context, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);
QueryResult<std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>> uniswap_v3_pool_exchange_rate_uncached(
    const data_source::DataSource& source, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);
// Stamps every row with the time of its block from `blocks`; a block missing there fails with
// "No block found for the exchange rate at block {n}".
QueryResult<void> stamp_exchange_rates(std::span<UniswapV3PoolExchangeRateRowData> rows,
                                       std::span<const BlockInfo> blocks);

// The recorded mint, burn, swap and collect calls of a pool over an inclusive block range (begin
// and end block numbers; limit and offset must be absent), in chain order: the live part refuses
// an answer out of order (check_pool_call_order), which is then not cached.
QueryResult<std::vector<UniswapV3PoolCallsRowData>> uniswap_v3_pool_calls(
    const TarvixDataSource& context, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);
// The same cached query answered as the replay takes it: each row's call read as a typed pool call
// (a cache file read straight into the entries; a live answer's rows turned into them).
QueryResult<rows::PoolCallEntries> uniswap_v3_pool_call_entries(const TarvixDataSource& context, const Asset& contract,
                                                              const BlockNumberOrTimestamp& begin,
                                                              const std::optional<BlockNumberOrTimestamp>& end);
QueryResult<std::vector<UniswapV3PoolCallsRowData>> uniswap_v3_pool_calls_uncached(
    const data_source::DataSource& source, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);

// Fails unless the calls come by block, and within a block by transaction, never going back:
// "Pool calls out of order: the call at block {b} (transaction {i}) follows the call at block {a}
// (transaction {j})".
QueryResult<void> check_pool_call_order(std::span<const UniswapV3PoolCallsRowData> calls);

// A pool's liquidity positions at a block, or at the last block before a time.
QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>> uniswap_v3_pool_liquidity_positions_by_number(
    const TarvixDataSource& context, const Asset& contract, std::uint64_t at);
QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>>
uniswap_v3_pool_liquidity_positions_by_number_uncached(const data_source::DataSource& source, const Asset& contract,
                                                       std::uint64_t at);
QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>> uniswap_v3_pool_liquidity_positions_by_timestamp(
    const TarvixDataSource& context, const Asset& contract, const Instant& at);
QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>>
uniswap_v3_pool_liquidity_positions_by_timestamp_uncached(const data_source::DataSource& source, const Asset& contract,
                                                          const Instant& at);

// ---- spot-value helpers -----------------------------------------------------------------------------

// The positions 0..n−1 sorted stably by their time, earliest first (equal times keep their order).
std::vector<std::size_t> sort_indices_by_timestamp(std::span<const Instant> times);
// The elements of `values` at `indices`, in that order (every index must be below values.size()).
template <class T>
std::vector<T> gather_by_index(std::span<const std::size_t> indices, std::span<const T> values) {
    std::vector<T> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(values[i]);
    return out;
}

}  // namespace kelvara::market_data::queries
