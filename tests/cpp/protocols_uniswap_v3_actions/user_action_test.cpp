// User-level Uniswap V3 actions: alternatives and tie-breaks, reading errors, written forms, debug text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "record/msgpack.hpp"
#include "test_util.hpp"

using namespace kelvara::univ3;
using kelvara::SharedText;
using kelvara::decimal::Decimal;
using kelvara::record::Value;
using kelvara::univ3::test::addr;
using kelvara::univ3::test::dec;
using kelvara::univ3::test::json;
using kelvara::univ3::test::read_debug;

namespace {

// Builds the map form of an action, {"name": ..., "args": ...}. `name` is placed inside quotes and
// `args` is pasted in as raw JSON, so `args` can be an object, an array or `null`. For example,
// action("swap", "{}") gives {"name": "swap", "args": {}}.
std::string action(const std::string& name, const std::string& args) {
    return R"({"name": ")" + name + R"(", "args": )" + args + "}";
}

// These are the expected failures when no amount alternative reads. The message names the untagged
// enum, so every alternative was tried and none matched. The leading "!" follows read_debug's
// marking of errors.
const std::string kNoMintAmount = "!data did not match any variant of untagged enum PyUniswapV3MintAmount";
const std::string kNoCollectAmount = "!data did not match any variant of untagged enum PyUniswapV3CollectAmount";
const std::string kNoSwapAmount = "!data did not match any variant of untagged enum PyUniswapV3SwapAmount";

// One decode case: the input JSON text and the read_debug result it must give.
struct Case {
    std::string json;
    std::string expected;  // debug text, or "!" and the error text
};

// Each case is decoded as PyUniswapV3Action and its debug text compared. Unknown keys are ignored.
// When both a tick pair and a price pair are complete, ticks win. Mint's `amount` beats `amount0`,
// and AmountDesired fails without both mins. Collect needs both keys of a pair, and Normal wins
// over Ratio. Swap takes the first readable variant in declared order, so `amount0_in` beats
// `amount1_out`. Decimal text accepts any case of "NaN" and `_` separators, and 1e30 reads as NaN.
TEST(Univ3ActionsUser, AlternativesAndTieBreaks) {
    // This is the shared start of the expected Mint text, with no sender and ticks −600..600. Each
    // case appends its own amount and token_id.
    const std::string mint_tick = "Mint { from: None, tick: Tick { tick: PrefixTick { tick_lower: -600, tick_upper: 600 } }, ";
    const std::vector<Case> cases = {
        {action("swap", R"({"amount0_in": "1.5"})"),
         "Swap { from: None, limit: None, amount: Amount0In { amount0_in: Normal(1.5) } }"},
        // the arguments in any order, mixed with unknown keys
        {action("mint", R"({"token_id": "p", "amount": 2, "x": [1], "tick_upper": 600, "tick_lower": -600})"),
         mint_tick + "amount: Amount { amount: Normal(2) }, token_id: Some(\"p\") }"},
        // ranges: ticks win over prices; a partial tick pair falls to the prices
        {action("mint", R"({"tick_lower": -600, "tick_upper": 600, "price_lower": 1, "price_upper": 2, "amount": 1})"),
         mint_tick + "amount: Amount { amount: Normal(1) }, token_id: None }"},
        {action("mint", R"({"tick_lower": -600, "price_lower": 1, "price_upper": "2.50", "amount": 1})"),
         "Mint { from: None, tick: Price { price_lower: Normal(1), price_upper: Normal(2.50) }, "
         "amount: Amount { amount: Normal(1) }, token_id: None }"},
        {action("burn", R"({"tick_lower": -600, "amount": 1})"),
         "!data did not match any variant of untagged enum PyUniswapV3Ticks"},
        // mint amounts
        {action("mint", R"({"tick_lower": -600, "tick_upper": 600, "amount": 1, "amount0": 2})"),
         mint_tick + "amount: Amount { amount: Normal(1) }, token_id: None }"},
        {action("mint", R"({"tick_lower": -600, "tick_upper": 600, "amount0": 1, "amount1": 2})"),
         mint_tick + "amount: Amount0 { amount0: Normal(1) }, token_id: None }"},
        {action("mint", R"({"tick_lower": -600, "tick_upper": 600, "amount0_desired": 1, "amount1_desired": 2,
                           "amount0_min": 0, "amount1_min": "0.5"})"),
         mint_tick + "amount: AmountDesired { amount0_desired: Normal(1), amount1_desired: Normal(2), "
                     "amount0_min: Normal(0), amount1_min: Normal(0.5) }, token_id: None }"},
        {action("mint", R"({"price_lower": 1000, "price_upper": 2000, "amount0_desired": 1, "amount1_desired": 2000})"),
         kNoMintAmount},
        {action("mint", R"({"tick_lower": -600, "tick_upper": 600})"), kNoMintAmount},
        // burn and collect amounts
        {action("burn", R"({"tick_lower": 1, "tick_upper": 2, "amount_ratio": "0.5", "amount": 3})"),
         "Burn { from: None, tick: Tick { tick: PrefixTick { tick_lower: 1, tick_upper: 2 } }, "
         "amount: Amount { amount: Normal(3) } }"},
        {action("collect", R"({"tick_lower": 1, "tick_upper": 2, "amount_ratio_0": 1, "amount_ratio_1": 1,
                              "amount0": 5, "amount1": 6})"),
         "Collect { from: None, tick: Tick { tick: PrefixTick { tick_lower: 1, tick_upper: 2 } }, "
         "amount: Normal { amount0: Normal(5), amount1: Normal(6) } }"},
        {action("collect", R"({"tick_lower": 1, "tick_upper": 2, "amount_ratio_0": 1})"), kNoCollectAmount},
        {action("collect", R"({"tick_lower": 1, "tick_upper": 2, "amount0": 1})"), kNoCollectAmount},
        // a key given twice fails its alternative
        {action("collect", R"({"tick_lower": 1, "tick_upper": 2, "amount0": 1, "amount1": 1, "amount1": 2,
                              "amount_ratio_0": 0, "amount_ratio_1": 1})"),
         "Collect { from: None, tick: Tick { tick: PrefixTick { tick_lower: 1, tick_upper: 2 } }, "
         "amount: Ratio { amount_ratio_0: Normal(0), amount_ratio_1: Normal(1) } }"},
        // swap amounts: the first in declared order; an unreadable value fails its variant only
        {action("swap", R"({"amount1_out": 1, "amount0_in": 2})"),
         "Swap { from: None, limit: None, amount: Amount0In { amount0_in: Normal(2) } }"},
        {action("swap", R"({"amount0_in": true})"), kNoSwapAmount},
        {action("swap", R"({"amount0_in": true, "amount1_in": "3"})"),
         "Swap { from: None, limit: None, amount: Amount1In { amount1_in: Normal(3) } }"},
        {action("swap", R"({"amount0_out": "abc"})"), kNoSwapAmount},
        // decimal forms
        {action("swap", R"({"amount1_out": "NaN"})"), "Swap { from: None, limit: None, amount: Amount1Out { amount1_out: NaN } }"},
        {action("swap", R"({"amount1_out": "nAn"})"), "Swap { from: None, limit: None, amount: Amount1Out { amount1_out: NaN } }"},
        {action("swap", R"({"amount0_out": "1_000.5"})"),
         "Swap { from: None, limit: None, amount: Amount0Out { amount0_out: Normal(1000.5) } }"},
        {action("swap", R"({"amount0_out": 1e30})"), "Swap { from: None, limit: None, amount: Amount0Out { amount0_out: NaN } }"},
        {action("swap", R"({"amount0_out": -0.25})"),
         "Swap { from: None, limit: None, amount: Amount0Out { amount0_out: Normal(-0.25) } }"},
    };
    // Streaming the input JSON into the failure message identifies which case failed.
    for (const Case& c : cases) EXPECT_EQ(read_debug<PyUniswapV3Action>(c.json), c.expected) << c.json;
}

