// The exported instruction builtins. None of them lets an exception out: allocation failures of
// memory growth and copies give 81, others end the process like any broken invariant.
#include "evm_builtins/builtins.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "support/keccak.hpp"
#include "evm_builtins/eof.hpp"
#include "evm_builtins/support.hpp"

namespace kelvara::evm_builtins {
namespace {

using u64 = std::uint64_t;
using R = std::uint8_t;

// Both types hold four 64-bit limbs and are converted by a raw 32-byte copy, so the limb order has
// to match on both sides.
U256 to_u256(const VmWord& w) noexcept {
    U256 v;
    std::memcpy(v.data(), w.limbs, 32);
    return v;
}
VmWord to_word(const U256& v) noexcept {
    VmWord w;
    std::memcpy(w.limbs, v.limbs(), 32);
    return w;
}
// The value goes in the lowest limb and the upper three limbs are zero.
VmWord word_u64(u64 v) noexcept { return VmWord{{v, 0, 0, 0}}; }
bool is_zero(const VmWord& w) noexcept { return (w.limbs[0] | w.limbs[1] | w.limbs[2] | w.limbs[3]) == 0; }
bool fits64(const VmWord& w) noexcept { return (w.limbs[1] | w.limbs[2] | w.limbs[3]) == 0; }
// Any word above 2^64-1 becomes kU64Max, so a later bounds check treats it as out of range instead
// of reading only its low limb. For example, an offset of 2^64 becomes kU64Max.
u64 sat64(const VmWord& w) noexcept { return fits64(w) ? w.limbs[0] : kU64Max; }
bool eq(const VmWord& a, const VmWord& b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
// Clamps instead of wrapping. For example, a = kU64Max - 1 and b = 5 gives kU64Max.
u64 sat_add(u64 a, u64 b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
// Rounds up to whole 32-byte words: 0 bytes is 0 words, 32 bytes is 1, and 33 bytes is 2.
u64 words(u64 n) noexcept { return n / 32 + (n % 32 != 0); }
// k gas per 32-byte word of n bytes, saturating.
u64 per_word(u64 n, u64 k) noexcept { return words(n) > kU64Max / k ? kU64Max : k * words(n); }

// The word's 32 bytes, most significant first.
void word_be(const VmWord& w, std::uint8_t out[32]) noexcept {
    // Byte j, counted from the least significant end, lives in limb j/8 at shift 8*(j%8). It is
    // written to out[31-j], so out[0] is the top byte of limbs[3].
    for (unsigned j = 0; j < 32; ++j) out[31 - j] = static_cast<std::uint8_t>(w.limbs[j / 8] >> (8 * (j % 8)));
}
VmWord word_from_be(const std::uint8_t in[32]) noexcept {
    VmWord w{{0, 0, 0, 0}};
    // Inverse of word_be: each big-endian input byte is ORed back into its limb at the matching
    // shift.
    for (unsigned j = 0; j < 32; ++j) w.limbs[j / 8] |= static_cast<u64>(in[31 - j]) << (8 * (j % 8));
    return w;
}
// Takes the low 20 bytes of the big-endian form, bytes 12 to 31. The upper 12 bytes of the word
// are ignored.
VmAddress address_of(const VmWord& w) noexcept {
    std::uint8_t be[32];
    word_be(w, be);
    VmAddress a;
    std::memcpy(a.bytes, be + 12, 20);
    return a;
}
// The word's 32 big-endian bytes, unchanged, used as a log topic.
VmHash hash_of(const VmWord& w) noexcept {
    VmHash h;
    word_be(w, h.bytes);
    return h;
}

// When cost exceeds what remains, it returns false and leaves the gas untouched. Callers then
// report out-of-gas with no partial deduction.
bool charge(BuiltinContext* ctx, u64 cost) noexcept {
    if (ctx->gas->remaining < cost) return false;
    ctx->gas->remaining -= cost;
    return true;
}

// The memory buffer is shared by nested frames. This frame's memory starts at last_checkpoint, so
// its size is the byte count past that point.
u64 memory_size(const BuiltinContext* ctx) noexcept {
    return ctx->memory->buffer.size() - ctx->memory->last_checkpoint;
}
// Offsets are relative to the frame's checkpoint. There is no bounds check here, so callers grow
// memory with ensure or grow before they touch the bytes.
std::uint8_t* memory_at(BuiltinContext* ctx, u64 offset) noexcept {
    return ctx->memory->buffer.data() + ctx->memory->last_checkpoint + offset;
}

// The w != 0 test keeps the overflow check from dividing by zero.
u64 sat_square(u64 w) noexcept { return w != 0 && w > kU64Max / w ? kU64Max : w * w; }

// Grows the frame's memory to hold `size` bytes, charging the expansion cost.
R grow(BuiltinContext* ctx, u64 size) noexcept {
    // w1 is the word count needed for size, rounded up and saturating, and w0 is the current word
    // count. The cost is 3 per new word plus the growth of the quadratic term w^2/512. From empty
    // to 64 bytes: w1 = 2, which costs 6 + 0 = 6. From empty to 32768 bytes: w1 = 1024, which
    // costs 3072 + 2048 = 5120.
    const u64 w1 = sat_add(size, 31) / 32;
    const u64 w0 = words(memory_size(ctx));
    const u64 linear = w1 - w0;
    const u64 cost_linear = linear > kU64Max / 3 ? kU64Max : 3 * linear;
    const u64 cost = sat_add(cost_linear, sat_square(w1) / 512 - sat_square(w0) / 512);
    // Gas is checked before any allocation, so failing this check leaves both gas and memory as
    // they were.
    if (ctx->gas->remaining < cost) return kMemoryOutOfGas;
    // w1 words fit in a buffer only when their byte length does not overflow.
    if (w1 > (kU64Max - ctx->memory->last_checkpoint) / 32) return kMemoryOutOfGas;
    // The buffer's absolute length: the frame's checkpoint plus whole words. The frame's memory
    // therefore grows in 32-byte steps.
    const u64 want = ctx->memory->last_checkpoint + w1 * 32;
    if (ctx->memory->buffer.size() < want) {
        try {
            // New bytes are zero-filled. An allocation failure becomes kMemoryOutOfGas, and gas is
            // deducted only after the resize succeeds.
            ctx->memory->buffer.resize(want, 0);
        } catch (...) {
            return kMemoryOutOfGas;
        }
    }
    ctx->gas->remaining -= cost;
    return kContinue;
}

// Grows memory for [offset, offset + size) when that range is not empty and ends beyond it.
R ensure(BuiltinContext* ctx, u64 offset, u64 size) noexcept {
    // An empty range never grows memory, whatever its offset. The end saturates, so a huge offset
    // makes grow ask for about kU64Max bytes, which fails on gas.
    if (size == 0) return kContinue;
    const u64 end = sat_add(offset, size);
    if (end <= memory_size(ctx)) return kContinue;
    return grow(ctx, end);
}

// Copies bytes of memory into an owned buffer; false when it cannot allocate.
bool copy_out(BuiltinContext* ctx, u64 offset, u64 size, std::vector<std::uint8_t>& out) noexcept {
    try {
        // With size 0, memory_at is never called, so an offset beyond memory is never turned into
        // a pointer. The assign then copies nothing.
        const std::uint8_t* p = size == 0 ? nullptr : memory_at(ctx, offset);
        out.assign(p, p + size);
    } catch (...) {
        return false;
    }
    return true;
}

// Copies min(size, source length - offset) bytes of source into memory and zeroes the rest.
void copy_padded(BuiltinContext* ctx, u64 mem_offset, VmBytes src, u64 src_offset, u64 size) noexcept {
    // The destination must already lie inside memory. Example: with a 10-byte source, src_offset 8
    // and size 5, n is 2, so 2 bytes are copied and 3 are zeroed. A src_offset at or past the end
    // copies nothing and zeroes all size bytes.
    std::uint8_t* dst = memory_at(ctx, mem_offset);
    u64 n = 0;
    if (src_offset < src.size) n = std::min<u64>(size, src.size - src_offset);
    if (n != 0) std::memmove(dst, src.data + src_offset, n);
    std::memset(dst + n, 0, size - n);
}

VmBytes original_code(const ContractRecord* c) noexcept {
    // Analysed legacy code holds extra bytes past original_size. CODECOPY and CODESIZE see only
    // the first original_size bytes.
    if (c->kind == BytecodeKind::kLegacyAnalysed) return VmBytes{c->code.data, c->original_size};
    return c->code;
}

// Sets the next action, discarding the previous one.
void clear_action(NextAction* a) noexcept {
    // Resets the kind and releases any pending call, create or EOF-create inputs and any return
    // output. As a result, only one action is pending after each builtin that sets one.
    a->kind = NextActionKind::kNone;
    a->call.reset();
    a->create.reset();
    a->eof_create.reset();
    a->ret.output.clear();
}

template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
    // Used where a failed allocation has no status byte to report it: any exception escaping f
    // ends the process through fatal.
    try {
        return f();
    } catch (...) {
        fatal("memory allocation failed");
    }
}

// Asks the host for the execution environment and dereferences the returned pointer.
const ExecutionEnvironment& env(BuiltinContext* ctx) noexcept { return *ctx->host.ops->environment(ctx->host.self); }

// Account access cost of BALANCE (A), EXTCODESIZE/EXTCODECOPY (B) and EXTCODEHASH (C).
u64 access_cost(char which, std::uint8_t fork, bool cold) noexcept {
    // From Berlin on, every kind costs 2600 cold or 100 warm. Istanbul charges 700 for all.
    // Tangerine charges 700 for 'B' and 400 otherwise. Before that, 'C' costs 400 and the others
    // 20.
    if (fork >= kBerlin) return cold ? 2600 : 100;
    if (fork >= kIstanbul) return 700;
    if (fork >= kTangerine) return which == 'B' ? 700 : 400;
    return which == 'C' ? 400 : 20;
}

// From Berlin on, a delegated account adds its delegation's own cold or warm cost. Example: a cold
// account with a warm delegation, transferring value to an empty account where the new-account
// rule applies, costs 2600 + 100 + 9000 + 25000 = 36700.
u64 call_cost(std::uint8_t fork, const AccountLoad& acc, bool transfers_value, bool new_account_applies) noexcept {
    u64 cost;
    if (fork >= kBerlin) {
        cost = acc.is_cold ? 2600 : 100;
        if (acc.has_delegation) cost += acc.delegation_is_cold ? 2600 : 100;
    } else {
        cost = fork >= kTangerine ? 700 : 40;
    }
    if (transfers_value) cost += 9000;
    // Before Spurious Dragon, the 25000 surcharge applies to an empty account even when no value
    // moves. From Spurious Dragon on, it applies only with a transfer.
    if (new_account_applies && acc.is_empty) {
        if (fork >= kSpuriousDragon) {
            if (transfers_value) cost += 25000;
        } else {
            cost += 25000;
        }
    }
    return cost;
}

// Copies bytes of memory given by size and offset words into `out` (84, 81).
R read_range(BuiltinContext* ctx, const VmWord& size_w, const VmWord& offset_w, std::vector<std::uint8_t>& out) noexcept {
    // Size is checked first, and a zero size returns an empty output without reading the offset. A
    // huge offset with size 0 is therefore accepted.
    if (!fits64(size_w)) return kInvalidOperand;
    const u64 size = size_w.limbs[0];
    if (size == 0) {
        out.clear();
        return kContinue;
    }
    if (!fits64(offset_w)) return kInvalidOperand;
    const u64 offset = offset_w.limbs[0];
    // Memory is grown to cover the range before copy_out reads it through memory_at.
    if (R r = ensure(ctx, offset, size); r != kContinue) return r;
    return copy_out(ctx, offset, size, out) ? kContinue : kMemoryOutOfGas;
}

}  // namespace
}  // namespace kelvara::evm_builtins

using namespace kelvara::evm_builtins;
using kelvara::evm_builtins::u64;

// ---- arithmetic ----

void __vmrt_builtin_addmod(VmWord* ops) noexcept {
    // ops[0], the deepest slot, holds the modulus and also receives the result. A zero modulus
    // yields 0 instead of dividing.
    const U256 n = to_u256(ops[0]);
    if (n.is_zero()) {
        ops[0] = word_u64(0);
        return;
    }
    // The sum is formed in 512 bits, so two 256-bit addends, up to 2^257 - 2, do not wrap before
    // the reduction.
    const U512 sum = U512(to_u256(ops[2])) + U512(to_u256(ops[1]));
    ops[0] = to_word(U256(sum % U512(n)));
}

// Same layout as ADDMOD: modulus in ops[0], factors in ops[1] and ops[2], result in ops[0].
void __vmrt_builtin_mulmod(VmWord* ops) noexcept {
    const U256 n = to_u256(ops[0]);
    if (n.is_zero()) {
        ops[0] = word_u64(0);
        return;
    }
    // A product of two 256-bit values fits in 512 bits, so the remainder is taken on the full
    // product.
    const U512 product = U512(to_u256(ops[2])) * U512(to_u256(ops[1]));
    ops[0] = to_word(U256(product % U512(n)));
}

std::uint8_t __vmrt_builtin_exp(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    const U256 exponent = to_u256(ops[0]);
    const U256 base = to_u256(ops[1]);
    // The charge is per significant byte of the exponent. Exponent 0x100 has its top set bit at
    // position 8, so bytes = 8/8 + 1 = 2. Exponent 0 costs nothing.
    const u64 bytes = exponent.is_zero() ? 0 : (kelvara::wide_int::msb(exponent) / 8 + 1);
    // Charged before computing. Example: 2 bytes cost 100 from Spurious Dragon on and 20 before
    // it.
    if (!charge(ctx, bytes * (fork >= kSpuriousDragon ? 50 : 10))) return kOutOfGas;
    U256 result(1U);
    U256 b = base;
    // Square-and-multiply over bytes*8 bits. This covers every set bit, because the top set bit
    // lies in the last counted byte. An exponent of 0 skips the loop and leaves result as 1.
    for (unsigned i = 0, top = bytes * 8; i < top; ++i) {
        if ((exponent.limb(i / 64) >> (i % 64)) & 1U) result = result * b;
        b = b * b;
    }
    ops[0] = to_word(result);
    return kContinue;
}

// ---- hashing and copies ----

std::uint8_t __vmrt_builtin_keccak256(BuiltinContext* ctx, VmWord* ops) noexcept {
    // Operands: size, offset (top).
    if (!fits64(ops[0])) return kInvalidOperand;
    // The size is the deeper operand, ops[0], and the result replaces it.
    const u64 size = ops[0].limbs[0];
    if (size == 0) {
        // Zero-length input costs no word gas, reads no offset and grows no memory. Its hash is
        // computed once and kept in the static.
        static const auto empty = kelvara::keccak256({});
        ops[0] = word_from_be(empty.data());
        return kContinue;
    }
    // 6 gas per word, charged before the offset is validated. Example: 100 bytes is 4 words, which
    // costs 24.
    if (!charge(ctx, per_word(size, 6))) return kOutOfGas;
    if (!fits64(ops[1])) return kInvalidOperand;
    const u64 offset = ops[1].limbs[0];
    if (R r = ensure(ctx, offset, size); r != kContinue) return r;
    const auto hash =
        memo_hash(std::string_view(reinterpret_cast<const char*>(memory_at(ctx, offset)), size));
    ops[0] = word_from_be(hash.data());
    return kContinue;
}

namespace {
// CALLDATACOPY and CODECOPY: operands size, data offset, memory offset (top).
R copy_from(BuiltinContext* ctx, VmWord* ops, VmBytes src) noexcept {
    // A zero size returns before any charge, and neither offset is looked at.
    if (!fits64(ops[0])) return kInvalidOperand;
    const u64 size = ops[0].limbs[0];
    if (size == 0) return kContinue;
    // 3 gas per word. Example: 33 bytes is 2 words, which costs 6.
    if (!charge(ctx, per_word(size, 3))) return kOutOfGas;
    if (!fits64(ops[2])) return kInvalidOperand;
    const u64 mem_offset = ops[2].limbs[0];
    if (R r = ensure(ctx, mem_offset, size); r != kContinue) return r;
    // The data offset saturates instead of being rejected, so an oversized offset simply copies
    // zeros through copy_padded.
    copy_padded(ctx, mem_offset, src, sat64(ops[1]), size);
    return kContinue;
}
}  // namespace

std::uint8_t __vmrt_builtin_calldatacopy(BuiltinContext* ctx, VmWord* ops) noexcept {
    // The source is the call's input bytes.
    return copy_from(ctx, ops, ctx->contract->input);
}

std::uint8_t __vmrt_builtin_codecopy(BuiltinContext* ctx, VmWord* ops) noexcept {
    // Copies from the original code length, not the analysed buffer.
    return copy_from(ctx, ops, original_code(ctx->contract));
}

// Length of the original code, excluding any analysis bytes.
std::uint64_t __vmrt_builtin_codesize(BuiltinContext* ctx) noexcept { return original_code(ctx->contract).size; }

std::uint8_t __vmrt_builtin_returndatacopy(BuiltinContext* ctx, VmWord* ops) noexcept {
    // Operands: size, data offset, memory offset (top).
    if (!fits64(ops[0])) return kInvalidOperand;
    const u64 size = ops[0].limbs[0];
    // Unlike CALLDATACOPY, the copy cost is charged before the zero-size check, although
    // per_word(0, 3) is 0.
    if (!charge(ctx, per_word(size, 3))) return kOutOfGas;
    const u64 data_offset = sat64(ops[1]);
    // The test is written as offset > max - size to avoid wrapping. Reading past the return data
    // fails even when size is 0. Example: with 32 bytes of return data, offset 16 and size 16
    // pass, size 17 fails, and offset 33 with size 0 fails.
    if (data_offset > kU64Max - size || data_offset + size > ctx->return_data_size) return kOutOfOffset;
    if (size == 0) return kContinue;
    if (!fits64(ops[2])) return kInvalidOperand;
    const u64 mem_offset = ops[2].limbs[0];
    if (R r = ensure(ctx, mem_offset, size); r != kContinue) return r;
    // Source and destination are both checked by this point: the return-data range just above, and
    // the memory range by ensure.
    std::memmove(memory_at(ctx, mem_offset), ctx->return_data + data_offset, size);
    return kContinue;
}

std::uint8_t __vmrt_builtin_mcopy(BuiltinContext* ctx, VmWord* ops) noexcept {
    // Operands: size, source, destination (top).
    if (!fits64(ops[0])) return kInvalidOperand;
    // A zero size charges nothing, since per_word(0, 3) is 0, and returns before either offset is
    // read.
    const u64 size = ops[0].limbs[0];
    if (!charge(ctx, per_word(size, 3))) return kOutOfGas;
    if (size == 0) return kContinue;
    if (!fits64(ops[2]) || !fits64(ops[1])) return kInvalidOperand;
    const u64 dst = ops[2].limbs[0];
    const u64 src = ops[1].limbs[0];
    // Growing to the larger start plus size covers both ranges, because the larger start has the
    // larger end.
    if (R r = ensure(ctx, std::max(dst, src), size); r != kContinue) return r;
    // memmove because the source and destination ranges may overlap in memory.
    std::memmove(memory_at(ctx, dst), memory_at(ctx, src), size);
    return kContinue;
}

// The byte length of this frame's memory past its checkpoint.
std::uint64_t __vmrt_builtin_msize(BuiltinContext* ctx) noexcept { return memory_size(ctx); }

std::uint8_t __vmrt_builtin_resize_memory(BuiltinContext* ctx, std::uint64_t new_size) noexcept {
    // Grows this frame's memory to new_size bytes and charges the expansion cost.
    return grow(ctx, new_size);
}

// ---- EOF function stack ----

std::uint8_t __vmrt_builtin_func_stack_push(BuiltinContext* ctx, std::uint64_t resume_position,
                                            std::uint64_t new_section) noexcept {
    // Pushing records where to resume in the current section and then switches to new_section. A
    // later pop restores the section and hands back the position.
    EofReturnStack* s = ctx->func_stack;
    // At most 1024 saved frames: a push fails once 1024 are already stored.
    if (s->frames.size() > 1023) return kEofFunctionStackOverflow;
    // A failed allocation ends the process, because the return status is reserved for the overflow
    // case.
    guarded([&] { s->frames.push_back(EofReturnFrame{s->current_section, resume_position}); });
    s->current_section = new_section;
    return kContinue;
}

std::uint64_t __vmrt_builtin_func_stack_pop(BuiltinContext* ctx) noexcept {
    EofReturnStack* s = ctx->func_stack;
    // An empty stack ends the process instead of returning a status.
    if (s->frames.empty()) fatal("RETF with empty return stack");
    const EofReturnFrame f = s->frames.back();
    s->frames.pop_back();
    s->current_section = f.code_section;
    return f.resume_position;
}

void __vmrt_builtin_func_stack_grow(EofReturnStack* stack) noexcept {
    // Reserves ahead only when full, doubling the capacity from a minimum of 4.
    if (stack->frames.size() == stack->frames.capacity()) {
        guarded([&] { stack->frames.reserve(stack->frames.capacity() == 0 ? 4 : 2 * stack->frames.capacity()); });
    }
}

// ---- diagnostics ----

namespace {
// Repeated division by ten collects digits least significant first, and the string is then
// reversed. Example: 305 collects "503", which reverses to "305".
std::string decimal(U256 v) {
    if (v.is_zero()) return "0";
    std::string digits;
    const U256 ten(10U);
    while (!v.is_zero()) {
        U256 q, r;
        U256::divide_qr(v, ten, q, r);
        digits += static_cast<char>('0' + r.limb(0));
        v = q;
    }
    return std::string(digits.rbegin(), digits.rend());
}
}  // namespace

// Builds the whole line, the position followed by each word in decimal from base up to top, and
// writes it to stderr in a single fwrite.
void __vmrt_builtin_dumpstack(void*, std::int64_t position, const VmWord* base, const VmWord* top) noexcept {
    if (base > top) fatal("assertion failed: base <= top");
    // Growing the string may throw, so each append runs under guarded and a failure ends the
    // process.
    std::string line = guarded([&] { return std::to_string(position) + " STACK: "; });
    for (const VmWord* w = base; w != top; ++w) {
        guarded([&] {
            line += ' ';
            line += decimal(to_u256(*w));
        });
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void __vmrt_builtin_panic(const char* message, std::size_t length) noexcept {
    // Ends the process with the given message, which is not assumed to be null-terminated.
    fatal(std::string_view(message, length));
}

// ---- environment and accounts ----

std::uint8_t __vmrt_builtin_balance(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    // The address is the low 20 bytes of the top operand.
    const VmAddress a = address_of(ops[0]);
    BalanceLoad out{};
    if (!ctx->host.ops->balance(ctx->host.self, &a, &out)) return kFatalExternalError;
    // The cost depends on whether the host found the account cold, so it is charged after the
    // load. The balance is written into ops[0] before the charge runs.
    ops[0] = out.balance;
    return charge(ctx, access_cost('A', fork, out.is_cold)) ? kContinue : kOutOfGas;
}

std::uint8_t __vmrt_builtin_self_balance(BuiltinContext* ctx, VmWord* slot) noexcept {
    // Reads the executing contract's own balance, with no access charge.
    BalanceLoad out{};
    if (!ctx->host.ops->balance(ctx->host.self, &ctx->contract->target, &out)) return kFatalExternalError;
    *slot = out.balance;
    return kContinue;
}

std::uint8_t __vmrt_builtin_blockhash(BuiltinContext* ctx, VmWord* ops) noexcept {
    VmHash h{};
    // A block number above 2^64-1 saturates to kU64Max before it is passed to the host.
    if (!ctx->host.ops->block_hash(ctx->host.self, sat64(ops[0]), &h)) return kFatalExternalError;
    ops[0] = word_from_be(h.bytes);
    return kContinue;
}

void __vmrt_builtin_blob_hash(BuiltinContext* ctx, VmWord* ops) noexcept {
    const ExecutionEnvironment& e = env(ctx);
    const u64 index = sat64(ops[0]);
    // An index at or beyond the count, including a saturated huge index, yields 0.
    ops[0] = index < e.blob_hash_count ? word_from_be(e.blob_hashes[index].bytes) : word_u64(0);
}

// A 128-bit price from its low and high halves, or 0 when the environment has no blob gas.
void __vmrt_builtin_blob_base_fee(BuiltinContext* ctx, VmWord* slot) noexcept {
    const ExecutionEnvironment& e = env(ctx);
    if (!e.has_blob_gas) {
        *slot = word_u64(0);
        return;
    }
    *slot = VmWord{{e.blob_gas_price_low, e.blob_gas_price_high, 0, 0}};
}

// Without a priority fee, the stored gas price is used as is.
void __vmrt_builtin_gas_price(BuiltinContext* ctx, VmWord* slot) noexcept {
    const ExecutionEnvironment& e = env(ctx);
    if (!e.has_priority_fee) {
        *slot = e.gas_price;
        return;
    }
    // Effective price is min(base fee + priority fee, gas price). Example: base 10 and priority 3
    // against a cap of 12 gives 12.
    const U256 cap = to_u256(e.gas_price);
    const U256 effective = to_u256(e.base_fee) + to_u256(e.priority_fee);
    *slot = to_word(effective < cap ? effective : cap);
}

// From the Merge the word is the block's prevrandao. A host environment without one there writes
// the block's difficulty field instead (zero on a post-Merge chain), so the word is always set.
void __vmrt_builtin_difficulty(BuiltinContext* ctx, VmWord* slot, std::uint8_t fork) noexcept {
    const ExecutionEnvironment& e = env(ctx);
    if (fork >= kMerge && e.has_prevrandao) {
        *slot = word_from_be(e.prevrandao.bytes);
    } else {
        *slot = e.difficulty;
    }
}

std::uint8_t __vmrt_builtin_extcodesize(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    const VmAddress a = address_of(ops[0]);
    CodeLoad out{};
    // The size is taken from the host's code load, and the access charge follows it because
    // coldness comes from that load.
    if (!ctx->host.ops->code(ctx->host.self, &a, &out)) return kFatalExternalError;
    ops[0] = word_u64(out.code.size);
    return charge(ctx, access_cost('B', fork, out.is_cold)) ? kContinue : kOutOfGas;
}

std::uint8_t __vmrt_builtin_extcodehash(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    const VmAddress a = address_of(ops[0]);
    CodeHashLoad out{};
    // The hash bytes are stored big-endian into the word, and the charge follows because coldness
    // comes from the host's load.
    if (!ctx->host.ops->code_hash(ctx->host.self, &a, &out)) return kFatalExternalError;
    ops[0] = word_from_be(out.hash.bytes);
    return charge(ctx, access_cost('C', fork, out.is_cold)) ? kContinue : kOutOfGas;
}

std::uint8_t __vmrt_builtin_extcodecopy(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    // Operands: size, code offset, memory offset, address (top).
    const VmAddress a = address_of(ops[3]);
    CodeLoad out{};
    if (!ctx->host.ops->code(ctx->host.self, &a, &out)) return kFatalExternalError;
    if (!fits64(ops[0])) return kInvalidOperand;
    const u64 size = ops[0].limbs[0];
    // Access and copy costs are charged together with a saturating sum, so either part failing
    // leaves gas untouched.
    if (!charge(ctx, sat_add(access_cost('B', fork, out.is_cold), per_word(size, 3)))) return kOutOfGas;
    if (size == 0) return kContinue;
    if (!fits64(ops[2])) return kInvalidOperand;
    const u64 mem_offset = ops[2].limbs[0];
    if (R r = ensure(ctx, mem_offset, size); r != kContinue) return r;
    // The code offset is clamped to the code length. An offset past the end therefore writes size
    // zero bytes. Example: 10-byte code with offset 50 gives 10, so every byte is zeroed.
    copy_padded(ctx, mem_offset, out.code, std::min<u64>(sat64(ops[1]), out.code.size), size);
    return kContinue;
}

// ---- storage ----

std::uint8_t __vmrt_builtin_sload(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    StorageLoad out{};
    // A failed host load returns kInvalidOperand and charges nothing.
    if (!ctx->host.ops->sload(ctx->host.self, &ctx->contract->target, &ops[0], &out)) return kInvalidOperand;
    u64 cost;
    if (fork >= kBerlin) {
        // Berlin onward costs 2100 cold or 100 warm; before that the cost is a fixed per-fork
        // amount.
        cost = out.is_cold ? 2100 : 100;
    } else if (fork >= kIstanbul) {
        cost = 800;
    } else if (fork >= kTangerine) {
        cost = 200;
    } else {
        cost = 50;
    }
    if (!charge(ctx, cost)) return kOutOfGas;
    // The loaded value replaces the key only after the charge succeeds.
    ops[0] = out.value;
    return kContinue;
}

std::uint8_t __vmrt_builtin_sstore(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    // Operands: value, key (top).
    if (ctx->is_static) return kStateChangeInStatic;
    StorageStore s{};
    if (!ctx->host.ops->sstore(ctx->host.self, &ctx->contract->target, &ops[1], &ops[0], &s)) return kInvalidOperand;
    // The three flags and the comparisons below use three values the host reports: the slot's
    // value at transaction start (original), its current value (present), and the value being
    // stored.
    const bool o_zero = is_zero(s.original), p_zero = is_zero(s.present), n_zero = is_zero(s.new_value);
    if (fork < kIstanbul) {
        // Before Istanbul: 20000 for setting a zero slot to non-zero, otherwise 5000. Clearing a
        // non-zero slot refunds 15000.
        if (!charge(ctx, p_zero && !n_zero ? 20000 : 5000)) return kOutOfGas;
        if (!p_zero && n_zero) ctx->gas->refunded += 15000;
        return kContinue;
    }
    // From Istanbul on, the store fails when 2300 or less gas remains, before anything is charged.
    if (ctx->gas->remaining <= 2300) return kOutOfGas;
    const bool berlin = fork >= kBerlin;
    const std::int64_t w = berlin ? 100 : 800;
    const std::int64_t r = berlin ? 2900 : 5000;
    const std::int64_t clear = fork >= kLondon ? 4800 : 15000;
    const bool n_eq_p = eq(s.new_value, s.present);
    const bool o_eq_p = eq(s.original, s.present);
    std::int64_t cost;
    // Storing the present value again costs w. A first change to an untouched slot costs 20000
    // from zero or r otherwise. Any further change to an already changed slot costs w.
    if (n_eq_p) {
        cost = w;
    } else if (o_eq_p) {
        cost = o_zero ? 20000 : r;
    } else {
        cost = w;
    }
    if (berlin && s.is_cold) cost += 2100;
    if (!charge(ctx, static_cast<u64>(cost))) return kOutOfGas;
    // The refund is signed and may reduce the running total. Example, Berlin and London, warm:
    // original 5, present 7, new 5 costs 100 and refunds r - w = 2800. Original 5, present 5, new
    // 0 costs 2900 and refunds 4800.
    std::int64_t refund = 0;
    if (n_eq_p) {
        refund = 0;
    } else if (o_eq_p && n_zero) {
        refund = clear;
    } else {
        if (!o_zero) {
            if (p_zero) {
                // Undoing an earlier clear gives back the clear refund already counted. A new
                // clear of a changed slot adds it.
                refund -= clear;
            } else if (n_zero) {
                refund += clear;
            }
        }
        if (eq(s.original, s.new_value)) refund += o_zero ? 20000 - w : r - w;
    }
    ctx->gas->refunded += refund;
    return kContinue;
}

void __vmrt_builtin_tload(BuiltinContext* ctx, VmWord* ops) noexcept {
    VmWord out{};
    // The host call returns no status, so its value is written back without a check.
    ctx->host.ops->tload(ctx->host.self, &ctx->contract->target, &ops[0], &out);
    ops[0] = out;
}

std::uint8_t __vmrt_builtin_tstore(BuiltinContext* ctx, VmWord* ops) noexcept {
    // Operands: value, key (top).
    if (ctx->is_static) return kStateChangeInStatic;
    // Value and key are both passed through to the host, which returns no status.
    ctx->host.ops->tstore(ctx->host.self, &ctx->contract->target, &ops[1], &ops[0]);
    return kContinue;
}

std::uint8_t __vmrt_builtin_log(BuiltinContext* ctx, VmWord* ops, std::uint8_t topic_count) noexcept {
    // Operands: topic n-1, ..., topic 0, size, offset (top).
    if (ctx->is_static) return kStateChangeInStatic;
    const unsigned n = topic_count;
    // The topics sit below size and offset, so n topics put size at ops[n] and offset at ops[n +
    // 1].
    const VmWord& size_w = ops[n];
    const VmWord& offset_w = ops[n + 1];
    if (!fits64(size_w)) return kInvalidOperand;
    const u64 size = size_w.limbs[0];
    // Capping size below 2^61 keeps 8 * size within 64 bits, since 2^61 * 8 = 2^64.
    if (size >= (u64{1} << 61)) return kOutOfGas;
    // Only the 8-per-byte data cost is charged here.
    if (!charge(ctx, 8 * size)) return kOutOfGas;
    LogRecord rec{};
    rec.address = ctx->contract->target;
    if (size != 0) {
        if (!fits64(offset_w)) return kInvalidOperand;
        if (R r = ensure(ctx, offset_w.limbs[0], size); r != kContinue) return r;
        // The log data points into frame memory rather than being copied, so it stays valid only
        // while the host's log call runs.
        rec.data = VmBytes{memory_at(ctx, offset_w.limbs[0]), size};
    }
    if (n > 4) fatal("too many topics");
    // ops[n - 1] is topic 0, so topics are stored from the top of the topic block downward.
    for (unsigned i = 0; i < n; ++i) rec.topics[i] = hash_of(ops[n - 1 - i]);
    rec.topic_count = n;
    ctx->host.ops->log(ctx->host.self, &rec);
    return kContinue;
}

// ---- calls, creates, returns ----

std::uint8_t __vmrt_builtin_call(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork, std::uint8_t kind) noexcept {
    // Operands (deepest first): return size, return offset, input size, input offset, [value,] address, gas.
    const bool has_value = kind == 0 || kind == 1;
    // kind is cast straight to CallScheme. Kinds 0 and 1 carry a value, which adds a seventh
    // operand between the address and the return and input ranges.
    const unsigned n = has_value ? 7 : 6;
    const u64 gas_operand = sat64(ops[n - 1]);
    const VmAddress address = address_of(ops[n - 2]);
    const VmWord value = has_value ? ops[n - 3] : word_u64(0);
    const bool transfers = !is_zero(value);
    // Only kind 0 with a non-zero value is refused in a static frame.
    if (kind == 0 && transfers && ctx->is_static) return kCallNotAllowedInsideStatic;
    std::unique_ptr<CallInputs> inputs(new (std::nothrow) CallInputs());
    if (!inputs) return kMemoryOutOfGas;
    // The input range is read and the return range grown before the account is loaded. Memory
    // growth therefore happens first, even if a later step fails.
    if (R r = read_range(ctx, ops[2], ops[3], inputs->input); r != kContinue) return r;
    if (!fits64(ops[0])) return kInvalidOperand;
    const u64 ret_size = ops[0].limbs[0];
    // With no return area, both return_offset and return_end are set to kU64Max.
    u64 ret_offset = kU64Max;
    if (ret_size != 0) {
        if (!fits64(ops[1])) return kInvalidOperand;
        ret_offset = ops[1].limbs[0];
        if (R r = ensure(ctx, ret_offset, ret_size); r != kContinue) return r;
    }
    AccountLoad acc{};
    if (!ctx->host.ops->load_account_delegated(ctx->host.self, &address, &acc)) return kFatalExternalError;
    // The new-account surcharge can apply only to kind 0.
    if (!charge(ctx, call_cost(fork, acc, transfers && has_value, kind == 0))) return kOutOfGas;
    u64 limit = gas_operand;
    // From Tangerine on, the forwarded gas is capped at all but 1/64 of what remains after the
    // call cost. Example: 6400 remaining caps it at 6300.
    if (fork >= kTangerine) limit = std::min(limit, ctx->gas->remaining - ctx->gas->remaining / 64);
    if (!charge(ctx, limit)) return kOutOfGas;
    // The 2300 stipend is added after the charge, so the callee receives it without it being
    // deducted here.
    if (has_value && transfers) limit = sat_add(limit, 2300);
    const ContractRecord* c = ctx->contract;
    inputs->return_offset = ret_offset;
    inputs->return_end = ret_size == 0 ? kU64Max : sat_add(ret_offset, ret_size);
    inputs->gas_limit = limit;
    inputs->bytecode_address = address;
    inputs->value = value;
    inputs->value_is_transfer = true;
    inputs->scheme = static_cast<CallScheme>(kind);
    inputs->is_static = kind == 3 || ctx->is_static;
    inputs->is_eof = false;
    // Kinds 0 and 3 run at the address. Kind 1 runs the address's code as the current contract.
    // Kind 2 also keeps the current caller and call value, and moves no value.
    if (kind == 0 || kind == 3) {
        inputs->target_address = address;
        inputs->caller = c->target;
    } else if (kind == 1) {
        inputs->target_address = c->target;
        inputs->caller = c->target;
    } else {
        inputs->target_address = c->target;
        inputs->caller = c->caller;
        inputs->value = c->call_value;
        inputs->value_is_transfer = false;
    }
    clear_action(ctx->next_action);
    ctx->next_action->call = std::move(inputs);
    ctx->next_action->kind = NextActionKind::kCall;
    return kContinue;
}

std::uint8_t __vmrt_builtin_ext_call(BuiltinContext* ctx, VmWord* ops, std::uint8_t kind, std::uint8_t fork) noexcept {
    // Operands: EXTCALL: value, input size, input offset, target (top); others: input size, input offset, target.
    const bool has_value = kind == 0;
    const unsigned n = has_value ? 4 : 3;
    const VmWord& target_w = ops[n - 1];
    // The target must fit in 20 bytes: the top 12 bytes, limbs[3] and the upper half of limbs[2],
    // must be zero.
    if (target_w.limbs[3] != 0 || (target_w.limbs[2] >> 32) != 0) return kInvalidExtCallTarget;
    const VmAddress target = address_of(target_w);
    std::unique_ptr<CallInputs> inputs(new (std::nothrow) CallInputs());
    if (!inputs) return kMemoryOutOfGas;
    // For EXTCALL the value sits at ops[0], pushing the size and offset up one slot.
    if (R r = read_range(ctx, ops[n - 3], ops[n - 2], inputs->input); r != kContinue) return r;
    const VmWord value = has_value ? ops[0] : word_u64(0);
    const bool transfers = !is_zero(value);
    if (transfers && ctx->is_static) return kCallNotAllowedInsideStatic;
    AccountLoad acc{};
    if (!ctx->host.ops->load_account_delegated(ctx->host.self, &target, &acc)) return kFatalExternalError;
    if (!charge(ctx, call_cost(fork, acc, transfers, true))) return kOutOfGas;
    const u64 remaining = ctx->gas->remaining;
    // At least 5000 gas, or 1/64 if larger, stays behind. Example: 100000 remaining keeps 5000 and
    // forwards 95000.
    const u64 reserve = std::max<u64>(remaining / 64, 5000);
    const u64 limit = remaining < reserve ? 0 : remaining - reserve;
    // When less than 2300 would be forwarded, no call is pended. The return data is cleared, 1 is
    // written into ops[1] as the result, and the access cost stays spent. Example: 6000 remaining
    // forwards only 1000.
    if (limit < 2300) {
        ctx->return_data_size = 0;
        ops[1] = word_u64(1);
        return kContinue;
    }
    ctx->gas->remaining -= limit;
    const ContractRecord* c = ctx->contract;
    // EOF calls write no return area into memory, so both ends are kU64Max.
    inputs->return_offset = kU64Max;
    inputs->return_end = kU64Max;
    inputs->gas_limit = limit;
    inputs->bytecode_address = target;
    inputs->value = value;
    inputs->value_is_transfer = true;
    inputs->is_eof = true;
    // Kind 1 runs the target's code as the current contract, keeping its caller and value and
    // moving no value.
    if (kind == 1) {
        inputs->scheme = CallScheme::kExtDelegateCall;
        inputs->target_address = c->target;
        inputs->caller = c->caller;
        inputs->value = c->call_value;
        inputs->value_is_transfer = false;
        inputs->is_static = ctx->is_static;
    } else {
        inputs->scheme = kind == 0 ? CallScheme::kExtCall : CallScheme::kExtStaticCall;
        inputs->target_address = target;
        inputs->caller = c->target;
        inputs->is_static = kind == 2 || ctx->is_static;
    }
    clear_action(ctx->next_action);
    ctx->next_action->call = std::move(inputs);
    ctx->next_action->kind = NextActionKind::kCall;
    return kContinue;
}

std::uint8_t __vmrt_builtin_create(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork, bool is_create2) noexcept {
    // Operands: CREATE: size, offset, value (top); CREATE2: salt, size, offset, value (top).
    if (ctx->is_static) return kStateChangeInStatic;
    // CREATE2 has a salt at ops[0], which shifts size, offset and value up one slot.
    const unsigned b = is_create2 ? 1 : 0;
    const VmWord& size_w = ops[b];
    const VmWord& offset_w = ops[b + 1];
    const VmWord& value = ops[b + 2];
    if (!fits64(size_w)) return kInvalidOperand;
    const u64 size = size_w.limbs[0];
    std::unique_ptr<CreateInputs> inputs(new (std::nothrow) CreateInputs());
    if (!inputs) return kMemoryOutOfGas;
    if (size != 0) {
        // From Shanghai on, init code is capped at 49152 bytes or twice the host's limit, and
        // costs 2 per word. When doubling the host limit would overflow, no cap applies.
        if (fork >= kShanghai) {
            const ExecutionEnvironment& e = env(ctx);
            bool limited = true;
            u64 limit = 49152;
            if (e.has_code_size_limit) {
                limited = e.code_size_limit <= kU64Max / 2;
                limit = 2 * e.code_size_limit;
            }
            if (limited && size > limit) return kCreateInitCodeSizeLimit;
            if (!charge(ctx, 2 * words(size))) return kOutOfGas;
        }
        if (!fits64(offset_w)) return kInvalidOperand;
        if (R r = ensure(ctx, offset_w.limbs[0], size); r != kContinue) return r;
        if (!copy_out(ctx, offset_w.limbs[0], size, inputs->init_code)) return kMemoryOutOfGas;
    }
    // CREATE2 also pays 6 per word for hashing the init code. Example: 64 bytes costs 32000 + 12.
    const u64 cost = is_create2 ? sat_add(32000, per_word(size, 6)) : 32000;
    if (!charge(ctx, cost)) return kOutOfGas;
    u64 limit = ctx->gas->remaining;
    // From Tangerine on, 1/64 of the gas stays with the caller: 64000 remaining forwards 63000.
    // Earlier forks forward all of it.
    if (fork >= kTangerine) limit -= limit / 64;
    ctx->gas->remaining -= limit;
    inputs->caller = ctx->contract->target;
    inputs->is_create2 = is_create2;
    inputs->salt = is_create2 ? ops[0] : word_u64(0);
    inputs->value = value;
    inputs->gas_limit = limit;
    clear_action(ctx->next_action);
    ctx->next_action->create = std::move(inputs);
    ctx->next_action->kind = NextActionKind::kCreate;
    return kContinue;
}

namespace {
// The frame's EOF container and its decoded header; ends the process when the frame's code is not
// EOF or the index names no container section.
EofHeader frame_container(const BuiltinContext* ctx, std::uint64_t index) noexcept {
    // Every frame that reaches this function is expected to run EOF code, so a failure here ends
    // the process instead of returning a status.
    const ContractRecord* c = ctx->contract;
    if (c->kind != BytecodeKind::kEof) fatal("EOF is set");
    EofHeader h{};
    const EofError err = decode_eof_header(c->code.data, c->code.size, h);
    if (err != EofError::kNone) fatal("EOF is set");
    if (index >= h.container_sizes.size()) fatal("EOF is checked");
    return h;
}
}  // namespace

std::uint8_t __vmrt_builtin_eof_create(BuiltinContext* ctx, VmWord* ops, std::uint64_t container_index) noexcept {
    // Operands: input size, input offset, salt, value (top).
    if (ctx->is_static) return kStateChangeInStatic;
    // The base cost is charged before the container is decoded or the input read.
    if (!charge(ctx, 32000)) return kOutOfGas;
    const EofHeader frame = guarded([&] { return frame_container(ctx, container_index); });
    std::unique_ptr<EofCreateInputs> inputs(new (std::nothrow) EofCreateInputs());
    if (!inputs) return kMemoryOutOfGas;
    if (R r = read_range(ctx, ops[0], ops[1], inputs->input); r != kContinue) return r;
    const std::size_t start = frame.container_offset(container_index);
    const std::size_t len = frame.container_sizes[container_index];
    // The subcontainer's bytes sit inside this contract's code, at the offset the frame's header
    // gives for the index.
    const std::uint8_t* sub = ctx->contract->code.data + start;
    EofHeader h{};
    if (const EofError err = decode_eof_header(sub, len, h); err != EofError::kNone) {
        fatal(std::string("Subcontainer is verified: ").append(eof_error_name(err)));
    }
    if (!h.data_filled(len)) fatal("assertion failed: eof.body.is_data_filled");
    // The hashing cost is 6 per word of the subcontainer's length, charged after it has been
    // checked.
    if (!charge(ctx, per_word(len, 6))) return kOutOfGas;
    // CREATE2 address: keccak256(0xff ++ sender ++ salt ++ keccak256(init))[12:].
    const auto init_hash = kelvara::keccak256(std::string_view(reinterpret_cast<const char*>(sub), len));
    // Preimage layout: 1 marker byte, 20 sender bytes, 32 salt bytes and 32 init-hash bytes, 85 in
    // total. The address is the hash's last 20 bytes.
    std::uint8_t pre[85];
    pre[0] = 0xff;
    std::memcpy(pre + 1, ctx->contract->target.bytes, 20);
    word_be(ops[2], pre + 21);
    std::memcpy(pre + 53, init_hash.data(), 32);
    const auto addr_hash = kelvara::keccak256(std::string_view(reinterpret_cast<const char*>(pre), sizeof pre));
    std::memcpy(inputs->created_address.bytes, addr_hash.data() + 12, 20);
    try {
        inputs->init_container.assign(sub, sub + len);
    } catch (...) {
        return kMemoryOutOfGas;
    }
    const u64 remaining = ctx->gas->remaining;
    // All but 1/64 of the gas is forwarded, and the 1/64 stays with this frame.
    inputs->gas_limit = remaining - remaining / 64;
    ctx->gas->remaining = remaining / 64;
    inputs->caller = ctx->contract->target;
    inputs->value = ops[3];
    clear_action(ctx->next_action);
    ctx->next_action->eof_create = std::move(inputs);
    ctx->next_action->kind = NextActionKind::kEofCreate;
    return kContinue;
}

std::uint8_t __vmrt_builtin_return_contract(BuiltinContext* ctx, VmWord* ops, std::uint64_t container_index) noexcept {
    // Operands: aux data size, aux data offset (top).
    if (!ctx->is_eof_init) return kReturnContractInNotInitEof;
    if (!fits64(ops[0])) return kInvalidOperand;
    const u64 aux_size = ops[0].limbs[0];
    const EofHeader frame = guarded([&] { return frame_container(ctx, container_index); });
    const std::size_t start = frame.container_offset(container_index);
    const std::size_t len = frame.container_sizes[container_index];
    const std::uint8_t* sub = ctx->contract->code.data + start;
    EofHeader h{};
    if (const EofError err = decode_eof_header(sub, len, h); err != EofError::kNone) {
        fatal(std::string("valid EOF header: ").append(eof_error_name(err)));
    }
    u64 aux_offset = 0;
    if (aux_size != 0) {
        if (!fits64(ops[1])) return kInvalidOperand;
        aux_offset = ops[1].limbs[0];
        if (R r = ensure(ctx, aux_offset, aux_size); r != kContinue) return r;
    }
    // Everything in the subcontainer except its data section: header, types, code and nested
    // containers.
    const u64 fixed = h.header_size() + h.types_size + h.code_total() + h.container_total();
    // container length + aux size - fixed, computed without wrapping.
    const u64 total = sat_add(len, aux_size);
    // The new data length is len + aux - fixed, clamped at 0. Example: len 100, aux 20 and fixed
    // 90 give 30.
    const u64 new_data = total < fixed ? 0 : total - fixed;
    // The data-size field holds two bytes, so more than 65535 is rejected. This check comes before
    // the too-small check.
    if (new_data > 65535) return kEofAuxDataOverflow;
    if (total < fixed || new_data < h.data_size) return kEofAuxDataTooSmall;
    std::vector<std::uint8_t> out;
    // The aux bytes are copied first and the subcontainer is inserted in front, so the output is
    // the subcontainer followed by the aux data.
    if (!copy_out(ctx, aux_offset, aux_size, out)) return kMemoryOutOfGas;
    try {
        out.insert(out.begin(), sub, sub + len);
    } catch (...) {
        return kMemoryOutOfGas;
    }
    const std::size_t pos = h.data_size_offset();
    // The data-size field is patched big-endian: 30 becomes 0x00 0x1E.
    out[pos] = static_cast<std::uint8_t>(new_data >> 8);
    out[pos + 1] = static_cast<std::uint8_t>(new_data);
    clear_action(ctx->next_action);
    ctx->next_action->ret.result = kReturnContract;
    ctx->next_action->ret.output = std::move(out);
    ctx->next_action->ret.gas = *ctx->gas;
    ctx->next_action->kind = NextActionKind::kReturn;
    // Returns kReturnContract itself, where do_return returns kContinue after pending its action.
    return kReturnContract;
}

std::uint8_t __vmrt_builtin_do_return(BuiltinContext* ctx, VmWord* ops, std::uint8_t result) noexcept {
    // Operands: size, offset (top).
    std::vector<std::uint8_t> out;
    // Zero size yields empty output without checking the offset.
    if (R r = read_range(ctx, ops[0], ops[1], out); r != kContinue) return r;
    clear_action(ctx->next_action);
    ctx->next_action->ret.result = result;
    ctx->next_action->ret.output = std::move(out);
    // The pending return carries a copy of the frame's gas state.
    ctx->next_action->ret.gas = *ctx->gas;
    ctx->next_action->kind = NextActionKind::kReturn;
    return kContinue;
}

std::uint8_t __vmrt_builtin_selfdestruct(BuiltinContext* ctx, VmWord* ops, std::uint8_t fork) noexcept {
    if (ctx->is_static) return kStateChangeInStatic;
    const VmAddress beneficiary = address_of(ops[0]);
    SelfDestructResult s{};
    if (!ctx->host.ops->selfdestruct(ctx->host.self, &ctx->contract->target, &beneficiary, &s)) {
        return kFatalExternalError;
    }
    // Before London, the 24000 refund is added only for a contract not already destroyed. It is
    // added before the charge below.
    if (fork < kLondon && !s.previously_destroyed) ctx->gas->refunded += 24000;
    u64 cost = 0;
    // From Spurious Dragon on, the 25000 surcharge needs both value and a missing beneficiary.
    // Tangerine needs only a missing beneficiary. Earlier forks charge 0.
    if (fork >= kSpuriousDragon) {
        cost = 5000;
        if (s.had_value && !s.target_exists) cost += 25000;
    } else if (fork >= kTangerine) {
        cost = 5000;
        if (!s.target_exists) cost += 25000;
    }
    // From Berlin on, a cold beneficiary adds 2600. Example: value sent to a missing, cold
    // beneficiary costs 5000 + 25000 + 2600 = 32600.
    if (fork >= kBerlin && s.is_cold) cost += 2600;
    return charge(ctx, cost) ? kContinue : kOutOfGas;
}
