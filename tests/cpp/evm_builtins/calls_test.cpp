// Call, create, EOF create, return and self-destruct builtins.
#include <gtest/gtest.h>

#include <string>

#include "fake_host.hpp"
#include "support/keccak.hpp"

using namespace vt;

namespace {

// CALL-family operands, deepest first: return size, return offset, input size, input offset,
// [value,] address, gas (top).
std::vector<VmWord> call_ops(bool with_value, VmWord gas, VmWord address, std::uint64_t value,
                             std::uint64_t in_size = 0, std::uint64_t ret_size = 0) {
    // The vector is built deepest operand first, so index 0 is the return size, 1 the return
    // offset, 2 the input size and 3 the input offset. Both offsets start at 0, and tests that
    // need other offsets overwrite ops[1] and ops[3] afterwards.
    std::vector<VmWord> ops = {w(ret_size), w(0), w(in_size), w(0)};
    // Only CALL and CALLCODE take a value operand. With it the address sits at index 5 and gas at
    // 6; without it they shift down to 4 and 5.
    if (with_value) ops.push_back(w(value));
    ops.push_back(address);
    ops.push_back(gas);
    return ops;
}

// The default Frame holds 1,000,000 gas, so each row's cost is checked through what remains after
// the call is set up.
TEST(VmrtCall, CostsAndForwardedGas) {
    struct Case {
        const char* what;
        std::uint8_t kind;  // 0 CALL, 1 CALLCODE, 2 DELEGATECALL, 3 STATICCALL
        std::uint8_t fork;
        std::uint64_t value;
        AccountLoad account;
        std::uint64_t cost;
    };
    const AccountLoad cold_empty{true, true, false, false};
    const AccountLoad warm{false, false, false, false};
    // Costs in rows, traced: a Berlin CALL with value to a cold empty account is 2600 cold access
    // + 9000 value + 25000 new account. CALLCODE leaves out the 25000 because the code runs in
    // place. From Spurious Dragon a call with no value to an empty account pays no 25000, while
    // Tangerine Whistle still does. The Prague rows add a second access for the delegated code:
    // 2600 + 2600 = 5200 cold, 100 + 100 = 200 warm.
    const Case cases[] = {
        {"CALL value to cold empty", 0, kBerlin, 1, cold_empty, 2600 + 9000 + 25000},
        {"CALLCODE value to cold empty", 1, kBerlin, 1, cold_empty, 2600 + 9000},
        {"CALL no value to empty before SD", 0, kHomestead, 0, cold_empty, 40 + 25000},
        {"CALL no value to empty from SD", 0, kSpuriousDragon, 0, cold_empty, 700},
        {"CALL no value to empty in TW", 0, kTangerine, 0, cold_empty, 700 + 25000},
        {"DELEGATECALL to empty before SD", 2, kHomestead, 0, cold_empty, 40},
        {"STATICCALL warm", 3, kCancun, 0, warm, 100},
        {"CALL to a cold delegating account", 0, kPrague, 0, AccountLoad{true, false, true, true}, 5200},
        {"CALL to a warm account delegating warm", 0, kPrague, 0, AccountLoad{false, false, true, false}, 200},
    };
    for (const Case& c : cases) {
        Frame f;
        f.host.account = c.account;
        // Kinds 0 and 1 (CALL, CALLCODE) carry the value word; DELEGATECALL and STATICCALL are
        // given the shorter operand list.
        const bool has_value = c.kind < 2;
        // The gas operand of 10,000,000 exceeds the frame's 1,000,000, so from Tangerine Whistle
        // on it is capped, and before it the request cannot be met.
        auto ops = call_ops(has_value, w(10'000'000), w(0x77), c.value);
        const std::uint64_t after_cost = 1'000'000 - c.cost;
        // Before Tangerine Whistle the gas operand is taken as asked, with no cap, so the builtin
        // stops with out of gas.
        if (c.fork < kTangerine) {
            // The whole gas operand is asked for, more than remains; the call cost stays charged.
            EXPECT_EQ(__vmrt_builtin_call(&f.ctx, ops.data(), c.fork, c.kind), kOutOfGas) << c.what;
            EXPECT_EQ(f.gas.remaining, after_cost) << c.what;
            continue;
        }
        ASSERT_EQ(__vmrt_builtin_call(&f.ctx, ops.data(), c.fork, c.kind), kContinue) << c.what;
        // All but a 64th is passed on. For the 700 row: after_cost = 999,300, and 999,300 / 64 =
        // 15,614, so 983,686 goes to the callee and 15,614 stays.
        const std::uint64_t forwarded = after_cost - after_cost / 64;
        ASSERT_EQ(f.next.kind, NextActionKind::kCall) << c.what;
        const CallInputs& in = *f.next.call;
        EXPECT_EQ(f.gas.remaining, after_cost - forwarded) << c.what;
        // The 2300 stipend is added on top of the forwarded gas only when a nonzero value is sent.
        // It is never taken from the caller's remaining gas.
        EXPECT_EQ(in.gas_limit, forwarded + (has_value && c.value ? 2300 : 0)) << c.what;
    }
}

// Warm, non-empty target at Homestead: the base call cost is 40, and 9000 more when value is sent.
TEST(VmrtCall, GasOperandBeforeTangerineWhistle) {
    Frame f;
    f.host.account = AccountLoad{false, false, false, false};
    auto big = call_ops(true, w(10'000'000), w(0x77), 0);
    // The value is 0, so only 40 is charged, but the 10,000,000 asked for cannot be met.
    EXPECT_EQ(__vmrt_builtin_call(&f.ctx, big.data(), kHomestead, 0), kOutOfGas);
    EXPECT_EQ(f.gas.remaining, 1'000'000U - 40U);  // the call cost stays charged
    Frame g;
    g.host.account = AccountLoad{false, false, false, false};
    // With value 1 and a gas operand of 5000 that fits, the caller pays 40 + 9000 + 5000 = 14,040.
    // The callee gets 5000 + 2300 = 7300.
    auto ops = call_ops(true, w(5000), w(0x77), 1);
    ASSERT_EQ(__vmrt_builtin_call(&g.ctx, ops.data(), kHomestead, 0), kContinue);
    EXPECT_EQ(g.next.call->gas_limit, 5000U + 2300U);
    EXPECT_EQ(g.gas.remaining, 1'000'000U - 9040U - 5000U);
}

// A gas operand of 2^70 does not fit in 64 bits. STATICCALL treats it as the largest request,
// which the cap then cuts down: rem = 999,900 and rem / 64 = 15,623, so 984,277 is forwarded.
TEST(VmrtCall, StaticcallSaturatesTheGasOperand) {
    Frame f;
    f.host.account = AccountLoad{false, false, false, false};
    auto ops = call_ops(false, pow2(70), w(0x77), 0);
    ASSERT_EQ(__vmrt_builtin_call(&f.ctx, ops.data(), kCancun, 3), kContinue);
    const std::uint64_t rem = 1'000'000 - 100;
    EXPECT_EQ(f.next.call->gas_limit, rem - rem / 64);
    EXPECT_TRUE(f.next.call->is_static);
}

// The same operands run through all four kinds. Input offset 1 with size 3 reads memory bytes {2,
// 3, 4}. Return offset 8 with size 40 gives a return end of 48.
TEST(VmrtCall, FramesOfTheFourKinds) {
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
        Frame f;
        f.memory.buffer = {1, 2, 3, 4};
        f.memory.buffer.resize(32);
        f.host.account = AccountLoad{false, false, false, false};
        // Value 5 is only on the stack for kinds 0 and 1. DELEGATECALL is expected to report the
        // frame's own value, 77 in this fixture, and STATICCALL reports 0.
        auto ops = call_ops(kind < 2, w(1000), w(0x77), 5, 3, 40);
        ops[3] = w(1);  // input offset
        ops[1] = w(8);  // return offset
        ASSERT_EQ(__vmrt_builtin_call(&f.ctx, ops.data(), kCancun, kind), kContinue);
        const CallInputs& in = *f.next.call;
        EXPECT_EQ(in.input, (std::vector<std::uint8_t>{2, 3, 4}));
        EXPECT_EQ(in.return_offset, 8U);
        EXPECT_EQ(in.return_end, 48U);
        // Memory grows to cover byte 48, which rounds up to two 32-byte words, so 64.
        EXPECT_EQ(f.msize(), 64U);  // grown for the return range
        // The scheme field uses the same numbering as the kind argument, 0 to 3.
        EXPECT_EQ(static_cast<int>(in.scheme), kind);
        EXPECT_TRUE(same(in.bytecode_address, addr(0x77)));
        EXPECT_FALSE(in.is_eof);
        const bool runs_in_place = kind == 1 || kind == 2;
        // CALLCODE and DELEGATECALL keep the current frame's address as target. CALL and
        // STATICCALL target 0x77. The code is always loaded from 0x77.
        EXPECT_TRUE(same(in.target_address, runs_in_place ? f.contract.target : addr(0x77))) << int(kind);
        // Only DELEGATECALL passes on the frame's own caller; the other kinds make the frame's
        // address the caller.
        EXPECT_TRUE(same(in.caller, kind == 2 ? f.contract.caller : f.contract.target)) << int(kind);
        const std::uint64_t value = kind == 2 ? 77 : kind == 3 ? 0 : 5;
        EXPECT_EQ(u(in.value), U256(value)) << int(kind);
        EXPECT_EQ(in.value_is_transfer, kind != 2);
        EXPECT_EQ(in.is_static, kind == 3);
    }
}

