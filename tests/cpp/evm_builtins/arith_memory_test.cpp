// ADDMOD, MULMOD, EXP, memory growth, copies, KECCAK256 and its memo, the EOF function stack and
// the diagnostics. Operands are laid out as the compiled code does: element 0 deepest, the last
// element the stack top.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fake_host.hpp"
#include "support/keccak.hpp"
#include "evm_builtins/support.hpp"

using namespace vt;

namespace {

VmWord hexw(const std::string& h) { return wh(("0x" + h).c_str()); }

// Cross-check against tests/data/vmrt_arith_cases.txt (gen_vmrt_arith_cases.py, Python integers).
TEST(VmrtArith, MatchesThePythonOracle) {
    std::ifstream in(KELVARA_TEST_DATA_DIR "/vmrt_arith_cases.txt");
    ASSERT_TRUE(in) << "missing vmrt_arith_cases.txt";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string op, x, y, z, expected;
        f >> op >> x >> y >> z;
        if (op == "exp") {
            std::uint64_t gas_old = 0, gas_new = 0;
            f >> gas_old >> gas_new;
            for (auto [fork, gas] : {std::pair{kTangerine, gas_old}, std::pair{kSpuriousDragon, gas_new}}) {
                Frame fr;
                VmWord ops[2] = {hexw(y), hexw(x)};  // exponent, base (top)
                ASSERT_EQ(__vmrt_builtin_exp(&fr.ctx, ops, fork), kContinue);
                ASSERT_EQ(u(ops[0]), u(hexw(z))) << line;
                ASSERT_EQ(1'000'000 - fr.gas.remaining, gas) << line;
            }
        } else {
            f >> expected;
            VmWord ops[3] = {hexw(z), hexw(y), hexw(x)};  // N, b, a (top)
            (op == "addmod" ? __vmrt_builtin_addmod : __vmrt_builtin_mulmod)(ops);
            ASSERT_EQ(u(ops[0]), u(hexw(expected))) << line;
        }
        ++cases;
    }
    EXPECT_GT(cases, 1000);
}

TEST(VmrtArith, ModularEdgeCases) {
    struct Case {
        void (*fn)(VmWord*);
        VmWord a, b, n;
        std::uint64_t expected;
    };
    const VmWord max = w(~U256(0U));
    const Case cases[] = {
        {__vmrt_builtin_addmod, pow2(255), pow2(255), w(3), 1},  // 2^256 mod 3, not wrapped to 0
        {__vmrt_builtin_addmod, pow2(255), pow2(255), w(0), 0},
        {__vmrt_builtin_mulmod, pow2(128), pow2(128), max, 1},  // on the full 512-bit product
        {__vmrt_builtin_mulmod, pow2(128), pow2(128), w(0), 0},
        {__vmrt_builtin_mulmod, max, max, w(12), 9},  // (2^256-1)^2 mod 12: 2^256-1 = 3 mod 12
    };
    for (const Case& c : cases) {
        VmWord ops[3] = {c.n, c.b, c.a};
        c.fn(ops);
        EXPECT_EQ(u(ops[0]), U256(c.expected));
    }
}

TEST(VmrtArith, ExpGasByForkAndOutOfGas) {
    struct Case {
        VmWord exponent;
        std::uint8_t fork;
        std::uint64_t gas;
    };
    const Case cases[] = {{w(0), kCancun, 0},   {w(256), kSpuriousDragon, 100}, {w(256), kTangerine, 20},
                          {w(255), kFrontier, 10}, {pow2(255), kCancun, 1600}};
    for (const Case& c : cases) {
        Frame f;
        VmWord ops[2] = {c.exponent, w(3)};
        ASSERT_EQ(__vmrt_builtin_exp(&f.ctx, ops, c.fork), kContinue);
        EXPECT_EQ(1'000'000 - f.gas.remaining, c.gas);
    }
    Frame f(99);
    VmWord ops[2] = {w(256), w(3)};
    EXPECT_EQ(__vmrt_builtin_exp(&f.ctx, ops, kCancun), kOutOfGas);
    EXPECT_EQ(f.gas.remaining, 99U);
    EXPECT_EQ(u(ops[0]), U256(256U));  // nothing written
}

