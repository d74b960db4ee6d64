// Payload recognition: raw-or-user reading of generic values, swap recognition, the transformer test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/uniswap_v3/actions/recognition.hpp"
#include "test_util.hpp"

using namespace kelvara::univ3;
using kelvara::record::ReadError;
using kelvara::record::Value;
using kelvara::univ3::test::dec;
using kelvara::univ3::test::json;

namespace {

// This is the one error left when neither the raw nor the user reading accepts a value; the
// specific reason from either reading is not passed on.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum UserOrRaw";

// "raw: {debug}", "user: {debug}" or "!" and the error text.
std::string recognise(const Value& value) {
    // read_user_or_raw returns a variant holding whichever kind was read; the raw alternative is
    // checked first, and the user one is taken otherwise.
    try {
        UserOrRaw read = read_user_or_raw(value);
        if (const auto* raw = std::get_if<RawUniswapV3Action>(&read)) return "raw: " + raw->debug_text();
        return "user: " + std::get<PyUniswapV3Action>(read).debug_text();
    } catch (const ReadError& e) {
        // A "!" prefix keeps errors apart from the "raw: " and "user: " results in the expected
        // strings.
        return "!" + e.text();
    }
}

// The generic payload's name fixes the kind. "raw_swap" with user arguments fails rather than
// falling back to a user swap, and "swap" with raw arguments fails likewise. With an index, in
// array or as a map's "name", raw is chosen whenever the raw rules accept the arguments and user
// otherwise. Index 2 reads as either kind of swap, while index 4 and null match neither.
TEST(Univ3ActionsRecognition, GenericPayloadsReadAsRawOrUserActions) {
    // These user swap arguments give amount1_in as text and price_limit as a number, and both
    // print as Normal values.
    const Value raw_swap_args = json(R"({"zero_for_one": true, "amount_specified": "-5"})");
    const Value user_swap_args = json(R"({"amount1_in": "2", "price_limit": 3})");
    const std::string raw_swap = "raw: RawSwap { from: None, zero_for_one: true, amount_specified: -5, sqrt_price_limit_x96: None }";
    const std::string user_swap =
        "user: Swap { from: None, limit: PriceLimit { price_limit: Normal(3) }, amount: Amount1In { amount1_in: Normal(2) } }";
    struct Case {
        Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {generic_payload_value("raw_swap", raw_swap_args), raw_swap},
        {generic_payload_value("swap", raw_swap_args), std::string("!") + kNoVariant},
        {generic_payload_value("swap", user_swap_args), user_swap},
        {generic_payload_value("raw_swap", user_swap_args), std::string("!") + kNoVariant},
        {generic_payload_value("raw_swap", json(R"({"zero_for_one": 1, "amount_specified": "5"})")), std::string("!") + kNoVariant},
        {generic_payload_value("mint", json(R"({"tick_lower": 1, "tick_upper": 2, "amount": 1})")),
         "user: Mint { from: None, tick: Tick { tick: PrefixTick { tick_lower: 1, tick_upper: 2 } }, "
         "amount: Amount { amount: Normal(1) }, token_id: None }"},
        {generic_payload_value("raw_mint", json(R"({"tick_lower": 1, "tick_upper": 2, "amount": 1})")),
         "raw: RawMint { from: None, tick: PrefixTick { tick_lower: 1, tick_upper: 2 }, amount: 1, token_id: None }"},
        // by variant index: raw whenever the raw rules accept the arguments
        {json(R"([2, {"zero_for_one": true, "amount_specified": "-5"}])"), raw_swap},
        {json(R"([2, {"amount1_in": "2", "price_limit": 3}])"), user_swap},
        // a map's "name" by index: raw whenever the raw rules accept the arguments, else user
        {json(R"({"name": 2, "args": {"zero_for_one": true, "amount_specified": "-5"}})"), raw_swap},
        {json(R"({"name": 2, "args": {"amount1_in": "2", "price_limit": 3}})"), user_swap},
        {json(R"({"name": 4, "args": {"amount1_in": "2", "price_limit": 3}})"), std::string("!") + kNoVariant},
        {json("null"), std::string("!") + kNoVariant},
    };
    // Each value is run through the same recognise helper, so errors compare as "!" plus the text.
    for (const Case& c : cases) EXPECT_EQ(recognise(c.value), c.expected);
}

// The quiet readings (used by the raw-or-user choice, no error built or thrown) read exactly what
// the throwing readings read, and fail exactly where those throw, over values that fail at every
// step of the reading: the outer form, the tag, the direct keys, the flat records and each kind of
// value.
TEST(Univ3ActionsRecognition, QuietReadingsAgreeWithTheThrowingOnes) {
    // A well-formed sender as quoted hex text, used to reach the later keys of a user swap.
    const std::string addr = "\"0x2222222222222222222222222222222222222222\"";
    // This builds an unclosed array of 20 numbers, 1 followed by nineteen 255s. The cases below
    // close it either after 20 elements or with one more element, 256, to test a sender given as a
    // byte sequence.
    std::string twenty = "[1";
    for (int i = 1; i < 20; ++i) twenty += ",255";
    const std::vector<std::string> texts = {
        // outer forms and tags
        "null", "5", "[]", R"(["swap"])", R"([2])", R"([2, {"amount0_in": 1}])", R"([2, {"amount0_in": 1}, 3])",
        R"([7, {"amount0_in": 1}])", R"([true, {}])", R"(["raw_swap", {"zero_for_one": true, "amount_specified": 5}])",
        R"({"args": {"amount0_in": 1}})", R"({"name": "swap"})", R"({"name": "swap", "name": "swap", "args": {}})",
        R"({"name": "swap", "args": {"amount0_in": 1}, "args": {}})", R"({"args": {"amount0_in": 1}, "name": "swap"})",
        R"({"name": {"swap": null}, "args": {"amount0_in": 1}})", R"({"name": {"swap": 1}, "args": {"amount0_in": 1}})",
        R"({"name": {"swap": null, "burn": null}, "args": {}})", R"({"name": {}, "args": {}})", R"({"name": 3, "args": {}})",
        R"({"name": "Swap", "args": {"amount0_in": 1}})", R"({"name": "swap", "args": [1]})",
        R"({"name": 2, "args": {"zero_for_one": true, "amount_specified": "5"}})",
        R"({"name": 2, "args": {"amount0_in": 1}})",
        R"({"name": 4, "args": {}})", R"({"name": -1, "args": {}})",
        // user-level actions
        R"({"name": "swap", "args": {"amount0_in": "1.5", "x": 1}})", R"({"name": "swap", "args": {"amount0_in": true, "amount1_in": 2}})",
        R"({"name": "swap", "args": {"amount0_in": 1, "amount0_in": 2, "amount1_in": 3}})",
        R"({"name": "swap", "args": {"amount0_in": 1, "price_limit": "cheap"}})",
        R"({"name": "swap", "args": {"amount0_in": 1, "sqrt_price_limit_x96": "0x0x1"}})",
        R"({"name": "swap", "args": {"amount0_in": 1, "sqrt_price_limit_x96": 1.5}})",
        R"({"name": "swap", "args": {"from": )" + addr + R"(, "amount1_out": "1e3"}})",
        R"({"name": "swap", "args": {"from": "0x22", "amount0_in": 1}})", R"({"name": "swap", "args": {"from": 5, "amount0_in": 1}})",
        R"({"name": "swap", "args": {"from": )" + twenty + R"(], "amount0_in": 1}})",
        R"({"name": "swap", "args": {"from": )" + twenty + R"(, 256], "amount0_in": 1}})",
        R"({"name": "mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": 1, "token_id": "t"}})",
        R"({"name": "mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": 1, "token_id": 7}})",
        R"({"name": "mint", "args": {"tick_lower": 1.5, "tick_upper": 2, "price_lower": 1, "price_upper": 2, "amount0": 1}})",
        R"({"name": "mint", "args": {"tick_lower": 2147483648, "tick_upper": 2, "amount": 1}})",
        R"({"name": "mint", "args": {"tick_lower": -2147483648, "tick_upper": 2147483647, "amount": 1}})",
        R"({"name": "mint", "args": {"tick_lower": -2147483649, "tick_upper": 2, "amount": 1}})",
        R"({"name": "mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount0_desired": 1, "amount1_desired": 2, "amount0_min": 0}})",
        R"({"name": "burn", "args": {"tick_lower": 1, "tick_upper": 2, "amount_ratio": "0.5", "token_id": 7}})",
        R"({"name": "collect", "args": {"price_lower": 1, "price_upper": 2, "amount_ratio_0": 1, "amount_ratio_1": 1}})",
        R"({"name": "collect", "args": {"tick_lower": 1, "tick_upper": 2, "amount0": 1}})",
        // raw actions
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": "-5", "sqrt_price_limit_x96": null}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": 1, "amount_specified": "5"}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": "--5"}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": 9223372036854775808}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": -9223372036854775808}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true}})", R"({"name": "raw_swap", "args": {"amount_specified": 1}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "zero_for_one": true, "amount_specified": 1}})",
        R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": 1, "sqrt_price_limit_x96": "0xg"}})",
        R"({"name": "raw_mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": "340282366920938463463374607431768211455"}})",
        R"({"name": "raw_mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": "340282366920938463463374607431768211456"}})",
        R"({"name": "raw_mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": -1}})",
        R"({"name": "raw_mint", "args": {"tick_lower": 1, "tick_upper": 2, "amount": 1, "token_id": null}})",
        R"({"name": "raw_burn", "args": {"tick_lower": 1, "amount": 1}})",
        R"({"name": "raw_collect", "args": {"tick_lower": 1, "tick_upper": 2, "amount_0_requested": 1, "amount_1_requested": "0x10"}})",
        R"({"name": "raw_collect", "args": {"tick_lower": 1, "tick_upper": 2, "amount_0_requested": 1}})",
        // by variant index: both kinds' readings are tried
        R"([0, {"tick_lower": 1, "tick_upper": 2, "amount": "1.5"}])", R"([0, {"tick_lower": 1, "tick_upper": 2, "amount": "15"}])",
        R"([3, {"tick_lower": 1, "tick_upper": 2, "amount0": 1, "amount1": 2}])",
    };
    // For every text, the quiet readings must succeed exactly where try_decode succeeds and give
    // equal actions. recognise must then pick raw when raw reads, user when only user reads, and
    // otherwise fail with kNoVariant.
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Value value = json(text);
        const auto raw = kelvara::record::try_decode<RawUniswapV3Action>(value);
        const auto user = kelvara::record::try_decode<PyUniswapV3Action>(value);
        const auto quiet_raw = raw_action_if_reads(value);
        const auto quiet_user = user_action_if_reads(value);
        // These are ASSERTs so that the dereferences below only run when both sides hold a value.
        ASSERT_EQ(quiet_raw.has_value(), raw.has_value());
        ASSERT_EQ(quiet_user.has_value(), user.has_value());
        if (raw) {
            EXPECT_EQ(*quiet_raw, *raw);
        }
        if (user) {
            EXPECT_EQ(*quiet_user, *user);
        }
        // When both kinds read, the expected result is raw, which matches the precedence in
        // read_user_or_raw.
        const std::string expected = raw ? "raw: " + raw->debug_text()
                                     : user ? "user: " + user->debug_text()
                                            : std::string("!") + kNoVariant;
        EXPECT_EQ(recognise(value), expected);
    }
}