// In a static frame a CALL sending value is refused before any memory growth or gas charge. A CALL
// without value goes ahead, and the new frame is itself static.
TEST(VmrtCall, StaticFrameAndRanges) {
    Frame f;
    f.ctx.is_static = true;
    f.host.account = AccountLoad{false, false, false, false};
    auto with_value = call_ops(true, w(1000), w(0x77), 1, 32);
    EXPECT_EQ(__vmrt_builtin_call(&f.ctx, with_value.data(), kCancun, 0), kCallNotAllowedInsideStatic);
    EXPECT_EQ(f.msize(), 0U);  // before any memory is grown
    EXPECT_EQ(f.gas.remaining, 1'000'000U);
    auto no_value = call_ops(true, w(1000), w(0x77), 0, 32);
    ASSERT_EQ(__vmrt_builtin_call(&f.ctx, no_value.data(), kCancun, 0), kContinue);
    EXPECT_TRUE(f.next.call->is_static);
    // With a return size of 0, the return offset is set to the largest 64-bit value rather than
    // the operand's 0.
    EXPECT_EQ(f.next.call->return_offset, ~std::uint64_t{0});  // empty return range
    // A size of 2^64 fails with 84; nothing from the host answers 101.
    auto bad = call_ops(false, w(1000), w(0x77), 0);
    // Index 2 is the input size.
    bad[2] = pow2(64);
    EXPECT_EQ(__vmrt_builtin_call(&f.ctx, bad.data(), kCancun, 3), kInvalidOperand);
    // Operands that are in range reach the host; the account lookup now returns nothing, and that
    // maps to a fatal external error.
    f.host.account.reset();
    auto ok = call_ops(false, w(1000), w(0x77), 0);
    EXPECT_EQ(__vmrt_builtin_call(&f.ctx, ok.data(), kCancun, 3), kFatalExternalError);
}

