// RawUniswapV3Action: one call of a native Uniswap V3 pool in the pool's own units (liquidity,
// raw token amounts, Q64.96 square-root prices), as transactions carry it.
//
// Written form: {"name": tag, "args": {...}} with the keys of "args" flat, in this order:
//   raw_mint     "from"?, "tick_lower", "tick_upper", "amount", "token_id" (null when absent)
//   raw_burn     "from"?, "tick_lower", "tick_upper", "amount"
//   raw_swap     "from"?, "zero_for_one", "amount_specified", "sqrt_price_limit_x96"?
//   raw_collect  "from"?, "tick_lower", "tick_upper", "amount_0_requested", "amount_1_requested"
// ("?": only when present). Ticks are integers, wide integers decimal text, the address "0x" and 40
// lower-case digits. The binary form (MessagePack, which writes records as sequences) is the
// two-element sequence [tag, args] with the same "args" map and the address as its 20 bytes; the
// arguments stay a map in every form, so whatever is written reads back to an equal action.
//
// Reading: see action_reading.hpp for the outer form, whose "name" may also be the variant index
// (0 raw_mint to 3 raw_collect); "args" must be a map ("invalid type: {},
// expected struct variant RawUniswapV3Action::RawMint", ...); keys no field uses are ignored; a key
// given twice fails as a duplicate field, a missing required key as a missing field; null in
// "from", "token_id" or "sqrt_price_limit_x96" means absent. Ticks are integers of the signed
// 32-bit range (expectation "i32"), "zero_for_one" a boolean ("a boolean"), "token_id" a string
// ("a string"), the wide integers StringOrNumber (wide_int.hpp). The tick range is read after the
// direct keys and, for raw_collect, before the requested amounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "support/shared_text.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::univ3 {

using types::EthAddr;

// The payload names under which the two action kinds are registered.
inline constexpr std::string_view kRawActionPayloadName = "RawUniswapV3Action";
inline constexpr std::string_view kUserActionPayloadName = "PyUniswapV3Action";

// How an action is written: Text for JSON and in-memory JSON values, Binary for MessagePack.
enum class ActionForm : std::uint8_t { Text, Binary };

// A position's tick range as an action states it: signed 32-bit ticks, stored as read. Range and
// order checks belong to execution.
struct PrefixTick {
    std::int32_t tick_lower = 0;
    std::int32_t tick_upper = 0;
    friend bool operator==(const PrefixTick&, const PrefixTick&) = default;
};

// Upper bounds of the amounts to collect, token0 first.
struct AmountRequested {
    U128 amount_0_requested = 0;
    U128 amount_1_requested = 0;
    friend bool operator==(const AmountRequested&, const AmountRequested&) = default;
};

// `from`: the address the call acts for; absent means the transaction's sender.
struct RawMint {
    std::optional<EthAddr> from;
    PrefixTick tick;
    U128 amount = 0;  // liquidity to add
    std::optional<SharedText> token_id;
    friend bool operator==(const RawMint&, const RawMint&) = default;
};

struct RawBurn {
    std::optional<EthAddr> from;
    PrefixTick tick;
    U128 amount = 0;  // liquidity to remove
    friend bool operator==(const RawBurn&, const RawBurn&) = default;
};

struct RawSwap {
    std::optional<EthAddr> from;
    bool zero_for_one = false;  // true: token0 in, token1 out
    I256 amount_specified = 0;  // positive: exact input; negative: exact output
    std::optional<U160> sqrt_price_limit_x96;  // absent: the pool's default limit
    friend bool operator==(const RawSwap&, const RawSwap&) = default;
};

struct RawCollect {
    std::optional<EthAddr> from;
    PrefixTick tick;
    AmountRequested amount_requested;
    friend bool operator==(const RawCollect&, const RawCollect&) = default;
};

// The variant index (0 mint, 1 burn, 2 swap, 3 collect) is the one execution dispatches on.
struct RawUniswapV3Action : std::variant<RawMint, RawBurn, RawSwap, RawCollect> {
    using variant::variant;
    static constexpr std::string_view kNames[] = {"raw_mint", "raw_burn", "raw_swap", "raw_collect"};

    std::string_view name() const noexcept { return kNames[index()]; }
    const std::optional<EthAddr>& from() const noexcept;

    // E.g. RawBurn { from: None, tick: PrefixTick { tick_lower: -600, tick_upper: 600 }, amount: 1000 }.
    std::string debug_text() const;
};

record::Value to_value(const RawUniswapV3Action& action, ActionForm form = ActionForm::Text);
// Throws record::ReadError.
RawUniswapV3Action from_value(const record::Value& node, record::Tag<RawUniswapV3Action>);
// The same reading, none when it fails: no error is built or thrown.
std::optional<RawUniswapV3Action> raw_action_if_reads(const record::Value& node);
// The reading of {"name": name, "args": args}, without building that value, into `out`, given
// the position of `name` among RawUniswapV3Action::kNames (its size when `name` is none of them):
// false, with `out` left empty, when it fails.
bool raw_action_reads_into(std::size_t name_index, const record::Value& args, std::optional<RawUniswapV3Action>& out);
// Why those arguments do not read, naming the argument whose value stops them: "{key}: {the
// value's error}"; none when they read or when no one value is at fault.
std::optional<std::string> raw_action_argument_fault(std::size_t name_index, const record::Value& args);

// Shared with the user-level actions.
record::Value address_value(const EthAddr& address, ActionForm form);
// An action's written form from its name and arguments: the sequence [name, args] in the Binary
// form, the map {"name": name, "args": args} in the Text form.
record::Value tagged_value(std::string_view name, record::Value args, ActionForm form);
std::string debug_text(const PrefixTick& tick);
std::string debug_text(const std::optional<EthAddr>& from);

}  // namespace kelvara::univ3