// Yellow Paper memory cost of a words: 3a + a^2/512.
std::uint64_t yp_cost(std::uint64_t a) { return 3 * a + a * a / 512; }

TEST(VmrtMemory, GrowthChargesTheYellowPaperDifference) {
    Frame f;
    ASSERT_EQ(__vmrt_builtin_resize_memory(&f.ctx, 1), kContinue);
    EXPECT_EQ(1'000'000 - f.gas.remaining, 3U);
    EXPECT_EQ(f.msize(), 32U);
    EXPECT_EQ(f.memory.buffer, std::vector<std::uint8_t>(32, 0));
    ASSERT_EQ(__vmrt_builtin_resize_memory(&f.ctx, 33), kContinue);
    EXPECT_EQ(1'000'000 - f.gas.remaining, 6U);
    EXPECT_EQ(__vmrt_builtin_msize(&f.ctx), 64U);
    for (std::uint64_t bytes : {1000U, 32U * 1024U, 100'000U}) {
        const std::uint64_t before = f.gas.remaining;
        const std::uint64_t w0 = f.msize() / 32, w1 = (bytes + 31) / 32;
        ASSERT_EQ(__vmrt_builtin_resize_memory(&f.ctx, bytes), kContinue);
        EXPECT_EQ(before - f.gas.remaining, yp_cost(w1) - yp_cost(w0)) << bytes;
    }
}

TEST(VmrtMemory, FrameMemoryStartsAtTheLastCheckpoint) {
    Frame f;
    f.memory.buffer.assign(96, 0xEE);
    f.memory.checkpoints = {64};
    f.memory.last_checkpoint = 64;
    EXPECT_EQ(__vmrt_builtin_msize(&f.ctx), 32U);
    ASSERT_EQ(__vmrt_builtin_resize_memory(&f.ctx, 40), kContinue);
    EXPECT_EQ(1'000'000 - f.gas.remaining, 3U);  // from one word to two
    EXPECT_EQ(f.memory.buffer.size(), 128U);
}

TEST(VmrtMemory, OverflowAndShortGasChangeNothing) {
    for (std::uint64_t size : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        Frame f;
        f.memory.buffer.assign(32, 7);
        EXPECT_EQ(__vmrt_builtin_resize_memory(&f.ctx, size), kMemoryOutOfGas);
        EXPECT_EQ(f.gas.remaining, 1'000'000U);
        EXPECT_EQ(f.memory.buffer, std::vector<std::uint8_t>(32, 7));
    }
}

TEST(VmrtMemory, SizeOperandLimits) {
    Frame f;
    VmWord ops[2] = {pow2(64), w(0)};  // size 2^64
    EXPECT_EQ(__vmrt_builtin_keccak256(&f.ctx, ops), kInvalidOperand);
    VmWord ops2[2] = {w(~std::uint64_t{0}), w(0)};  // 2^64-1 passes the check, then lacks gas
    EXPECT_EQ(__vmrt_builtin_keccak256(&f.ctx, ops2), kOutOfGas);
    EXPECT_EQ(f.gas.remaining, 1'000'000U);
}

TEST(VmrtCopy, CallDataAndCodeCopies) {
    Frame f;
    f.input = {1, 2, 3, 4, 5};
    f.code = {9, 8, 7, 6};
    f.contract.kind = BytecodeKind::kLegacyAnalysed;
    f.contract.original_size = 3;  // padded analysed code: only 3 original bytes
    f.wire();
    f.memory.buffer.assign(64, 0xFF);
    VmWord ops[3] = {w(40), w(2), w(1)};  // size, data offset, memory offset (top)
    ASSERT_EQ(__vmrt_builtin_calldatacopy(&f.ctx, ops), kContinue);
    EXPECT_EQ(1'000'000 - f.gas.remaining, 6U);  // 2 words; [1, 41) needs no growth
    EXPECT_EQ(f.memory.buffer[0], 0xFF);
    EXPECT_EQ(f.memory.buffer[1], 3);
    EXPECT_EQ(f.memory.buffer[3], 5);
    EXPECT_EQ(f.memory.buffer[4], 0);
    EXPECT_EQ(f.memory.buffer[40], 0);
    EXPECT_EQ(f.memory.buffer[41], 0xFF);
    EXPECT_EQ(__vmrt_builtin_codesize(&f.ctx), 3U);
    VmWord c[3] = {w(4), w(1), w(0)};
    ASSERT_EQ(__vmrt_builtin_codecopy(&f.ctx, c), kContinue);
    EXPECT_EQ((std::vector<std::uint8_t>(f.memory.buffer.begin(), f.memory.buffer.begin() + 4)),
              (std::vector<std::uint8_t>{8, 7, 0, 0}));
    // A data offset of 2^255 zero-fills; size 0 with a huge memory offset charges nothing.
    VmWord z[3] = {w(8), pow2(255), w(0)};
    ASSERT_EQ(__vmrt_builtin_calldatacopy(&f.ctx, z), kContinue);
    EXPECT_EQ(f.memory.buffer[1], 0);
    const std::uint64_t before = f.gas.remaining;
    VmWord e[3] = {w(0), w(0), pow2(255)};
    EXPECT_EQ(__vmrt_builtin_calldatacopy(&f.ctx, e), kContinue);
    EXPECT_EQ(f.gas.remaining, before);
    EXPECT_EQ(f.msize(), 64U);
}

TEST(VmrtCopy, ReturnDataCopyBounds) {
    Frame f;
    f.return_data = {1, 2, 3, 4};
    f.wire();
    VmWord out[3] = {w(4), w(1), w(0)};
    EXPECT_EQ(__vmrt_builtin_returndatacopy(&f.ctx, out), kOutOfOffset);
    EXPECT_EQ(1'000'000 - f.gas.remaining, 3U);  // the copy gas stays charged
    VmWord ok[3] = {w(3), w(1), w(0)};
    ASSERT_EQ(__vmrt_builtin_returndatacopy(&f.ctx, ok), kContinue);
    EXPECT_EQ(f.memory.buffer[0], 2);
    EXPECT_EQ(f.memory.buffer[2], 4);
}

TEST(VmrtCopy, McopyOverlapsAsThroughABuffer) {
    Frame f;
    f.memory.buffer = {0, 1, 2, 3, 4, 5, 6, 7};
    f.memory.buffer.resize(32);
    VmWord ops[3] = {w(6), w(0), w(2)};  // size, source, destination (top)
    ASSERT_EQ(__vmrt_builtin_mcopy(&f.ctx, ops), kContinue);
    EXPECT_EQ((std::vector<std::uint8_t>(f.memory.buffer.begin(), f.memory.buffer.begin() + 8)),
              (std::vector<std::uint8_t>{0, 1, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(1'000'000 - f.gas.remaining, 3U);
    VmWord grow[3] = {w(1), w(0), w(32)};  // grows to 33 bytes
    ASSERT_EQ(__vmrt_builtin_mcopy(&f.ctx, grow), kContinue);
    EXPECT_EQ(f.msize(), 64U);
}

VmWord be_word(const char* hex) { return hexw(hex); }

VmWord word_from_hash(const std::array<std::uint8_t, 32>& h) {
    U256 v(0U);
    for (std::uint8_t b : h) v = (v << 8) | U256(b);
    return w(v);
}

TEST(VmrtKeccak, PublishedVectorsAndGas) {
    Frame f;
    VmWord e[2] = {w(0), pow2(200)};  // size 0: no gas, no memory, any offset
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, e), kContinue);
    EXPECT_EQ(u(e[0]), u(be_word("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")));
    EXPECT_EQ(f.gas.remaining, 1'000'000U);
    EXPECT_EQ(f.msize(), 0U);
    VmWord z[2] = {w(32), w(0)};
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, z), kContinue);
    EXPECT_EQ(u(z[0]), u(be_word("290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563")));
    EXPECT_EQ(1'000'000 - f.gas.remaining, 6U + 3U);
    f.memory.buffer[0] = 'a';
    f.memory.buffer[1] = 'b';
    f.memory.buffer[2] = 'c';
    VmWord abc[2] = {w(3), w(0)};
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, abc), kContinue);
    EXPECT_EQ(u(abc[0]), u(be_word("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45")));
    VmWord two[2] = {w(33), w(0)};  // 2 words: 12, plus growth to 64 bytes
    const std::uint64_t before = f.gas.remaining;
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, two), kContinue);
    EXPECT_EQ(before - f.gas.remaining, 12U + 3U);
}