// A generic payload's name and arguments read as the value {"name": name, "args": args} reads.
TEST(Univ3ActionsRecognition, NameAndArgumentsReadAsTheirGenericValue) {
    // The cases include an unknown name ("transfer"), arguments that belong to the other kind, and
    // arguments that are not a map, so that failures are compared as well as successes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"swap", R"({"amount0_in": 1})"},
        {"swap", R"({"amount0_in": 1, "price_limit": "x"})"},
        {"raw_swap", R"({"zero_for_one": true, "amount_specified": "-5"})"},
        {"raw_swap", R"({"amount1_in": 2})"},
        {"mint", R"({"price_lower": 1, "price_upper": 2, "amount1": 3, "token_id": "t"})"},
        {"raw_collect", R"({"tick_lower": 1, "tick_upper": 2, "amount_0_requested": 1, "amount_1_requested": 2})"},
        {"collect", R"({"tick_lower": 1, "tick_upper": 2})"},
        {"transfer", R"({"amount": 1})"},
        {"swap", "[1]"},
        {"swap", "null"},
    };
    // read_parts reports e.message() while recognise reports e.text(), so the comparison also
    // requires the two to give the same string for these errors.
    auto read_parts = [](const std::string& name, const Value& args) {
        try {
            // This overload takes the name and the arguments separately instead of a whole generic
            // value.
            UserOrRaw read = read_user_or_raw(name, args);
            if (const auto* raw = std::get_if<RawUniswapV3Action>(&read)) return "raw: " + raw->debug_text();
            return "user: " + std::get<PyUniswapV3Action>(read).debug_text();
        } catch (const ReadError& e) {
            return "!" + e.message();
        }
    };
    for (const auto& [name, args] : cases) {
        const Value value = json(args);
        // Both paths must give the same result, which keeps the two-argument overload in step with
        // generic_payload_value.
        EXPECT_EQ(read_parts(name, value), recognise(generic_payload_value(name, value))) << name << " " << args;
    }
}

