// The market-data rows made from the reference tables and from decoded pool calls: token
// descriptions, pool descriptions (`known_pool_info`) and recorded pool-call rows.
//
// The lookups in the embedded tables return the table's kept error when it does not read (every
// lookup returns the same error; the text is parsed once). Rows are fresh copies that refer to
// nothing in the tables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "market_data/rows/known_tables.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows {

// The entry as a row: address, name and symbol (both present), decimals, verified flag.
TokenInfo to_token_info(const KnownTokenEntry& entry);

// One hash probe by the symbol's exact bytes (the kept entry of the symbol).
std::optional<TokenInfo> known_token_by_symbol(const KnownTokens& tokens, std::string_view symbol);
// One hash probe by address; every row of the table is found, also one whose symbol an earlier row took.
std::optional<TokenInfo> known_token_by_address(const KnownTokens& tokens, const EthAddr& address);
// The same in the embedded table.
std::expected<std::optional<TokenInfo>, KnownTableError> known_token_by_symbol(std::string_view symbol);
std::expected<std::optional<TokenInfo>, KnownTableError> known_token_by_address(const EthAddr& address);

// The pool-info row of an entry: its tokens, symbols and decimals, the creation date and block, the
// fee tier and the tick spacing.
UniswapV3PoolInfo to_pool_info(const KnownPoolEntry& entry);

// The pool's row from the given table, or none when the table does not hold the address.
std::optional<UniswapV3PoolInfo> known_pool_info(const KnownPools& pools, const EthAddr& pool);
// The same in the embedded table, built on first use; never waits past that build.
std::expected<std::optional<UniswapV3PoolInfo>, KnownTableError> known_pool_info(const EthAddr& pool);

// The row of one recorded call: the instant 0 (traces carry no time), the block (0 for a failed
// call), the transaction index, the call's name ("mint", "burn", "swap", "collect"), the caller and
// the decoded arguments.
UniswapV3PoolCallsRowData pool_call_row(std::uint64_t block_number, std::uint32_t trace_index, const EthAddr& from,
                                        DecodedPoolCall call);

}  // namespace kelvara::market_data::rows