// A target word with a bit set at position 160 or above is rejected before any gas is charged or
// the host is asked. Unlike the CALL builtin, this builtin takes the kind before the fork.
TEST(VmrtExtCall, TargetMustBeAnAddress) {
    Frame f;
    VmWord ops[4] = {w(0), w(0), w(0), pow2(160)};  // value, input size, input offset, target (top)
    EXPECT_EQ(__vmrt_builtin_ext_call(&f.ctx, ops, 0, kPrague), kInvalidExtCallTarget);
    EXPECT_EQ(f.gas.remaining, 1'000'000U);
    EXPECT_TRUE(f.host.addresses.empty());
}

// The reserve kept is the larger of a 64th and 5000. 640,000 / 64 = 10,000 gives 630,000
// forwarded; at 200,000 the 5000 floor applies, giving 195,000. With 7000 only 2000 would be left
// and with 4000 none, and neither call is made.
TEST(VmrtExtCall, ForwardingKeepsTheReserve) {
    struct Case {
        std::uint64_t after_charge;
        std::uint64_t forwarded;  // 0: no call
    };
    const Case cases[] = {{640'000, 630'000}, {200'000, 195'000}, {7000, 0}, {4000, 0}};
    for (const Case& c : cases) {
        for (std::uint8_t kind = 0; kind < 3; ++kind) {
            // A warm, non-empty target with no value costs 100, so after that charge exactly
            // c.after_charge remains.
            Frame f(c.after_charge + 100);  // warm, non-empty, no value: 100
            // Earlier return data is set here to show that it is cleared even when no call is
            // made.
            f.return_data = {1, 2};
            f.wire();
            f.host.account = AccountLoad{false, false, false, false};
            std::vector<VmWord> ops = {w(0), w(0), w(0x77)};  // input size, input offset, target
            // Only kind 0 takes a value operand, placed deepest.
            if (kind == 0) ops.insert(ops.begin(), w(0));    // value
            ASSERT_EQ(__vmrt_builtin_ext_call(&f.ctx, ops.data(), kind, kPrague), kContinue);
            // When no call is made, nothing is scheduled, no gas beyond the access cost is used,
            // and the word checked at index 1 holds 1.
            if (c.forwarded == 0) {
                EXPECT_EQ(f.next.kind, NextActionKind::kNone);
                EXPECT_EQ(f.ctx.return_data_size, 0U);
                EXPECT_EQ(u(ops[1]), U256(1U));
                EXPECT_EQ(f.gas.remaining, c.after_charge);
                continue;
            }
            ASSERT_EQ(f.next.kind, NextActionKind::kCall);
            const CallInputs& in = *f.next.call;
            EXPECT_EQ(in.gas_limit, c.forwarded);
            EXPECT_EQ(f.gas.remaining, c.after_charge - c.forwarded);
            EXPECT_TRUE(in.is_eof);
            EXPECT_EQ(in.is_static, kind == 2);
            // Kind 1 keeps the frame's own address and its caller, like DELEGATECALL; kind 2 is
            // the static one.
            EXPECT_TRUE(same(in.target_address, kind == 1 ? f.contract.target : addr(0x77)));
            EXPECT_TRUE(same(in.caller, kind == 1 ? f.contract.caller : f.contract.target));
        }
    }
}

