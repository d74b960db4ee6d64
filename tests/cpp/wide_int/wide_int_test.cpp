// StringOrNumber: wide integers read from text or number, in the three widths.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wide_int/wide_int.hpp"
#include "record/json.hpp"
#include "record/read_error.hpp"

using namespace kelvara::wide_int;
using kelvara::record::ReadError;
using kelvara::record::Value;

namespace {

// Expected whenever a value is neither a text nor an integer number in range: floats (even 5.0),
// booleans, null, arrays, maps, negative numbers for the unsigned widths, numbers past the 64-bit
// range, and bytes that are not UTF-8.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum StringOrNumber";

enum class Width { U128, U160, I256 };

// The decimal text of what was read, or the error's text.
std::string read(Width width, const Value& node) {
    // Only ReadError is caught, turned into "!" plus its text, so a success and a failure compare
    // as one string; any other exception leaves the test.
    try {
        switch (width) {
            // Every result is rendered in decimal, so "0x3e8" compares as "1000".
            case Width::U128: return decimal_string(read_u128_text_or_number(node));
            case Width::U160: return decimal_string(read_u160_text_or_number(node));
            case Width::I256: return decimal_string(read_i256_text_or_number(node));
        }
    } catch (const ReadError& e) {
        return "!" + e.text();
    }
    // Reached only for a width outside the three enumerators; every expected text is non-empty, so
    // this result fails its row.
    return {};
}

// A case whose JSON does not parse throws std::runtime_error out of the test rather than becoming
// a "!" result.
Value json(const std::string& text) {
    auto v = kelvara::record::parse_json(text);
    if (!v) throw std::runtime_error(v.error().message());
    return *v;
}

// Decimal texts used as boundaries: U128 accepts one less than k2_128 and refuses k2_128 itself
// with the too-large error; U160 does the same with k2_160.
const std::string k2_128 = "340282366920938463463374607431768211456";
const std::string k2_160 = "1461501637330902918203684832716283019655932542976";
// I256 reads the negation of k2_255 but fails on k2_255 itself with "!overflow"; a hex text with
// more digits gives the too-large error instead.
const std::string k2_255 = "57896044618658097711785492504343953926634992332820282019728792003956564819968";

struct Case {
    Width width;
    std::string json;  // the value as a JSON text
    std::string expected;  // decimal text, or "!" and the error text
};

TEST(Univ3ActionsWideInt, ReadsTextAndNumbersByTheDigitRules) {
    const std::string too_large = "!the value is too large to fit the target type";
    // The rows fix the text rules: a lower-case 0x prefix, given once, switches to hex;
    // underscores may stand among digits but not alone; only I256 reads a minus, and only before
    // the prefix, so "-0" gives 0 and "0x-ff" fails at the minus; a text without digits is an
    // invalid value, not a digit error.
    const std::vector<Case> cases = {
        // the same value as number and as texts
        {Width::U128, "1000", "1000"},
        {Width::U128, R"("1000")", "1000"},
        {Width::U128, R"("0x3e8")", "1000"},
        {Width::U128, R"("1_000")", "1000"},
        {Width::U128, R"("0x0x10")", "!invalid value: string \"0x0x10\", expected an integer text"},
        {Width::U128, R"("0x_ff")", "255"},
        {Width::U128, R"("0xFF")", "255"},
        // a text without digits is no number
        {Width::U128, R"("")", "!invalid value: string \"\", expected an integer text"},
        {Width::U128, R"("0x")", "!invalid value: string \"0x\", expected an integer text"},
        {Width::U128, R"("_")", "!invalid value: string \"_\", expected an integer text"},
        {Width::I256, R"("-")", "!invalid value: string \"-\", expected an integer text"},
        {Width::I256, R"("-0x")", "!invalid value: string \"-0x\", expected an integer text"},
        {Width::U160, R"("0x0x1f")", "!invalid value: string \"0x0x1f\", expected an integer text"},
        // digit rules
        {Width::U128, R"("0X3e8")", "!digit 33 is out of range for base 10"},
        {Width::U128, R"("12a")", "!digit 10 is out of range for base 10"},
        {Width::U128, R"("+5")", "!invalid digit: +"},
        {Width::U128, R"("5.0")", "!invalid digit: ."},
        {Width::U128, R"("-5")", "!invalid digit: -"},
        {Width::U128, R"(" 5")", "!invalid digit:  "},
        {Width::U128, R"("5€")", "!invalid digit: €"},
        {Width::I256, R"("0x-ff")", "!invalid digit: -"},
        // widths
        {Width::U128, "\"340282366920938463463374607431768211455\"", "340282366920938463463374607431768211455"},
        {Width::U128, "\"" + k2_128 + "\"", too_large},
        {Width::U160, "\"1461501637330902918203684832716283019655932542975\"",
         "1461501637330902918203684832716283019655932542975"},
        {Width::U160, "\"" + k2_160 + "\"", too_large},
        {Width::U160, R"("0x1ffffffffffffffffffffffffffffffffffffffff")", too_large},
        // numbers: 64 bits at most, integers only
        {Width::U128, "18446744073709551615", "18446744073709551615"},
        {Width::U128, "18446744073709551616", std::string("!") + kNoVariant},
        {Width::U128, "-1", std::string("!") + kNoVariant},
        {Width::U160, "-5", std::string("!") + kNoVariant},
        {Width::U128, "1.5", std::string("!") + kNoVariant},
        {Width::U128, "5.0", std::string("!") + kNoVariant},
        {Width::U128, "true", std::string("!") + kNoVariant},
        {Width::U128, "null", std::string("!") + kNoVariant},
        {Width::U160, "[1]", std::string("!") + kNoVariant},
        {Width::U128, "{}", std::string("!") + kNoVariant},
        // signed
        {Width::I256, R"("-0x10")", "-16"},
        {Width::I256, R"("--7")", "!invalid value: string \"--7\", expected an integer text"},
        {Width::I256, R"("-0")", "0"},
        {Width::I256, R"("-5")", "-5"},
        {Width::I256, R"("-0xff")", "-255"},
        {Width::I256, "\"-" + k2_255 + "\"", "-" + k2_255},
        {Width::I256, "\"" + k2_255 + "\"", "!overflow"},
        {Width::I256, "\"-57896044618658097711785492504343953926634992332820282019728792003956564819969\"", "!overflow"},
        {Width::I256, R"("0x10000000000000000000000000000000000000000000000000000000000000000")", too_large},
        {Width::I256, "-9223372036854775808", "-9223372036854775808"},
        {Width::I256, "9223372036854775807", "9223372036854775807"},
        {Width::I256, "9223372036854775808", std::string("!") + kNoVariant},
        {Width::I256, "-1", "-1"},
        {Width::I256, "1.5", std::string("!") + kNoVariant},
        {Width::I256, "false", std::string("!") + kNoVariant},
    };
    // EXPECT_EQ keeps the loop going after a failed row, and the streamed JSON text names that
    // row.
    for (const Case& c : cases) EXPECT_EQ(read(c.width, json(c.json)), c.expected) << c.json;
}

// Bytes holding UTF-8 text read as that text would, prefix and sign included: "0x10" gives 16.
TEST(Univ3ActionsWideInt, TextInBytesReadsAsText) {
    const Value text = Value::bytes({'0', 'x', '1', '0'});
    EXPECT_EQ(read(Width::U128, text), "16");
    EXPECT_EQ(read(Width::I256, Value::bytes({'-', '7'})), "-7");
    // Bytes that are not UTF-8 are no text, and no number either.
    EXPECT_EQ(read(Width::U160, Value::bytes({0xff, 0xfe})), std::string("!") + kNoVariant);
}

TEST(Univ3ActionsWideInt, ErrorsAreReportedAtTheValue) {
    try {
        // The failing string "12a" is the second element; the error must carry its position in the
        // whole document.
        read_u128_text_or_number(json("[1, \"12a\"]").items()[1]);
        FAIL() << "expected a reading error";
    } catch (const ReadError& e) {
        // message() adds the position that text() leaves out; column 9 is the closing quote of
        // "12a", where the value ends.
        EXPECT_EQ(e.message(), "digit 10 is out of range for base 10 at line 1 column 9");
    }
}

}  // namespace
