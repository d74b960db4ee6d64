// Helpers shared by the spot tests: a simulated chain's time, token shorthands, a stand-in
// historical process and the Kolmogorov–Smirnov test against the standard normal distribution.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator/spot/historical.hpp"
#include "simulator/spot/pool_lookup.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/token_symbol.hpp"

namespace spot_test {

using kelvara::spot::Instant;
using kelvara::types::TokenSymbol;
using kelvara::types::TokenSymbolPair;

inline constexpr std::int64_t kOrigin = 1438269973;  // 2015-07-30T15:26:13Z, block 0

inline Instant at_seconds(std::int64_t s) { return Instant(std::chrono::seconds(s)); }

// Block n at origin + n · spacing seconds.
struct ChainTime : kelvara::spot::SimulationTimeView {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> stop;
    std::int64_t spacing = 12;

    ChainTime(std::uint64_t start_block = 0, std::int64_t seconds_per_block = 12)
        : start(start_block), spacing(seconds_per_block) {}
    std::uint64_t start_block() const override { return start; }
    std::optional<std::uint64_t> stop_block() const override { return stop; }
    Instant time_at(std::uint64_t block) const override {
        return at_seconds(kOrigin + static_cast<std::int64_t>(block) * spacing);
    }
};

inline TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
inline TokenSymbolPair pair(std::string_view text) { return *TokenSymbolPair::from_str(text); }

// Installs a pool lookup for the life of the guard; the previous one comes back afterwards.
class LookupGuard {
public:
    explicit LookupGuard(std::shared_ptr<const kelvara::spot::PairPoolLookup> lookup)
        : previous_(kelvara::spot::installed_pair_pool_lookup()) {
        kelvara::spot::install_pair_pool_lookup(std::move(lookup));
    }
    ~LookupGuard() { kelvara::spot::install_pair_pool_lookup(previous_); }
    LookupGuard(const LookupGuard&) = delete;
    LookupGuard& operator=(const LookupGuard&) = delete;

private:
    std::shared_ptr<const kelvara::spot::PairPoolLookup> previous_;
};

// A historical process that answers with a fixed rate, counts the windows it was asked for and
// fails them while `*fail` is set.
struct FakeHistorical : kelvara::spot::HistoricalProcess {
    kelvara::types::TokenSymbolPair tokens;
    double rate;
    int* prefetches;
    const bool* fail;
    FakeHistorical(kelvara::types::TokenSymbolPair t, double r, int* counter, const bool* failing)
        : tokens(std::move(t)), rate(r), prefetches(counter), fail(failing) {}
    const kelvara::types::TokenSymbolPair& pair() const override { return tokens; }
    kelvara::spot::SpotResult<double> spot_at(kelvara::types::BlockNumber) const override { return rate; }
    kelvara::spot::SpotResult<void> prefetch(const kelvara::spot::SimulationTimeView&, kelvara::types::BlockNumber) override {
        ++*prefetches;
        if (*fail) return std::unexpected(kelvara::spot::SpotError::generic("window fetch failed"));
        return {};
    }
    std::unique_ptr<kelvara::spot::HistoricalProcess> clone() const override { return std::make_unique<FakeHistorical>(*this); }
    // {"tokens": pair, "rate": rate}
    kelvara::record::Value to_value() const override {
        auto v = kelvara::record::Value::map();
        v.insert("tokens", kelvara::record::Value::string(tokens.str()));
        v.insert("rate", kelvara::record::Value::floating(rate));
        return v;
    }
};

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

}  // namespace spot_test