// `price_limit` wins over `sqrt_price_limit_x96`, even when the latter is unreadable. The sqrt
// limit reads from decimal or "0x" hex text, so "0x100" becomes 256. A present limit key that
// fails to read fails the whole swap and does not fall back. The last case has no amount key yet
// reports the limit's error, which shows the limit is read before the amount.
TEST(Univ3ActionsUser, SwapLimit) {
    // This is the expected text when no limit key is given: `limit: None`.
    const std::string none = "Swap { from: None, limit: None, amount: Amount0In { amount0_in: Normal(1) } }";
    const std::vector<Case> cases = {
        {action("swap", R"({"amount0_in": 1})"), none},
        {action("swap", R"({"amount0_in": 1, "price_limit": "1800", "sqrt_price_limit_x96": "0x1000"})"),
         "Swap { from: None, limit: PriceLimit { price_limit: Normal(1800) }, amount: Amount0In { amount0_in: Normal(1) } }"},
        {action("swap", R"({"amount0_in": 1, "price_limit": 1800, "sqrt_price_limit_x96": "not a number"})"),
         "Swap { from: None, limit: PriceLimit { price_limit: Normal(1800) }, amount: Amount0In { amount0_in: Normal(1) } }"},
        {action("swap", R"({"amount0_in": 1, "sqrt_price_limit_x96": "4295128740"})"),
         "Swap { from: None, limit: SqrtPriceLimitX96 { sqrt_price_limit_x96: 4295128740 }, "
         "amount: Amount0In { amount0_in: Normal(1) } }"},
        {action("swap", R"({"amount0_in": 1, "sqrt_price_limit_x96": "0x100"})"),
         "Swap { from: None, limit: SqrtPriceLimitX96 { sqrt_price_limit_x96: 256 }, "
         "amount: Amount0In { amount0_in: Normal(1) } }"},
        // a present key that does not read fails the swap, without falling back
        {action("swap", R"({"amount0_in": 1, "price_limit": null, "sqrt_price_limit_x96": "1"})"),
         "!invalid type: unit value, expected a Decimal type representing a fixed-point number"},
        {action("swap", R"({"amount0_in": 1, "price_limit": "cheap"})"),
         "!invalid value: string \"cheap\", expected a Decimal type representing a fixed-point number"},
        {action("swap", R"({"amount0_in": 1, "sqrt_price_limit_x96": null})"),
         "!data did not match any variant of untagged enum StringOrNumber"},
        // the limit is read before the amount
        {action("swap", R"({"price_limit": true})"),
         "!invalid type: boolean `true`, expected a Decimal type representing a fixed-point number"},
    };
    // This runs the same decode-and-compare loop as the first test.
    for (const Case& c : cases) EXPECT_EQ(read_debug<PyUniswapV3Action>(c.json), c.expected) << c.json;
}

