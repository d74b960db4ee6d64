// The typed queries' texts and checks, and the engine's market-data sources without any service:
// bounds of two kinds, a configuration without `grpc`, block order and exchange-rate stamping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "history/sources/market_data_sources.hpp"

namespace {

namespace queries = kelvara::market_data::queries;
namespace st = kelvara::history::sources;
using kelvara::types::BlockInfo;
using kelvara::instant::Instant;

// Builds an instant from Unix seconds plus an optional nanosecond part.
Instant at(std::int64_t s, std::uint32_t nanos = 0) { return Instant::from_unix(s, nanos); }

// Uses default cache settings and a default DataSource shared as const; the default has no gRPC
// section, which produces the "configuration missing" errors below.
queries::TarvixDataSource context(kelvara::market_data::data_source::DataSource source = {}) {
    return queries::TarvixDataSource(kelvara::market_data::query_cache::CacheSettings{},
                                std::make_shared<const kelvara::market_data::data_source::DataSource>(std::move(source)));
}

// The fraction is written with 3, 6 or 9 digits, whichever is needed: 500 ms gives .500, 1000 ns
// gives .000001, and 1 ns gives .000000001. Whole seconds get no fraction. A timestamp bound is
// written in ISO form with Z, yet the end of a timestamp interval is written in the plain UTC
// form.
TEST(MarketQueryTexts, InstantsBoundsAndArguments) {
    EXPECT_EQ(queries::plain_utc_text(at(1609459200)), "2021-01-01 00:00:00 UTC");
    EXPECT_EQ(queries::plain_utc_text(at(1609459200, 500'000'000)), "2021-01-01 00:00:00.500 UTC");
    EXPECT_EQ(queries::plain_utc_text(at(1609459200, 1'000)), "2021-01-01 00:00:00.000001 UTC");
    EXPECT_EQ(queries::plain_utc_text(at(1609459200, 1)), "2021-01-01 00:00:00.000000001 UTC");
    EXPECT_EQ(queries::bound_text(std::uint64_t{99}), "BlockNumber(99)");
    EXPECT_EQ(queries::bound_text(at(1609459200, 250'000'000)), "Timestamp(2021-01-01T00:00:00.250Z)");
    EXPECT_EQ(queries::blocks_by_number_args(queries::BlockchainId::Ethereum, 99, 200),
              "blockchain = Ethereum, begin = 99, end = Some(200)");
    EXPECT_EQ(queries::blocks_by_timestamp_args(queries::BlockchainId::Ethereum, at(1609459200), at(1609545600)),
              "blockchain = Ethereum, begin = Timestamp(2021-01-01T00:00:00Z), end = Some(2021-01-02 00:00:00 UTC)");
    EXPECT_EQ(queries::block_before_timestamp_args(queries::BlockchainId::Ethereum, at(1609459200)),
              "blockchain = Ethereum, at = Timestamp(2021-01-01T00:00:00Z)");
    EXPECT_EQ(queries::no_block_before_timestamp_error(at(1609459200, 500'000'000)).message(),
              "No block found before timestamp 2021-01-01 00:00:00.500 UTC");
}

TEST(MarketQueryTexts, Descriptors) {
    // A 40-digit hex address is recognized regardless of case and written back in lower case.
    auto upper = queries::parse_token_descriptor("0xC02AAA39B223FE8D0A0E5C4F27EAD9083C756CC2");
    ASSERT_TRUE(upper && upper->is_address());
    EXPECT_EQ(queries::descriptor_text(*upper), "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
    // "0xabc" is too short, and the last text ends in a non-hex 'Z', so all three are taken as
    // symbols and written back unchanged.
    for (const char* symbol : {"0xabc", "WETH", "0x" "c02aaa39b223fe8d0a0e5c4f27ead9083c756cZ"}) {
        auto d = queries::parse_token_descriptor(symbol);
        ASSERT_TRUE(d) << symbol;
        EXPECT_FALSE(d->is_address());
        EXPECT_EQ(queries::descriptor_text(*d), symbol);
    }
    // Both the empty text and a slash-separated pair are refused with the same message.
    for (const char* bad : {"", "A/B"}) {
        EXPECT_EQ(queries::parse_token_descriptor(bad).error().message(),
                  "invalid token descriptor: must be an Ethereum address or a valid token symbol");
    }
    // The match is case-sensitive: "ETHEREUM" is refused even though Ethereum exists.
    EXPECT_EQ(queries::parse_blockchain_id("ETHEREUM").error().message(), "Cannot convert string 'ETHEREUM' into Blockchain id");
}

TEST(MarketSources, BoundsOfTwoKindsAndMissingGrpc) {
    // A number paired with a timestamp is refused in either order, before any configuration check.
    const auto ctx = context();
    const std::string mismatch =
        "Mismatched block interval bounds: start and end must be the same type (both BlockNumber or both Timestamp)";
    EXPECT_EQ(st::fetch_blocks_from_interval(ctx, std::uint64_t{1}, kelvara::types::BlockNumberOrTimestamp(at(5)))
                  .error()
                  .message(),
              mismatch);
    EXPECT_EQ(st::fetch_blocks_from_interval(ctx, at(5), kelvara::types::BlockNumberOrTimestamp(std::uint64_t{9}))
                  .error()
                  .message(),
              mismatch);
    // The configuration is checked before the order of the bounds.
    EXPECT_EQ(st::fetch_blocks_from_interval(ctx, std::uint64_t{9}, kelvara::types::BlockNumberOrTimestamp(std::uint64_t{1}))
                  .error()
                  .message(),
              "Generic error: gRPC configuration missing");
    // Token and pool lookups also need the gRPC configuration and fail the same way.
    EXPECT_EQ(st::token_info(ctx, queries::BlockchainId::Ethereum, queries::TokenDescriptor::symbol("WETH")).error().message(),
              "Generic error: gRPC configuration missing");
    EXPECT_EQ(st::fetch_pair_pool_info(ctx, {kelvara::types::TokenSymbol::known("WETH"),
                                             kelvara::types::TokenSymbol::known("USDC")})
                  .error()
                  .message(),
              "Generic error: gRPC configuration missing");
}

TEST(MarketSources, BlockOrder) {
    // Equal timestamps are accepted, but block numbers must rise by exactly one.
    const std::vector<BlockInfo> good{{5, at(100)}, {6, at(100)}, {7, at(130)}};
    EXPECT_TRUE(queries::check_block_order(good));
    // The jump from 6 to 9 names the missing range 7 to 8; at(130) prints as 00:02:10.
    const std::vector<BlockInfo> gap{{5, at(100)}, {6, at(100)}, {9, at(130)}};
    EXPECT_EQ(queries::check_block_order(gap).error().message(),
              "Blocks missing: block 9 (1970-01-01T00:02:10Z) follows block 6 (1970-01-01T00:01:40Z), without blocks 7 to 8");
    // An empty list passes.
    EXPECT_TRUE(queries::check_block_order(std::vector<BlockInfo>{}));
    // A repeated number counts as out of order even though time moves forward.
    const std::vector<BlockInfo> repeated{{5, at(100)}, {5, at(112)}};
    EXPECT_EQ(queries::check_block_order(repeated).error().message(),
              "Blocks out of order: block 5 (1970-01-01T00:01:52Z) follows block 5 (1970-01-01T00:01:40Z)");
    // Consecutive numbers still fail when the time goes backward.
    const std::vector<BlockInfo> back_in_time{{5, at(100)}, {6, at(99)}};
    EXPECT_FALSE(queries::check_block_order(back_in_time));
}

TEST(MarketSources, ExchangeRatesTakeTheirBlocksTimes) {
    // Rows hold an empty first field, a block number and a rate. Each row takes the time of its
    // own block, rows need not be sorted, and two rows may share block 7.
    std::vector<queries::UniswapV3PoolExchangeRateRowData> rows{{{}, 7, 1.5}, {{}, 5, 2.5}, {{}, 7, 3.0}};
    const std::vector<BlockInfo> blocks{{5, at(60)}, {6, at(72)}, {7, at(84)}};
    ASSERT_TRUE(queries::stamp_exchange_rates(rows, blocks));
    EXPECT_EQ(rows[0].timestamp, at(84));
    EXPECT_EQ(rows[1].timestamp, at(60));
    EXPECT_EQ(rows[2].timestamp, at(84));
    // Block 8 is absent from the block list, so stamping fails.
    rows.push_back({{}, 8, 1.0});
    EXPECT_EQ(queries::stamp_exchange_rates(rows, blocks).error().message(),
              "No block found for the exchange rate at block 8");
}

TEST(MarketSources, IndicesByTime) {
    // The sort is stable: the half-second time comes first, and the two at(2) entries keep their
    // order, index 0 before index 2.
    const std::vector<Instant> times{at(2), at(1), at(2), at(0, 500'000'000)};
    const auto order = queries::sort_indices_by_timestamp(times);
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 0, 2}));
    const std::vector<double> rates{20.0, 10.0, 21.0, 5.0};
    // Picks rates[3], rates[1], rates[0] and rates[2], following the sorted order.
    EXPECT_EQ(queries::gather_by_index<double>(order, rates), (std::vector<double>{5.0, 10.0, 20.0, 21.0}));
}

}  // namespace
