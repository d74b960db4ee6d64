/*
 * Implements the provider's calls as thin wrappers over the typed queries, fixed to Ethereum where
 * a query takes a chain. Each wrapper runs one query, sometimes after parsing its arguments, and
 * turns the query's error into text. It then passes the rows through or reshapes them: block
 * timestamps pulled out, exchange-rate rows split into parallel time and rate vectors, or a pool
 * chosen from a token pair and completed with its fee. Failure texts take the method prefix plus
 * "Generic error: ", the prefix followed directly by the cause, or, for pool_info and the slot-0
 * block lookup, the bare cause.
 */
#include "market_data/access/calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "market_data/queries/typed_queries.hpp"
#include "market_data/access/args.hpp"
#include "market_data/access/point.hpp"

namespace kelvara::market_data::access::calls {

namespace {

// Every chain-taking query in this file is pinned to this chain.
constexpr auto kEthereum = queries::BlockchainId::Ethereum;

// Wraps an address as the Asset key that the pool queries take.
types::Asset asset(const types::EthAddr& a) { return types::Asset{a}; }

// A failure of a query run through the engine's adapters, or of a derived operation:
// "{prefix}Generic error: {cause}".
std::string generic_failure(Method method, std::string_view cause) { return with_prefix(method, generic(cause)); }

}  // namespace

CallResult<std::optional<rows::TokenInfo>> token_info(const TarvixDataSource& context, const rows::TokenDescriptor& token) {
    auto r = queries::token_info(context, kEthereum, token);
    // An unknown token is no failure: the empty optional passes through as a success.
    if (!r) return std::unexpected(generic_failure(Method::TokenInfo, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<rows::TokenInfo>> all_token_info(const TarvixDataSource& context) {
    auto r = queries::all_token_info(context, kEthereum);
    if (!r) return std::unexpected(generic_failure(Method::AllTokenInfo, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<rows::BlockInfo>> blocks_by_number(const TarvixDataSource& context, std::uint64_t begin,
                                                        std::optional<std::uint64_t> end) {
    auto r = queries::blocks_by_number(context, kEthereum, begin, end);
    if (!r) return std::unexpected(generic_failure(Method::Blocks, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<rows::BlockInfo>> blocks_by_timestamp(const TarvixDataSource& context, const Instant& begin,
                                                           const std::optional<Instant>& end) {
    auto r = queries::blocks_by_timestamp(context, kEthereum, begin, end);
    if (!r) return std::unexpected(generic_failure(Method::Blocks, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<Instant>> timestamps_from_interval(const TarvixDataSource& context, const Instant& start,
                                                          const Instant& end) {
    // Runs the same block-by-timestamp query as blocks_by_timestamp, but with both ends given. It
    // keeps only each block's timestamp, in query order, and its failures carry the
    // TimestampsFromInterval prefix instead of Blocks.
    auto r = queries::blocks_by_timestamp(context, kEthereum, start, end);
    if (!r) return std::unexpected(generic_failure(Method::TimestampsFromInterval, r.error().message()));
    std::vector<Instant> times;
    times.reserve(r->size());
    for (const rows::BlockInfo& b : *r) times.push_back(b.timestamp);
    return times;
}

// ---- slot 0 --------------------------------------------------------------------------------------

CallResult<PoolSlot0Record> pool_slot0_data(const TarvixDataSource& context, NodeConfiguration node,
                                            const types::EthAddr& contract, const BlockNumberOrTimestamp& date) {
    // Hands read_pool_slot0 a lookup from a time to the last block before it. A failure of that
    // lookup is returned as the bare query message, with no method prefix added here.
    return read_pool_slot0(context, node, contract, date, [&context](const Instant& t) -> CallResult<std::optional<rows::BlockInfo>> {
        auto found = queries::block_before_timestamp(context, kEthereum, t);
        if (!found) return std::unexpected(found.error().message());
        return *found;
    });
}

// ---- pools ---------------------------------------------------------------------------------------

CallResult<std::optional<rows::UniswapV3PoolInfo>> pool_info(const TarvixDataSource& context, const types::EthAddr& contract) {
    auto r = queries::uniswap_v3_pool_info(context, asset(contract));
    // Unlike most wrappers here, a failure returns the query's message with no prefix.
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

CallResult<std::vector<rows::UniswapV3TokenPairPoolsRowData>> token_pair_pools(const TarvixDataSource& context,
                                                                             std::string_view token0,
                                                                             const std::optional<std::string>& token1) {
    // Both tokens are parsed before any query, so a bad token1 fails without touching the data
    // source. Each may be an address or a symbol.
    auto first = parse_token_descriptor(token0);
    if (!first) return std::unexpected(with_prefix(Method::TokenPairPools, first.error()));
    std::optional<rows::TokenDescriptor> second;
    // An absent token1 leaves the second descriptor empty, and it is passed to the query that way.
    if (token1) {
        auto parsed = parse_token_descriptor(*token1);
        if (!parsed) return std::unexpected(with_prefix(Method::TokenPairPools, parsed.error()));
        second = std::move(*parsed);
    }
    auto r = queries::uniswap_v3_token_pair_pools(context, *first, second);
    if (!r) return std::unexpected(with_prefix(Method::TokenPairPools, r.error().message()));
    return std::move(*r);
}

CallResult<ChosenPool> pool_info_by_pair(const TarvixDataSource& context, const std::string& token0,
                                         const std::string& token1, const std::string& token0_address,
                                         const std::string& token1_address) {
    auto fail = [](std::string_view cause) { return std::unexpected(generic_failure(Method::PoolInfoByPair, cause)); };
    // Only the two address arguments are parsed. token0 and token1 are passed to choose_pool and
    // copied into the result unchanged.
    const auto a0 = parse_eth_address(token0_address);
    if (!a0) return fail(fmt::format("Invalid token0 address: {}", token0_address));
    const auto a1 = parse_eth_address(token1_address);
    if (!a1) return fail(fmt::format("Invalid token1 address: {}", token1_address));
    auto rows = queries::uniswap_v3_token_pair_pools(context, rows::TokenDescriptor::address(*a0),
                                               std::optional<rows::TokenDescriptor>(rows::TokenDescriptor::address(*a1)));
    if (!rows) return fail(rows.error().message());
    // An empty pool list is a failure here rather than an empty result.
    if (rows->empty()) return fail("No pools found for the given token pair");
    // choose_pool yields an index into rows; its error text becomes the generic cause.
    auto chosen = choose_pool(*rows, token0, token1, *a0, *a1);
    if (!chosen) return fail(chosen.error());
    const auto& row = (*rows)[*chosen];
    // The fee comes from a second query, the pool-info lookup on the chosen address. A missing row
    // fails with the pool's lower-case address.
    auto info = queries::uniswap_v3_pool_info(context, asset(row.pool_address));
    if (!info) return fail(info.error().message());
    if (!*info) return fail(fmt::format("Failed to get pool info for address: {}", row.pool_address.lower_hex()));
    // The fee in millionths becomes a fraction, so 3000 gives 0.003. A total value locked that is
    // NaN or infinite is reported as 0.0.
    return ChosenPool{token0, token1, row.pool_address.lower_hex(), static_cast<double>((*info)->fee_tier) / 1e6,
                      std::isfinite(row.total_value_locked_usd) ? row.total_value_locked_usd : 0.0};
}

// ---- exchange rates --------------------------------------------------------------------------------

CallResult<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>> pool_exchange_rate(
    const TarvixDataSource& context, const types::EthAddr& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    auto r = queries::uniswap_v3_pool_exchange_rate(context, asset(contract), begin, end, limit, offset);
    // An empty optional (no data) passes through as a success; only a query error gets the prefix.
    if (!r) return std::unexpected(with_prefix(Method::PoolExchangeRate, r.error().message()));
    return std::move(*r);
}

CallResult<SpotValues> spot_values(const TarvixDataSource& context, const types::EthAddr& pool, std::uint64_t begin,
                                   std::optional<std::uint64_t> end, std::optional<std::uint32_t> limit) {
    // The block numbers are wrapped as BlockNumberOrTimestamp; an absent end stays absent, and no
    // offset is sent.
    std::optional<BlockNumberOrTimestamp> last;
    if (end) last = BlockNumberOrTimestamp{*end};
    auto r = queries::uniswap_v3_pool_exchange_rate(context, asset(pool), BlockNumberOrTimestamp{begin}, last, limit,
                                              std::nullopt);
    if (!r) return std::unexpected(generic_failure(Method::SpotValues, r.error().message()));
    // Unlike pool_exchange_rate, an absent answer is a failure here.
    if (!*r) return std::unexpected(generic_failure(Method::SpotValues, "No data available for the given pool address"));
    SpotValues out;
    out.times.reserve((*r)->size());
    out.values.reserve((*r)->size());
    // Splits each row into two parallel vectors, index for index, in the query's row order.
    for (const auto& row : **r) {
        out.times.push_back(row.timestamp);
        out.values.push_back(row.exchange_rate);
    }
    return out;
}

CallResult<std::vector<double>> spot_values_at_timestamps(const TarvixDataSource& context, const types::EthAddr& pool,
                                                          const std::vector<Instant>& times) {
    // Empty input gives an empty result without any query.
    if (times.empty()) return std::vector<double>{};
    // The query window runs from the earliest to 100 seconds past the latest requested time, so
    // the times need not be sorted: times 50, 10 and 30 query from 10 to 130.
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    const auto window_end = last->checked_add_seconds(100);
    // An empty result from checked_add_seconds means the end of the window could not be formed,
    // and it is reported as "timestamp out of range".
    if (!window_end) {
        return std::unexpected(generic_failure(Method::SpotValuesAtTimestamps, "timestamp out of range"));
    }
    auto r = queries::uniswap_v3_pool_exchange_rate(context, asset(pool), BlockNumberOrTimestamp{*first},
                                              BlockNumberOrTimestamp{*window_end}, std::nullopt, std::nullopt);
    if (!r) return std::unexpected(generic_failure(Method::SpotValuesAtTimestamps, r.error().message()));
    if (!*r) {
        return std::unexpected(generic_failure(Method::SpotValuesAtTimestamps, "No data available for the given pool address"));
    }
    std::vector<Instant> row_times;
    std::vector<double> row_rates;
    row_times.reserve((*r)->size());
    row_rates.reserve((*r)->size());
    for (const auto& row : **r) {
        row_times.push_back(row.timestamp);
        row_rates.push_back(row.exchange_rate);
    }
    // rates_at receives the fetched rows in query order together with the requested times in their
    // original, unsorted order.
    return rates_at(std::move(row_times), std::move(row_rates), times);
}

// ---- pool calls and positions ----------------------------------------------------------------------

CallResult<std::vector<rows::UniswapV3PoolCallsRowData>> pool_calls(const TarvixDataSource& context,
                                                                  const types::EthAddr& contract,
                                                                  const BlockNumberOrTimestamp& begin,
                                                                  const std::optional<BlockNumberOrTimestamp>& end,
                                                                  std::optional<std::uint32_t> limit,
                                                                  std::optional<std::uint32_t> offset) {
    auto r = queries::uniswap_v3_pool_calls(context, asset(contract), begin, end, limit, offset);
    // A query failure gets the pool-calls prefix directly, without the generic wording.
    if (!r) return std::unexpected(with_prefix(Method::PoolCalls, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_number(
    const TarvixDataSource& context, const types::EthAddr& contract, std::uint64_t block_number) {
    auto r = queries::uniswap_v3_pool_liquidity_positions_by_number(context, asset(contract), block_number);
    // Both liquidity-position calls share one prefix and the generic wording, so their failure
    // texts do not say whether the lookup was by block or by time.
    if (!r) return std::unexpected(generic_failure(Method::LiquidityPositions, r.error().message()));
    return std::move(*r);
}

CallResult<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_timestamp(
    const TarvixDataSource& context, const types::EthAddr& contract, const Instant& at) {
    auto r = queries::uniswap_v3_pool_liquidity_positions_by_timestamp(context, asset(contract), at);
    if (!r) return std::unexpected(generic_failure(Method::LiquidityPositions, r.error().message()));
    return std::move(*r);
}

}  // namespace kelvara::market_data::access::calls
