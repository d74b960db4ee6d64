// The statistics library's reductions over 10^6 values (returns for mean, volatility and value at
// risk, a price path for the maximum drawdown); stats_vs_numpy.py times numpy's equivalents on the
// same kind of data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "statistics/static_api.hpp"

namespace {

namespace api = kelvara::statistics::static_api;
// One million values; every benchmark below reduces over the whole vector on each iteration, so
// the reported time is per full pass.
constexpr std::size_t kCount = 1'000'000;

// Returns spread uniformly over [-0.05, 0.05) and the price path they compound into.
const std::vector<double>& returns() {
    // Built only on the first call, as a function-local static; later calls return the same
    // vector, so each timed iteration costs only the reduction itself.
    static const std::vector<double> r = [] {
        std::vector<double> v(kCount);
        // Xorshift64 state: it must start non-zero, because a zero state stays zero under the
        // shifts and xors below.
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (auto& e : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The top 53 bits scaled by 2^-53 give a value in [0, 1); subtracting 0.5 and scaling
            // by 0.1 maps it into [-0.05, 0.05). For example, x >> 11 equal to 2^52 gives 0.5,
            // then 0, then 0.
            e = (static_cast<double>(x >> 11) * 0x1.0p-53 - 0.5) * 0.1;
        }
        return v;
    }();
    return r;
}
const std::vector<double>& prices() {
    static const std::vector<double> p = [] {
        std::vector<double> v(kCount);
        double level = 100.0;
        // Each price is the previous one times (1 + r/10), so a single step moves the price by at
        // most 0.5 %. The factor stays at or above 0.995, so the level never reaches zero.
        for (std::size_t i = 0; i < kCount; ++i) v[i] = level *= 1.0 + returns()[i] * 0.1;
        return v;
    }();
    return p;
}

void BM_Mean(benchmark::State& state) {
    // DoNotOptimize keeps each result alive, so the compiler cannot drop the call as unused.
    for (auto _ : state) benchmark::DoNotOptimize(api::mean(returns()));
}
void BM_Volatility(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::volatility(returns()));
}
void BM_Skewness(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::skewness(returns()));
}
void BM_Kurtosis(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::kurtosis(returns()));
}
void BM_MaxDrawdown(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::max_drawdown(prices()));
}
void BM_ValueAtRisk(benchmark::State& state) {
    // Uses a confidence level of 0.95 over the same returns as the other reductions.
    for (auto _ : state) benchmark::DoNotOptimize(api::value_at_risk(returns(), 0.95));
}
void BM_PercentileSummary(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::percentile_summary(returns()));
}
void BM_SortedTotalOrder(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::sorted_total_order(returns()));
}

BENCHMARK(BM_Mean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Volatility)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Skewness)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kurtosis)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaxDrawdown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValueAtRisk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PercentileSummary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedTotalOrder)->Unit(benchmark::kMicrosecond);

}  // namespace
