// Actors' event-based generators in the step loop: 100 actors, each with one continuous event that
// fires at every block and sends one request to a counter. Arg 0: the action has no condition;
// arg 1: a condition on the clock ("current_time >= 0"); arg 2: a condition on an observed metric
// (the market spot of WETH/USDC, collected for the due events at every block); arg 3: the mean of
// that metric over the last ten minutes (50 entries of each actor's kept history). All conditions
// hold, so every variant executes the same 100 requests per block. Time is per step of 100 blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "alloc_counter.hpp"
#include "revertible/record.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara;
using namespace kelvara::sim;

namespace bench_events {

// State of the counter protocol: one integer raised by one for each executed request. from_value
// ignores its input and gives a zero count.
struct Counted {
    static constexpr std::string_view registered_name = "Counted";
    std::int64_t count = 0;
    std::string debug_text() const { return "Counted"; }
    record::Value to_value() const { return record::Value::integer(count); }
    static Counted from_value(const record::Value&) { return {}; }
};
KELVARA_REVERTIBLE_RECORD(Counted, (count, Count));

}  // namespace bench_events

namespace {

using bench_events::Counted;

// Each sim.step() covers this many blocks (the observe-all interval set in make_simulator), so
// timings and allocations are divided by it to give per-block figures.
constexpr std::uint64_t kBlocksPerStep = 100;
// Each actor sends one request per block, so the counter must grow by 100 per block.
constexpr int kActors = 100;

// A minimal protocol: build_tx_payload copies the generic payload unchanged, and execute_tx adds
// one to the Counted state for each request, whatever its payload.
class Counter final : public Protocol {
public:
    // A fresh Counter is a full copy, since its only member is the fixed id.
    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<Counter>(); }
    std::string debug_text() const override { return "Counter"; }
    record::Value to_value() const override { return record::Value::null(); }
    std::string_view registered_name() const override { return "Counter"; }
    const types::IdentifierOrAddr& id() const override { return id_; }
    std::unique_ptr<ProtocolState> initial_state() const override {
        return std::make_unique<ProtocolStateOf<Counted>>(Counted{});
    }
    std::expected<std::unique_ptr<TxRequestPayload>, DynError> build_tx_payload(
        const GenericPayload& payload) const override {
        return std::make_unique<GenericPayload>(payload);
    }
    std::expected<void, DynError> execute_tx(SimulationClock, SharedStateCtx& ctx, TxRequest) const override {
        // Fails when the counter's state cannot be read as Counted; the error is passed on instead
        // of counting.
        auto state = ctx.protocol_state_mut_as<Counted>(*this);
        if (!state) return std::unexpected(state.error());
        state->set_count(state->get().count + 1);
        return {};
    }

private:
    // Requests built in actor_generator target this identifier, and the check in
    // BM_ActorEventsPerBlock looks the state up by it.
    types::IdentifierOrAddr id_{types::Identifier::known("counter")};
};

// One event named tick with a single action, add, which sends a request to the counter from the
// wallet derived from the actor's name. A null condition leaves the action unguarded.
std::unique_ptr<config::EventBasedTxGenerator> actor_generator(const std::string& name, const char* condition) {
    const EthAddr wallet = address_from_text(name);
    config::ActorEvent event{SharedText("tick"), 0, 1, {}, {}};
    std::optional<config::ConfigCondition> guard;
    if (condition) guard.emplace(SharedText(condition));
    event.actions.push_back(config::ActorAction{
        SharedText("add"), std::move(guard),
        TxRequest(types::IdentifierOrAddr(types::Identifier::known("counter")), SharedText(name + ".tick.add"), wallet,
                  0.0, std::make_unique<GenericPayload>(types::Identifier::known("add"), GenericArgs{}))});
    std::vector<config::ActorEvent> events;
    events.push_back(std::move(event));
    auto g = std::make_unique<config::EventBasedTxGenerator>(SharedText(name), wallet, std::move(events));
    // Aligns the generator's schedule to block 0.
    g->align_to_start_block(0);
    return g;
}

