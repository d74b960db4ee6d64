#include <gtest/gtest.h>

#include "market_data/access/point.hpp"
#include "market_data/access/rows.hpp"

namespace da = kelvara::tarvix::data_access;
using kelvara::instant::Instant;

namespace {

TEST(Point, TextForms) {
    const da::BlockNumberOrTimestamp block{std::uint64_t{17000000}};
    EXPECT_EQ(da::point_str(block), "BlockNumber(17000000)");
    EXPECT_EQ(da::point_repr(block), "BlockNumberOrTimestamp.block_number(17000000)");
    const da::BlockNumberOrTimestamp epoch{Instant::from_unix(0)};
    EXPECT_EQ(da::point_str(epoch), "Timestamp(1970-01-01 00:00:00 UTC)");
    EXPECT_EQ(da::point_repr(epoch),
              "BlockNumberOrTimestamp.timestamp(datetime.datetime(1970, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))");
    EXPECT_EQ(da::point_str(da::BlockNumberOrTimestamp{Instant::from_unix(-1, 999'000'000)}),
              "Timestamp(1969-12-31 23:59:59 UTC)");
    EXPECT_EQ(da::point_repr(da::BlockNumberOrTimestamp{Instant::from_unix(da::kFirstConvertibleSecond)}),
              "BlockNumberOrTimestamp.timestamp(datetime.datetime(-262143, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))");
    EXPECT_EQ(da::point_str(da::BlockNumberOrTimestamp{Instant::from_unix(da::kLastConvertibleSecond)}),
              "Timestamp(+262142-12-31 23:59:59 UTC)");
}

TEST(Point, UnixSecondsRange) {
    EXPECT_TRUE(da::timestamp_from_unix_seconds(da::kLastConvertibleSecond).has_value());
    EXPECT_TRUE(da::timestamp_from_unix_seconds(da::kFirstConvertibleSecond).has_value());
    EXPECT_EQ(da::timestamp_from_unix_seconds(8210266876800).error(), "Cannot convert 8210266876800 to a datetime");
    EXPECT_EQ(da::timestamp_from_unix_seconds(-8334601228801).error(), "Cannot convert -8334601228801 to a datetime");
}

TEST(Point, EqualityByKindAndValue) {
    EXPECT_TRUE(da::same_point(da::BlockNumberOrTimestamp{std::uint64_t{5}}, da::BlockNumberOrTimestamp{std::uint64_t{5}}));
    EXPECT_FALSE(da::same_point(da::BlockNumberOrTimestamp{std::uint64_t{0}}, da::BlockNumberOrTimestamp{Instant::from_unix(0)}));
    EXPECT_FALSE(da::same_point(da::BlockNumberOrTimestamp{Instant::from_unix(0, 250'000'000)},
                                da::BlockNumberOrTimestamp{Instant::from_unix(0)}));
}

TEST(UtcText, FractionOnlyWhenPresent) {
    EXPECT_EQ(da::utc_text(Instant::from_unix(1620169800)), "2021-05-04 23:10:00 UTC");
    EXPECT_EQ(da::utc_text(Instant::from_unix(1620169800, 500'000'000)), "2021-05-04 23:10:00.500 UTC");
    EXPECT_EQ(da::utc_text(Instant::from_unix(0, 1000)), "1970-01-01 00:00:00.000001 UTC");
    EXPECT_EQ(da::utc_text(Instant::from_unix(0, 1)), "1970-01-01 00:00:00.000000001 UTC");
}

TEST(FeeTier, ExactDecimalText) {
    const std::pair<std::uint32_t, const char*> cases[] = {{3000, "0.003"}, {500, "0.0005"}, {100, "0.0001"},
                                                           {10000, "0.01"}, {3500, "0.0035"}, {1000000, "1"},
                                                           {1500000, "1.5"}, {0, "0"}, {4294967295u, "4294.967295"}};
    for (const auto& [fee, text] : cases) EXPECT_EQ(da::fee_tier_to_decimal(fee), text) << fee;
}

}  // namespace
