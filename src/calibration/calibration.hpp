// Calibration of price processes from a price history: the parameters of a geometric Brownian
// motion with the moments and diagnostics of its log returns, and a white-Gaussian-noise
// configuration from daily values.
//
// Everything but `calibrate_wgn` is a pure computation that never fails: degenerate inputs give
// NaN statistics or the fixed defaults each field states.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "simulator/spot/calibration_error.hpp"
#include "simulator/spot/stochastic.hpp"
#include "simulator_types/token_symbol.hpp"

namespace kelvara::calibration {

using Values = std::span<const double>;

// One block every 12 seconds over a year of 365 days.
inline constexpr double kDefaultBlocksPerYear = 2628000.0;
// The 5 % critical value of the chi-squared distribution with two degrees of freedom.
inline constexpr double kJarqueBeraNormalLimit = 5.991;

// The result of `calibrate_gbm`; r is the list of log returns of the prices.
struct CalibrationParams {
    double drift_annual = 0.0;        // 0.5 volatility_annual² + drift_per_obs · annualization_factor
    double volatility_annual = 0.0;   // volatility_per_obs · √annualization_factor
    double drift_per_obs = 0.0;       // mean of r
    double volatility_per_obs = 0.0;  // sample standard deviation of r
    double skewness = 0.0;            // sample skewness of r
    double kurtosis = 0.0;            // sample excess kurtosis of r
    double hurst_exponent = 0.0;      // of r
    double jarque_bera = 0.0;         // of r
    double last_price = 0.0;          // 0.0 without prices
    double first_price = 0.0;         // 0.0 without prices
    std::uint64_t num_observations = 0;  // the length of r
    double annualization_factor = 0.0;   // blocks_per_year / observe_interval
    double historical_return_pct = 0.0;  // over the whole series
    double historical_max_dd_pct = 0.0;  // largest drawdown of the prices
    double historical_sharpe = 0.0;      // Sharpe ratio of the simple returns, annualised
    bool is_normal = false;              // jarque_bera < 5.991
};

// ln(b / a) for each pair of consecutive prices whose two prices are both positive.
std::vector<double> log_returns(Values prices);
// The same into `out` (prices.size() - 1 elements, none for fewer than two prices); returns how
// many were written.
std::size_t log_returns(Values prices, std::span<double> out);

// GBM parameters of prices observed every `observe_interval` blocks (an interval of 0 gives an
// infinite annualisation factor).
CalibrationParams calibrate_gbm(Values prices, std::uint64_t observe_interval,
                                double blocks_per_year = kDefaultBlocksPerYear);

// Rescaled-range estimate over windows of 10, 20, 40, 80 and 160 returns, clamped to [0, 1]
// (NaN stays NaN); 0.5 when fewer than 20 returns or fewer than two windows make it impossible.
double hurst_exponent(Values returns);

// (kurtosis² / 4 + skewness²) · n / 6.
double jarque_bera(std::uint64_t n, double skewness, double kurtosis);

// A white-noise configuration from daily values: level and start value the first value, noise
// amplitude the annualised volatility of the daily simple returns. Fails with MetricsError when the
// statistics library refuses the series (a single value has no sampling step), CalibrationError
// "no volatility computed" when there is no value, and the configuration's own check otherwise.
std::expected<spot::WGNProcessConfigCalibrated, spot::CalibrationError> calibrate_wgn(types::TokenSymbolPair pair,
                                                                                  Values values);

// "CalibrationParams(drift=…, vol=…, hurst=…, is_normal=…, n=…)".
std::string to_string(const CalibrationParams& params);

}  // namespace kelvara::calibration
