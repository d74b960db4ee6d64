// The condition grammar: texts with the trees they give, and refused texts with their exact errors.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "micro_language/grammar.hpp"

using namespace kelvara::micro;

namespace {

// Builds the expected literal value from decimal text. The result is dereferenced directly, so
// callers pass only well-formed numbers.
Decimal dec(std::string_view text) { return *Decimal::from_text(text); }

// Returns the parenthesised text of the tree, or "ERROR " followed by the full error. A refused
// text then shows up as a mismatch against the expected text instead of stopping the test.
std::string parsed_text(std::string_view text) {
    auto tree = parse_condition_text(text);
    if (!tree) return "ERROR " + tree.error().full();
    return to_text(*tree);
}

// The mirror of parsed_text. It returns only message(), so RefusedTexts can compare messages
// exactly. A text that is wrongly accepted yields "PARSED " and its tree, which shows what came
// out.
std::string error_of(std::string_view text) {
    auto tree = parse_condition_text(text);
    if (tree) return "PARSED " + to_text(*tree);
    return tree.error().message();
}

// Trees are compared whole, so positions count. The second argument of unchecked is the offset of
// the identifier's first character.
TEST(Grammar, TreesWithPositions) {
    EXPECT_EQ(*parse_condition_text("a = 1"), compare(CompareOp::Eq, unchecked("a", 0), literal(dec("1"))));
    EXPECT_EQ(*parse_condition_text("NOT true"), negate(boolean(true)));
    // "mean of " is eight characters, so the identifier starts at offset 8. The window start
    // "t=t-1/365" is read as one day.
    EXPECT_EQ(*parse_condition_text("mean of pool.price between t=t-1/365 and t > 0"),
              compare(CompareOp::Gt,
                      aggregation("mean", RawIdentifier{"pool.price", {}, 8},
                                  Window{DelayedCurrentTime{{TimeUnit::Kind::Days, 1}}, CurrentTime{}}),
                      literal(dec("0"))));
    // The '@' is not part of the name: the position is 1, the character after it.
    EXPECT_EQ(*parse_condition_text("@pool.price > 0"),
              compare(CompareOp::Gt, unchecked("pool.price", 1), literal(dec("0"))));
    // Options keep their order. Unnamed ones carry nullopt as their key, and a quoted value keeps
    // its spaces and slash.
    EXPECT_EQ(*parse_condition_text("x = pool.price:{token=usd, \"a b/c\", x}"),
              compare(CompareOp::Eq, unchecked("x", 0),
                      unchecked("pool.price", 4, {{"token", "usd"}, {std::nullopt, "a b/c"}, {std::nullopt, "x"}})));
    EXPECT_EQ(*parse_condition_text("x = -3"), compare(CompareOp::Eq, unchecked("x", 0), literal(dec("-3"))));
    // An exponent is folded into the value, so 1e-3 equals the literal read from "0.001".
    EXPECT_EQ(*parse_condition_text("x = 1e-3"), compare(CompareOp::Eq, unchecked("x", 0), literal(dec("0.001"))));
    // Windows compare by their time points; seven days are not one week.
    EXPECT_EQ((Window{DelayedCurrentTime{{TimeUnit::Kind::Days, 7}}, CurrentTime{}}),
              (Window{DelayedCurrentTime{{TimeUnit::Kind::Days, 7}}, CurrentTime{}}));
    // The time points hold a unit and a count, and they are compared on those rather than on the
    // span of time they cover.
    const TimePoint days7 = DelayedCurrentTime{{TimeUnit::Kind::Days, 7}};
    const TimePoint week1 = DelayedCurrentTime{{TimeUnit::Kind::Weeks, 1}};
    EXPECT_NE(days7, week1);
}

// The tree field is compared byte for byte against to_text of the parsed input.
struct TreeCase {
    const char* text;
    const char* tree;  // the fully parenthesised text form
};

// These cases fix the precedence rules. AND binds tighter than OR, and NOT takes a whole
// comparison. "**" groups to the right, "^" is written back as "**", and "-" groups to the left.
// Lowercase keywords are written in uppercase. A keyword followed by "=" is read as an operand.
TEST(Grammar, AcceptedTexts) {
    // Later cases show further rules. An empty option list is dropped. The largest 64-bit integer
    // is written in exponent form, while a value one digit shorter stays plain. A trailing dot is
    // dropped. The hexadecimal-looking name is accepted here, while the same name with one digit
    // fewer is refused in RefusedTexts.
    const TreeCase cases[] = {
        {"a > 1 AND b < 2 OR c = 3", "(((a) > (1)) AND ((b) < (2))) OR ((c) = (3))"},
        {"a > 1 OR b < 2 AND c = 3", "((a) > (1)) OR (((b) < (2)) AND ((c) = (3)))"},
        {"NOT a = 1 AND b = 2", "(NOT ((a) = (1))) AND ((b) = (2))"},
        {"not not true", "NOT (NOT (true))"},
        {"a = 1 or b = 2 and c = 3", "((a) = (1)) OR (((b) = (2)) AND ((c) = (3)))"},
        {"x = 2 ** 3 ** 2", "(x) = ((2 ** (3 ** 2)))"},
        {"x = 2 ^ 3", "(x) = ((2 ** 3))"},
        {"x = a - b - c", "(x) = (((a - b) - c))"},
        {"x = 1 + 2 * 3", "(x) = ((1 + (2 * 3)))"},
        {"x = (1 + 2) * 3", "(x) = (((1 + 2) * 3))"},
        {"x <= 1", "(x) <= (1)"},
        {"x >= 1", "(x) >= (1)"},
        {"x<1", "(x) < (1)"},
        {"true = 1", "(true) = (1)"},
        {"true", "true"},
        {" \tfalse\n", "false"},
        {"NOT = 1", "(NOT) = (1)"},
        {"NOT(a = 1)", "NOT ((a) = (1))"},
        {"((a = 1))", "(a) = (1)"},
        {"f() = 1", "(f()) = (1)"},
        {"f (1, 2) = 1", "(f(1, 2)) = (1)"},
        {"f(g(x), 2 * y) = 1", "(f(g(x), (2 * y))) = (1)"},
        {"mean of pool.price between t=t-days(7) and t > 0",
         "((mean of pool.price between t=t-days(7) and t)) > (0)"},
        {"sum of a.b between t=t- weeks( 2 ) and last_update > 0", "((sum of a.b between t=t-weeks(2) and last_update)) > (0)"},
        {"m of a.b between t=t-hours(3) and t=t-minutes(0) > 0",
         "((m of a.b between t=t-hours(3) and t=t-minutes(0))) > (0)"},
        {"m of a.b between t= 1.5 and t=2e1 > 0", "((m of a.b between t=1.5 and t=20)) > (0)"},
        {"pool.price:{token=usd} > 0", "(pool.price:{token=\"usd\"}) > (0)"},
        {"pool.price:{\"5\", x} > 0", "(pool.price:{\"5\", \"x\"}) > (0)"},
        {"pool.price:{} > 0", "(pool.price) > (0)"},
        {"p.0x00000000000000000000000000000000000000aB > 0", "(p.0x00000000000000000000000000000000000000aB) > (0)"},
        {"x = 922337203685477580", "(x) = (922337203685477580)"},
        {"x = 9223372036854775807", "(x) = (9.223372036854775807e18)"},
        {"x = 1.", "(x) = (1)"},
    };
    // The input text is streamed after a failure so that the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(parsed_text(c.text), c.tree) << c.text;
}

// The debug forms of freshly parsed trees: identifiers unchecked, every variant in tuple notation.
TEST(Grammar, DebugFormsOfParsedTrees) {
    // Debug forms keep the numbers as written: "1.50" stays Normal(1.50) and "2.5e0" becomes
    // Normal(2.5). In the aggregation case the '@' sits at offset 8, so the name's position is 9.
    // The backslash inside the quoted option is escaped again in the debug form. In the arithmetic
    // case "-3" is a negative literal, and Pow sits under Div, which sits under Sub.
    const TreeCase cases[] = {
        {"a = 1", "Eq(Identifier(Unchecked(RawIdentifier { name: \"a\", options: [], position: 0 })), Literal(Normal(1)))"},
        {"NOT true", "Not(Literal(true))"},
        {"x >= 1.50 or false",
         "Or(Ge(Identifier(Unchecked(RawIdentifier { name: \"x\", options: [], position: 0 })), Literal(Normal(1.50))), "
         "Literal(false))"},
        {"mean of @pool.price:{token=usd, \"a\\b\"} between t=t-1/365 and t=2.5e0 < last_update",
         "Lt(Aggregation(\"mean\", Identifier(Unchecked(RawIdentifier { name: \"pool.price\", options: [(Named(\"token\"), "
         "\"usd\"), (Positional, \"a\\\\b\")], position: 9 })), Window { begin: DelayedCurrentTime(Days(1)), end: "
         "ExactTime(Normal(2.5)) }), Identifier(Unchecked(RawIdentifier { name: \"last_update\", options: [], position: 71 })))"},
        {"f() - 2 ^ -3 / g(1, y) <= 0",
         "Le(Sub(Call(\"f\", []), Div(Pow(Literal(Normal(2)), Literal(Normal(-3))), Call(\"g\", [Literal(Normal(1)), "
         "Identifier(Unchecked(RawIdentifier { name: \"y\", options: [], position: 20 }))]))), Literal(Normal(0)))"},
        {"m of a.b between t=t-weeks(2) and t=t-hours(3) = m of a.b between t=t-minutes(4) and t",
         "Eq(Aggregation(\"m\", Identifier(Unchecked(RawIdentifier { name: \"a.b\", options: [], position: 5 })), Window { "
         "begin: DelayedCurrentTime(Weeks(2)), end: DelayedCurrentTime(Hours(3)) }), Aggregation(\"m\", "
         "Identifier(Unchecked(RawIdentifier { name: \"a.b\", options: [], position: 54 })), Window { begin: "
         "DelayedCurrentTime(Minutes(4)), end: CurrentTime }))"},
    };
    for (const auto& c : cases) {
        auto tree = parse_condition_text(c.text);
        // ASSERT stops the case before *tree is dereferenced when parsing failed.
        ASSERT_TRUE(tree) << c.text << ": " << tree.error().full();
        EXPECT_EQ(debug_text(*tree), c.tree) << c.text;
    }
}

// The message field is compared exactly with message(), without the extra detail that full() adds.
struct ErrorCase {
    const char* text;
    const char* message;
};

TEST(Grammar, RefusedTexts) {
    // Inside a window, only lowercase "and" separates the two ends. The aggregated name must
    // contain a dot, and an option must be a key=value pair or quoted. Overflow errors carry no
    // location. "-9223372036854775808" fails because the digits after the sign are read on their
    // own. An exponent is read as an integer, so a huge exponent fails as an integer, while 1e400
    // fails as a float.
    const ErrorCase cases[] = {
        {"", "error at 1:1: expected one of \"(\", \"NOT\", \"false\", \"not\", \"true\", composed identifier, expression, "
             "float, identifier"},
        {"   ", "error at 1:4: expected one of \"(\", \"NOT\", \"false\", \"not\", \"true\", composed identifier, "
                "expression, float, identifier"},
        {"a = 1\nAND b =", "error at 2:8: expected one of \"(\", composed identifier, expression, float, identifier"},
        {"x != 1", "error at 1:3: expected one of \"(\", \"*\", \"**\", \"+\", \"-\", \"/\", \"<\", \"<=\", \"=\", \">\", \">=\", \"^\", \"of\""},
        {"x = -y", "error at 1:5: expected one of \"(\", composed identifier, expression, float, identifier"},
        {"x = 2e", "error at 1:6: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \"AND\", \"OR\", \"^\", \"and\", \"or\", EOF"},
        {"x = 007", "error at 1:6: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \"AND\", \"OR\", \"^\", \"and\", "
                    "\"or\", EOF"},
        // Keywords end at a word boundary.
        {"a = 1 ORb = 2", "error at 1:7: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \"AND\", \"OR\", \"^\", "
                          "\"and\", \"or\", EOF"},
        {"a = 1 order = 2", "error at 1:7: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \"AND\", \"OR\", \"^\", "
                            "\"and\", \"or\", EOF"},
        {"f( ) = 1", "error at 1:4: expected one of \"(\", composed identifier, expression, float, identifier"},
        {"f(1,) = 1", "error at 1:5: expected one of \"(\", composed identifier, expression, float, identifier"},
        {"mean of price between t and t > 0", "error at 1:9: expected composed identifier"},
        {"mean of a.b between t AND t > 0", "error at 1:23: expected \"and\""},
        {"pool.price:{5} > 0", "error at 1:13: expected one of end of option '}', metric option"},
        // A composed identifier may go on with options; a quiet rule reports only its own label.
        {"a.b", "error at 1:4: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \":{\", \"<\", \"<=\", \"=\", "
                "\">\", \">=\", \"^\", metric options"},
        {"x = p.q:{k=\"v\"", "error at 1:15: expected one of end of option '}', option separator ','"},
        {"m of a.b between t=t-days( x) and t > 0", "error at 1:28: expected integer"},
        {"x = f(1", "error at 1:8: expected one of \")\", \"*\", \"**\", \"+\", \",\", \"-\", \"/\", \"^\""},
        {"pool.price:{a b} > 0", "error at 1:15: expected one of end of option '}', option separator ','"},
        {"p.0x0000000000000000000000000000000000000aB > 0", "error at 1:2: expected one of \"(\", \"*\", \"**\", \"+\", \"-\", \"/\", \"<\", \"<=\", \"=\", \">\", \">=\", \"^\", \"of\""},
        {"a = 1 )", "error at 1:7: expected one of \"*\", \"**\", \"+\", \"-\", \"/\", \"AND\", \"OR\", \"^\", \"and\", "
                    "\"or\", EOF"},
        {"trueish", "error at 1:8: expected one of \"(\", \"*\", \"**\", \"+\", \"-\", \"/\", \"<\", \"<=\", \"=\", \">\", \">=\", \"^\", \"of\""},
        {"x = é", "error at 1:5: expected one of \"(\", composed identifier, expression, float, identifier"},
        {"é = 1\n", "error at 1:1: expected one of \"(\", \"NOT\", \"false\", \"not\", \"true\", composed identifier, "
                    "expression, float, identifier"},
        {"x = 99999999999999999999", "while parsing integer number '99999999999999999999'"},
        {"x = -9223372036854775808", "while parsing integer number '9223372036854775808'"},
        {"m of a.b between t=t-days(9223372036854775808) and t > 0",
         "while parsing integer number '9223372036854775808'"},
        {"x = 1e99999999999999999999", "while parsing integer number '99999999999999999999'"},
        {"x = 1e400", "while parsing float number '1e400'"},
    };
    // error_of turns an unexpected success into a "PARSED" text, so that case also fails here.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Grammar, SyntaxErrorsCarryLocationAndLabels) {
    // The error falls on the 'é' of the second line.
    auto e = parse_condition_text("a = 1\n  AND é = 2");
    ASSERT_FALSE(e);
    ASSERT_TRUE(e.error().location());
    EXPECT_EQ(*e.error().location(), (ParseLocation{2, 7, 12}));
    // expected() holds the labels listed in the message, so single labels can be checked for.
    EXPECT_TRUE(e.error().expected().contains("\"NOT\""));
}

// Each of the five texts is far deeper than the bound. The texts cover brackets alone, brackets
// around a valid comparison, brackets after "x =", 100,000 prefixed NOTs, and 100,000 unclosed
// calls. NOT and calls count as nesting, unlike the flat chains below.
TEST(Grammar, NestingIsBounded) {
    // Deep input is refused without exhausting the stack.
    for (const std::string& text :
         {std::string(100000, '('), std::string(100000, '(') + "a = 1" + std::string(100000, ')'),
          "x = " + std::string(100000, '('), [] {
              std::string s;
              for (int i = 0; i < 100000; ++i) s += "NOT ";
              return s + "true";
          }(),
          [] {
              std::string s = "x = ";
              for (int i = 0; i < 100000; ++i) s += "f(";
              return s;
          }()}) {
        // Only the wording of the bound is checked here, because the location differs between the
        // shapes.
        auto tree = parse_condition_text(text);
        ASSERT_FALSE(tree);
        EXPECT_NE(tree.error().message().find("nesting deeper than 128 levels"), std::string::npos)
            << tree.error().message();
    }
    // 128 levels are accepted; nesting that fails late on every level is read without blow-up.
    const std::string deep = std::string(127, '(') + "a = 1" + std::string(127, ')');
    EXPECT_TRUE(parse_condition_text(deep));
    // Sixty "(NOT " levels plus the inner brackets stay within the bound.
    const std::string mixed = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "(NOT ";
        s += "((((a)))) > 1";
        for (int i = 0; i < 60; ++i) s += ")";
        return s;
    }();
    EXPECT_TRUE(parse_condition_text(mixed));
    // The trailing AND makes the text fail only at its very end, after every level has been
    // entered.
    EXPECT_FALSE(parse_condition_text(mixed + " AND"));
}

