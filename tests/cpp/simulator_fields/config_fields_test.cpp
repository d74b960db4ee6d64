// Config-described metric fields, protocol description documents and actor variables.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "record/decode.hpp"
#include "simulator_fields/config/config_field_parser.hpp"
#include "simulator_fields/config/description.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/actor_variables.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/registry.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using record::Value;
using testing::json;
using testing::Parsed;
using T = ConfigFieldParameterType;

// A mixed-case address; the tests show it prints back in this spelling and equals its lower-case
// form.
const std::string kAddr = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";

// The flag says whether the option may also be given by position, not only by name.
ConfigFieldParserOption opt(std::string_view name, T type, bool positional) {
    return {type, types::Identifier::known(name), positional};
}

// Symbol order fixes the whitelist indexes that parsed tokens are stored as; with two tokens,
// index 7 is out of range.
ConfigFieldComponent whitelist(std::initializer_list<std::string_view> tokens) {
    std::vector<types::TokenSymbol> symbols;
    for (auto t : tokens) symbols.push_back(types::TokenSymbol::known(t));
    return {Whitelist::from_symbols(symbols)};
}

// A parser over metrics that show the option rules: `total_fees` of the embedded description,
// a named-only option before a positional one, a required named-only option and every type.
ConfigFieldParser sample_parser(bool with_whitelist = true) {
    // Entry order fixes each metric's stored index: total_fees is 0 and mixed is 2. The eight
    // entries give the "8 metrics" in the out-of-range error.
    std::vector<ConfigFieldParser::Entry> fields;
    auto entry = [&](std::string_view symbol, std::vector<ConfigFieldParserOption> options) {
        fields.emplace_back(types::Identifier::known(symbol), std::move(options));
    };
    entry("total_fees", {opt("token", T::OptionalToken, true)});
    entry("bare", {});
    // Positions count over all options, so position 0 lands on the named-only `a` and is refused;
    // `b` can be reached only by name.
    entry("mixed", {opt("a", T::OptionalString, false), opt("b", T::OptionalString, true)});
    // A required Identifier option: leaving it out fails with "Missing named positional parameter
    // n(0)".
    entry("need", {opt("n", T::Identifier, false)});
    entry("pair", {opt("p", T::TokenPair, true)});
    entry("addr", {opt("x", T::OptionalAddress, true)});
    entry("either", {opt("x", T::IdentifierOrAddress, true)});
    entry("two", {opt("a", T::OptionalString, false), opt("b", T::OptionalString, false)});
    std::vector<ConfigFieldComponent> components;
    // Without the whitelist, token options keep their symbols instead of indexes and accept any
    // token.
    if (with_whitelist) components.push_back(whitelist({"USDC", "WETH"}));
    return ConfigFieldParser(std::move(components), std::move(fields));
}

// Takes the last component of the parsed id as the metric symbol, parses, then prints back. Both
// outcomes become one string: the printed form, or the error prefixed "error: " for a parse
// failure or "print error: " for a print failure.
std::string parse_result(const FieldParser& parser, std::string_view text) {
    Parsed p{std::string(text)};
    auto field = parser.parse(p.id.components.back(), p.id);
    if (!field) return "error: " + field.error().message();
    auto back = parser.field_to_string(*field);
    return back ? *back : "print error: " + back.error().message();
}

