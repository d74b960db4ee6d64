// JSON front end: syntax errors with their positions, node positions, numbers, the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "record/json.hpp"
#include "record/number_text.hpp"
#include "record/read.hpp"

using namespace kelvara::record;

namespace {

// Returns the reader's error message, or "accepted: " followed by the compact rewrite of what was
// read, so a case that should fail but parses shows its tree in the failure output.
std::string json_error(std::string_view text) {
    auto v = parse_json(text);
    return v ? "accepted: " + to_json_string(*v) : v.error().message();
}

}  // namespace

TEST(RecordJsonSyntax, MessagesAndPositions) {
    // One input and the exact message it must yield, position included.
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"trux", "expected ident at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[\"\t\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
        // A NUL byte ends nothing: after the value it is a trailing character, inside it a fault.
        {std::string("{\"a\":1}\0garbage{", 16), "trailing characters at line 1 column 8"},
        {std::string("[1] \0", 5), "trailing characters at line 1 column 5"},
        {std::string("[1,\0 2]", 7), "expected value at line 1 column 4"},
        {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    };
    // Streaming the input after the check names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.text;
}

// Members of nested containers land in their own container, in order, whatever closes between them.
TEST(RecordJsonRead, NestedContainersKeepTheirMembers) {
    // The inner object repeats the key "b", and containers close in different orders between
    // members, so a member attached to the wrong parent or a dropped duplicate would change the
    // tree.
    auto read = parse_json(R"({"a": [1, [2, {"b": [], "b": {"c": 3}}], 4], "d": {}, "e": [[], [5]]})");
    ASSERT_TRUE(read) << read.error().message();
    // The expected tree is built by hand; inserting "b" twice must keep both entries, as the
    // reader does.
    Value inner = Value::map();
    inner.insert("b", Value::sequence());
    Value c = Value::map();
    c.insert("c", Value::integer(3));
    inner.insert("b", std::move(c));
    Value expected = Value::map();
    expected.insert("a", Value::sequence({Value::integer(1), Value::sequence({Value::integer(2), std::move(inner)}),
                                          Value::integer(4)}));
    expected.insert("d", Value::map());
    expected.insert("e", Value::sequence({Value::sequence(), Value::sequence({Value::integer(5)})}));
    EXPECT_EQ(*read, expected);
}

// A tree far deeper than any reader makes, with containers as map keys and values, is destroyed
// without recursion.
TEST(RecordValue, DeepTreeDestroyedWithoutRecursion) {
    // Each of the million rounds wraps the tree built so far one level deeper, rotating it through
    // three slots: a map key, a map value, and the second item of a sequence.
    Value tree = Value::sequence();
    for (int i = 0; i < 1'000'000; ++i) {
        Value outer = Value::map();
        if (i % 3 == 0) {
            outer.insert(std::move(tree), Value::null());
        } else if (i % 3 == 1) {
            outer.insert(Value::string("k"), std::move(tree));
        } else {
            // Here the empty map made above is replaced, unused, by a sequence holding a number
            // and then the tree.
            outer = Value::sequence();
            outer.push(Value::integer(i));
            outer.push(std::move(tree));
        }
        tree = std::move(outer);
    }
    // Assigning over the root tears down all million levels; a recursive teardown would overflow
    // the stack here, so reaching the check at all is the test.
    tree = Value::null();
    EXPECT_TRUE(tree.is_null());
}

