// Option rules of the field parsers and the text of a field with its options.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "simulator_fields/field_options.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using testing::Parsed;
using K = ParameterError::Kind;

// The rules for a field with the one parameter "token" at position 0: the value taken, or the
// error's message.
std::string one_parameter(const std::string& text) {
    Parsed p(text);
    OptionSet options(p.id);
    // require_named_pos accepts the value either as token=… or as the bare value at position 0.
    // The cases show that giving both is a Duplicate error, whichever comes first, and that a
    // repeated name keeps its later value.
    auto value = options.require_named_pos("token", 0);
    if (!value) return "error: " + value.error().message();
    // finish must run after every take, or the taken options would be reported as leftovers. It
    // reports named leftovers first, taking the first name in byte order, and only then positional
    // ones. For example, "x:{A, C, b=2}" reports b, not C.
    if (auto rest = options.finish(); !rest) return "error: " + rest.error().message();
    return std::string(*value);
}

std::string no_parameter(const std::string& text) {
    Parsed p(text);
    // Every option counts as unknown here. A repeated name keeps its later value, so "x:{a=1,
    // a=2}" reports a: 2.
    auto r = refuse_options(p.id);
    return r ? "ok" : "error: " + r.error().message();
}

TEST(FieldsOptions, OneParameterRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"x:{token=WETH}", "WETH"},
        {"x:{WETH}", "WETH"},
        {"x:{\"WETH/USDC\"}", "WETH/USDC"},
        {"x:{token=A, token=B}", "B"},  // a repeated name: the later value counts
        {"x", "error: Missing named positional parameter token(0)"},
        {"x:{other=1}", "error: Missing named positional parameter token(0)"},
        {"x:{token=A, B}", "error: Duplicate parameter token: A and B at position 0"},
        {"x:{B, token=A}", "error: Duplicate parameter token: A and B at position 0"},
        {"x:{A, b=2, a=1}", "error: Unknown named parameter a: 1"},  // the first name in byte order
        {"x:{A, C, b=2}", "error: Unknown named parameter b: 2"},     // named before positional
        {"x:{A, C, D}", "error: Unknown positional parameter 1: C"},
        {"x:{token=A, C}", "error: Duplicate parameter token: A and C at position 0"},
        {"x:{Z=1, a=2, A}", "error: Unknown named parameter Z: 1"},  // byte order: upper case first
    };
    // Streaming the input text labels each failed expectation with the case that produced it.
    for (const auto& [text, expected] : cases) EXPECT_EQ(one_parameter(text), expected) << text;
}

TEST(FieldsOptions, NoParameterRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"x", "ok"},
        {"x:{}", "ok"},
        {"x:{q}", "error: Unknown positional parameter 0: q"},
        {"x:{b=1, a=2}", "error: Unknown named parameter a: 2"},
        {"x:{a=1, q}", "error: Unknown named parameter a: 1"},
        {"x:{a=1, a=2}", "error: Unknown named parameter a: 2"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(no_parameter(text), expected) << text;
}

TEST(FieldsOptions, ErrorsCarryTheirData) {
    Parsed p("x:{token=A, B}");
    OptionSet options(p.id);
    auto r = options.require_named_pos("token", 0);
    ASSERT_FALSE(r);
    // The error compares equal to one built from its parts: name, first value, second value and
    // position. This means the data survives, not only the message.
    EXPECT_EQ(r.error(), ParameterError::duplicate(SharedText("token"), SharedText("A"), SharedText("B"), 0));
    EXPECT_EQ(r.error().kind(), K::DuplicateParameter);
    EXPECT_EQ(r.error().debug(), R"(DuplicateParameter("token", "A", "B", 0))");

    Parsed named("x:{position=p1}");
    OptionSet named_options(named.id);
    EXPECT_EQ(named_options.take_named("position"), std::optional<std::string_view>("p1"));
    auto missing = named_options.require_named("tick");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing named parameter tick");
    EXPECT_TRUE(named_options.finish());

    // The message factories can be checked without parsing. The position is written in parentheses
    // for a missing option and as "at position" for a duplicate.
    EXPECT_EQ(ParameterError::missing_named_pos(SharedText("pair"), 0).message(), "Missing named positional parameter pair(0)");
    EXPECT_EQ(ParameterError::duplicate(SharedText("pair"), SharedText("A/B"), SharedText("C/D"), 0).message(),
              "Duplicate parameter pair: A/B and C/D at position 0");
}

TEST(FieldsOptions, FieldText) {
    struct Case {
        std::vector<OptionEntry> entries;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "f"},
        {{{"token", std::nullopt}}, "f"},
        {{{"token", std::nullopt}, {"pair", "USDC/WETH"}}, "f:{pair=\"USDC/WETH\"}"},
        {{{"token", "A"}, {"position", "p1"}}, "f:{position=\"p1\", token=\"A\"}"},
        {{{"ab", "2"}, {"a", "1"}, {"b", "3"}}, "f:{a=\"1\", ab=\"2\", b=\"3\"}"},
        {{{"t", "x\"y"}}, "f:{t=\"x\"y\"}"},  // nothing is escaped
    };
    // write_field_text appends to out and keeps "pre.". It drops entries whose value is nullopt
    // and omits the braces when none remain. It sorts names in byte order, so a < ab < b, and
    // quotes each value as it stands.
    for (const Case& c : cases) {
        std::string out = "pre.";
        write_field_text(out, "f", c.entries);
        EXPECT_EQ(out, "pre." + c.expected);
    }
}

}  // namespace
}  // namespace kelvara::fields
