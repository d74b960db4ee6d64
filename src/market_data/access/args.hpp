// The data provider's own argument parsers and the prefixes of its messages. Every parser returns
// the value or the text of its failure; the provider puts the method's prefix in front.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "simulator_types/eth.hpp"
#include "market_data/rows/known_tables.hpp"
#include "market_data/rows/scalars.hpp"

namespace kelvara::market_data::access {

// "0x" and exactly 40 hexadecimal digits of either case. Failures, checked in this order:
//   "input string has an invalid prefix"            shorter than 2 bytes, or no "0x"
//   "input string has an invalid number of bytes"   an odd length, or not 40 bytes after "0x"
//   "Invalid byte {c} at position {i}"              the first byte that is no digit, written as the
//                                                   character of its code, i counted after "0x"
std::expected<types::EthAddr, std::string> parse_eth_address(std::string_view text);

// The pool address of the spot-value methods: "Invalid asset address {text}: {address error}".
std::expected<types::EthAddr, std::string> parse_asset_address(std::string_view text);

// An optional "+" then one or more decimal digits, at most 18446744073709551615. Failures read
// "Invalid block number: " followed by "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type" (the first met, left to right).
std::expected<std::uint64_t, std::string> parse_block_number_text(std::string_view text);

// Exactly "Ethereum": "Cannot convert string '{}' into Blockchain id" otherwise.
std::expected<rows::BlockchainId, std::string> parse_blockchain(std::string_view text);

// An address as parse_eth_address reads it, else a token symbol (not empty, no "/"); otherwise
// "invalid token descriptor: must be an Ethereum address or a valid token symbol".
std::expected<rows::TokenDescriptor, std::string> parse_token_descriptor(std::string_view text);

// The methods whose failures carry a prefix of their own.
enum class Method : std::uint8_t {
    TokenInfo,
    AllTokenInfo,
    Blocks,  // blocks_by_number and blocks_by_timestamp
    TimestampsFromInterval,
    PoolSlot0Data,
    PoolInfo,
    TokenPairPools,
    PoolInfoByPair,  // get_univ3_pool_info
    PoolExchangeRate,
    SpotValues,
    SpotValuesAtTimestamps,
    PoolCalls,
    LiquidityPositions,  // both liquidity-position methods
};

// "Error in token_info: ", "Error in blocks query: ", "Error in get_pool_info: ", ...
std::string_view method_prefix(Method method);

// The method's prefix followed by `cause`.
std::string with_prefix(Method method, std::string_view cause);

// "Generic error: " followed by `cause`: how failures of queries run through the engine's adapters
// and of derived operations read.
std::string generic(std::string_view cause);

// The class's own text in front of a provider failure: "TarvixDataProvider error: " + `text`.
std::string provider_error_message(std::string_view text);

// "Error initializing TarvixDataProvider: {}".
std::string init_error_text(std::string_view cause);

// The failure of an exchange-rate query without an answer: "Error in uniswap_v3_pool_exchange_rate()".
inline constexpr std::string_view kNoExchangeRateAnswer = "Error in uniswap_v3_pool_exchange_rate()";

}  // namespace kelvara::market_data::access