// `from` and `token_id` are read as plain fields, so a duplicate is an error and not a fallback.
// An unknown name lists the four variants. `args` must be a map. The sequence form is [index,
// args], with index 0..3, and index 2 is swap. The map form's `name` may also be that index. A
// negative index, a sequence that is not two long, a non-map top level and a missing `name` each
// give their own error.
TEST(Univ3ActionsUser, OuterFormAndDirectKeys) {
    const std::vector<Case> cases = {
        {action("swap", R"({"from": null, "amount0_in": 1})"),
         "Swap { from: None, limit: None, amount: Amount0In { amount0_in: Normal(1) } }"},
        {action("swap", R"({"from": "0x2222222222222222222222222222222222222222", "amount0_in": 1})"),
         "Swap { from: Some(EthAddr(0x2222222222222222222222222222222222222222)), limit: None, "
         "amount: Amount0In { amount0_in: Normal(1) } }"},
        {action("swap", R"({"from": null, "from": null, "amount0_in": 1})"), "!duplicate field `from`"},
        {action("mint", R"({"token_id": "a", "token_id": null, "tick_lower": 1, "tick_upper": 2, "amount": 1})"),
         "!duplicate field `token_id`"},
        {action("mint", R"({"token_id": 5, "tick_lower": 1, "tick_upper": 2, "amount": 1})"),
         "!invalid type: integer `5`, expected a string"},
        {action("raw_mint", "{}"), "!unknown variant `raw_mint`, expected one of `mint`, `burn`, `swap`, `collect`"},
        {action("mint", "[1, 2]"), "!invalid type: sequence, expected struct variant PyUniswapV3Action::Mint"},
        {action("collect", "null"), "!invalid type: unit value, expected struct variant PyUniswapV3Action::Collect"},
        {R"([2, {"amount1_in": 4}])", "Swap { from: None, limit: None, amount: Amount1In { amount1_in: Normal(4) } }"},
        {R"([7, {"amount1_in": 4}])", "!invalid value: integer `7`, expected variant index 0 <= i < 4"},
        // the map form's "name" may be the index too, as a raw pool call's
        {R"({"name": 2, "args": {"amount1_in": 4}})",
         "Swap { from: None, limit: None, amount: Amount1In { amount1_in: Normal(4) } }"},
        {R"({"args": {"amount1_in": 4}, "name": 4})", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"name": -1, "args": {"amount1_in": 4}})", "!invalid type: integer `-1`, expected string or map"},
        {R"(["swap", {"amount1_in": 4}, 7])", "!invalid length 3, expected 2 elements in sequence"},
        {R"(["swap"])", "!invalid length 1, expected adjacently tagged enum PyUniswapV3Action"},
        {"true", "!invalid type: boolean `true`, expected adjacently tagged enum PyUniswapV3Action"},
        {R"({"args": {"amount1_in": 4}})", "!missing field `name`"},
    };
    // This runs the same decode-and-compare loop for the outer-form cases.
    for (const Case& c : cases) EXPECT_EQ(read_debug<PyUniswapV3Action>(c.json), c.expected) << c.json;
}