// Chains of one level are flat, not nested: 100,000 terms parse, and the tree is copied,
// compared, written and destroyed without recursion along the chain.
TEST(Grammar, FlatChainsHaveNoBound) {
    constexpr int kTerms = 100000;
    // Produces the head followed by kTerms − 1 copies of link and term, then the tail. For
    // example, "true" with " OR " gives 100,000 operands.
    auto chain = [](std::string head, std::string_view link, std::string_view term, std::string tail = "") {
        for (int i = 1; i < kTerms; ++i) (head += link) += term;
        return head + tail;
    };
    // The last text follows a long "-" chain with an OR and a short "/" and "*" mix. This checks
    // that a chain ends cleanly where a different operator begins.
    for (const std::string& text : {chain("a = 1", " AND ", "a = 1"), chain("true", " OR ", "true"),
                                    chain("x = 1", " + ", "1"), chain("x = 2", " ** ", "1"),
                                    chain("x = 1", " - ", "1", " OR y > 2 / 2 * 3")}) {
        auto tree = parse_condition_text(text);
        ASSERT_TRUE(tree) << tree.error().message();
        // Copy, equality, to_text and debug_text each walk the whole 100,000-term tree.
        ConditionTree copy = *tree;
        EXPECT_TRUE(copy == *tree);
        // Both written forms add parentheses, so they are longer than the input.
        EXPECT_GT(to_text(copy).size(), text.size());
        EXPECT_GT(debug_text(copy).size(), text.size());
    }
    // Real nesting keeps its bound, and the refusal names it.
    auto deep = parse_condition_text(std::string(129, '(') + "a = 1" + std::string(129, ')'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "error at 1:130: nesting deeper than 128 levels");
}

// Random texts over the grammar's alphabet: never a crash, and whatever parses writes back to text
// that parses to the same tree, within the nesting bound.
TEST(Grammar, RandomTexts) {
    // The pieces include characters the grammar refuses ("!", "é", a bare "0x"), so many of the
    // texts fail.
    static constexpr std::string_view pieces[] = {
        "(", ")", " ", "a", "b.c", "1", "-2.5e3", "=", "<", "<=", ">", ">=", "+", "-", "*", "/", "**", "^", "AND",
        "OR", "NOT", "and", "or", "not", "true", "false", "mean of ", "x.y", " between ", "t", "t=t-days(2)",
        "t=3", "last_update", ":{", "}", "k=v", "\"q\"", ",", "f(", "@", "\n", "0x", "é", "!"};
    // A fixed seed makes every run produce the same texts.
    std::mt19937_64 rng(20261214);
    std::size_t parsed = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // Between 0 and 23 pieces, so the empty text occurs as well.
        const std::size_t len = rng() % 24;
        for (std::size_t i = 0; i < len; ++i) text += pieces[rng() % std::size(pieces)];
        // About one text in 50 gets 200 to 399 opening brackets in front, more than the bound
        // allows.
        if (rng() % 50 == 0) text = std::string(200 + rng() % 200, '(') + text;
        if (rng() % 50 == 0) {
            // A depth of 100 to 159 brackets falls on both sides of the 128-level bound.
            const std::size_t depth = 100 + rng() % 60;
            text = "x = " + std::string(depth, '(') + "1" + std::string(depth, ')') + text;
        }
        auto tree = parse_condition_text(text);
        if (!tree) {
            // Even a refused text must yield a non-empty message.
            EXPECT_FALSE(tree.error().message().empty());
            continue;
        }
        ++parsed;
        // The written form must parse again and write back to the same text, so to_text reaches a
        // fixed point after one round.
        const std::string written = to_text(*tree);
        auto again = parse_condition_text(written);
        ASSERT_TRUE(again) << text << " -> " << written << ": " << again.error().full();
        EXPECT_EQ(to_text(*again), written) << text;
    }
    // Guards against a generator whose texts are all refused, which would make the round-trip
    // checks pass without testing anything.
    EXPECT_GT(parsed, 0u);
}

}  // namespace
