/*
 * Exercises the JSON reading and writing of a pool call. Each fixture is parsed into a record
 * tree, read by UniswapV3PoolCall::read_json and written back through to_value as compact JSON, so
 * every expected text shows the writer's normal form. A call is a name tag beside a data object,
 * given either as an object with its keys in any order or as a two-element array. The matrix
 * covers accepted tag spellings, outer shapes, argument fields, number texts for ticks and
 * amounts, the swap direction and address spellings. A round-trip test checks that written text
 * reads back equal, and a last test that errors from a tree carry no position.
 */
#include <gtest/gtest.h>

#include <string>

#include "record/json.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace kelvara::market_data::rows {
namespace {

// The writer's form of an address: 0x and 40 lowercase digits. Input without 0x, in uppercase, or
// as an array of 20 byte values reads back as this text. A 0X prefix is not stripped, so it fails
// on length. Character positions count from the first digit after 0x, so 'g' at position 39 is the
// last of the 40 digits.
const std::string kAddr = "0x00000000000000000000000000000000000000aa";

// What a JSON text reads as: the call written back (compact JSON) or "error: " and the message.
std::string read(const std::string& json) {
    auto tree = record::parse_json(json);
    // A fixture that is not valid JSON gets a prefix that no expected value carries, so a broken
    // test input can never pass as a reader error.
    if (!tree) return "bad fixture: " + tree.error().message();
    auto call = UniswapV3PoolCall::read_json(*tree);
    if (!call) return "error: " + call.error().message();
    // The written form gives ticks and amounts as decimal strings and zeroForOne as a JSON
    // boolean. It includes the recipient only when one was read.
    return record::to_json_string(call->to_value());
}

// Object form with the name first; the matrix shows that key order does not matter.
std::string mint(const std::string& data) { return R"({"name":"mint","data":)" + data + "}"; }
std::string swap(const std::string& data) { return R"({"name":"swap","data":)" + data + "}"; }
std::string collect(const std::string& data) { return R"({"name":"collect","data":)" + data + "}"; }

// A mint whose amount is `amount` (JSON), and the written form of a mint of `text`.
std::string mint_amount(const std::string& amount) {
    // The ticks are fixed at 1 and 2 so only the amount varies. minted gives the matching written
    // form, where the ticks come back as strings.
    return mint(R"({"tickLower":1,"tickUpper":2,"amount":)" + amount + "}");
}
std::string minted(const std::string& text) {
    return R"({"name":"mint","data":{"tickLower":"1","tickUpper":"2","amount":")" + text + R"("}})";
}
// The tick under test goes into tickLower, with tickUpper 0 and amount 1; ticked is the matching
// written form.
std::string mint_tick(const std::string& tick) { return mint(R"({"tickLower":)" + tick + R"(,"tickUpper":0,"amount":1})"); }
std::string ticked(const std::string& text) {
    return R"({"name":"mint","data":{"tickLower":")" + text + R"(","tickUpper":"0","amount":"1"}})";
}
std::string swap_dir(const std::string& dir) {
    // There is no recipient and the amounts are fixed, so only the direction varies. Only true,
    // false, 1 and 0 are accepted. The values 2 through 255 get the message naming the 0-or-1
    // rule. 256, -1, 1.0, a string and null all fall through to the generic untagged-enum message.
    return swap(R"({"zeroForOne":)" + dir + R"(,"amountSpecified":"-5","sqrtPriceLimitX96":"7"})");
}
std::string swapped(bool dir) {
    return std::string(R"({"name":"swap","data":{"zeroForOne":)") + (dir ? "true" : "false") +
           R"(,"amountSpecified":"-5","sqrtPriceLimitX96":"7"}})";
}

// Outer rules shown by the cases: unknown outer keys of any shape are ignored. A name may be a
// string or a map with a single key whose value is ignored. The array form needs exactly two
// elements, and three elements give a different message than zero or one. A repeated name or data
// key is refused wherever it occurs, even when the repeat carries the same value. With both keys
// missing, name is the one reported.
TEST(PoolCalls, ReadMatrix) {
    // swap_out is the written form expected from every accepted outer spelling of this swap.
    const std::string swap_data = R"({"recipient":")" + kAddr +
                                  R"(","zeroForOne":true,"amountSpecified":"-1000","sqrtPriceLimitX96":"4295128740"})";
    const std::string swap_out = R"({"name":"swap","data":{"recipient":")" + kAddr +
                                 R"(","zeroForOne":true,"amountSpecified":"-1000","sqrtPriceLimitX96":"4295128740"}})";
    const std::string burn_data = R"({"tickLower":"-60","tickUpper":"60","amount":"5"})";
    // burn_out has no recipient, so a burn whose data holds "recipient":null writes back the same
    // as one without it.
    const std::string burn_out = R"({"name":"burn","data":{"tickLower":"-60","tickUpper":"60","amount":"5"}})";
    // Both the lowercase and the capitalized spelling of each kind are accepted; any other casing
    // gets this list in its error.
    const std::string tags = "one of `Mint`, `mint`, `Burn`, `burn`, `Swap`, `swap`, `Collect`, `collect`";
    // two128 is 2^128 and max128 is 2^128 - 1. A mint amount above max128 is refused with a
    // 16-byte message. Collect's amount0Requested is read at 32-byte width, so two128 there is
    // written back as max128. Amounts accept hex prefixes in either case and underscores, but not
    // a leading + or a fraction. A JSON number is taken only as a non-negative integer; 1e3
    // arrives as the float 1000.0 and is refused.
    const std::string two128 = "340282366920938463463374607431768211456";
    const std::string max128 = "340282366920938463463374607431768211455";
    struct Case {
        std::string json;
        std::string expected;
    };
    // Inside data, unknown keys such as TickLower are ignored rather than matched without case.
    // For mint with no fields, the missing amount is reported before the missing tickLower. Ticks
    // are read first as a signed 256-bit value and then narrowed to 24 bits, so a text of 2^255
    // fails on size before any I24 check. A value from 8388608 to 16777215 is taken as its 24-bit
    // pattern: 8388608 becomes -8388608 and 16777215 (2^24 - 1) becomes -1. A tick text may carry
    // a + sign, unlike an amount text.
    const Case cases[] = {
        // The replay's object, its key orders and the array form.
        {R"({"name":"swap","data":)" + swap_data + "}", swap_out},
        {R"({"data":)" + swap_data + R"(,"name":"swap"})", swap_out},
        {R"({"note":[1,{"x":2}],"name":"Swap","extra":null,"data":)" + swap_data + "}", swap_out},
        {R"(["swap",)" + swap_data + "]", swap_out},
        // Tags.
        {R"({"name":"Mint","data":{"tickLower":1,"tickUpper":2,"amount":3}})",
         R"({"name":"mint","data":{"tickLower":"1","tickUpper":"2","amount":"3"}})"},
        {R"({"name":"MINT","data":{}})", "error: unknown variant `MINT`, expected " + tags},
        {R"({"name":{"burn":null},"data":)" + burn_data + "}", burn_out},
        {R"({"name":{"burn":null,"mint":null},"data":{}})", "error: invalid value: map, expected map with a single key"},
        {R"({"name":7,"data":{}})", "error: invalid type: integer `7`, expected string or map"},
        {R"(["MINT",{}])", "error: unknown variant `MINT`, expected " + tags},
        {R"([7,{}])", "error: invalid type: integer `7`, expected variant identifier"},
        // Outer forms.
        {R"([])", "error: invalid length 0, expected adjacently tagged enum UniswapV3PoolCall"},
        {R"(["burn"])", "error: invalid length 1, expected adjacently tagged enum UniswapV3PoolCall"},
        {R"(["burn",)" + burn_data + R"(,1])", "error: invalid length 3, expected fewer elements in array"},
        {R"("burn")", R"(error: invalid type: string "burn", expected adjacently tagged enum UniswapV3PoolCall)"},
        {R"(null)", "error: invalid type: null, expected adjacently tagged enum UniswapV3PoolCall"},
        {R"({"name":"burn"})", "error: missing field `data`"},
        {R"({"data":{}})", "error: missing field `name`"},
        {R"({"x":1})", "error: missing field `name`"},
        {R"({"name":"burn","name":"mint","data":{}})", "error: duplicate field `name`"},
        {R"({"data":{},"data":{},"name":"burn"})", "error: duplicate field `data`"},
        {R"({"name":"burn","data":)" + burn_data + R"(,"data":{}})", "error: duplicate field `data`"},
        {R"({"data":)" + burn_data + R"(,"name":"burn","name":"burn"})", "error: duplicate field `name`"},
        // Arguments.
        {R"({"name":"mint","data":"x"})", R"(error: invalid type: string "x", expected struct variant UniswapV3PoolCall::Mint)"},
        {R"({"name":"collect","data":[]})", "error: invalid type: sequence, expected struct variant UniswapV3PoolCall::Collect"},
        {R"({"name":"burn","data":null})", "error: invalid type: null, expected struct variant UniswapV3PoolCall::Burn"},
        {R"({"name":"burn","data":{"recipient":null,"tickLower":"-60","tickUpper":"60","amount":"5","TickLower":"x"}})",
         burn_out},
        {R"({"name":"mint","data":{}})", "error: missing field `amount`"},
        {R"({"name":"mint","data":{"amount":1}})", "error: missing field `tickLower`"},
        {R"({"name":"collect","data":{"tickLower":1,"tickUpper":1}})", "error: missing field `amount0Requested`"},
        {swap(R"({"sqrtPriceLimitX96":1})"), "error: missing field `amountSpecified`"},
        {swap(R"({"amountSpecified":1,"amountSpecified":2})"), "error: duplicate field `amountSpecified`"},
        // Ticks: texts and numbers, the I24 bounds, the unsigned writing of negative ticks.
        {mint_tick(R"("-887272")"), ticked("-887272")},
        {mint_tick("-887272"), ticked("-887272")},
        {mint_tick(R"("-0xd89e8")"), ticked("-887272")},
        {mint_tick(R"("+0b101")"), ticked("5")},
        {mint_tick(R"("0o17")"), ticked("15")},
        {mint_tick(R"("8388607")"), ticked("8388607")},
        {mint_tick(R"("8388608")"), ticked("-8388608")},
        {mint_tick("16777215"), ticked("-1")},
        {mint_tick("16777216"), "error: Invalid overflow value for I24"},
        {mint_tick(R"("-8388608")"), ticked("-8388608")},
        {mint_tick("-8388609"), "error: Invalid underflow value for I24"},
        {mint_tick(R"("1.5")"), "error: invalid digit: ."},
        {mint_tick(R"("0x1g")"), "error: digit 16 is out of range for base 16"},
        {mint_tick(R"("0b2")"), "error: digit 2 is out of range for base 2"},
        {mint_tick(R"("57896044618658097711785492504343953926634992332820282019728792003956564819968")"),
         "error: number does not fit in the integer size"},
        {mint_tick("1.5"), "error: invalid type: floating point `1.5`, expected a 256 bit signed integer"},
        {mint_tick("true"), "error: invalid type: boolean `true`, expected a 256 bit signed integer"},
        // Texts without digits are refused, never read as 0.
        {mint_tick(R"("")"), R"(error: invalid value: string "", expected a 256 bit signed integer)"},
        {mint_tick(R"("-")"), R"(error: invalid value: string "-", expected a 256 bit signed integer)"},
        {mint_tick(R"("0x")"), R"(error: invalid value: string "0x", expected a 256 bit signed integer)"},
        {mint_tick(R"("_")"), R"(error: invalid value: string "_", expected a 256 bit signed integer)"},
        {mint_amount(R"("")"), R"(error: invalid value: string "", expected a 16 byte hex string)"},
        {mint_amount(R"("0x")"), R"(error: invalid value: string "0x", expected a 16 byte hex string)"},
        {mint_amount(R"("_")"), R"(error: invalid value: string "_", expected a 16 byte hex string)"},
        {mint_amount(R"("-")"), R"(error: invalid value: string "-", expected a 16 byte hex string)"},
        // Unsigned amounts: radix texts, underscores, widths, saturation.
        {mint_amount(R"("0x10")"), minted("16")},
        {mint_amount(R"("0X1_0")"), minted("16")},
        {mint_amount(R"("1_000")"), minted("1000")},
        {mint_amount("18446744073709551615"), minted("18446744073709551615")},
        {mint_amount(R"(")" + max128 + R"(")"), minted(max128)},
        {mint_amount(R"(")" + two128 + R"(")"), R"(error: invalid value: string ")" + two128 +
                                                    R"(", expected a 16 byte hex string)"},
        {mint_amount(R"("1.5")"), R"(error: invalid value: string "1.5", expected a 16 byte hex string)"},
        {mint_amount(R"("+5")"), R"(error: invalid value: string "+5", expected a 16 byte hex string)"},
        {mint_amount("-1"), "error: invalid type: integer `-1`, expected a 16 byte hex string"},
        {mint_amount("1e3"), "error: invalid type: floating point `1000.0`, expected a 16 byte hex string"},
        {collect(R"({"tickLower":0,"tickUpper":0,"amount0Requested":")" + two128 + R"(","amount1Requested":"0x0"})"),
         R"({"name":"collect","data":{"tickLower":"0","tickUpper":"0","amount0Requested":")" + max128 +
             R"(","amount1Requested":"0"}})"},
        {collect(R"({"tickLower":0,"tickUpper":0,"amount0Requested":"1.5","amount1Requested":0})"),
         R"(error: invalid value: string "1.5", expected a 32 byte hex string)"},
        {swap(R"({"zeroForOne":false,"amountSpecified":"1","sqrtPriceLimitX96":"0x1)" + std::string(64, '0') + R"("})"),
         R"(error: invalid value: string "0x1)" + std::string(64, '0') + R"(", expected a 32 byte hex string)"},
        // The swap direction.
        {swap_dir("true"), swapped(true)},
        {swap_dir("false"), swapped(false)},
        {swap_dir("1"), swapped(true)},
        {swap_dir("0"), swapped(false)},
        {swap_dir("2"), "error: Invalid value for zero_for_one: must be 0 or 1"},
        {swap_dir("255"), "error: Invalid value for zero_for_one: must be 0 or 1"},
        {swap_dir("256"), "error: data did not match any variant of untagged enum ZeroForOneHelper"},
        {swap_dir("-1"), "error: data did not match any variant of untagged enum ZeroForOneHelper"},
        {swap_dir("1.0"), "error: data did not match any variant of untagged enum ZeroForOneHelper"},
        {swap_dir(R"("true")"), "error: data did not match any variant of untagged enum ZeroForOneHelper"},
        {swap_dir("null"), "error: data did not match any variant of untagged enum ZeroForOneHelper"},
        // Addresses.
        {mint(R"({"recipient":"00000000000000000000000000000000000000AA","tickLower":1,"tickUpper":2,"amount":3})"),
         R"({"name":"mint","data":{"recipient":")" + kAddr + R"(","tickLower":"1","tickUpper":"2","amount":"3"}})"},
        {mint(R"({"recipient":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,170],"tickLower":1,"tickUpper":2,"amount":3})"),
         R"({"name":"mint","data":{"recipient":")" + kAddr + R"(","tickLower":"1","tickUpper":"2","amount":"3"}})"},
        {mint(R"({"recipient":"0x0","amount":3})"), "error: Odd number of digits"},
        {mint(R"({"recipient":"0x00","amount":3})"), "error: Invalid string length"},
        {mint(R"({"recipient":"0X00000000000000000000000000000000000000aa","amount":3})"), "error: Invalid string length"},
        {mint(R"({"recipient":"0x00000000000000000000000000000000000000ag","amount":3})"),
         "error: Invalid character 'g' at position 39"},
        // The character escaped as a character literal, as the row readers name it.
        {mint(R"({"recipient":"0x\n0000000000000000000000000000000000000aa","amount":3})"),
         "error: Invalid character '\\n' at position 0"},
        {mint(R"({"recipient":"0x'0000000000000000000000000000000000000aa","amount":3})"),
         "error: Invalid character '\\'' at position 0"},
        {mint(R"({"recipient":"0x\u00e90000000000000000000000000000000000000a","amount":3})"),
         "error: Invalid character '\u00e9' at position 0"},
        {mint(R"({"recipient":[1,2],"amount":3})"),
         "error: invalid length 2, expected 20 bytes, represented as a hex string of length 40, an array of u8, or raw "
         "bytes"},
        {mint(R"({"recipient":5,"amount":3})"),
         "error: invalid type: integer `5`, expected 20 bytes, represented as a hex string of length 40, an array of u8, "
         "or raw bytes"},
    };
    // Streaming the input makes a failing case name itself.
    for (const Case& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(PoolCalls, WrittenFormReadsBackEqual) {
    const std::string fixtures[] = {
        R"({"name":"mint","data":{"recipient":"0x00000000000000000000000000000000000000aa","tickLower":"-887220","tickUpper":"887220","amount":"1000"}})",
        R"({"name":"burn","data":{"recipient":"0x00000000000000000000000000000000000000bb","tickLower":"-8388608","tickUpper":"8388607","amount":"0"}})",
        R"({"name":"swap","data":{"zeroForOne":false,"amountSpecified":"-57896044618658097711785492504343953926634992332820282019728792003956564819968","sqrtPriceLimitX96":"115792089237316195423570985008687907853269984665640564039457584007913129639935"}})",
        R"({"name":"collect","data":{"tickLower":"1","tickUpper":"2","amount0Requested":"340282366920938463463374607431768211455","amount1Requested":"7"}})",
    };
    // The fixtures are already in written form and hold extreme values: ticks -8388608 and
    // 8388607, amountSpecified -2^255, sqrtPriceLimitX96 2^256 - 1 and an amount of 2^128 - 1.
    // Writing must reproduce each one byte for byte.
    for (const std::string& f : fixtures) {
        // The fixtures are valid JSON, so the parse result is dereferenced without a check.
        auto first = UniswapV3PoolCall::read_json(*record::parse_json(f));
        ASSERT_TRUE(first) << f;
        const std::string written = record::to_json_string(first->to_value());
        EXPECT_EQ(written, f);
        // Reading straight from the value tree, with no text step between, must give a call equal
        // to the first one.
        auto second = UniswapV3PoolCall::read_json(first->to_value());
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
    }
}

TEST(PoolCalls, ErrorsCarryNoPosition) {
    // The error comes from reading an already parsed tree, which keeps no source location. The
    // message therefore has no line or column and position() is empty, even though the text spans
    // three lines.
    auto call = UniswapV3PoolCall::read_json(*record::parse_json("{\n  \"name\": \"burn\"\n}"));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), "missing field `data`");
    EXPECT_FALSE(call.error().position());
}

}  // namespace
}  // namespace kelvara::market_data::rows
