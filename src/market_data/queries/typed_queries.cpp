/*
 * Implements the typed market-data queries, each as a cached form and a live form. The cached form
 * formats its arguments into a fixed text and hands cached_call a lambda that runs the live form
 * against the context's configuration. The token and pool lookups first require the `grpc`
 * endpoint, then read the embedded known tables; block, rate, call and position queries go to the
 * service layer. Block lists and pool-call lists are checked for chain order before they are
 * returned, and exchange-rate rows get their block times from a second block query.
 */
#include "market_data/queries/typed_queries.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "market_data/service/live_queries.hpp"
#include "simulator_types/identifier.hpp"
#include "market_data/query_cache/cached_call.hpp"
#include "market_data/rows/known_rows.hpp"

namespace kelvara::market_data::queries {

namespace {

// Turns a known-table load failure into a text error, so it reaches the caller and the call log
// like any service error.
DynError table_error(const rows::KnownTableError& e) { return DynError(e.message()); }

// The first step of every live part: the `grpc` endpoint must be configured, also for the answers
// that come from an embedded table (their connection would send nothing, so none is made).
QueryResult<void> require_connection(const data_source::DataSource& source) {
    // Only whether the endpoint is present matters; its value is never used, and its error is
    // passed on unchanged.
    auto endpoint = source.grpc_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return {};
}

// Formats an optional as "Some(<text>)" or "None", with `text` being any callable that formats the
// held value; an optional 7 with u32_text gives "Some(7)".
template <class T>
std::string optional_text(const std::optional<T>& value, auto&& text) {
    if (!value) return "None";
    return "Some(" + text(*value) + ")";
}

// A named function rather than a lambda so that it can be passed straight to optional_text
// alongside descriptor_text and bound_text.
std::string u32_text(std::uint32_t v) { return std::to_string(v); }

// Only the settings go to the wrapper; the data source reaches the live part through the captures
// of `live`.
template <class T>
QueryResult<T> run_cached(const TarvixDataSource& context, std::string_view function, const std::string& args,
                          query_cache::LivePart<T> live) {
    return query_cache::cached_call<T>(context.settings, function, args, live);
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------------------

std::string_view blockchain_text(BlockchainId) { return "Ethereum"; }

// The match is exact and case-sensitive, so "ethereum" is rejected.
QueryResult<BlockchainId> parse_blockchain_id(std::string_view text) {
    if (text == "Ethereum") return BlockchainId::Ethereum;
    return std::unexpected(DynError::fmt("Cannot convert string '{}' into Blockchain id", text));
}

QueryResult<TokenDescriptor> parse_token_descriptor(std::string_view text) {
    // An address needs exactly 42 characters, a lower-case "0x" prefix and 40 hex digits of either
    // case; "0X…" or 41 digits fail this test and are then tried as a symbol.
    if (text.size() == 42 && text.starts_with("0x") &&
        std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        // If from_hex still rejects the text, control falls through to the symbol test instead of
        // failing here.
        if (auto a = rows::EthAddr::from_hex(text)) return TokenDescriptor::address(*a);
    }
    // Only the success of TokenSymbol::create is used; the descriptor keeps the original text, not
    // the created symbol.
    if (types::TokenSymbol::create(text)) return TokenDescriptor::symbol(std::string(text));
    return std::unexpected(DynError("invalid token descriptor: must be an Ethereum address or a valid token symbol"));
}

std::string descriptor_text(const TokenDescriptor& descriptor) {
    // Addresses are printed in lower case, so "0xAB…" and "0xab…" give the same argument text and
    // therefore the same cache entry.
    return descriptor.is_address() ? descriptor.address().lower_hex() : std::string(descriptor.symbol());
}

std::string rfc3339_text(const Instant& t) { return t.rfc3339(); }

// Built from the RFC 3339 text: "2021-01-01T00:00:00Z" becomes "2021-01-01 00:00:00Z" when the 'T'
// is replaced, then "2021-01-01 00:00:00" when the 'Z' is dropped, then "2021-01-01 00:00:00 UTC".
std::string plain_utc_text(const Instant& t) {
    std::string text = t.rfc3339();
    if (auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text + " UTC";
}

std::string bound_text(const BlockNumberOrTimestamp& bound) {
    // A block number is tried first; 12345 gives "BlockNumber(12345)", and otherwise the bound is
    // read as an Instant.
    if (const auto* block = std::get_if<std::uint64_t>(&bound)) return fmt::format("BlockNumber({})", *block);
    return "Timestamp(" + rfc3339_text(std::get<Instant>(bound)) + ")";
}

std::string token_info_args(BlockchainId chain, const TokenDescriptor& descriptor) {
    return fmt::format("blockchain = {}, descriptor = {}", blockchain_text(chain), descriptor_text(descriptor));
}

std::string all_token_info_args(BlockchainId chain) { return fmt::format("blockchain = {}", blockchain_text(chain)); }

std::string blocks_by_number_args(BlockchainId chain, std::uint64_t begin, std::optional<std::uint64_t> end) {
    // With begin 10 and no end this gives "blockchain = Ethereum, begin = 10, end = None"; numbers
    // carry no BlockNumber wrapper here.
    return fmt::format("blockchain = {}, begin = {}, end = {}", blockchain_text(chain), begin,
                       optional_text(end, [](std::uint64_t n) { return std::to_string(n); }));
}

std::string blocks_by_timestamp_args(BlockchainId chain, const Instant& begin, const std::optional<Instant>& end) {
    // Begin and end use different forms: begin is "Timestamp(<RFC 3339>)" while a present end is
    // "Some(<plain UTC>)" with no Timestamp wrapper. Both forms go into the cache key, so changing
    // either one orphans existing cache files.
    return fmt::format("blockchain = {}, begin = Timestamp({}), end = {}", blockchain_text(chain), rfc3339_text(begin),
                       optional_text(end, plain_utc_text));
}

std::string block_before_timestamp_args(BlockchainId chain, const Instant& at) {
    return fmt::format("blockchain = {}, at = Timestamp({})", blockchain_text(chain), rfc3339_text(at));
}

// debug() supplies the "Asset { address: 0x… }" form of the contract.
std::string uniswap_v3_pool_info_args(const Asset& contract) { return "contract = " + contract.debug(); }

std::string uniswap_v3_token_pair_pools_args(const TokenDescriptor& token0,
                                             const std::optional<TokenDescriptor>& token1) {
    return fmt::format("token0 = {}, token1 = {}", descriptor_text(token0), optional_text(token1, descriptor_text));
}

std::string range_query_args(const Asset& contract, const BlockNumberOrTimestamp& begin,
                             const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
                             std::optional<std::uint32_t> offset) {
    // For a block range 100..200 with a limit of 50 and no offset, this gives "contract = Asset
    // {…}, begin = BlockNumber(100), end = Some(BlockNumber(200)), limit = Some(50), offset =
    // None".
    return fmt::format("contract = {}, begin = {}, end = {}, limit = {}, offset = {}", contract.debug(),
                       bound_text(begin), optional_text(end, bound_text), optional_text(limit, u32_text),
                       optional_text(offset, u32_text));
}

std::string positions_by_number_args(const Asset& contract, std::uint64_t at) {
    // The block number appears bare, not as "BlockNumber(n)".
    return fmt::format("contract = {}, at = {}", contract.debug(), at);
}

std::string positions_by_timestamp_args(const Asset& contract, const Instant& at) {
    // The time appears in plain UTC form, with no Timestamp wrapper.
    return fmt::format("contract = {}, at = {}", contract.debug(), plain_utc_text(at));
}

// ---- tokens ---------------------------------------------------------------------------------------

QueryResult<std::optional<TokenInfo>> token_info_uncached(const data_source::DataSource& source,
                                                          const TokenDescriptor& descriptor) {
    // The endpoint is required even though the answer comes from the embedded table.
    if (auto ok = require_connection(source); !ok) return std::unexpected(std::move(ok.error()));
    // The descriptor kind picks the lookup: by address or by symbol.
    auto found = descriptor.is_address() ? rows::known_token_by_address(descriptor.address())
                                         : rows::known_token_by_symbol(descriptor.symbol());
    // A table load failure is an error; an unknown token is a successful empty optional, which the
    // wrapper caches like any answer.
    if (!found) return std::unexpected(table_error(found.error()));
    return *std::move(found);
}

QueryResult<std::optional<TokenInfo>> token_info(const TarvixDataSource& context, BlockchainId chain,
                                                 const TokenDescriptor& descriptor) {
    // The lambda captures `source` and the arguments by reference, so it is only valid while this
    // call is running.
    const auto source = context.configuration;
    return run_cached<std::optional<TokenInfo>>(context, "token_info", token_info_args(chain, descriptor),
                                                [&] { return token_info_uncached(*source, descriptor); });
}

QueryResult<std::vector<TokenInfo>> all_token_info_uncached() {
    // No endpoint check here: the answer depends only on the embedded table.
    const auto& tokens = rows::known_tokens();
    if (!tokens) return std::unexpected(table_error(tokens.error()));
    std::vector<TokenInfo> out;
    out.reserve(tokens->size());
    // kept(i) addresses the table's rows by position, so the output keeps the table's order, one
    // TokenInfo per row.
    for (std::size_t i = 0; i < tokens->size(); ++i) out.push_back(rows::to_token_info(tokens->kept(i)));
    return out;
}

QueryResult<std::vector<TokenInfo>> all_token_info(const TarvixDataSource& context, BlockchainId chain) {
    // The chain only shapes the argument text; the live part ignores it.
    return run_cached<std::vector<TokenInfo>>(context, "all_token_info", all_token_info_args(chain),
                                              [] { return all_token_info_uncached(); });
}

// ---- blocks ---------------------------------------------------------------------------------------

QueryResult<void> check_block_order(std::span<const BlockInfo> blocks) {
    // First pass: numbers must strictly ascend and times must not go back. Equal times are
    // allowed, but a repeated number such as 100 followed by 100 fails.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const BlockInfo& a = blocks[i - 1];
        const BlockInfo& b = blocks[i];
        if (b.number <= a.number || b.timestamp < a.timestamp) {
            return std::unexpected(DynError::fmt("Blocks out of order: block {} ({}) follows block {} ({})", b.number,
                                                 rfc3339_text(b.timestamp), a.number, rfc3339_text(a.timestamp)));
        }
    }
    // In order: a range answer then holds every block between its first and its last.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const BlockInfo& a = blocks[i - 1];
        const BlockInfo& b = blocks[i];
        if (b.number != a.number + 1) {
            // After the first pass b > a, so the gap is at least 2 here. For a=100, b=102 the text
            // is "block 101"; for b=105 it is "blocks 101 to 104".
            const std::string missing = b.number - a.number == 2
                                            ? fmt::format("block {}", a.number + 1)
                                            : fmt::format("blocks {} to {}", a.number + 1, b.number - 1);
            return std::unexpected(DynError::fmt("Blocks missing: block {} ({}) follows block {} ({}), without {}",
                                                 b.number, rfc3339_text(b.timestamp), a.number,
                                                 rfc3339_text(a.timestamp), missing));
        }
    }
    // An empty or one-block list always passes.
    return {};
}

namespace {
// A service error passes through unchecked; a failed check replaces the list with its error, so
// the wrapper receives an error rather than the rows.
QueryResult<std::vector<BlockInfo>> ordered(QueryResult<std::vector<BlockInfo>> rows) {
    if (!rows) return rows;
    if (auto ok = check_block_order(*rows); !ok) return std::unexpected(std::move(ok.error()));
    return rows;
}
}  // namespace

QueryResult<std::vector<BlockInfo>> blocks_by_number_uncached(const data_source::DataSource& source, std::uint64_t begin,
                                                              std::optional<std::uint64_t> end) {
    return ordered(service::blocks_by_number_uncached(source, begin, end));
}

QueryResult<std::vector<BlockInfo>> blocks_by_timestamp_uncached(const data_source::DataSource& source, const Instant& begin,
                                                                 const std::optional<Instant>& end) {
    return ordered(service::blocks_by_timestamp_uncached(source, begin, end));
}

QueryResult<std::vector<BlockInfo>> blocks_by_number(const TarvixDataSource& context, BlockchainId chain,
                                                     std::uint64_t begin, std::optional<std::uint64_t> end) {
    const auto source = context.configuration;
    return run_cached<std::vector<BlockInfo>>(context, "blocks_by_number", blocks_by_number_args(chain, begin, end),
                                              [&] { return blocks_by_number_uncached(*source, begin, end); });
}

QueryResult<std::vector<BlockInfo>> blocks_by_timestamp(const TarvixDataSource& context, BlockchainId chain,
                                                        const Instant& begin, const std::optional<Instant>& end) {
    const auto source = context.configuration;
    return run_cached<std::vector<BlockInfo>>(context, "blocks_by_timestamp",
                                              blocks_by_timestamp_args(chain, begin, end),
                                              [&] { return blocks_by_timestamp_uncached(*source, begin, end); });
}

QueryResult<std::optional<BlockInfo>> block_before_timestamp_uncached(const data_source::DataSource& source, const Instant& at) {
    // Unlike the range queries, this single answer gets no order check.
    return service::block_before_timestamp_uncached(source, at);
}

QueryResult<std::optional<BlockInfo>> block_before_timestamp(const TarvixDataSource& context, BlockchainId chain,
                                                             const Instant& at) {
    const auto source = context.configuration;
    return run_cached<std::optional<BlockInfo>>(context, "block_before_timestamp",
                                                block_before_timestamp_args(chain, at),
                                                [&] { return block_before_timestamp_uncached(*source, at); });
}

DynError no_block_before_timestamp_error(const Instant& at) {
    // Used by the positions-by-time live part when no block precedes the time.
    return DynError("No block found before timestamp " + plain_utc_text(at));
}

// ---- pools ----------------------------------------------------------------------------------------

QueryResult<std::optional<UniswapV3PoolInfo>> uniswap_v3_pool_info_uncached(const data_source::DataSource& source,
                                                                            const Asset& contract) {
    // Same shape as token_info_uncached: endpoint check, a table failure as an error, an unknown
    // pool as an empty optional.
    if (auto ok = require_connection(source); !ok) return std::unexpected(std::move(ok.error()));
    auto info = rows::known_pool_info(contract.address);
    if (!info) return std::unexpected(table_error(info.error()));
    return *std::move(info);
}

QueryResult<std::optional<UniswapV3PoolInfo>> uniswap_v3_pool_info(const TarvixDataSource& context,
                                                                   const Asset& contract) {
    const auto source = context.configuration;
    return run_cached<std::optional<UniswapV3PoolInfo>>(context, "uniswap_v3_pool_info",
                                                        uniswap_v3_pool_info_args(contract),
                                                        [&] { return uniswap_v3_pool_info_uncached(*source, contract); });
}

QueryResult<std::vector<UniswapV3TokenPairPoolsRowData>> uniswap_v3_token_pair_pools_uncached(
    const data_source::DataSource& source, const TokenDescriptor& token0, const std::optional<TokenDescriptor>& token1) {
    if (auto ok = require_connection(source); !ok) return std::unexpected(std::move(ok.error()));
    // Both tables must load: the tokens table is passed to pool_matches_token_pair with each pool
    // for matching the descriptors.
    const auto& pools = rows::known_pools();
    if (!pools) return std::unexpected(table_error(pools.error()));
    const auto& tokens = rows::known_tokens();
    if (!tokens) return std::unexpected(table_error(tokens.error()));
    // One clock reading is shared by every row, so all rows of an answer carry the same
    // evaluated_at; a cached answer keeps that moment.
    const Instant now = Instant::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
    std::vector<UniswapV3TokenPairPoolsRowData> rows;
    // A null pointer tells pool_matches_token_pair that only token0 constrains the match.
    const TokenDescriptor* second = token1 ? &*token1 : nullptr;
    for (const rows::KnownPoolEntry& pool : pools->entries()) {
        if (!rows::pool_matches_token_pair(*tokens, pool, token0, second)) continue;
        UniswapV3TokenPairPoolsRowData row;
        row.pool_address = pool.pool;
        row.created_at = pool.date;
        row.token0_address = pool.token0;
        // A symbol is copied only when the table has one; otherwise the row's field keeps its
        // default.
        if (pool.token0_symbol) row.token0_symbol = std::string(*pool.token0_symbol);
        row.token0_decimals = pool.token0_decimals;
        row.token1_address = pool.token1;
        if (pool.token1_symbol) row.token1_symbol = std::string(*pool.token1_symbol);
        row.token1_decimals = pool.token1_decimals;
        row.fee_tier = pool.fee;
        row.evaluated_at = now;
        row.total_value_locked_usd = pool.tvl_usd;
        rows.push_back(std::move(row));
    }
    return rows;
}

QueryResult<std::vector<UniswapV3TokenPairPoolsRowData>> uniswap_v3_token_pair_pools(
    const TarvixDataSource& context, const TokenDescriptor& token0, const std::optional<TokenDescriptor>& token1) {
    const auto source = context.configuration;
    return run_cached<std::vector<UniswapV3TokenPairPoolsRowData>>(
        context, "uniswap_v3_token_pair_pools", uniswap_v3_token_pair_pools_args(token0, token1),
        [&] { return uniswap_v3_token_pair_pools_uncached(*source, token0, token1); });
}

// ---- exchange rates -------------------------------------------------------------------------------

QueryResult<void> stamp_exchange_rates(std::span<UniswapV3PoolExchangeRateRowData> rows,
                                       std::span<const BlockInfo> blocks) {
    // Maps block number to time. For a repeated number, emplace keeps the first time seen.
    std::unordered_map<std::uint64_t, Instant> times;
    times.reserve(blocks.size());
    for (const BlockInfo& b : blocks) times.emplace(b.number, b.timestamp);
    // Rows are stamped in place in order, so on a failure the rows before the missing block are
    // already stamped.
    for (auto& row : rows) {
        const auto it = times.find(row.block_number);
        if (it == times.end()) {
            return std::unexpected(DynError::fmt("No block found for the exchange rate at block {}", row.block_number));
        }
        row.timestamp = it->second;
    }
    return {};
}

QueryResult<std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>> uniswap_v3_pool_exchange_rate_uncached(
    const data_source::DataSource& source, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    // The deadline object lives for the whole function, so the rate query and the block query
    // share it.
    service::FetchDeadline fetch;  // the rates and their blocks end by one deadline
    auto rows = service::uniswap_v3_pool_exchange_rate_uncached(source, contract.address, begin, end, limit, offset);
    // An error, an unknown pool or an empty list is returned as is, and no block query is made.
    if (!rows || !*rows || (*rows)->empty()) return rows;
    auto& list = **rows;
    // The rows need not be sorted: for rows at blocks 105, 101 and 103, lo is 101 and hi is 105,
    // and one block query covers 101..105.
    const auto [lo, hi] = std::minmax_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.block_number < b.block_number;
    });
    // This calls the service directly, not blocks_by_number_uncached, so these blocks get no order
    // or gap check.
    auto blocks = service::blocks_by_number_uncached(source, lo->block_number, hi->block_number);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    // `list` refers into `rows`, so the stamping done here is what the final return hands back.
    if (auto ok = stamp_exchange_rates(list, *blocks); !ok) return std::unexpected(std::move(ok.error()));
    return rows;
}

