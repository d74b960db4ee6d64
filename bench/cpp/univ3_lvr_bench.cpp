// The pool's integrated variance over a gap of g blocks since its last action, on the synthetic
// chain's clock (12 s blocks) as a run sees it:
//   BM_IntegratedVariance/g         a state met for the first time (the rates' last bit changes at
//                                   every call, so nothing remembered applies): the cost of the first
//                                   action or observation after the gap;
//   BM_IntegratedVarianceAgain/g    the same state and target again, as an attempt undone and tried
//                                   again in the same block;
//   BM_IntegratedVarianceNextBlock/g the same state one block further at each call, as an idle pool
//                                   observed every block;
//   BM_IntegratedVarianceLoop/g     the plain per-block loop the function replaced (the reference
//                                   of the tests), for comparison;
//   BM_IntegratedVarianceList/g     a state met for the first time on a market-data clock: a list of
//                                   rows 12 s apart with a missed slot (24 s) every 1,000 blocks
//                                   (…ListLoop: the old loop on that clock).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "protocols/uniswap_v3/metrics/lvr.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"

namespace {

using kelvara::types::BlockNumber;
using kelvara::univ3::kLvrDecay;
using kelvara::univ3::kLvrDecayComplement;
using kelvara::univ3::kSecondsPerYear;
using kelvara::univ3::ProtocolLvr;

constexpr std::uint64_t kLastBlock = 1'000'000;

const kelvara::sim::SimulationTime& chain() {
    static const kelvara::sim::SimulationTime time = kelvara::sim::SimulationTime::create(0, std::nullopt).value();
    return time;
}

// A pool state of σ ≈ 0.6, a different one at each call (its rate's last bits differ), so that no
// benchmark finds what another one left remembered.
const kelvara::sim::SimulationTime& market_list() {
    static const kelvara::sim::SimulationTime time = [] {
        kelvara::sim::TarvixBlockProvider rows;
        kelvara::instant::Instant t = kelvara::instant::Instant::from_unix(1'700'000'000);
        for (std::uint64_t b = kLastBlock - 10; b <= kLastBlock + 200'010; ++b) {
            rows.cache.push_back({b, t});
            t = *t.checked_add_seconds(b % 1000 == 0 ? 24 : 12);
        }
        return kelvara::sim::SimulationTime::create(kLastBlock - 10, std::nullopt, rows).value();
    }();
    return time;
}

ProtocolLvr pool() {
    static double volatility = 0.36;
    ProtocolLvr lvr;
    lvr.last_block = BlockNumber{kLastBlock};
    lvr.last_price = 2000.0;
    volatility = std::nextafter(volatility, 0.0);
    lvr.volatility = volatility;
    lvr.current_vol_delta = 0.41;
    return lvr;
}

double loop_integrated_variance(const ProtocolLvr& lvr, const kelvara::spot::SimulationTimeView& time,
                                BlockNumber target) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto sat = [](std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; };
    const std::uint64_t from = lvr.last_block.value;
    const std::uint64_t n = target.value > from ? target.value - from : from - target.value;
    double v = lvr.volatility;
    double sum = 0.0;
    auto t_prev = time.time_at(from);
    for (std::uint64_t i = 0;; ++i) {
        v = v * kLvrDecay;
        if (i == 0) v = v + lvr.current_vol_delta * kLvrDecayComplement;
        const auto t_next = time.time_at(sat(from, sat(i, 1)));
        const std::int64_t a = kelvara::spot::unix_seconds(t_prev);
        const std::int64_t b = kelvara::spot::unix_seconds(t_next);
        const std::uint64_t seconds = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                            : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
        sum = sum + static_cast<double>(seconds) / kSecondsPerYear * v;
        t_prev = t_next;
        if (i == n || v == 0.0 || std::isnan(sum)) break;
    }
    return sum;
}

void BM_IntegratedVariance(benchmark::State& state) {
    const auto view = chain().spot_view();
    ProtocolLvr lvr = pool();
    const BlockNumber target{kLastBlock + static_cast<std::uint64_t>(state.range(0))};
    for (auto _ : state) {
        lvr.volatility = std::nextafter(lvr.volatility, 1.0);
        benchmark::DoNotOptimize(lvr.integrated_variance(view, target));
    }
}
BENCHMARK(BM_IntegratedVariance)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_IntegratedVarianceAgain(benchmark::State& state) {
    const auto view = chain().spot_view();
    const ProtocolLvr lvr = pool();
    const BlockNumber target{kLastBlock + static_cast<std::uint64_t>(state.range(0))};
    benchmark::DoNotOptimize(lvr.integrated_variance(view, target));
    for (auto _ : state) benchmark::DoNotOptimize(lvr.integrated_variance(view, target));
}
BENCHMARK(BM_IntegratedVarianceAgain)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_IntegratedVarianceNextBlock(benchmark::State& state) {
    const auto view = chain().spot_view();
    const ProtocolLvr lvr = pool();
    std::uint64_t target = kLastBlock + static_cast<std::uint64_t>(state.range(0));
    benchmark::DoNotOptimize(lvr.integrated_variance(view, BlockNumber{target}));
    for (auto _ : state) benchmark::DoNotOptimize(lvr.integrated_variance(view, BlockNumber{++target}));
}
BENCHMARK(BM_IntegratedVarianceNextBlock)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_IntegratedVarianceLoop(benchmark::State& state) {
    const auto view = chain().spot_view();
    const ProtocolLvr lvr = pool();
    const BlockNumber target{kLastBlock + static_cast<std::uint64_t>(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(loop_integrated_variance(lvr, view, target));
}
BENCHMARK(BM_IntegratedVarianceLoop)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_IntegratedVarianceList(benchmark::State& state) {
    const auto view = market_list().spot_view();
    ProtocolLvr lvr = pool();
    const BlockNumber target{kLastBlock + static_cast<std::uint64_t>(state.range(0))};
    for (auto _ : state) {
        lvr.volatility = std::nextafter(lvr.volatility, 1.0);
        benchmark::DoNotOptimize(lvr.integrated_variance(view, target));
    }
}
BENCHMARK(BM_IntegratedVarianceList)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_IntegratedVarianceListLoop(benchmark::State& state) {
    const auto view = market_list().spot_view();
    const ProtocolLvr lvr = pool();
    const BlockNumber target{kLastBlock + static_cast<std::uint64_t>(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(loop_integrated_variance(lvr, view, target));
}
BENCHMARK(BM_IntegratedVarianceListLoop)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

}  // namespace
