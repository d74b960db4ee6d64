// Run-time support routines for EVM bytecode compiled to native code: the records both sides
// share and the 38 exported `__vmrt_builtin_<op>` entry points.
//
// Layout rules (the compiled code and its host must agree on these):
// - A stack word is `VmWord`: four 64-bit limbs, least significant first (native little-endian).
// - Byte ranges handed across are `VmBytes` {pointer, length}; they stay owned by their giver.
// - An optional host answer is a `bool` result of the host operation: false means "nothing", and
//   the out-record is then not read.
// - Owned byte buffers in records written by the builtins (`NextAction`, `EvmMemory`) are
//   `std::vector<std::uint8_t>`: the driver of the compiled code is C++ built with the same
//   standard library.
// - The result code of a builtin is one byte (`BuiltinResult`).
// - Fork ordinals are the published order of mainnet forks: 0 Frontier ... 18 Prague.
// - Operands: a builtin taking n stack words gets a pointer to the deepest; element n-1 is the top.
//   A produced word goes to element 0.
// - DIFFICULTY from the Merge writes the environment's prevrandao; an environment without one
//   there gets the block's difficulty field written instead (zero on a post-Merge chain), so the
//   word is always set and no result code is needed.
// - EXTCALL, EXTDELEGATECALL and EXTSTATICCALL that make no call (forwardable gas below 2300)
//   clear the return data and write the status word 1 into element 1 of the operands (the input
//   size slot of EXTCALL, the input offset slot of the other two), returning 0 with no next action.
// - Host failures answer 101, except the two storage operations (SLOAD, SSTORE), which answer 84.
// - Broken invariants of the compiled code (an empty EOF return stack, more than 4 log topics, a
//   frame without an EOF container for the EOF builtins, ...) write a fixed message to standard
//   error and end the process. No exception leaves a builtin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvara::evm_builtins {

struct VmWord {
    std::uint64_t limbs[4];
};

struct VmBytes {
    const std::uint8_t* data;
    std::size_t size;
};

struct VmAddress {
    std::uint8_t bytes[20];
};

struct VmHash {
    std::uint8_t bytes[32];
};

enum BuiltinResult : std::uint8_t {
    kContinue = 0,
    kReturnContract = 4,
    kOutOfGas = 80,
    kMemoryOutOfGas = 81,
    kInvalidOperand = 84,
    kCallNotAllowedInsideStatic = 86,
    kStateChangeInStatic = 87,
    kOutOfOffset = 93,
    kCreateInitCodeSizeLimit = 100,
    kFatalExternalError = 101,
    kReturnContractInNotInitEof = 102,
    kEofFunctionStackOverflow = 104,
    kEofAuxDataOverflow = 105,
    kEofAuxDataTooSmall = 106,
    kInvalidExtCallTarget = 107,
};

enum Fork : std::uint8_t {
    kFrontier = 0,
    kFrontierThawing = 1,
    kHomestead = 2,
    kDaoFork = 3,
    kTangerine = 4,
    kSpuriousDragon = 5,
    kByzantium = 6,
    kConstantinople = 7,
    kPetersburg = 8,
    kIstanbul = 9,
    kMuirGlacier = 10,
    kBerlin = 11,
    kLondon = 12,
    kArrowGlacier = 13,
    kGrayGlacier = 14,
    kMerge = 15,
    kShanghai = 16,
    kCancun = 17,
    kPrague = 18,
};

// Gas of one frame. Charging fails with 80 and leaves `remaining` unchanged when it is short.
struct GasRecord {
    std::uint64_t limit;
    std::uint64_t remaining;
    std::int64_t refunded;
};

// One byte buffer shared by all frames of an execution; the current frame's memory is the
// buffer from `last_checkpoint` to its end.
struct EvmMemory {
    std::vector<std::uint8_t> buffer;
    std::vector<std::size_t> checkpoints;
    std::size_t last_checkpoint = 0;
};

enum class BytecodeKind : std::uint8_t {
    kLegacyRaw = 0,       // code = the raw bytes
    kLegacyAnalysed = 1,  // code = padded bytes; original_size = the original length
    kEof = 2,             // code = the raw container bytes
    kDelegation = 3,      // code = the raw delegation designator
};

