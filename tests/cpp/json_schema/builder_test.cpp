// The schema builder's rules: keyword order, optional values, name collisions, self references and
// the reference-sibling pass; and the report of the validator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json_schema/builder.hpp"
#include "json_schema/validator.hpp"
#include "record/json.hpp"

namespace kelvara::json_schema {
namespace {

// Serialises a value to JSON text, so whole schemas, keyword order included, compare as strings.
std::string compact(const Value& v) { return record::to_json_string(v); }

// Marks the test failed on bad text and returns a default value so the test can go on.
Value parse(std::string_view text) {
    auto v = record::parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// set_keyword places keywords by a fixed rank, here $schema, description, type, properties, $ref,
// whatever order they are set in; a repeated keyword keeps its slot.
TEST(SchemaBuilder, KeywordsStandInTheFixedOrderWhateverTheOrderSet) {
    Value s;
    set_keyword(s, "$ref", Value::string("#/definitions/A"));
    set_keyword(s, "properties", Value::map());
    set_keyword(s, "type", Value::string("object"));
    set_keyword(s, "description", Value::string("d"));
    set_keyword(s, "$schema", Value::string("x"));
    set_keyword(s, "type", Value::string("string"));  // replaced in place
    EXPECT_EQ(compact(s), R"({"$schema":"x","description":"d","type":"string","properties":{},"$ref":"#/definitions/A"})");
}

// optional pairs a single type with "null", leaves a list already holding "null", appends "null"
// to a list without it, wraps a reference in anyOf with a null schema, and turns false into a
// null-only schema.
TEST(SchemaBuilder, OptionalAddsNullByTheSchemaForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"type":"integer","format":"uint8"})", R"({"type":["integer","null"],"format":"uint8"})"},
        {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
        {R"({"type":["string"]})", R"({"type":["string","null"]})"},
        {R"({"$ref":"#/definitions/A"})", R"({"anyOf":[{"$ref":"#/definitions/A"},{"type":"null"}]})"},
        {"false", R"({"type":"null"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(Generator::optional(parse(c.in))), c.out) << c.in;
}

// member keys definitions by its first argument and names them by its second: mod2::Name finds
// Name taken and becomes Name2, while mod1::Name asked again reuses Name and its builder is not
// run, so Name stays a string. Only properties added with true enter required.
TEST(SchemaBuilder, DefinitionsAreNamedOnceAndCollisionsNumbered) {
    Generator g;
    const Value doc = g.document("Root", [](Generator& g2) {
        ObjectSchema o;
        // Two types of one name: the second gets "Name2"; a type asked twice is defined once.
        o.property("a", g2.member("mod1::Name", "Name", [](Generator&) { return type_schema("string"); }), true);
        o.property("b", g2.member("mod2::Name", "Name", [](Generator&) { return type_schema("integer"); }), true);
        // The description beside a reference leaves the reference wrapped in allOf, as property c
        // expects.
        o.property("c", described(g2.member("mod1::Name", "Name", [](Generator&) { return type_schema("null"); }), "C"), false);
        // A type referring to itself gets a reference to its own definition.
        o.property("d", g2.member("mod::Node", "Node", [](Generator& g3) {
            ObjectSchema n;
            n.property("next", Generator::optional(g3.member("mod::Node", "Node", [](Generator&) { return Value(); })), false);
            return n.build();
        }), false);
        return o.build();
    });
    EXPECT_EQ(compact(doc),
              R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"Root","type":"object","required":["a","b"],)"
              R"("properties":{"a":{"$ref":"#/definitions/Name"},"b":{"$ref":"#/definitions/Name2"},)"
              R"("c":{"description":"C","allOf":[{"$ref":"#/definitions/Name"}]},"d":{"$ref":"#/definitions/Node"}},)"
              R"("definitions":{"Name":{"type":"string"},"Name2":{"type":"integer"},)"
              R"("Node":{"type":"object","properties":{"next":{"anyOf":[{"$ref":"#/definitions/Node"},{"type":"null"}]}}}}})");
}

// The pass appends the reference after the members of an existing allOf and removes the $ref key;
// a reference with no siblings is left as it was.
TEST(SchemaBuilder, ReferenceSiblingPassKeepsAnExistingAllOf) {
    Value s = parse(R"({"description":"x","allOf":[{"type":"string"}],"$ref":"#/definitions/A"})");
    reference_sibling_pass(s);
    EXPECT_EQ(compact(s), R"({"description":"x","allOf":[{"type":"string"},{"$ref":"#/definitions/A"}]})");
    Value alone = parse(R"({"$ref":"#/definitions/A"})");
    reference_sibling_pass(alone);
    EXPECT_EQ(compact(alone), R"({"$ref":"#/definitions/A"})");
}

// Each error has a kind code, a JSON pointer path and, where given, a detail. Expected order: the
// missing required key, the wrong type and minimum failures of "a" (-1.5 is not an integer and
// below 0), the anyOf of "b" with one nested state per alternative, then the object error for the
// key matched by neither properties nor patternProperties.
TEST(SchemaValidator, ErrorsCarryKindPathDetailAndDebugForm) {
    auto compiled = CompiledSchema::compile(parse(
        R"({"type":"object","required":["initial_state"],"properties":{"a":{"type":"integer","minimum":0},
            "b":{"anyOf":[{"type":"string"},{"type":"null"}]}},"additionalProperties":false,
            "definitions":{"x":{"$ref":"#/definitions/missing"}},"patternProperties":{"^c":{"$ref":"#/definitions/x"}}})"));
    ASSERT_TRUE(compiled) << compiled.error();
    // "c1" matches the pattern ^c, so it is checked there and does not count as an additional
    // property.
    const ValidationState state = compiled->validate(parse(R"({"a": -1.5, "b": 1, "z/~": 1, "c1": 0})"));
    ASSERT_EQ(state.errors.size(), 5u);
    EXPECT_EQ(state.errors[0].code(), "required");
    EXPECT_EQ(state.errors[0].debug(), "Required {\n    path: \"/initial_state\",\n}");
    EXPECT_EQ(state.errors[1].code(), "wrong_type");
    EXPECT_EQ(state.errors[1].path, "/a");
    EXPECT_EQ(state.errors[1].detail, "The value must be integer");
    EXPECT_EQ(state.errors[2].code(), "minimum");
    EXPECT_EQ(state.errors[3].code(), "any_of");
    EXPECT_EQ(state.errors[3].states.size(), 2u);
    EXPECT_EQ(state.errors[4].code(), "properties");
    EXPECT_EQ(state.errors[4].path, "");
    EXPECT_EQ(state.errors[4].detail, "Additional property 'z/~' is not allowed");
    // "c1" reaches a reference that does not resolve: a missing reference, not an error.
    EXPECT_EQ(state.missing, std::vector<std::string>{"#/definitions/missing"});
}

// An anyOf error keeps the whole state of each failed alternative, each with its own missing list:
// here the second alternative's unresolved reference, met through property a.
TEST(SchemaValidator, DebugFormNestsTheStatesOfAnAlternative) {
    auto compiled = CompiledSchema::compile(parse(
        R"({"anyOf":[{"type":"string"},{"required":["b"],"properties":{"a":{"$ref":"#/definitions/none"}}}]})"));
    ASSERT_TRUE(compiled) << compiled.error();
    const ValidationState state = compiled->validate(parse(R"({"a": 1})"));
    ASSERT_EQ(state.errors.size(), 1u);
    EXPECT_EQ(state.errors[0].debug(), R"(AnyOf {
    path: "",
    states: [
        ValidationState {
            errors: [
                WrongType {
                    path: "",
                    detail: "The value must be string",
                },
            ],
            missing: [],
        },
        ValidationState {
            errors: [
                Required {
                    path: "/b",
                },
            ],
            missing: [
                "#/definitions/none",
            ],
        },
    ],
})");
}

// Refused: a non-string type, an invalid regular expression, a non-string required entry, an empty
// anyOf, a property schema that is a number, and a document that is no schema.
TEST(SchemaValidator, CompileRefusesMalformedKeywords) {
    for (const char* bad : {R"({"type": 5})", R"({"pattern": "("})", R"({"required": [1]})", R"({"anyOf": []})",
                            R"({"properties": {"a": 5}})", R"(5)"}) {
        EXPECT_FALSE(CompiledSchema::compile(parse(bad))) << bad;
    }
}

// A reference cycle that returns to a schema without stepping into a member or item of the value
// is refused, whether through allOf, anyOf, not, then, dependencies or else. For cycles running
// through several definitions or properties only the shared prefix of the named reference is
// checked.
TEST(SchemaValidator, CompileRefusesReferenceCyclesThatNeverMoveIntoTheValue) {
    // Each of these applies a schema to the same value again and again (the first two took
    // exponential time and memory to validate).
    const struct {
        const char* schema;
        const char* reference;
    } cases[] = {
        {R"({"allOf":[{"$ref":"#"},{"$ref":"#"}]})", "#"},
        {R"({"anyOf":[{"type":"string"},{"$ref":"#"},{"$ref":"#"}]})", "#"},
        {R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"$ref":"#/definitions/a"})",
         "#/definitions/"},
        {R"({"not":{"oneOf":[{"$ref":"#"}]}})", "#"},
        {R"({"if":{"type":"string"},"then":{"$ref":"#/definitions/x"},"definitions":{"x":{"allOf":[{"$ref":"#"}]}}})", "#"},
        {R"({"dependencies":{"a":{"$ref":"#"}}})", "#"},
        {R"({"properties":{"a":{"$ref":"#/properties/b"},"b":{"else":{"$ref":"#/properties/a"}}}})", "#/properties/"},
    };
    for (const auto& c : cases) {
        auto compiled = CompiledSchema::compile(parse(c.schema));
        ASSERT_FALSE(compiled) << c.schema;
        EXPECT_TRUE(compiled.error().starts_with("Reference cycle without progress into the value: \"" +
                                                 std::string(c.reference)))
            << compiled.error();
    }
}

// properties, additionalProperties and items step into the value, so references back to the root
// through them compile; the name rule's anyOf returns to the rule itself on the same value.
TEST(SchemaValidator, RecursionIntoMembersAndItemsStaysAllowed) {
    auto compiled = CompiledSchema::compile(parse(
        R"({"type":["object","integer"],"properties":{"next":{"$ref":"#"}},"additionalProperties":{"items":{"$ref":"#"}},
            "propertyNames":{"$ref":"#/definitions/name"},"definitions":{"name":{"anyOf":[{"$ref":"#/definitions/name"}],"maxLength":3}}})"));
    // The name rule refers to itself without progress: refused.
    EXPECT_FALSE(compiled);
    compiled = CompiledSchema::compile(parse(
        R"({"type":["object","integer"],"properties":{"next":{"$ref":"#"}},"additionalProperties":{"items":{"$ref":"#"}},
            "propertyNames":{"maxLength":4}})"));
    ASSERT_TRUE(compiled) << compiled.error();
    std::string deep = "1";
    // Wraps 1 in 100 levels of next, so the root schema is applied 101 times along one path.
    for (int i = 0; i < 100; ++i) deep = R"({"next":)" + deep + "}";
    EXPECT_TRUE(compiled->validate(parse(deep)).valid());
    EXPECT_TRUE(compiled->validate(parse(R"({"list":[{"next":1},2]})")).valid());
    // The three errors come from the value two levels under next, the first item of the array
    // under the extra key list, and the key names, whose five letters exceed maxLength 4.
    const ValidationState bad = compiled->validate(parse(R"({"next":{"next":"x"},"list":["x"],"names":[]})"));
    ASSERT_EQ(bad.errors.size(), 3u);
    EXPECT_EQ(bad.errors[0].path, "/next/next");
    EXPECT_EQ(bad.errors[1].path, "/list/0");
    EXPECT_EQ(bad.errors[2].code(), "max_length");
}

// Schemas that apply one another in a chain of forks without a cycle: the work is bounded, and a
// validation cut short never passes.
TEST(SchemaValidator, ValidationWorkIsBoundedAndACutShortResultNeverPasses) {
    // For each fork keyword, d0 to d39 each apply the next definition twice, so a full walk would
    // reach d40 2^40 times; d40 requires a string and the value is 1.
    for (const char* fork : {"allOf", "anyOf", "oneOf"}) {
        std::string definitions;
        const int levels = 40;
        for (int i = 0; i < levels; ++i) {
            definitions += fmt::format(R"("d{}":{{"{}":[{{"$ref":"#/definitions/d{}"}},{{"$ref":"#/definitions/d{}"}}]}},)", i,
                                       fork, i + 1, i + 1);
        }
        definitions += fmt::format(R"("d{}":{{"type":"string"}})", levels);
        auto compiled = CompiledSchema::compile(parse(
            fmt::format(R"({{"definitions":{{{}}},"not":{{"$ref":"#/definitions/d0"}}}})", definitions)));
        ASSERT_TRUE(compiled) << compiled.error();
        // Under not, a cut-short inner result counted as a failure would let the whole value pass;
        // the value must still be invalid and the work limit reported as a missing entry.
        const ValidationState state = compiled->validate(parse("1"));
        EXPECT_FALSE(state.valid()) << fork;
        EXPECT_EQ(state.missing, std::vector<std::string>{"#(validation work limit)"}) << fork;
        // The missing list names each reference once, however often it is met.
        std::size_t listed = 0;
        for (const auto& e : state.errors) listed += e.states.size();
        EXPECT_LE(state.errors.size() + listed, std::size_t{1'000'001}) << fork;
    }
}

// 1000 references alternating between two unresolved targets, applied to each of three items,
// still list each target once.
TEST(SchemaValidator, MissingReferencesAreListedOnceEach) {
    std::string refs;
    for (int i = 0; i < 500; ++i) refs += std::string(i ? "," : "") + R"({"$ref":"#/definitions/none"},{"$ref":"#/x"})";
    auto compiled = CompiledSchema::compile(parse(R"({"items":{"allOf":[)" + refs + "]}}"));
    ASSERT_TRUE(compiled) << compiled.error();
    const ValidationState state = compiled->validate(parse("[1,2,3]"));
    EXPECT_EQ(state.missing, (std::vector<std::string>{"#/definitions/none", "#/x"}));
}

// Objects compare as the readers resolve them: one value per key, the last one given.
TEST(SchemaValidator, ObjectsWithRepeatedKeysCompareByTheirLastValues) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})", true},
        {R"({"a":1,"a":2})", R"({"a":2})", true},
        {R"({"a":1,"a":2})", R"({"a":1})", false},
        {R"({"a":1,"a":1})", R"({"a":1,"b":1})", false},
        {R"({"b":[1,{"c":0,"c":2.0}],"a":null})", R"({"a":null,"b":[1.0,{"c":2}]})", true},
        {R"({})", R"({"a":null})", false},
    };
    // json_equal keeps only the last value of a repeated key, compares numbers by value (1 equals
    // 1.0), and a missing key differs from a null one; each pair is checked in both orders.
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(json_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " " << c.a;
    }
    // The keywords that compare values.
    auto constant = CompiledSchema::compile(parse(R"({"const":{"a":1,"a":2}})"));
    ASSERT_TRUE(constant);
    EXPECT_TRUE(constant->validate(parse(R"({"a":2})")).valid());
    EXPECT_TRUE(constant->validate(parse(R"({"a":1,"a":2})")).valid());
    EXPECT_FALSE(constant->validate(parse(R"({"a":1})")).valid());
    auto listed = CompiledSchema::compile(parse(R"({"enum":[{"a":1,"a":1}]})"));
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->validate(parse(R"({"a":1,"b":1})")).valid());
    auto unique = CompiledSchema::compile(parse(R"({"uniqueItems":true})"));
    ASSERT_TRUE(unique);
    EXPECT_FALSE(unique->validate(parse(R"([{"a":0,"a":1},{"a":1}])")).valid());
    EXPECT_TRUE(unique->validate(parse(R"([{"a":1,"a":1},{"a":1,"b":1}])")).valid());
}

}  // namespace
}  // namespace kelvara::json_schema
