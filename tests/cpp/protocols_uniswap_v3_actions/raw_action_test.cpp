// Raw Uniswap V3 actions: reading rules and errors, written forms (JSON and MessagePack), debug text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "record/msgpack.hpp"
#include "test_util.hpp"

using namespace kelvara::univ3;
using kelvara::SharedText;
using kelvara::record::Value;
using kelvara::univ3::test::addr;
using kelvara::univ3::test::json;
using kelvara::univ3::test::read_debug;

namespace {

// The burn arguments shared by the outer-form cases, so that each case differs only in its
// wrapper: the ticks are plain JSON integers and the amount is decimal text.
const std::string kBurnArgs = R"({"tick_lower": -600, "tick_upper": 600, "amount": "1000"})";
// The debug text expected whenever kBurnArgs reads as a burn; "from: None" is how an absent sender
// prints.
const std::string kBurn = "RawBurn { from: None, tick: PrefixTick { tick_lower: -600, tick_upper: 600 }, amount: 1000 }";
// There is no sqrt_price_limit_x96 key, so the limit reads as absent and prints as None in kSwap;
// the signed amount is given as text.
const std::string kSwapArgs = R"({"zero_for_one": true, "amount_specified": "-5"})";
const std::string kSwap = "RawSwap { from: None, zero_for_one: true, amount_specified: -5, sqrt_price_limit_x96: None }";

// These two helpers wrap argument text in the named map form, so the Arguments cases only vary
// what is inside "args".
std::string swap_with(const std::string& args) { return R"({"name": "raw_swap", "args": )" + args + "}"; }
std::string burn_with(const std::string& args) { return R"({"name": "raw_burn", "args": )" + args + "}"; }

struct Case {
    std::string json;
    std::string expected;  // debug text, or "!" and the error text
};

// Accepted outer forms are a map with "name" and "args" in any order, with other keys ignored, and
// a two-element array of tag and arguments. The tag may be the variant name, a variant index (1
// reads as raw_burn and 2 as raw_swap here), or a single-key map whose value is null. Index 4 and
// the largest unsigned 64-bit value are range errors against the four variants. A negative or
// floating index is a type error instead, because only a string or map is expected there.
TEST(Univ3ActionsRaw, OuterFormAndTag) {
    const std::vector<Case> cases = {
        {R"({"name": "raw_burn", "args": )" + kBurnArgs + "}", kBurn},
        {R"({"args": )" + kBurnArgs + R"(, "extra": [1, {"x": 2}], "name": "raw_burn"})", kBurn},
        {R"(["raw_burn", )" + kBurnArgs + "]", kBurn},
        {"[1, " + kBurnArgs + "]", kBurn},
        {"[4, " + kBurnArgs + "]", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"(["raw_burn"])", "!invalid length 1, expected adjacently tagged enum RawUniswapV3Action"},
        {"[]", "!invalid length 0, expected adjacently tagged enum RawUniswapV3Action"},
        {R"("raw_burn")", "!invalid type: string \"raw_burn\", expected adjacently tagged enum RawUniswapV3Action"},
        // "name" as the variant index
        {R"({"name": 1, "args": )" + kBurnArgs + "}", kBurn},
        {R"({"args": )" + kSwapArgs + R"(, "name": 2})", kSwap},
        {R"({"name": 4, "args": {}})", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"name": 18446744073709551615, "args": {}})",
         "!invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 4"},
        {R"({"name": -1, "args": {}})", "!invalid type: integer `-1`, expected string or map"},
        {R"({"name": 1.0, "args": {}})", "!invalid type: floating point `1.0`, expected string or map"},
        {R"({"name": 1, "name": 1, "args": {}})", "!duplicate field `name`"},
        {R"({"name": {"raw_swap": null}, "args": )" + kSwapArgs + "}", kSwap},
        {R"({"name": {"raw_swap": 1}, "args": )" + kSwapArgs + "}", "!invalid type: integer `1`, expected unit"},
        {R"({"name": {"raw_swap": null, "raw_burn": null}, "args": {}})",
         "!invalid value: map, expected map with a single key"},
        {R"({"name": "mint", "args": {}})",
         "!unknown variant `mint`, expected one of `raw_mint`, `raw_burn`, `raw_swap`, `raw_collect`"},
        {R"({"args": {}})", "!missing field `name`"},
        {R"({"name": "raw_swap"})", "!missing field `args`"},
        {R"({"name": "raw_swap", "name": "raw_swap", "args": {}})", "!duplicate field `name`"},
        {R"({"name": "raw_swap", "args": )" + kSwapArgs + R"(, "args": {}})", "!duplicate field `args`"},
        // arguments are only read from a map
        {swap_with("[true, \"5\"]"), "!invalid type: sequence, expected struct variant RawUniswapV3Action::RawSwap"},
        {R"(["raw_mint", [0, 1, "1"]])", "!invalid type: sequence, expected struct variant RawUniswapV3Action::RawMint"},
        {R"({"name": "raw_collect", "args": 5})",
         "!invalid type: integer `5`, expected struct variant RawUniswapV3Action::RawCollect"},
    };
    // On a failure, the JSON text is printed so the failing case can be found.
    for (const Case& c : cases) EXPECT_EQ(read_debug<RawUniswapV3Action>(c.json), c.expected) << c.json;
}

