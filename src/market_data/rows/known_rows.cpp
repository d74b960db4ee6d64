/*
 * Turns entries of the parsed token and pool tables into row values and builds the row of one
 * decoded pool call. Each lookup comes in two forms: one probes a table the caller already holds
 * and gives none on a miss. The other fetches the embedded table through known_tokens() or
 * known_pools(), passes that table's parse error through, and then runs the same probe. The
 * converters copy every text field into an owned std::string.
 */
#include "market_data/rows/known_rows.hpp"

#include <string>
#include <utility>

namespace kelvara::market_data::rows {

TokenInfo to_token_info(const KnownTokenEntry& entry) {
    TokenInfo row;
    row.address = entry.address;
    row.name = std::string(entry.name);
    row.symbol = std::string(entry.symbol);
    row.decimals = entry.decimals;
    row.verified = entry.verified;
    return row;
}

std::optional<TokenInfo> known_token_by_symbol(const KnownTokens& tokens, std::string_view symbol) {
    const KnownTokenEntry* entry = tokens.by_symbol(symbol);
    if (entry == nullptr) return std::nullopt;
    return to_token_info(*entry);
}

std::optional<TokenInfo> known_token_by_address(const KnownTokens& tokens, const EthAddr& address) {
    const KnownTokenEntry* entry = tokens.by_address(address);
    if (entry == nullptr) return std::nullopt;
    return to_token_info(*entry);
}

std::expected<std::optional<TokenInfo>, KnownTableError> known_token_by_symbol(std::string_view symbol) {
    const auto& tokens = known_tokens();
    // The error is copied out of the function-local static, so a failed table reports the same
    // error on every call and is never parsed again.
    if (!tokens) return std::unexpected(tokens.error());
    return known_token_by_symbol(*tokens, symbol);
}

std::expected<std::optional<TokenInfo>, KnownTableError> known_token_by_address(const EthAddr& address) {
    const auto& tokens = known_tokens();
    if (!tokens) return std::unexpected(tokens.error());
    return known_token_by_address(*tokens, address);
}

UniswapV3PoolInfo to_pool_info(const KnownPoolEntry& entry) {
    UniswapV3PoolInfo row;
    row.token0 = entry.token0;
    row.token1 = entry.token1;
    // An empty symbol column in the pool table is stored as none, so the row also keeps none
    // rather than an empty string.
    if (entry.token0_symbol) row.token0_symbol = std::string(*entry.token0_symbol);
    if (entry.token1_symbol) row.token1_symbol = std::string(*entry.token1_symbol);
    row.token0_decimals = entry.token0_decimals;
    row.token1_decimals = entry.token1_decimals;
    // The parsed creation date becomes the row's creation timestamp, and the raw block number is
    // wrapped in the BlockNumber type.
    row.created_at_timestamp = entry.date;
    row.created_at_block = types::BlockNumber{entry.block_number};
    row.fee_tier = entry.fee;
    row.tick_spacing = entry.tick_spacing;
    return row;
}

std::optional<UniswapV3PoolInfo> known_pool_info(const KnownPools& pools, const EthAddr& pool) {
    const KnownPoolEntry* entry = pools.find(pool);
    if (entry == nullptr) return std::nullopt;
    return to_pool_info(*entry);
}

std::expected<std::optional<UniswapV3PoolInfo>, KnownTableError> known_pool_info(const EthAddr& pool) {
    const auto& pools = known_pools();
    if (!pools) return std::unexpected(pools.error());
    return known_pool_info(*pools, pool);
}

// The call is taken by value so that its decoded arguments can be moved into the row instead of
// copied.
UniswapV3PoolCallsRowData pool_call_row(std::uint64_t block_number, std::uint32_t trace_index, const EthAddr& from,
                                        DecodedPoolCall call) {
    UniswapV3PoolCallsRowData row;
    row.timestamp = instant::Instant();
    row.block_number = block_number;
    row.trace_index = trace_index;
    row.call_name = std::string(to_text(call.kind));
    row.from = from;
    row.data = std::move(call.arguments);
    return row;
}

}  // namespace kelvara::market_data::rows
