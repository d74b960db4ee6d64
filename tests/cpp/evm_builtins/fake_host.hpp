// A scripted host and a frame of hand-built records for the builtin tests.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wide_int/u256.hpp"
#include "evm_builtins/builtins.hpp"

namespace vt {

using namespace kelvara::evm_builtins;
using kelvara::wide_int::U256;

// Copies all 32 bytes, the full four-limb width, limb for limb with no conversion; u() below is
// its exact inverse.
inline VmWord w(const U256& v) {
    VmWord out;
    std::memcpy(out.limbs, v.limbs(), 32);
    return out;
}
// Puts v in limbs[0] and zeros the other three; for example, w(77) is the call value each Frame
// starts with.
inline VmWord w(std::uint64_t v) { return VmWord{{v, 0, 0, 0}}; }
// Parses the hex text through U256's string_view constructor, then copies it like w(U256).
inline VmWord wh(const char* hex) { return w(U256(std::string_view(hex))); }
inline U256 u(const VmWord& x) {
    U256 v;
    std::memcpy(v.data(), x.limbs, 32);
    return v;
}
// Shifts a one left by n bits, so pow2(255) sets only the top bit of the word.
inline VmWord pow2(unsigned n) { return w(U256(1U) << n); }
// Builds an all-zero 20-byte address with only the last byte set, so addr(0xAA) and addr(0xCC)
// differ in that byte alone.
inline VmAddress addr(std::uint8_t last) {
    VmAddress a{};
    a.bytes[19] = last;
    return a;
}
inline bool same(const VmAddress& a, const VmAddress& b) { return std::memcmp(a.bytes, b.bytes, 20) == 0; }

// Each optional answer works the same way: when it holds a value, the lookup copies it into the
// out parameter and returns true. When a test resets it, the lookup returns false and leaves the
// out parameter untouched. Each call's arguments are recorded in the fields below for later
// checks.
struct FakeHost {
    ExecutionEnvironment env{};
    // Answers; nothing when empty.
    std::optional<AccountLoad> account = AccountLoad{};
    std::optional<BalanceLoad> balance = BalanceLoad{};
    std::optional<VmHash> block_hash = VmHash{};
    std::optional<std::vector<std::uint8_t>> code = std::vector<std::uint8_t>{};
    // Passed as the second field of every CodeLoad the code lookup returns.
    bool code_cold = false;
    std::optional<CodeHashLoad> code_hash = CodeHashLoad{};
    std::optional<StorageLoad> sload = StorageLoad{};
    std::optional<StorageStore> sstore = StorageStore{};
    std::optional<SelfDestructResult> destruct = SelfDestructResult{};
    // What the builtins asked.
    std::vector<VmAddress> addresses;
    std::uint64_t asked_block = 0;
    // asked_key is overwritten by each storage and transient call, so it holds only the latest
    // key. transient is one slot shared by all keys and addresses.
    VmWord asked_key{}, asked_value{}, transient{};
    std::vector<LogRecord> logs;
    // The copied LogRecord keeps r->data's pointer, so the bytes are copied here to outlive the
    // caller's buffer.
    std::vector<std::vector<std::uint8_t>> log_data;

