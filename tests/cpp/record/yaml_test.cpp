// YAML front end: scalar resolution, positions, aliases and the reader's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/json.hpp"
#include "record/yaml.hpp"

using namespace kelvara::record;

namespace {

std::string yaml_error(std::string_view text) {
    auto v = parse_yaml(text);
    return v ? "accepted: " + to_json_string(*v) : v.error().message();
}

}  // namespace

TEST(RecordYamlReader, PlainScalarsFollowTheCoreSchema) {
    struct Case {
        const char* scalar;
        Kind kind;
        const char* json;  // the value as compact JSON
    };
    const Case cases[] = {
        {"~", Kind::Null, "null"},
        {"null", Kind::Null, "null"},
        {"NULL", Kind::Null, "null"},
        {"nULL", Kind::String, "\"nULL\""},
        {"true", Kind::Bool, "true"},
        {"False", Kind::Bool, "false"},
        {"yes", Kind::String, "\"yes\""},
        {"12", Kind::U64, "12"},
        {"+5", Kind::U64, "5"},
        {"-12", Kind::I64, "-12"},
        {"0x1F", Kind::U64, "31"},
        {"0o17", Kind::U64, "15"},
        {"0b101", Kind::String, "\"0b101\""},
        {"1_000", Kind::String, "\"1_000\""},
        {"18446744073709551616", Kind::U128, "18446744073709551616"},
        {"-170141183460469231731687303715884105728", Kind::I128, "-170141183460469231731687303715884105728"},
        // Beyond 128 bits: a float keeping its text, which is what gets written.
        {"340282366920938463463374607431768211456", Kind::Float, "340282366920938463463374607431768211456"},
        // Beyond every double (1e309): infinite, written as null like any infinite float.
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
         Kind::Float, "null"},
        {"1.5", Kind::Float, "1.5"},
        {"1.", Kind::Float, "1.0"},
        {".5", Kind::Float, "0.5"},
        {"-1e3", Kind::Float, "-1000.0"},
        {"1e400", Kind::Float, "null"},
        {"1.0.0", Kind::String, "\"1.0.0\""},
        {"abc def", Kind::String, "\"abc def\""},
    };
    for (const Case& c : cases) {
        auto v = parse_yaml(std::string("v: ") + c.scalar);
        ASSERT_TRUE(v) << c.scalar << ": " << v.error().message();
        const Value& value = v->entries()[0].value;
        EXPECT_EQ(value.kind(), c.kind) << c.scalar;
        EXPECT_EQ(to_json_string(value), c.json) << c.scalar;
        if (value.kind() != Kind::Null) {
            EXPECT_EQ(value.raw_text(), c.scalar);
        }
    }
    auto special = parse_yaml("- .inf\n- -.Inf\n- .NaN\n- '12'\n- \"true\"\n- |\n  text\n");
    ASSERT_TRUE(special) << special.error().message();
    const auto& items = special->items();
    EXPECT_EQ(items[0].as_double(), INFINITY);
    EXPECT_EQ(items[1].as_double(), -INFINITY);
    EXPECT_TRUE(std::isnan(items[2].as_double()));
    EXPECT_EQ(items[3].as_string(), "12");
    EXPECT_FALSE(items[3].is_plain_scalar());
    EXPECT_EQ(items[4].as_string(), "true");
    EXPECT_EQ(items[5].as_string(), "text\n");
    EXPECT_TRUE(parse_yaml("a:")->entries()[0].value.is_null());
}

TEST(RecordYamlReader, StructureTagsAndPositions) {
    auto v = parse_yaml("b: 1\na:\n  - x\n  - {k: v}\nb: !!str 2\nc: !Circle 1.5\nd: !!binary AQL/\n");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(to_json_string(*v), R"({"b":1,"a":["x",{"k":"v"}],"b":"2","c":{"Circle":1.5},"d":[1,2,255]})");
    EXPECT_EQ(v->source(), Source::Yaml);
    EXPECT_EQ(v->begin(), (Position{1, 1}));
    const Value& seq = v->entries()[1].value;
    EXPECT_EQ(seq.begin(), (Position{3, 3}));
    EXPECT_EQ(seq.items()[1].begin(), (Position{4, 5}));
    EXPECT_EQ(seq.items()[1].entries()[0].value.end(), (Position{4, 9}));
    EXPECT_EQ(v->entries()[2].key.begin(), (Position{5, 1}));
}