// A nonzero value in a static frame is refused.
TEST(VmrtExtCall, ValueInStaticAndNewAccount) {
    Frame f;
    f.ctx.is_static = true;
    VmWord ops[4] = {w(1), w(0), w(0), w(0x77)};
    EXPECT_EQ(__vmrt_builtin_ext_call(&f.ctx, ops, 0, kPrague), kCallNotAllowedInsideStatic);
    Frame g;
    // For a cold, empty target with value 1, the charge is 2600 + 9000 + 25000 = 36,600.
    g.host.account = AccountLoad{true, true, false, false};
    VmWord v[4] = {w(1), w(0), w(0), w(0x77)};
    ASSERT_EQ(__vmrt_builtin_ext_call(&g.ctx, v, 0, kPrague), kContinue);
    const std::uint64_t after = 1'000'000 - 36'600;
    // after = 963,400, and its 64th, 15,053, is above 5000, so the 64th is the reserve kept.
    EXPECT_EQ(g.next.call->gas_limit, after - after / 64);
}

// A 100-byte init code is 4 words. The charges are 2 per word for init code (8), 12 to grow memory
// to 128 bytes, 32,000 base and 6 per word for hashing (24). All but a 64th of the rest is
// forwarded.
TEST(VmrtCreate, Create2ChargesWordsThenHashing) {
    Frame f;
    VmWord ops[4] = {w(0x5A17), w(100), w(0), w(9)};  // salt, size, offset, value (top)
    ASSERT_EQ(__vmrt_builtin_create(&f.ctx, ops, kShanghai, true), kContinue);
    const std::uint64_t used = 8 + 12 + 32000 + 24;  // init-code words, memory, base + hashing
    const std::uint64_t rem = 1'000'000 - used;
    EXPECT_EQ(f.gas.remaining, rem / 64);
    const CreateInputs& in = *f.next.create;
    EXPECT_EQ(in.gas_limit, rem - rem / 64);
    EXPECT_EQ(in.init_code.size(), 100U);
    EXPECT_TRUE(in.is_create2);
    EXPECT_EQ(u(in.salt), U256(0x5A17U));
    EXPECT_EQ(u(in.value), U256(9U));
    EXPECT_TRUE(same(in.caller, f.contract.target));
    // Before Shanghai no init-code word charge; before Tangerine Whistle all gas is passed on.
    Frame g;
    VmWord c[3] = {w(100), w(0), w(0)};
    // At Homestead, plain CREATE has no word or hashing charge. The whole remainder is handed
    // over, leaving the caller with 0.
    ASSERT_EQ(__vmrt_builtin_create(&g.ctx, c, kHomestead, false), kContinue);
    EXPECT_EQ(g.gas.remaining, 0U);
    EXPECT_EQ(g.next.create->gas_limit, 1'000'000U - 12U - 32000U);
}

