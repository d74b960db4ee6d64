// Which Uniswap V3 action a payload carries: the reading of a generic {name, args} value as a raw
// or user-level action, the recognition of swaps with their direction and price limit, and the
// test by which the swap transformer of the execution-cost step decides whether it applies.
//
// These work on the actions and on the generic payload's parts; the engine's payload boxes are
// matched to them by a thin adapter beside the payload registrations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::univ3 {

// A Uniswap V3 action in either form; the raw form is tried first.
using UserOrRaw = std::variant<RawUniswapV3Action, PyUniswapV3Action>;

// The value read as a raw action, else as a user-level action; when neither reads, the one error
// "data did not match any variant of untagged enum UserOrRaw" (the two attempts' errors are
// dropped). Throws record::ReadError.
UserOrRaw read_user_or_raw(const record::Value& value);
// The same reading of generic_payload_value(name, args), without building that value.
UserOrRaw read_user_or_raw(std::string_view name, const record::Value& args);
// That reading into whichever of `raw` and `user` reads (the other left empty), without an
// exception: false when neither reads, where read_user_or_raw throws user_or_raw_mismatch().
bool read_user_or_raw_into(std::string_view name, const record::Value& args, std::optional<RawUniswapV3Action>& raw,
                           std::optional<PyUniswapV3Action>& user);
// Why the arguments of the action `name` names (raw or user-level) do not read, naming the argument
// whose value stops them: "{key}: {the value's error}". None when `name` names no action, when the
// arguments read, or when no one value is at fault.
std::optional<std::string> argument_fault(std::string_view name, const record::Value& args);
// "data did not match any variant of untagged enum UserOrRaw", with no position.
record::ReadError user_or_raw_mismatch();

// The JSON value of a generic payload: {"name": name, "args": args}.
record::Value generic_payload_value(std::string_view name, const record::Value& args);

enum class SwapDirection : std::uint8_t {
    OneForZero = 0,  // a swap with zero_for_one false
    ZeroForOne = 1,  // a swap with zero_for_one true
    NotASwap = 2,
};

struct SwapRecognition {
    SwapDirection direction = SwapDirection::NotASwap;
    bool has_limit = false;  // a square-root price limit is given ("protected"); meaningless for NotASwap
    friend bool operator==(const SwapRecognition&, const SwapRecognition&) = default;
};

// A user-level swap: ZeroForOne for Amount0In and Amount1Out; a limit of either kind protects it.
SwapRecognition recognise_swap(const PyUniswapV3Action& action);
// A raw swap: its zero_for_one; protected when sqrt_price_limit_x96 is present.
SwapRecognition recognise_swap(const RawUniswapV3Action& action);
// A generic payload: a swap only when `name` is exactly "raw_swap" and `args` is a map holding
// "zero_for_one" as a boolean; protected when `args` holds "sqrt_price_limit_x96", whatever its
// value (null included). Everything else is NotASwap.
SwapRecognition recognise_generic_swap(std::string_view name, const record::Value& args);

// The swap transformer's test for one request: none when it does not apply (not a swap; a
// protected swap while only unprotected ones are rewritten; no native pool state for the
// request's protocol), otherwise the swap's zero_for_one.
std::optional<bool> transformer_applies(const SwapRecognition& swap, bool apply_to_unprotected_only,
                                        bool protocol_has_native_pool_state);

}  // namespace kelvara::univ3