std::string key(std::uint64_t i) { return std::string(reinterpret_cast<const char*>(&i), 8); }

TEST(VmrtKeccak, MemoRotatesOnTheInsertionAfterTheMillionth) {
    memo_reset();
    for (std::uint64_t i = 0; i < kMemoRotateAfter; ++i) memo_hash(key(i));
    MemoStats s = memo_stats();
    EXPECT_EQ(s.current, 1'000'000U);
    EXPECT_EQ(s.counter, 1'000'000U);
    EXPECT_EQ(s.previous, 0U);
    memo_hash(key(0));  // a hit in the current table changes nothing
    EXPECT_EQ(memo_stats().counter, 1'000'000U);
    memo_hash(key(kMemoRotateAfter));  // the 1,000,001st insertion rotates
    s = memo_stats();
    EXPECT_EQ(s.current, 0U);
    EXPECT_EQ(s.previous, 1'000'001U);
    EXPECT_EQ(s.counter, 0U);
    // Found in the previous table and copied into the current one, counting as an insertion.
    EXPECT_EQ(memo_generation(key(5)), 2);
    EXPECT_EQ(memo_hash(key(5)), kelvara::keccak256(key(5)));
    EXPECT_EQ(memo_generation(key(5)), 1);
    EXPECT_EQ(memo_stats().counter, 1U);
    // A second rotation drops the first generation: key 6 is hashed again.
    for (std::uint64_t i = 0; i < kMemoRotateAfter; ++i) memo_hash(key(i + 2 * kMemoRotateAfter));
    EXPECT_EQ(memo_stats().previous, 1'000'001U);
    EXPECT_EQ(memo_generation(key(6)), 0);
    EXPECT_EQ(memo_generation(key(5)), 2);
    EXPECT_EQ(memo_hash(key(6)), kelvara::keccak256(key(6)));
    memo_reset();
}