TEST(ConfigFields, ParseAndPrintTable) {
    const ConfigFieldParser parser = sample_parser();
    struct Case {
        std::string text;
        std::string result;
    };
    // A positional and a named value for the same option is a duplicate, but a repeated name keeps
    // the later value (n=ok2). A missing required option is reported before an unknown one (z=1).
    // Of the two unknown names b and a, `a` is the one reported. A pair checks both symbols
    // against the whitelist and reports DAI.
    const Case cases[] = {
        {"p.total_fees", "total_fees"},
        {"p.total_fees:{USDC}", "total_fees:{token=\"USDC\"}"},
        {"p.total_fees:{token=USDC}", "total_fees:{token=\"USDC\"}"},
        {"p.total_fees:{USDC, token=WETH}", "error: Duplicate parameter token: WETH and USDC at position 0"},
        {"p.total_fees:{DAI}", "error: Symbol DAI is not allowed here"},
        {"p.total_fees:{token=\"A/B\"}", "error: [0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        {"p.unknown", "error: Invalid field unknown"},
        {"p.bare:{1}", "error: Unknown positional parameter 0: 1"},
        {"p.bare:{b=1, a=2}", "error: Unknown named parameter a: 2"},
        {"p.mixed:{x}", "error: Unknown positional parameter 0: x"},
        {"p.mixed:{x, y}", "error: Unknown positional parameter 0: x"},
        {"p.mixed:{a=x}", "mixed:{a=\"x\"}"},
        {"p.mixed:{b=y, a=x}", "mixed:{a=\"x\",b=\"y\"}"},
        {"p.need", "error: Missing named positional parameter n(0)"},
        {"p.need:{z=1}", "error: Missing named positional parameter n(0)"},
        {"p.need:{n=ok, n=ok2}", "need:{n=\"ok2\"}"},
        {"p.need:{n=\"1x\"}", "error: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1x\")\n"},
        {"p.pair:{\"WETH/USDC\"}", "pair:{p=\"WETH/USDC\"}"},
        {"p.pair:{\"WETH/DAI\"}", "error: Symbol DAI is not allowed here"},
        {"p.pair:{\"DAI/EUR\"}", "error: Symbol DAI is not allowed here"},
        {"p.addr:{\"" + kAddr + "\"}", "addr:{x=\"" + kAddr + "\"}"},
        {"p.addr:{\"0x12\"}", "error: The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"},
        {"p.either:{pool_a}", "either:{x=\"pool_a\"}"},
        {"p.either:{\"0x12\"}", "error: The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"},
    };
    // Each row's text is streamed so that a failing case identifies itself.
    for (const Case& c : cases) EXPECT_EQ(parse_result(parser, c.text), c.result) << c.text;

    // Without a whitelist tokens and pairs are kept as symbols.
    const ConfigFieldParser bare = sample_parser(false);
    // Without a whitelist DAI is accepted, yet a pair naming one token twice is still refused.
    EXPECT_EQ(parse_result(bare, "p.total_fees:{DAI}"), "total_fees:{token=\"DAI\"}");
    EXPECT_EQ(parse_result(bare, "p.pair:{\"A/A\"}"), "error: Tokens in token pair A/A cannot be the same");
}

// The debug form: symbols and option names as identifiers, each option type as its enumerator
// (not the text descriptions write), for every type of the enumeration.
TEST(ConfigFields, DebugFormNamesEveryOptionTypeByItsEnumerator) {
    // Listed in enumerator order, so casting index i to the type must yield names[i].
    const std::vector<std::string_view> names = {
        "Token",      "OptionalToken",      "TokenPair",           "OptionalTokenPair",
        "Identifier", "OptionalIdentifier", "IdentifierOrAddress", "OptionalIdentifierOrAddress",
        "Address",    "OptionalAddress",    "String",              "OptionalString"};
    std::vector<ConfigFieldParserOption> options;
    std::string expected = "ConfigFieldParser { components: [], fields: [(Identifier(SharedText(\"every\")), [";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Even indexes are positional and odd ones named-only, so both flag values appear in the
        // debug text.
        options.push_back(opt("o" + std::to_string(i), static_cast<T>(i), i % 2 == 0));
        // "{{" and "}}" are fmt escapes for literal braces; the ", " separator is written only
        // before entries after the first.
        expected += fmt::format("{}ConfigFieldParserOption {{ type: {}, name: Identifier(SharedText(\"o{}\")), positional: {} }}",
                                i ? ", " : "", names[i], i, i % 2 == 0);
    }
    // Every enumerator is in the table: the last is the twelfth text the written form knows.
    EXPECT_EQ(parameter_type_text(static_cast<T>(names.size() - 1)), "Option<String>");
    std::vector<ConfigFieldParser::Entry> fields;
    fields.emplace_back(types::Identifier::known("every"), std::move(options));
    // The closing "])] }" ends the options list, the field tuple, the fields list and the struct.
    EXPECT_EQ(ConfigFieldParser({}, std::move(fields)).debug(), expected + "])] }");
}

