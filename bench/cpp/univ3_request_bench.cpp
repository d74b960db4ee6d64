// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the action variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One swap request through the engine's transaction path (`execute_tx_request`) in each form a
// request reaches the native pool: the typed raw call, the typed user-level action, and the two
// dict-shaped forms a document or a Python generator hands over ({"name": "swap", "args": {...}}
// and {"name": "raw_swap", "args": {...}}), which the pool reads into its own action first. Every
// form makes the same back-and-forth exact-input swaps of 10^15 raw units inside one initialised
// tick range (token0 has 6 decimals, token1 18: 10^9 of token0 or 0.001 of token1 as user
// amounts). Counters: C++ exceptions thrown per request (a counting `__cxa_throw` of this program)
// and heap allocations per request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "univ3_bench_pool.hpp"
#include "alloc_counter.hpp"
#include "throw_counter.hpp"
#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"

using namespace kelvara::univ3;
using kelvara::record::Value;
using kelvara::sim::GenericArgs;
using kelvara::sim::GenericPayload;
using kelvara::types::Identifier;

namespace {

// A USDC/DAI pool (6 and 18 decimals, spacing 60) at raw price 1 with liquidity 10^21 on
// [-60000, 60000), and one actor holding plenty of both.
struct Pool : kelvara::bench::PoolBench {
    Pool() { mint_positions(false); }
};

GenericPayload generic(std::string_view name, std::initializer_list<std::pair<std::string_view, Value>> args) {
    GenericArgs out;
    for (const auto& [key, value] : args) out.insert(Identifier::known(key), value);
    return GenericPayload(Identifier::known(name), std::move(out));
}

kelvara::decimal::Decimal dec(std::string_view text) { return *kelvara::decimal::Decimal::from_text(text); }

enum Form : int { TypedRaw = 0, TypedUser = 1, DictUser = 2, DictRaw = 3 };

// The request of one direction (0: token0 in, 1: token1 in) in the given form.
std::unique_ptr<kelvara::sim::TxRequestPayload> payload(Form form, int direction) {
    using Amount = PyUniswapV3SwapAmount;
    static const GenericPayload dict_user[2] = {generic("swap", {{"amount0_in", Value::string("1000000000")}}),
                                                generic("swap", {{"amount1_in", Value::string("0.001")}})};
    static const GenericPayload dict_raw[2] = {
        generic("raw_swap", {{"zero_for_one", Value::boolean(true)}, {"amount_specified", Value::string("1000000000000000")}}),
        generic("raw_swap", {{"zero_for_one", Value::boolean(false)}, {"amount_specified", Value::string("1000000000000000")}})};
    switch (form) {
        case TypedRaw:
            return std::make_unique<RawActionPayload>(
                RawSwap{std::nullopt, direction == 0, I256("1000000000000000"), std::nullopt});
        case TypedUser: {
            Amount amount = direction == 0 ? Amount{Amount::Amount0In{dec("1000000000")}} : Amount{Amount::Amount1In{dec("0.001")}};
            return std::make_unique<UserActionPayload>(Swap{std::nullopt, {}, amount});
        }
        case DictUser: return std::make_unique<GenericPayload>(dict_user[direction]);
        default: return std::make_unique<GenericPayload>(dict_raw[direction]);
    }
}

// Arg 1 = 1: every swap in a block of its own (the pool's work of a new block included), as one
// request per block makes it; 0: all in one block.
void BM_SwapRequest(benchmark::State& st) {
    const auto form = static_cast<Form>(st.range(0));
    const bool new_blocks = st.range(1) == 1;
    Pool pool;
    int direction = 0;
    std::uint64_t block = 5;
    Pool::must(pool.run(payload(form, direction), block));  // warm: texts and caches made once
    direction = 1 - direction;
    const std::uint64_t allocations_before = kelvara::bench::allocations();
    const std::uint64_t throws_before = kelvara::bench::throws();
    for (auto _ : st) {
        if (new_blocks) ++block;
        Pool::must(pool.run(payload(form, direction), block));
        direction = 1 - direction;
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["allocs_per_request"] = static_cast<double>(kelvara::bench::allocations() - allocations_before) / n;
    st.counters["throws_per_request"] = static_cast<double>(kelvara::bench::throws() - throws_before) / n;
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SwapRequest)
    ->ArgNames({"form", "new_block"})
    ->ArgsProduct({{TypedRaw, TypedUser, DictUser, DictRaw}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