// A three-element array is refused rather than having its trailing item ignored. The same value is
// decoded once as read, then again after three.detach(), and both must raise the same length
// error.
TEST(Univ3ActionsRaw, ExtraSequenceElementsAreRefused) {
    Value three = json(R"(["raw_burn", )" + kBurnArgs + ", 1]");
    try {
        (void)kelvara::record::decode<RawUniswapV3Action>(three);
        // This is reached only if decode returns instead of throwing.
        FAIL();
    } catch (const kelvara::record::ReadError& e) {
        EXPECT_EQ(e.text(), "invalid length 3, expected 2 elements in sequence");  // on JSON text too
    }
    three.detach();
    try {
        (void)kelvara::record::decode<RawUniswapV3Action>(three);
        FAIL();
    } catch (const kelvara::record::ReadError& e) {
        EXPECT_EQ(e.text(), "invalid length 3, expected 2 elements in sequence");
    }
}

// Reading arguments: optional fields given as null read as absent. Amounts take decimal, hex
// ("0x5", "-0x10") or underscore-grouped text ("5_000" becomes 5000), and a swap amount goes past
// the signed 64-bit range. A float amount, a tick outside i32, a tick given as a string, and a
// too-short address are all refused. Ticks outside the pool's usable range (-887273, 9000000)
// still read here, since bounds are left to check_raw_call. The failing key shows the reading
// order: direct keys such as amount come before the tick range, which comes before the collect
// amounts.
TEST(Univ3ActionsRaw, Arguments) {
    const std::vector<Case> cases = {
        // keys in any order, unknown keys ignored, null optional fields absent
        {burn_with(R"({"amount": 1000, "zzz": null, "tick_upper": 600, "from": null, "tick_lower": -600})"), kBurn},
        {swap_with(R"({"zero_for_one": true, "amount_specified": "-5", "sqrt_price_limit_x96": null})"), kSwap},
        {swap_with(R"({"amount_specified": "-0x10", "zero_for_one": false, "sqrt_price_limit_x96": "0x100",
                      "from": "0x1111111111111111111111111111111111111111"})"),
         "RawSwap { from: Some(EthAddr(0x1111111111111111111111111111111111111111)), zero_for_one: false, "
         "amount_specified: -16, sqrt_price_limit_x96: Some(256) }"},
        // required keys and value kinds
        {swap_with(R"({"amount_specified": "5"})"), "!missing field `zero_for_one`"},
        {swap_with(R"({"zero_for_one": true})"), "!missing field `amount_specified`"},
        {swap_with(R"({"zero_for_one": 1, "amount_specified": "5"})"), "!invalid type: integer `1`, expected a boolean"},
        {swap_with(R"({"zero_for_one": "true", "amount_specified": "5"})"),
         "!invalid type: string \"true\", expected a boolean"},
        {swap_with(R"({"zero_for_one": true, "amount_specified": "9223372036854775808"})"),
         "RawSwap { from: None, zero_for_one: true, amount_specified: 9223372036854775808, sqrt_price_limit_x96: None }"},
        {swap_with(R"({"zero_for_one": true, "amount_specified": 5.0})"),
         "!data did not match any variant of untagged enum StringOrNumber"},
        {swap_with(R"({"zero_for_one": true, "amount_specified": "1", "sqrt_price_limit_x96": "1461501637330902918203684832716283019655932542976"})"),
         "!the value is too large to fit the target type"},
        {swap_with(R"({"zero_for_one": true, "zero_for_one": true, "amount_specified": "1"})"),
         "!duplicate field `zero_for_one`"},
        {burn_with(R"({"tick_lower": 2147483648, "tick_upper": 600, "amount": "1"})"),
         "!invalid value: integer `2147483648`, expected i32"},
        {burn_with(R"({"tick_lower": "-600", "tick_upper": 600, "amount": "1"})"),
         "!invalid type: string \"-600\", expected i32"},
        {burn_with(R"({"tick_lower": -1.5, "tick_upper": 600, "amount": "1"})"),
         "!invalid type: floating point `-1.5`, expected i32"},
        {burn_with(R"({"tick_lower": -887273, "tick_upper": 9000000, "amount": "0x5"})"),
         "RawBurn { from: None, tick: PrefixTick { tick_lower: -887273, tick_upper: 9000000 }, amount: 5 }"},
        {burn_with(R"({"tick_lower": 1, "tick_lower": 2, "tick_upper": 600, "amount": "1"})"),
         "!duplicate field `tick_lower`"},
        {burn_with(R"({"tick_lower": 1, "tick_upper": 600})"), "!missing field `amount`"},
        {burn_with(R"({"from": "0x12", "tick_lower": 1, "tick_upper": 600, "amount": "1"})"),
         "!Invalid string length"},
        // the tick range is read after the direct keys, and before the collect amounts
        {R"({"name": "raw_mint", "args": {"tick_upper": 5}})", "!missing field `tick_lower`"},
        {R"({"name": "raw_mint", "args": {"tick_upper": 5, "amount": "x"}})", "!digit 33 is out of range for base 10"},
        // A blank amount is no number (never 0).
        {R"({"name": "raw_mint", "args": {"tick_lower": 0, "tick_upper": 5, "amount": ""}})",
         "!invalid value: string \"\", expected an integer text for `amount`"},
        {R"({"name": "raw_swap", "args": {"zero_for_one": true, "amount_specified": "-"}})",
         "!invalid value: string \"-\", expected an integer text for `amount_specified`"},
        {R"({"name": "raw_collect", "args": {"tick_lower": 1, "amount_0_requested": "x"}})",
         "!missing field `tick_upper`"},
        {R"({"name": "raw_collect", "args": {"tick_lower": 1, "tick_upper": 2, "amount_0_requested": "7"}})",
         "!missing field `amount_1_requested`"},
        {R"({"name": "raw_collect", "args": {"amount_1_requested": 9, "tick_upper": 2, "amount_0_requested": "7", "tick_lower": 1}})",
         "RawCollect { from: None, tick: PrefixTick { tick_lower: 1, tick_upper: 2 }, "
         "amount_requested: AmountRequested { amount_0_requested: 7, amount_1_requested: 9 } }"},
        {R"({"name": "raw_mint", "args": {"tick_lower": -60, "tick_upper": 60, "amount": "5_000", "token_id": "lp #1"}})",
         "RawMint { from: None, tick: PrefixTick { tick_lower: -60, tick_upper: 60 }, amount: 5000, "
         "token_id: Some(\"lp #1\") }"},
        {R"({"name": "raw_mint", "args": {"tick_lower": -60, "tick_upper": 60, "amount": "1", "token_id": 5}})",
         "!invalid type: integer `5`, expected a string"},
    };
    // The JSON of each case is streamed so that a mismatch names its input.
    for (const Case& c : cases) EXPECT_EQ(read_debug<RawUniswapV3Action>(c.json), c.expected) << c.json;
}