TEST(ConfigFields, EqualityHashingAndKindChecks) {
    const ConfigFieldParser parser = sample_parser();
    Parsed upper{"p.addr:{\"" + kAddr + "\"}"};
    std::string lower_text = kAddr;
    for (char& ch : lower_text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower_text[1] = 'x';
    Parsed lower{"p.addr:{\"" + lower_text + "\"}"};
    // The metric symbol is passed directly here rather than taken from the id's last component.
    const DynField a = *parser.parse("addr", upper.id);
    const DynField b = *parser.parse("addr", lower.id);
    // Address values compare equal regardless of letter case.
    EXPECT_EQ(a, b);
    SipHasher13 ha, hb;
    a.hash_into(ha);
    b.hash_into(hb);
    // Equal fields also feed the same data to the hasher, so the two digests match.
    EXPECT_EQ(ha.finish(), hb.finish());
    // Printing the field parsed from the mixed-case spelling reproduces that spelling.
    EXPECT_EQ(parser.field_to_string(a).value(), "addr:{x=\"" + kAddr + "\"}");

    // A field of another kind, or one naming a metric or token the parser lacks (altered stored
    // data), is an error, never a read outside the lists.
    const DynField other = DynField::make(ActorVariable(types::Identifier::known("v")));
    // The field's kind is checked before any index is used.
    EXPECT_EQ(parser.field_to_string(other).error().message(), "Parser swapped during runtime: expected ConfigField");
    // The metric index is bounds-checked against the parser's metric count (8 here).
    EXPECT_EQ(parser.field_to_string(DynField::make(ConfigField(99, {}))).error().message(),
              "Field index 99 is not among the 8 metrics of this parser");
    // A stored whitelist index is checked against the whitelist size (2 here).
    EXPECT_EQ(parser.field_to_string(DynField::make(ConfigField(0, {ConfigFieldParameterValue(WhitelistIndex{7})})))
                  .error()
                  .message(),
              "Token index 7 is not in the whitelist of 2 tokens");
    // With no whitelist, the same stored index raises no error and the option is left out of the
    // printed text.
    EXPECT_EQ(sample_parser(false).field_to_string(
                  DynField::make(ConfigField(0, {ConfigFieldParameterValue(WhitelistIndex{7})}))).value(),
              "total_fees");
}

TEST(ConfigFields, WrittenFormsReadBack) {
    const ConfigFieldParser parser = sample_parser();
    // Round trip through JSON text; the read-back parser must equal the original in components and
    // fields.
    const std::string text = record::to_json_string(parser.to_value());
    const ConfigFieldParser back = ConfigFieldParser::from_value(json(text));
    EXPECT_EQ(back, parser);
    // With no fields, the written form holds only components, and the whitelist is written under
    // TokenWhitelist as its symbols.
    EXPECT_EQ(record::to_json_string(ConfigFieldParser(parser.components(), {}).to_value()),
              R"({"components":[{"TokenWhitelist":["USDC","WETH"]}]})");

    // Each metric uses a different option type, so every value kind goes through both written
    // forms.
    const std::string metrics[] = {"p.total_fees:{USDC}", "p.pair:{\"WETH/USDC\"}", "p.mixed:{a=x}",
                                   "p.addr:{\"" + kAddr + "\"}", "p.either:{pool_a}", "p.need:{n=q}"};
    for (const std::string& m : metrics) {
        Parsed p{m};
        const DynField f = *parser.parse(p.id.components.back(), p.id);
        for (Form form : {Form::Readable, Form::Compact}) {
            const DynField read = read_dyn_field(json(record::to_json_string(f.to_value(form))));
            EXPECT_EQ(read, f) << m;
        }
    }
    // In the Readable form an absent option is written "None" and a present one is tagged with its
    // variant.
    EXPECT_EQ(record::to_json_string(DynField::make(ConfigField(2, {ConfigFieldParameterValue(),
                                                                      ConfigFieldParameterValue(SharedText("x"))}))
                                         .to_value(Form::Readable)),
              R"({"ConfigField":{"index":2,"options":["None",{"String":"x"}]}})");

    struct Bad {
        std::string json;
        std::string error;
    };
    // The reader refuses a missing components key, an unknown component variant, a lower-case type
    // name, an option without `positional`, and a repeated key.
    const Bad bad[] = {
        {R"({"ConfigFieldParser":{"fields":[]}})", "missing field `components`"},
        {R"({"ConfigFieldParser":{"components":[{"Whitelist":[]}]}})",
         "unknown variant `Whitelist`, expected `TokenWhitelist`"},
        {R"({"ConfigFieldParser":{"components":[],"fields":[["s",[{"type":"token","name":"t","positional":true}]]]}})",
         "unknown variant `token`, expected one of `Token`, `Option<Token>`, `TokenPair`, `Option<TokenPair>`, "
         "`Identifier`, `Option<Identifier>`, `IdentifierOrAddress`, `Option<IdentifierOrAddress>`, `Address`, "
         "`Option<Address>`, `String`, `Option<String>`"},
        {R"({"ConfigFieldParser":{"components":[],"fields":[["s",[{"type":"Token","name":"t"}]]]}})",
         "missing field `positional`"},
        {R"({"ConfigFieldParser":{"components":[],"components":[]}})", "duplicate field `components`"},
    };
    // Each text must throw a ReadError; reaching ADD_FAILURE means the text was accepted.
    for (const Bad& b : bad) {
        try {
            read_field_parser(json(b.json));
            ADD_FAILURE() << b.json;
        } catch (const record::ReadError& e) {
            EXPECT_EQ(e.text(), b.error) << b.json;
        }
    }
    // A parser without fields reads back and refuses every metric.
    const auto empty = read_field_parser(json(R"({"ConfigFieldParser":[[]]})"));
    EXPECT_EQ(parse_result(*empty, "p.total_fees"), "error: Invalid field total_fees");

    // Stored option values are validated on read: a double quote inside a String or Token is
    // refused, and addresses get the same check as at parse.
    const Bad bad_fields[] = {
        {R"({"ConfigField":{"index":0,"options":[{"String":"a\"b"}]}})", "option value \"a\\\"b\" holds a double quote"},
        {R"({"ConfigField":{"index":0,"options":[{"Token":"a\"b"}]}})", "option value \"a\\\"b\" holds a double quote"},
        {R"({"ConfigField":{"index":0,"options":["Nothing"]}})",
         "unknown variant `Nothing`, expected one of `Token`, `TokenId`, `TokenPair`, `TokenIdPair`, `Identifier`, "
         "`IdentifierOrAddress`, `Address`, `String`, `None`"},
        {R"({"ConfigField":{"index":0,"options":[{"Address":"0x12"}]}})",
         "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"},
        {R"({"ConfigField":{"options":[]}})", "missing field `index`"},
    };
    for (const Bad& b : bad_fields) {
        try {
            read_dyn_field(json(b.json));
            ADD_FAILURE() << b.json;
        } catch (const record::ReadError& e) {
            EXPECT_EQ(e.text(), b.error) << b.json;
        }
    }
}

