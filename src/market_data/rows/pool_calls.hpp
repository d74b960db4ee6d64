// Typed Uniswap V3 pool calls: a recorded call's name and argument object, {"name": call_name,
// "data": {...}}, read into typed values for the replay.
//
// Accepted forms: an object with the keys "name" and "data" in either order (other keys skipped)
// or the array [name, data]; the tag "Mint"/"mint", "Burn"/"burn", "Swap"/"swap",
// "Collect"/"collect" (or an object {tag: null}); the arguments by their camelCase names. Integers
// come as JSON integers or as integer texts: an optional sign for the signed kinds, an optional
// base prefix ("0x"/"0X", "0o"/"0O", "0b"/"0B"), then digits ('_' skipped); a text without any digit
// is refused. Reading errors are record::ReadError values without a position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"
#include "simulator_types/eth.hpp"

namespace kelvara::market_data::rows {

// The arguments of the four calls (defined outside UniswapV3PoolCall so that their member
// initializers serve the variant).
struct PoolCallMint {
    std::optional<types::EthAddr> recipient;
    wide_int::I24 tick_lower = 0;
    wide_int::I24 tick_upper = 0;
    wide_int::U128 amount = 0;
    friend bool operator==(const PoolCallMint&, const PoolCallMint&) = default;
};
struct PoolCallBurn {
    std::optional<types::EthAddr> recipient;
    wide_int::I24 tick_lower = 0;
    wide_int::I24 tick_upper = 0;
    wide_int::U128 amount = 0;
    friend bool operator==(const PoolCallBurn&, const PoolCallBurn&) = default;
};
struct PoolCallSwap {
    std::optional<types::EthAddr> recipient;
    bool zero_for_one = false;
    wide_int::I256 amount_specified;
    wide_int::U256 sqrt_price_limit_x96;
    friend bool operator==(const PoolCallSwap&, const PoolCallSwap&) = default;
};
struct PoolCallCollect {
    std::optional<types::EthAddr> recipient;
    wide_int::I24 tick_lower = 0;
    wide_int::I24 tick_upper = 0;
    wide_int::U128 amount0_requested = 0;  // saturated: 2^128 or more reads as 2^128 - 1
    wide_int::U128 amount1_requested = 0;
    friend bool operator==(const PoolCallCollect&, const PoolCallCollect&) = default;
};

// One argument value as the readers take it: a scalar held in place (a string as a view into text
// that outlives the read), or a node of a value tree for the other kinds (128-bit integers, bytes,
// arrays, objects).
struct PoolCallArg {
    record::Kind kind = record::Kind::Null;
    std::uint64_t u = 0;  // U64
    std::int64_t i = 0;   // I64
    double x = 0;         // Float
    bool b = false;       // Bool
    std::string_view text;                // String
    const record::Value* node = nullptr;  // any other kind: the value itself

    static PoolCallArg of(const record::Value& value);
};

// One entry of an argument object: its key and its value.
struct PoolCallArgEntry {
    std::string_view key;
    PoolCallArg value;
};

struct UniswapV3PoolCall {
    using Mint = PoolCallMint;
    using Burn = PoolCallBurn;
    using Swap = PoolCallSwap;
    using Collect = PoolCallCollect;

    std::variant<Mint, Burn, Swap, Collect> call;

    // Reads {"name": ..., "data": ...} (see above); the error's text is the first failure's message.
    static std::expected<UniswapV3PoolCall, record::ReadError> read_json(const record::Value& value);
    // Reads {"name": name, "data": {entries in order}} as read_json reads that object (the same
    // result, the same error) without building it.
    static std::expected<UniswapV3PoolCall, record::ReadError> read_parts(std::string_view name,
                                                                         std::span<const PoolCallArgEntry> data);

    // {"name": "mint" | "burn" | "swap" | "collect", "data": {...}} with the arguments as the
    // pool-call decoder writes them (addresses as lower-case text, integers as decimal text, the
    // direction as a boolean; an absent recipient left out). Reads back to an equal call.
    record::Value to_value() const;

    friend bool operator==(const UniswapV3PoolCall&, const UniswapV3PoolCall&) = default;
};

}  // namespace kelvara::market_data::rows