TEST(VmrtCreate, InitCodeLimit) {
    struct Case {
        std::uint64_t size;
        bool has_limit;
        std::uint64_t limit;
        std::uint8_t fork;
        std::uint8_t result;
    };
    // Without a host limit, Shanghai caps init code at 49,152 bytes, and the Merge row has no cap
    // at all. A host code size limit of 100 allows 200 bytes of init code. A limit of 2^63 would
    // double to 2^64, which does not fit, so no cap applies.
    const Case cases[] = {
        {49152, false, 0, kShanghai, kContinue},
        {49153, false, 0, kShanghai, kCreateInitCodeSizeLimit},
        {49153, false, 0, kMerge, kContinue},
        {200, true, 100, kCancun, kContinue},
        {201, true, 100, kCancun, kCreateInitCodeSizeLimit},
        {60000, true, std::uint64_t{1} << 63, kCancun, kContinue},  // doubling overflows: no limit
    };
    for (const Case& c : cases) {
        Frame f(10'000'000);
        f.host.env.has_code_size_limit = c.has_limit;
        f.host.env.code_size_limit = c.limit;
        VmWord ops[3] = {w(c.size), w(0), w(0)};
        EXPECT_EQ(__vmrt_builtin_create(&f.ctx, ops, c.fork, false), c.result) << c.size;
        // A rejected size is caught before any gas is taken.
        if (c.result != kContinue) {
            EXPECT_EQ(f.gas.remaining, 10'000'000U);
        }
    }
    // CREATE in a static frame is refused as a state change.
    Frame s;
    s.ctx.is_static = true;
    VmWord ops[3] = {w(0), w(0), w(0)};
    EXPECT_EQ(__vmrt_builtin_create(&s.ctx, ops, kCancun, false), kStateChangeInStatic);
}