TEST(ConfigFields, ActorVariables) {
    ActorVariableParser::Variables vars;
    vars[types::Identifier::known("alice")] = {types::Identifier::known("budget")};
    // An actor with an empty list refuses every variable, just like an actor that is absent (bob).
    vars[types::Identifier::known("carol")] = {};
    const ActorVariableParser parser(vars);
    struct Case {
        std::string text;
        std::string result;
    };
    // Any id that is not exactly actor, "variables", name gets this one message.
    const std::string shape = "error: Actor variable parser only supports three-part identifiers: <actor>.variables.<name>";
    // When both positional and named extras are present, the unknown named parameter is the one
    // reported.
    const Case cases[] = {
        {"alice.variables.budget", "budget"},
        {"bob.variables.budget", "error: Actor bob doesn't possess variable budget"},
        {"carol.variables.budget", "error: Actor carol doesn't possess variable budget"},
        {"alice.variables.cash", "error: Actor alice doesn't possess variable cash"},
        {"alice.variables.budget:{1}", "error: Unknown positional parameter 0: 1"},
        {"alice.variables.budget:{1, b=2, a=3}", "error: Unknown named parameter a: 3"},
        {"alice.vars.budget", shape},
        {"variables.budget", shape},
        {"budget", shape},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_result(parser, c.text), c.result) << c.text;
    // A default-constructed parser has no actors, so every variable is refused.
    EXPECT_EQ(ActorVariableParser().parse("x", Parsed("a.variables.x").id).error().message(),
              "Actor a doesn't possess variable x");
    // An ActorVariable is written as a one-element list holding its name.
    EXPECT_EQ(DynField::make(ActorVariable(types::Identifier::known("v"))),
              read_dyn_field(json(R"({"ActorVariable":["v"]})")));
    // A field of another kind gets a different message from this parser than from
    // ConfigFieldParser.
    EXPECT_EQ(parser.field_to_string(DynField::make(ConfigField(0, {}))).error().message(),
              "Parser has been changed during runtime");
    // Variables are written as an object mapping each actor to its list, alice before carol.
    EXPECT_EQ(record::to_json_string(parser.to_value()), R"({"variables":{"alice":["budget"],"carol":[]}})");
    try {
        read_field_parser(json(R"({"ActorVariableParser":{"variables":{},"variables":{}}})"));
        ADD_FAILURE();
    } catch (const record::ReadError& e) {
        EXPECT_EQ(e.text(), "duplicate field `variables`");
    }
}