// The default to_value form, written as compact JSON, puts `from` first, then the range keys, then
// the amount keys, then `token_id`. An absent sender, an absent token id and `SL::None` are left
// out. Ticks are written as integers and decimals as strings that keep their scale, such as
// "2000.50" and "NaN". The U160 limit is written as decimal text.
TEST(Univ3ActionsUser, WrittenForm) {
    using MA = PyUniswapV3MintAmount;
    using SA = PyUniswapV3SwapAmount;
    using SL = PyUniswapV3SwapLimit;
    // This is the tick range −600..600 shared by the mint, burn and collect cases.
    const PyUniswapV3Ticks ticks{PyUniswapV3Ticks::Tick{PrefixTick{-600, 600}}};
    const std::vector<std::pair<PyUniswapV3Action, std::string>> cases = {
        {Mint{std::nullopt, ticks, {MA::AmountDesired{dec("1"), dec("2000.50"), dec("0"), Decimal::nan()}}, std::nullopt},
         R"({"name":"mint","args":{"tick_lower":-600,"tick_upper":600,"amount0_desired":"1","amount1_desired":"2000.50",)"
         R"("amount0_min":"0","amount1_min":"NaN"}})"},
        {Mint{addr('a'), {PyUniswapV3Ticks::Price{dec("0.0005"), dec("2")}}, {MA::Amount1{dec("3")}}, SharedText("id")},
         R"({"name":"mint","args":{"from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","price_lower":"0.0005",)"
         R"("price_upper":"2","amount1":"3","token_id":"id"}})"},
        {Swap{std::nullopt, {SL::None{}}, {SA::Amount0In{dec("1.5")}}}, R"({"name":"swap","args":{"amount0_in":"1.5"}})"},
        {Swap{std::nullopt, {SL::SqrtPriceLimitX96{U160(4295128740ULL)}}, {SA::Amount1Out{dec("-2")}}},
         R"({"name":"swap","args":{"sqrt_price_limit_x96":"4295128740","amount1_out":"-2"}})"},
        {Swap{std::nullopt, {SL::PriceLimit{dec("1800")}}, {SA::Amount0Out{dec("1")}}},
         R"({"name":"swap","args":{"price_limit":"1800","amount0_out":"1"}})"},
        {Burn{std::nullopt, ticks, {PyUniswapV3BurnAmount::AmountRatio{dec("0.25")}}},
         R"({"name":"burn","args":{"tick_lower":-600,"tick_upper":600,"amount_ratio":"0.25"}})"},
        {Collect{std::nullopt, ticks, {PyUniswapV3CollectAmount::Ratio{dec("1"), dec("0.5")}}},
         R"({"name":"collect","args":{"tick_lower":-600,"tick_upper":600,"amount_ratio_0":"1","amount_ratio_1":"0.5"}})"},
    };
    // The output is compared as exact text, so key order and spacing matter as much as the values.
    for (const auto& [a, text] : cases) EXPECT_EQ(kelvara::record::to_json_string(to_value(a)), text);
}

