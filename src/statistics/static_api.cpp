#include "statistics/static_api.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kelvara::metrics::static_api {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double sum(Values v) {
    double s = -0.0;
    for (double x : v) s += x;
    return s;
}

double sum_sq_dev(Values v, double m) {
    double s = -0.0;
    for (double x : v) {
        const double d = x - m;
        s += d * d;
    }
    return s;
}

double sample_variance(Values v) {
    if (v.size() < 2) return kNaN;
    return sum_sq_dev(v, mean(v)) / static_cast<double>(v.size() - 1);
}

double compounded_growth(Values r) {
    double g = 1.0;
    for (double x : r) g *= 1.0 + x;
    return g;
}

// Largest (peak - x) / peak with the running peak starting at 0; NaN prices never become the peak,
// NaN drawdowns are passed over; 0 when no drawdown is taken into account.
double max_drawdown_fraction(Values prices) {
    double peak = 0.0;
    double worst = 0.0;
    for (double x : prices) {
        if (x > peak) peak = x;
        if (peak > 0.0) {
            const double dd = (peak - x) / peak;
            if (dd > worst) worst = dd;
        }
    }
    return worst;
}

// Ulcer index in percent, the peak starting at minus infinity.
double ulcer(Values prices) {
    double peak = -kInf;
    double s = -0.0;
    for (double x : prices) {
        if (x > peak) peak = x;
        const double pct = peak > 0.0 ? (x - peak) / peak * 100.0 : 0.0;
        s += pct * pct;
    }
    return std::sqrt(s / static_cast<double>(prices.size()));
}

// Saturating conversion of floor(n * (1 - confidence)) to an index.
std::size_t tail_index(std::size_t n, double confidence) {
    const double k = std::floor(static_cast<double>(n) * (1.0 - confidence));
    if (!(k > 0.0)) return 0;  // negative or NaN
    if (k >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(k);
}

// Keys that order like the IEEE 754 total order of the doubles they come from.
std::uint64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
double from_total_order_key(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

std::vector<std::uint64_t> total_order_keys(Values values) {
    std::vector<std::uint64_t> keys(values.size());
    std::transform(values.begin(), values.end(), keys.begin(), total_order_key);
    return keys;
}

// The k-th smallest element (from 0) by the total order, k < size. Large inputs: a histogram of
// the keys' top 16 bits finds the bucket holding rank k, and only that bucket is selected in.
double kth_smallest(Values v, std::size_t k) {
    constexpr int kBits = 16;
    if (v.size() < (std::size_t{1} << kBits) || v.size() > std::numeric_limits<std::uint32_t>::max()) {
        auto keys = total_order_keys(v);
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
        return from_total_order_key(keys[k]);
    }
    std::vector<std::uint32_t> histogram(std::size_t{1} << kBits);
    for (double x : v) ++histogram[total_order_key(x) >> (64 - kBits)];
    std::size_t below = 0;
    std::size_t bucket = 0;
    while (below + histogram[bucket] <= k) below += histogram[bucket++];
    std::vector<std::uint64_t> keys;
    keys.reserve(histogram[bucket]);
    for (double x : v) {
        const std::uint64_t key = total_order_key(x);
        if ((key >> (64 - kBits)) == bucket) keys.push_back(key);
    }
    const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(k - below);
    std::nth_element(keys.begin(), nth, keys.end());
    return from_total_order_key(*nth);
}

// Covariance over the first m elements, each side centred on the mean of its own first m.
double common_covariance(Values a, Values b, std::size_t m) {
    if (m < 2) return kNaN;
    const double ma = mean(a.first(m));
    const double mb = mean(b.first(m));
    double s = -0.0;
    for (std::size_t i = 0; i < m; ++i) s += (a[i] - ma) * (b[i] - mb);
    return s / static_cast<double>(m - 1);
}

double capture(Values r, Values b, bool up) {
    const std::size_t m = std::min(r.size(), b.size());
    std::size_t k = 0;
    double sr = -0.0;
    double sb = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (up ? b[i] > 0.0 : b[i] < 0.0) {
            ++k;
            sr += r[i];
            sb += b[i];
        }
    }
    if (k == 0 || sb == 0.0) return 0.0;
    const double kd = static_cast<double>(k);
    return (sr / kd) / (sb / kd);
}

}  // namespace

