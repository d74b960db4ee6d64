// Writing and reading a simulator's snapshot next to processing one block of it: 100 actors
// trading on one native Uniswap V3 pool that holds 1,000 liquidity positions (ten per actor), with
// a gas fee model and a seeded execution-cost model. One block: every actor's one swap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/engine/fee_models.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara;
using namespace kelvara::univ3;

namespace {

// 100 actors with 10 positions each give the pool 1,000 liquidity positions.
constexpr int kActors = 100;
constexpr int kPositionsPerActor = 10;

std::unique_ptr<UniswapV3> native_pool() {
    // Q96 as the square-root price is a price of 1, so the tick computed from it is 0.
    const U160 price(Q96);
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = price;
    s.slot0.tick = *get_tick_at_sqrt_ratio(price);
    // One observation slot, slot 0, filled before the pool starts.
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{1000, 0, 0, true};
    // The collector gets the same tokens, decimals (6 and 18), fee 3000, tick spacing 60, tick and
    // price as the pool below.
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {types::TokenSymbol::known("USDC"),
                                                                                 types::TokenSymbol::known("WETH")},
                                                            {6, 18}, 3000, 60, s.slot0.tick, 0, price, {},
                                                            types::BlockNumber{0});
    return std::make_unique<UniswapV3>(*types::IdentifierOrAddr::from_str("pool"),
                                       Pair<types::TokenSymbol>{types::TokenSymbol::known("USDC"),
                                                                types::TokenSymbol::known("WETH")},
                                       Pair<std::uint8_t>{6, 18}, 3000, 60, ~U128{0}, std::move(s));
}

// All requests target the pool; order is the request's ordering value, and source is the actor's
// name.
sim::TxRequest pool_request(const types::EthAddr& sender, const std::string& source, double order,
                            RawUniswapV3Action action) {
    return sim::TxRequest(*types::IdentifierOrAddr::from_str("pool"), SharedText(source), sender, order,
                          std::make_unique<RawActionPayload>(std::move(action)));
}

struct Market {
    sim::Simulator sim;
    std::vector<sim::ActorHandle> actors;
    std::vector<types::EthAddr> addresses;
    std::uint64_t block = 0;

    // Every actor's swap of the next block (their directions alternate between blocks).
    void submit_swaps() {
        // Block 1 has down false. Even-indexed actors pass true on even blocks and odd-indexed
        // actors on odd blocks, so in every block half the actors swap each way, and each actor
        // reverses direction from block to block. All swaps use the same amount, 1000000000.
        const bool down = block % 2 == 0;
        for (std::size_t i = 0; i < actors.size(); ++i) {
            actors[i].submit_tx(pool_request(addresses[i], actors[i].get_name().str(), static_cast<double>(i),
                                             RawSwap{std::nullopt, (i % 2 == 0) == down, I256(1000000000LL), std::nullopt}));
        }
    }
    void step() {
        auto observed = sim.step();
        if (!observed) throw std::runtime_error(observed.error().chain());
        ++block;
    }
};