TEST(ConfigFields, RegistryWithDescribedParsersReadsBackEqual) {
    const ProtocolParserConfig description = uniswap_v3_description();
    SimulatorRegistry registry = default_protocol_parsers();
    ASSERT_TRUE(registry.insert_actor("alice"));
    // The first parser is built from the description's protocol metrics and the second from its
    // actor metrics, both over the same whitelist.
    ASSERT_TRUE(registry.insert_protocol(
        "pool_a", std::make_unique<ConfigFieldParser>(config_field_parser(description->protocol_metrics, {whitelist({"USDC", "WETH"})})),
        std::make_unique<ConfigFieldParser>(config_field_parser(description->actor_metrics, {whitelist({"USDC", "WETH"})}))));
    ActorVariableParser::Variables vars;
    vars[types::Identifier::known("alice")] = {types::Identifier::known("budget")};
    // The variables entry puts the ActorVariableParser in the same argument slot that takes actor
    // metrics above.
    ASSERT_TRUE(registry.insert_protocol("variables", std::make_unique<EmptyFieldParser>(),
                                         std::make_unique<ActorVariableParser>(vars)));

    // Writing the read-back registry must reproduce the same JSON text.
    const SimulatorRegistry back = SimulatorRegistry::from_value(json(record::to_json_string(registry.to_value())));
    EXPECT_EQ(record::to_json_string(back.to_value()), record::to_json_string(registry.to_value()));
    const std::string metrics[] = {"pool_a.total_fees:{token=\"WETH\"}", "pool_a.dex_spot",
                                   "alice.pool_a.token_amount:{token=\"USDC\",position=\"p1\"}",
                                   "alice.variables.budget"};
    for (const std::string& m : metrics) {
        auto field = registry.parse_field(m);
        ASSERT_TRUE(field) << m << ": " << field.error().message();
        // The read-back registry parses each metric to an equal field and prints it back as the
        // exact input text, including the actor and protocol prefixes.
        EXPECT_EQ(back.parse_field(m).value(), *field) << m;
        EXPECT_EQ(back.field_to_string(*field).value(), m);
    }
}