std::vector<double> sorted_total_order(Values values) {
    auto keys = total_order_keys(values);
    std::sort(keys.begin(), keys.end());
    std::vector<double> out(keys.size());
    std::transform(keys.begin(), keys.end(), out.begin(), from_total_order_key);
    return out;
}

// --- returns and moments ---

std::vector<double> returns(Values p) {
    std::vector<double> out;
    if (p.size() < 2) return out;
    out.reserve(p.size() - 1);
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i] != 0.0) out.push_back((p[i + 1] - p[i]) / p[i]);
    }
    return out;
}

double mean(Values v) {
    if (v.empty()) return kNaN;
    return sum(v) / static_cast<double>(v.size());
}

double volatility(Values r) { return std::sqrt(sample_variance(r)); }

double sample_std(Values v) { return volatility(v); }

double skewness(Values r) {
    const std::size_t n = r.size();
    if (n < 3) return kNaN;
    const double m = mean(r);
    double m2 = -0.0;
    double m3 = -0.0;
    for (double x : r) {
        const double d = x - m;
        m2 += d * d;
        m3 += d * d * d;
    }
    const double nd = static_cast<double>(n);
    const double v = m2 / (nd - 1.0);
    if (!(v > 0.0)) return kNaN;
    const double s = std::sqrt(v);
    return m3 * nd / (s * s * s * (nd - 1.0) * (nd - 2.0));
}

double kurtosis(Values r) {
    const std::size_t n = r.size();
    if (n < 4) return kNaN;
    const double m = mean(r);
    double m2 = -0.0;
    double m4 = -0.0;
    for (double x : r) {
        const double d = x - m;
        const double d2 = d * d;
        m2 += d2;
        m4 += d2 * d2;
    }
    const double nd = static_cast<double>(n);
    const double v = m2 / (nd - 1.0);
    if (!(v > 0.0)) return kNaN;
    const double s = std::sqrt(v);
    const double s2 = s * s;
    const double s4 = s2 * s2;
    return m4 * nd * (nd + 1.0) / (s4 * (nd - 1.0) * (nd - 2.0) * (nd - 3.0)) -
           3.0 * (nd - 1.0) * (nd - 1.0) / ((nd - 2.0) * (nd - 3.0));
}

// --- risk-adjusted ratios ---

double sharpe_ratio(Values r, double rfr) {
    if (r.size() < 2) return kNaN;
    const double v = sample_variance(r);
    if (!(v > 0.0)) return kNaN;
    return (mean(r) - rfr) / std::sqrt(v);
}

double sortino_ratio(Values r, double rfr) {
    if (r.empty()) return kNaN;
    double s = -0.0;
    for (double x : r) {
        const double d = x - rfr;
        const double low = d < 0.0 || std::isnan(d) ? d : 0.0;
        s += low * low;
    }
    const double dd = std::sqrt(s / static_cast<double>(r.size()));
    if (dd < 1e-12) return kNaN;
    return (mean(r) - rfr) / dd;
}

double annualized_return(Values r, double periods_per_year) {
    if (r.empty()) return kNaN;
    return std::pow(compounded_growth(r), periods_per_year / static_cast<double>(r.size())) - 1.0;
}

double calmar_ratio(Values r, double periods_per_year) {
    const double a = annualized_return(r, periods_per_year);
    if (r.empty()) return kNaN;
    // Drawdown of the equity curve 100, 100 (1 + r0), ... walked without storing it.
    double e = 100.0;
    double peak = 0.0;
    double worst = 0.0;
    auto visit = [&](double x) {
        if (x > peak) peak = x;
        if (peak > 0.0) {
            const double dd = (peak - x) / peak;
            if (dd > worst) worst = dd;
        }
    };
    visit(e);
    for (double x : r) {
        e *= 1.0 + x;
        visit(e);
    }
    if (worst == 0.0) return kNaN;
    return a / worst;
}

double omega_ratio(Values r, double threshold) {
    if (r.empty()) return 0.0;
    double gains = -0.0;
    double losses = -0.0;
    for (double x : r) {
        const double up = x - threshold;
        const double down = threshold - x;
        gains += up > 0.0 ? up : 0.0;
        losses += down > 0.0 ? down : 0.0;
    }
    if (std::fabs(losses) < 1e-12) return 0.0;
    return gains / losses;
}

