/*
 * Checks how pool, block, token and slot0 rows become columns and how single rows become text.
 * from_rows takes a vector of row structs by move and returns one vector per field. Addresses
 * become lowercase hex, instants become UTC text or Unix seconds, and fee tiers become decimal
 * text. Doubles pass through unchanged, NaN and infinity included. release_all empties the columns
 * afterwards, and each row wrapper's text() writes its fields in a fixed named form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "market_data/access/columns.hpp"
#include "market_data/access/answer_rows.hpp"

namespace rows = kelvara::market_data::rows;
using kelvara::types::EthAddr;
using kelvara::instant::Instant;

namespace {

// Here, not at file scope, where the C library's access() has the name.
namespace access = kelvara::market_data::access;

// Builds a 20-byte address with its first byte set to first and its last byte set to 0xAB, so the
// hex text checks both ends: addr(1) reads 0x, then 01, then 36 zeros, then ab.
EthAddr addr(std::uint8_t first) {
    EthAddr::Bytes b{};
    b[0] = first;
    b[19] = 0xAB;
    return EthAddr(b);
}

TEST(Columns, TokenPairPoolsFromRows) {
    // Row 1 is left at its defaults except token1_symbol and volume_usd, so the columns also show
    // how unset fields come out, such as the empty token0_symbol below.
    std::vector<rows::UniswapV3TokenPairPoolsRowData> rows(2);
    rows[0].pool_address = addr(1);
    rows[0].created_at = Instant::from_unix(1620169800);
    rows[0].token0_symbol = "WETH";
    rows[0].fee_tier = 3000;
    rows[0].total_value_locked_usd = std::numeric_limits<double>::infinity();
    rows[1].token1_symbol = "USDC";
    rows[1].volume_usd = std::nan("");
    auto c = access::UniswapV3TokenPairPoolsRowDataColumns::from_rows(std::move(rows));
    ASSERT_EQ(c.pool_address.size(), 2u);
    EXPECT_EQ(c.pool_address[0], "0x01000000000000000000000000000000000000ab");
    // 1620169800 Unix seconds gives 2021-05-04 23:10:00 UTC, with no fraction because the instant
    // has none.
    EXPECT_EQ(c.created_at[0], "2021-05-04 23:10:00 UTC");
    EXPECT_EQ(c.token0_symbol[0], "WETH");
    EXPECT_EQ(c.token0_symbol[1], "");
    EXPECT_EQ(c.token1_symbol[1], "USDC");
    // The fee tier column holds a value whose text member is the tier divided by one million: 3000
    // gives 0.003.
    EXPECT_EQ(c.fee_tier[0].text, "0.003");
    EXPECT_TRUE(std::isinf(c.total_value_locked_usd[0]));
    EXPECT_TRUE(std::isnan(c.volume_usd[1]));
    // kColumns lists 13 column descriptors in order; the first and last names pin both ends of
    // that order.
    EXPECT_EQ(access::UniswapV3TokenPairPoolsRowDataColumns::kColumns.size(), 13u);
    EXPECT_EQ(access::UniswapV3TokenPairPoolsRowDataColumns::kColumns.front().name, "pool_address");
    EXPECT_EQ(access::UniswapV3TokenPairPoolsRowDataColumns::kColumns.back().name, "fees_usd");
}

TEST(Columns, BlocksAsUnixSecondsAndRelease) {
    // The second instant is -5 s plus half a second, that is -4.5 s; the timestamp column keeps
    // the whole-second part -5, so it rounds down rather than toward zero.
    std::vector<rows::BlockInfo> rows{{1, Instant::from_unix(86460)}, {2, Instant::from_unix(-5, 500'000'000)}};
    auto c = access::BlockInfoColumns::from_rows(std::move(rows));
    EXPECT_EQ(c.timestamp, (std::vector<std::int64_t>{86460, -5}));
    access::release_all(c);
    EXPECT_TRUE(c.number.empty());
    EXPECT_TRUE(c.timestamp.empty());
}

TEST(Rows, TextForms) {
    // The fields in order are address, name (absent), symbol, decimals and verified; an absent
    // name prints as an empty quoted string.
    rows::TokenInfo token{addr(0xAB), std::nullopt, std::string("X"), 18, true};
    EXPECT_EQ(access::TokenInfoRow::from_row(std::move(token)).text(),
              "TokenInfo(address='0xab000000000000000000000000000000000000ab', name='', symbol='X', decimals=18, verified=true)");
    // Only some pool fields are set, so the unset token addresses print as the zero address and
    // the decimals as 0; created_at_block is set but is not part of the text.
    rows::UniswapV3PoolInfo pool;
    pool.token0_symbol = "WETH";
    pool.token1_symbol = "USDC";
    pool.fee_tier = 3000;
    pool.created_at_timestamp = Instant::from_unix(1620169800);
    pool.created_at_block = {12370624};
    pool.tick_spacing = 60;
    EXPECT_EQ(access::PoolInfoRow::from_row(std::move(pool)).text(),
              "UniswapV3PoolInfo(token0='0x0000000000000000000000000000000000000000', "
              "token1='0x0000000000000000000000000000000000000000', token0_symbol='WETH', token1_symbol=USDC, "
              "token0_decimals=0, token1_decimals=0, created_at_timestamp=2021-05-04 23:10:00 UTC, fee_tier=0.003, "
              "tick_spacing=60)");
    // Slot0 record with instant 86400.999 s, block 7, tick -201234 and sqrt price 2^96; the text
    // gives the timestamp as whole seconds 86400 and the price as its exact decimal value.
    access::PoolSlot0Record slot{Instant::from_unix(86400, 999'000'000), 7, -201234,
                             kelvara::wide_int::BigUint::from_u128(static_cast<kelvara::wide_int::U128>(1) << 96)};
    EXPECT_EQ(access::PoolSlot0Row::from_row(std::move(slot)).text(),
              "UniswapV3PoolSlot0Data(timestamp=86400, block_number=7, tick=-201234, "
              "sqrt_price_ratio_x96=79228162514264337593543950336)");
}

}  // namespace