QueryResult<std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>> uniswap_v3_pool_exchange_rate(
    const TarvixDataSource& context, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    const auto source = context.configuration;
    return run_cached<std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>>(
        context, "uniswap_v3_pool_exchange_rate", range_query_args(contract, begin, end, limit, offset), [&] {
            return uniswap_v3_pool_exchange_rate_uncached(*source, contract, begin, end, limit, offset);
        });
}

// ---- pool calls -----------------------------------------------------------------------------------

QueryResult<void> check_pool_call_order(std::span<const UniswapV3PoolCallsRowData> calls) {
    for (std::size_t i = 1; i < calls.size(); ++i) {
        const UniswapV3PoolCallsRowData& a = calls[i - 1];
        const UniswapV3PoolCallsRowData& b = calls[i];
        // Block numbers may not fall, and within one block trace_index may not fall. (10,3) then
        // (10,2) fails; (10,3) then (11,0) passes; equal pairs pass.
        if (b.block_number < a.block_number || (b.block_number == a.block_number && b.trace_index < a.trace_index)) {
            return std::unexpected(DynError::fmt(
                "Pool calls out of order: the call at block {} (transaction {}) follows the call at block {} (transaction {})",
                b.block_number, b.trace_index, a.block_number, a.trace_index));
        }
    }
    return {};
}