Market market() {
    // The static makes registration run once per process, although each of the four benchmarks
    // calls market().
    static const bool registered = [] {
        fields::register_field_components();
        sim::register_engine_components();
        sim::register_simulator_components();
        register_univ3_pool();
        register_execution_cost_estimators();
        register_univ3_tx_transformer();
        return true;
    }();
    (void)registered;
    auto time = *sim::SimulationTime::create(0, std::nullopt);
    spot::SpotOracleBuilder spot(types::TokenSymbol::known("USDC"));
    // WETH/USDC follows a custom process given one point, a price of 2000.
    if (!spot.add_custom_process(*types::TokenSymbolPair::from_str("WETH/USDC"), {spot::Instant{}},
                                 {decimal::Decimal::from_i64(2000)})) {
        throw std::runtime_error("spot");
    }
    sim::SimulatorBuilder b(std::move(time), *sim::SharedStateBuilder::create(std::move(spot)));
    b.add_protocol(native_pool());
    std::vector<sim::ActorHandle> handles;
    std::vector<types::EthAddr> addresses;
    for (int i = 0; i < kActors; ++i) {
        const std::string name = "actor_" + std::to_string(i);
        sim::ActorBuilder a{types::Identifier::known(name), {}, {}};
        // Each actor starts with 1000000000 of both USDC and WETH.
        a.initial_balances.insert_or_assign(types::TokenSymbol::known("USDC"),
                                            sim::ScaledAmount(decimal::Decimal::from_i64(1000000000)));
        a.initial_balances.insert_or_assign(types::TokenSymbol::known("WETH"),
                                            sim::ScaledAmount(decimal::Decimal::from_i64(1000000000)));
        auto handle = b.add_actor(std::move(a));
        if (!handle) throw std::runtime_error(handle.error().chain());
        handles.push_back(std::move(*handle));
        // The address from the actor's name, passed as the sender of that actor's requests.
        addresses.push_back(sim::address_from_text(name));
    }
    // Requests to the pool pay a gas fee counted in USDC.
    b.set_fee_model(*types::IdentifierOrAddr::from_str("pool"),
                    std::make_unique<sim::GasFeeModel>(sim::GasPriceModel::eip1559(30, 2),
                                                       types::TokenSymbol::known("USDC"), 100000, 2000));
    NaiveSlippageEstimator estimator;
    // The slippage estimator uses a constant volatility of 0.1.
    estimator.volatility = VolatilityEstimator::constant(0.1);
    b.set_execution_cost(*types::IdentifierOrAddr::from_str("pool"),
                         sim::ExecutionCostModel(estimator.clone_box(), std::make_unique<UniswapV3NativeTxTransformer>(true)));
    // The fixed seed makes the drawn values the same in every run and in every benchmark that
    // builds this market.
    b.with_rng_seed(7);
    // Observing every block makes each sim.step() process exactly one block.
    b.set_observe_all_interval(1);
    b.set_collect_all_observables(false);
    auto built = std::move(b).build();
    if (!built) throw std::runtime_error(built.error().chain());
    Market m{std::move(*built), std::move(handles), std::move(addresses)};

    // Block 0: the positions, ten per actor over ranges of different widths around the price.
    for (int i = 0; i < kActors; ++i) {
        for (int k = 0; k < kPositionsPerActor; ++k) {
            // Both bounds are multiples of the tick spacing 60, between -12000 and -60 below and
            // between 60 and 12000 above, so every range contains the starting tick 0. For i = 0,
            // k = 1: lower = -60 · 14 = -840 and upper = 60 · 18 = 1080.
            const std::int32_t lower = -60 * (1 + (i * 7 + k * 13) % 200);
            const std::int32_t upper = 60 * (1 + (i * 3 + k * 17) % 200);
            m.actors[static_cast<std::size_t>(i)].submit_tx(
                pool_request(m.addresses[static_cast<std::size_t>(i)], "actor_" + std::to_string(i), 0.0,
                             RawMint{std::nullopt, {lower, upper}, U128{1000000000000ULL}, std::nullopt}));
        }
    }
    // Block 0 runs the 1,000 mints; block becomes 1.
    m.step();
    // With block at 1, these swaps go in the direction that odd-indexed actors take with true.
    m.submit_swaps();  // pending when saved
    return m;
}

void BM_SnapshotWrite(benchmark::State& state) {
    Market m = market();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = m.sim.to_json();
        if (!text) throw std::runtime_error(text.error().chain());
        // Keeps the size of the last written snapshot for the bytes counter.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotRead(benchmark::State& state) {
    Market m = market();
    // Written once before timing; the result is used without checking.
    const std::string text = *m.sim.to_json();
    for (auto _ : state) {
        // Each iteration rebuilds a whole simulator, including the pool's positions and the
        // pending swaps.
        auto read = sim::Simulator::from_json(text);
        if (!read) throw std::runtime_error(read.error().message());
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
    Market m = market();
    for (auto _ : state) {
        // Each iteration copies the whole simulator, the 1,000 positions and the pending swaps
        // included.
        sim::Simulator copy = m.sim.copy();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

// One block: the 100 swaps (submitted outside the timed part), each with its drawn price limit
// and its fee.
void BM_OneBlock(benchmark::State& state) {
    Market m = market();
    for (auto _ : state) {
        // Runs the swaps submitted just before: those from market() in the first iteration,
        // otherwise those submitted in the previous iteration.
        m.step();
        // Submitting the next block's swaps is left out of the timed part.
        state.PauseTiming();
        m.submit_swaps();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OneBlock)->Unit(benchmark::kMillisecond);

}  // namespace