// The executing contract. The builtins read the original bytes of the code: `code` for raw,
// EOF and delegation code, its first `original_size` bytes for analysed code.
struct ContractRecord {
    BytecodeKind kind;
    VmBytes code;
    std::size_t original_size;
    VmBytes input;  // call data
    VmWord call_value;
    VmAddress target;  // the account whose storage and balance the frame acts on
    VmAddress caller;
};

enum class CallScheme : std::uint8_t {
    kCall = 0,
    kCallCode = 1,
    kDelegateCall = 2,
    kStaticCall = 3,
    kExtCall = 4,
    kExtStaticCall = 5,
    kExtDelegateCall = 6,
};

struct CallInputs {
    std::vector<std::uint8_t> input;
    std::uint64_t return_offset;  // an empty range sits at offset 2^64-1
    std::uint64_t return_end;
    std::uint64_t gas_limit;
    VmAddress bytecode_address;
    VmAddress target_address;
    VmAddress caller;
    VmWord value;
    bool value_is_transfer;  // false: an apparent value (DELEGATECALL, EXTDELEGATECALL)
    CallScheme scheme;
    bool is_static;
    bool is_eof;
};

struct CreateInputs {
    VmAddress caller;
    bool is_create2;
    VmWord salt;  // CREATE2 only
    VmWord value;
    std::vector<std::uint8_t> init_code;
    std::uint64_t gas_limit;
};

struct EofCreateInputs {
    VmAddress caller;
    VmWord value;
    std::uint64_t gas_limit;
    std::vector<std::uint8_t> init_container;  // the bytes of the decoded init container
    std::vector<std::uint8_t> input;
    VmAddress created_address;
};

struct ReturnAction {
    std::uint8_t result;
    std::vector<std::uint8_t> output;
    GasRecord gas;
};

enum class NextActionKind : std::uint8_t { kNone = 0, kCall = 1, kCreate = 2, kEofCreate = 3, kReturn = 4 };

// What the frame asks its driver to do when it suspends. Setting it discards the previous action.
struct NextAction {
    NextActionKind kind = NextActionKind::kNone;
    std::unique_ptr<CallInputs> call;
    std::unique_ptr<CreateInputs> create;
    std::unique_ptr<EofCreateInputs> eof_create;
    ReturnAction ret{};
};

struct EofReturnFrame {
    std::uint64_t code_section;
    std::uint64_t resume_position;
};

// Return frames of EOF function calls (at most 1024) and the current code section index.
struct EofReturnStack {
    std::vector<EofReturnFrame> frames;
    std::uint64_t current_section = 0;
};

// Environment fields the builtins read.
struct ExecutionEnvironment {
    VmWord difficulty;
    bool has_prevrandao;
    VmHash prevrandao;
    VmWord base_fee;
    bool has_blob_gas;
    std::uint64_t excess_blob_gas;
    std::uint64_t blob_gas_price_low;  // the 128-bit blob gas price
    std::uint64_t blob_gas_price_high;
    VmWord gas_price;
    bool has_priority_fee;
    VmWord priority_fee;
    const VmHash* blob_hashes;
    std::size_t blob_hash_count;
    bool has_code_size_limit;
    std::uint64_t code_size_limit;
};

struct AccountLoad {
    bool is_cold;
    bool is_empty;
    bool has_delegation;
    bool delegation_is_cold;
};
struct BalanceLoad {
    VmWord balance;
    bool is_cold;
};
struct CodeLoad {
    VmBytes code;  // valid until the next host call
    bool is_cold;
};
struct CodeHashLoad {
    VmHash hash;
    bool is_cold;
};
struct StorageLoad {
    VmWord value;
    bool is_cold;
};
struct StorageStore {
    VmWord original;
    VmWord present;
    VmWord new_value;
    bool is_cold;
};
struct LogRecord {
    VmAddress address;
    VmHash topics[4];
    std::size_t topic_count;
    VmBytes data;
};
struct SelfDestructResult {
    bool had_value;
    bool target_exists;
    bool previously_destroyed;
    bool is_cold;
};

