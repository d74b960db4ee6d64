// Throughput of the Uniswap V3 integer math on the swap loop's hot path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"

using namespace kelvara::univ3;

namespace {

// Ticks spread over the whole range (a fixed linear congruential walk, no RNG state).
std::vector<I24> spread_ticks(std::size_t n) {
    std::vector<I24> ticks;
    ticks.reserve(n);
    std::uint64_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        ticks.push_back(static_cast<I24>(static_cast<std::int64_t>((x >> 33) % (2 * MAX_TICK + 1)) + MIN_TICK));
    }
    return ticks;
}

void BM_GetSqrtRatioAtTick(benchmark::State& state) {
    const std::vector<I24> ticks = spread_ticks(1024);
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = get_sqrt_ratio_at_tick(ticks[i++ & 1023]);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetSqrtRatioAtTick);

void BM_GetTickAtSqrtRatio(benchmark::State& state) {
    std::vector<U160> prices;
    for (I24 t : spread_ticks(1024)) prices.push_back(get_sqrt_ratio_at_tick(t).value() + 12345);
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = get_tick_at_sqrt_ratio(prices[i++ & 1023]);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetTickAtSqrtRatio);

// Prices inside a tick's span (a third of the way up), where a swap mostly ends: argument 0 the
// fixed-point method alone, 1 the conversion (a floating-point estimate first).
void BM_GetTickAtSqrtRatioInsideSpan(benchmark::State& state) {
    std::vector<U160> prices;
    for (I24 t : spread_ticks(1024)) {
        const U160 low = get_sqrt_ratio_at_tick(t).value();
        const U160 high = get_sqrt_ratio_at_tick(t + 1).value();
        prices.push_back(low + (high - low) / 3);
    }
    const bool estimate_first = state.range(0) == 1;
    std::size_t i = 0;
    for (auto _ : state) {
        const U160& price = prices[i++ & 1023];
        auto r = estimate_first ? get_tick_at_sqrt_ratio(price) : get_tick_at_sqrt_ratio_exact(price);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetTickAtSqrtRatioInsideSpan)->Arg(0)->Arg(1);

void BM_FullMulDiv512(benchmark::State& state) {
    const U256 a = U256_MAX / 3;
    const U256 b = U256_MAX / 7;
    const U256 d = U256_MAX / 5;
    for (auto _ : state) {
        auto r = full_mul_div(a, b, d);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FullMulDiv512);

// One step of a 0.3 % pool near tick 200000 towards the next initialised tick 60 away.
// Arg 0: exact input that stops short; 1: exact input that reaches the target;
// 2: exact output that stops short; 3: exact output that reaches the target.
void BM_ComputeSwapStep(benchmark::State& state) {
    const U160 current = get_sqrt_ratio_at_tick(200'000).value() + 987654321;
    const U160 target = get_sqrt_ratio_at_tick(199'940).value();
    const U128 liquidity = static_cast<U128>(3'000'000'000'000'000'000ULL) * 10'000;  // 3e22
    const I256 e12(1'000'000'000'000ULL);
    const I256 e18 = e12 * I256(1'000'000);
    const I256 e30 = e18 * e12;
    const I256 amounts[] = {e12, e30, -e18, -e30};  // token0 in, or token1 out
    const I256 amount = amounts[state.range(0)];
    for (auto _ : state) {
        auto r = compute_swap_step(current, target, liquidity, amount, 3000);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ComputeSwapStep)->DenseRange(0, 3);

}  // namespace
