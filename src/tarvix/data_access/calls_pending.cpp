// The bodies while the typed queries are not part of the build: every query fails with one text,
// so the provider's frame (arguments, parsing, messages) works and is tested without them.
#include "tarvix/data_access/args.hpp"
#include "tarvix/data_access/calls.hpp"

namespace kelvara::tarvix::data_access::calls {

namespace {

// The one reason every query here reports, either bare or behind a method prefix.
constexpr std::string_view kPending = "the typed market-data queries are not built";

// Wraps kPending with generic() and then with_prefix() for the given method, so each failure names
// the query that was asked for.
std::unexpected<std::string> pending(Method method) { return std::unexpected(with_prefix(method, generic(kPending))); }

}  // namespace

// Reports false so callers can learn that the typed queries are absent without calling one and
// reading its error.
bool typed_queries_built() { return false; }

CallResult<std::optional<io::TokenInfo>> token_info(const TarvixDataSource&, const io::TokenDescriptor&) {
    return pending(Method::TokenInfo);
}
CallResult<std::vector<io::TokenInfo>> all_token_info(const TarvixDataSource&) { return pending(Method::AllTokenInfo); }
CallResult<std::vector<io::BlockInfo>> blocks_by_number(const TarvixDataSource&, std::uint64_t, std::optional<std::uint64_t>) {
    return pending(Method::Blocks);
}
// Uses Method::Blocks like blocks_by_number, so both block queries carry the same prefix.
CallResult<std::vector<io::BlockInfo>> blocks_by_timestamp(const TarvixDataSource&, const Instant&, const std::optional<Instant>&) {
    return pending(Method::Blocks);
}
CallResult<std::vector<Instant>> timestamps_from_interval(const TarvixDataSource&, const Instant&, const Instant&) {
    return pending(Method::TimestampsFromInterval);
}
// Unlike the other queries, this one hands its real arguments to read_pool_slot0 and only stubs
// the time-to-block lookup, which always fails with the bare kPending text and no method prefix.
CallResult<PoolSlot0Record> pool_slot0_data(const TarvixDataSource& context, const sim::EthAddr& contract,
                                            const BlockNumberOrTimestamp& date) {
    return read_pool_slot0(context, contract, date, [](const Instant&) -> CallResult<std::optional<io::BlockInfo>> {
        return std::unexpected(std::string(kPending));
    });
}
// Fails with the bare kPending text, without the method prefix the other queries add.
CallResult<std::optional<io::UniswapV3PoolInfo>> pool_info(const TarvixDataSource&, const sim::EthAddr&) {
    return std::unexpected(std::string(kPending));
}
CallResult<std::vector<io::UniswapV3TokenPairPoolsRowData>> token_pair_pools(const TarvixDataSource&, std::string_view token0,
                                                                             const std::optional<std::string>& token1) {
    // Both descriptors are parsed before anything else, so a malformed token0, or a malformed
    // token1 when one is given, reports its own parse error under the TokenPairPools prefix
    // instead of kPending.
    if (auto t = parse_token_descriptor(token0); !t) return std::unexpected(with_prefix(Method::TokenPairPools, t.error()));
    if (token1) {
        if (auto t = parse_token_descriptor(*token1); !t) return std::unexpected(with_prefix(Method::TokenPairPools, t.error()));
    }
    return pending(Method::TokenPairPools);
}
CallResult<ChosenPool> pool_info_by_pair(const TarvixDataSource&, const std::string&, const std::string&,
                                         const std::string&, const std::string&) {
    return pending(Method::PoolInfoByPair);
}
CallResult<std::optional<std::vector<io::UniswapV3PoolExchangeRateRowData>>> pool_exchange_rate(
    const TarvixDataSource&, const sim::EthAddr&, const BlockNumberOrTimestamp&, const std::optional<BlockNumberOrTimestamp>&,
    std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
    return pending(Method::PoolExchangeRate);
}
CallResult<SpotValues> spot_values(const TarvixDataSource&, const sim::EthAddr&, std::uint64_t, std::optional<std::uint64_t>,
                                   std::optional<std::uint32_t>) {
    return pending(Method::SpotValues);
}
CallResult<std::vector<double>> spot_values_at_timestamps(const TarvixDataSource&, const sim::EthAddr&,
                                                          const std::vector<Instant>& times) {
    // An empty list of times succeeds with an empty result; only a non-empty list reaches the
    // pending failure.
    if (times.empty()) return std::vector<double>{};
    return pending(Method::SpotValuesAtTimestamps);
}
CallResult<std::vector<io::UniswapV3PoolCallsRowData>> pool_calls(const TarvixDataSource&, const sim::EthAddr&,
                                                                  const BlockNumberOrTimestamp&,
                                                                  const std::optional<BlockNumberOrTimestamp>&,
                                                                  std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
    return pending(Method::PoolCalls);
}
CallResult<std::vector<io::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_number(const TarvixDataSource&,
                                                                                                const sim::EthAddr&,
                                                                                                std::uint64_t) {
    return pending(Method::LiquidityPositions);
}
// Shares Method::LiquidityPositions with the by-number form, so both carry the same prefix.
CallResult<std::vector<io::UniswapV3PoolLiquidityPositionsRowData>> liquidity_positions_by_timestamp(
    const TarvixDataSource&, const sim::EthAddr&, const Instant&) {
    return pending(Method::LiquidityPositions);
}

}  // namespace kelvara::tarvix::data_access::calls
