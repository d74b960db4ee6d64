// The tick table of a copied pool, against sums taken with unbounded integers.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "history/univ3_replay/tick_table.hpp"

namespace {

using namespace kelvara::univ3;
using namespace kelvara::history::univ3_replay;
using Int = boost::multiprecision::cpp_int;

PositionRow pos(std::int32_t lower, std::int32_t upper, U128 amount) {
    PositionRow r;
    r.tick_lower = lower;
    r.tick_upper = upper;
    r.lp_amount = amount;
    return r;
}

// Widens a U128 into an unbounded integer through its high and low 64-bit halves, so the reference
// sums never wrap.
Int as_int(U128 v) { return Int(static_cast<std::uint64_t>(v >> 64)) << 64 | Int(static_cast<std::uint64_t>(v)); }
// Negatives go through -(v + 1) so the most negative I128 is never negated: for v = -2^127 this
// widens 2^127 - 1 and maps it to -(2^127 - 1) - 1 = -2^127.
Int as_int(I128 v) { return v < 0 ? -as_int(static_cast<U128>(-(v + 1))) - 1 : as_int(static_cast<U128>(v)); }

struct Row {
    std::int32_t tick;
    Int gross;
    Int net;
};

// Converts loaded ticks to unbounded rows for exact comparison, checking on the way that each tick
// built from positions has zero fee growth on both sides.
std::vector<Row> rows(const std::vector<LoadedTick>& t) {
    std::vector<Row> out;
    for (const auto& r : t) {
        EXPECT_EQ(r.fee_growth_outside_0_x128, U256(0U));
        EXPECT_EQ(r.fee_growth_outside_1_x128, U256(0U));
        out.push_back({r.tick, as_int(r.liquidity_gross), as_int(r.liquidity_net)});
    }
    return out;
}

bool operator==(const Row& a, const Row& b) { return a.tick == b.tick && a.gross == b.gross && a.net == b.net; }

TEST(TickTable, NoPositions) {
    EXPECT_TRUE(ticks_from_positions({})->empty());
    EXPECT_EQ(*liquidity_at_tick(0, {}), 0);
}

// Active liquidity counts a position from its lower tick up to but not including its upper tick:
// 100 at -60, 150 at 0 and 59, only 50 at 60, none at 120.
TEST(TickTable, OverlappingRangesAndActiveLiquidity) {
    const std::vector<PositionRow> p{pos(-60, 60, 100), pos(0, 120, 50)};
    EXPECT_EQ(rows(*ticks_from_positions(p)),
              (std::vector<Row>{{-60, 100, 100}, {0, 50, 50}, {60, 100, -100}, {120, 50, -50}}));
    for (auto [tick, want] : std::vector<std::pair<int, int>>{{-61, 0}, {-60, 100}, {0, 150}, {59, 150}, {60, 50}, {120, 0}}) {
        EXPECT_EQ(*liquidity_at_tick(tick, p), static_cast<U128>(want)) << tick;
    }
}

TEST(TickTable, SharedBoundsAndDegenerateRanges) {
    // Upper bound of one position and lower bound of another with equal liquidity: net 0.
    EXPECT_EQ(rows(*ticks_from_positions(std::vector{pos(-10, 0, 5), pos(0, 10, 5)})),
              (std::vector<Row>{{-10, 5, 5}, {0, 10, 0}, {10, 5, -5}}));
    // lower = upper: both contributions on one tick; never active.
    const std::vector<PositionRow> same{pos(10, 10, 7)};
    // The equal bounds each add 7 to the gross of tick 10, giving 14, while their net
    // contributions +7 and -7 cancel.
    EXPECT_EQ(rows(*ticks_from_positions(same)), (std::vector<Row>{{10, 14, 0}}));
    EXPECT_EQ(*liquidity_at_tick(10, same), 0);
    // Zero liquidity still puts its ticks into the table.
    EXPECT_EQ(rows(*ticks_from_positions(std::vector{pos(-5, 5, 0)})), (std::vector<Row>{{-5, 0, 0}, {5, 0, 0}}));
    // The order of the positions does not matter.
    EXPECT_EQ(rows(*ticks_from_positions(std::vector{pos(0, 120, 50), pos(-60, 60, 100)})),
              rows(*ticks_from_positions(std::vector{pos(-60, 60, 100), pos(0, 120, 50)})));
}

// Gross is summed as U128 and net as I128, and either leaving its range is refused naming the
// tick. With half = 2^127: a lower bound of half puts net 2^127 at tick 0; two half - 1 positions
// meeting at tick 0 give gross 2^128 - 2 and net 0, and 2 more makes gross 2^128; upper nets
// -(2^127 - 1) - 1 reach exactly -2^127, and -2 goes below.
TEST(TickTable, SumsAreExactUpToTheBoundsAndRefusedBeyond) {
    const U128 half = U128{1} << 127;     // 2^127: beyond the net's positive range on its own
    const U128 max = ~U128{0};
    struct Case {
        const char* name;
        std::vector<PositionRow> positions;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases{
        {"net at the lower tick above 2^127 - 1", {pos(0, 10, half)}, "liquidity overflow at tick 0"},
        {"net exactly 2^127 - 1", {pos(0, 10, half - 1)}, nullptr},
        {"gross exactly 2^128 - 2, net 0", {pos(0, 10, half - 1), pos(-5, 0, half - 1)}, nullptr},
        {"gross above 2^128 - 1", {pos(0, 10, half - 1), pos(-5, 0, half - 1), pos(0, 10, 2)},
         "liquidity overflow at tick 0"},
        {"upper net down to -2^127", {pos(-1, 0, half - 1), pos(-2, 0, 1)}, nullptr},
        {"upper net below -2^127", {pos(-1, 0, half - 1), pos(-2, 0, 2)}, "liquidity overflow at tick 0"},
    };
    for (const auto& c : cases) {
        auto t = ticks_from_positions(c.positions);
        if (!c.error) {
            ASSERT_TRUE(t) << c.name << ": " << t.error().message();
            // Against unbounded sums.
            std::map<std::int32_t, std::pair<Int, Int>> want;
            for (const auto& p : c.positions) {
                want[p.tick_lower].first += as_int(p.lp_amount);
                want[p.tick_lower].second += as_int(p.lp_amount);
                want[p.tick_upper].first += as_int(p.lp_amount);
                want[p.tick_upper].second -= as_int(p.lp_amount);
            }
            std::vector<Row> expected;
            for (auto& [tick, gn] : want) expected.push_back({tick, gn.first, gn.second});
            EXPECT_EQ(rows(*t), expected) << c.name;
        } else {
            ASSERT_FALSE(t) << c.name;
            EXPECT_EQ(t.error().message(), c.error) << c.name;
        }
    }
    // At tick 3 both positions are active, so max + 1 overflows U128 and is refused naming tick 3;
    // with max - 1 the sum is exactly max.
    auto active = liquidity_at_tick(3, std::vector{pos(0, 10, max), pos(-5, 5, 1)});
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), "liquidity overflow at tick 3");
    EXPECT_EQ(*liquidity_at_tick(3, std::vector{pos(0, 10, max - 1), pos(-5, 5, 1)}), max);
}

}  // namespace
