// Strict readers of what an Ethereum node returns for the two calls the system makes: the pool's
// slot0() return data (eth_call) and a block header (eth_getBlockByNumber). Pure parsing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wide_int/u256.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::market_data::eth_rpc {

// The ABI type of the pool's slot0() return and its 4-byte selector.
inline constexpr std::string_view kSlot0ReturnType = "(uint160,int24,uint16,uint16,uint16,uint8,bool)";
inline constexpr std::array<std::uint8_t, 4> kSlot0Selector{0x38, 0x50, 0xc7, 0xbd};
inline constexpr std::size_t kSlot0ReturnSize = 7 * 32;

// The seven values of slot0(), as the pool state keeps them.
struct Slot0Return {
    wide_int::U160 sqrt_price_x96;
    std::int32_t tick = 0;  // 24-bit
    std::uint16_t observation_index = 0;
    std::uint16_t observation_cardinality = 0;
    std::uint16_t observation_cardinality_next = 0;
    std::uint8_t fee_protocol = 0;
    bool unlocked = false;

    // The 224-byte ABI encoding of the seven values.
    std::array<std::uint8_t, kSlot0ReturnSize> encode() const;
    bool operator==(const Slot0Return&) const = default;
};

// A failed ABI decode, with its kind for callers that tell them apart.
struct AbiDecodeError {
    enum class Kind : std::uint8_t {
        BufferOverrun,     // fewer bytes than the type needs
        ReencodeMismatch,  // the decoded values do not encode back to the bytes (bytes left over)
        TypeCheck,         // a word is not a valid encoding of its type
    } kind;
    std::string message;
};
// "buffer overrun", "re-encoding mismatch", "type check".
std::string_view abi_decode_error_kind_text(AbiDecodeError::Kind kind);

// Decodes slot0()'s return data, validating every word: exactly 224 bytes; the price's upper 96
// bits zero; the tick's upper 29 bytes a sign extension of its low 3; the 16-bit words below 2^16,
// the 8-bit one below 2^8; the flag 0 or 1. Messages:
//   "ABI decoding failed: buffer overrun: {n} bytes, 224 needed for (uint160,…)"
//   "ABI decoding failed: re-encoding mismatch: {n} bytes, the decoded values encode to 224"
//   "type check failed for \"(uint160,…)\" with data: {the 224 bytes in lower-case hex}"
std::expected<Slot0Return, AbiDecodeError> decode_slot0_return(std::span<const std::uint8_t> data);

// The bytes of an eth_call result: the raw JSON text must be a string of "0x" and an even number
// of hexadecimal digits.
std::expected<std::vector<std::uint8_t>, DynError> parse_call_data_result(std::string_view raw_json);

// The parts of a block header the system reads.
struct BlockHeader {
    std::uint64_t number = 0;
    std::array<std::uint8_t, 32> hash{};
    std::array<std::uint8_t, 32> parent_hash{};
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch

    bool operator==(const BlockHeader&) const = default;
};

// Reads eth_getBlockByNumber's result (raw JSON): null gives none (no such block); otherwise an
// object whose "number" and "timestamp" are quantities ("0x" and 1 to 16 hexadecimal digits
// without leading zeros) and whose "hash" and "parentHash" are "0x" and 64 hexadecimal digits;
// other members are not read. Errors read "invalid block header: {what}".
std::expected<std::optional<BlockHeader>, DynError> parse_block_header(std::string_view raw_json);

// "0x" and 2 × n lower-case hexadecimal digits.
std::string to_hex_data(std::span<const std::uint8_t> bytes);

}  // namespace kelvara::market_data::eth_rpc
