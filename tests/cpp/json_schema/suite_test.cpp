// The validator against the language-neutral draft-07 test files of the json-schema-test-suite
// Debian package, for every keyword the validator supports.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json_schema/validator.hpp"
#include "record/json.hpp"

namespace kelvara::json_schema {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// The files of the supported keywords; a group is left out when it uses "$id" or refers to another
// document (uses_ids), which the validator does not resolve.
constexpr const char* kFiles[] = {
    "additionalItems", "additionalProperties", "allOf", "anyOf", "boolean_schema", "const", "contains",
    "default", "dependencies", "enum", "exclusiveMaximum", "exclusiveMinimum", "if-then-else", "items",
    "maxItems", "maxLength", "maxProperties", "maximum", "minItems", "minLength", "minProperties",
    "minimum", "multipleOf", "not", "oneOf", "pattern", "patternProperties", "properties",
    "propertyNames", "ref", "required", "type", "uniqueItems",
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool uses_ids(const record::Value& v) {
    if (v.is_map()) {
        for (const auto& e : v.entries()) {
            if (e.key.is_string() && (e.key.as_string() == "$id" || e.key.as_string() == "$ref") && e.value.is_string()) {
                const std::string& t = e.value.as_string();
                if (e.key.as_string() == "$id" || (!t.empty() && t.front() != '#')) return true;
            }
            if (uses_ids(e.value)) return true;
        }
    } else if (v.is_seq()) {
        for (const auto& i : v.items()) {
            if (uses_ids(i)) return true;
        }
    }
    return false;
}

TEST(JsonSchemaSuite, Draft07FilesOfTheSupportedKeywordsPass) {
    if (!fs::exists(kSuite)) {
        // CI installs every dependency: there a missing suite fails instead of hiding the test.
        const char* ci = std::getenv("CI");
        if (ci && strcasecmp(ci, "true") == 0) FAIL() << "the json-schema-test-suite package is required in CI";
        GTEST_SKIP() << "json-schema-test-suite is not installed";
    }
    std::size_t run = 0;
    for (const char* name : kFiles) {
        const fs::path file = kSuite / (std::string(name) + ".json");
        ASSERT_TRUE(fs::exists(file)) << file;
        auto groups = record::parse_json(read_file(file));
        ASSERT_TRUE(groups) << file;
        for (const auto& group : groups->items()) {
            const std::string description = group.find("description")->as_string();
            const record::Value& schema = *group.find("schema");
            if (uses_ids(schema)) continue;
            auto compiled = CompiledSchema::compile(schema);
            ASSERT_TRUE(compiled) << name << ": " << description << ": " << compiled.error();
            for (const auto& test : group.find("tests")->items()) {
                const bool expected = test.find("valid")->as_bool();
                const auto state = compiled->validate(*test.find("data"));
                EXPECT_EQ(state.valid(), expected)
                    << name << ": " << description << ": " << test.find("description")->as_string();
                ++run;
            }
        }
    }
    EXPECT_GT(run, 0u);
}

}  // namespace
}  // namespace kelvara::json_schema
