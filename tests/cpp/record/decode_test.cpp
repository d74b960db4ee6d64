// Decoders: one decoder per type serves JSON and YAML alike; the error texts and their positions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record/json.hpp"
#include "record/number_text.hpp"
#include "record/read.hpp"

using namespace kelvara::record;

namespace {

struct Wallet {
    std::string owner;
    // Decoded as u32, so negative, fractional or string input is rejected; the error table's
    // Wallet rows show the string "x" failing with "expected u32".
    std::uint32_t balance = 0;
    // Both an absent key and an explicit null leave this empty, as the first
    // SameRecordsFromJsonAndYaml case checks.
    std::optional<std::string> label;
    // Filled through defaulted(), so a missing key keeps true; only an explicit value changes it,
    // as the full record with "active":false shows.
    bool active = true;

    // The order of calls on the reader sets each field's position, so owner is 0, balance 1, label
    // 2 and active 3. That order is why the sequence ["ann",5,null] and the YAML keys 1 and 0 fill
    // the same fields as named keys. read() runs the decode and throws ReadError on failure, which
    // error_of catches. Keys not listed, such as "extra", are skipped here because deny_unknown is
    // not called.
    static Wallet from_value(const Value& node) {
        Wallet w;
        // The name given here becomes the expectation text in messages, e.g. "expected struct
        // Wallet with 4 elements" when a sequence has only one item.
        RecordReader(node, "struct Wallet")
            .required("owner", w.owner)
            .required("balance", w.balance)
            .optional("label", w.label)
            .defaulted("active", w.active)
            .read();
        return w;
    }
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// A free overload taking Tag<Point> is a second hook besides Wallet's static member;
// decode<Point>, used by reader<Point>(), reaches it.
Point from_value(const Value& node, Tag<Point>) {
    Point p;
    // deny_unknown turns any key other than x or y into an error that lists the known fields, e.g.
    // "unknown field `z`, expected `x` or `y`".
    RecordReader(node, "struct Point").deny_unknown().required("x", p.x).required("y", p.y).read();
    return p;
}

struct Circle {
    double radius;
};
struct Square {
    std::uint32_t side;
};
struct Empty {};
using Shape = std::variant<Circle, Square, Empty>;

// Index i here must name alternative i of Shape and case i in read_shape. The same order appears
// in the "expected one of `Circle`, `Square`, `Empty`" message.
constexpr std::string_view kShapes[] = {"Circle", "Square", "Empty"};

// read_variant picks the variant by name, then the matching case consumes its content with the
// accessor for its kind. Three inputs are accepted: a bare string (unit form), a single-key map,
// or a YAML tag such as !Square. If the accessor does not fit the content, that case raises the
// error: for example, a bare "Circle" fails in newtype with "expected newtype variant".
Shape read_shape(const Value& node) {
    // A map with zero keys, or with more than one, is refused; with extra keys the error sits at
    // the second key. A name missing from kShapes gives "unknown variant". Any other kind, such as
    // a sequence, is reported against "enum Shape".
    Variant v = read_variant(node, "enum Shape", kShapes);
    switch (v.index) {
        // Content is required here; the payload is decoded as a double, so {"Circle":2.5} gives
        // radius 2.5.
        case 0: return Circle{v.newtype<double>()};
        case 1: {
            Square s{};
            // The content must be a record. A bare integer such as {"Square":5} fails against
            // "struct variant Shape::Square", and {} fails with "missing field `side`".
            v.record("struct variant Shape::Square").required("side", s.side).read();
            return s;
        }
        // This branch serves index 2, Empty. unit() accepts a bare "Empty" or {"Empty":null}, but
        // {"Empty":1} fails with "expected unit".
        default: v.unit(); return Empty{};
    }
}

using StringOrNumber = std::variant<std::string, std::uint64_t>;

// untagged tries each lambda in the order given and returns the first that does not throw. If
// every attempt fails, the single message "data did not match any variant of untagged enum
// StringOrNumber" replaces the separate errors. Because string comes first, JSON "5" stays a
// string. A YAML plain 5 fails the string attempt and lands on u64. Input such as -5 or 1.5 fails
// both.
StringOrNumber read_string_or_number(const Value& node) {
    return untagged<StringOrNumber>(
        node, "StringOrNumber", [](const Value& v) { return StringOrNumber(decode<std::string>(v)); },
        [](const Value& v) { return StringOrNumber(decode<std::uint64_t>(v)); });
}

// No from_value is given here; decoding goes through the Decoder specialization below.
struct Address {
    std::string text;
};

// The decoded value is dropped so that readers for different T share one callback type and fit the
// same table field.
template <class T>
std::function<void(const Value&)> reader() {
    return [](const Value& v) { (void)decode<T>(v); };
}

// Folds parsing and reading into one comparable string. A parse failure is prefixed "syntax: ", a
// ReadError gives its full message with position, and success gives "accepted". Exceptions of
// other types are not caught here.
std::string error_of(const std::expected<Value, ReadError>& tree, const std::function<void(const Value&)>& read) {
    if (!tree) return "syntax: " + tree.error().message();
    try {
        read(*tree);
    } catch (const ReadError& e) {
        return e.message();
    }
    return "accepted";
}

}  // namespace

// A Decoder specialization lets a type decode without a from_value; std::map<std::string, Address>
// uses it for each value.
template <>
struct kelvara::record::Decoder<Address> {
    static Address decode(const Value& v) {
        // Non-strings fail against the expectation "an address".
        const std::string& s = read_string(v, "an address");
        if (!s.starts_with("0x")) throw ReadError::custom("bad address " + s);
        // unplaced() marks the error so that no position is added; "0x123" has five characters, so
        // it fails here with no "at line" suffix, while a four-character "0x12" would pass.
        if (s.size() != 4) throw std::move(ReadError::custom("address of the wrong length").unplaced());
        return Address{s};
    }
};

// Each row runs one reader over a JSON text and an equivalent YAML text. The positions follow
// different rules: JSON ones mostly point just past the offending token, so "256" reports column
// 3. YAML ones point at where the node starts, usually column 1. Some rows expect different
// wording per format, such as a long sequence giving "trailing characters" in JSON but "invalid
// length 5" in YAML.
TEST(RecordDecode, ErrorTextsOnJsonAndYaml) {
    struct Case {
        const char* what;
        std::function<void(const Value&)> read;
        const char* json;
        const char* json_error;
        const char* yaml;  // nullptr: no YAML row
        const char* yaml_error;
    };
    // Rows are checked independently, so their order only affects the order of failure reports.
    const Case cases[] = {
        {"string as u32",
         reader<std::uint32_t>(),
         "\"abc\"", "invalid type: string \"abc\", expected u32 at line 1 column 5",
         "\n  abc", "invalid type: string \"abc\", expected u32 at line 2 column 3"},
        {"map as a fixed-length sequence",
         [](const Value& v) { SeqReader(v, "a tuple of size 2", 2).finish(); },
         "{\"a\":1}", "invalid type: map, expected a tuple of size 2 at line 1 column 0",
         "{a: 1}", "invalid type: map, expected a tuple of size 2 at line 1 column 1"},
        {"sequence as u32",
         reader<std::uint32_t>(),
         "[]", "invalid type: sequence, expected u32 at line 1 column 0",
         "[]", "invalid type: sequence, expected u32 at line 1 column 1"},
        {"map as u32",
         reader<std::uint32_t>(),
         " {\"a\":1}", "invalid type: map, expected u32 at line 1 column 1",
         "a: 1", "invalid type: map, expected u32 at line 1 column 1"},
        {"u8 overflow",
         reader<std::uint8_t>(),
         "256", "invalid value: integer `256`, expected u8 at line 1 column 3",
         "256", "invalid value: integer `256`, expected u8 at line 1 column 1"},
        {"negative u32",
         reader<std::uint32_t>(),
         "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
         "-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {"float as u32",
         reader<std::uint32_t>(),
         "1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
         "1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
        {"i8 underflow",
         reader<std::int8_t>(),
         "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4",
         "-129", "invalid value: integer `-129`, expected i8 at line 1 column 1"},
        {"i64 overflow",
         reader<std::int64_t>(),
         "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
         nullptr, nullptr},
        {"wide integer as u64",
         reader<std::uint64_t>(),
         "18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20",
         "18446744073709551616",
         "invalid value: integer `18446744073709551616` as u128, expected u64 at line 1 column 1"},
        {"null as f64",
         reader<double>(),
         "null", "invalid type: unit value, expected f64 at line 1 column 4",
         "~", "invalid type: unit value, expected f64 at line 1 column 1"},
        {"integer as bool",
         reader<bool>(),
         "1", "invalid type: integer `1`, expected a boolean at line 1 column 1",
         "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"bool as string",
         reader<std::string>(),
         "true", "invalid type: boolean `true`, expected a string at line 1 column 4",
         "true", "invalid type: boolean `true`, expected a string at line 1 column 1"},
        {"integral float as string",
         reader<std::string>(),
         "2.0", "invalid type: floating point `2.0`, expected a string at line 1 column 3",
         "2.0", "invalid type: floating point `2.0`, expected a string at line 1 column 1"},
        {"map as sequence",
         reader<std::vector<std::uint32_t>>(),
         "{}", "invalid type: map, expected a sequence at line 1 column 0",
         "{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"bad element",
         reader<std::vector<std::uint32_t>>(),
         "[1,\"x\"]", "invalid type: string \"x\", expected u32 at line 1 column 6",
         "[1, x]", "invalid type: string \"x\", expected u32 at line 1 column 5"},
        {"missing field",
         reader<Wallet>(),
         "{}", "missing field `owner` at line 1 column 2",
         "{}", "missing field `owner` at line 1 column 1"},
        {"missing second field",
         reader<Wallet>(),
         "{\n\"owner\": \"a\"\n}", "missing field `balance` at line 3 column 1",
         "\nowner: a\n", "missing field `balance` at line 2 column 1"},
        {"duplicate field",
         reader<Wallet>(),
         "{\"owner\":\"a\",\"owner\":\"b\",\"balance\":1}", "duplicate field `owner` at line 1 column 20",
         "owner: a\nowner: b\nbalance: 1", "duplicate field `owner` at line 2 column 1"},
        {"errors in document order",
         reader<Wallet>(),
         "{\"balance\":\"x\",\"owner\":\"a\",\"owner\":1}",
         "invalid type: string \"x\", expected u32 at line 1 column 14",
         "balance: x\nowner: a\nowner: 1", "invalid type: string \"x\", expected u32 at line 1 column 10"},
        {"short sequence",
         reader<Wallet>(),
         "[\"a\"]", "invalid length 1, expected struct Wallet with 4 elements at line 1 column 5",
         "[a]", "invalid length 1, expected struct Wallet with 4 elements at line 1 column 1"},
        {"long sequence",
         reader<Wallet>(),
         "[\"a\",1,null,true,5]", "trailing characters at line 1 column 18",
         "[a, 1, null, true, 5]", "invalid length 5, expected sequence of 4 elements at line 1 column 1"},
        {"record of wrong kind",
         reader<Wallet>(),
         "5", "invalid type: integer `5`, expected struct Wallet at line 1 column 1",
         "'x'", "invalid type: string \"x\", expected struct Wallet at line 1 column 1"},
        {"key that is no identifier",
         reader<Wallet>(),
         "{\"owner\":\"a\"}", "missing field `balance` at line 1 column 13",
         "{owner: a, [1]: 2}", "invalid type: sequence, expected field identifier at line 1 column 12"},
        {"unknown field denied",
         reader<Point>(),
         "{\"x\":1,\"z\":2}", "unknown field `z`, expected `x` or `y` at line 1 column 10",
         "x: 1\nz: 2", "unknown field `z`, expected `x` or `y` at line 2 column 1"},
        {"field index out of range",
         reader<Point>(),
         "{\"1\":2}", "unknown field `1`, expected `x` or `y` at line 1 column 4",
         "5: 1", "invalid value: integer `5`, expected field index 0 <= i < 2 at line 1 column 1"},
        {"bare name of a newtype variant",
         read_shape,
         "\"Circle\"", "invalid type: unit variant, expected newtype variant at line 1 column 8",
         "Circle", "invalid type: unit variant, expected newtype variant at line 1 column 1"},
        {"unknown variant",
         read_shape,
         "\"Hexagon\"", "unknown variant `Hexagon`, expected one of `Circle`, `Square`, `Empty` at line 1 column 9",
         "Hexagon: 1", "unknown variant `Hexagon`, expected one of `Circle`, `Square`, `Empty` at line 1 column 1"},
        {"variant map with two keys: at the second key",
         read_shape,
         "{\"Circle\":1,\"Empty\":null}", "invalid value: map, expected map with a single key at line 1 column 19",
         "{Circle: 1, Empty: ~}", "invalid value: map, expected map with a single key at line 1 column 13"},
        {"variant map with three keys, over lines",
         read_shape,
         "{\n  \"Circle\": 1,\n  \"Empty\": null,\n  \"Square\": {}\n}",
         "invalid value: map, expected map with a single key at line 3 column 9",
         "Circle: 1\nEmpty: ~\nSquare: {}", "invalid value: map, expected map with a single key at line 2 column 1"},
        {"variant map without keys",
         read_shape,
         " {}", "invalid value: map, expected map with a single key at line 1 column 3",
         "{}", "invalid value: map, expected map with a single key at line 1 column 1"},
        {"variant of wrong kind",
         read_shape,
         "[1]", "invalid type: sequence, expected enum Shape at line 1 column 0",
         "- 1", "invalid type: sequence, expected enum Shape at line 1 column 1"},
        {"struct variant content",
         read_shape,
         "{\"Square\":5}", "invalid type: integer `5`, expected struct variant Shape::Square at line 1 column 11",
         "Square: 5", "invalid type: integer `5`, expected struct variant Shape::Square at line 1 column 9"},
        {"unit variant with content",
         read_shape,
         "{\"Empty\":1}", "invalid type: integer `1`, expected unit at line 1 column 10",
         "!Square {side: x}", "invalid type: string \"x\", expected u32 at line 1 column 16"},
        {"variant key of wrong kind",
         read_shape,
         "{\"Square\":{}}", "missing field `side` at line 1 column 12",
         "{1: 2}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {"untagged scalar",
         read_string_or_number,
         "1.5", "data did not match any variant of untagged enum StringOrNumber at line 1 column 3",
         "-5", "data did not match any variant of untagged enum StringOrNumber at line 1 column 1"},
        {"untagged container",
         read_string_or_number,
         "{\"a\":1}", "data did not match any variant of untagged enum StringOrNumber at line 1 column 7",
         "[]", "data did not match any variant of untagged enum StringOrNumber at line 1 column 1"},
        {"newtype of wrong kind",
         [](const Value& v) { newtype<std::uint64_t>(v, "tuple struct BlockNumber"); },
         "\"x\"", "invalid type: string \"x\", expected tuple struct BlockNumber at line 1 column 3",
         "[1]", "invalid type: sequence, expected tuple struct BlockNumber at line 1 column 1"},
        {"newtype value out of range",
         [](const Value& v) { newtype<std::uint64_t>(v, "tuple struct BlockNumber"); },
         "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2",
         nullptr, nullptr},
        {"short tuple",
         reader<std::pair<std::uint32_t, std::string>>(),
         "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3",
         "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 1"},
        {"long tuple",
         reader<std::pair<std::uint32_t, std::string>>(),
         "[1,\"a\",3]", "trailing characters at line 1 column 8",
         "[1, a, 3]", "invalid length 3, expected sequence of 2 elements at line 1 column 1"},
        {"tuple of wrong kind",
         reader<std::tuple<bool>>(),
         "true", "invalid type: boolean `true`, expected a tuple of size 1 at line 1 column 4",
         nullptr, nullptr},
        {"custom error at the value",
         reader<std::map<std::string, Address>>(),
         "{\"a\":\"zz\"}", "bad address zz at line 1 column 9",
         "a: zz", "bad address zz at line 1 column 4"},
        {"custom error without position",
         reader<std::map<std::string, Address>>(),
         "{\"a\":\"0x123\"}", "address of the wrong length",
         "a: '0x123'", "address of the wrong length"},
    };
    // JSON is checked on every row, YAML only when a YAML text is present. The streamed case name
    // and format identify which row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(parse_json(c.json), c.read), c.json_error) << c.what << " (JSON)";
        if (c.yaml) {
            EXPECT_EQ(error_of(parse_yaml(c.yaml), c.read), c.yaml_error) << c.what << " (YAML)";
        }
    }
}

// Three encodings must yield the same Wallet. The first is named keys, including an unknown
// "extra" that is skipped and a null label. The second is a positional sequence of three items,
// leaving active defaulted. The third uses YAML integer keys as field indices.
TEST(RecordDecode, SameRecordsFromJsonAndYaml) {
    struct Case {
        const char* json;
        const char* yaml;
    };
    const Case cases[] = {
        {R"({"owner":"ann","balance":5,"extra":[1,{"x":2}],"label":null})",
         "owner: ann\nbalance: 5\nextra: [1, {x: 2}]\nlabel:\n"},
        {R"(["ann",5,null])", "- ann\n- 5\n- ~\n"},
        {R"({"balance":5,"owner":"ann"})", "1: 5\n0: ann\n"},
    };
    for (const Case& c : cases) {
        // read_json and read_yaml both return expected-style results; the loop asserts success
        // before comparing each field.
        for (auto w : {read_json<Wallet>(c.json), read_yaml<Wallet>(c.yaml)}) {
            ASSERT_TRUE(w) << w.error().message();
            EXPECT_EQ(w->owner, "ann");
            EXPECT_EQ(w->balance, 5u);
            EXPECT_EQ(w->label, std::nullopt);
            EXPECT_TRUE(w->active);
        }
    }
    // All four fields given: label is set and the default for active is overridden.
    auto full = read_json<Wallet>(R"({"owner":"a","balance":1,"label":"main","active":false})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->label, "main");
    EXPECT_FALSE(full->active);

    // Each format gives the same four shapes in one array: a newtype via a single-key map, a
    // struct variant via a map or a YAML !Square tag, a bare unit name, and a unit name mapped to
    // null.
    for (auto tree : {parse_json(R"([{"Circle":2.5},{"Square":{"side":3}},"Empty",{"Empty":null}])"),
                      parse_yaml("- Circle: 2.5\n- !Square {side: 3}\n- Empty\n- Empty:\n")}) {
        ASSERT_TRUE(tree);
        // Decoding to std::vector<Value> keeps each element as a tree, so read_shape can be
        // applied to them one by one.
        auto shapes = decode<std::vector<Value>>(*tree);
        EXPECT_EQ(std::get<Circle>(read_shape(shapes[0])).radius, 2.5);
        EXPECT_EQ(std::get<Square>(read_shape(shapes[1])).side, 3u);
        EXPECT_TRUE(std::holds_alternative<Empty>(read_shape(shapes[2])));
        EXPECT_TRUE(std::holds_alternative<Empty>(read_shape(shapes[3])));
    }
    EXPECT_EQ(std::get<std::string>(read_string_or_number(*parse_json("\"5\""))), "5");
    EXPECT_EQ(std::get<std::uint64_t>(read_string_or_number(*parse_yaml("5"))), 5u);
    // A JSON integer is accepted where a float is expected.
    EXPECT_EQ(*read_json<float>("1"), 1.0f);
    // YAML ~ reads as an empty optional rather than an error.
    EXPECT_EQ(*read_yaml<std::optional<int>>("~"), std::nullopt);
}

// 128-bit integers must read exactly from both formats at their extremes and round-trip through
// writing.
TEST(RecordDecode, WideIntegers) {
    // Complementing zero sets every bit, giving 2^128 - 1.
    const U128 u128_max = ~static_cast<U128>(0);
    // The minimum is built as -(2^127 - 1) - 1 because 2^127 itself does not fit in I128, so it
    // cannot be negated directly.
    const I128 i128_min = -static_cast<I128>(u128_max >> 1) - 1;
    EXPECT_EQ(*read_json<U128>("340282366920938463463374607431768211455"), u128_max);
    EXPECT_EQ(*read_yaml<U128>("340282366920938463463374607431768211455"), u128_max);
    EXPECT_EQ(*read_json<I128>("-170141183460469231731687303715884105728"), i128_min);
    EXPECT_EQ(*read_yaml<I128>("-170141183460469231731687303715884105728"), i128_min);
    EXPECT_EQ(*read_json<U128>("7"), 7u);
    EXPECT_EQ(*read_json<I128>("-7"), -7);

    // One more than u128 max is refused by the JSON parser itself. The column is 39, the end of
    // the 39-digit text.
    EXPECT_EQ(read_json<U128>("340282366920938463463374607431768211456").error().message(),
              "number out of range at line 1 column 39");
    EXPECT_EQ(read_json<U128>("-1").error().message(), "invalid value: integer `-1`, expected u128 at line 1 column 2");
    EXPECT_EQ(read_json<U128>("1.5").error().message(),
              "invalid type: floating point `1.5`, expected u128 at line 1 column 3");
    // An exponent makes a float even when the value is integral; the message shows it expanded
    // with ".0".
    EXPECT_EQ(read_json<U128>("1e30").error().message(),
              "invalid type: floating point `1000000000000000000000000000000.0`, expected u128 at line 1 column 4");

    // Written as bare numbers and read back exactly.
    Value v = Value::sequence({Value::from_u128(u128_max), Value::from_i128(i128_min)});
    std::string text = to_json_string(v);
    EXPECT_EQ(text, "[340282366920938463463374607431768211455,-170141183460469231731687303715884105728]");
    auto back = read_json<std::pair<U128, I128>>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, u128_max);
    EXPECT_EQ(back->second, i128_min);
}

// A JSON integer beyond 64 bits is held as a float keeping its text; written again, the text is
// kept, so a tree read, edited and written still reads as the wide integer.
TEST(RecordDecode, WideIntegerTextsSurviveAWrittenTree) {
    // Every text lies outside the 64-bit ranges. The first three fit in 128 bits and the last does
    // not.
    const char* texts[] = {"200540468640292330000000000000000000000", "340282366920938463463374607431768211455",
                           "-170141183460469231731687303715884105728", "18446744073709551616",
                           "-9223372036854775809", "123456789012345678901234567890123456789012345678901234567890"};
    for (const char* text : texts) {
        auto tree = parse_json(std::string("{\"x\":[") + text + "]}");
        ASSERT_TRUE(tree) << text;
        // Though written as integers, these values parse as Float.
        ASSERT_EQ(tree->find("x")->items()[0].kind(), Kind::Float) << text;
        // The tree is edited before writing. The expected output shows the new key after the
        // existing one and the number text unchanged.
        tree->insert("edited", Value::boolean(true));
        const std::string written = to_json_string(*tree);
        EXPECT_EQ(written, std::string("{\"x\":[") + text + "],\"edited\":true}");
        // The pretty writer must also keep the original digits.
        EXPECT_EQ(to_json_pretty(*tree).find(text) != std::string::npos, true) << text;
    }
    auto u = parse_json("[200540468640292330000000000000000000000,-170141183460469231731687303715884105728]");
    ASSERT_TRUE(u);
    // Writing the parsed tree and reading it again must yield exact 128-bit values rather than
    // rounded floats.
    auto back = read_json<std::pair<U128, I128>>(to_json_string(*u));
    ASSERT_TRUE(back) << back.error().message();
    // Comparing against parse_u128 of the same digits checks that all 39 digits survived.
    EXPECT_EQ(back->first, *parse_u128("200540468640292330000000000000000000000"));
    // Floats and integers that fit keep their own forms.
    for (const char* same : {"[1e39]", "[-0.0]", "[18446744073709551615,-9223372036854775808]", "[1.5e300]"}) {
        // Writing must reproduce each text exactly: an exponent form, negative zero, and the
        // 64-bit extremes.
        EXPECT_EQ(to_json_string(*parse_json(same)), same);
    }
}

// A YAML input with no node still reads, but errors then carry no position.
TEST(RecordDecode, EmptyYamlDocument) {
    // The empty document reaches Wallet's reader and fails on its first required field, with no
    // position to report.
    EXPECT_EQ(read_yaml<Wallet>("").error().message(), "missing field `owner`");
    // A second document is refused once the first has been read; a first that does not read shows its error.
    EXPECT_EQ(read_yaml<std::uint32_t>("1\n---\n2").error().message(),
              "deserializing from YAML containing more than one document is not supported");
    // The first document is decoded before the extra one is noticed, so its own error wins.
    EXPECT_EQ(read_yaml<std::uint32_t>("x\n---\n2").error().message(),
              "invalid type: string \"x\", expected u32 at line 1 column 1");
    // A comment-only document gives an absent value that u32 refuses; std::optional accepts the
    // same input as empty on the next line.
    EXPECT_EQ(read_yaml<std::uint32_t>("# nothing").error().message(), "invalid type: Option value, expected u32");
    EXPECT_EQ(*read_yaml<std::optional<std::uint32_t>>(""), std::nullopt);
}

// Options that change how RecordReader treats input: collecting unknown keys, refusing the
// sequence form, and reading detached trees.
TEST(RecordDecode, RecordOptions) {
    auto tree = parse_json(R"({"x":1,"q":true,"y":2,"r":null})");
    // keep_unknown fills this with the entries matching no field; the test expects them in
    // document order, q before r.
    std::vector<const MapEntry*> unknown;
    Point p;
    RecordReader(*tree, "struct Point").keep_unknown(unknown).required("x", p.x).required("y", p.y).read();
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0]->key.as_string(), "q");
    EXPECT_EQ(unknown[1]->key.as_string(), "r");

    auto seq = parse_json("[1,2]");
    EXPECT_EQ(error_of(seq,
                       [&](const Value& v) {
                           // map_only refuses the positional sequence form that a plain record
                           // reader would accept.
                           RecordReader(v, "struct Point").map_only().required("x", p.x).required("y", p.y).read();
                       }),
              "invalid type: sequence, expected struct Point at line 1 column 0");

    // A tree detached from its text reads with tree rules and reports no position.
    Value detached = *parse_json(R"(["a",1,null,true,5])");
    // After detach() the errors use tree wording ("expected 4 elements in sequence" instead of
    // "struct Wallet with 4 elements") and carry no position.
    detached.detach();
    EXPECT_EQ(try_decode<Wallet>(detached).error().message(), "invalid length 5, expected 4 elements in sequence");
    Value one = *parse_json("[1,2]");
    one.detach();
    // The wording uses the singular "element" when one is expected.
    EXPECT_EQ(try_decode<std::tuple<int>>(one).error().message(), "invalid length 2, expected 1 element in sequence");
    // A value built directly with Value::integer also has no position, so the message has no
    // suffix.
    EXPECT_EQ(try_decode<std::uint8_t>(Value::integer(300)).error().message(),
              "invalid value: integer `300`, expected u8");
}