TEST(RecordJsonSyntax, RecursionLimit) {
    // A nesting of exactly kJsonMaxDepth arrays, or of objects each holding the next under "a",
    // must still parse.
    const std::size_t deepest = kJsonMaxDepth;
    std::string ok = std::string(deepest, '[') + std::string(deepest, ']');
    EXPECT_TRUE(parse_json(ok).has_value());
    std::string objects;
    for (std::size_t i = 0; i < deepest; ++i) objects += "{\"a\":";
    objects += '1';
    objects.append(deepest, '}');
    EXPECT_TRUE(parse_json(objects).has_value());

    // One bracket past the limit fails; the expected column 128 ties these messages to the current
    // value of kJsonMaxDepth, so changing the limit means changing them.
    EXPECT_EQ(json_error(std::string(deepest + 1, '[')), "recursion limit exceeded at line 1 column 128");
    // Closing brackets after the point of failure do not change the message, because the reader
    // stops at the first level past the limit.
    EXPECT_EQ(json_error(std::string(deepest + 1, '[') + std::string(deepest + 1, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Far deeper input fails at the same place without exhausting the stack.
    EXPECT_EQ(json_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(RecordJsonReader, NumbersTakeTheNarrowestKind) {
    struct Case {
        std::string text;
        // The kind the reader must choose for the number text.
        Kind kind;
    };
    // Unsigned integer text reads as U64 up to 2^64 - 1, and with a minus sign as I64 down to
    // -2^63; one step past either bound, a fraction, an exponent or "-0" makes it Float.
    const Case cases[] = {
        {"0", Kind::U64},
        {"18446744073709551615", Kind::U64},
        {"-1", Kind::I64},
        {"-9223372036854775808", Kind::I64},
        {"18446744073709551616", Kind::Float},
        {"-9223372036854775809", Kind::Float},
        {"-0", Kind::Float},
        {"1.0", Kind::Float},
        {"1e2", Kind::Float},
    };
    for (const Case& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    // A number read as Float keeps its text exactly, and its double is the nearest value, here
    // exactly 2^64.
    auto wide = parse_json("18446744073709551616");
    EXPECT_EQ(wide->raw_text(), "18446744073709551616");
    EXPECT_EQ(wide->as_double(), 18446744073709551616.0);
    // "-0" stays negative zero rather than being folded into integer 0.
    EXPECT_TRUE(std::signbit(parse_json("-0")->as_double()));
    EXPECT_EQ(parse_json("1e-400")->as_double(), 0.0);  // underflow reads as zero
}

TEST(RecordJsonReader, NodePositions) {
    // Line 2 holds the object; columns count bytes.
    auto v = parse_json("[1,\n {\"k\": \"é\", \"n\": -12.5e1}, [], true]");
    ASSERT_TRUE(v);
    const Value& obj = v->items()[1];
    EXPECT_EQ(v->begin(), (Position{1, 0}));
    EXPECT_EQ(v->end(), (Position{2, 37}));
    EXPECT_EQ(v->items()[0].begin(), (Position{1, 1}));
    EXPECT_EQ(v->items()[0].end(), (Position{1, 2}));
    EXPECT_EQ(obj.begin(), (Position{2, 1}));
    EXPECT_EQ(obj.end(), (Position{2, 26}));
    // For a container position() equals begin(), while for the number checked below it equals
    // end().
    EXPECT_EQ(obj.position(), obj.begin());
    EXPECT_EQ(obj.entries()[0].key.end(), (Position{2, 5}));
    EXPECT_EQ(obj.entries()[0].value.begin(), (Position{2, 7}));
    EXPECT_EQ(obj.entries()[0].value.end(), (Position{2, 11}));  // two bytes for é
    EXPECT_EQ(obj.entries()[1].value.begin(), (Position{2, 18}));
    EXPECT_EQ(obj.entries()[1].value.end(), (Position{2, 25}));
    EXPECT_EQ(obj.entries()[1].value.position(), obj.entries()[1].value.end());
    EXPECT_EQ(v->items()[2].begin(), (Position{2, 28}));
    // The literal true spans bytes 32 to 35, so it ends at 36, one column before the outer array's
    // end of 37.
    EXPECT_EQ(v->items()[3].end(), (Position{2, 36}));
    // A number that ends the text.
    EXPECT_EQ(parse_json(" 42")->end(), (Position{1, 3}));
    EXPECT_EQ(parse_json("42 ")->end(), (Position{1, 2}));
    // Nodes read from JSON are tagged with Source::Json.
    EXPECT_EQ(parse_json("42")->source(), Source::Json);
}

TEST(RecordJsonWriter, RoundTripKeepsOrderAndDuplicates) {
    // Each text is already in the writer's compact form, so an exact match shows the writer keeps
    // entry order and repeated keys, uses the escapes shown while leaving '/' and non-ASCII text
    // as they are, and writes floats as format_json_float does, "1.0" and "-0.0" included.
    const std::string texts[] = {
        R"({"b":1,"a":[true,false,null],"b":2.5,"c":{},"d":[],"a":"x"})",
        R"([{"z":{"y":{"x":[-1,0,18446744073709551615]}}},"",-9223372036854775808])",
        R"({"text":"q\"b\\s\n\r\t\b\f\u0001\u001f/é😀"})",
        R"([1.0,0.1,-0.0,1e16,1.5e-7,0.00001,1.2345678901234568e17])",
    };
    for (const std::string& text : texts) {
        auto v = parse_json(text);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(to_json_string(*v), text);
    }
    // With a repeated key both entries stay, and find() returns the first of them.
    auto dup = parse_json(R"({"a":1,"a":2})");
    ASSERT_EQ(dup->entries().size(), 2u);
    EXPECT_EQ(dup->find("a")->as_u64(), 1u);
}

TEST(RecordJsonWriter, EscapesAndSpecialValues) {
    // A map built in code, holding values JSON cannot express directly, to pin down how the writer
    // renders each.
    Value v = Value::map();
    v.insert("s", Value::string(std::string("a\x7f\x00z", 4)));
    v.insert("nan", Value::floating(std::numeric_limits<double>::quiet_NaN()));
    v.insert("inf", Value::floating(-std::numeric_limits<double>::infinity()));
    v.insert(Value::integer(7), Value::bytes({1, 255}));
    v.insert("u128", Value::from_u128(~static_cast<U128>(0)));
    // The most negative 128-bit value is built as -(2^127 - 1) - 1, since 2^127 itself does not
    // fit in I128.
    v.insert("i128", Value::from_i128(static_cast<I128>(~static_cast<U128>(0) >> 1) * -1 - 1));
    EXPECT_EQ(to_json_string(v),
              "{\"s\":\"a\x7f\\u0000z\",\"nan\":null,\"inf\":null,\"7\":[1,255],"
              "\"u128\":340282366920938463463374607431768211455,"
              "\"i128\":-170141183460469231731687303715884105728}");
}

// The writer stops where the reader does, byte strings (written as arrays) counting as a level.
TEST(RecordJsonWriter, StopsAtTheReadersDepthLimit) {
    // Wraps innermost in the given number of one-item sequences.
    auto nested = [](std::size_t levels, Value innermost) {
        Value v = std::move(innermost);
        for (std::size_t i = 0; i < levels; ++i) v = Value::sequence({std::move(v)});
        return v;
    };
    const std::size_t deepest = kJsonMaxDepth;
    // The deepest trees that must write and read back: kJsonMaxDepth arrays around an integer, or
    // one level fewer around a byte string, whose own array adds the last level.
    for (const Value& ok : {nested(deepest, Value::integer(1)), nested(deepest - 1, Value::bytes({1, 2}))}) {
        for (const std::string& text : {to_json_string(ok), to_json_pretty(ok)}) {
            auto back = parse_json(text);
            ASSERT_TRUE(back) << back.error().message();
        }
    }
    // A map whose key is kJsonMaxDepth arrays deep is one level too deep in all, the map counting
    // as a level.
    Value in_key = Value::map();
    in_key.insert(nested(deepest, Value::integer(1)), Value::null());
    // Each tree is at least one level past the limit: arrays around an integer, a byte string or
    // an empty map at the bottom, a tree twenty times the limit, and the deep key.
    for (const Value& deeper : {nested(deepest + 1, Value::integer(1)), nested(deepest, Value::bytes({})),
                                nested(deepest, Value::map()), nested(20 * deepest, Value::null()),
                                nested(1, in_key)}) {
        for (bool pretty : {false, true}) {
            // Both writers must throw std::invalid_argument with this message; a write that
            // returns reaches ADD_FAILURE.
            try {
                (void)(pretty ? to_json_pretty(deeper) : to_json_string(deeper));
                ADD_FAILURE() << "written";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "recursion limit exceeded");
            }
        }
    }
}

TEST(RecordJsonWriter, Pretty) {
    auto v = parse_json(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    // Members go on their own lines, indented two spaces per level with ": " after each key; empty
    // containers stay as {} and [], and no newline follows the last brace.
    EXPECT_EQ(to_json_pretty(*v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": []\n"
              "}");
}

TEST(RecordNumberText, JsonFloatLayout) {
    struct Case {
        double x;
        const char* text;
    };
    // The plain form covers the cases from 0.00001 up to 1e15, with ".0" added to whole values;
    // 1e-6 and 1e16 already take the exponent form, which has no '+' sign, no padded exponent and
    // no ".0" on a one-digit mantissa.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {12.34, "12.34"},
        {-2.5, "-2.5"},
        {12340000000.0, "12340000000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1.234e33, "1.234e33"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_json_float(c.x), c.text) << c.text;
}

TEST(RecordNumberText, DisplayFloatAndWideIntegers) {
    // The display form never uses an exponent: 1e20 and 1.5e-7 are written out in full, and NaN
    // and the infinities use these spellings.
    EXPECT_EQ(format_display_float(2.0), "2.0");
    EXPECT_EQ(format_display_float(-1.5), "-1.5");
    EXPECT_EQ(format_display_float(1e20), "100000000000000000000.0");
    EXPECT_EQ(format_display_float(1.5e-7), "0.00000015");
    EXPECT_EQ(format_display_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_display_float(-std::numeric_limits<double>::infinity()), "-inf");

    // The widest unsigned value, and the most negative signed one built without overflowing I128.
    const U128 max = ~static_cast<U128>(0);
    const I128 min = -static_cast<I128>(max >> 1) - 1;
    EXPECT_EQ(to_decimal(max), "340282366920938463463374607431768211455");
    EXPECT_EQ(to_decimal(min), "-170141183460469231731687303715884105728");
    // Parsing accepts the exact bounds and rejects one past each; exponent notation is not
    // accepted as an integer.
    EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), max);
    EXPECT_EQ(parse_u128("340282366920938463463374607431768211456"), std::nullopt);
    EXPECT_EQ(parse_i128("-170141183460469231731687303715884105728"), min);
    EXPECT_EQ(parse_i128("170141183460469231731687303715884105728"), std::nullopt);
    EXPECT_EQ(parse_u128("1e5"), std::nullopt);
}

// The debug form: plain within 1e-4 <= |x| < 1e16 (and for zero), the exponent form outside, with
// the shortest digits that read back in both.
TEST(RecordNumberText, DebugFloatSwitchesToTheExponentFormOutsideItsPlainRange) {
    struct Case {
        double x;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The edge pairs bracket each switch: 1e-4 is plain while the double just below it is not, and
    // 9999999999999998 is plain while 1e16 is not.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {1e-4, "0.0001"},
        {-1e-4, "-0.0001"},
        {9.999999999999999e-5, "9.999999999999999e-5"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {6.207547915016832e-5, "6.207547915016832e-5"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1.2345e20, "-1.2345e20"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_debug_float(c.x), c.text) << c.text;
}

// A tree of any depth is destroyed without recursion (no reader builds one this deep; a program
// may).
TEST(RecordValue, DeepTreesAreDestroyedWithoutExhaustingTheStack) {
    // Each block builds a chain this many levels deep and lets it be destroyed, the first by
    // leaving its scope, the second by assignment.
    constexpr std::size_t kLevels = 200'000;
    {
        Value v = Value::integer(1);
        for (std::size_t i = 0; i < kLevels; ++i) {
            Value outer = Value::sequence();
            outer.push(std::move(v));
            v = std::move(outer);
        }
    }
    {
        Value v = Value::null();
        for (std::size_t i = 0; i < kLevels; ++i) {
            Value m = Value::map();
            // The deep chain always sits in the value, while every third key is itself a small
            // sequence, so teardown also meets containers held as keys.
            m.insert(i % 3 == 0 ? Value::sequence({Value::string("k")}) : Value::string("k"), std::move(v));
            v = std::move(m);
        }
        v = Value::integer(2);  // the old tree goes by assignment
        EXPECT_EQ(v.as_u64(), 2u);
    }
    // Wide and shallow trees keep their values through copies and moves.
    Value wide = Value::sequence();
    for (int i = 0; i < 1000; ++i) wide.push(Value::sequence({Value::integer(i), Value::map()}));
    // The copy must be independent: after the original is moved from, it still equals the moved-to
    // value item by item.
    Value copy = wide;
    Value moved = std::move(wide);
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(moved.items()[999].items()[0].as_u64(), 999u);
}