// An EOF container: one code section, the given subcontainers, a declared data size and the data
// bytes actually present.
std::vector<std::uint8_t> eof(const std::vector<std::vector<std::uint8_t>>& subs, std::uint16_t declared,
                              std::size_t present) {
    std::vector<std::uint8_t> c = {0xEF, 0x00, 0x01, 0x01, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x02};
    // The subcontainer sizes are written only when there are subcontainers. A container without
    // them places the data size at bytes 12 and 13.
    if (!subs.empty()) {
        c.insert(c.end(), {0x03, 0x00, static_cast<std::uint8_t>(subs.size())});
        // Each subcontainer size is written big-endian in two bytes, so sizes above 65,535 would
        // be truncated.
        for (const auto& s : subs) c.insert(c.end(), {static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())});
    }
    // The declared data size is also big-endian in two bytes. It need not match the number of data
    // bytes actually appended.
    c.insert(c.end(), {0x04, static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared), 0x00});
    c.insert(c.end(), {0x00, 0x80, 0x00, 0x00});  // types
    c.insert(c.end(), {0x00, 0x00});              // code
    for (const auto& s : subs) c.insert(c.end(), s.begin(), s.end());
    // Fewer bytes than declared can be appended, which gives a container whose data section is not
    // filled. The bytes 0xD0 + i are distinct so that copies can be told apart.
    for (std::size_t i = 0; i < present; ++i) c.push_back(static_cast<std::uint8_t>(0xD0 + i));
    return c;
}

TEST(VmrtEof, ReturnContractDataSizeLimits) {
    // sub has no data; sub_declaring lacks 6 of its 10 declared bytes.
    const auto sub = eof({}, 0, 0);
    const auto sub_declaring = eof({}, 10, 4);  // declares 10 data bytes, holds 4
    struct Case {
        std::size_t index;
        std::uint64_t aux;
        std::uint8_t result;
    };
    // The data size field holds at most 65,535, so 65,536 aux bytes overflow it. The second
    // subcontainer needs at least 6 aux bytes, 4 + 6 = 10, so 0 is too small and 6 fills it.
    const Case cases[] = {{0, 65535, kReturnContract}, {0, 65536, kEofAuxDataOverflow}, {0, 3, kReturnContract},
                          {1, 0, kEofAuxDataTooSmall}, {1, 6, kReturnContract}};
    for (const Case& c : cases) {
        Frame f(10'000'000);
        f.code = eof({sub, sub_declaring}, 0, 0);
        f.contract.kind = BytecodeKind::kEof;
        f.ctx.is_eof_init = true;
        f.wire();
        // Eight bytes of 0xAD mark where aux data came from in memory.
        f.memory.buffer.assign(8, 0xAD);
        VmWord ops[2] = {w(c.aux), w(0)};  // aux size, aux offset (top)
        ASSERT_EQ(__vmrt_builtin_return_contract(&f.ctx, ops, c.index), c.result) << c.aux;
        if (c.result != kReturnContract) continue;
        const auto& base = c.index == 0 ? sub : sub_declaring;
        const ReturnAction& r = f.next.ret;
        EXPECT_EQ(r.result, kReturnContract);
        ASSERT_EQ(r.output.size(), base.size() + c.aux);
        // The new data size is the bytes already present plus the aux bytes. For index 1 with aux
        // 6 that is 10, written as 0x00, 0x0A.
        const std::size_t data = (c.index == 0 ? 0 : 4) + c.aux;
        EXPECT_EQ(r.output[12], data >> 8);  // data size field at 10 + 2 x 1 code section
        EXPECT_EQ(r.output[13], data & 0xFF);
        // Apart from the rewritten size, the returned container keeps the subcontainer's bytes,
        // with the aux data appended at the end.
        EXPECT_TRUE(std::equal(base.begin() + 14, base.end(), r.output.begin() + 14));
        if (c.aux == 3) {
            EXPECT_EQ(r.output.back(), 0xAD);
        }
        EXPECT_EQ(r.gas.remaining, f.gas.remaining);
    }
    // A frame that is not running EOF init code cannot return a container.
    Frame plain;
    VmWord ops[2] = {w(0), w(0)};
    EXPECT_EQ(__vmrt_builtin_return_contract(&plain.ctx, ops, 0), kReturnContractInNotInitEof);
}