TEST(RecordDecode, TextBytesAndUnit) {
    // A YAML plain scalar can be read as the text it was written as; a JSON number cannot.
    EXPECT_EQ(read_text(*parse_yaml("1.0")), "1.0");
    EXPECT_EQ(read_text(*parse_yaml("1.0.0")), "1.0.0");
    EXPECT_EQ(read_text(*parse_yaml("'1.0'")), "1.0");
    // A JSON number is not text; the second argument replaces the expectation label in the
    // message.
    EXPECT_EQ(error_of(parse_json("1.0"), [](const Value& v) { read_text(v, "variant identifier"); }),
              "invalid type: floating point `1.0`, expected variant identifier at line 1 column 3");
    // Without a label the expectation reads "a string".
    EXPECT_EQ(error_of(parse_yaml("~"), [](const Value& v) { read_text(v); }),
              "invalid type: unit value, expected a string at line 1 column 1");

    // read_bytes accepts an array of u8 values, a JSON string's characters, and a YAML !!binary
    // scalar.
    EXPECT_EQ(read_bytes(*parse_json("[1,255]")), (Value::Bytes{1, 255}));
    EXPECT_EQ(read_bytes(*parse_json("\"ab\"")), (Value::Bytes{'a', 'b'}));
    EXPECT_EQ(read_bytes(*parse_yaml("!!binary AQL/")), (Value::Bytes{1, 2, 255}));
    // An element above 255 is reported at that element, column 6 here, against "u8".
    EXPECT_EQ(error_of(parse_json("[1,256]"), [](const Value& v) { read_bytes(v); }),
              "invalid value: integer `256`, expected u8 at line 1 column 6");
    EXPECT_EQ(error_of(parse_json("1"), [](const Value& v) { read_bytes(v); }),
              "invalid type: integer `1`, expected a byte array at line 1 column 1");
    // read_unit refuses a sequence and accepts YAML ~.
    EXPECT_EQ(error_of(parse_json(" []"), [](const Value& v) { read_unit(v); }),
              "invalid type: sequence, expected unit at line 1 column 1");
    EXPECT_NO_THROW(read_unit(*parse_yaml("~")));
}

