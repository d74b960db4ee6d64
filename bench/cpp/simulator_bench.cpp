// Step-loop throughput in blocks per second: blocks where nothing happens, and blocks where one
// request is generated, ordered, executed (with its undo journals) and committed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "alloc_counter.hpp"
#include "revertible/record.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"

using namespace kelvara;
using namespace kelvara::sim;

namespace bench_sim {

// The counter's state (outside the anonymous namespace: the change-record declaration must have
// linkage).
struct CountState {
    // The registered name of this state type, the string that identifies CountState among other
    // registered states.
    static constexpr std::string_view registered_name = "CountState";
    std::int64_t count = 0;
    std::string debug_text() const { return "CountState"; }
    record::Value to_value() const { return record::Value::integer(count); }
    static CountState from_value(const record::Value&) { return {}; }
};
// Declares count as the record's one revertible field under the name Count; execute_tx changes it
// only through set_count on the mutable handle, never by assigning the member.
KELVARA_REVERTIBLE_RECORD(CountState, (count, Count));

}  // namespace bench_sim

namespace {

using bench_sim::CountState;

// Used as the observe interval, so one sim.step() runs until the next observation, which is 1000
// blocks later. Items processed are counted in blocks: 50 iterations report 50,000 blocks.
constexpr std::uint64_t kBlocksPerStep = 1000;

// Adds one to its counter per request.
class CountProtocol final : public Protocol {
public:
    // A fresh object equals a copy here, because id_ is the only member and it is always
    // "counter".
    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<CountProtocol>(); }
    std::string debug_text() const override { return "CountProtocol"; }
    record::Value to_value() const override { return record::Value::null(); }
    std::string_view registered_name() const override { return "CountProtocol"; }
    const types::IdentifierOrAddr& id() const override { return id_; }
    // Each simulation starts the counter at zero, wrapped in ProtocolStateOf so the engine can
    // hold it as a ProtocolState.
    std::unique_ptr<ProtocolState> initial_state() const override {
        return std::make_unique<ProtocolStateOf<CountState>>(CountState{});
    }
    // The generic payload is copied unchanged; execute_tx never reads it.
    std::expected<std::unique_ptr<TxRequestPayload>, DynError> build_tx_payload(
        const GenericPayload& payload) const override {
        return std::make_unique<GenericPayload>(payload);
    }
    // Ignores the clock and the request: every executed request adds exactly one. The state is
    // looked up for this protocol, and the lookup's error is returned as the request's failure.
    std::expected<void, DynError> execute_tx(SimulationClock, SharedStateCtx& ctx, TxRequest) const override {
        auto state = ctx.protocol_state_mut_as<CountState>(*this);
        if (!state) return std::unexpected(state.error());
        state->set_count(state->get().count + 1);
        return {};
    }

private:
    // Ticker::counter_ carries the same identifier, so every generated request targets this
    // protocol.
    types::IdentifierOrAddr id_{types::Identifier::known("counter")};
};

// Asks for every block; sends `per_block` requests to the counter at each.
class Ticker final : public TxGenerator {
public:
    // per_block comes from the benchmark argument, 0 or 1 here.
    explicit Ticker(int per_block) : per_block_(per_block) {}
    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<Ticker>(*this); }
    std::string debug_text() const override { return "Ticker"; }
    record::Value to_value() const override { return record::Value::null(); }
    std::string_view registered_name() const override { return "Ticker"; }
    const SharedText& id() const override { return id_; }
    // Ignores the shared state, the pending requests and the observer outputs; only the clock
    // matters.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(SimulationClock clock, SharedState&,
                                                                             std::span<const TxRequest>,
                                                                             const ObserverOutputs&) override {
        // Asks to be called again at the next block, so the generator runs at every block even
        // when per_block_ is 0 and it sends nothing.
        WithNextBlock<std::vector<TxRequest>> out{{}, NextBlock::after(clock.current_block())};
        for (int i = 0; i < per_block_; ++i) {
            // Every request has order 0.0, sender "bench", source "ticker" and an "add" payload
            // without arguments.
            out.now.emplace_back(counter_, id_, sender_, 0.0,
                                 std::make_unique<GenericPayload>(types::Identifier::known("add"), GenericArgs{}));
        }
        return out;
    }

private:
    int per_block_;
    SharedText id_{"ticker"};
    types::IdentifierOrAddr counter_{types::Identifier::known("counter")};
    EthAddr sender_ = address_from_text("bench");
};

// An open-ended simulator that observes (nothing) every kBlocksPerStep blocks, so that one step
// processes that many blocks.
Simulator make_simulator(int requests_per_block) {
    // Setup failures throw because the benchmark cannot run without a simulator.
    auto shared = SharedStateBuilder::create(spot::SpotOracleBuilder(types::TokenSymbol::known("USDC")));
    if (!shared) throw std::runtime_error(shared.error().message());
    // Starts at block 0 with no end block; the created time is used without checking.
    SimulatorBuilder builder(*SimulationTime::create(0, std::nullopt), std::move(*shared));
    builder.add_protocol(std::make_unique<CountProtocol>());
    builder.add_generator(std::make_unique<Ticker>(requests_per_block));
    builder.set_observe_all_interval(kBlocksPerStep);
    // No observables are gathered, so a step's cost is the block processing alone.
    builder.set_collect_all_observables(false);
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

void BM_StepBlocks(benchmark::State& state) {
    Simulator sim = make_simulator(static_cast<int>(state.range(0)));
    // Counted after setup, so the counter covers only the timed steps.
    const auto allocations_before = kelvara::bench::allocations();
    for (auto _ : state) {
        auto observation = sim.step();
        // A step that fails, or that returns without an observation, skips the benchmark.
        if (!observation || !*observation) state.SkipWithError("the step did not observe");
        benchmark::DoNotOptimize(observation);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocksPerStep));
    // Allocations in the timed steps divided by the blocks processed: 2,000,000 allocations over
    // 1,000 steps of 1000 blocks give 2 per block.
    state.counters["allocs_per_block"] =
        static_cast<double>(kelvara::bench::allocations() - allocations_before) /
        static_cast<double>(state.iterations() * kBlocksPerStep);
    state.SetLabel(state.range(0) == 0 ? "empty blocks" : "one request per block");
}
// Argument 0 gives empty blocks; argument 1 gives one counter request per block.
BENCHMARK(BM_StepBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