QueryResult<std::vector<UniswapV3PoolCallsRowData>> uniswap_v3_pool_calls_uncached(
    const data_source::DataSource& source, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    auto rows = service::uniswap_v3_pool_calls_uncached(source, contract.address, begin, end, limit, offset);
    // A service error is passed on without a check; a failed check turns the whole answer into an
    // error.
    if (!rows) return rows;
    if (auto ok = check_pool_call_order(*rows); !ok) return std::unexpected(std::move(ok.error()));
    return rows;
}

QueryResult<std::vector<UniswapV3PoolCallsRowData>> uniswap_v3_pool_calls(
    const TarvixDataSource& context, const Asset& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    const auto source = context.configuration;
    return run_cached<std::vector<UniswapV3PoolCallsRowData>>(
        context, "uniswap_v3_pool_calls", range_query_args(contract, begin, end, limit, offset),
        [&] { return uniswap_v3_pool_calls_uncached(*source, contract, begin, end, limit, offset); });
}

namespace {
// The second template argument of cached_call; type names the answer it produces, and from_live
// converts a live answer's rows into pool-call entries.
struct PoolCallEntriesForm {
    using type = rows::PoolCallEntries;
    static type from_live(std::vector<UniswapV3PoolCallsRowData>&& rows) { return rows::pool_call_entries(rows); }
};
}  // namespace

