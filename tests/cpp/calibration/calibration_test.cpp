// Calibration from price histories: the GBM record's edge values (whose digits depend on the order
// of the floating-point operations), the Hurst exponent's window rules, and the white-noise
// configuration with its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "calibration/calibration.hpp"

using namespace kelvara::calibration;
using kelvara::spot::CalibrationError;
using kelvara::types::TokenSymbolPair;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TokenSymbolPair eth_usdc() { return *TokenSymbolPair::from_str("ETH/USDC"); }

}  // namespace

TEST(LogReturns, SkipsPairsWithAPriceThatIsNotPositive) {
    const std::vector<double> prices = {1, 2, 0, 4, 8};
    EXPECT_EQ(log_returns(prices), (std::vector<double>{std::log(2.0), std::log(2.0)}));
    const std::vector<double> with_nan = {1, kNaN, 4, -1, 2, 6};
    EXPECT_EQ(log_returns(with_nan), (std::vector<double>{std::log(3.0)}));
    EXPECT_TRUE(log_returns(std::vector<double>{5}).empty());
    EXPECT_TRUE(log_returns({}).empty());
}

TEST(CalibrateGbm, ThreePricesGrowingByTenPercent) {
    const std::vector<double> prices = {100, 110, 121};
    const CalibrationParams p = calibrate_gbm(prices, 100);
    EXPECT_EQ(p.annualization_factor, 26280.0);
    EXPECT_EQ(p.num_observations, 2u);
    EXPECT_DOUBLE_EQ(p.drift_per_obs, std::log(1.1));
    EXPECT_EQ(p.volatility_per_obs, 0.0);
    EXPECT_EQ(p.volatility_annual, 0.0);
    EXPECT_EQ(p.drift_annual, p.drift_per_obs * 26280.0);
    EXPECT_TRUE(std::isnan(p.skewness));
    EXPECT_TRUE(std::isnan(p.kurtosis));
    EXPECT_TRUE(std::isnan(p.jarque_bera));
    EXPECT_FALSE(p.is_normal);
    EXPECT_EQ(p.hurst_exponent, 0.5);
    EXPECT_EQ(p.historical_return_pct, 20.999999999999996);
    EXPECT_EQ(p.historical_max_dd_pct, 0.0);
    EXPECT_TRUE(std::isnan(p.historical_sharpe));  // two equal simple returns
    EXPECT_EQ(p.first_price, 100.0);
    EXPECT_EQ(p.last_price, 121.0);
}

TEST(CalibrateGbm, OnePriceAndNoPrice) {
    const CalibrationParams one = calibrate_gbm(std::vector<double>{42.5}, 100);
    for (double moment : {one.drift_per_obs, one.volatility_per_obs, one.skewness, one.kurtosis, one.jarque_bera,
                          one.volatility_annual, one.drift_annual}) {
        EXPECT_TRUE(std::isnan(moment));
    }
    EXPECT_EQ(one.num_observations, 0u);
    EXPECT_EQ(one.historical_return_pct, 0.0);
    EXPECT_EQ(one.historical_sharpe, 0.0);
    EXPECT_EQ(one.first_price, 42.5);
    EXPECT_EQ(one.last_price, 42.5);
    EXPECT_EQ(one.hurst_exponent, 0.5);

    const CalibrationParams none = calibrate_gbm({}, 100);
    EXPECT_EQ(none.first_price, 0.0);
    EXPECT_EQ(none.last_price, 0.0);
    EXPECT_EQ(none.historical_max_dd_pct, 0.0);
    EXPECT_EQ(none.historical_return_pct, 0.0);
    EXPECT_EQ(none.historical_sharpe, 0.0);
    EXPECT_EQ(none.num_observations, 0u);
    EXPECT_FALSE(none.is_normal);
}

TEST(CalibrateGbm, DrawdownReturnAndAnnualisation) {
    const std::vector<double> prices = {10, 5, 12};
    const CalibrationParams p = calibrate_gbm(prices, 0);
    EXPECT_EQ(p.historical_max_dd_pct, 50.0);
    EXPECT_TRUE(std::isinf(p.annualization_factor));  // an interval of 0 is no error
    EXPECT_EQ(calibrate_gbm(prices, 100, 0.0).annualization_factor, 0.0);
    // A first price that is not positive gives no return; the drawdown waits for a positive peak.
    const CalibrationParams q = calibrate_gbm(std::vector<double>{0, 4, 2}, 1, 1.0);
    EXPECT_EQ(q.historical_return_pct, 0.0);
    EXPECT_EQ(q.historical_max_dd_pct, 50.0);
}

