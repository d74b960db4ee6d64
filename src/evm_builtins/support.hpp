// Internal helpers of the builtins: word conversion, gas charging, memory growth, the hash memo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wide_int/u256.hpp"
#include "evm_builtins/builtins.hpp"

namespace kelvara::evm_builtins {

using U256 = wide_int::U256;
using U512 = wide_int::U512;

inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// Writes the message and a newline to standard error and ends the process.
[[noreturn]] void fatal(std::string_view message) noexcept;

// The memo statistics: entries of the current and previous tables, the insertion counter and the
// heap each table's entries take (an upper estimate: inputs, nodes and bucket slots).
struct MemoStats {
    std::size_t current = 0;
    std::size_t previous = 0;
    std::uint64_t counter = 0;
    std::size_t current_bytes = 0;
    std::size_t previous_bytes = 0;
};
MemoStats memo_stats() noexcept;
// Where the memo holds the input: 0 nowhere, 1 in the current table, 2 only in the previous one.
int memo_generation(std::string_view data) noexcept;
// Empties both tables (tests start from a fresh memo); the byte budget stays.
void memo_reset() noexcept;
// Sets the bytes after which the current table rotates (tests lower it; kMemoGenerationBytes by
// default).
void memo_set_byte_budget(std::size_t bytes) noexcept;
// The KECCAK-256 hash of data through the memo.
std::array<std::uint8_t, 32> memo_hash(std::string_view data) noexcept;

// Inputs above this size are hashed without being stored in the memo.
inline constexpr std::size_t kMemoMaxInput = 4096;
// Insertions into the current table before it rotates (on the next insertion).
inline constexpr std::uint64_t kMemoRotateAfter = 1'000'000;
// The heap the current table's entries may reach: the insertion that reaches it rotates the table,
// so the two generations stay under twice this (plus one entry).
inline constexpr std::size_t kMemoGenerationBytes = std::size_t{256} << 20;

}  // namespace kelvara::evm_builtins
