// One aggregated condition (the mean of a pool metric over the last 7 days) evaluated at the next
// block after a recorded history of 1k, 10k and 100k hourly entries; each iteration records one
// more entry and evaluates once. Arg 1: with the series cache kept across evaluations; arg 0:
// the series rebuilt from the whole history on every evaluation.
//
// BM_ParseNested: the grammar alone on a condition inside 0 to 127 pairs of parentheses, each level
// also holding a parenthesised operand, so that every comparison alternative of every level reads
// a deep expression again.
#include <benchmark/benchmark.h>

#include <string>

#include "micro_language/condition.hpp"
#include "micro_language/grammar.hpp"
#include "simulator/simulation/evaluation_context.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara;
using namespace kelvara::micro;
using kelvara::sim::EvalContext;
using kelvara::sim::History;
using kelvara::sim::SeriesCache;

namespace {

fields::SimulatorRegistry registry() {
    fields::register_field_components();
    std::vector<fields::RegistrationStep> steps;
    steps.push_back([]() -> std::expected<fields::ObservableRegistration, DynError> {
        fields::ObservableRegistration r;
        r.agent_ids = {"alice"};
        r.push_entry("pool", std::make_unique<fields::UniswapV3Parser>(), std::make_unique<fields::ActorUniswapV3Parser>());
        return r;
    });
    return *fields::SimulatorRegistry::build(steps);
}

constexpr std::uint64_t kBlocksPerEntry = 300;  // one entry an hour at 12 s a block

void BM_MeanOverSevenDays(benchmark::State& state) {
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    const bool cached = state.range(1) != 0;
    const auto time = *sim::SimulationTime::create(0, std::nullopt);
    const SealedParameters sealed = Parameters::make(registry(), time.start_time()).seal();
    auto condition = *Condition::parse("mean of pool.dex_spot between t=t-days(7) and t > 0", sealed);
    const auto init = *InitializedCondition::make(std::move(condition), sealed);
    const auto spot = *sealed.internal.resolve_field("pool.dex_spot");
    History history;
    auto& points = history[spot];
    std::uint64_t block = 0;
    auto record = [&] {
        points.push_back({block, Decimal::from_u64(1000 + block % 7)});
        block += kBlocksPerEntry;
    };
    for (std::uint64_t i = 0; i < entries; ++i) record();
    SeriesCache cache;
    {
        const sim::SimulationClock clock(time, block - kBlocksPerEntry + 1);
        benchmark::DoNotOptimize(init.eval(EvalContext{clock, init.sealed, history, cached ? &cache : nullptr}));
    }
    for (auto _ : state) {
        record();
        const sim::SimulationClock clock(time, block - kBlocksPerEntry + 1);
        auto result = init.eval(EvalContext{clock, init.sealed, history, cached ? &cache : nullptr});
        if (!result || !*result) state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_MeanOverSevenDays)->ArgsProduct({{1'000, 10'000, 100'000}, {1, 0}})->Unit(benchmark::kMicrosecond);

// A per-block condition with a daily-resampled window: the volatility of the last 7 days over a
// kept history of 1k or 100k hourly entries, the series cache kept across evaluations. Only the
// window's days are resampled, so both sizes should cost about the same.
void BM_VolatilityOverSevenDays(benchmark::State& state) {
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    const auto time = *sim::SimulationTime::create(0, std::nullopt);
    const SealedParameters sealed = Parameters::make(registry(), time.start_time()).seal();
    auto condition = *Condition::parse("volatility of pool.dex_spot between t=t-days(7) and t >= 0", sealed);
    const auto init = *InitializedCondition::make(std::move(condition), sealed);
    const auto spot = *sealed.internal.resolve_field("pool.dex_spot");
    History history;
    auto& points = history[spot];
    std::uint64_t block = 0;
    auto record = [&] {
        points.push_back({block, Decimal::from_u64(1000 + (block * 7919) % 97)});
        block += kBlocksPerEntry;
    };
    for (std::uint64_t i = 0; i < entries; ++i) record();
    SeriesCache cache;
    {
        const sim::SimulationClock clock(time, block - kBlocksPerEntry + 1);
        benchmark::DoNotOptimize(init.eval(EvalContext{clock, init.sealed, history, &cache}));
    }
    for (auto _ : state) {
        record();
        const sim::SimulationClock clock(time, block - kBlocksPerEntry + 1);
        auto result = init.eval(EvalContext{clock, init.sealed, history, &cache});
        if (!result || !*result) state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_VolatilityOverSevenDays)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_ParseNested(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "((x) + ";
    text += "mean of pool.dex_spot between t=t-days(7) and t";
    for (std::size_t i = 0; i < depth; ++i) text += ")";
    text += " <= 1";
    text = std::string(depth, '(') + text + std::string(depth, ')');
    if (!parse_condition_text(text)) {
        state.SkipWithError("does not parse");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(parse_condition_text(text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseNested)->Arg(0)->Arg(16)->Arg(32)->Arg(63)->Unit(benchmark::kMicrosecond);

}  // namespace
