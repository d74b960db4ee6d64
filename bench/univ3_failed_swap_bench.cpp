// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the action variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// A swap that fails against one that succeeds, through the engine's transaction path: the
// single-tick swap of univ3_pool_bench's BM_NativeSwap/0, each in a new block, by an actor whose
// wallet pays it (BM_SwapPaid) or holds none of the token paid in (BM_SwapDepleted: the swap and
// its hooks run, paying fails with "Wallet … is depleted", and the transaction is undone). The
// depleted case is what a run does once its traders have run dry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "univ3_bench_pool.hpp"
#include "protocols/uniswap_v3/impl/common/math/tick_math.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/payloads.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/pool.hpp"
#include "revertible/journal.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"

using namespace kelvara::univ3;
using kelvara::SharedText;
using kelvara::sim::SharedState;
using kelvara::types::Identifier;
using kelvara::types::IdentifierOrAddr;
using kelvara::types::TokenSymbol;

namespace {

using kelvara::bench::pool_id;
using kelvara::bench::sym;

// Spacing 60, price 1; positions of liquidity 10^18 on [−k·60, k·60) ... as `ranges` asks.
struct Bench {
    SharedState state;
    EthAddr actor;
    EthAddr poor;

    explicit Bench(bool crossing) : state(build()) {
        register_univ3_pool();
        actor = *state.address_book.actor_address(Identifier::known("alice"));
        poor = *state.address_book.actor_address(Identifier::known("bob"));
        if (crossing) {
            for (int k = 1; k <= 30; ++k) must(mint(-60 * k, 60 * k, U128{1000000000000000000ULL}));
        } else {
            must(mint(-60000, 60000, U128{1000000000000000000ULL} * 1000));
        }
    }
    static SharedState build() {
        return kelvara::bench::univ3_pool_state(true);
    }
    static void must(const std::expected<void, kelvara::DynError>& r) {
        if (!r) throw std::runtime_error(r.error().chain());
    }
    static const kelvara::sim::SimulationTime& time() {
        static const kelvara::sim::SimulationTime t = *kelvara::sim::SimulationTime::create(0, std::nullopt);
        return t;
    }
    kelvara::sim::TxRequest request(RawUniswapV3Action action) const {
        return kelvara::sim::TxRequest(pool_id(), SharedText("alice"), actor, 0.0,
                                       std::make_unique<RawActionPayload>(std::move(action)));
    }
    std::expected<void, kelvara::DynError> call_as(const EthAddr& who, const char* name, RawUniswapV3Action action,
                                                   std::uint64_t block) {
        return kelvara::sim::execute_tx_request(
            state,
            kelvara::sim::TxRequest(pool_id(), SharedText(name), who, 0.0,
                                    std::make_unique<RawActionPayload>(std::move(action))),
            kelvara::sim::SimulationClock(time(), block), who, pool_id());
    }
    std::expected<void, kelvara::DynError> call(RawUniswapV3Action action, std::uint64_t block = 5) {
        return kelvara::sim::execute_tx_request(state, request(std::move(action)),
                                                kelvara::sim::SimulationClock(time(), block), actor, pool_id());
    }
    // The undo records of one call, run by hand as the engine runs a transaction, and committed.
    std::size_t records_of(RawUniswapV3Action action, std::uint64_t block = 5) {
        using namespace kelvara;
        revertible::Journal book;
        revertible::Journal states;
        sim::SharedStateCtx ctx(state, book.recorder(), states.recorder());
        must(state.protocols.at(pool_id())->execute_tx(sim::SimulationClock(time(), block), ctx,
                                                          request(std::move(action))));
        return book.record_count() + states.record_count();
    }
    std::expected<void, kelvara::DynError> mint(int lower, int upper, U128 amount) {
        return call(RawMint{std::nullopt, {lower, upper}, amount, std::nullopt});
    }
};


// Arg 0: paid by alice; arg 1: bob, who holds none of either token.
void BM_Swap(benchmark::State& st) {
    const bool depleted = st.range(0) == 1;
    Bench b(false);
    bool down = true;
    std::uint64_t block = 5;
    std::size_t failed = 0;
    for (auto _ : st) {
        RawSwap s{std::nullopt, down, I256("1000000000000000"), std::nullopt};
        down = !down;
        auto r = depleted ? b.call_as(b.poor, "bob", std::move(s), ++block) : b.call_as(b.actor, "alice", std::move(s), ++block);
        failed += r ? 0 : 1;
    }
    st.counters["failed"] = static_cast<double>(failed) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_Swap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