// A text is UTF-8 like every other reader's: the first byte that breaks it is refused where it
// stands (in a comment too); a tag's escape must spell UTF-8 as well.
// `!!binary` content is base64 before the decoder sees it, refused where the scalar stands.
TEST(RecordYamlReader, RefusesInvalidUtf8AndBadBase64) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"a: \xff", "invalid unicode code point at line 1 column 4"},
        {"\xff: 1", "invalid unicode code point at line 1 column 1"},
        {"a: [x, \"\xc3\x28\"]", "invalid unicode code point at line 1 column 9"},
        {"a: \xed\xa0\x80", "invalid unicode code point at line 1 column 4"},  // a surrogate
        {"a: !T\xe9 1", "invalid unicode code point at line 1 column 6"},      // a tag naming a variant
        {"a: !T%E9 1", "did not find URI escaped octet at line 1 column 9"},  // a tag's escape
        {"a: 1 # \xe9", "invalid unicode code point at line 1 column 8"},     // a comment
        {"!!binary \xa0", "invalid unicode code point at line 1 column 10"},
        {"!!binary \xc3\xa9", "invalid value: string \"\xc3\xa9\", expected base64 text at line 1 column 1"},
        {"a: !!binary AQ*/", "invalid value: string \"AQ*/\", expected base64 text at line 1 column 4"},
        {"a: !!binary \"AQ\\u0000\"", "invalid value: string \"AQ\\0\", expected base64 text at line 1 column 4"},
    };
    for (const Case& c : cases) EXPECT_EQ(yaml_error(c.text), c.message) << c.text;

    auto v = parse_yaml("a: \xc3\xa9\nb: !!binary |\n  AQL/\n  AQ==\n");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(to_json_string(*v), "{\"a\":\"\xc3\xa9\",\"b\":[1,2,255,1]}");
}

// A plain null keeps its text as written; a node left empty has the empty text, also where the
// parser marks it at the next key, a null word.
TEST(RecordYamlReader, NullsKeepTheirText) {
    struct Case {
        const char* text;
        std::vector<std::string> texts;  // the raw text of each null value, in document order
    };
    const Case cases[] = {
        {"v: ~", {"~"}},
        {"v: null", {"null"}},
        {"v: Null", {"Null"}},
        {"v: NULL # none", {"NULL"}},
        {"v:", {""}},
        {"v:\nw: 1", {""}},
        {"v:\n  ~\nw: 1", {"~"}},
        {"v:\nnull: 1", {""}},
        {"v:\n~ : 1", {""}},
        {"v: &a ~\nw: *a", {"~", "~"}},
        {"v: &a\nw: 1", {""}},
        {"{v: , w: null, x: ~}", {"", "null", "~"}},
        {"{v}", {""}},
        {"\xEF\xBB\xBFv: Null", {"Null"}},
        {"v: é\nw: ~", {"~"}},
        {"- ~\n-\n- Null\n- [null, NULL, {a: , b}]", {"~", "", "Null", "null", "NULL", "", ""}},
    };
    for (const Case& c : cases) {
        auto v = parse_yaml(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        std::vector<std::string> texts;
        std::vector<const Value*> pending{&*v};
        while (!pending.empty()) {
            const Value* node = pending.front();
            pending.erase(pending.begin());
            if (node->is_null()) {
                EXPECT_TRUE(node->is_plain_scalar()) << c.text;
                texts.emplace_back(node->raw_text());
            } else if (node->is_seq()) {
                for (const Value& item : node->items()) pending.push_back(&item);
            } else if (node->is_map()) {
                for (const MapEntry& e : node->entries()) pending.push_back(&e.value);
            }
        }
        EXPECT_EQ(texts, c.texts) << c.text;
    }
    // A null key keeps its word too; a place still names it by its description.
    auto keyed = parse_yaml("null: 1\n~: 2\n");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->entries()[0].key.raw_text(), "null");
    EXPECT_EQ(keyed->entries()[1].key.raw_text(), "~");
    EXPECT_EQ(parse_yaml("a: {~: 1, null: 2}", RepeatedKeys::RefusedBelowTop).error().message(),
              "duplicate key `unit value` in a at line 1 column 11");
}