Simulator make_simulator(int variant) {
    fields::register_field_components();
    register_engine_components();
    // Indexed by the benchmark argument, which must be 0 to 3; entry 0 is null, meaning no
    // condition.
    static const char* const kConditions[] = {
        nullptr, "current_time >= 0", "common.market_spot:{pair=\"WETH/USDC\"} > 1000",
        "mean of common.market_spot:{pair=\"WETH/USDC\"} between t=t-minutes(10) and t > 1000"};
    spot::SpotOracleBuilder oracle(types::TokenSymbol::known("USDC"));
    // A custom WETH/USDC process with the value 2000, above the 1000 that the metric conditions
    // compare against, so variants 2 and 3 hold like the others.
    if (!oracle.add_custom_process(*types::TokenSymbolPair::from_str("WETH/USDC"), {spot::Instant{}},
                                   {decimal::Decimal::from_i64(2000)})) {
        throw std::runtime_error("spot process");
    }
    auto shared = SharedStateBuilder::create(std::move(oracle));
    if (!shared) throw std::runtime_error(shared.error().message());
    SimulatorBuilder builder(*SimulationTime::create(0, std::nullopt), std::move(*shared));
    builder.add_protocol(std::make_unique<Counter>());
    std::vector<Actor> actors;
    std::vector<std::unique_ptr<TxGenerator>> generators;
    for (int i = 0; i < kActors; ++i) {
        const std::string name = "actor" + std::to_string(i);
        actors.emplace_back(types::Identifier::known(name), address_from_text(name));
        // Every actor gets the same condition text, with one generator for each actor.
        generators.push_back(actor_generator(name, kConditions[variant]));
    }
    builder.add_generator(std::make_unique<CoreObservables>(std::move(actors)));
    for (auto& g : generators) builder.add_generator(std::move(g));
    builder.set_observe_all_interval(kBlocksPerStep);
    builder.set_collect_all_observables(false);
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

void BM_ActorEventsPerBlock(benchmark::State& state) {
    Simulator sim = make_simulator(static_cast<int>(state.range(0)));
    // Read after building, so setup allocations are left out of allocs_per_block.
    const auto allocations_before = kelvara::bench::allocations();
    for (auto _ : state) {
        auto observation = sim.step();
        // Both an error and a step with no observation mark the run as failed.
        if (!observation || !*observation) state.SkipWithError(observation ? "no observation" : observation.error().chain().c_str());
        benchmark::DoNotOptimize(observation);
    }
    // Iterations times 100: for example, 50 steps count as 5,000 blocks.
    const auto blocks = static_cast<double>(state.iterations() * kBlocksPerStep);
    const auto& counted = *sim.shared_state.protocol_states.at(types::IdentifierOrAddr(types::Identifier::known("counter"))).as<Counted>();
    // Every actor's request must have executed at every block: after 1,000 blocks the count must
    // be 100,000.
    if (counted.count != static_cast<std::int64_t>(sim.current_block) * kActors) state.SkipWithError("requests lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
    // A rate that is then inverted, which gives the time per block over the whole run.
    state.counters["us_per_block"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_block"] = static_cast<double>(kelvara::bench::allocations() - allocations_before) / blocks;
    static const char* const kLabels[] = {"unconditioned", "condition on the clock", "condition on an observed metric",
                                          "condition on a ten-minute window of an observed metric"};
    // Uses the same index as kConditions, so the label names the variant's condition.
    state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_ActorEventsPerBlock)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// What sharing the compiled form saves at each firing: one compilation (registry copy, sealing,
// parsing and checking) of the metric condition against the registry of the simulator above.
void BM_CompileCondition(benchmark::State& state) {
    // Variant 0 is enough because only the simulator's registry and start time are used.
    Simulator sim = make_simulator(0);
    const Instant start = sim.time.start_time();
    for (auto _ : state) {
        // A new condition on each iteration, so ensure_initialized compiles it instead of reusing
        // an earlier compiled form.
        config::ConfigCondition condition(SharedText("common.market_spot:{pair=\"WETH/USDC\"} > 1000"));
        auto compiled = condition.ensure_initialized(sim.shared_state.registry.registry, start);
        if (!compiled) state.SkipWithError(compiled.error().chain().c_str());
        benchmark::DoNotOptimize(compiled);
    }
}
BENCHMARK(BM_CompileCondition)->Unit(benchmark::kMicrosecond);

}  // namespace
