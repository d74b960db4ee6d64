// The check of draws that should be independent standard-normal samples: their moments and the
// Kolmogorov–Smirnov test against the standard normal distribution (shared with the spot tests).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace random_test {

inline double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The exact two-sided statistic D = sup |F_n − Φ| of the samples.
inline double ks_statistic(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const double n = static_cast<double>(x.size());
    double d = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = normal_cdf(x[i]);
        d = std::max({d, static_cast<double>(i + 1) / n - f, f - static_cast<double>(i) / n});
    }
    return d;
}

// P(D ≥ d) under the null hypothesis, from the Kolmogorov distribution (with Stephens'
// finite-sample correction).
inline double ks_p_value(double d, std::size_t count) {
    const double sn = std::sqrt(static_cast<double>(count));
    const double lambda = (sn + 0.12 + 0.11 / sn) * d;
    double q = 0.0;
    for (int k = 1; k <= 100; ++k) {
        q += (k % 2 == 1 ? 2.0 : -2.0) * std::exp(-2.0 * k * k * lambda * lambda);
    }
    return std::clamp(q, 0.0, 1.0);
}

struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};
inline Moments moments(const std::vector<double>& x) {
    const double n = static_cast<double>(x.size());
    double m = 0.0;
    for (double v : x) m += v;
    m /= n;
    double s = 0.0;
    for (double v : x) s += (v - m) * (v - m);
    return {m, s / (n - 1.0)};
}

// Samples that should be independent standard-normal draws: the mean and the variance lie within
// five standard errors, and the KS test does not reject at the 0.1 % level.
inline void expect_standard_normal(const std::vector<double>& z, const char* what) {
    const double n = static_cast<double>(z.size());
    const Moments m = moments(z);
    EXPECT_LT(std::fabs(m.mean), 5.0 / std::sqrt(n)) << what;
    EXPECT_LT(std::fabs(m.variance - 1.0), 5.0 * std::sqrt(2.0 / n)) << what;
    EXPECT_GT(ks_p_value(ks_statistic(z), z.size()), 1e-3) << what;
}

}  // namespace random_test
