// The factory's two schema documents against their golden files, and their validation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json_schema/validator.hpp"
#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "record/json.hpp"

#ifndef KELVARA_TEST_DATA_DIR
#error "KELVARA_TEST_DATA_DIR must name tests/data"
#endif

namespace kelvara::univ3 {
namespace {

// Reads the named file under the data directory's schema folder whole. A file that cannot be
// opened yields an empty string, so the comparison that uses it fails instead of the read.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/schema/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The section schema is compared as pretty-printed JSON of the schema value, and the state schema
// as the text its function returns.
TEST(ConfigSchema, DocumentsEqualTheirGoldenFiles) {
    const std::string section = record::to_json_pretty(section_config_schema());
    const std::string state = initial_state_schema_text();
    // With KELVARA_WRITE_GOLDEN set, the golden files are rewritten from this run's output before
    // the comparisons, so the first two checks compare against what was just written. The last two
    // still catch output that changes between calls.
    if (std::getenv("KELVARA_WRITE_GOLDEN")) {
        std::ofstream(std::string(KELVARA_TEST_DATA_DIR) + "/schema/section_config.json") << section;
        std::ofstream(std::string(KELVARA_TEST_DATA_DIR) + "/schema/initial_state.json") << state;
    }
    EXPECT_EQ(section, golden("section_config.json"));
    EXPECT_EQ(state, golden("initial_state.json"));
    // Generated anew, the same every time.
    EXPECT_EQ(record::to_json_pretty(section_config_schema()), section);
    EXPECT_EQ(initial_state_schema_text(), state);
}

// The table of documented cases (shared with the Python test, which runs it through an independent
// validator): every case gets the expected verdict from the compiled section schema.
TEST(ConfigSchema, SectionSchemaDecidesTheDocumentedCases) {
    // The schema must compile before any case can be judged; the compile error is printed when it
    // does not.
    auto compiled = json_schema::CompiledSchema::compile(section_config_schema());
    ASSERT_TRUE(compiled) << compiled.error();
    auto cases = record::parse_json(golden("section_config_cases.json"));
    ASSERT_TRUE(cases);
    // An empty case list would let the loop pass without checking anything.
    ASSERT_FALSE(cases->items().empty());
    // Each case object must carry the keys data, valid and description, since all three are
    // dereferenced without a check.
    for (const auto& c : cases->items()) {
        EXPECT_EQ(compiled->is_valid(*c.find("data")), c.find("valid")->as_bool()) << c.find("description")->as_string();
    }
}

// One accepted document per tag, then refusals: two tags at once, a Historical state without its
// address, an incomplete Custom state, and a bare tag string.
TEST(ConfigSchema, InitialStateSchemaTakesOneTaggedState) {
    auto compiled = json_schema::CompiledSchema::compile(initial_state_schema());
    ASSERT_TRUE(compiled) << compiled.error();
    const struct {
        const char* json;
        bool valid;
    } cases[] = {
        {R"({"Custom": {"symbol_token0": "A", "symbol_token1": "B", "fee_tier": "0.003",
             "initial_balance": {"amount": 5, "unit": "token1"}, "decimals0": 6, "decimals1": null}})", true},
        {R"({"Historical": {"address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}})", true},
        {R"({"Historical": {"address": "x"}, "Custom": {}})", false},
        {R"({"Historical": {}})", false},
        {R"({"Custom": {"symbol_token0": "A", "symbol_token1": "B", "fee_tier": 0.003}})", false},
        {R"("Custom")", false},
    };
    for (const auto& c : cases) {
        auto value = record::parse_json(c.json);
        ASSERT_TRUE(value) << c.json;
        EXPECT_EQ(compiled->is_valid(*value), c.valid) << c.json;
    }
}

}  // namespace
}  // namespace kelvara::univ3
