/*
 * Tests the three parse entry points (identifiers, patterns and mappings) by what they accept,
 * what they print and how they fail. Failures are checked for their kind, line, column and byte
 * offset, and for a message that lists the expected names in sorted order. Each table-driven test
 * sends its cases through error_of or straight through a parse function. The round-trip cases feed
 * the printed text form back to the same parser and expect the same parts, with named options
 * sorted. Parsed results hold string_views into the input, so each input string must outlive its
 * result, which ResultViewsTheParsedText checks by address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "composed_identifier/parser.hpp"

using namespace kelvara::cid;
using Views = std::vector<std::string_view>;
using Named = std::vector<NamedOption>;

namespace {

// Chooses which of the three parse functions a test case goes through.
enum class Entry { Identifier, Pattern, Mapping };

const char* entry_name(Entry e) {
    switch (e) {
        case Entry::Identifier: return "identifier";
        case Entry::Pattern: return "pattern";
        case Entry::Mapping: return "mapping";
    }
    // Reached only if e holds a value outside the three enumerators, so every path still returns a
    // name.
    return "?";
}

// The error of a parse that must fail, or a test failure when it succeeds.
std::optional<ComposedIdentifierError> error_of(Entry entry, std::string_view text) {
    // Each branch returns only when the parse fails. A successful parse falls through to nullopt,
    // which the callers' ASSERT_TRUE turns into a test failure.
    switch (entry) {
        case Entry::Identifier:
            if (auto r = parse_composed_identifier(text); !r) return r.error();
            break;
        case Entry::Pattern:
            if (auto r = parse_composed_identifier_pattern(text); !r) return r.error();
            break;
        case Entry::Mapping:
            if (auto r = parse_composed_identifier_mapping(text); !r) return r.error();
            break;
    }
    return std::nullopt;
}

// Cases cut this to 41 characters (39 digits), which cannot be an address, so the error falls back
// to offset 1 after "x". They also extend it by one digit: the 40 digits are taken as an address,
// and the error lands on the extra digit at offset 44.
const std::string kAddress = "0x52908400098527886E0F7030069857D2E4169EE7";  // 40 hex digits

// The expected set once the components have ended: an option list opening, end of input, or metric
// options. Several later cases share it.
const std::string kAfterComponents = R"(one of ":{", EOF, metric options)";
const std::string kInOptionList = "one of end of option '}', option separator ','";
const std::string kOptionStart = "one of end of option '}', metric option";

}  // namespace

// Every case must fail with a Syntax error whose position and expected set match the table.
TEST(ComposedIdentifierSyntaxError, PositionAndExpectedNames) {
    struct Case {
        Entry entry;
        std::string text;
        std::size_t line, column, offset;
        std::string expected;  // the text after "expected "
    };
    const Case cases[] = {
        // The first component is missing or is neither an identifier nor a whole address.
        {Entry::Identifier, "", 1, 1, 0, "composed identifier"},
        {Entry::Identifier, "1a", 1, 1, 0, "composed identifier"},
        {Entry::Identifier, "0x12", 1, 1, 0, "composed identifier"},
        {Entry::Identifier, "@", 1, 2, 1, "composed identifier"},
        {Entry::Identifier, "@@a", 1, 2, 1, "composed identifier"},
        {Entry::Identifier, " a", 1, 1, 0, "composed identifier"},
        {Entry::Identifier, "*.liquidity", 1, 1, 0, "composed identifier"},
        {Entry::Mapping, " a->b", 1, 1, 0, "one of composed identifier, composed identifier mapping"},
        // A bad later component ends the components: what could follow them is expected.
        {Entry::Identifier, "a..b", 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "a.@b", 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "a .b", 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "a. b", 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "a :{}", 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "x." + kAddress.substr(0, 41), 1, 2, 1, kAfterComponents},
        {Entry::Identifier, "x." + kAddress + "0", 1, 45, 44, kAfterComponents},
        {Entry::Pattern, "a*b", 1, 2, 1, kAfterComponents},
        // Text left over after the start rule.
        {Entry::Identifier, "a ", 1, 2, 1, kAfterComponents},
        {Entry::Pattern, "*.x ", 1, 4, 3, kAfterComponents},
        {Entry::Mapping, "a->b ", 1, 5, 4, kAfterComponents},
        {Entry::Mapping, "a->b->c", 1, 5, 4, kAfterComponents},
        {Entry::Identifier, "a:{x}:{y}", 1, 6, 5, "EOF"},
        // Option lists.
        {Entry::Identifier, "m:{a=1,}", 1, 8, 7, "metric option"},
        {Entry::Identifier, "m:{x", 1, 5, 4, kInOptionList},
        {Entry::Identifier, "m:{x  ", 1, 7, 6, kInOptionList},
        {Entry::Identifier, "m:{", 1, 4, 3, kOptionStart},
        {Entry::Identifier, "m:{,}", 1, 4, 3, kOptionStart},
        {Entry::Identifier, "m:{x=}", 1, 5, 4, kInOptionList},
        {Entry::Identifier, "m:{01}", 1, 5, 4, kInOptionList},
        {Entry::Identifier, "m:{1e}", 1, 5, 4, kInOptionList},
        {Entry::Identifier, "m:{.5}", 1, 4, 3, kOptionStart},
        {Entry::Identifier, "m:{\"abc}", 1, 4, 3, kOptionStart},
        {Entry::Identifier, "m:{" + kAddress + "}", 1, 5, 4, kInOptionList},
        // Mappings.
        {Entry::Mapping, "a", 1, 2, 1, R"(one of "->", ":{", metric options)"},
        {Entry::Mapping, "a b", 1, 3, 2, R"("->")"},
        {Entry::Mapping, "a->", 1, 4, 3, "composed identifier"},
        {Entry::Mapping, "a -> @", 1, 7, 6, "composed identifier"},
        // Lines count line feeds; columns count characters, not bytes.
        {Entry::Mapping, "a\n->\nb c", 3, 2, 6, kAfterComponents},
        {Entry::Mapping, "a:{x}\n ->\n\t*.y:{\"é\", \"€\" z}", 3, 16, 28, kInOptionList},
        {Entry::Identifier, "m:{\"é\" y}", 1, 8, 8, kInOptionList},
    };
    // SCOPED_TRACE names the entry point and the input, so a failing row can be found among the
    // many.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(entry_name(c.entry)) + " '" + c.text + "'");
        const auto err = error_of(c.entry, c.text);
        ASSERT_TRUE(err.has_value()) << "parsed";
        EXPECT_EQ(err->kind(), ComposedIdentifierError::Syntax);
        // Lines and columns start at 1, while the offset starts at 0 and counts bytes. In m:{"é"
        // y} the y is at column 8 and byte 8, because é takes two bytes.
        EXPECT_EQ(err->line(), c.line);
        EXPECT_EQ(err->column(), c.column);
        EXPECT_EQ(err->offset(), c.offset);
        // The message carries line:column and the expected set but not the byte offset.
        EXPECT_EQ(err->message(), fmt::format("Syntax Error: error at {}:{}: expected {}", c.line, c.column,
                                              c.expected));
        // what() must give the same text as message(), so code that catches the error as an
        // exception sees the same wording.
        EXPECT_STREQ(err->what(), err->message().c_str());
    }
}

// Builds errors directly rather than by parsing, to pin how an expected set is rendered.
TEST(ComposedIdentifierSyntaxError, RendersTheExpectedSet) {
    struct Case {
        std::set<std::string> names;
        std::string message;
    };
    const Case cases[] = {
        {{}, "Syntax Error: error at 2:7: expected <unreported>"},
        {{"EOF"}, "Syntax Error: error at 2:7: expected EOF"},
        // Sorted by bytes: the double quote sorts before capitals, capitals before lower case, and a
        // name before a longer one that it begins.
        {{"metric options", "metric option", "EOF", "\":{\""},
         R"(Syntax Error: error at 2:7: expected one of ":{", EOF, metric option, metric options)"},
    };
    for (const Case& c : cases) {
        // The offset 12 passed here never appears in the message; it is only kept, and the check
        // below reads it back.
        const auto e = ComposedIdentifierError::syntax(2, 7, 12, c.names);
        EXPECT_EQ(e.message(), c.message);
        // The fmt formatter and the stream operator below must both print exactly message().
        EXPECT_EQ(fmt::format("{}", e), c.message);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), c.message);
        EXPECT_EQ(e.offset(), 12u);
    }
    // A Parse error has no position, and its message is only the prefix plus the given text.
    const auto parse = ComposedIdentifierError::parse("unknown option window");
    EXPECT_EQ(parse.kind(), ComposedIdentifierError::Parse);
    EXPECT_EQ(parse.message(), "Parse Error: unknown option window");
}

// Quoted values are texts: one that is not UTF-8 is refused at every entry point, the index
// counting bytes of the whole text; valid UTF-8 stays as written.
TEST(ComposedIdentifier, QuotedValuesMustBeUtf8) {
    struct Case {
        Entry entry;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {Entry::Identifier, "m:{\"\xff\"}", "Parse Error: invalid utf-8 sequence from index 4"},
        {Entry::Identifier, "m:{a=\"ok\", b=\"x\xc3\"}", "Parse Error: invalid utf-8 sequence from index 15"},
        {Entry::Pattern, "*.m:{\"\xed\xa0\x80\"}", "Parse Error: invalid utf-8 sequence from index 6"},
        {Entry::Mapping, "a:{\"x\"} -> b:{\"\xc0\xaf\"}", "Parse Error: invalid utf-8 sequence from index 15"},
    };
    // The index in each message is the byte offset of the bad sequence's first byte in the whole
    // text. In m:{a="ok", b="x\xc3"} that is 15, one past the x, not the value's opening quote.
    for (const Case& c : cases) {
        auto e = error_of(c.entry, c.text);
        ASSERT_TRUE(e) << entry_name(c.entry) << " accepted " << c.text;
        EXPECT_EQ(e->kind(), ComposedIdentifierError::Parse) << c.text;
        EXPECT_EQ(e->message(), c.message) << c.text;
    }
    // Valid multi-byte sequences inside quotes are kept byte for byte as the positional value.
    auto ok = parse_composed_identifier("m:{\"\xc3\xa9\xe2\x82\xac\"}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->positional_values, Views{"\xc3\xa9\xe2\x82\xac"});
}

// Checks the parsed parts and the text form, then parses that text form again.
TEST(ComposedIdentifier, ParsesAndRoundTripsThroughTheTextForm) {
    struct Case {
        Entry entry;  // Identifier or Pattern
        std::string text;
        Views components;
        Views positional;
        Named named;
        std::string text_form;
    };
    const std::string addr_id = "x." + kAddress;
    const Case cases[] = {
        {Entry::Identifier, "a.b.c", {"a", "b", "c"}, {}, {}, "a.b.c"},
        {Entry::Identifier, addr_id, {"x", kAddress}, {}, {}, addr_id},
        {Entry::Identifier, "A_1._b9", {"A_1", "_b9"}, {}, {}, "A_1._b9"},
        {Entry::Identifier,
         R"(m:{"ETH/USDC", window = 5, w=2, a=1})",
         {"m"},
         {"ETH/USDC"},
         {{"window", "5"}, {"w", "2"}, {"a", "1"}},
         R"(m:{"ETH/USDC", a="1", w="2", window="5"})"},
        {Entry::Identifier, "m:{}", {"m"}, {}, {}, "m"},
        {Entry::Identifier, "m:{ \t\n }", {"m"}, {}, {}, "m"},
        {Entry::Identifier, "@m.x", {"m", "x"}, {}, {}, "m.x"},
        {Entry::Identifier, "m:{x}", {"m"}, {"x"}, {}, R"(m:{"x"})"},
        {Entry::Identifier, "m:{x = y}", {"m"}, {}, {{"x", "y"}}, R"(m:{x="y"})"},
        // Values keep their written form.
        {Entry::Identifier,
         R"(m:{1.50, -0, 1E3, "a b", +7e-2, 1., "", ")" + kAddress + R"(", "a,b}c", "é"})",
         {"m"},
         {"1.50", "-0", "1E3", "a b", "+7e-2", "1.", "", kAddress, "a,b}c", "é"},
         {},
         R"(m:{"1.50", "-0", "1E3", "a b", "+7e-2", "1.", "", ")" + kAddress + R"(", "a,b}c", "é"})"},
        // Named options sort by name bytes, a prefix first; equal names keep their order.
        {Entry::Identifier,
         "m:{b=1,\n\ta=2 , b=0,ab=x, 3}",
         {"m"},
         {"3"},
         {{"b", "1"}, {"a", "2"}, {"b", "0"}, {"ab", "x"}},
         R"(m:{"3", a="2", ab="x", b="1", b="0"})"},
        {Entry::Pattern, "*.liquidity", {"*", "liquidity"}, {}, {}, "*.liquidity"},
        {Entry::Pattern, "@*.*:{x=1}", {"*", "*"}, {}, {{"x", "1"}}, R"(*.*:{x="1"})"},
        {Entry::Pattern, "a.b", {"a", "b"}, {}, {}, "a.b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(entry_name(c.entry)) + " '" + c.text + "'");
        // Identifier entries use parse_composed_identifier; no Mapping rows appear in this table.
        auto parse = c.entry == Entry::Pattern ? parse_composed_identifier_pattern : parse_composed_identifier;
        const auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->components, c.components);
        EXPECT_EQ(r->positional_values, c.positional);
        EXPECT_EQ(r->named_options, c.named);
        // The text form drops a leading @, omits an empty option list and quotes every value. It
        // lists positional values first, then named options by name, so window=5, w=2, a=1 print
        // as a, w, window.
        EXPECT_EQ(r->to_string(), c.text_form);
        EXPECT_EQ(fmt::format("{}", *r), c.text_form);
        std::ostringstream os;
        os << *r;
        EXPECT_EQ(os.str(), c.text_form);

        // The text form parses back to the same identifier, with the named options sorted.
        const auto again = parse(c.text_form);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        // A stable sort by name reproduces the printed order: equal names such as b=1 and b=0 keep
        // their written order.
        Named sorted = c.named;
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.name < b.name; });
        EXPECT_EQ(again->components, c.components);
        EXPECT_EQ(again->positional_values, c.positional);
        EXPECT_EQ(again->named_options, sorted);
        EXPECT_EQ(again->to_string(), c.text_form);
    }
}

// Checks that the result's string_views point into the caller's buffer rather than into copies.
TEST(ComposedIdentifier, ResultViewsTheParsedText) {
    const std::string text = R"(@p.m:{"q", k=v})";
    const auto r = parse_composed_identifier(text);
    ASSERT_TRUE(r.has_value());
    // A view counts as inside when its first and last bytes both lie within text's storage.
    const auto inside = [&](std::string_view v) {
        return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
    };
    std::vector<std::string_view> all = r->components;
    all.insert(all.end(), r->positional_values.begin(), r->positional_values.end());
    for (const auto& o : r->named_options) {
        all.push_back(o.name);
        all.push_back(o.value);
    }
    // Five views: components p and m, positional q, and name k with value v.
    ASSERT_EQ(all.size(), 5u);
    for (auto v : all) EXPECT_TRUE(inside(v)) << v;
    // Offset 7 in @p.m:{"q", k=v} is the q, so a quoted value's view leaves out both quotes.
    EXPECT_EQ(r->positional_values[0].data(), text.data() + 7);  // the character after the quote
}

// A mapping parses to a pair of patterns joined by "->", with any whitespace, including line
// breaks, around the arrow.
TEST(ComposedIdentifierMapping, ParsesBothPatterns) {
    struct Case {
        std::string text;
        Views left_components;
        Views right_components;
        std::string left, right;  // text forms
    };
    const Case cases[] = {
        {"a->b", {"a"}, {"b"}, "a", "b"},
        {"a -> b", {"a"}, {"b"}, "a", "b"},
        {"a\n->\n\tb", {"a"}, {"b"}, "a", "b"},
        {"@*.vol:{w=1, \"x\"}\n  ->  @pool.*", {"*", "vol"}, {"pool", "*"}, R"(*.vol:{"x", w="1"})", "pool.*"},
        {"x." + kAddress + ":{}->*", {"x", kAddress}, {"*"}, "x." + kAddress, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        // first is the left pattern and second the right one. Each prints in the same text form as
        // a standalone pattern.
        const auto r = parse_composed_identifier_mapping(c.text);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->first.components, c.left_components);
        EXPECT_EQ(r->second.components, c.right_components);
        EXPECT_EQ(r->first.to_string(), c.left);
        EXPECT_EQ(r->second.to_string(), c.right);

        const std::string text_form = c.left + " -> " + c.right;  // the views point into it
        // Rebuilding the mapping from the two text forms with " -> " must parse to the same two
        // printed forms.
        const auto again = parse_composed_identifier_mapping(text_form);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->first.to_string(), c.left);
        EXPECT_EQ(again->second.to_string(), c.right);
    }
}
