// The Uniswap V3 action readers (raw and user-level actions) over a value tree from any front end:
// each kind that reads is written in the given form, read back from that written form and
// written again. The quiet readings (no error built or thrown) must agree with the throwing ones:
// each reads exactly when its throwing reading does, to an equal action, and the raw-or-user
// reading gives the raw action, else the user-level one, else the untagged error; an argument
// named at fault is one of the arguments, and only when they do not read.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/actions/recognition.hpp"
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

template <class Action, class Quiet>
std::expected<Action, kelvara::record::ReadError> quiet_agrees(const kelvara::record::Value& tree, Quiet quiet,
                                                               std::string_view what) {
    auto loud = kelvara::record::try_decode<Action>(tree);
    const std::optional<Action> read = quiet(tree);
    if (read.has_value() != loud.has_value()) {
        fail(std::string(what) + ": the quiet reading " + (read ? "reads" : "fails") + " where the throwing one " +
                 (loud ? "reads" : "fails: " + loud.error().message()));
    }
    if (read && !(*read == *loud)) fail(std::string(what) + ": the quiet reading reads another action", "");
    return loud;
}

inline void user_or_raw_agrees(const kelvara::record::Value& tree) {
    using namespace kelvara::univ3;
    const auto raw = quiet_agrees<RawUniswapV3Action>(
        tree, [](const kelvara::record::Value& v) { return raw_action_if_reads(v); }, "raw action");
    const auto user = quiet_agrees<PyUniswapV3Action>(
        tree, [](const kelvara::record::Value& v) { return user_action_if_reads(v); }, "user action");
    std::optional<UserOrRaw> expected;
    if (raw) {
        expected.emplace(*raw);
    } else if (user) {
        expected.emplace(*user);
    }
    try {
        const UserOrRaw read = read_user_or_raw(tree);
        if (!expected || !(read == *expected)) fail("raw-or-user reading: another result than raw, then user", "");
    } catch (const kelvara::record::ReadError& e) {
        if (expected) fail("raw-or-user reading fails where an action reads: " + e.message(), "");
        if (e.text() != "data did not match any variant of untagged enum UserOrRaw") fail("raw-or-user error: " + e.text(), "");
    }
    // A map of a string "name" and "args", each once, read from its two parts (as a generic payload is).
    if (!tree.is_map() || tree.entries().size() != 2) return;
    const kelvara::record::Value* name = tree.find("name");
    const kelvara::record::Value* args = tree.find("args");
    if (name == nullptr || args == nullptr || !name->is_string()) return;
    std::optional<RawUniswapV3Action> raw_part;
    std::optional<PyUniswapV3Action> user_part;
    const bool read = read_user_or_raw_into(name->as_string(), *args, raw_part, user_part);
    if (read != expected.has_value() || (raw_part && user_part)) fail("reading from the parts: another outcome", "");
    if (raw_part && !(UserOrRaw(*raw_part) == *expected)) fail("reading from the parts: another raw action", "");
    if (user_part && !(UserOrRaw(*user_part) == *expected)) fail("reading from the parts: another user action", "");
    // The explanation of a failure names an argument only when the parts do not read, and one of them.
    if (const auto fault = argument_fault(name->as_string(), *args)) {
        if (read) fail("an argument named at fault where the parts read: " + *fault, "");
        bool named = false;
        for (const auto& entry : args->entries()) {
            std::string key;
            if (entry.key.is_string()) key = entry.key.as_string();
            if (entry.key.kind() == kelvara::record::Kind::Bytes) key.assign(entry.key.as_bytes().begin(), entry.key.as_bytes().end());
            named = named || ((entry.key.is_string() || entry.key.kind() == kelvara::record::Kind::Bytes) &&
                              fault->starts_with(key + ": "));
        }
        if (!named) fail("the fault names no argument: " + *fault, "");
    }
}

template <class Write, class Read>
void actions_round_trip(const kelvara::record::Value& tree, kelvara::univ3::ActionForm form, Write write, Read read) {
    user_or_raw_agrees(tree);
    action_round_trip<kelvara::univ3::RawUniswapV3Action>(tree, form, write, read, "raw action");
    action_round_trip<kelvara::univ3::PyUniswapV3Action>(tree, form, write, read, "user action");
}

}  // namespace fuzz