TEST(ConfigFields, EmbeddedUniswapV3MetricTextsRenderBack) {
    const ProtocolParserConfig d = uniswap_v3_description();
    EXPECT_EQ(d->name.view(), "UniswapV3");
    EXPECT_FALSE(d->singleton);
    ASSERT_EQ(d->components.size(), 1u);
    // These sizes fix the metric indexes that the doc and name checks below rely on.
    ASSERT_EQ(d->protocol_metrics.size(), 8u);
    ASSERT_EQ(d->actor_metrics.size(), 14u);
    EXPECT_EQ(d->protocol_metrics[5].doc->view(), "Total fees of token0, token1 or numeraire (if omitted) in the pool");
    // Non-ASCII text in a doc string is kept as written.
    EXPECT_EQ(d->protocol_metrics[2].doc->view(), "Total volume of swaps in the pool in units of the user numéraire");
    EXPECT_EQ(d->actor_metrics[13].name->view(), "Position Relative Upper Bound pct");

    const ConfigFieldParser pool = config_field_parser(d->protocol_metrics, {whitelist({"USDC", "WETH"})});
    const ConfigFieldParser actor = config_field_parser(d->actor_metrics, {whitelist({"USDC", "WETH"})});
    // total_fees works with and without its token, while total_volume needs one, as the error at
    // the end shows.
    const std::string pool_texts[] = {"dex_spot", "liquidity", "total_volume_numeraire", "total_volume:{token=\"USDC\"}",
                                      "total_holdings:{token=\"WETH\"}", "total_fees", "total_fees:{token=\"USDC\"}",
                                      "total_value_locked", "current_tick"};
    for (const std::string& t : pool_texts) EXPECT_EQ(parse_result(pool, "p." + t), t);
    const std::string actor_texts[] = {
        "active_liquidity", "liquidity:{position=\"p\"}", "token_amount:{token=\"WETH\",position=\"p\"}",
        "net_position", "total_fees", "fees_not_collected:{token=\"USDC\"}", "fees_collected:{position=\"x\"}",
        "abs_impermanent_loss", "perc_impermanent_loss", "static_ptf_value", "permanent_loss",
        "loss_versus_rebalancing", "lower_bound_price:{position=\"p\"}", "upper_bound_price:{position=\"p\"}"};
    for (const std::string& t : actor_texts) EXPECT_EQ(parse_result(actor, "a.p." + t), t);
    // lower_bound_price requires its position option.
    EXPECT_EQ(parse_result(actor, "a.p.lower_bound_price"), "error: Missing named positional parameter position(0)");
    EXPECT_EQ(parse_result(pool, "p.total_volume"), "error: Missing named positional parameter token(0)");

    const ProtocolParserConfig c = compound_v2_description();
    EXPECT_EQ(c->name.view(), "CompoundV2");
    // CompoundV2 names a singleton identifier, while UniswapV3 has none.
    EXPECT_EQ(c->singleton->str(), "compound_v2");
    EXPECT_EQ(c->protocol_metrics.size(), 12u);
    EXPECT_EQ(c->actor_metrics.size(), 12u);
    EXPECT_EQ(c->actor_metrics[11].doc->view(),
              "The result of (Total Cumulated collateral interests - Total Cumulated debt interests)");
    // Every CompoundV2 protocol metric has exactly one parameter, and that parameter has
    // optional_name set.
    for (const auto& m : c->protocol_metrics) {
        ASSERT_EQ(m.parameters.size(), 1u);
        EXPECT_TRUE(m.parameters[0].optional_name);
    }
}

