// The bodies of the data provider's fifteen methods: each runs its typed queries (through the
// query result cache, under the provider's data context), post-processes the rows of the derived
// operations, and fails with the complete text the provider raises after "TarvixDataProvider
// error: " — the method's prefix included (`pool_info` alone fails with the bare query error, which
// the provider raises as RuntimeError behind its own prefix).
//
// Every body blocks the calling thread on the network: the provider runs them on the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator_types/block.hpp"
#include "market_data/query_cache/query_context.hpp"
#include "market_data/access/answer_rows.hpp"
#include "market_data/rows/known_tables.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::access::calls {

using query_cache::TarvixDataSource;
using types::BlockNumberOrTimestamp;
using instant::Instant;

template <class T>
using CallResult = std::expected<T, std::string>;

CallResult<std::optional<rows::TokenInfo>> token_info(const TarvixDataSource& context, const rows::TokenDescriptor& token);
CallResult<std::vector<rows::TokenInfo>> all_token_info(const TarvixDataSource& context);
CallResult<std::vector<rows::BlockInfo>> blocks_by_number(const TarvixDataSource& context, std::uint64_t begin,
                                                        std::optional<std::uint64_t> end);
CallResult<std::vector<rows::BlockInfo>> blocks_by_timestamp(const TarvixDataSource& context, const Instant& begin,
                                                           const std::optional<Instant>& end);
CallResult<std::vector<Instant>> timestamps_from_interval(const TarvixDataSource& context, const Instant& start,
                                                          const Instant& end);

// Where a slot 0 read finds the node: the "eth-rpc" endpoint of TARVIX_CONFIG's file, read again at
// each call (a provider made without a path), or of the context's configuration (a provider made
// with a path: that path's file, whatever TARVIX_CONFIG says).
enum class NodeConfiguration { Environment, Context };

// Slot 0 through the node that `node` names; the node's configuration is read before the date is
// looked at, and a time is then turned into the last block before it.
CallResult<PoolSlot0Record> pool_slot0_data(const TarvixDataSource& context, NodeConfiguration node,
                                            const types::EthAddr& contract, const BlockNumberOrTimestamp& date);
// The same with the lookup of the last block before a time given (its failure text, or none).
using BlockBefore = std::function<CallResult<std::optional<rows::BlockInfo>>(const Instant&)>;
CallResult<PoolSlot0Record> read_pool_slot0(const TarvixDataSource& context, NodeConfiguration node,
                                            const types::EthAddr& contract, const BlockNumberOrTimestamp& date,
                                            const BlockBefore& block_before);

CallResult<std::optional<rows::UniswapV3PoolInfo>> pool_info(const TarvixDataSource& context, const types::EthAddr& contract);
CallResult<std::vector<rows::UniswapV3TokenPairPoolsRowData>> token_pair_pools(const TarvixDataSource& context,
                                                                             std::string_view token0,
                                                                             const std::optional<std::string>& token1);

// The pool of a token pair with the largest total value locked.
struct ChosenPool {
    std::string token0, token1;  // the symbols as given ("spot")
    std::string pool_address;
    double fee_tier = 0.0;
    double tvl = 0.0;  // 0 for an infinite value
};
CallResult<ChosenPool> pool_info_by_pair(const TarvixDataSource& context, const std::string& token0,
                                         const std::string& token1, const std::string& token0_address,
                                         const std::string& token1_address);
// The choice among rows (addresses compared parsed, symbols exactly); "No valid pools found for the
// given token pair" when no row is kept or every kept one has NaN value.
CallResult<std::size_t> choose_pool(const std::vector<rows::UniswapV3TokenPairPoolsRowData>& rows,
                                    const std::string& token0, const std::string& token1, const types::EthAddr& address0,
                                    const types::EthAddr& address1);

// None: the query had no data (the provider's own failure text).
CallResult<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>> pool_exchange_rate(
    const TarvixDataSource& context, const types::EthAddr& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset);

struct SpotValues {
    std::vector<Instant> times;
    std::vector<double> values;
};
CallResult<SpotValues> spot_values(const TarvixDataSource& context, const types::EthAddr& pool, std::uint64_t begin,
                                   std::optional<std::uint64_t> end, std::optional<std::uint32_t> limit);
CallResult<std::vector<double>> spot_values_at_timestamps(const TarvixDataSource& context, const types::EthAddr& pool,
                                                          const std::vector<Instant>& times);
// The rate in force at each requested time: the last row at or before it (rows put in time order,
// stably, when they are not), the first row's before every row, NaN without rows.
std::vector<double> rates_at(std::vector<Instant> row_times, std::vector<double> row_rates,
                             const std::vector<Instant>& requested);

CallResult<std::vector<rows::UniswapV3PoolCallsRowData>> pool_calls(const TarvixDataSource& context,
                                                                  const types::EthAddr& contract,
                                                                  const BlockNumberOrTimestamp& begin,
                                                                  const std::optional<BlockNumberOrTimestamp>& end,
                                                                  std::optional<std::uint32_t> limit,
                                                                  std::optional<std::uint32_t> offset);
CallResult<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_number(
    const TarvixDataSource& context, const types::EthAddr& contract, std::uint64_t block_number);
CallResult<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_timestamp(
    const TarvixDataSource& context, const types::EthAddr& contract, const Instant& at);

}  // namespace kelvara::market_data::access::calls