QueryResult<rows::PoolCallEntries> uniswap_v3_pool_call_entries(const TarvixDataSource& context, const Asset& contract,
                                                              const BlockNumberOrTimestamp& begin,
                                                              const std::optional<BlockNumberOrTimestamp>& end) {
    const auto source = context.configuration;
    // The function name and the argument text (with limit and offset both None) match
    // uniswap_v3_pool_calls called without a limit or offset. Both forms therefore share one call
    // text and one cache entry.
    return query_cache::cached_call<std::vector<UniswapV3PoolCallsRowData>, PoolCallEntriesForm>(
        context.settings, "uniswap_v3_pool_calls", range_query_args(contract, begin, end, std::nullopt, std::nullopt),
        [&] { return uniswap_v3_pool_calls_uncached(*source, contract, begin, end, std::nullopt, std::nullopt); });
}

// ---- positions ------------------------------------------------------------------------------------

QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>>
uniswap_v3_pool_liquidity_positions_by_number_uncached(const data_source::DataSource& source, const Asset& contract,
                                                       std::uint64_t at) {
    // A pass-through to the service, keyed by the contract's address only.
    return service::uniswap_v3_pool_liquidity_positions_by_number_uncached(source, contract.address, at);
}

QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>>
uniswap_v3_pool_liquidity_positions_by_timestamp_uncached(const data_source::DataSource& source, const Asset& contract,
                                                          const Instant& at) {
    // The block lookup and the positions query share this deadline.
    service::FetchDeadline fetch;  // the block and the positions end by one deadline
    auto block = service::block_before_timestamp_uncached(source, at);
    if (!block) return std::unexpected(std::move(block.error()));
    // Unlike block_before_timestamp, having no block before the time is an error here, not an
    // absent value.
    if (!*block) return std::unexpected(no_block_before_timestamp_error(at));
    return service::uniswap_v3_pool_liquidity_positions_by_number_uncached(source, contract.address, (*block)->number);
}

QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>> uniswap_v3_pool_liquidity_positions_by_number(
    const TarvixDataSource& context, const Asset& contract, std::uint64_t at) {
    const auto source = context.configuration;
    return run_cached<std::vector<UniswapV3PoolLiquidityPositionsRowData>>(
        context, "uniswap_v3_pool_liquidity_positions_by_number", positions_by_number_args(contract, at),
        [&] { return uniswap_v3_pool_liquidity_positions_by_number_uncached(*source, contract, at); });
}

QueryResult<std::vector<UniswapV3PoolLiquidityPositionsRowData>> uniswap_v3_pool_liquidity_positions_by_timestamp(
    const TarvixDataSource& context, const Asset& contract, const Instant& at) {
    const auto source = context.configuration;
    return run_cached<std::vector<UniswapV3PoolLiquidityPositionsRowData>>(
        context, "uniswap_v3_pool_liquidity_positions_by_timestamp", positions_by_timestamp_args(contract, at),
        [&] { return uniswap_v3_pool_liquidity_positions_by_timestamp_uncached(*source, contract, at); });
}

// ---- spot-value helpers ---------------------------------------------------------------------------

std::vector<std::size_t> sort_indices_by_timestamp(std::span<const Instant> times) {
    // The indices 0..n−1 are sorted stably by their times. For times [t3, t1, t1] with t1 < t3 the
    // result is [1, 2, 0].
    std::vector<std::size_t> indices(times.size());
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    return indices;
}

}  // namespace kelvara::market_data::queries