TEST(ConfigFields, DescriptionReadersAndCheck) {
    struct Case {
        std::string text;
        std::string yaml;  // the YAML road's text (read, then the check); "" when valid
        std::string json;  // the JSON road's text; "-" when the text is no JSON
    };
    const std::string dup = "Encounter metric symbol `a` multiple times, should be unique";
    // Unknown keys are ignored, names need not be identifiers, repeated components are allowed,
    // and a symbol may recur across the protocol and actor lists but not within one. The sequence
    // form reads as JSON but not as YAML; for an empty array JSON reports a length error.
    const Case cases[] = {
        {R"({"name": "x"})", "", ""},
        {R"({"name": "not an identifier", "extra": 1, "protocol_metrics": [{"symbol": "s", "unit": "u"}]})", "", ""},
        {R"({"name": "x", "singleton": "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"})", "", ""},
        {R"({"name": "x", "singleton": null})", "", ""},
        {R"({"name": "x", "components": ["Whitelist<Token>", "Whitelist<Token>"]})", "", ""},
        {R"({"name": "x", "components": ["Whitelist"]})", "unknown variant `Whitelist`, expected `Whitelist<Token>`",
         "unknown variant `Whitelist`, expected `Whitelist<Token>`"},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "1a"}]})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1a\")\n",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1a\")\n"},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "s", "parameters": [{"name": "a-b", "type": "Token"}]}]})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"a-b\")\n",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"a-b\")\n"},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "s", "parameters": [{"name": "a", "type": "token"}]}]})",
         "unknown variant `token`, expected one of `Token`, `Option<Token>`, `TokenPair`, `Option<TokenPair>`, "
         "`Identifier`, `Option<Identifier>`, `IdentifierOrAddress`, `Option<IdentifierOrAddress>`, `Address`, "
         "`Option<Address>`, `String`, `Option<String>`",
         "unknown variant `token`, expected one of `Token`, `Option<Token>`, `TokenPair`, `Option<TokenPair>`, "
         "`Identifier`, `Option<Identifier>`, `IdentifierOrAddress`, `Option<IdentifierOrAddress>`, `Address`, "
         "`Option<Address>`, `String`, `Option<String>`"},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "s", "parameters": [{"name": "a"}]}]})",
         "missing field `type`", "missing field `type`"},
        {R"({"protocol_metrics": []})", "missing field `name`", "missing field `name`"},
        {R"({"name": "x", "name": "y"})", "duplicate field `name`", "duplicate field `name`"},
        {R"({"name": "x", "actor_metrics": [{"symbol": "a"}, {"symbol": "b"}, {"symbol": "a"}]})", dup, dup},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "a"}, {"symbol": "a"}, {"symbol": "a"}],
             "actor_metrics": [{"symbol": "b"}, {"symbol": "b"}]})", dup, dup},
        {R"({"name": "x", "protocol_metrics": [{"symbol": "a"}], "actor_metrics": [{"symbol": "a"}]})", "", ""},
        {R"(["x", null, [], [["n", "d", "s", [["a", "Token", true]]]]])", "invalid type: sequence, expected struct ProtocolParserConfigUnchecked", ""},
        {R"(["x", null, []])", "invalid type: sequence, expected struct ProtocolParserConfigUnchecked", ""},
        {R"([])", "invalid type: sequence, expected struct ProtocolParserConfigUnchecked",
         "invalid length 0, expected struct ProtocolParserConfigUnchecked with 5 elements"},
        {"", "missing field `name`", "-"},
        {"name: x\nprotocol_metrics:\n  - symbol: s\n    doc:\n    name: ~\n", "", "-"},
    };
    // The YAML road reads first and then runs check(); the JSON road returns the check's message
    // itself, as the duplicate-symbol rows show.
    for (const Case& c : cases) {
        auto y = read_yaml_description(c.text);
        std::string ytext;
        if (!y) {
            ytext = y.error().text();
        } else if (auto checked = std::move(*y).check(); !checked) {
            ytext = checked.error().message();
        }
        EXPECT_EQ(ytext, c.yaml) << c.text;
        // Texts that are not JSON, the empty text and the YAML block, skip the JSON road.
        if (c.json == "-") continue;
        auto j = read_json_description(c.text);
        EXPECT_EQ(j ? "" : j.error().text(), c.json) << c.text;
        // A failure from the check carries no position, so its message equals its text.
        if (!j && c.json == dup) {
            EXPECT_EQ(j.error().message(), dup);  // no position appended
        }
    }
    // Positions of the reader's own messages.
    auto j = read_json_description(R"({"name": 5})");
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "invalid type: integer `5`, expected a string at line 1 column 10");
}

}  // namespace
}  // namespace kelvara::fields
