// Environment, account, storage and log builtins against a scripted host, over forks.
#include <gtest/gtest.h>

#include "fake_host.hpp"

using namespace vt;

namespace {

// This matches the gas a default Frame starts with, so spent gas is kGas minus what remains.
constexpr std::uint64_t kGas = 1'000'000;

TEST(VmrtAccount, AccessCostsByFork) {
    using Fn = std::uint8_t (*)(BuiltinContext*, VmWord*, std::uint8_t);
    struct Case {
        const char* name;
        Fn fn;
        std::uint8_t fork;
        bool cold;
        std::uint64_t cost;
    };
    // Access costs by fork: BALANCE costs 20, then 400 from Tangerine Whistle, 700 from Istanbul,
    // and 2600 cold or 100 warm from Berlin. EXTCODEHASH is 400 until Istanbul raises it to 700,
    // and a warm access at Cancun costs 100.
    const Case cases[] = {
        {"balance", __vmrt_builtin_balance, kFrontier, true, 20},
        {"balance", __vmrt_builtin_balance, kTangerine, true, 400},
        {"balance", __vmrt_builtin_balance, kIstanbul, true, 700},
        {"balance", __vmrt_builtin_balance, kBerlin, true, 2600},
        {"balance", __vmrt_builtin_balance, kBerlin, false, 100},
        {"extcodesize", __vmrt_builtin_extcodesize, kFrontier, false, 20},
        {"extcodesize", __vmrt_builtin_extcodesize, kTangerine, false, 700},
        {"extcodesize", __vmrt_builtin_extcodesize, kMuirGlacier, false, 700},
        {"extcodesize", __vmrt_builtin_extcodesize, kLondon, true, 2600},
        {"extcodehash", __vmrt_builtin_extcodehash, kFrontier, false, 400},
        {"extcodehash", __vmrt_builtin_extcodehash, kConstantinople, false, 400},
        {"extcodehash", __vmrt_builtin_extcodehash, kPetersburg, true, 400},
        {"extcodehash", __vmrt_builtin_extcodehash, kIstanbul, false, 700},
        {"extcodehash", __vmrt_builtin_extcodehash, kCancun, false, 100},
    };
    for (const Case& c : cases) {
        Frame f;
        f.host.balance->is_cold = c.cold;
        f.host.balance->balance = w(12345);
        f.host.code = std::vector<std::uint8_t>(7, 1);
        f.host.code_cold = c.cold;
        f.host.code_hash->is_cold = c.cold;
        f.host.code_hash->hash.bytes[0] = 0xAB;  // the most significant byte of the word
        // Only the low 160 bits form the address, so the host sees bytes 18 and 19 as 0x12 and
        // 0x34.
        VmWord ops[1] = {w((U256(0xFFU) << 160) | U256(0x1234U))};  // bits above 160 are ignored
        ASSERT_EQ(c.fn(&f.ctx, ops, c.fork), kContinue) << c.name;
        EXPECT_EQ(kGas - f.gas.remaining, c.cost) << c.name << " fork " << int(c.fork);
        ASSERT_EQ(f.host.addresses.size(), 1U);
        EXPECT_EQ(f.host.addresses[0].bytes[18], 0x12);
        EXPECT_EQ(f.host.addresses[0].bytes[19], 0x34);
        const std::string n = c.name;
        // The result replaces the operand word. For EXTCODEHASH, hash byte 0 0xAB ends up as 0xAB
        // << 248.
        const U256 expected = n == "balance" ? U256(12345U) : n == "extcodesize" ? U256(7U) : U256(0xABU) << 248;
        EXPECT_EQ(u(ops[0]), expected) << c.name;
    }
}

// When the host answers nothing, each builtin fails before charging gas. The account lookups and
// BLOCKHASH report a fatal external error, while SLOAD and SSTORE report an invalid operand.
TEST(VmrtAccount, HostAnsweringNothing) {
    Frame f;
    f.host.balance.reset();
    f.host.sload.reset();
    f.host.sstore.reset();
    f.host.code.reset();
    VmWord ops[4] = {w(1), w(1), w(1), w(1)};
    EXPECT_EQ(__vmrt_builtin_balance(&f.ctx, ops, kCancun), kFatalExternalError);
    EXPECT_EQ(__vmrt_builtin_self_balance(&f.ctx, ops), kFatalExternalError);
    EXPECT_EQ(__vmrt_builtin_extcodecopy(&f.ctx, ops, kCancun), kFatalExternalError);
    EXPECT_EQ(__vmrt_builtin_sload(&f.ctx, ops, kCancun), kInvalidOperand);
    EXPECT_EQ(__vmrt_builtin_sstore(&f.ctx, ops, kCancun), kInvalidOperand);
    f.host.block_hash.reset();
    EXPECT_EQ(__vmrt_builtin_blockhash(&f.ctx, ops), kFatalExternalError);
    EXPECT_EQ(f.gas.remaining, kGas);
}

TEST(VmrtEnvironment, BlockAndTransactionFields) {
    Frame f;
    f.host.block_hash->bytes[31] = 9;
    // A block number of 2^70 is passed to the host saturated to the largest 64-bit value.
    VmWord num[1] = {pow2(70)};
    ASSERT_EQ(__vmrt_builtin_blockhash(&f.ctx, num), kContinue);
    EXPECT_EQ(f.host.asked_block, ~std::uint64_t{0});
    EXPECT_EQ(u(num[0]), U256(9U));

    VmHash blobs[2]{};
    blobs[1].bytes[0] = 1;
    f.host.env.blob_hashes = blobs;
    f.host.env.blob_hash_count = 2;
    // The blob hash at index 1 has byte 0 set, which gives 1 << 248. Index 2 is past the count of
    // 2, and 2^64 is out of range too; both give 0.
    VmWord i1[1] = {w(1)}, i2[1] = {w(2)}, ibig[1] = {pow2(64)};
    __vmrt_builtin_blob_hash(&f.ctx, i1);
    __vmrt_builtin_blob_hash(&f.ctx, i2);
    __vmrt_builtin_blob_hash(&f.ctx, ibig);
    EXPECT_EQ(u(i1[0]), U256(1U) << 248);
    EXPECT_EQ(u(i2[0]), U256(0U));
    EXPECT_EQ(u(ibig[0]), U256(0U));

    VmWord slot{};
    // Without blob gas the fee is 0. With it, the high and low halves combine as 1 * 2^64 + 5.
    __vmrt_builtin_blob_base_fee(&f.ctx, &slot);
    EXPECT_EQ(u(slot), U256(0U));
    f.host.env.has_blob_gas = true;
    f.host.env.blob_gas_price_low = 5;
    f.host.env.blob_gas_price_high = 1;
    __vmrt_builtin_blob_base_fee(&f.ctx, &slot);
    EXPECT_EQ(u(slot), (U256(1U) << 64) + U256(5U));

    // Effective gas price: min(max fee, base fee + priority fee).
    f.host.env.gas_price = w(100);
    __vmrt_builtin_gas_price(&f.ctx, &slot);
    EXPECT_EQ(u(slot), U256(100U));
    f.host.env.has_priority_fee = true;
    f.host.env.base_fee = w(30);
    f.host.env.priority_fee = w(20);
    // With a priority fee: min(100, 30 + 20) = 50. Then 30 + 90 = 120 is capped at the 100
    // maximum.
    __vmrt_builtin_gas_price(&f.ctx, &slot);
    EXPECT_EQ(u(slot), U256(50U));
    f.host.env.priority_fee = w(90);
    __vmrt_builtin_gas_price(&f.ctx, &slot);
    EXPECT_EQ(u(slot), U256(100U));

    f.host.balance->balance = w(4242);
    // SELFBALANCE asks the host about the frame's own address and charges nothing here.
    ASSERT_EQ(__vmrt_builtin_self_balance(&f.ctx, &slot), kContinue);
    EXPECT_EQ(u(slot), U256(4242U));
    EXPECT_TRUE(same(f.host.addresses.back(), f.contract.target));
    EXPECT_EQ(f.gas.remaining, kGas);
}

TEST(VmrtEnvironment, DifficultyAndPrevrandao) {
    Frame f;
    f.host.env.difficulty = w(131072);
    f.host.env.prevrandao.bytes[0] = 0x80;
    struct Case {
        std::uint8_t fork;
        bool has_prevrandao;
        U256 expected;
    };
    // Before the Merge the difficulty is returned even when a prevrandao exists. From the Merge,
    // prevrandao byte 0 of 0x80 gives 1 << 255.
    const Case cases[] = {
        {kGrayGlacier, true, U256(131072U)},
        {kMerge, true, U256(1U) << 255},
        {kCancun, true, U256(1U) << 255},
        // From the Merge without a prevrandao the word is the block's difficulty field.
        {kMerge, false, U256(131072U)},
    };
    for (const Case& c : cases) {
        f.host.env.has_prevrandao = c.has_prevrandao;
        // The slot is seeded with 999 to show it is overwritten.
        VmWord slot = w(999);
        __vmrt_builtin_difficulty(&f.ctx, &slot, c.fork);
        EXPECT_EQ(u(slot), c.expected) << int(c.fork);
    }
}

TEST(VmrtAccount, ExtcodecopyCopiesAndPads) {
    Frame f;
    f.host.code = std::vector<std::uint8_t>{1, 2, 3};
    f.host.code_cold = true;
    VmWord ops[4] = {w(5), w(1), w(0), w(0x55)};  // size, code offset, memory offset, address (top)
    // Code {1, 2, 3} read from code offset 1 for 5 bytes gives {2, 3} followed by three
    // zero-padded bytes.
    ASSERT_EQ(__vmrt_builtin_extcodecopy(&f.ctx, ops, kBerlin), kContinue);
    EXPECT_EQ(kGas - f.gas.remaining, 2600U + 3U + 3U);  // access, 1 word, growth to 32 bytes
    EXPECT_EQ((std::vector<std::uint8_t>(f.memory.buffer.begin(), f.memory.buffer.begin() + 6)),
              (std::vector<std::uint8_t>{2, 3, 0, 0, 0, 0}));
    // The code offset saturates to past the end of the code, so the 2 bytes written are zeros,
    // overwriting the earlier 2.
    VmWord far[4] = {w(2), pow2(100), w(0), w(0x55)};  // code offset saturates: zeros
    ASSERT_EQ(__vmrt_builtin_extcodecopy(&f.ctx, far, kBerlin), kContinue);
    EXPECT_EQ(f.memory.buffer[0], 0);
    // A size of 2^64 does not fit and is an invalid operand.
    VmWord big[4] = {pow2(64), w(0), w(0), w(0x55)};
    EXPECT_EQ(__vmrt_builtin_extcodecopy(&f.ctx, big, kBerlin), kInvalidOperand);
}

TEST(VmrtStorage, SloadCostsByFork) {
    const std::pair<std::uint8_t, std::uint64_t> cases[] = {
        {kFrontier, 50}, {kTangerine, 200}, {kPetersburg, 200}, {kIstanbul, 800}, {kBerlin, 2100}};
    for (auto [fork, cost] : cases) {
        Frame f;
        f.host.sload = StorageLoad{w(31), true};
        VmWord ops[1] = {w(7)};
        ASSERT_EQ(__vmrt_builtin_sload(&f.ctx, ops, fork), kContinue);
        EXPECT_EQ(kGas - f.gas.remaining, cost);
        EXPECT_EQ(u(ops[0]), U256(31U));
        EXPECT_EQ(u(f.host.asked_key), U256(7U));
        EXPECT_TRUE(same(f.host.addresses[0], f.contract.target));
    }
    // 2099 is one short of the 2100 cold Berlin cost. The operand keeps the key 7 instead of the
    // loaded 31.
    Frame f(2099);
    f.host.sload = StorageLoad{w(31), true};
    VmWord ops[1] = {w(7)};
    EXPECT_EQ(__vmrt_builtin_sload(&f.ctx, ops, kBerlin), kOutOfGas);
    EXPECT_EQ(u(ops[0]), U256(7U));
}

// One SSTORE with the host answering original O, present P, new N.
struct Store {
    // The original, present and new values the scripted host reports, and whether the slot is
    // cold.
    std::uint64_t o, p, n;
    bool cold;
};
// The helper runs one SSTORE in a fresh frame of the given gas and checks that the key and new
// value reach the host. It returns the gas used and the refund counter.
std::pair<std::uint64_t, std::int64_t> sstore(std::uint8_t fork, Store s, std::uint64_t gas = kGas) {
    Frame f(gas);
    f.host.sstore = StorageStore{w(s.o), w(s.p), w(s.n), s.cold};
    VmWord ops[2] = {w(s.n), w(0x5107)};  // value, key (top)
    EXPECT_EQ(__vmrt_builtin_sstore(&f.ctx, ops, fork), kContinue);
    EXPECT_EQ(u(f.host.asked_key), U256(0x5107U));
    EXPECT_EQ(u(f.host.asked_value), U256(s.n));
    return {gas - f.gas.remaining, f.gas.refunded};
}

TEST(VmrtStorage, SstoreChargesAndRefunds) {
    struct Case {
        std::uint8_t fork;
        Store s;
        std::uint64_t cost;
        std::int64_t refund;
    };
    // Traced rows: Berlin cold 0 to 1 costs 20,000 + 2100 = 22,100. Restoring 0 on a dirty slot
    // costs 100 and refunds 20,000 - 100 = 19,900. Clearing an unchanged slot 5 costs 5000 - 2100
    // = 2900 from Berlin; its refund falls from 15,000 to 4800 at London. Petersburg charges
    // 20,000 only for zero to nonzero and 5000 otherwise.
    const Case cases[] = {
        {kBerlin, {0, 0, 1, true}, 22100, 0},
        {kBerlin, {0, 1, 0, false}, 100, 19900},
        {kLondon, {5, 5, 0, false}, 2900, 4800},
        {kIstanbul, {5, 5, 0, false}, 5000, 15000},
        {kBerlin, {5, 5, 0, false}, 2900, 15000},
        {kPetersburg, {0, 0, 0, false}, 5000, 0},
        {kPetersburg, {0, 0, 1, false}, 20000, 0},
        {kFrontier, {3, 3, 0, true}, 5000, 15000},
        {kMuirGlacier, {0, 1, 0, false}, 800, 19200},
    };
    for (const Case& c : cases) {
        const auto [cost, refund] = sstore(c.fork, c.s);
        EXPECT_EQ(cost, c.cost) << int(c.fork) << " " << c.s.o << c.s.p << c.s.n;
        EXPECT_EQ(refund, c.refund) << int(c.fork) << " " << c.s.o << c.s.p << c.s.n;
    }
}

// From Istanbul an SSTORE with 2300 gas or less fails outright and charges nothing. With 2301, the
// no-op store 0 to 0 costs 800.
TEST(VmrtStorage, SstoreSentryAndStatic) {
    Frame f(2300);
    f.host.sstore = StorageStore{w(0), w(0), w(0), false};
    VmWord ops[2] = {w(0), w(1)};
    EXPECT_EQ(__vmrt_builtin_sstore(&f.ctx, ops, kIstanbul), kOutOfGas);
    EXPECT_EQ(f.gas.remaining, 2300U);
    EXPECT_EQ(sstore(kIstanbul, {0, 0, 0, false}, 2301).first, 800U);
    Frame s;
    s.ctx.is_static = true;
    // Both the persistent and the transient store are refused in a static frame before the host is
    // asked anything.
    EXPECT_EQ(__vmrt_builtin_sstore(&s.ctx, ops, kCancun), kStateChangeInStatic);
    EXPECT_EQ(__vmrt_builtin_tstore(&s.ctx, ops), kStateChangeInStatic);
    EXPECT_TRUE(s.host.addresses.empty());
}

// The published net gas metering tables: a contract storing to slot 0 with PUSH1 operands (6 gas
// of pushes per store), a slot of the given original value, warm from the start. Used gas and
// refund are the tables' figures; the builtin's charges must make them up.
TEST(VmrtStorage, PublishedNetMeteringTables) {
    struct Row {
        std::uint64_t used;
        std::int64_t refund;
        std::uint64_t original;
        std::vector<std::uint64_t> stores;
    };
    const std::vector<Row> istanbul = {
        {1612, 0, 0, {0, 0}},         {20812, 0, 0, {0, 1}},        {20812, 19200, 0, {1, 0}},
        {20812, 0, 0, {1, 2}},        {20812, 0, 0, {1, 1}},        {5812, 15000, 1, {0, 0}},
        {5812, 4200, 1, {0, 1}},      {5812, 0, 1, {0, 2}},         {5812, 15000, 1, {2, 0}},
        {5812, 0, 1, {2, 3}},         {5812, 4200, 1, {2, 1}},      {5812, 0, 1, {2, 2}},
        {5812, 15000, 1, {1, 0}},     {5812, 0, 1, {1, 2}},         {1612, 0, 1, {1, 1}},
        {40818, 19200, 0, {1, 0, 1}}, {10818, 19200, 1, {0, 1, 0}},
    };
    const std::vector<Row> london = {
        {212, 0, 0, {0, 0}},          {20112, 0, 0, {0, 1}},       {20112, 19900, 0, {1, 0}},
        {20112, 0, 0, {1, 2}},        {20112, 0, 0, {1, 1}},       {3012, 4800, 1, {0, 0}},
        {3012, 2800, 1, {0, 1}},      {3012, 0, 1, {0, 2}},        {3012, 4800, 1, {2, 0}},
        {3012, 0, 1, {2, 3}},         {3012, 2800, 1, {2, 1}},     {3012, 0, 1, {2, 2}},
        {3012, 4800, 1, {1, 0}},      {3012, 0, 1, {1, 2}},        {212, 0, 1, {1, 1}},
        {40118, 19900, 0, {1, 0, 1}}, {5918, 7600, 1, {0, 1, 0}},
    };
    for (auto [fork, table] : {std::pair{kIstanbul, &istanbul}, std::pair{kLondon, &london}}) {
        for (const Row& r : *table) {
            // Each store is preceded by 6 gas of pushes. The Istanbul row {0, 0} adds 12 + 800 +
            // 800 = 1612, and the London row adds 12 + 100 + 100 = 212.
            std::uint64_t present = r.original, gas = 6 * r.stores.size();
            std::int64_t refund = 0;
            for (std::uint64_t n : r.stores) {
                const auto [cost, ref] = sstore(fork, {r.original, present, n, false});
                gas += cost;
                refund += ref;
                // Each store sees the previous new value as present, while the original stays
                // fixed for the whole row.
                present = n;
            }
            EXPECT_EQ(gas, r.used) << int(fork) << " original " << r.original;
            EXPECT_EQ(refund, r.refund) << int(fork) << " original " << r.original;
        }
    }
}

TEST(VmrtStorage, TransientLoadAndStore) {
    Frame f;
    VmWord st[2] = {w(99), w(4)};  // value, key (top)
    // TSTORE and TLOAD go through the host and charge no gas in this builtin.
    ASSERT_EQ(__vmrt_builtin_tstore(&f.ctx, st), kContinue);
    EXPECT_EQ(u(f.host.transient), U256(99U));
    EXPECT_EQ(u(f.host.asked_key), U256(4U));
    VmWord ld[1] = {w(4)};
    __vmrt_builtin_tload(&f.ctx, ld);
    EXPECT_EQ(u(ld[0]), U256(99U));
    EXPECT_EQ(f.gas.remaining, kGas);
}

TEST(VmrtLog, RecordsTopicsInOrderAndChargesPerByte) {
    Frame f;
    f.memory.buffer = {10, 11, 12, 13};
    f.memory.buffer.resize(32);
    // topic 1, topic 0, size, offset (top)
    VmWord ops[4] = {w(0xB1), w(0xB0), w(3), w(1)};
    ASSERT_EQ(__vmrt_builtin_log(&f.ctx, ops, 2), kContinue);
    // Only the 3 data bytes are charged, at 8 each, and memory already covers offsets 1 to 3.
    EXPECT_EQ(kGas - f.gas.remaining, 24U);
    ASSERT_EQ(f.host.logs.size(), 1U);
    const LogRecord& r = f.host.logs[0];
    EXPECT_EQ(r.topic_count, 2U);
    EXPECT_EQ(r.topics[0].bytes[31], 0xB0);
    EXPECT_EQ(r.topics[1].bytes[31], 0xB1);
    EXPECT_TRUE(same(r.address, f.contract.target));
    EXPECT_EQ(f.host.log_data[0], (std::vector<std::uint8_t>{11, 12, 13}));
    // Size 0 with any offset: nothing copied, nothing charged.
    VmWord empty[2] = {w(0), pow2(255)};
    ASSERT_EQ(__vmrt_builtin_log(&f.ctx, empty, 0), kContinue);
    EXPECT_EQ(kGas - f.gas.remaining, 24U);
    EXPECT_TRUE(f.host.log_data[1].empty());
    // The per-byte charge, 8 x 2^61 = 2^64, does not fit in 64 bits and ends in out of gas.
    VmWord huge[2] = {w(std::uint64_t{1} << 61), w(0)};
    EXPECT_EQ(__vmrt_builtin_log(&f.ctx, huge, 0), kOutOfGas);
    // The empty log that just succeeded is refused once the frame is static.
    f.ctx.is_static = true;
    EXPECT_EQ(__vmrt_builtin_log(&f.ctx, empty, 0), kStateChangeInStatic);
}

// A topic count of 5 must end the process with this message rather than return an error code.
TEST(VmrtLogDeathTest, MoreThanFourTopicsEndTheProcess) {
    VmWord ops[7] = {};
    EXPECT_DEATH(
        {
            Frame f;
            __vmrt_builtin_log(&f.ctx, ops, 5);
        },
        "too many topics");
}

}  // namespace
