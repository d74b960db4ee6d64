// The reference tables' reader: the input as a known-tokens text and as a known-pools text through
// the parse-a-given-text entries (read only: a table or an error). What reads is looked up: every
// kept token by its symbol, every row by its address, every pool by its address and against a few
// token descriptors.
#include "fuzz_support.hpp"
#include "market_data/rows/known_tables.hpp"

namespace rows = kelvara::market_data::rows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto tokens = rows::parse_known_tokens(text);
    if (tokens) {
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            const rows::KnownTokenEntry& entry = tokens->kept(i);
            if (tokens->by_symbol(entry.symbol) != &entry) fuzz::fail("a kept token is not found by its symbol");
        }
        for (const rows::KnownTokenEntry& row : tokens->rows()) {
            const rows::KnownTokenEntry* found = tokens->by_address(row.address);
            if (found == nullptr || found->address != row.address) fuzz::fail("a token row is not found by its address");
        }
    } else if (!tokens.error().message().starts_with("known_tokens.csv:")) {
        fuzz::fail("a tokens error without its table and line", tokens.error().message());
    }
    const auto pools = rows::parse_known_pools(text);
    if (pools) {
        const rows::KnownTokens empty;
        const rows::KnownTokens& known = tokens ? *tokens : empty;
        const auto by_symbol = rows::TokenDescriptor::symbol("WETH");
        for (const rows::KnownPoolEntry& pool : pools->entries()) {
            if (pools->find(pool.pool) != &pool) fuzz::fail("a pool is not found by its address");
            const auto by_address = rows::TokenDescriptor::address(pool.token0);
            if (!rows::pool_matches_token_pair(known, pool, by_address, nullptr)) fuzz::fail("a pool does not match its token0");
            (void)rows::pool_matches_token_pair(known, pool, by_symbol, &by_address);
            if (pool.token0_symbol) {
                (void)rows::pool_matches_token_pair(known, pool, rows::TokenDescriptor::symbol(std::string(*pool.token0_symbol)),
                                                  nullptr);
            }
        }
    } else if (!pools.error().message().starts_with("uniswap_v3_pools.csv:")) {
        fuzz::fail("a pools error without its table and line", pools.error().message());
    }
    return 0;
}