// The raw and user actions both collect over ticks -60 to 60, yet each written value reads back as
// its own kind, so the written form keeps the kind.
TEST(Univ3ActionsRecognition, WrittenActionsReadBackInTheirForm) {
    const RawUniswapV3Action raw = RawCollect{std::nullopt, PrefixTick{-60, 60}, AmountRequested{1, 2}};
    const PyUniswapV3Action user = Collect{std::nullopt, {PyUniswapV3Ticks::Tick{PrefixTick{-60, 60}}},
                                           {PyUniswapV3CollectAmount::Normal{dec("1"), dec("2")}}};
    EXPECT_EQ(read_user_or_raw(to_value(raw)), UserOrRaw(raw));
    EXPECT_EQ(read_user_or_raw(to_value(user)), UserOrRaw(user));
}

// For a user swap, the amount kind fixes the direction: Amount0In and Amount1Out give ZeroForOne,
// while Amount1In and Amount0Out give OneForZero. The second field is true whenever any limit is
// given. A raw swap takes its direction from zero_for_one and its flag from whether a limit is
// set. Any other action gives NotASwap.
TEST(Univ3ActionsRecognition, SwapsAndTheirDirection) {
    using SA = PyUniswapV3SwapAmount;
    using SL = PyUniswapV3SwapLimit;
    // The short names follow the token a swap ends with: ZeroForOne ends with token one.
    const auto one = SwapDirection::ZeroForOne;
    const auto zero = SwapDirection::OneForZero;
    const auto none = SwapDirection::NotASwap;
    // Each user swap is built with no sender and passed in as a PyUniswapV3Action.
    auto user = [](SA amount, SL limit) { return recognise_swap(PyUniswapV3Action(Swap{std::nullopt, limit, amount})); };
    EXPECT_EQ(user({SA::Amount0In{dec("1")}}, {SL::None{}}), (SwapRecognition{one, false}));
    EXPECT_EQ(user({SA::Amount1Out{dec("1")}}, {SL::PriceLimit{dec("2")}}), (SwapRecognition{one, true}));
    EXPECT_EQ(user({SA::Amount1In{dec("1")}}, {SL::SqrtPriceLimitX96{U160(5)}}), (SwapRecognition{zero, true}));
    EXPECT_EQ(user({SA::Amount0Out{dec("1")}}, {SL::None{}}), (SwapRecognition{zero, false}));
    EXPECT_EQ(recognise_swap(PyUniswapV3Action(Burn{})).direction, none);

    EXPECT_EQ(recognise_swap(RawUniswapV3Action(RawSwap{std::nullopt, true, I256(5), std::nullopt})),
              (SwapRecognition{one, false}));
    EXPECT_EQ(recognise_swap(RawUniswapV3Action(RawSwap{std::nullopt, false, I256(5), U160(7)})), (SwapRecognition{zero, true}));
    EXPECT_EQ(recognise_swap(RawUniswapV3Action(RawMint{})).direction, none);

    struct Case {
        std::string name;
        std::string args;
        SwapRecognition expected;
    };
    // recognise_generic_swap only needs the name "raw_swap" and a boolean zero_for_one: a missing
    // amount is still a swap, and a limit key that is null counts as a limit. A non-boolean or
    // missing flag, non-map arguments, the user name "swap" or a wrong-case name give no swap.
    const std::vector<Case> generic = {
        {"raw_swap", R"({"zero_for_one": true, "amount_specified": "-5"})", {one, false}},
        {"raw_swap", R"({"zero_for_one": false})", {zero, false}},
        {"raw_swap", R"({"zero_for_one": true, "sqrt_price_limit_x96": null})", {one, true}},
        {"raw_swap", R"({"zero_for_one": 1, "amount_specified": "5"})", {none, false}},
        {"raw_swap", R"({"amount_specified": "5"})", {none, false}},
        {"raw_swap", "[true]", {none, false}},
        {"swap", R"({"zero_for_one": true, "amount_specified": "5"})", {none, false}},
        {"Raw_swap", R"({"zero_for_one": true})", {none, false}},
    };
    for (const Case& c : generic) EXPECT_EQ(recognise_generic_swap(c.name, json(c.args)), c.expected) << c.name << c.args;
}

