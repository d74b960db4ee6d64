// The arbitrager's cost per block when no pool needs a swap, against one native swap through the
// engine.
//
// BM_ArbitragerBlocks/N: an open-ended WETH/USDC market at a constant price with one actor (so the
// market price is observed) and N native pools (fee tiers 1 … N millionths, each holding a
// full-range position), all already on the market price; the arbitrager watches all N. One step
// processes 1000 blocks; the figure is per block: the consumers' pass, the observation of the 3N
// metrics at the block before, the arbitrager's decision per pool and the engine's own block
// work. N = 0 is the same simulation with an arbitrager that watches no pool.
// Allocations per block are counted over the timed steps (the observation every 1000 blocks
// included).
// BM_EngineSwap: one single-tick swap of one such pool through execute_tx_request (journal,
// wallet moves, metrics hooks), alternating direction.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "alloc_counter.hpp"
#include "protocols/uniswap_v3/generators/arbitrager.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara;
using namespace kelvara::univ3;
using kelvara::sim::Simulator;

namespace {

constexpr std::uint64_t kBlocksPerStep = 1000;
constexpr int kTick = 76012;  // about 2000 USDC per WETH, both counted in 18 decimals
const U128 kLiquidity = U128{1000000} * 1000000000000000000ULL;

types::TokenSymbol sym(std::string_view s) { return types::TokenSymbol::known(s); }
std::string pool_name(int k) { return "univ3_WETH_USDC_" + std::to_string(k); }

std::unique_ptr<UniswapV3> make_pool(int k, const sim::SimulationTime& time) {
    TicksMap ticks;
    const I24 edge = 887220;
    const auto net = static_cast<I128>(kLiquidity);
    ticks.map[-edge] = Tick{kLiquidity, net, {}, 0, 0, 0, true};
    ticks.map[edge] = Tick{kLiquidity, -net, {}, 0, 0, 0, true};
    auto pool = UniswapV3::build_pool_state(*types::IdentifierOrAddr::from_str(pool_name(k)),
                                            {sym("WETH"), sym("USDC")}, {18, 18}, static_cast<U24>(k), 60,
                                            *get_sqrt_ratio_at_tick(kTick), kLiquidity, std::move(ticks),
                                            time.time_at(0), types::BlockNumber{0});
    if (!pool) throw std::runtime_error(pool.error().message());
    return std::make_unique<UniswapV3>(std::move(*pool));
}

Simulator make_simulator(int pools, bool arbitrager) {
    sim::register_engine_components();
    fields::register_field_components();
    sim::register_simulator_components();
    register_univ3_pool();
    const sim::SimulationTime time = *sim::SimulationTime::create(0, std::nullopt);
    spot::SpotOracleBuilder spot(sym("USDC"));
    const double price = std::pow(1.0001, kTick);
    if (!spot.add_custom_process(*types::TokenSymbolPair::from_str("WETH/USDC"), {spot::Instant{}},
                                 {decimal::Decimal::from_f64_or_nan(price)})) {
        throw std::runtime_error("spot");
    }
    auto shared = sim::SharedStateBuilder::create(std::move(spot));
    if (!shared) throw std::runtime_error(shared.error().message());
    sim::SimulatorBuilder builder(time, std::move(*shared));
    std::vector<UniswapV3Pool> records;
    for (int k = 1; k <= pools; ++k) {
        builder.add_protocol(make_pool(k, time));
        records.push_back(UniswapV3Pool{types::Asset{}, UniswapV3FeeTier{static_cast<std::uint32_t>(k)}, sym("WETH"),
                                        sym("USDC"), 18, 18, std::nullopt, std::nullopt});
    }
    sim::ActorBuilder lp{types::Identifier::known("lp"), {}, {}};
    lp.initial_balances.insert_or_assign(sym("WETH"), sim::ScaledAmount(decimal::Decimal::from_i64(1000000)));
    lp.initial_balances.insert_or_assign(sym("USDC"), sim::ScaledAmount(*decimal::Decimal::from_text("1e21")));
    if (!builder.add_actor(std::move(lp))) throw std::runtime_error("actor");
    if (arbitrager) {
        builder.add_generator(
            std::make_unique<UniswapV3Arbitrager>(types::Identifier::known("arb"), std::move(records), 1));
    }
    builder.set_observe_all_interval(kBlocksPerStep);
    builder.set_collect_all_observables(false);
    auto built = std::move(builder).build();
    if (!built) throw std::runtime_error(built.error().chain());
    return std::move(*built);
}

void BM_ArbitragerBlocks(benchmark::State& state) {
    const int pools = static_cast<int>(state.range(0));
    Simulator sim = make_simulator(pools, true);
    // The first step brings every pool onto the market price (the start tick is not exactly it).
    if (!sim.step()) state.SkipWithError("first step failed");
    auto prices = [&] {
        std::vector<U160> out;
        for (int k = 1; k <= pools; ++k) {
            out.push_back(sim.shared_state.protocol_states.at(*types::IdentifierOrAddr::from_str(pool_name(k)))
                              .as<UniswapV3State>()
                              ->slot0.sqrt_price_x96);
        }
        return out;
    };
    const std::vector<U160> settled = prices();
    const auto allocations_before = kelvara::bench::allocations();
    for (auto _ : state) {
        auto observation = sim.step();
        if (!observation || !*observation) state.SkipWithError("the step did not observe");
        benchmark::DoNotOptimize(observation);
    }
    state.counters["allocs_per_block"] = static_cast<double>(kelvara::bench::allocations() - allocations_before) /
                                         static_cast<double>(state.iterations() * kBlocksPerStep);
    // No pool moved during the timed blocks: none needed a swap.
    if (prices() != settled) state.SkipWithError("a pool traded during the timed blocks");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocksPerStep));
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlocksPerStep),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArbitragerBlocks)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_EngineSwap(benchmark::State& state) {
    Simulator sim = make_simulator(1, false);
    const auto id = *types::IdentifierOrAddr::from_str(pool_name(1));
    const EthAddr lp = *sim.shared_state.address_book.actor_address(types::Identifier::known("lp"));
    bool down = true;
    for (auto _ : state) {
        sim::TxRequest request(id, SharedText("bench"), lp, 0.0,
                               std::make_unique<RawActionPayload>(
                                   RawSwap{std::nullopt, down, I256(1000000000000000LL), std::nullopt}));
        down = !down;
        auto done = sim::execute_tx_request(sim.shared_state, std::move(request), sim::SimulationClock(sim.time, 1),
                                            lp, id);
        if (!done) state.SkipWithError(done.error().chain().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineSwap)->Unit(benchmark::kMicrosecond);

}  // namespace