double pain_ratio(Values prices, double rfr) {
    if (prices.size() < 2) return 0.0;
    const double mr = mean(returns(prices));
    const double u = ulcer(prices);
    if (std::fabs(u) < 1e-12) return 0.0;
    return (mr - rfr) / (u / 100.0);
}

double ulcer_index(Values prices) {
    if (prices.empty()) return 0.0;
    return ulcer(prices);
}

double max_drawdown(Values prices) { return max_drawdown_fraction(prices); }

double last_drawdown(Values prices) {
    if (prices.empty()) return 0.0;
    double m = -kInf;
    for (double x : prices) {
        if (x > m) m = x;
    }
    if (!(m > 0.0)) return 0.0;
    return (m - prices.back()) / m;
}

double recovery_factor(Values prices) {
    if (prices.size() < 2) return 0.0;
    const double d = max_drawdown_fraction(prices);
    if (std::fabs(d) < 1e-12) return 0.0;
    return (prices.back() / prices.front() - 1.0) / d;
}

double profit_factor(Values r) {
    if (r.empty()) return 0.0;
    double gains = -0.0;
    double losses = -0.0;
    for (double x : r) {
        if (x > 0.0) gains += x;
        if (x < 0.0) losses += -x;
    }
    if (losses < 1e-12) return 0.0;
    return gains / losses;
}

double win_rate(Values r) {
    if (r.empty()) return 0.0;
    std::size_t wins = 0;
    for (double x : r) wins += x > 0.0 ? 1 : 0;
    return static_cast<double>(wins) / static_cast<double>(r.size());
}

// --- tail risk ---

double value_at_risk(Values r, double confidence) {
    if (r.empty()) return kNaN;
    const std::size_t k = std::min(tail_index(r.size(), confidence), r.size() - 1);
    // The k-th element of the ascending order, selected without sorting the rest.
    return -kth_smallest(r, k);
}

double cvar(Values r, double confidence) {
    if (r.empty()) return kNaN;
    const std::size_t k = std::clamp<std::size_t>(tail_index(r.size(), confidence), 1, r.size());
    auto keys = total_order_keys(r);
    const auto tail_end = keys.begin() + static_cast<std::ptrdiff_t>(k);
    if (k < keys.size()) std::nth_element(keys.begin(), tail_end, keys.end());
    std::sort(keys.begin(), tail_end);
    double s = -0.0;
    for (auto it = keys.begin(); it != tail_end; ++it) s += from_total_order_key(*it);
    return -(s / static_cast<double>(k));
}

// --- relative to a benchmark ---

double excess_return(Values r, Values b) { return mean(r) - mean(b); }

double tracking_error(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    if (m < 2) return kNaN;
    std::vector<double> d(m);
    for (std::size_t i = 0; i < m; ++i) d[i] = r[i] - b[i];
    return std::sqrt(sample_variance(d));
}

double information_ratio(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    const double te = tracking_error(r, b);
    if (te == 0.0 || std::isnan(te)) return kNaN;
    return (mean(r.first(m)) - mean(b.first(m))) / te;
}

double beta(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    const double c = common_covariance(r, b, m);
    const double v = sample_variance(b.first(m));
    if (v == 0.0 || std::isnan(v)) return kNaN;
    return c / v;
}

double treynor_ratio(Values r, Values b, double rfr) {
    const std::size_t m = std::min(r.size(), b.size());
    const double bt = beta(r, b);
    if (std::fabs(bt) < 1e-12) return 0.0;
    return (mean(r.first(m)) - rfr) / bt;
}

double correlation(Values a, Values b) {
    const std::size_t m = std::min(a.size(), b.size());
    const double c = common_covariance(a, b, m);
    const double va = sample_variance(a.first(m));
    const double vb = sample_variance(b.first(m));
    if (!(va > 0.0) || !(vb > 0.0)) return kNaN;
    return c / (std::sqrt(va) * std::sqrt(vb));
}

double upside_capture(Values r, Values b) { return capture(r, b, true); }
double downside_capture(Values r, Values b) { return capture(r, b, false); }

// --- Monte Carlo samples ---

