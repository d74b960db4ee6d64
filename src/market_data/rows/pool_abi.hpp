// The Uniswap V3 pool ABI carried inside the module, the selectors of the four pool calls that the
// market data records (mint, burn, swap, collect) and the decoder of their call data.
//
// The embedded ABI is parsed and its selectors derived once per process (`uniswap_v3_pool_abi`);
// a failure is kept and returned by every later use. The decoder reads the arguments' words
// straight from the call data and renders them as an ordered JSON object keyed by the pool's
// argument names: addresses as "0x" and 40 lower-case digits, integers as decimal text, the swap
// direction as a boolean. Any call data gives an argument object or an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator_types/block.hpp"
#include "simulator_types/eth.hpp"

namespace kelvara::market_data::rows {

using Selector = std::array<std::uint8_t, 4>;

// The error of the ABI reader and of the decoder: a message text.
class PoolCallError {
public:
    explicit PoolCallError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    friend bool operator==(const PoolCallError&, const PoolCallError&) = default;

private:
    std::string message_;
};

// One function of the ABI: its name, canonical signature ("swap(address,bool,int256,uint160,bytes)")
// and selector (the first four bytes of the signature's Keccak-256).
struct AbiFunction {
    std::string name;
    std::string signature;
    Selector selector{};
};

// A parsed contract ABI: its functions grouped by name in ascending byte order of the name,
// overloads of one name in document order.
class PoolAbi {
public:
    // Reads a JSON ABI (an array of entries with `type`, `name`, `inputs`); entries other than
    // functions are skipped. The error carries the JSON reader's message or names the malformed
    // entry.
    static std::expected<PoolAbi, PoolCallError> parse(std::string_view json);

    std::span<const AbiFunction> functions() const noexcept { return functions_; }
    // The first function, in the order above, whose selector is `selector`.
    const AbiFunction* find(const Selector& selector) const;

private:
    std::vector<AbiFunction> functions_;
};

// The text of the embedded pool ABI.
std::string_view uniswap_v3_pool_abi_text() noexcept;

enum class UniswapV3PoolCallKind : std::uint8_t { Mint = 0, Burn = 1, Swap = 2, Collect = 3 };

// "mint", "burn", "swap", "collect".
std::string_view to_text(UniswapV3PoolCallKind kind);
// Exactly one of the four texts; anything else: "Matching variant not found".
std::expected<UniswapV3PoolCallKind, PoolCallError> pool_call_kind_from_text(std::string_view text);

// The selectors of the ABI's functions named mint, burn, swap or collect, in the ABI's function
// order (burn, collect, mint, swap). Any count but four is a broken invariant (InvariantViolation).
std::vector<Selector> pool_function(const PoolAbi& abi);

// The embedded ABI and its four call selectors, made once per process.
struct EmbeddedPoolAbi {
    PoolAbi abi;
    std::vector<Selector> selectors;
};
const std::expected<EmbeddedPoolAbi, PoolCallError>& uniswap_v3_pool_abi();

// A decoded call: the matched function, its kind and the argument object.
struct DecodedPoolCall {
    const AbiFunction* function = nullptr;
    UniswapV3PoolCallKind kind = UniswapV3PoolCallKind::Mint;
    record::Value arguments = record::Value::map();
};

// Decodes call data against `abi`. Errors: "Cannot match function selector 0x{8 digits}",
// "Function {name} not supported" (a pool function other than the four), and for input shorter
// than the selector or than the function's words "call data of {n} bytes is too short: {name} needs
// {m}" ("the function selector" for fewer than four bytes).
std::expected<DecodedPoolCall, PoolCallError> decode_pool_call(const PoolAbi& abi, std::span<const std::uint8_t> input);
// The same against the embedded ABI (or its kept error).
std::expected<DecodedPoolCall, PoolCallError> decode_pool_call(std::span<const std::uint8_t> input);

// An address from a big-endian byte string of at most 20 bytes, right-aligned (an empty string is
// the zero address); longer: "input string has an invalid number of bytes".
std::expected<types::EthAddr, PoolCallError> address_from_be_bytes(std::span<const std::uint8_t> bytes);

// The block row of a block message: the number widened, the Unix seconds as a UTC instant.
types::BlockInfo timestamp_to_datetime(std::uint32_t number, std::uint32_t seconds);

}  // namespace kelvara::market_data::rows
