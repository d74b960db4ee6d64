// The written forms of market-data results and their readers.
//
// A result is a row, a list of rows (std::vector), an optional row or an optional list
// (std::optional); the nine results the query cache stores are listed in CachedResult. Each has
// three written forms:
//   pretty JSON   the payload of a JSON cache file and of the Verify dump files: two blanks per
//                 level, one member a line, no line break at the end; a record is an object keyed
//                 by field name in field order, a list an array ("[]" when empty), absent "null"
//   compact JSON  the same values without any blank: what the Verify comparison compares
//   MessagePack   a record as an array of its values in field order, a list as an array, absent
//                 as nil; the smallest header and integer forms, doubles always as float 64,
//                 addresses and 128-bit amounts as bin
// Floats are written in JSON as the shortest text that reads back to the same double, NaN as null
// and the infinities as the texts "inf" and "-inf"; the JSON reader reads null back as NaN and those
// two texts as the infinities, so every float reads back as it was written, as from MessagePack.
//
// The readers take more than the writers write: a record as an array of its values or as a map
// (JSON object) keyed by field name, in MessagePack also by field position and with str or bin
// keys; unknown keys skipped with their values; integers in any form that fits; addresses as bin,
// hex text or an array of 20 byte values; instants with any UTC offset. They fail with one
// ReadError whose message is the reader's text (JSON errors end in " at line L column C"); no
// input makes them fail otherwise. The JSON reader allows 127 levels of nesting and only
// whitespace after the value (a NUL byte included); the MessagePack reader allows 1023 levels and
// ignores bytes after the value. The JSON reader goes from the text straight into the rows
// (market_data/rows/row_json.hpp) and fails exactly as reading the value tree (record::parse_json) and
// then from_tree would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/json_out.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows {

// Appends the pretty JSON of `value` to `out`, its first line at `level` (its members one deeper).
template <class T>
void write_json(record::JsonOut& out, const T& value);
template <class T>
std::string to_pretty_json(const T& value);
template <class T>
std::string to_compact_json(const T& value);
template <class T>
void write_msgpack(std::vector<std::uint8_t>& out, const T& value);
template <class T>
std::vector<std::uint8_t> to_msgpack(const T& value);

template <class T>
std::expected<T, record::ReadError> read_json(std::string_view text);
template <class T>
std::expected<T, record::ReadError> read_msgpack(std::span<const std::uint8_t> bytes);

// The value tree of the JSON form (as the JSON reader would build it, except that non-finite floats
// stay floats), and reading one back: the Python side of the tests builds rows this way.
template <class T>
record::Value to_tree(const T& value);
template <class T>
std::expected<T, record::ReadError> from_tree(const record::Value& node);

// The position of a field of `Row` named `name`, or none (the key is then skipped).
template <class Row>
std::optional<std::size_t> field_position(std::string_view name);

// The results the query cache stores, by the queries that return them.
enum class CachedResult : std::uint8_t {
    TokenInfo,            // token_info: optional TokenInfo
    AllTokenInfo,         // all_token_info: list of TokenInfo
    PoolInfo,             // uniswap_v3_pool_info: optional UniswapV3PoolInfo
    TokenPairPools,       // uniswap_v3_token_pair_pools: list of UniswapV3TokenPairPoolsRowData
    ExchangeRates,        // uniswap_v3_pool_exchange_rate: optional list of UniswapV3PoolExchangeRateRowData
    Blocks,               // blocks_by_number, blocks_by_timestamp: list of BlockInfo
    BlockBeforeTimestamp, // block_before_timestamp: optional BlockInfo
    PoolCalls,            // uniswap_v3_pool_calls: list of UniswapV3PoolCallsRowData
    LiquidityPositions,   // uniswap_v3_pool_liquidity_positions_by_*: list of positions
};
inline constexpr std::size_t kCachedResultCount = 9;

template <CachedResult K>
struct CachedResultType;
template <> struct CachedResultType<CachedResult::TokenInfo> { using type = std::optional<TokenInfo>; };
template <> struct CachedResultType<CachedResult::AllTokenInfo> { using type = std::vector<TokenInfo>; };
template <> struct CachedResultType<CachedResult::PoolInfo> { using type = std::optional<UniswapV3PoolInfo>; };
template <> struct CachedResultType<CachedResult::TokenPairPools> {
    using type = std::vector<UniswapV3TokenPairPoolsRowData>;
};
template <> struct CachedResultType<CachedResult::ExchangeRates> {
    using type = std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>;
};
template <> struct CachedResultType<CachedResult::Blocks> { using type = std::vector<BlockInfo>; };
template <> struct CachedResultType<CachedResult::BlockBeforeTimestamp> { using type = std::optional<BlockInfo>; };
template <> struct CachedResultType<CachedResult::PoolCalls> { using type = std::vector<UniswapV3PoolCallsRowData>; };
template <> struct CachedResultType<CachedResult::LiquidityPositions> {
    using type = std::vector<UniswapV3PoolLiquidityPositionsRowData>;
};

// "token_info", "all_token_info", "uniswap_v3_pool_info", "uniswap_v3_token_pair_pools",
// "uniswap_v3_pool_exchange_rate", "blocks", "block_before_timestamp", "uniswap_v3_pool_calls",
// "uniswap_v3_pool_liquidity_positions".
std::string_view cached_result_name(CachedResult kind);
std::optional<CachedResult> cached_result_from_name(std::string_view name);

// Calls f.template operator()<T>() with the result type of `kind`.
template <class F>
decltype(auto) visit_cached_result(CachedResult kind, F&& f) {
    switch (kind) {
        case CachedResult::TokenInfo: return f.template operator()<CachedResultType<CachedResult::TokenInfo>::type>();
        case CachedResult::AllTokenInfo:
            return f.template operator()<CachedResultType<CachedResult::AllTokenInfo>::type>();
        case CachedResult::PoolInfo: return f.template operator()<CachedResultType<CachedResult::PoolInfo>::type>();
        case CachedResult::TokenPairPools:
            return f.template operator()<CachedResultType<CachedResult::TokenPairPools>::type>();
        case CachedResult::ExchangeRates:
            return f.template operator()<CachedResultType<CachedResult::ExchangeRates>::type>();
        case CachedResult::Blocks: return f.template operator()<CachedResultType<CachedResult::Blocks>::type>();
        case CachedResult::BlockBeforeTimestamp:
            return f.template operator()<CachedResultType<CachedResult::BlockBeforeTimestamp>::type>();
        case CachedResult::PoolCalls: return f.template operator()<CachedResultType<CachedResult::PoolCalls>::type>();
        case CachedResult::LiquidityPositions:
            return f.template operator()<CachedResultType<CachedResult::LiquidityPositions>::type>();
    }
    return f.template operator()<CachedResultType<CachedResult::Blocks>::type>();
}

}  // namespace kelvara::market_data::rows