// The wording of each ReadError factory. Field and variant lists change phrasing with their size:
// none, one, two with "or", and three or more with "one of".
TEST(RecordReadError, StandardTexts) {
    using L = std::initializer_list<std::string_view>;
    struct Case {
        ReadError error;
        const char* text;
    };
    const Case cases[] = {
        {ReadError::unknown_field("x", L{}), "unknown field `x`, there are no fields"},
        {ReadError::unknown_field("x", L{"a"}), "unknown field `x`, expected `a`"},
        {ReadError::unknown_field("x", L{"a", "b"}), "unknown field `x`, expected `a` or `b`"},
        {ReadError::unknown_field("x", L{"a", "b", "c"}), "unknown field `x`, expected one of `a`, `b`, `c`"},
        {ReadError::unknown_variant("x", L{}), "unknown variant `x`, there are no variants"},
        {ReadError::unknown_variant("x", L{"A"}), "unknown variant `x`, expected `A`"},
        {ReadError::unknown_variant("x", L{"A", "B"}), "unknown variant `x`, expected `A` or `B`"},
        {ReadError::invalid_length(2, with_elements("struct Wallet", 6)),
         "invalid length 2, expected struct Wallet with 6 elements"},
        {ReadError::invalid_length(0, with_elements("tuple struct BlockNumber", 1)),
         "invalid length 0, expected tuple struct BlockNumber with 1 element"},
        {ReadError::invalid_type(Unexpected::string("q\"b\\s\n\t\r\x01é"), "u8"),
         "invalid type: string \"q\\\"b\\\\s\\n\\t\\r\\u{1}é\", expected u8"},
        {ReadError::invalid_type(Unexpected::boolean(false), "a string"),
         "invalid type: boolean `false`, expected a string"},
        {ReadError::invalid_type(Unexpected::bytes(), "a string"), "invalid type: byte array, expected a string"},
        {ReadError::invalid_type(Unexpected::struct_variant(), "unit"), "invalid type: struct variant, expected unit"},
        {ReadError::invalid_type(Unexpected::floating(-0.0), "u8"), "invalid type: floating point `-0.0`, expected u8"},
        {ReadError::invalid_value(Unexpected::map(), "map with a single key"),
         "invalid value: map, expected map with a single key"},
        {ReadError::untagged("UserOrRaw"), "data did not match any variant of untagged enum UserOrRaw"},
        {ReadError::custom("Encounter metric symbol `x` multiple times"), "Encounter metric symbol `x` multiple times"},
    };
    // what() must return the same text as message().
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }

    ReadError e = ReadError::missing_field("a");
    // place() appends " at line L column C" to message(); the position given first is the one
    // kept.
    e.place(Position{3, 7});
    e.place(Position{9, 9});  // the first position decided stays
    EXPECT_EQ(e.message(), "missing field `a` at line 3 column 7");
    // text() gives the bare wording without the position that message() includes.
    EXPECT_EQ(e.text(), "missing field `a`");
    EXPECT_EQ(e.without_position().message(), "missing field `a`");
    // The category stays queryable after placement, independent of the text.
    EXPECT_EQ(e.category(), ReadError::Category::MissingField);
}
