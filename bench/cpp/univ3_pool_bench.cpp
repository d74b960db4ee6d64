// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the action variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Swaps per second of the native pool through the engine's transaction path
// (`execute_tx_request` with its journal and wallet moves): back-and-forth exact-input swaps that
// stay inside one initialised tick range, and swaps that cross twenty initialised ticks each.
// bench/univ3_native_vs_evm.py runs the same swaps on the compiled contract in an EVM.
// BM_NativeSwapTracked: one single-tick swap with 1 to 1,000 further tracked positions out of
// range, with the heap allocations (a counting operator new of this program) and undo records
// per swap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "univ3_bench_pool.hpp"
#include "alloc_counter.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "revertible/journal.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"

using namespace kelvara::univ3;

namespace {

using Bench = kelvara::bench::PoolBench;

// Arg 0: inside one tick range (10^15 in at liquidity 10^21); arg 1: down to tick −600 and back up
// to +600 (twenty initialised ticks crossed per swap), by price limit.
void BM_NativeSwap(benchmark::State& st) {
    const bool crossing = st.range(0) == 1;
    Bench b;
    b.mint_positions(crossing);
    const U160 low = *get_sqrt_ratio_at_tick(-600), high = *get_sqrt_ratio_at_tick(600);
    // The amount read once: a generator holds its amounts as numbers.
    const I256 amount(crossing ? "1000000000000000000000000" : "1000000000000000");
    bool down = true;
    auto swap = [&] {
        RawSwap s{std::nullopt, down, amount, crossing ? std::optional<U160>(down ? low : high) : std::nullopt};
        down = !down;
        return s;
    };
    const std::uint64_t allocations_before = kelvara::bench::allocations();
    for (auto _ : st) Bench::must(b.call(swap()));
    const std::uint64_t allocations = kelvara::bench::allocations() - allocations_before;
    st.counters["allocs_per_swap"] = static_cast<double>(allocations) / static_cast<double>(st.iterations());
    st.counters["records_per_swap"] = static_cast<double>(b.records_of(swap()));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NativeSwap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The single-tick swap of BM_NativeSwap/0 with arg 0 further positions of the same actor out of
// range (above the price, never touched); arg 1 = 1: every swap in a new block (else all in one).
void BM_NativeSwapTracked(benchmark::State& st) {
    const auto positions = static_cast<int>(st.range(0));
    const bool new_blocks = st.range(1) == 1;
    Bench b;
    b.mint_positions(false);
    for (int k = 0; k < positions; ++k) Bench::must(b.mint(120000 + 60 * k, 120060 + 60 * k, U128{1000000000000ULL}));
    const I256 amount("1000000000000000");
    bool down = true;
    std::uint64_t block = 5;
    auto swap = [&] {
        RawSwap s{std::nullopt, down, amount, std::nullopt};
        down = !down;
        if (new_blocks) ++block;
        return s;
    };
    const std::uint64_t allocations_before = kelvara::bench::allocations();
    for (auto _ : st) Bench::must(b.call(swap(), block));
    const std::uint64_t allocations = kelvara::bench::allocations() - allocations_before;
    st.counters["allocs_per_swap"] = static_cast<double>(allocations) / static_cast<double>(st.iterations());
    auto next = swap();
    st.counters["records_per_swap"] = static_cast<double>(b.records_of(std::move(next), block));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NativeSwapTracked)
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
