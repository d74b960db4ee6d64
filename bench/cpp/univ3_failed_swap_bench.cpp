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
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "revertible/journal.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"

using namespace kelvara::univ3;

namespace {

// Arg 0: paid by alice; arg 1: bob, who holds none of either token.
void BM_Swap(benchmark::State& st) {
    const bool depleted = st.range(0) == 1;
    kelvara::bench::PoolBench b(true);
    b.mint_positions(false);
    bool down = true;
    std::uint64_t block = 5;
    std::size_t failed = 0;
    for (auto _ : st) {
        RawSwap s{std::nullopt, down, I256("1000000000000000"), std::nullopt};
        down = !down;
        auto payload = std::make_unique<RawActionPayload>(std::move(s));
        auto r = depleted ? b.run_as(b.poor, "bob", std::move(payload), ++block)
                          : b.run_as(b.actor, "alice", std::move(payload), ++block);
        failed += r ? 0 : 1;
    }
    st.counters["failed"] = static_cast<double>(failed) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_Swap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