double prob_above(Values v, double threshold) {
    if (v.empty()) return kNaN;
    std::size_t c = 0;
    for (double x : v) c += x > threshold ? 1 : 0;
    return static_cast<double>(c) / static_cast<double>(v.size());
}

double prob_below(Values v, double threshold) {
    if (v.empty()) return kNaN;
    std::size_t c = 0;
    for (double x : v) c += x < threshold ? 1 : 0;
    return static_cast<double>(c) / static_cast<double>(v.size());
}

std::vector<double> moment_match(Values v, double target_mean, double target_std) {
    if (v.size() <= 1) return {v.begin(), v.end()};
    const double m = mean(v);
    const double s = std::sqrt(sample_variance(v));
    if (s < 1e-15) return std::vector<double>(v.size(), target_mean);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] - m) / s * target_std + target_mean;
    return out;
}

std::vector<double> running_mean(Values v) {
    std::vector<double> out(v.size());
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        s += v[i];
        out[i] = s / static_cast<double>(i + 1);
    }
    return out;
}

std::vector<double> running_stderr(Values v) {
    std::vector<double> out(v.size());
    for (std::size_t k = 1; k <= v.size(); ++k) {
        out[k - 1] = std::sqrt(sample_variance(v.first(k))) / std::sqrt(static_cast<double>(k));
    }
    return out;
}

double standard_error(Values v) {
    if (v.size() < 2) return kNaN;
    return std::sqrt(sample_variance(v)) / std::sqrt(static_cast<double>(v.size()));
}

std::pair<double, double> confidence_interval_95(Values v) {
    if (v.size() < 2) return {kNaN, kNaN};
    const double m = mean(v);
    const double h = std::sqrt(sample_variance(v)) / std::sqrt(static_cast<double>(v.size())) * 1.96;
    return {m - h, m + h};
}

double effective_sample_size(Values v) {
    const std::size_t n = v.size();
    const double nd = static_cast<double>(n);
    if (n < 4) return nd;
    const double m = mean(v);
    const double s = sum_sq_dev(v, m);
    if (s / nd < 1e-15) return nd;
    double lag = -0.0;
    for (std::size_t i = 1; i < n; ++i) lag += (v[i] - m) * (v[i - 1] - m);
    const double rho = (lag / (nd - 1.0)) / (s / nd);
    const double ess = nd / std::max(1.0 + 2.0 * rho, 0.1);
    return std::min(std::max(ess, 1.0), 2.0 * nd);
}

AntitheticEstimate antithetic_estimator(Values normal, Values antithetic) {
    const std::size_t m = std::min(normal.size(), antithetic.size());
    AntitheticEstimate out;
    out.averaged_values.resize(m);
    for (std::size_t i = 0; i < m; ++i) out.averaged_values[i] = (normal[i] + antithetic[i]) * 0.5;
    if (m < 2) return out;
    // Variances as the squares of the sample standard deviations.
    const double sn = std::sqrt(sample_variance(normal.first(m)));
    const double sa = std::sqrt(sample_variance(out.averaged_values));
    const double vn = sn * sn;
    const double va = sa * sa;
    if (vn > 1e-15) {
        const double pct = (1.0 - va / vn) * 100.0;
        out.variance_reduction_pct = pct > 0.0 ? pct : 0.0;
    }
    return out;
}

ControlVariateAdjustment control_variate_adjust(Values target, Values control, double expected_control) {
    const std::size_t m = std::min(target.size(), control.size());
    ControlVariateAdjustment out;
    if (m <= 2) {
        out.adjusted_values.assign(target.begin(), target.end());
        return out;
    }
    const Values t = target.first(m);
    const Values c = control.first(m);
    const double mt = mean(t);
    const double mc = mean(c);
    const double md = static_cast<double>(m - 1);
    double sc = -0.0;
    double st = -0.0;
    double sct = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double dc = c[i] - mc;
        const double dt = t[i] - mt;
        sc += dc * dc;
        st += dt * dt;
        sct += dc * dt;
    }
    const double vc = sc / md;
    const double vt = st / md;
    const double cov = sct / md;
    if (vc < 1e-15) {
        out.adjusted_values.assign(target.begin(), target.end());
        return out;
    }
    out.beta = cov / vc;
    out.r_squared = vt > 1e-15 ? std::min(vc * out.beta * out.beta / vt, 1.0) : 0.0;
    out.adjusted_values.resize(m);
    for (std::size_t i = 0; i < m; ++i) out.adjusted_values[i] = t[i] - (c[i] - expected_control) * out.beta;
    return out;
}

