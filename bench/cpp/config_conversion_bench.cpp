// Converting a configuration document with N custom pools: reading the text, the whole-document
// validation, the spot section's processes, the shared-state builder and the Uniswap V3 entry
// through its factory (both schema checks, reading, typed rules, building every pool).
#include <benchmark/benchmark.h>

#include <string>

#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "record/json.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_config/document/validation.hpp"
#include "simulator_config/document/wrappers.hpp"

namespace {

using namespace kelvara;

// Builds the document with `pools` identical pool entries, named pool_0, pool_1 and so on,
// separated by commas; with 0 the pools list is empty.
std::string document(int pools) {
    std::string list;
    for (int i = 0; i < pools; ++i) {
        if (i) list += ", ";
        list += R"({"pool_name": "pool_)" + std::to_string(i) +
                R"(", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": "0.003",
                   "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6})";
    }
    // The seven closers after the list end the pools array and the six objects opened around it,
    // from custom_state out to the root.
    return R"({"version": "1.0.0",
        "common": {"timestamp_start": 1700000000, "timestamp_end": 1700086400, "numeraire": "USDC"},
        "spot": {"spot_list": [{"name": "WETH/USDC", "gbm": {"s0": 2000, "mu": 0.1, "vol": 0.6}}]},
        "simulation_environment": {"seed": 3, "protocols_to_simulate": {"uniswap_v3":
            {"initial_state": {"custom_state": {"pools": [)" +
           list + "]}}}}}}";
}

void BM_ConvertDocument(benchmark::State& state) {
    const int pools = static_cast<int>(state.range(0));
    // Built once outside the timing, so each iteration measures only the conversion, from text to
    // built pools.
    const std::string text = document(pools);
    const univ3::UniswapV3Factory factory;
    for (auto _ : state) {
        auto file = config::ConfigFile::deserialize_json(text);
        if (!file) state.SkipWithError(file.error().message().c_str());
        const config::ConfigVersion& doc = file->version100;
        if (!config::validate(*file).empty()) state.SkipWithError("validation");
        auto time = doc.simulation_time();
        // The spot processes use the seed of the simulation environment and the document's
        // simulation time.
        auto processes = config::spot_processes(*doc.spot, *time, doc.simulation_or_backtest_environment.simulation()->seed);
        spot::SpotOracleBuilder spot_builder(types::TokenSymbol::known("USDC"));
        spot_builder.with_config(*std::move(processes));
        auto builder = sim::SharedStateBuilder::create(std::move(spot_builder));
        // The document lists one protocol, so the first entry of protocols_to_simulate is the
        // Uniswap V3 section.
        const auto& entry = doc.simulation_or_backtest_environment.simulation()->protocols_to_simulate.front().second;
        auto built = factory.build_from_config(*time, *builder, entry, config::EnvironmentSection::Simulation);
        // One protocol is expected per configured pool, so Arg(100) must yield 100.
        if (!built || built->protocols.size() != static_cast<std::size_t>(pools)) state.SkipWithError("build");
        benchmark::DoNotOptimize(built);
    }
    state.counters["pools"] = pools;
}
// One pool and a hundred pools show how the cost grows with the length of the pool list.
BENCHMARK(BM_ConvertDocument)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
