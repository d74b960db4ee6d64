// The Uniswap V3 action readers (raw and user-level actions) over a value tree from any front end:
// each kind that reads is written in the given form, read back from that written form and
// written again.
#pragma once

#include <string>

#include "fuzz_support.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "record/decode.hpp"

namespace fuzz {

// `write`: value tree to written form; `read`: written form to value tree (must succeed).
template <class Action, class Write, class Read>
void action_round_trip(const kelvara::record::Value& tree, kelvara::univ3::ActionForm form, Write write, Read read,
                       std::string_view what) {
    auto action = kelvara::record::try_decode<Action>(tree);
    if (!action) return;
    const auto first = write(to_value(*action, form));
    auto again = kelvara::record::try_decode<Action>(read(first));
    if (!again) fail(std::string(what) + ": written action does not read: " + again.error().message(), printable(first));
    same_form(first, write(to_value(*again, form)), what);
}

template <class Write, class Read>
void actions_round_trip(const kelvara::record::Value& tree, kelvara::univ3::ActionForm form, Write write, Read read) {
    action_round_trip<kelvara::univ3::RawUniswapV3Action>(tree, form, write, read, "raw action");
    action_round_trip<kelvara::univ3::PyUniswapV3Action>(tree, form, write, read, "user action");
}

}  // namespace fuzz