TEST(VmrtKeccak, OversizedInputsAreNotStored) {
    memo_reset();
    const std::string big(kMemoMaxInput + 1, 'x');
    const std::string fits(kMemoMaxInput, 'x');
    EXPECT_EQ(memo_hash(big), kelvara::keccak256(big));
    EXPECT_EQ(memo_stats().current, 0U);
    EXPECT_EQ(memo_hash(fits), kelvara::keccak256(fits));
    EXPECT_EQ(memo_stats().current, 1U);
    // Through the builtin: 5000 bytes of memory are hashed, not stored; 64 bytes are stored.
    Frame f(10'000'000);
    VmWord ops[2] = {w(5000), w(0)};
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, ops), kContinue);
    const auto zeros = kelvara::keccak256(std::string(5000, '\0'));
    EXPECT_EQ(u(ops[0]), u(word_from_hash(zeros)));
    EXPECT_EQ(memo_stats().current, 1U);
    VmWord small[2] = {w(64), w(0)};
    ASSERT_EQ(__vmrt_builtin_keccak256(&f.ctx, small), kContinue);
    EXPECT_EQ(memo_stats().current, 2U);
    memo_reset();
}

// The process's resident set in bytes (/proc/self/statm, second field).
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The sanitizer's allocator keeps freed memory in quarantine: heap and resident sizes say nothing
// there (g++ names the build with __SANITIZE_ADDRESS__, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARA_TEST_ASAN 1
#endif
#endif

