// Loss-versus-rebalancing: the closed form 0.25 × √P × L × σ² × T on a constant-volatility path,
// the integrated variance against its direct sum, the pool step over gaps and within one block,
// blocks that take no time, and positions leaving their range.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers.hpp"

using namespace metrics_test;

namespace {

constexpr double kYear = 31'536'000.0;
constexpr std::int64_t kDay = 86'400;
const TickRange kEverywhere{-887220, 887220};

// A swap hook call that only moves the price (no amount to replay).
void swap_to(UniswapV3MetricsCollector& c, const Clock& clock, std::uint64_t block, double price) {
    Tx tx(c);
    const U160 sqrt_price = sqrt_price_of(price);
    auto r = UniswapV3MetricsCollector::on_swap(
        tx.h, {I256(0), MIN_SQRT_RATIO + 1, true},
        {I256(0), I256(0), sqrt_price, c.last_liquidity, get_tick_at_sqrt_ratio(sqrt_price).value(), true}, clock,
        BlockNumber{block});
    ASSERT_TRUE(r) << r.error().message();
}

// A collector at price 1 at block 100 holding one position of liquidity 10^9 (1000 in whole-token
// scale, decimals 6 and 6) on `range`.
UniswapV3MetricsCollector with_position(const Clock& clock, const TickRange& range) {
    UniswapV3MetricsCollector c = make_collector(U160(Q96));
    Tx tx(c);
    const Position pool_position{1'000'000'000, {}, {}};
    const auto oracle = oracle_pricing_token1(1.0);
    EXPECT_TRUE(UniswapV3MetricsCollector::on_position_change(tx.h, LiquidityChange::Mint,
                                                              {range, 1'000'000'000, addr(1)}, &pool_position,
                                                              std::nullopt, clock, BlockNumber{100}, oracle));
    return c;
}

// The position's metrics with its LVR brought up to date.
PositionMetrics position(const UniswapV3MetricsCollector& c, const TickRange& range = kEverywhere) {
    PositionMetrics m = *metrics_of(c, addr(1), range);
    m.lvr = c.caught_up_lvr(range, m);
    return m;
}

}  // namespace

TEST(Univ3MetricsLvr, ConstantVolatilityPathMatchesTheClosedForm) {
    // Daily blocks; the price moves by +1 % and −1 % in turn, so every block's squared return per
    // year is σ² = 0.01² × 365. The estimate starts at that steady state.
    const Clock clock(kDay);
    const double r = 0.01;
    const double sigma2 = r * r * (kYear / static_cast<double>(kDay));
    UniswapV3MetricsCollector c = with_position(clock, kEverywhere);
    c.lvr.volatility = sigma2;
    c.lvr.current_vol_delta = sigma2;

    const int n = 200;
    double price = 1.0;
    std::vector<double> path = {1.0};  // the prices the pool recorded
    for (int k = 1; k <= n; ++k) {
        price *= k % 2 == 1 ? 1 + r : 1 - r;
        swap_to(c, clock, 100 + k, price);
        path.push_back(c.lvr.last_price);
    }
    const double dt = static_cast<double>(kDay) / kYear;
    double expected = 0.0;  // each block charged at the price it started with
    for (int k = 0; k < n; ++k) expected += 0.25 * std::sqrt(path[k]) * 1000.0 * sigma2 * dt;
    const double lvr = position(c).lvr.lvr;
    EXPECT_NEAR(lvr, expected, 1e-9 * expected);
    const double closed_form = 0.25 * std::sqrt(1.0) * 1000.0 * sigma2 * (n * dt);
    EXPECT_NEAR(lvr, closed_form, 0.01 * closed_form);
    EXPECT_NEAR(c.lvr.volatility, sigma2, 1e-9 * sigma2);

    // At the observation block the part not yet charged is added: one more day at the last price.
    const double observed = position_lvr_at(c, kEverywhere, position(c), clock, BlockNumber{100 + n});
    EXPECT_NEAR(observed, lvr + 0.25 * std::sqrt(path[n]) * 1000.0 * sigma2 * dt, 1e-9 * expected);
}

TEST(Univ3MetricsLvr, IntegratedVarianceWeightsTheVarianceRateByEachBlocksDuration) {
    // Blocks 10 to 14 last 12 s, 30 s, 0 s and 60 s.
    Clock clock;
    clock.at(10, 1000).at(11, 1012).at(12, 1042).at(13, 1042).at(14, 1102);
    const ProtocolLvr lvr{BlockNumber{10}, 4.0, 4.0, 0.5, 0.2};
    const double durations[] = {12, 30, 0, 60};
    for (std::uint64_t target = 10; target <= 13; ++target) {
        double expected = 0.0;
        double v = 0.94 * 0.2 + 0.5 * (1.0 - 0.94);
        for (std::uint64_t i = 0; i <= target - 10; ++i) {
            expected += durations[i] / kYear * v;
            v *= 0.94;
        }
        EXPECT_NEAR(lvr.integrated_variance(clock, BlockNumber{target}), expected, 1e-15) << "target " << target;
    }
    EXPECT_EQ((ProtocolLvr{BlockNumber{10}, 4.0, 4.0, 0.0, 0.0}).integrated_variance(clock, BlockNumber{14}), 0.0);

    // A position's pass at block 14 is charged up to the end of block 13, with its old liquidity;
    // a pass in the pool's own block only refreshes the liquidity.
    PositionLvr position{2.0, 0.0, 1.0};
    position.update(lvr, clock, BlockNumber{14}, 5.0);
    EXPECT_DOUBLE_EQ(position.lvr, 1.0 + 0.25 * std::sqrt(4.0) * 2.0 * lvr.integrated_variance(clock, BlockNumber{13}));
    EXPECT_EQ(position.active_liquidity, 5.0);
    const double charged = position.lvr;
    position.update(lvr, clock, BlockNumber{10}, 0.0);
    EXPECT_EQ(position.lvr, charged);
    EXPECT_EQ(position.active_liquidity, 0.0);
}

TEST(Univ3MetricsLvr, PoolStepFoldsEachBlockOnceAndDecaysOverGaps) {
    const Clock clock(12);
    ProtocolLvr lvr{BlockNumber{10}, 4.0, 3.0, 0.5, 0.2};
    // Five blocks later: the last squared return folded in, then four blocks of decay.
    lvr_time_step(lvr, clock, BlockNumber{15}, 4.4);
    EXPECT_DOUBLE_EQ(lvr.volatility, (0.94 * 0.2 + (1.0 - 0.94) * 0.5) * std::pow(0.94, 4));
    EXPECT_EQ(lvr.last_price_before, 4.0);
    EXPECT_EQ(lvr.last_price, 4.4);
    EXPECT_NEAR(lvr.current_vol_delta, 0.1 * 0.1 / (12 / kYear), 1e-12 * lvr.current_vol_delta);
    // A second action in the same block: the same base, the average untouched.
    const double volatility = lvr.volatility;
    lvr_time_step(lvr, clock, BlockNumber{15}, 3.6);
    EXPECT_EQ(lvr.volatility, volatility);
    EXPECT_EQ(lvr.last_price_before, 4.0);
    EXPECT_NEAR(lvr.current_vol_delta, 0.1 * 0.1 / (12 / kYear), 1e-12 * lvr.current_vol_delta);
    EXPECT_EQ(lvr.last_block, BlockNumber{15});
}

TEST(Univ3MetricsLvr, BlocksWithoutDurationAddNoVarianceAndSpoilNothing) {
    // Block 102 is produced in the same second as block 101; block 0 compares with itself.
    Clock clock(kDay);
    clock.at(102, clock.seconds_at(101));
    UniswapV3MetricsCollector c = with_position(clock, kEverywhere);
    swap_to(c, clock, 101, 1.01);
    const double after_101 = c.lvr.current_vol_delta;
    EXPECT_GT(after_101, 0.0);
    swap_to(c, clock, 102, 0.98);
    EXPECT_EQ(c.lvr.current_vol_delta, 0.0);
    swap_to(c, clock, 103, 0.99);
    swap_to(c, clock, 104, 1.0);
    for (double v : {c.lvr.volatility, c.lvr.current_vol_delta, position(c).lvr.lvr,
                     position_lvr_at(c, kEverywhere, position(c), clock, BlockNumber{110})}) {
        EXPECT_TRUE(std::isfinite(v)) << v;
    }
    EXPECT_GT(position(c).lvr.lvr, 0.0);

    ProtocolLvr at_zero{BlockNumber{0}, 1.0, 1.0, 0.0, 0.0};
    lvr_time_step(at_zero, clock, BlockNumber{0}, 1.5);
    EXPECT_EQ(at_zero.current_vol_delta, 0.0);
    EXPECT_EQ(at_zero.last_price, 1.5);
}

TEST(Univ3MetricsLvr, PositionsOutOfRangeAccumulateNothing) {
    const Clock clock(kDay);
    const TickRange narrow{-600, 600};
    UniswapV3MetricsCollector c = with_position(clock, narrow);
    c.lvr.volatility = c.lvr.current_vol_delta = 0.04;
    swap_to(c, clock, 101, 1.2);  // out of range: charged for block 100 with its liquidity, then nothing
    const double charged = position(c, narrow).lvr.lvr;
    EXPECT_GT(charged, 0.0);
    EXPECT_EQ(position(c, narrow).lvr.active_liquidity, 0.0);
    swap_to(c, clock, 102, 1.3);
    EXPECT_EQ(position(c, narrow).lvr.lvr, charged);
    EXPECT_EQ(position_lvr_at(c, narrow, position(c, narrow), clock, BlockNumber{105}), charged);
    swap_to(c, clock, 103, 1.0);  // back in range
    EXPECT_EQ(position(c, narrow).lvr.lvr, charged);
    EXPECT_NEAR(position(c, narrow).lvr.active_liquidity, 1000.0, 1e-9);
}
