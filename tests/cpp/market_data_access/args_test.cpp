/*
 * Pins the text parsers for market data requests, for Ethereum addresses, asset addresses, block
 * numbers, token descriptors and the blockchain name, and the prefixes that compose error
 * messages. Each parser gives a value or an error string, and the strings are compared exactly, so
 * rewording any message changes these results. An asset address error quotes the address error,
 * and a token descriptor that is not a full address is read as a symbol.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "market_data/access/args.hpp"

namespace {

// Here, not at file scope, where the C library's access() has the name.
namespace access = kelvara::market_data::access;

struct AddressCase {
    std::string text;
    std::string error;  // empty: parses
};

class EthAddress : public ::testing::TestWithParam<AddressCase> {};

// Accepted text must come back from lower_hex with every letter lowered, so mixed case is accepted
// and normalised.
TEST_P(EthAddress, ParsesOrFailsWithItsText) {
    const auto& c = GetParam();
    const auto parsed = access::parse_eth_address(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        std::string lower = c.text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(parsed->lower_hex(), lower);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// "0X" fails on the prefix and a 39- or 41-digit body on the byte count. The first bad character
// is named with its 0-based index after "0x": g at 5, not the later space. A body of 39 digits
// plus one non-ASCII byte fails on that byte at 39.
INSTANTIATE_TEST_SUITE_P(
    Cases, EthAddress,
    ::testing::Values(AddressCase{"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640", ""},
                      AddressCase{"0x88E6A0C2DDD26FEEB64F039A2C41296FCB3F5640", ""},
                      AddressCase{"abc", "input string has an invalid prefix"},
                      AddressCase{"0", "input string has an invalid prefix"},
                      AddressCase{"0X88e6a0c2ddd26feeb64f039a2c41296fcb3f5640", "input string has an invalid prefix"},
                      AddressCase{"0x", "input string has an invalid number of bytes"},
                      AddressCase{"0x12", "input string has an invalid number of bytes"},
                      AddressCase{"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f564", "input string has an invalid number of bytes"},
                      AddressCase{"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f56400", "input string has an invalid number of bytes"},
                      AddressCase{"0x88e6ag c2ddd26feeb64f039a2c41296fcb3f564", "Invalid byte g at position 5"},
                      AddressCase{"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f564\xe9", "Invalid byte \xc3\xa9 at position 39"}));

TEST(EthAddress, DigitsGiveTheBytesInOrder) {
    const auto parsed = access::parse_eth_address("0x0102030405060708090A0b0C0d0E0f1011121314");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->lower_hex(), "0x0102030405060708090a0b0c0d0e0f1011121314");
}

TEST(AssetAddress, NamesTheTextAndTheAddressError) {
    EXPECT_EQ(access::parse_asset_address("0x12").error(), "Invalid asset address 0x12: input string has an invalid number of bytes");
}

// One optional '+', then only decimal digits up to UINT64_MAX; in "99999999999999999999a" the
// overflow is reported rather than the trailing a.
TEST(BlockNumberText, ReadsAnOptionalPlusAndDigits) {
    EXPECT_EQ(access::parse_block_number_text("100").value(), 100u);
    EXPECT_EQ(access::parse_block_number_text("+200").value(), 200u);
    EXPECT_EQ(access::parse_block_number_text("18446744073709551615").value(), UINT64_MAX);
    const std::pair<const char*, const char*> failures[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"12a", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"99999999999999999999a", "number too large to fit in target type"},
    };
    for (const auto& [text, why] : failures) {
        EXPECT_EQ(access::parse_block_number_text(text).error(), std::string("Invalid block number: ") + why) << text;
    }
}

// Only 0x with 40 hex digits in any letter case becomes an address; other accepted text, even
// "0x12", the 0X form or a leading space, is kept verbatim as a symbol.
TEST(TokenDescriptor, AddressElseSymbolElseRefused) {
    EXPECT_TRUE(access::parse_token_descriptor("0x88E6A0C2DDD26FEEB64F039A2C41296FCB3F5640")->is_address());
    for (const char* symbol : {"WETH", "0x12", "0X88e6a0c2ddd26feeb64f039a2c41296fcb3f5640", " SHOP"}) {
        const auto d = access::parse_token_descriptor(symbol);
        ASSERT_TRUE(d.has_value()) << symbol;
        EXPECT_EQ(d->symbol(), symbol);
    }
    for (const char* bad : {"", "A/B"}) {
        EXPECT_EQ(access::parse_token_descriptor(bad).error(),
                  "invalid token descriptor: must be an Ethereum address or a valid token symbol");
    }
}

// The name must match exactly, with no case folding or trimming.
TEST(Blockchain, ExactlyEthereum) {
    EXPECT_TRUE(access::parse_blockchain("Ethereum").has_value());
    EXPECT_EQ(access::parse_blockchain("ethereum").error(), "Cannot convert string 'ethereum' into Blockchain id");
    EXPECT_EQ(access::parse_blockchain(" Ethereum").error(), "Cannot convert string ' Ethereum' into Blockchain id");
}

// Method prefixes use their own names, not the enum's; the provider prefix wraps the method
// prefix, which wraps the generic one.
TEST(Messages, ComposeThePrefixes) {
    EXPECT_EQ(access::provider_error_message(access::with_prefix(access::Method::TokenInfo, "x")),
              "TarvixDataProvider error: Error in token_info: x");
    EXPECT_EQ(access::with_prefix(access::Method::LiquidityPositions, access::generic("gRPC configuration missing")),
              "Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC configuration missing");
    EXPECT_EQ(access::method_prefix(access::Method::PoolInfoByPair), "Error in get_pool_info: ");
    EXPECT_EQ(access::init_error_text("TARVIX_CONFIG environment variable not set"),
              "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set");
}

}  // namespace