TEST(HurstExponent, WindowRules) {
    std::vector<double> returns;
    for (int i = 0; i < 21; ++i) returns.push_back(std::sin(i * 1.7) * 0.01 + (i % 3) * 0.002);
    // 20 returns: only the window 10 is smaller than 20.
    EXPECT_EQ(hurst_exponent(std::span(returns).first(20)), 0.5);
    EXPECT_EQ(hurst_exponent(std::span(returns).first(19)), 0.5);
    // 21 returns: the windows 10 and 20 give two points.
    const double h = hurst_exponent(returns);
    EXPECT_NE(h, 0.5);
    EXPECT_GE(h, 0.0);
    EXPECT_LE(h, 1.0);
    // No chunk of a constant series has a positive variance, also when the chunk's mean is not the
    // constant exactly (ten 0.01s add up to 0.09999999999999999).
    EXPECT_EQ(hurst_exponent(std::vector<double>(500, 0.5)), 0.5);
    EXPECT_EQ(hurst_exponent(std::vector<double>(500, 0.01)), 0.5);
    EXPECT_EQ(hurst_exponent(std::vector<double>(500, std::log(1.1))), 0.5);
}

TEST(HurstExponent, ClampedToTheUnitInterval) {
    // Two steps up, two down: the cumulative range of a chunk hardly grows with its length while its
    // deviation stays, so the fitted slope is negative.
    std::vector<double> updown;
    for (int i = 0; i < 400; ++i) updown.push_back(i % 4 < 2 ? 1.0 : -1.0);
    EXPECT_EQ(hurst_exponent(updown), 0.0);
    // A linear trend inside each chunk grows its range with the window faster than √w.
    std::vector<double> trend;
    for (int i = 0; i < 400; ++i) trend.push_back(static_cast<double>(i * i));
    const double h = hurst_exponent(trend);
    EXPECT_GT(h, 0.9);
    EXPECT_LE(h, 1.0);
}

TEST(JarqueBera, Statistic) {
    EXPECT_EQ(jarque_bera(100, 0.0, 0.0), 0.0);
    EXPECT_EQ(jarque_bera(6, 1.0, 2.0), 2.0);
    EXPECT_EQ(jarque_bera(0, 1.0, 2.0), 0.0);
    EXPECT_TRUE(std::isnan(jarque_bera(10, kNaN, 0.0)));
}

TEST(CalibrateWgn, LevelAndAnnualisedVolatilityOfDailyReturns) {
    auto flat = calibrate_wgn(eth_usdc(), std::vector<double>{5.0, 5.0, 5.0});
    ASSERT_TRUE(flat) << flat.error().message();
    EXPECT_EQ(flat->pair, eth_usdc());
    EXPECT_EQ(flat->s0, 5.0);
    EXPECT_EQ(flat->mean, 5.0);
    EXPECT_EQ(flat->vol, 0.0);

    const std::vector<double> values = {100, 110, 99, 105};
    auto moving = calibrate_wgn(eth_usdc(), values);
    ASSERT_TRUE(moving) << moving.error().message();
    const double r[] = {0.1, 99.0 / 110.0 - 1.0, 105.0 / 99.0 - 1.0};
    const double m = (r[0] + r[1] + r[2]) / 3.0;
    const double sd = std::sqrt(((r[0] - m) * (r[0] - m) + (r[1] - m) * (r[1] - m) + (r[2] - m) * (r[2] - m)) / 2.0);
    EXPECT_NEAR(moving->vol, sd / std::sqrt(86400.0 / 31536000.0), 1e-12);
    EXPECT_EQ(moving->s0, 100.0);
    EXPECT_EQ(moving->mean, 100.0);
}

TEST(CalibrateWgn, Failures) {
    // One value: the series has no sampling step, which the statistics library refuses.
    auto one = calibrate_wgn(eth_usdc(), std::vector<double>{5.0});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), CalibrationError::Kind::MetricsError);
    EXPECT_EQ(one.error().message(), "MetricsError: Incompatible sampling");
    // No value: nothing to start from.
    auto none = calibrate_wgn(eth_usdc(), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "CalibrationError: no volatility computed");
}

TEST(CalibrateWgn, TwoValuesGiveANaNAmplitude) {
    // One return has no sample deviation: the record carries NaN and the level.
    auto two = calibrate_wgn(eth_usdc(), std::vector<double>{5.0, 6.0});
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->s0, 5.0);
    EXPECT_EQ(two->mean, 5.0);
    EXPECT_TRUE(std::isnan(two->vol));
}

TEST(CalibrationParams, Text) {
    CalibrationParams p;
    p.drift_annual = 0.1;
    p.volatility_annual = 0.25;
    p.hurst_exponent = 0.5;
    p.num_observations = 99;
    EXPECT_EQ(to_string(p), "CalibrationParams(drift=0.1000, vol=0.2500, hurst=0.500, is_normal=false, n=99)");
    p.drift_annual = kNaN;
    p.volatility_annual = std::numeric_limits<double>::infinity();
    p.hurst_exponent = -std::numeric_limits<double>::infinity();
    p.is_normal = true;
    EXPECT_EQ(to_string(p), "CalibrationParams(drift=NaN, vol=inf, hurst=-inf, is_normal=true, n=99)");
}