// The single subcontainer declares and holds 2 data bytes. The charge is 32,000 plus 6 per 32-byte
// word of that subcontainer, and all but a 64th of the rest is forwarded.
TEST(VmrtEof, EofCreateAddressAndGas) {
    const auto sub = eof({}, 2, 2);
    Frame f;
    f.code = eof({sub}, 0, 0);
    f.contract.kind = BytecodeKind::kEof;
    f.wire();
    f.memory.buffer = {7, 8};
    f.memory.buffer.resize(32);
    // Salt 0x5A, value 3 and 2 input bytes from offset 0, which the next lines set to {7, 8}.
    VmWord ops[4] = {w(2), w(0), w(0x5A), w(3)};  // input size, input offset, salt, value (top)
    ASSERT_EQ(__vmrt_builtin_eof_create(&f.ctx, ops, 0), kContinue);
    const std::uint64_t rem = 1'000'000 - 32000 - 6 * ((sub.size() + 31) / 32);
    EXPECT_EQ(f.gas.remaining, rem / 64);
    const EofCreateInputs& in = *f.next.eof_create;
    EXPECT_EQ(in.gas_limit, rem - rem / 64);
    EXPECT_EQ(in.init_container, sub);
    EXPECT_EQ(in.input, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(u(in.value), U256(3U));
    // The expected address is the low 20 bytes of keccak256 over 0xFF, the creator's address, the
    // salt as a 32-byte big-endian word, and the hash of the init container.
    std::string pre(1, '\xff');
    pre.append(reinterpret_cast<const char*>(f.contract.target.bytes), 20);
    pre.append(31, '\0');
    pre.push_back('\x5A');
    const auto h = kelvara::keccak256(std::string(sub.begin(), sub.end()));
    pre.append(reinterpret_cast<const char*>(h.data()), 32);
    const auto a = kelvara::keccak256(pre);
    EXPECT_TRUE(std::equal(a.begin() + 12, a.end(), in.created_address.bytes));
}

// Each block below breaks a precondition, and the process must end with the quoted message. The
// cases are EOFCREATE from a frame that is not EOF, a subcontainer index past the only one, a
// subcontainer whose declared data is not all present, and RETURNCONTRACT over a container that
// fails header checks.
TEST(VmrtEofDeathTest, BrokenContainersEndTheProcess) {
    const std::vector<std::uint8_t> junk(std::initializer_list<std::uint8_t>{0xEF, 0x00, 0x02, 0x01});
    EXPECT_DEATH(
        {
            Frame f;
            VmWord ops[4] = {};
            __vmrt_builtin_eof_create(&f.ctx, ops, 0);
        },
        "EOF is set");
    EXPECT_DEATH(
        {
            Frame f;
            f.code = eof({eof({}, 0, 0)}, 0, 0);
            f.contract.kind = BytecodeKind::kEof;
            f.wire();
            VmWord ops[4] = {};
            __vmrt_builtin_eof_create(&f.ctx, ops, 1);
        },
        "EOF is checked");
    EXPECT_DEATH(
        {
            Frame f;
            f.code = eof({eof({}, 5, 1)}, 0, 0);
            f.contract.kind = BytecodeKind::kEof;
            f.wire();
            VmWord ops[4] = {};
            __vmrt_builtin_eof_create(&f.ctx, ops, 0);
        },
        "assertion failed: eof.body.is_data_filled");
    EXPECT_DEATH(
        {
            Frame f;
            f.code = eof({junk}, 0, 0);
            f.contract.kind = BytecodeKind::kEof;
            f.ctx.is_eof_init = true;
            f.wire();
            VmWord ops[2] = {};
            __vmrt_builtin_return_contract(&f.ctx, ops, 0);
        },
        "valid EOF header: InvalidVersion");
}

// Offset 1 with size 2 copies {6, 7}. The result code 2 is passed through unchanged, and so is the
// refund counter.
TEST(VmrtReturn, ReturnAndRevertCarryOutputAndGas) {
    Frame f;
    f.memory.buffer = {5, 6, 7};
    f.memory.buffer.resize(32);
    f.gas.refunded = 12;
    VmWord ops[2] = {w(2), w(1)};  // size, offset (top)
    ASSERT_EQ(__vmrt_builtin_do_return(&f.ctx, ops, 2), kContinue);
    EXPECT_EQ(f.next.kind, NextActionKind::kReturn);
    EXPECT_EQ(f.next.ret.result, 2);
    EXPECT_EQ(f.next.ret.output, (std::vector<std::uint8_t>{6, 7}));
    EXPECT_EQ(f.next.ret.gas.refunded, 12);
    // A size of 0 ignores even an offset of 2^100, while size 1 at that offset is an invalid
    // operand.
    VmWord empty[2] = {w(0), pow2(100)};
    ASSERT_EQ(__vmrt_builtin_do_return(&f.ctx, empty, 0), kContinue);
    EXPECT_TRUE(f.next.ret.output.empty());
    VmWord far[2] = {w(1), pow2(100)};
    EXPECT_EQ(__vmrt_builtin_do_return(&f.ctx, far, 0), kInvalidOperand);
}

// Traced rows: London gives no refund. A Berlin cold beneficiary costs 5000 + 2600 = 7600. A
// contract already destroyed earns no refund. Tangerine Whistle charges 25,000 for a missing
// target even without value, while Spurious Dragon charges it only when value is sent. Frontier
// charges nothing.
TEST(VmrtSelfDestruct, CostsAndRefundsByFork) {
    struct Case {
        std::uint8_t fork;
        SelfDestructResult s;  // had value, target exists, previously destroyed, is cold
        std::uint64_t cost;
        std::int64_t refund;
    };
    const Case cases[] = {
        {kLondon, {true, true, false, false}, 5000, 0},
        {kBerlin, {true, true, false, false}, 5000, 24000},
        {kBerlin, {true, true, true, false}, 5000, 0},
        {kBerlin, {false, true, false, true}, 7600, 24000},
        {kTangerine, {false, false, false, false}, 30000, 24000},
        {kSpuriousDragon, {false, false, false, false}, 5000, 24000},
        {kSpuriousDragon, {true, false, false, false}, 30000, 24000},
        {kFrontier, {true, false, false, true}, 0, 24000},
    };
    for (const Case& c : cases) {
        Frame f;
        f.host.destruct = c.s;
        VmWord ops[1] = {w(0xBE)};
        ASSERT_EQ(__vmrt_builtin_selfdestruct(&f.ctx, ops, c.fork), kContinue);
        EXPECT_EQ(1'000'000 - f.gas.remaining, c.cost) << int(c.fork);
        EXPECT_EQ(f.gas.refunded, c.refund) << int(c.fork);
        // Each row must ask the host about the beneficiary 0xBE.
        EXPECT_TRUE(same(f.host.addresses[0], addr(0xBE)));
    }
    // A frame holding 100 gas cannot pay the 5000 Berlin charge.
    Frame poor(100);
    poor.host.destruct = SelfDestructResult{false, true, false, false};
    VmWord ops[1] = {w(0xBE)};
    EXPECT_EQ(__vmrt_builtin_selfdestruct(&poor.ctx, ops, kBerlin), kOutOfGas);
    EXPECT_EQ(poor.gas.refunded, 24000);  // the refund stays
    // In a static frame the call is refused as a state change.
    poor.ctx.is_static = true;
    EXPECT_EQ(__vmrt_builtin_selfdestruct(&poor.ctx, ops, kBerlin), kStateChangeInStatic);
}

}  // namespace