// Every action must read back equal along two paths. One is the default form through JSON text.
// The other is ActionForm::Binary through MessagePack bytes. The inputs sit at edges: NaN, "-0",
// the scale-28 maximum, 27 fractional digits, a 29-digit integer, a quote inside a token id,
// U160_MAX, and a lower tick above the upper.
TEST(Univ3ActionsUser, EveryWrittenActionReadsBackEqual) {
    using MA = PyUniswapV3MintAmount;
    using BA = PyUniswapV3BurnAmount;
    using CA = PyUniswapV3CollectAmount;
    using SA = PyUniswapV3SwapAmount;
    using SL = PyUniswapV3SwapLimit;
    // The lower tick is above the upper here. The round trip must keep them exactly as given.
    const PyUniswapV3Ticks tick{PyUniswapV3Ticks::Tick{PrefixTick{887272, -887272}}};
    const PyUniswapV3Ticks price{PyUniswapV3Ticks::Price{dec("-1.50"), Decimal::nan()}};
    const Decimal big = Decimal::max_with_scale(28);
    const std::vector<PyUniswapV3Action> actions = {
        Mint{std::nullopt, tick, {MA::Amount{dec("1.000")}}, std::nullopt},
        Mint{addr('3'), price, {MA::Amount0{big}}, SharedText("lp")},
        Mint{std::nullopt, price, {MA::Amount1{dec("-0")}}, SharedText("x\"y")},
        Mint{addr('4'), tick, {MA::AmountDesired{dec("1"), dec("2"), dec("0.1"), Decimal::nan()}}, std::nullopt},
        Burn{std::nullopt, tick, {BA::Amount{dec("3")}}},
        Burn{addr('5'), price, {BA::Amount0{dec("0.000000000000000000000000001")}}},
        Burn{std::nullopt, tick, {BA::Amount1{dec("79228162514264337593543950335")}}},
        Burn{std::nullopt, price, {BA::AmountRatio{dec("1.5")}}},
        Collect{addr('6'), tick, {CA::Normal{dec("5"), dec("6")}}},
        Collect{std::nullopt, price, {CA::Ratio{Decimal::nan(), dec("-0.2")}}},
        Swap{std::nullopt, {SL::None{}}, {SA::Amount0In{dec("1")}}},
        Swap{addr('7'), {SL::PriceLimit{dec("0.999")}}, {SA::Amount1In{dec("2")}}},
        Swap{std::nullopt, {SL::SqrtPriceLimitX96{U160_MAX}}, {SA::Amount0Out{dec("3")}}},
        Swap{std::nullopt, {SL::PriceLimit{Decimal::nan()}}, {SA::Amount1Out{dec("4")}}},
    };
    for (const PyUniswapV3Action& a : actions) {
        // Tags every failure below with the debug text of the action being checked.
        SCOPED_TRACE(a.debug_text());
        auto from_json = kelvara::record::try_decode<PyUniswapV3Action>(json(kelvara::record::to_json_string(to_value(a))));
        // ASSERT returns from the whole test, so a failed read skips the remaining actions too.
        // EXPECT_EQ on the same value could not run anyway.
        ASSERT_TRUE(from_json) << from_json.error().message();
        EXPECT_EQ(*from_json, a);
        // Only this path passes ActionForm::Binary. The decoded value must still equal the
        // original, so the binary form loses nothing.
        auto parsed = kelvara::record::parse_msgpack(kelvara::record::to_msgpack(to_value(a, ActionForm::Binary)));
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto from_msgpack = kelvara::record::try_decode<PyUniswapV3Action>(*parsed);
        ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
        EXPECT_EQ(*from_msgpack, a);
    }
}

}  // namespace
