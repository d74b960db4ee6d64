/*
 * Parses the data provider's textual arguments (addresses, block numbers, chain names, token
 * descriptors) into typed values and builds the fixed prefixes of its error messages. Parsers
 * report a failure as text inside std::expected rather than throwing. Callers join that text with
 * with_prefix, generic or the provider-level wrappers to form the final message.
 */
#include "market_data/access/args.hpp"

#include <fmt/format.h>

namespace kelvara::market_data::access {

namespace {

// Gives the value of one hex digit of either case, or -1 for any other byte, which
// parse_eth_address takes as the failure signal.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte as the character of its code (a byte from 0x80 on as its two-byte UTF-8 form), so that
// the message stays valid text.
std::string byte_as_character(unsigned char c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    // Encodes the byte as the two-byte UTF-8 sequence of code point c: 0xE9 gives 0xC3 then 0xA9.
    return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

}  // namespace

std::expected<types::EthAddr, std::string> parse_eth_address(std::string_view text) {
    // The prefix check runs first, so "0x" alone passes it and then fails the byte-count check
    // instead.
    if (text.size() < 2 || !text.starts_with("0x")) return std::unexpected(std::string("input string has an invalid prefix"));
    const std::string_view digits = text.substr(2);
    // With exactly 40 digits required, the whole text must be 42 bytes long, so every other
    // length, odd or even, gets the byte-count message.
    if (text.size() % 2 != 0 || digits.size() != 40) {
        return std::unexpected(std::string("input string has an invalid number of bytes"));
    }
    types::EthAddr::Bytes bytes{};
    for (std::size_t i = 0; i < 40; ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        const int v = hex_value(c);
        // Position i counts from after "0x", so the first digit of the address is position 0.
        if (v < 0) return std::unexpected(fmt::format("Invalid byte {} at position {}", byte_as_character(c), i));
        // Even positions set the high nibble of byte i/2, and odd positions OR in the low nibble:
        // "a7" gives 0xA0, then 0xA7.
        bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : bytes[i / 2] | v);
    }
    return types::EthAddr(bytes);
}

std::expected<types::EthAddr, std::string> parse_asset_address(std::string_view text) {
    auto parsed = parse_eth_address(text);
    // The inner message is kept in full and the original text is quoted in front of it, whatever
    // that text contains.
    if (!parsed) return std::unexpected(fmt::format("Invalid asset address {}: {}", text, parsed.error()));
    return parsed;
}

std::expected<std::uint64_t, std::string> parse_block_number_text(std::string_view text) {
    auto fail = [](std::string_view why) { return std::unexpected(fmt::format("Invalid block number: {}", why)); };
    if (text.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    // Only a single leading '+' is accepted. A '-' or a second sign reaches the digit check and
    // fails as an invalid digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Stops before value * 10 + d could pass UINT64_MAX. Value 1844674407370955161 with d 5
        // passes and gives 18446744073709551615; with d 6 the bound is 1844674407370955160, so it
        // fails.
        if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

std::expected<rows::BlockchainId, std::string> parse_blockchain(std::string_view text) {
    auto id = rows::blockchain_id_from_str(text);
    // The lookup's own error message is passed through unchanged.
    if (!id) return std::unexpected(id.error().message());
    return *id;
}

std::expected<rows::TokenDescriptor, std::string> parse_token_descriptor(std::string_view text) {
    // The address form wins: any text parse_eth_address accepts becomes an address descriptor,
    // even when it could also be read as a symbol.
    if (auto address = parse_eth_address(text)) return rows::TokenDescriptor::address(*address);
    if (text.empty() || text.find('/') != std::string_view::npos) {
        return std::unexpected(
            std::string("invalid token descriptor: must be an Ethereum address or a valid token symbol"));
    }
    return rows::TokenDescriptor::symbol(std::string(text));
}

std::string_view method_prefix(Method method) {
    switch (method) {
        case Method::TokenInfo: return "Error in token_info: ";
        case Method::AllTokenInfo: return "Error in all_token_info: ";
        case Method::Blocks: return "Error in blocks query: ";
        case Method::TimestampsFromInterval: return "Error in get_timestamps_from_interval: ";
        case Method::PoolSlot0Data: return "Error in uniswap_v3_pool_slot0_data: ";
        case Method::PoolInfo: return "Error in uniswap_v3_pool_info: ";
        case Method::TokenPairPools: return "Error in uniswap_v3_token_pair_pools: ";
        case Method::PoolInfoByPair: return "Error in get_pool_info: ";
        case Method::PoolExchangeRate: return "Error in uniswap_v3_pool_exchange_rate: ";
        case Method::SpotValues: return "Error in get_spot_values: ";
        case Method::SpotValuesAtTimestamps: return "Error in get_spot_values_at_timestamps: ";
        case Method::PoolCalls: return "Error in uniswap_v3_pool_calls: ";
        case Method::LiquidityPositions: return "Error in uniswap_v3_pool_liquidity_positions: ";
    }
    // Reached only for a value outside the listed enumerators, which gets an empty prefix.
    return "";
}

std::string with_prefix(Method method, std::string_view cause) {
    std::string out(method_prefix(method));
    out += cause;
    return out;
}

std::string generic(std::string_view cause) { return fmt::format("Generic error: {}", cause); }

std::string provider_error_message(std::string_view text) { return fmt::format("TarvixDataProvider error: {}", text); }

std::string init_error_text(std::string_view cause) { return fmt::format("Error initializing TarvixDataProvider: {}", cause); }

}  // namespace kelvara::market_data::access
