/*
 * Tests two derived calls. choose_pool scans token-pair pool rows and returns the index of the row
 * whose symbols match the requested pair, in either token order, and whose value locked is
 * largest. rates_at maps each query time to the rate in force at that time. When no row qualifies,
 * choose_pool returns an error text. rates_at orders its rows stably by time and answers NaN when
 * it has no rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "market_data/access/calls.hpp"

namespace calls = kelvara::market_data::access::calls;
namespace rows = kelvara::market_data::rows;
using kelvara::types::EthAddr;
using kelvara::instant::Instant;

namespace {

// Address with only its last byte set, so addr(0xA) and addr(0xB) are distinct token and pool
// addresses.
EthAddr addr(std::uint8_t b) {
    EthAddr::Bytes bytes{};
    bytes[19] = b;
    return EthAddr(bytes);
}

// Builds one pool row; a null symbol leaves that field at its default, and choose_pool does not
// count such a row as a match.
rows::UniswapV3TokenPairPoolsRowData pool(std::uint8_t id, EthAddr t0, const char* s0, EthAddr t1, const char* s1, double tvl) {
    rows::UniswapV3TokenPairPoolsRowData row;
    row.pool_address = addr(id);
    row.token0_address = t0;
    row.token1_address = t1;
    if (s0) row.token0_symbol = s0;
    if (s1) row.token1_symbol = s1;
    row.total_value_locked_usd = tvl;
    return row;
}

TEST(ChoosePool, LargestValueLastAmongEqualsEitherOrder) {
    const EthAddr a = addr(0xA), b = addr(0xB);
    const std::vector<rows::UniswapV3TokenPairPoolsRowData> rows{
        pool(1, a, "A", b, "B", 10.0),
        pool(2, b, "B", a, "A", 30.0),       // the pair the other way round
        pool(3, a, "A", b, "B", 30.0),       // equal to the largest: the later one wins
        pool(4, a, "a", b, "B", 99.0),       // symbol differs by case: not kept
        pool(5, a, "A", b, nullptr, 99.0),   // no symbol: never kept
        pool(6, a, "A", b, "B", std::nan("")),
    };
    // Indices 1 and 2 tie at value 30, one with the tokens reversed, and the later index 2 wins.
    // The rows with symbol 'a' or no symbol are skipped despite their value of 99, and the NaN row
    // is skipped. Both argument orders give 2.
    EXPECT_EQ(calls::choose_pool(rows, "A", "B", a, b).value(), 2u);
    EXPECT_EQ(calls::choose_pool(rows, "B", "A", b, a).value(), 2u);
}

TEST(ChoosePool, NothingValid) {
    const EthAddr a = addr(0xA), b = addr(0xB);
    const std::vector<rows::UniswapV3TokenPairPoolsRowData> rows{pool(1, a, "A", b, "B", std::nan(""))};
    // A NaN value disqualifies the only row, giving the same error text as an empty list.
    EXPECT_EQ(calls::choose_pool(rows, "A", "B", a, b).error(), "No valid pools found for the given token pair");
    EXPECT_EQ(calls::choose_pool({}, "A", "B", a, b).error(), "No valid pools found for the given token pair");
    const std::vector<rows::UniswapV3TokenPairPoolsRowData> inf{pool(1, a, "A", b, "B", std::numeric_limits<double>::infinity())};
    // Infinity counts as a valid value, so the single row is chosen at index 0.
    EXPECT_EQ(calls::choose_pool(inf, "A", "B", a, b).value(), 0u);
}

Instant at(std::int64_t s) { return Instant::from_unix(s); }

TEST(RatesAt, RateInForceAtEachTime) {
    // Two rows share time 20; the later one's rate, 2.5, is the one in force from 20 onward.
    const std::vector<Instant> times{at(10), at(20), at(20), at(30)};
    const std::vector<double> rates{1.0, 2.0, 2.5, 3.0};
    // Each query takes the rate of the last row at or before it: 15 gets 1.0 from time 10, 25 gets
    // 2.5 and 40 gets 3.0. Time 5, before the first row, still takes the first rate 1.0. Queries
    // need not be sorted, as the trailing 10 shows.
    const auto got = calls::rates_at(times, rates, {at(5), at(10), at(15), at(20), at(25), at(40), at(10)});
    EXPECT_EQ(got, (std::vector<double>{1.0, 1.0, 1.0, 2.5, 2.5, 3.0, 1.0}));
}

TEST(RatesAt, RowsOutOfOrderAreSortedStably) {
    const std::vector<Instant> times{at(30), at(20), at(10), at(20)};
    const std::vector<double> rates{3.0, 2.0, 1.0, 2.5};
    // After a stable sort by time, the two rows at 20 keep their input order (2.0, then 2.5), so
    // 20 and 29 read 2.5, and 9, before every row, reads the earliest rate 1.0.
    EXPECT_EQ(calls::rates_at(times, rates, {at(20), at(29), at(9)}), (std::vector<double>{2.5, 2.5, 1.0}));
}

TEST(RatesAt, NoRowsGiveNaN) {
    const auto got = calls::rates_at({}, {}, {at(1), at(2)});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
    // An empty list of query times gives an empty result even when rows exist.
    EXPECT_TRUE(calls::rates_at({at(1)}, {1.0}, {}).empty());
}

}  // namespace