    // Casts the opaque state pointer back; this is valid only because Frame::wire passes &host as
    // that state.
    static FakeHost& of(void* p) { return *static_cast<FakeHost*>(p); }
    // A function-local static built once and shared by all FakeHost objects; the lambdas fill
    // BuiltinHostOps positionally, so their order must match its fields.
    static const BuiltinHostOps* table() {
        static const BuiltinHostOps ops{
            [](void* s) -> const ExecutionEnvironment* { return &of(s).env; },
            [](void* s) -> ExecutionEnvironment* { return &of(s).env; },
            [](void* s, const VmAddress* a, AccountLoad* o) {
                of(s).addresses.push_back(*a);
                if (of(s).account) *o = *of(s).account;
                return of(s).account.has_value();
            },
            [](void* s, std::uint64_t n, VmHash* o) {
                of(s).asked_block = n;
                if (of(s).block_hash) *o = *of(s).block_hash;
                return of(s).block_hash.has_value();
            },
            [](void* s, const VmAddress* a, BalanceLoad* o) {
                of(s).addresses.push_back(*a);
                if (of(s).balance) *o = *of(s).balance;
                return of(s).balance.has_value();
            },
            [](void* s, const VmAddress* a, CodeLoad* o) {
                of(s).addresses.push_back(*a);
                // An emptied code answer fails before the out parameter is written.
                if (!of(s).code) return false;
                *o = CodeLoad{VmBytes{of(s).code->data(), of(s).code->size()}, of(s).code_cold};
                return true;
            },
            [](void* s, const VmAddress* a, CodeHashLoad* o) {
                of(s).addresses.push_back(*a);
                if (of(s).code_hash) *o = *of(s).code_hash;
                return of(s).code_hash.has_value();
            },
            [](void* s, const VmAddress* a, const VmWord* k, StorageLoad* o) {
                of(s).addresses.push_back(*a);
                of(s).asked_key = *k;
                if (of(s).sload) *o = *of(s).sload;
                return of(s).sload.has_value();
            },
            [](void* s, const VmAddress* a, const VmWord* k, const VmWord* v, StorageStore* o) {
                of(s).addresses.push_back(*a);
                of(s).asked_key = *k;
                of(s).asked_value = *v;
                if (of(s).sstore) *o = *of(s).sstore;
                return of(s).sstore.has_value();
            },
            [](void* s, const VmAddress*, const VmWord* k, VmWord* o) {
                // The key is recorded but not used to select a value: the load returns whatever
                // was last stored.
                of(s).asked_key = *k;
                *o = of(s).transient;
            },
            [](void* s, const VmAddress*, const VmWord* k, const VmWord* v) {
                of(s).asked_key = *k;
                of(s).transient = *v;
            },
            [](void* s, const LogRecord* r) {
                of(s).logs.push_back(*r);
                of(s).log_data.emplace_back(r->data.data, r->data.data + r->data.size);
            },
            [](void* s, const VmAddress*, const VmAddress* b, SelfDestructResult* o) {
                of(s).addresses.push_back(*b);
                if (of(s).destruct) *o = *of(s).destruct;
                return of(s).destruct.has_value();
            },
        };
        return &ops;
    }
};

// One frame: records wired into a context.
struct Frame {
    // Members are built in declaration order, so everything ctx points at exists before the
    // constructor body calls wire().
    FakeHost host;
    EvmMemory memory;
    std::vector<std::uint8_t> code;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> return_data;
    ContractRecord contract{};
    GasRecord gas{1'000'000, 1'000'000, 0};
    NextAction next;
    EofReturnStack func_stack;
    BuiltinContext ctx{};

    // Overrides only the remaining gas; the other GasRecord fields keep their initializers.
    explicit Frame(std::uint64_t remaining = 1'000'000) {
        gas.remaining = remaining;
        contract.kind = BytecodeKind::kLegacyRaw;
        contract.target = addr(0xAA);
        contract.caller = addr(0xCC);
        contract.call_value = w(77);
        wire();
    }
    // Copying is deleted because ctx and contract hold pointers into this object's own members,
    // and a copy would still point at the original.
    Frame(const Frame&) = delete;
    // Re-points the context after the test changed buffers.
    void wire() {
        // The views capture data() and size() at this moment, so tests must call wire() again
        // after changing code, input or return_data.
        contract.code = VmBytes{code.data(), code.size()};
        // An analysed contract keeps whatever original_size the test set; every other kind takes
        // the current code length.
        if (contract.kind != BytecodeKind::kLegacyAnalysed) contract.original_size = code.size();
        contract.input = VmBytes{input.data(), input.size()};
        ctx.host = BuiltinHost{&host, FakeHost::table()};
        ctx.return_data = return_data.data();
        ctx.return_data_size = return_data.size();
        ctx.memory = &memory;
        ctx.contract = &contract;
        ctx.gas = &gas;
        ctx.next_action = &next;
        ctx.func_stack = &func_stack;
    }
    // Counts only the memory past the last checkpoint; for example, a 96-byte buffer with a
    // checkpoint at 32 gives 64.
    std::uint64_t msize() const { return memory.buffer.size() - memory.last_checkpoint; }
};

}  // namespace vt