// With the default form, a set sender is written as lower-case hex even when built from addr('B').
// An absent sender is omitted, but an absent token_id is written as null. Every amount and limit,
// U128_MAX included, is written as full decimal text.
TEST(Univ3ActionsRaw, WrittenForm) {
    const std::vector<std::pair<RawUniswapV3Action, std::string>> cases = {
        {RawSwap{std::nullopt, true, I256(1000), std::nullopt},
         R"({"name":"raw_swap","args":{"zero_for_one":true,"amount_specified":"1000"}})"},
        {RawSwap{addr('a'), false, I256(-5), U160(4295128740ULL)},
         R"({"name":"raw_swap","args":{"from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","zero_for_one":false,)"
         R"("amount_specified":"-5","sqrt_price_limit_x96":"4295128740"}})"},
        {RawMint{std::nullopt, PrefixTick{-600, 600}, 1000, std::nullopt},
         R"({"name":"raw_mint","args":{"tick_lower":-600,"tick_upper":600,"amount":"1000","token_id":null}})"},
        {RawMint{addr('B'), PrefixTick{0, 60}, 0, SharedText("t1")},
         R"({"name":"raw_mint","args":{"from":"0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","tick_lower":0,"tick_upper":60,)"
         R"("amount":"0","token_id":"t1"}})"},
        {RawBurn{std::nullopt, PrefixTick{-600, 600}, 1000},
         R"({"name":"raw_burn","args":{"tick_lower":-600,"tick_upper":600,"amount":"1000"}})"},
        {RawCollect{std::nullopt, PrefixTick{1, 2}, AmountRequested{U128_MAX, 0}},
         R"({"name":"raw_collect","args":{"tick_lower":1,"tick_upper":2,)"
         R"("amount_0_requested":"340282366920938463463374607431768211455","amount_1_requested":"0"}})"},
    };
    for (const auto& [action, text] : cases) {
        // to_value builds the generic value, and to_json_string gives the compact text compared
        // here, with no spaces and keys in field order.
        EXPECT_EQ(kelvara::record::to_json_string(to_value(action)), text);
    }
}

