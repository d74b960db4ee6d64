// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the action variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One full metric observation of the native pool (every pool metric, every actor's metrics over all
// its positions and per label, one value per tick) with 10, 100 and 1,000 tracked positions spread
// over ten actors, every other position labelled, after a swap through all of them. The counter
// "ns/position" is the time per observation divided by the number of positions: it stays flat
// when the observation visits each position a bounded number of times.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara::univ3;
using kelvara::SharedText;
using kelvara::sim::SharedState;
using kelvara::types::Identifier;
using kelvara::types::IdentifierOrAddr;
using kelvara::types::TokenSymbol;

namespace {

// Positions are dealt to these actors round-robin (position k goes to actor k % 10).
constexpr int kActors = 10;

// Parses the name anew on each call and returns a fresh identifier.
IdentifierOrAddr pool_id() { return *IdentifierOrAddr::from_str("pool"); }
TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
std::string actor_name(int i) { return "actor" + std::to_string(i); }

// One clock, starting at block 0, is shared by the setup calls (block 5) and the timed observation
// (block 6).
const kelvara::sim::SimulationTime& time() {
    static const kelvara::sim::SimulationTime t = *kelvara::sim::SimulationTime::create(0, std::nullopt);
    return t;
}

// Turns a failed setup step into an exception that carries the error chain, which stops the
// benchmark.
void must(const std::expected<void, kelvara::DynError>& r) {
    if (!r) throw std::runtime_error(r.error().chain());
}

// Builds the state in order: registered components, a DAI/USDC oracle, funded wallets, the pool,
// actors registered for metrics, and then the mints followed by one swap.
SharedState build(int positions) {
    kelvara::fields::register_field_components();
    register_univ3_pool();
    kelvara::spot::SpotOracleBuilder spot(sym("USDC"));
    // DAI/USDC is held constant at 1.
    if (!spot.add_custom_process(*kelvara::types::TokenSymbolPair::from_str("DAI/USDC"), {kelvara::spot::Instant{}},
                                 {kelvara::decimal::Decimal::from_i64(1)})) {
        throw std::runtime_error("spot");
    }
    auto builder = kelvara::sim::SharedStateBuilder::create(std::move(spot));
    if (!builder) throw std::runtime_error(builder.error().message());
    for (int i = 0; i < kActors; ++i) {
        kelvara::sim::Wallet w(Identifier::known(actor_name(i)));
        w.tokens_metadata.insert_or_assign(sym("USDC"), kelvara::sim::TokenMetadata{SharedText("USD Coin"), sym("USDC"), 6});
        w.tokens_metadata.insert_or_assign(sym("DAI"), kelvara::sim::TokenMetadata{SharedText("Dai"), sym("DAI"), 18});
        w.holdings.insert_or_assign(sym("USDC"), *kelvara::sim::UnscaledAmount::from_text("39614081257132168796771975168"));
        w.holdings.insert_or_assign(sym("DAI"), *kelvara::sim::UnscaledAmount::from_text("39614081257132168796771975168"));
        (void)builder->address_book.create_wallet(Identifier::known(actor_name(i)), std::move(w));
    }
    UniswapV3State s;
    // A sqrt price of Q96 means a raw price of 1, which is tick 0, so every range minted below
    // contains the price.
    s.slot0.sqrt_price_x96 = U160(Q96);
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{0, 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("USDC"), sym("DAI")}, {6, 18}, 3000,
                                                            60, 0, 0, U160(Q96), {}, kelvara::types::BlockNumber{0});
    auto pool = std::make_unique<UniswapV3>(pool_id(), Pair<TokenSymbol>{sym("USDC"), sym("DAI")},
                                            Pair<std::uint8_t>{6, 18}, 3000, 60, U128_MAX / 40000, std::move(s));
    builder->protocol_states.insert_or_assign(pool->id(), kelvara::sim::ProtocolStateBox(pool->initial_state()));
    builder->protocols.insert_or_assign(pool_id(), std::move(pool));
    auto state = std::move(*builder).build(kelvara::fields::MetricRegistry{kelvara::fields::default_protocol_parsers()});
    if (!state) throw std::runtime_error(state.error().message());
    // Registers each actor name in the metric registry, so that the observation reports per-actor
    // values. A registry error is converted to a DynError and thrown through must.
    for (int i = 0; i < kActors; ++i) must([&]() -> std::expected<void, kelvara::DynError> {
        auto r = state->registry.registry.insert_actor(actor_name(i));
        if (!r) return std::unexpected(r.error().to_dyn_error());
        return {};
    }());

    // Every setup action runs through execute_tx_request at block 5, with the named actor's wallet
    // paying.
    auto call = [&](int actor, RawUniswapV3Action action) {
        const EthAddr address = *state->address_book.actor_address(Identifier::known(actor_name(actor)));
        kelvara::sim::TxRequest request(pool_id(), SharedText("bench"), address, 0.0,
                                        std::make_unique<RawActionPayload>(std::move(action)));
        must(kelvara::sim::execute_tx_request(*state, std::move(request), kelvara::sim::SimulationClock(time(), 5),
                                              address, pool_id()));
    };
    // Nested ranges around the price, so that the swap passes through every one.
    for (int k = 0; k < positions; ++k) {
        std::optional<SharedText> label;
        if (k % 2 == 0) label = SharedText("p" + std::to_string(k));
        // Position k covers [-60(k+1), 60(k+1)): k = 0 gives [-60, 60) and k = 2 gives [-180,
        // 180). Even k carry labels p0, p2 and so on.
        call(k % kActors, RawMint{std::nullopt, {-60 * (k + 1), 60 * (k + 1)}, U128{1000000000000000ULL}, label});
    }
    // Actor 0 swaps 10^18 with the direction flag true, starting from tick 0 inside every range.
    call(0, RawSwap{std::nullopt, true, I256("1000000000000000000"), std::nullopt});
    return std::move(*state);
}

void BM_PoolFullObservation(benchmark::State& st) {
    const auto positions = static_cast<int>(st.range(0));
    // Built once, outside the timed loop, so only observe is timed.
    const SharedState state = build(positions);
    const kelvara::sim::Protocol& pool = *state.protocols.at(pool_id());
    const kelvara::sim::SharedStateRef view(state);
    std::size_t values = 0;
    for (auto _ : st) {
        // Observes at block 6, one block after the setup actions.
        auto observed = pool.as_observable()->observe(nullptr, kelvara::sim::SimulationClock(time(), 6), view);
        if (!observed) throw std::runtime_error(observed.error().chain());
        // Keeps the value count from the last iteration for the counter below.
        values = observed->size();
        benchmark::DoNotOptimize(observed);
    }
    st.counters["values"] = static_cast<double>(values);
    // The counter is positions × 1e-9 per iteration, taken as a rate and then inverted, which
    // gives nanoseconds per position. For example, 1,000 positions observed in 500 µs give 500
    // ns/position.
    st.counters["ns/position"] = benchmark::Counter(static_cast<double>(positions) * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_PoolFullObservation)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