// The host's operations, in table order. Operations answering an optional value return false for
// "nothing".
struct BuiltinHostOps {
    const ExecutionEnvironment* (*environment)(void* self);
    ExecutionEnvironment* (*environment_mut)(void* self);  // not used by the builtins
    bool (*load_account_delegated)(void* self, const VmAddress* address, AccountLoad* out);
    bool (*block_hash)(void* self, std::uint64_t number, VmHash* out);
    bool (*balance)(void* self, const VmAddress* address, BalanceLoad* out);
    bool (*code)(void* self, const VmAddress* address, CodeLoad* out);
    bool (*code_hash)(void* self, const VmAddress* address, CodeHashLoad* out);
    bool (*sload)(void* self, const VmAddress* address, const VmWord* key, StorageLoad* out);
    bool (*sstore)(void* self, const VmAddress* address, const VmWord* key, const VmWord* value, StorageStore* out);
    void (*tload)(void* self, const VmAddress* address, const VmWord* key, VmWord* out);
    void (*tstore)(void* self, const VmAddress* address, const VmWord* key, const VmWord* value);
    void (*log)(void* self, const LogRecord* record);
    bool (*selfdestruct)(void* self, const VmAddress* address, const VmAddress* beneficiary, SelfDestructResult* out);
};

struct BuiltinHost {
    void* self;
    const BuiltinHostOps* ops;
};

// The context record behind every `ctx` argument, fields in memory order.
struct BuiltinContext {
    BuiltinHost host;
    const std::uint8_t* return_data;
    std::size_t return_data_size;
    void* reserved;
    EvmMemory* memory;
    const ContractRecord* contract;
    GasRecord* gas;
    NextAction* next_action;
    EofReturnStack* func_stack;
    bool is_static;
    bool is_eof_init;
};

}  // namespace kelvara::evm_builtins

#define KELVARA_VMRT_EXPORT extern "C" __attribute__((visibility("default")))

// clang-format off
KELVARA_VMRT_EXPORT void __vmrt_builtin_addmod(kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_mulmod(kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_exp(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_keccak256(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_calldatacopy(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_codecopy(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint64_t __vmrt_builtin_codesize(kelvara::evm_builtins::BuiltinContext* ctx) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_returndatacopy(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_mcopy(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint64_t __vmrt_builtin_msize(kelvara::evm_builtins::BuiltinContext* ctx) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_resize_memory(kelvara::evm_builtins::BuiltinContext* ctx, std::uint64_t new_size) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_func_stack_push(kelvara::evm_builtins::BuiltinContext* ctx, std::uint64_t resume_position, std::uint64_t new_section) noexcept;
KELVARA_VMRT_EXPORT std::uint64_t __vmrt_builtin_func_stack_pop(kelvara::evm_builtins::BuiltinContext* ctx) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_func_stack_grow(kelvara::evm_builtins::EofReturnStack* stack) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_dumpstack(void* unused, std::int64_t position, const kelvara::evm_builtins::VmWord* base, const kelvara::evm_builtins::VmWord* top) noexcept;
KELVARA_VMRT_EXPORT [[noreturn]] void __vmrt_builtin_panic(const char* message, std::size_t length) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_balance(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_self_balance(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* slot) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_blockhash(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_blob_hash(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_blob_base_fee(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* slot) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_gas_price(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* slot) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_difficulty(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* slot, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_extcodesize(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_extcodehash(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_extcodecopy(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_sload(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_sstore(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT void __vmrt_builtin_tload(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_tstore(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_log(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t topic_count) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_call(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork, std::uint8_t kind) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_ext_call(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t kind, std::uint8_t fork) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_create(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork, bool is_create2) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_eof_create(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint64_t container_index) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_return_contract(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint64_t container_index) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_do_return(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t result) noexcept;
KELVARA_VMRT_EXPORT std::uint8_t __vmrt_builtin_selfdestruct(kelvara::evm_builtins::BuiltinContext* ctx, kelvara::evm_builtins::VmWord* ops, std::uint8_t fork) noexcept;
// clang-format on