// Large inputs: a generation rotates on its bytes as well as on its count. With the budget lowered
// to 8 MiB, 40,000 distinct inputs of 4,096 bytes (160 MiB, some 20 generations' worth) leave the
// memo under its bound, and the process's resident size does not grow with the inputs.
TEST(VmrtKeccak, MemoRotatesOnItsByteBudget) {
    constexpr std::size_t kBudget = std::size_t{8} << 20;
    constexpr std::uint64_t kInputs = 40'000;
    memo_reset();
    memo_set_byte_budget(kBudget);
    malloc_trim(0);  // free pages left by earlier tests go back to the system: growth shows
    // Read only where the sanitizer's allocator leaves the heap figures meaningful (below).
    [[maybe_unused]] const std::size_t heap_before = mallinfo2().uordblks;
    [[maybe_unused]] const std::size_t resident_before = resident_bytes();
    std::string input(kMemoMaxInput, '\0');
    std::size_t largest_entry = 0;
    std::size_t rotations = 0;
    for (std::uint64_t i = 0; i < kInputs; ++i) {
        std::memcpy(input.data(), &i, sizeof i);
        const MemoStats before = memo_stats();
        ASSERT_EQ(memo_hash(input), kelvara::keccak256(input)) << i;
        const MemoStats s = memo_stats();
        if (s.current == 0) {
            ++rotations;
        } else {
            largest_entry = std::max(largest_entry, s.current_bytes - before.current_bytes);
        }
        ASSERT_LT(s.current_bytes, kBudget) << i;
        ASSERT_LE(s.previous_bytes, kBudget + largest_entry) << i;
    }
    const MemoStats s = memo_stats();
    // Counted from above: at least the input and the node of every entry ...
    EXPECT_GE(largest_entry, kMemoMaxInput + sizeof(std::string) + 32);
    EXPECT_GE(rotations, kInputs * largest_entry / kBudget - 1);
    EXPECT_EQ(s.current_bytes, s.current * largest_entry);
#if !defined(KELVARA_TEST_ASAN)
    // ... and at least what the heap holds for the two tables.
    const std::size_t heap_after = mallinfo2().uordblks;
    EXPECT_LE(heap_after - std::min(heap_after, heap_before), s.current_bytes + s.previous_bytes + (64 << 10));
    // Without the byte rule the memo would hold all 160 MiB; with it two generations, 16 MiB.
    const std::size_t resident_after = resident_bytes();
    EXPECT_LT(resident_after - std::min(resident_after, resident_before), 4 * kBudget)
        << "resident " << resident_before << " -> " << resident_after;
    std::printf("memo: %zu bytes per 4,096-byte entry, %zu rotations, resident +%zu KiB\n", largest_entry, rotations,
                (resident_after - std::min(resident_after, resident_before)) >> 10);
#endif
    memo_set_byte_budget(kMemoGenerationBytes);
    memo_reset();
}

TEST(VmrtFuncStack, PushPopAndOverflow) {
    Frame f;
    f.func_stack.current_section = 3;
    ASSERT_EQ(__vmrt_builtin_func_stack_push(&f.ctx, 17, 5), kContinue);
    EXPECT_EQ(f.func_stack.current_section, 5U);
    EXPECT_EQ(__vmrt_builtin_func_stack_pop(&f.ctx), 17U);
    EXPECT_EQ(f.func_stack.current_section, 3U);
    for (int i = 0; i < 1024; ++i) {
        __vmrt_builtin_func_stack_grow(&f.func_stack);
        ASSERT_GT(f.func_stack.frames.capacity(), f.func_stack.frames.size());
        ASSERT_EQ(__vmrt_builtin_func_stack_push(&f.ctx, 1, 1), kContinue);
    }
    EXPECT_EQ(__vmrt_builtin_func_stack_push(&f.ctx, 1, 1), kEofFunctionStackOverflow);
    EXPECT_EQ(f.func_stack.frames.size(), 1024U);
}

TEST(VmrtDiagnostics, DumpstackLine) {
    VmWord words[3] = {w(1), w(2), w(~U256(0U))};
    testing::internal::CaptureStderr();
    __vmrt_builtin_dumpstack(nullptr, 5, words, words + 2);
    __vmrt_builtin_dumpstack(nullptr, -1, words + 2, words + 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "5 STACK:  1 2\n-1 STACK:  "
              "115792089237316195423570985008687907853269984665640564039457584007913129639935\n");
}

TEST(VmrtDeathTest, BrokenInvariantsEndTheProcess) {
    EXPECT_DEATH(
        {
            Frame f;
            __vmrt_builtin_func_stack_pop(&f.ctx);
        },
        "RETF with empty return stack");
    VmWord words[2] = {w(1), w(2)};
    EXPECT_DEATH(__vmrt_builtin_dumpstack(nullptr, 0, words + 1, words), "assertion failed: base <= top");
    EXPECT_DEATH(__vmrt_builtin_panic("compiled code gave up", 21), "compiled code gave up");
}

}  // namespace
