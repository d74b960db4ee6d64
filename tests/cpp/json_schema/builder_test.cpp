// The schema builder's rules: keyword order, optional values, name collisions, self references and
// the reference-sibling pass; and the report of the validator.
#include <gtest/gtest.h>

#include "json_schema/builder.hpp"
#include "json_schema/validator.hpp"
#include "record/json.hpp"

namespace kelvara::json_schema {
namespace {

std::string compact(const Value& v) { return record::to_json_string(v); }

Value parse(std::string_view text) {
    auto v = record::parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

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

TEST(SchemaBuilder, DefinitionsAreNamedOnceAndCollisionsNumbered) {
    Generator g;
    const Value doc = g.document("Root", [](Generator& g2) {
        ObjectSchema o;
        // Two types of one name: the second gets "Name2"; a type asked twice is defined once.
        o.property("a", g2.member("mod1::Name", "Name", [](Generator&) { return type_schema("string"); }), true);
        o.property("b", g2.member("mod2::Name", "Name", [](Generator&) { return type_schema("integer"); }), true);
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

TEST(SchemaBuilder, ReferenceSiblingPassKeepsAnExistingAllOf) {
    Value s = parse(R"({"description":"x","allOf":[{"type":"string"}],"$ref":"#/definitions/A"})");
    reference_sibling_pass(s);
    EXPECT_EQ(compact(s), R"({"description":"x","allOf":[{"type":"string"},{"$ref":"#/definitions/A"}]})");
    Value alone = parse(R"({"$ref":"#/definitions/A"})");
    reference_sibling_pass(alone);
    EXPECT_EQ(compact(alone), R"({"$ref":"#/definitions/A"})");
}

TEST(SchemaValidator, ErrorsCarryKindPathDetailAndDebugForm) {
    auto compiled = CompiledSchema::compile(parse(
        R"({"type":"object","required":["initial_state"],"properties":{"a":{"type":"integer","minimum":0},
            "b":{"anyOf":[{"type":"string"},{"type":"null"}]}},"additionalProperties":false,
            "definitions":{"x":{"$ref":"#/definitions/missing"}},"patternProperties":{"^c":{"$ref":"#/definitions/x"}}})"));
    ASSERT_TRUE(compiled) << compiled.error();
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

TEST(SchemaValidator, CompileRefusesMalformedKeywords) {
    for (const char* bad : {R"({"type": 5})", R"({"pattern": "("})", R"({"required": [1]})", R"({"anyOf": []})",
                            R"({"properties": {"a": 5}})", R"(5)"}) {
        EXPECT_FALSE(CompiledSchema::compile(parse(bad))) << bad;
    }
}

TEST(SchemaValidator, ReferenceCyclesEndWithoutExhaustingTheStack) {
    auto compiled = CompiledSchema::compile(parse(R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"$ref":"#/definitions/a"})"));
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(compiled->validate(parse("1")).valid());
}

}  // namespace
}  // namespace kelvara::json_schema
