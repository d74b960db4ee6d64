// Portfolio, Monte Carlo and distribution statistics over plain sequences of doubles.
//
// Every function is pure and never fails: an undefined result is NaN or 0 as each one states.
// Shared definitions: a sum runs from the first element to the last starting from -0.0; the mean
// of an empty sequence is NaN; sample variances divide by n - 1 and are NaN below two elements;
// drawdowns are taken on prices (levels), returns are simple periodic returns; nothing is
// annualised unless its name says so. Sorting uses the IEEE 754 total order.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kelvara::statistics::static_api {

using Values = std::span<const double>;

// Every function giving a sequence has a second form writing it into `out`, which the caller sizes
// as each states; the first form returns the same values in a vector.

// --- returns and moments ---
std::vector<double> returns(Values prices);
// out: prices.size() - 1 elements (none for fewer than two prices); returns how many were written.
std::size_t returns(Values prices, std::span<double> out);
double mean(Values values);
double volatility(Values returns);
double sample_std(Values values);
double skewness(Values returns);
double kurtosis(Values returns);

// --- risk-adjusted ratios ---
double sharpe_ratio(Values returns, double rfr);
double sortino_ratio(Values returns, double rfr);
double annualized_return(Values returns, double periods_per_year);
double calmar_ratio(Values returns, double periods_per_year);
double omega_ratio(Values returns, double threshold);
double pain_ratio(Values prices, double rfr);
double ulcer_index(Values prices);
double max_drawdown(Values prices);
double last_drawdown(Values prices);
double recovery_factor(Values prices);
double profit_factor(Values returns);
double win_rate(Values returns);

// --- tail risk ---
double value_at_risk(Values returns, double confidence);
double cvar(Values returns, double confidence);

// --- relative to a benchmark; the pairwise statistics (tracking error, information ratio, beta,
// Treynor, correlation, capture ratios) use the first m = min(len a, len b) elements of both ---
double excess_return(Values returns, Values benchmark);
double tracking_error(Values returns, Values benchmark);
double information_ratio(Values returns, Values benchmark);
double beta(Values returns, Values benchmark);
double treynor_ratio(Values returns, Values benchmark, double rfr);
double correlation(Values a, Values b);
double upside_capture(Values returns, Values benchmark);
double downside_capture(Values returns, Values benchmark);

// --- Monte Carlo samples ---
double prob_above(Values values, double threshold);
double prob_below(Values values, double threshold);
std::vector<double> moment_match(Values values, double target_mean, double target_std);
// out: values.size() elements.
void moment_match(Values values, double target_mean, double target_std, std::span<double> out);
std::vector<double> running_mean(Values values);
// out: values.size() elements.
void running_mean(Values values, std::span<double> out);
// Each prefix recomputed from scratch (quadratic): the k-th element is s_k / sqrt(k).
std::vector<double> running_stderr(Values values);
// out: values.size() elements.
void running_stderr(Values values, std::span<double> out);
double standard_error(Values values);
std::pair<double, double> confidence_interval_95(Values values);
double effective_sample_size(Values values);

struct AntitheticEstimate {
    std::vector<double> averaged_values;
    double variance_reduction_pct = 0.0;
};
AntitheticEstimate antithetic_estimator(Values normal, Values antithetic);
// averaged: min(normal.size(), antithetic.size()) elements; returns the variance reduction.
double antithetic_estimator(Values normal, Values antithetic, std::span<double> averaged);

struct ControlVariateAdjustment {
    std::vector<double> adjusted_values;
    double beta = 0.0;
    double r_squared = 0.0;
};
ControlVariateAdjustment control_variate_adjust(Values target, Values control, double expected_control);
struct ControlVariateFit {
    std::size_t count = 0;  // adjusted values written
    double beta = 0.0;
    double r_squared = 0.0;
};
// adjusted: target.size() elements, of which the first `count` are written.
ControlVariateFit control_variate_adjust(Values target, Values control, double expected_control,
                                         std::span<double> adjusted);

// Abramowitz and Stegun 26.2.23 (absolute error below 4.5e-4).
double normal_quantile(double p);
double cornish_fisher_z(double z_normal, double skewness, double kurtosis);
double cornish_fisher_var(double confidence, double mean, double std, double skewness, double kurtosis);
// Linear interpolation over an already ascending sequence.
double quantile(Values sorted, double p);

// Undefined members are NaN.
struct DistributionSummary {
    static constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t count = 0;
    double min = kUndefined, p01 = kUndefined, p05 = kUndefined, p10 = kUndefined, p25 = kUndefined,
           p50 = kUndefined, p75 = kUndefined, p90 = kUndefined, p95 = kUndefined, p99 = kUndefined,
           max = kUndefined;
    double mean = kUndefined, std = kUndefined, iqr = kUndefined, mad = kUndefined, skewness = kUndefined,
           kurtosis = kUndefined, cv = kUndefined;
};
DistributionSummary percentile_summary(Values values);

// Ascending sort of a copy by the IEEE 754 total order.
std::vector<double> sorted_total_order(Values values);

}  // namespace kelvara::statistics::static_api
