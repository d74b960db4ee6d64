#include "calibration/calibration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "statistics/static_api.hpp"
#include "statistics/timeseries.hpp"

namespace kelvara::calibration {

namespace api = statistics::static_api;

namespace {

// Slope of the least-squares line through the points; 0.5 when the abscissas are too close to
// tell a slope.
double least_squares_slope(std::span<const std::pair<double, double>> points) {
    double sx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    double sxx = 0.0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
    }
    const double k = static_cast<double>(points.size());
    const double d = k * sxx - sx * sx;
    if (std::abs(d) < 1e-12) return 0.5;
    return (k * sxy - sx * sy) / d;
}

// The mean rescaled range R / S over the whole chunks of `w` returns, when at least one chunk has
// a positive variance.
std::optional<double> mean_rescaled_range(Values returns, std::size_t w) {
    double total = 0.0;
    std::size_t counted = 0;
    for (std::size_t start = 0; start + w <= returns.size(); start += w) {
        const Values chunk = returns.subspan(start, w);
        // Equal values have no variance, whatever residue the rounded mean leaves in their deviations.
        if (std::all_of(chunk.begin() + 1, chunk.end(), [&](double x) { return x == chunk[0]; })) continue;
        const double m = api::mean(chunk);
        double y = 0.0;
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        double sq = 0.0;
        for (double x : chunk) {
            const double d = x - m;
            y += d;
            if (y < lowest) lowest = y;  // a NaN sum is passed over
            if (y > highest) highest = y;
            sq += d * d;
        }
        const double range = highest - lowest;
        const double variance = sq / static_cast<double>(w - 1);
        if (variance > 0.0) {
            total += range / std::sqrt(variance);
            ++counted;
        }
    }
    if (counted == 0) return std::nullopt;
    return total / static_cast<double>(counted);
}

// "NaN", "inf" and "-inf" for the values fixed notation cannot write.
std::string fixed(double value, int digits) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0.0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", value, digits);
}

}  // namespace

std::size_t log_returns(Values prices, std::span<double> out) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < prices.size(); ++i) {
        const double a = prices[i];
        const double b = prices[i + 1];
        if (a > 0.0 && b > 0.0) out[count++] = std::log(b / a);
    }
    return count;
}

std::vector<double> log_returns(Values prices) {
    std::vector<double> out(prices.size() < 2 ? 0 : prices.size() - 1);
    out.resize(log_returns(prices, out));
    return out;
}

CalibrationParams calibrate_gbm(Values prices, std::uint64_t observe_interval, double blocks_per_year) {
    CalibrationParams p;
    const std::vector<double> r = log_returns(prices);
    p.num_observations = r.size();
    p.drift_per_obs = api::mean(r);
    p.volatility_per_obs = api::sample_std(r);
    p.skewness = api::skewness(r);
    p.kurtosis = api::kurtosis(r);
    p.hurst_exponent = hurst_exponent(r);

    const double a = blocks_per_year / static_cast<double>(observe_interval);
    p.annualization_factor = a;

    const std::vector<double> simple = api::returns(prices);
    p.historical_sharpe = simple.size() >= 2 ? api::sharpe_ratio(simple, 0.0) * std::sqrt(a) : 0.0;
    p.historical_return_pct =
        prices.size() >= 2 && prices.front() > 0.0 ? (prices.back() / prices.front() - 1.0) * 100.0 : 0.0;

    p.volatility_annual = std::sqrt(a) * p.volatility_per_obs;
    p.drift_annual = (0.5 * p.volatility_annual) * p.volatility_annual + p.drift_per_obs * a;

    p.jarque_bera = jarque_bera(p.num_observations, p.skewness, p.kurtosis);
    p.is_normal = kJarqueBeraNormalLimit > p.jarque_bera;

    if (!prices.empty()) {
        p.first_price = prices.front();
        p.last_price = prices.back();
    }
    p.historical_max_dd_pct = api::max_drawdown(prices) * 100.0;
    return p;
}

double hurst_exponent(Values returns) {
    const std::size_t n = returns.size();
    if (n < 20) return 0.5;
    constexpr std::array<std::size_t, 5> kWindows = {10, 20, 40, 80, 160};
    std::size_t usable = 0;
    for (std::size_t w : kWindows) usable += w < n ? 1 : 0;
    if (usable < 2) return 0.5;

    std::array<std::pair<double, double>, kWindows.size()> points;
    std::size_t k = 0;
    for (std::size_t w : kWindows) {
        if (w >= n) continue;
        if (auto rs = mean_rescaled_range(returns, w)) {
            points[k++] = {std::log(static_cast<double>(w)), std::log(*rs)};
        }
    }
    if (k < 2) return 0.5;
    const double slope = least_squares_slope(std::span(points).first(k));
    if (std::isnan(slope)) return slope;
    return slope < 0.0 ? 0.0 : slope > 1.0 ? 1.0 : slope;
}

double jarque_bera(std::uint64_t n, double skewness, double kurtosis) {
    return (kurtosis * kurtosis * 0.25 + skewness * skewness) * (static_cast<double>(n) / 6.0);
}

std::expected<spot::WGNProcessConfigCalibrated, spot::CalibrationError> calibrate_wgn(types::TokenSymbolPair pair,
                                                                                  Values values) {
    // No value, no first value to start from and nothing to measure.
    if (values.empty()) return std::unexpected(spot::CalibrationError::calibration("no volatility computed"));

    // One point a day from a fixed origin; the step is declared once there are two points.
    constexpr std::int64_t kOrigin = 1438269973;  // 2015-07-30T15:26:13Z
    constexpr std::int64_t kDay = 86400;
    const auto day = instant::TimeDelta::from_seconds(kDay);
    std::vector<instant::Instant> stamps;
    stamps.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        stamps.push_back(instant::Instant::from_unix(kOrigin + static_cast<std::int64_t>(i) * kDay));
    }
    auto series = statistics::SingleTimeseries::create(std::move(stamps), {values.begin(), values.end()},
                                                    values.size() >= 2 ? std::optional(day) : std::nullopt);
    if (!series) return std::unexpected(spot::CalibrationError::metrics(series.error().message()));

    // One window over every daily return.
    const auto window = instant::TimeDelta::from_seconds(static_cast<std::int64_t>(values.size() - 1) * kDay);
    auto vol = statistics::timeseries::volatility(statistics::ReturnsView(*series), day, window);
    if (!vol) return std::unexpected(spot::CalibrationError::metrics(vol.error().message()));
    if (vol->is_empty()) return std::unexpected(spot::CalibrationError::calibration("no volatility computed"));
    // The record as measured: two values give one return, whose sample deviation (and so the
    // noise amplitude) is NaN; the configuration's conversion checks the values where it uses them.
    return spot::WGNProcessConfigCalibrated{{std::move(pair), values[0], values[0], vol->values()[0]}};
}

std::string to_string(const CalibrationParams& p) {
    return fmt::format("CalibrationParams(drift={}, vol={}, hurst={}, is_normal={}, n={})", fixed(p.drift_annual, 4),
                       fixed(p.volatility_annual, 4), fixed(p.hurst_exponent, 3), p.is_normal, p.num_observations);
}

}  // namespace kelvara::calibration
