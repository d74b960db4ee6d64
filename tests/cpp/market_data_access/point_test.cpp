/*
 * Tests BlockNumberOrTimestamp, a point that holds either a block number or an instant. point_str
 * gives a short form, and point_repr gives a constructor-like form with a Python-style datetime.
 * timestamp_from_unix_seconds accepts only seconds from kFirstConvertibleSecond to
 * kLastConvertibleSecond and otherwise returns an error text. same_point compares kind and value.
 * The file also checks the UTC text of instants and the exact decimal text of fee tiers.
 */
#include <gtest/gtest.h>

#include "market_data/access/point.hpp"
#include "market_data/access/answer_rows.hpp"

using kelvara::instant::Instant;

namespace {

// Here, not at file scope, where the C library's access() has the name.
namespace access = kelvara::market_data::access;

TEST(Point, TextForms) {
    // Giving a std::uint64_t selects the block-number alternative.
    const access::BlockNumberOrTimestamp block{std::uint64_t{17000000}};
    EXPECT_EQ(access::point_str(block), "BlockNumber(17000000)");
    EXPECT_EQ(access::point_repr(block), "BlockNumberOrTimestamp.block_number(17000000)");
    const access::BlockNumberOrTimestamp epoch{Instant::from_unix(0)};
    EXPECT_EQ(access::point_str(epoch), "Timestamp(1970-01-01 00:00:00 UTC)");
    EXPECT_EQ(access::point_repr(epoch),
              "BlockNumberOrTimestamp.timestamp(datetime.datetime(1970, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))");
    // -1 s plus 0.999 s is 0.001 s before the epoch; the text floors this to 23:59:59 of the
    // previous day.
    EXPECT_EQ(access::point_str(access::BlockNumberOrTimestamp{Instant::from_unix(-1, 999'000'000)}),
              "Timestamp(1969-12-31 23:59:59 UTC)");
    // The first convertible second is the start of year -262143, and the last is the end of year
    // +262142; point_str writes that late year with a leading plus sign.
    EXPECT_EQ(access::point_repr(access::BlockNumberOrTimestamp{Instant::from_unix(access::kFirstConvertibleSecond)}),
              "BlockNumberOrTimestamp.timestamp(datetime.datetime(-262143, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))");
    EXPECT_EQ(access::point_str(access::BlockNumberOrTimestamp{Instant::from_unix(access::kLastConvertibleSecond)}),
              "Timestamp(+262142-12-31 23:59:59 UTC)");
}

TEST(Point, UnixSecondsRange) {
    EXPECT_TRUE(access::timestamp_from_unix_seconds(access::kLastConvertibleSecond).has_value());
    EXPECT_TRUE(access::timestamp_from_unix_seconds(access::kFirstConvertibleSecond).has_value());
    // Values outside the convertible range are refused, with the number itself in the message.
    EXPECT_EQ(access::timestamp_from_unix_seconds(8210266876800).error(), "Cannot convert 8210266876800 to a datetime");
    EXPECT_EQ(access::timestamp_from_unix_seconds(-8334601228801).error(), "Cannot convert -8334601228801 to a datetime");
}

TEST(Point, EqualityByKindAndValue) {
    EXPECT_TRUE(access::same_point(access::BlockNumberOrTimestamp{std::uint64_t{5}}, access::BlockNumberOrTimestamp{std::uint64_t{5}}));
    // A block number and a timestamp never compare equal, even when both are zero, and timestamps
    // compare including their fraction.
    EXPECT_FALSE(access::same_point(access::BlockNumberOrTimestamp{std::uint64_t{0}}, access::BlockNumberOrTimestamp{Instant::from_unix(0)}));
    EXPECT_FALSE(access::same_point(access::BlockNumberOrTimestamp{Instant::from_unix(0, 250'000'000)},
                                access::BlockNumberOrTimestamp{Instant::from_unix(0)}));
}

TEST(UtcText, FractionOnlyWhenPresent) {
    // The fraction appears only when it is non-zero, with 3, 6 or 9 digits as the nanoseconds
    // need: 500 ms gives .500, 1000 ns gives .000001 and 1 ns gives .000000001.
    EXPECT_EQ(access::utc_text(Instant::from_unix(1620169800)), "2021-05-04 23:10:00 UTC");
    EXPECT_EQ(access::utc_text(Instant::from_unix(1620169800, 500'000'000)), "2021-05-04 23:10:00.500 UTC");
    EXPECT_EQ(access::utc_text(Instant::from_unix(0, 1000)), "1970-01-01 00:00:00.000001 UTC");
    EXPECT_EQ(access::utc_text(Instant::from_unix(0, 1)), "1970-01-01 00:00:00.000000001 UTC");
}

TEST(FeeTier, ExactDecimalText) {
    // Each fee is divided by 1,000,000 and written exactly with trailing zeros dropped: 3500 gives
    // 0.0035, 1500000 gives 1.5 and the largest uint32, 4294967295, gives 4294.967295.
    const std::pair<std::uint32_t, const char*> cases[] = {{3000, "0.003"}, {500, "0.0005"}, {100, "0.0001"},
                                                           {10000, "0.01"}, {3500, "0.0035"}, {1000000, "1"},
                                                           {1500000, "1.5"}, {0, "0"}, {4294967295u, "4294.967295"}};
    for (const auto& [fee, text] : cases) EXPECT_EQ(access::fee_tier_to_decimal(fee), text) << fee;
}

}  // namespace