// The cases trace the three-way result of transformer_applies. An open swap with both flags set
// gives false, while a protected swap with both flags set gives no answer. A protected swap gives
// true when the first flag is false. The second flag unset, or not a swap, also gives no answer.
TEST(Univ3ActionsRecognition, TransformerApplies) {
    const SwapRecognition protected_swap{SwapDirection::ZeroForOne, true};
    const SwapRecognition open_swap{SwapDirection::OneForZero, false};
    EXPECT_EQ(transformer_applies(open_swap, true, true), std::optional<bool>(false));
    EXPECT_EQ(transformer_applies(protected_swap, true, true), std::nullopt);
    EXPECT_EQ(transformer_applies(protected_swap, false, true), std::optional<bool>(true));
    EXPECT_EQ(transformer_applies(open_swap, true, false), std::nullopt);  // no native pool state
    EXPECT_EQ(transformer_applies(SwapRecognition{}, false, true), std::nullopt);
    // A generic raw swap with a null limit counts as protected, while the same swap as a raw action
    // (where null reads as no limit) does not.
    const Value args = json(R"({"zero_for_one": true, "amount_specified": "5", "sqrt_price_limit_x96": null})");
    // The generic reading sees the null limit key and reports a protected swap, so no answer is
    // given.
    EXPECT_EQ(transformer_applies(recognise_generic_swap("raw_swap", args), true, true), std::nullopt);
    const auto raw = std::get<RawUniswapV3Action>(read_user_or_raw(generic_payload_value("raw_swap", args)));
    // Read as a raw action, the null limit becomes absent, so the same swap counts as open and the
    // result is true.
    EXPECT_EQ(transformer_applies(recognise_swap(raw), true, true), std::optional<bool>(true));
}

}  // namespace