double normal_quantile(double p) {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (std::fabs(p - 0.5) < 1e-15) return 0.0;
    constexpr double c0 = 2.515517, c1 = 0.802853, c2 = 0.010328;
    constexpr double d1 = 1.432788, d2 = 0.189269, d3 = 0.001308;
    const double q = std::min(p, 1.0 - p);
    const double t = std::sqrt(-2.0 * std::log(q));
    const double z = t - (c0 + c1 * t + c2 * t * t) / (1.0 + d1 * t + d2 * t * t + d3 * t * t * t);
    return p < 0.5 ? -z : z;
}

double cornish_fisher_z(double z, double s, double k) {
    const double z2 = z * z;
    const double z3 = z2 * z;
    return z + (z2 - 1.0) * s / 6.0 + (z3 - 3.0 * z) * k / 24.0 - (2.0 * z3 - 5.0 * z) * s * s / 36.0;
}

double cornish_fisher_var(double confidence, double mean, double std, double skewness, double kurtosis) {
    const double z = normal_quantile(1.0 - confidence);
    const double zc = cornish_fisher_z(z, skewness, kurtosis);
    return -(mean + std * zc);
}

double quantile(Values sorted, double p) {
    const std::size_t n = sorted.size();
    if (n == 0 || !(p >= 0.0 && p <= 1.0)) return kNaN;
    if (n == 1) return sorted[0];
    if (p == 1.0) return sorted[n - 1];
    const double pos = p * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - std::trunc(pos);
    return (1.0 - frac) * sorted[lo] + frac * sorted[lo + 1];
}

DistributionSummary percentile_summary(Values values) {
    DistributionSummary s;
    std::vector<double> x;
    x.reserve(values.size());
    for (double v : values) {
        if (std::isfinite(v)) x.push_back(v);
    }
    const std::size_t m = x.size();
    if (m == 0) return s;
    x = sorted_total_order(x);
    s.count = m;
    if (m == 1) {
        const double v = x[0];
        s.min = s.p01 = s.p05 = s.p10 = s.p25 = s.p50 = s.p75 = s.p90 = s.p95 = s.p99 = s.max = s.mean = v;
        s.iqr = 0.0;
        s.mad = 0.0;
        return s;
    }
    s.min = x.front();
    s.max = x.back();
    s.p01 = quantile(x, 0.01);
    s.p05 = quantile(x, 0.05);
    s.p10 = quantile(x, 0.1);
    s.p25 = quantile(x, 0.25);
    s.p50 = quantile(x, 0.5);
    s.p75 = quantile(x, 0.75);
    s.p90 = quantile(x, 0.9);
    s.p95 = quantile(x, 0.95);
    s.p99 = quantile(x, 0.99);
    s.iqr = s.p75 - s.p25;
    std::vector<double> dev(m);
    for (std::size_t i = 0; i < m; ++i) dev[i] = std::fabs(x[i] - s.p50);
    s.mad = quantile(sorted_total_order(dev), 0.5);
    s.mean = mean(x);
    double m2 = -0.0, m3 = -0.0, m4 = -0.0;
    for (double v : x) {
        const double d = v - s.mean;
        m2 += d * d;
        m3 += d * d * d;
        m4 += d * d * d * d;
    }
    const double md = static_cast<double>(m);
    s.std = std::sqrt(m2 / (md - 1.0));
    const bool spread = m2 / (md - 1.0) > 0.0;
    if (m > 2 && spread) s.skewness = m3 * md / (s.std * s.std * s.std * (md - 1.0) * (md - 2.0));
    if (m >= 4 && spread) {
        const double v2 = s.std * s.std;
        s.kurtosis = m4 * md * (md + 1.0) / (v2 * v2 * (md - 1.0) * (md - 2.0) * (md - 3.0)) -
                     3.0 * (md - 1.0) * (md - 1.0) / ((md - 2.0) * (md - 3.0));
    }
    if (std::fabs(s.mean) > 1e-15) s.cv = s.std / std::fabs(s.mean);
    return s;
}

}  // namespace kelvara::metrics::static_api
