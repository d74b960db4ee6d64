/*
 * Reads either a whole value or a generic name-and-arguments pair as a raw or a user-level Uniswap
 * V3 action, always trying the raw form first, and recognises swaps with their direction and price
 * limit. Swaps are recognised from a raw action, a user-level action or a raw payload's bare
 * arguments. Name lookups go through detail::name_index against each kind's kNames, raw table
 * first. An index equal to a table's size means the name is not there, and the user-level reader
 * then receives that out-of-range index as its none-of-them case. transformer_applies folds a
 * SwapRecognition and two flags into the swap transformer's verdict.
 */
#include "protocols/uniswap_v3/actions/recognition.hpp"

#include <string>

#include "protocols/uniswap_v3/actions/action_reading.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"

namespace kelvara::univ3 {

using record::Value;

UserOrRaw read_user_or_raw(const Value& value) {
    // Raw is tried first, so a value that both readings would accept becomes a raw action.
    if (auto raw = raw_action_if_reads(value)) return UserOrRaw(*std::move(raw));
    if (auto user = user_action_if_reads(value)) return UserOrRaw(*std::move(user));
    // Neither attempt's error survives; the single untagged error is placed at the end of `value`.
    throw std::move(record::ReadError::untagged("UserOrRaw").at_end_of(value));
}

namespace {
// No user-level action has the name of a raw one: a name found among the raw names needs no second
// look among the user-level ones.
constexpr bool names_disjoint() {
    for (std::string_view raw : RawUniswapV3Action::kNames) {
        for (std::string_view user : PyUniswapV3Action::kNames) {
            if (raw == user) return false;
        }
    }
    return true;
}
// Fails the build when a name is added to both tables, which keeps the early return in the two
// dispatchers below correct.
static_assert(names_disjoint());
}  // namespace

bool read_user_or_raw_into(std::string_view name, const Value& args, std::optional<RawUniswapV3Action>& raw,
                           std::optional<PyUniswapV3Action>& user) {
    // An index equal to the table's size marks a miss. Example: "swap" is a user name, so by the
    // assertion above it is not a raw one; the raw lookup yields the raw table's size and "swap"
    // falls through to the user table at index 2.
    const std::size_t raw_index = detail::name_index(name, RawUniswapV3Action::kNames);
    if (raw_index < std::size(RawUniswapV3Action::kNames)) return raw_action_reads_into(raw_index, args, raw);
    return user_action_reads_into(detail::name_index(name, PyUniswapV3Action::kNames), args, user);
}

std::optional<std::string> argument_fault(std::string_view name, const Value& args) {
    const std::size_t raw_index = detail::name_index(name, RawUniswapV3Action::kNames);
    if (raw_index < std::size(RawUniswapV3Action::kNames)) return raw_action_argument_fault(raw_index, args);
    return user_action_argument_fault(detail::name_index(name, PyUniswapV3Action::kNames), args);
}

// The error of the built value, which has no position: none.
record::ReadError user_or_raw_mismatch() { return record::ReadError::untagged("UserOrRaw"); }

UserOrRaw read_user_or_raw(std::string_view name, const Value& args) {
    std::optional<RawUniswapV3Action> raw;
    std::optional<PyUniswapV3Action> user;
    // `args` is not embedded in a built value, so the thrown error carries no position.
    if (!read_user_or_raw_into(name, args, raw, user)) throw user_or_raw_mismatch();
    // On success exactly one of the two optionals was filled by the dispatcher.
    if (raw) return UserOrRaw(*std::move(raw));
    return UserOrRaw(*std::move(user));
}

Value generic_payload_value(std::string_view name, const Value& args) {
    Value out = Value::map();
    out.insert("name", Value::string(std::string(name)));
    out.insert("args", args);
    return out;
}

namespace {
SwapRecognition swap(bool zero_for_one, bool has_limit) {
    return {zero_for_one ? SwapDirection::ZeroForOne : SwapDirection::OneForZero, has_limit};
}
}  // namespace

SwapRecognition recognise_swap(const PyUniswapV3Action& action) {
    const auto* s = std::get_if<Swap>(&action);
    if (s == nullptr) return {};
    return swap(s->amount.zero_for_one(), !s->limit.is_none());
}

SwapRecognition recognise_swap(const RawUniswapV3Action& action) {
    const auto* s = std::get_if<RawSwap>(&action);
    if (s == nullptr) return {};
    return swap(s->zero_for_one, s->sqrt_price_limit_x96.has_value());
}

SwapRecognition recognise_generic_swap(std::string_view name, const Value& args) {
    // Any other name, including a user-level "swap", and any non-map arguments give the default
    // NotASwap.
    if (name != "raw_swap" || !args.is_map()) return {};
    const Value* zero_for_one = nullptr;
    bool has_limit = false;
    for (const record::MapEntry& entry : args.entries()) {
        const auto key = detail::key_text(entry.key);
        if (key == "zero_for_one") zero_for_one = &entry.value;  // a later key replaces an earlier one
        if (key == "sqrt_price_limit_x96") has_limit = true;
    }
    // A missing "zero_for_one" or one of another kind, such as the text "true", is not a swap even
    // when a limit key is present.
    if (zero_for_one == nullptr || zero_for_one->kind() != record::Kind::Bool) return {};
    return swap(zero_for_one->as_bool(), has_limit);
}

std::optional<bool> transformer_applies(const SwapRecognition& swap, bool apply_to_unprotected_only,
                                        bool protocol_has_native_pool_state) {
    // The checks run in this order, and any one of them rejects. Example: a ZeroForOne swap with a
    // limit, apply_to_unprotected_only false and native pool state gives true; the same swap with
    // apply_to_unprotected_only true gives none.
    if (swap.direction == SwapDirection::NotASwap) return std::nullopt;
    if (swap.has_limit && apply_to_unprotected_only) return std::nullopt;
    if (!protocol_has_native_pool_state) return std::nullopt;
    return swap.direction == SwapDirection::ZeroForOne;
}

}  // namespace kelvara::univ3
