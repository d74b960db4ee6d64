// EVM builtins: ADDMOD, MULMOD and EXP per call next to the same operation written directly on
// the 256/512-bit integers; KECCAK256 memo hits against misses for 64-byte inputs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "evm_builtins/builtins.hpp"
#include "evm_builtins/support.hpp"

using namespace kelvara::evm_builtins;

namespace {

// Copies the 32 bytes of a U256's limbs into a VmWord, taking both to lay out those bytes the same
// way.
VmWord word(const U256& v) {
    VmWord w;
    std::memcpy(w.limbs, v.limbs(), 32);
    return w;
}

// Fixed operands shared by the builtin and direct forms, so both compute the same values.
const U256 kA = U256(std::string_view("0x9b1f0c3e5a7d2f4b6c8e0a1d3f5b7c9e1a2b3c4d5e6f708192a3b4c5d6e7f809"));
const U256 kB = U256(std::string_view("0x7e6d5c4b3a2918f7e6d5c4b3a2918f7e6d5c4b3a2918f7e6d5c4b3a2918f7e6d"));
const U256 kN = U256(std::string_view("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));

void BM_AddmodBuiltin(benchmark::State& state) {
    VmWord ops[3];
    for (auto _ : state) {
        // The operands are written again on every iteration, so each call starts from the same
        // inputs whatever the previous call left in ops.
        ops[0] = word(kN);
        ops[1] = word(kB);
        ops[2] = word(kA);
        // DoNotOptimize before and after the call keeps the compiler from folding the constant
        // inputs or dropping the unused result.
        benchmark::DoNotOptimize(ops);
        __vmrt_builtin_addmod(ops);
        benchmark::DoNotOptimize(ops);
    }
}
void BM_AddmodDirect(benchmark::State& state) {
    U256 a = kA, b = kB, n = kN;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(n);
        // Widened to 512 bits so that a + b cannot wrap before the reduction; the product in
        // BM_MulmodDirect needs the same room.
        U256 r = U256((U512(a) + U512(b)) % U512(n));
        benchmark::DoNotOptimize(r);
    }
}
void BM_MulmodBuiltin(benchmark::State& state) {
    VmWord ops[3];
    for (auto _ : state) {
        ops[0] = word(kN);
        ops[1] = word(kB);
        ops[2] = word(kA);
        benchmark::DoNotOptimize(ops);
        __vmrt_builtin_mulmod(ops);
        benchmark::DoNotOptimize(ops);
    }
}
void BM_MulmodDirect(benchmark::State& state) {
    U256 a = kA, b = kB, n = kN;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(n);
        U256 r = U256((U512(a) * U512(b)) % U512(n));
        benchmark::DoNotOptimize(r);
    }
}
void BM_ExpBuiltin(benchmark::State& state) {
    GasRecord gas{0, 0, 0};
    BuiltinContext ctx{};
    ctx.gas = &gas;
    VmWord ops[2];
    for (auto _ : state) {
        // Gas is refilled on every iteration so that repeated calls never run out of it.
        gas.remaining = 1'000'000;
        ops[0] = word(kB);
        ops[1] = word(kA);
        benchmark::DoNotOptimize(ops);
        __vmrt_builtin_exp(&ctx, ops, kCancun);
        benchmark::DoNotOptimize(ops);
    }
}
void BM_ExpDirect(benchmark::State& state) {
    U256 base = kA, e = kB;
    for (auto _ : state) {
        benchmark::DoNotOptimize(base);
        benchmark::DoNotOptimize(e);
        U256 r(1U), b = base;
        // Square-and-multiply from the lowest bit, over whole bytes of the exponent: an msb of 9
        // gives (9 / 8 + 1) * 8 = 16 bits.
        for (unsigned i = 0, top = (kelvara::wide_int::msb(e) / 8 + 1) * 8; i < top; ++i) {
            if ((e.limb(i / 64) >> (i % 64)) & 1U) r = r * b;
            b = b * b;
        }
        benchmark::DoNotOptimize(r);
    }
}

// 64-byte inputs: hits reuse a small set that stays in the current table; misses are fresh
// inputs (a per-thread counter in the first bytes).
void BM_KeccakMemoHit(benchmark::State& state) {
    // Thread 0 empties the memo. Each thread's input differs only in its last byte, and the call
    // before the loop stores it so that the timed calls are hits.
    if (state.thread_index() == 0) memo_reset();
    char input[64] = {};
    input[63] = static_cast<char>(state.thread_index());
    memo_hash(std::string_view(input, 64));
    for (auto _ : state) benchmark::DoNotOptimize(memo_hash(std::string_view(input, 64)));
}
// Shared by all threads and starting at 1, so every input across all threads is distinct.
std::atomic<std::uint64_t> g_fresh{1};
void BM_KeccakMemoMiss(benchmark::State& state) {
    if (state.thread_index() == 0) memo_reset();
    char input[64] = {};
    for (auto _ : state) {
        const std::uint64_t n = g_fresh.fetch_add(1, std::memory_order_relaxed);
        // The counter fills the first 8 bytes, and the other 56 stay zero.
        std::memcpy(input, &n, 8);
        benchmark::DoNotOptimize(memo_hash(std::string_view(input, 64)));
    }
}

}  // namespace

BENCHMARK(BM_AddmodBuiltin);
BENCHMARK(BM_AddmodDirect);
BENCHMARK(BM_MulmodBuiltin);
BENCHMARK(BM_MulmodDirect);
BENCHMARK(BM_ExpBuiltin);
BENCHMARK(BM_ExpDirect);
// Runs once with one thread and once with four.
BENCHMARK(BM_KeccakMemoHit)->Threads(1)->Threads(4);
// A bounded run keeps the memo (and the machine's memory) small.
BENCHMARK(BM_KeccakMemoMiss)->Iterations(300000)->Threads(1)->Threads(4);