// A YAML text holds printable characters only: every other one is refused at the first, wherever
// it stands, as the JSON reader refuses a control character; columns count bytes, as the parser's
// marks do. The printable characters at the edges are read unchanged, and so are the escapes of a
// double-quoted scalar, NEL's and the no-break space's ("\N", "\_") among them.
TEST(RecordYamlReader, RefusesCharactersAYamlTextMayNotHold) {
    const std::vector<std::string> refused = {
        std::string(1, '\0'), "\x01", "\x08", "\x0B", "\x0C", "\x0E", "\x1B", "\x1F", "\x7F",
        "\xC2\x80", "\xC2\x84", "\xC2\x86", "\xC2\x9F", "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
    struct Place {
        std::string before, after;
        Position at;
    };
    const Place places[] = {
        {"a: x", "y", {1, 5}},          // plain scalar
        {"a: 'x", "y'", {1, 6}},        // single-quoted
        {"a: \"x", "y\"", {1, 6}},      // double-quoted
        {"a: |\n  x", "y\n", {2, 4}},   // block scalar
        {"b: 1\nk", "ey: 1", {2, 2}},   // key
        {"a: 1 # x", "y", {1, 9}},      // comment
        {"[x, y", "]", {1, 6}},         // flow sequence
        {"", "a: 1", {1, 1}},           // first
        {"\xEF\xBB\xBF", "a: 1", {1, 1}},  // after a byte order mark
        {"a: \xC3\xA9", "", {1, 6}},    // after a two-byte character
    };
    for (const std::string& c : refused) {
        for (const Place& p : places) {
            const std::string text = p.before + c + p.after;
            EXPECT_EQ(yaml_error(text), "control characters are not allowed at line " + std::to_string(p.at.line) +
                                            " column " + std::to_string(p.at.column))
                << testing::PrintToString(text);
        }
    }
    // An error before the character comes first.
    EXPECT_EQ(yaml_error("a: [1, }\n\x7F"), "did not find expected node content at line 1 column 8");

    // The printable characters are read unchanged; NEL, as CR LF, is a line break, folded.
    struct Kept {
        std::string written, read;
    };
    const Kept kept[] = {
        {"\t", "\t"}, {"\r\n", ""}, {"\xC2\x85", " "}, {"\xC2\xA0", "\xC2\xA0"}, {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xEE\x80\x80", "\xEE\x80\x80"}, {"\xEF\xBB\xBF", "\xEF\xBB\xBF"}, {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    };
    for (const Kept& k : kept) {
        auto v = parse_yaml("a: 'x" + k.written + "y'\n");
        ASSERT_TRUE(v) << testing::PrintToString(k.written) << ": " << v.error().message();
        const std::string expected = k.written == "\r\n" ? "x y" : "x" + k.read + "y";  // a line break folds
        EXPECT_EQ(v->entries()[0].value.as_string(), expected) << testing::PrintToString(k.written);
    }
    auto escapes = parse_yaml("a: \"\\x01\\x7F\\u0085\\N\\_\\L\xC3\xA9\\N\"\n\"k\\N\": 1\n");
    ASSERT_TRUE(escapes) << escapes.error().message();
    EXPECT_EQ(escapes->entries()[0].value.as_string(), "\x01\x7F\xC2\x85\xC2\x85\xC2\xA0\xE2\x80\xA8\xC3\xA9\xC2\x85");
    EXPECT_EQ(escapes->entries()[1].key.as_string(), "k\xC2\x85");
    // In a text that is not UTF-8, the first byte that breaks it is refused where it stands.
    EXPECT_EQ(yaml_error("a: \"\\N\"\nb: \xFF\n"), "invalid unicode code point at line 2 column 4");
}

TEST(RecordYamlReader, AliasesAreExpandedWithinABudget) {
    auto v = parse_yaml("base: &b {x: [1, 2]}\nother: *b\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json_string(*v), R"({"base":{"x":[1,2]},"other":{"x":[1,2]}})");

    std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
        std::string prev(1, static_cast<char>(level - 1));
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
        bomb += "]\n";
    }
    std::string message = yaml_error(bomb);
    EXPECT_TRUE(message.starts_with("repetition limit exceeded at line ")) << message;

    // An alias inside the node it names never ends.
    EXPECT_EQ(yaml_error("&a [*a]"), "recursion limit exceeded at line 1 column 5");
}

TEST(RecordYamlReader, Limits) {
    const std::size_t deepest = kYamlMaxDepth;
    EXPECT_TRUE(parse_yaml(std::string(deepest, '[') + std::string(deepest, ']')).has_value());
    EXPECT_EQ(yaml_error(std::string(deepest + 1, '[') + std::string(deepest + 1, ']')),
              "recursion limit exceeded at line 1 column 129");

    EXPECT_EQ(yaml_error("a: 1\n---\nb: 2\n"),
              "deserializing from YAML containing more than one document is not supported");
    EXPECT_EQ(yaml_error("a: [1, 2\nb: 3"), "did not find expected ',' or ']' at line 2 column 2");
    EXPECT_EQ(yaml_error("key: 'x"), "found unexpected end of stream at line 1 column 8");

    for (const char* empty : {"", "# only a comment\n"}) {
        auto v = parse_yaml(empty);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->is_null());
        EXPECT_TRUE(v->is_empty_document());
    }
    EXPECT_FALSE(parse_yaml("~")->is_empty_document());
}

// Both readers keep a key given twice unless asked to refuse it; refused, only below the top-level
// map, named with the path of its map and placed at the second key (each reader's own column).
TEST(RecordReaders, RepeatedKeysAreKeptOrRefusedBelowTheTop) {
    auto outcome = [](const std::expected<Value, ReadError>& v) {
        return v ? "accepted: " + to_json_string(*v) : v.error().message();
    };
    std::string big_json;
    std::string big_yaml;
    for (int i = 0; i < 20; ++i) {  // past the size at which keys are looked up in a set
        // Appended (g++ 12 reports a false -Wrestrict on a literal + string chain at -O3).
        const std::string n = std::to_string(i);
        big_json.append(i ? ", " : "").append("\"k").append(n).append("\": ").append(n);
        big_yaml.append(i ? ", " : "").append("k").append(n).append(": ").append(n);
    }
    const struct {
        std::string json, yaml, json_refused, yaml_refused;
    } cases[] = {
        {R"({"a": {"k": 1, "k": 2}})", "a: {k: 1, k: 2}", "duplicate key `k` in a at line 1 column 18",
         "duplicate key `k` in a at line 1 column 11"},
        {R"({"a": [{"x": 1}, {"y": 1, "y": 2}]})", "a: [{x: 1}, {y: 1, y: 2}]",
         "duplicate key `y` in a[1] at line 1 column 29", "duplicate key `y` in a[1] at line 1 column 20"},
        {R"({"a": {)" + big_json + R"(, "k5": 0}})", "a: {" + big_yaml + ", k5: 0}",
         "duplicate key `k5` in a at line 1 column 211", "duplicate key `k5` in a at line 1 column 165"},
        {R"({"k": 1, "k": 2})", "{k: 1, k: 2}", R"(accepted: {"k":1,"k":2})", R"(accepted: {"k":1,"k":2})"},
        {"", "a:\n  - b: 1\n    b: 2\n", "", "duplicate key `b` in a[0] at line 3 column 5"},
        // YAML keys compare by value: the plain 1 and the text "1" differ; keys that are no text too
        {"", R"(a: {1: x, "1": y})", "", R"(accepted: {"a":{"1":"x","1":"y"}})"},
        {"", "a: {1: x, 1: y}", "", "duplicate key `1` in a at line 1 column 11"},
        {"", "a: {" + big_yaml + ", 7: a, 7: b}", "", "duplicate key `7` in a at line 1 column 171"},
        // A local tag makes its node the content of a variant named by the tag, below it as a key:
        // the same data as the map of one entry that JSON writes.
        {R"({"t": {"k": 1, "k": 2}})", "!t {k: 1, k: 2}", "duplicate key `k` in t at line 1 column 18",
         "duplicate key `k` in t at line 1 column 11"},
        {R"({"t": {"a": {"k": 1, "k": 2}}})", "!t\na:\n  k: 1\n  k: 2\n", "duplicate key `k` in t.a at line 1 column 24",
         "duplicate key `k` in t.a at line 4 column 3"},
        {R"({"a": {"t": {"k": 1, "k": 2}}})", "a: !t {k: 1, k: 2}", "duplicate key `k` in a.t at line 1 column 24",
         "duplicate key `k` in a.t at line 1 column 14"},
        {R"({"t": [{"k": 1, "k": 2}]})", "!t [{k: 1, k: 2}]", "duplicate key `k` in t[0] at line 1 column 19",
         "duplicate key `k` in t[0] at line 1 column 12"},
        {R"({"a": {"s": [{"m": {"k": 1, "k": 2}}]}})", "a: !s\n  - !m\n    k: 1\n    k: 2\n",
         "duplicate key `k` in a.s[0].m at line 1 column 31", "duplicate key `k` in a.s[0].m at line 4 column 5"},
        {R"({"t": {"k": {"u": [1]}, "k": 2}})", "!t\nk: !u [1]\nk: 2\n", "duplicate key `k` in t at line 1 column 27",
         "duplicate key `k` in t at line 3 column 1"},
    };
    for (const auto& c : cases) {
        if (!c.json.empty()) {
            EXPECT_TRUE(parse_json(c.json)) << c.json;
            EXPECT_EQ(outcome(parse_json(c.json, RepeatedKeys::RefusedBelowTop)), c.json_refused) << c.json;
        }
        EXPECT_TRUE(parse_yaml(c.yaml)) << c.yaml;
        EXPECT_EQ(outcome(parse_yaml(c.yaml, RepeatedKeys::RefusedBelowTop)), c.yaml_refused) << c.yaml;
    }
}

// A rule may leave a repeated key to the reader of its map: it is asked with the map's place (the
// steps from the top, keys and list positions) and the key, and the keys it leaves are kept.
TEST(RecordReaders, ARepeatedKeyCanBeLeftToItsMapsReader) {
    std::vector<std::string> asked;
    const RepeatedKeyRule rule(RepeatedKeys::RefusedBelowTop, [&](std::span<const PlaceStep> place, const Value& key) {
        std::string text;
        for (const PlaceStep& step : place) {
            text += step.key ? "." + step.key->as_string() : "[" + std::to_string(step.index) + "]";
        }
        asked.push_back(text + " " + key.as_string());
        return key.as_string() == "left";
    });
    const struct {
        std::string text;
        std::expected<Value, ReadError> (*parse)(std::string_view, const RepeatedKeyRule&);
    } roads[] = {
        {R"({"a": [{"x": 1}, {"b": {"left": 1, "left": 2, "k": 1, "k": 2}}]})",
         [](std::string_view t, const RepeatedKeyRule& r) { return parse_json(t, r); }},
        {"a: [{x: 1}, {b: {left: 1, left: 2, k: 1, k: 2}}]",
         [](std::string_view t, const RepeatedKeyRule& r) { return parse_yaml(t, r); }},
    };
    for (const auto& road : roads) {
        asked.clear();
        auto refused = road.parse(road.text, rule);
        ASSERT_FALSE(refused) << road.text;
        EXPECT_TRUE(refused.error().message().starts_with("duplicate key `k` in a[1].b at line 1 column "))
            << refused.error().message();
        EXPECT_EQ(asked, (std::vector<std::string>{".a[1].b left", ".a[1].b k"}));
        const std::string left_only = road.text.substr(0, road.text.find(", \"k\"") != std::string::npos
                                                               ? road.text.find(", \"k\"")
                                                               : road.text.find(", k:")) +
                                      (road.text.starts_with("{") ? "}}]}" : "}}]");
        auto kept = road.parse(left_only, rule);
        ASSERT_TRUE(kept) << left_only << ": " << kept.error().message();
        EXPECT_EQ(to_json_string(*kept), R"({"a":[{"x":1},{"b":{"left":1,"left":2}}]})");
    }
}

// A check of the top-level members runs on each as soon as it is read whole: its refusal ends the
// reading before a fault that stands after the member, and a fault before the member (or inside
// it, as the number 01) comes first. Members below the top, and the content of a tagged root, are
// not checked; a flow collection that is a mapping's key is no top-level container.
TEST(RecordReaders, ATopMemberCheckRunsAsEachMemberIsRead) {
    std::vector<std::string> seen;
    const TopMemberCheck check = [&](const Value* key, std::size_t index, const Value& value) -> std::optional<ReadError> {
        // Appended (g++ 12 reports a false -Wrestrict on a literal + string chain at -O3).
        seen.push_back(key ? key->as_string() : std::string("[").append(std::to_string(index)).append("]"));
        if (!value.is_string() || !value.as_string().starts_with("no")) return std::nullopt;
        return std::move(ReadError::custom("refused").at(value));
    };
    const StreamedItems none{"-", [] {}, [](Value&&) {}};
    const struct {
        bool json;
        std::string text, outcome, seen;
    } cases[] = {
        {true, R"({"a": 1, "b": "no", "c": })", "refused at line 1 column 18", "a b"},
        {true, R"({"a": 1, "b": "no",)", "refused at line 1 column 18", "a b"},
        {true, R"({"a": , "b": "no"})", "expected value at line 1 column 7", ""},
        {true, R"({"a": {"b": "no"}, "c": "no")", "refused at line 1 column 28", "a c"},
        {true, R"({"b": 01})", "invalid number at line 1 column 8", "b"},
        {true, R"({"b": "yes"})", R"(accepted: {"b":"yes"})", "b"},
        {true, R"(["x", "no", ])", "refused at line 1 column 10", "[0] [1]"},
        {false, "a: 1\nb: no\nc: {d: [}\n", "refused at line 2 column 4", "a b"},
        {false, "a: 1\nb: no\nc:\n  d: 1\n e: 2\n", "refused at line 2 column 4", "a b"},
        {false, "c: {d: [}\nb: no\n", "did not find expected node content at line 1 column 9", ""},
        {false, "{a: 1, b: no, c: [}", "refused at line 1 column 11", "a b"},
        {false, "{a: 1, b: no,", "refused at line 1 column 11", "a b"},
        {false, "# note\n\n  [x, no, [}", "refused at line 3 column 7", "[0] [1]"},
        {false, "{b: no}: [}", "did not find expected node content at line 1 column 11", ""},
        {false, "!T {b: no}", R"(accepted: {"T":{"b":"no"}})", ""},
        {false, "- x\n- no\n- [\n", "refused at line 2 column 3", "[0] [1]"},
        // A member that holds a character no YAML text holds is not read (nor checked): the character
        // is refused where it stands. The refusal of a member that ends before the character stands.
        {false, "a: 1\nb: no\x01\n", "control characters are not allowed at line 2 column 6", "a"},
        {false, "b: 'no\x7F'\n", "control characters are not allowed at line 1 column 7", ""},
        {false, "b: \"no\xC2\x80\"\n", "control characters are not allowed at line 1 column 7", ""},
        {false, "b: |\n  no\n  x\xEF\xBF\xBF\n", "control characters are not allowed at line 3 column 4", ""},
        {false, "b: no\n  more\x01\n", "control characters are not allowed at line 2 column 7", ""},
        {false, "- x\n- no\x01\n", "control characters are not allowed at line 2 column 5", "[0]"},
        {false, "[x, no\x01]", "control characters are not allowed at line 1 column 7", "[0]"},
        {false, "{b: no\x01, c: 1}", "control characters are not allowed at line 1 column 7", ""},
        {false, "b: no # \x01\n", "refused at line 1 column 4", "b"},
        {false, "b: no\nc: \x01\n", "refused at line 1 column 4", "b"},
        {false, "[x, no, y\x01]", "refused at line 1 column 5", "[0] [1]"},
        {false, "- x\n- no\n- y\x01\n", "refused at line 2 column 3", "[0] [1]"},
    };
    for (const auto& c : cases) {
        seen.clear();
        auto read = c.json ? parse_json(c.text, none, RepeatedKeys::Kept, check)
                           : [&]() -> std::expected<Value, ReadError> {
                                 auto document = parse_yaml_document(c.text, RepeatedKeys::Kept, [&] { return check; });
                                 if (!document) return std::unexpected(document.error());
                                 return document->root;
                             }();
        EXPECT_EQ(read ? "accepted: " + to_json_string(*read) : read.error().message(), c.outcome) << c.text;
        std::string names;
        for (const auto& s : seen) names += (names.empty() ? "" : " ") + s;
        EXPECT_EQ(names, c.seen) << c.text;
    }
}

// The parser holds back the tokens of a node that may still turn out to be a key. A fault of the
// scanner met while it holds some is the only one after which the text is read again: the part
// before the token being read, with a new check (a check that refuses a second member "v" sees each
// member once per reading), so that a refusal of a node before the fault stands first. A fault of the
// text found at the first token held depends on whether it starts a key: the scanner's fault stands.
// A key repeated in a mapping that stands first and that the text leaves open is the top level's:
// the mapping left open is the text's fault. Closed, and a key, the mapping is refused at once.
TEST(RecordReaders, AFaultOfHeldTokensIsReadToAfreshAndAnOpenFirstMappingKeepsItsKeys) {
    int made = 0;
    const TopMemberCheckMaker once = [&made] {
        ++made;
        return [seen = std::vector<std::string>{}](const Value* key, std::size_t index,
                                                   const Value& value) mutable -> std::optional<ReadError> {
            std::string name = key == nullptr ? std::to_string(index) : key->is_string() ? key->as_string() : "?";
            if ((name == "v" || name == "0") && std::find(seen.begin(), seen.end(), name) != seen.end()) {
                return std::move(ReadError::custom("seen twice").at(value));
            }
            seen.push_back(std::move(name));
            return std::nullopt;
        };
    };
    const struct {
        std::string text, outcome;
        int readings;
    } cases[] = {
        {"[x{c}]", "did not find expected ',' or ']' at line 1 column 3", 1},
        {"[x, a\nb{c}d]", "did not find expected ',' or ']' at line 2 column 2", 1},
        {"{v: x, v: y, c: [}", "seen twice at line 1 column 11", 1},
        {"{v: x, v: y, c: @}", "seen twice at line 1 column 11", 2},
        {"{v: x, c: \"\\q\"}", "found unknown escape character at line 1 column 12", 2},
        {"[x, {a: 1, a: 2} @]", "duplicate key `a` in [1] at line 1 column 12", 2},
        {"v: x\n{v: y} @", "found character that cannot start any token at line 2 column 8", 2},
        {"{a: 1, a: 2", "did not find expected ',' or '}' at line 1 column 12", 1},
        {"{a: 1, b: {c: 1, c: 2}, d", "duplicate key `c` in b at line 1 column 18", 1},
        {"{a: 1, a: 2}: 1", "duplicate key `a` at line 1 column 8", 1},
        {"{{a: 1, a: 2}: 1", "duplicate key `a` at line 1 column 9", 1},
        {"[x, y]", R"(accepted: ["x","y"])", 1},
    };
    for (const auto& c : cases) {
        made = 0;
        auto document = parse_yaml_document(c.text, RepeatedKeys::RefusedBelowTop, once);
        EXPECT_EQ(document ? "accepted: " + to_json_string(document->root) : document.error().message(), c.outcome)
            << c.text;
        EXPECT_EQ(made, c.readings) << c.text;
    }
}