// Round trips at the extremes: full i32 ticks, reversed ticks, I256 minimum and maximum, U160 zero
// and maximum, and a token_id holding quotes that must be escaped in JSON.
TEST(Univ3ActionsRaw, EveryWrittenActionReadsBackEqual) {
    const std::vector<RawUniswapV3Action> actions = {
        RawMint{std::nullopt, PrefixTick{-887272, 887272}, U128_MAX, std::nullopt},
        RawMint{addr('1'), PrefixTick{5, -5}, 1, SharedText("position \"7\"")},
        RawBurn{addr('c'), PrefixTick{-2147483647 - 1, 2147483647}, 0},
        RawSwap{std::nullopt, true, I256_MIN, U160_MAX},
        RawSwap{addr('f'), false, I256_MAX, std::nullopt},
        RawSwap{std::nullopt, true, I256(0), U160(0)},
        RawCollect{addr('2'), PrefixTick{-60, 60}, AmountRequested{3, U128_MAX}},
    };
    for (const RawUniswapV3Action& action : actions) {
        // Each failure is tagged with the debug text of the action being tried.
        SCOPED_TRACE(action.debug_text());
        const std::string text = kelvara::record::to_json_string(to_value(action));
        // The written text is parsed back through json() and then decoded, so both writing and
        // reading take part in the JSON round trip.
        auto from_json = kelvara::record::try_decode<RawUniswapV3Action>(json(text));
        ASSERT_TRUE(from_json) << from_json.error().message();
        EXPECT_EQ(*from_json, action);

        // The binary form is a sequence of tag and arguments, with the sender stored as 20 raw
        // bytes rather than as hex text.
        const Value binary = to_value(action, ActionForm::Binary);
        ASSERT_TRUE(binary.is_seq());
        // items()[1] is the argument map; find gives nullptr when the key is absent.
        const Value* from = binary.items()[1].find("from");
        // The byte check only runs when a sender is set; actions without one skip it.
        if (action.from()) {
            ASSERT_NE(from, nullptr);
            EXPECT_EQ(from->kind(), kelvara::record::Kind::Bytes);
            EXPECT_EQ(from->as_bytes().size(), 20u);
        }
        // The binary value is encoded to MessagePack and parsed back, and it must still decode to
        // an equal action.
        auto bytes = kelvara::record::to_msgpack(binary);
        auto parsed = kelvara::record::parse_msgpack(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto from_msgpack = kelvara::record::try_decode<RawUniswapV3Action>(*parsed);
        ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
        EXPECT_EQ(*from_msgpack, action);
    }
}

// Debug text comes straight from constructed actions: a set sender prints as Some(EthAddr(...))
// and an absent token_id as None.
TEST(Univ3ActionsRaw, DebugText) {
    EXPECT_EQ(RawUniswapV3Action(RawBurn{std::nullopt, PrefixTick{-600, 600}, 1000}).debug_text(), kBurn);
    EXPECT_EQ(RawUniswapV3Action(RawMint{addr('a'), PrefixTick{-60, 60}, 7, std::nullopt}).debug_text(),
              "RawMint { from: Some(EthAddr(0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)), tick: PrefixTick { tick_lower: -60, "
              "tick_upper: 60 }, amount: 7, token_id: None }");
}

}  // namespace
