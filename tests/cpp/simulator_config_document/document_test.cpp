// The document's top level: tag, sections, unclaimed keys, the two roads and the front ends' limits.
#include <string>

#include <gtest/gtest.h>

#include "simulator_config/document/debug.hpp"
#include "test_support.hpp"

namespace kelvara::config {
namespace {

using testing::doc;
using testing::error_both;
using testing::kCommon;
using testing::read_ok;

// A std::string copy of kCommon, so each case can join it to raw literals with +. It serves
// wherever a case needs a common section that reads but whose own fields are not at issue.
const std::string kC = std::string(kCommon);

TEST(ConfigDocument, TopLevelErrorsAndPrecedenceOnBothRoads) {
    // An empty error marks a text that both readers accept. Otherwise error holds the expected
    // message, compared after part_text.
    struct Case {
        std::string text;
        std::string error;  // "" when the document reads
    };
    // doc() already holds an environment: it reads alone, and a document without an environment
    // fails. So any environment key added to doc() is reported as an unknown field, never as a
    // duplicate. A missing environment outranks an unknown key such as foo. actors may be empty
    // but not null, while spot may be null. With both actors 5 and an empty common, the earlier
    // section's error is the one given.
    const Case cases[] = {
        {doc(), ""},
        // version anywhere, also last.
        {R"({"common": )" + kC + R"(, "simulation_environment": {}, "version": "1.0.0"})", ""},
        {R"({"common": )" + kC + R"(, "simulation_environment": {}})", "missing field `version`"},
        {R"({"Version": "1.0.0", "common": )" + kC + "}", "missing field `version`"},
        {R"({"version": "1.0.0 ", "common": )" + kC + "}", "unknown variant `1.0.0 `, expected `1.0.0`"},
        {R"({"version": "1.0.0", "common": )" + kC + R"(, "simulation_environment": {}, "version": "1.0.0"})",
         "duplicate field `version`"},
        // Second pass: no positions.
        {R"({"version": "1.0.0"})", "missing field `common`"},
        {R"({"version": "1.0.0", "common": )" + kC + "}",
         "no variant of enum SimulationOrBacktestEnvironment found in flattened data"},
        {R"({"version": "1.0.0", "common": )" + kC + R"(, "foo": 1})",
         "no variant of enum SimulationOrBacktestEnvironment found in flattened data"},
        {doc(R"("foo": 1)"), "unknown field `foo`"},
        {doc(R"("backtest_environment": {})"), "unknown field `backtest_environment`"},
        {doc(R"("simulation_environment": {})"), "unknown field `simulation_environment`"},
        {doc(R"("common": )" + kC), "duplicate field `common`"},
        {doc(R"("actors": [], "actors": [])"), "duplicate field `actors`"},
        {doc(R"("spot": null, "spot": null)"), "duplicate field `spot`"},
        {doc(R"("actors": null)"), "invalid type: unit value, expected a sequence"},
        {doc(R"("actors": [])"), ""},
        {doc(R"("spot": null)"), ""},
        {R"({"version": "1.0.0", "common": {}, "simulation_environment": {}})",
         "data did not match any variant of untagged enum CommonConfig"},
        // The first failing section in document order wins over a missing environment.
        {R"({"version": "1.0.0", "actors": 5, "common": {}})", "invalid type: integer `5`, expected a sequence"},
        {R"({"version": "1.0.0", "common": )" + kC + R"(, "simulation_environment": null})",
         "invalid type: unit value, expected struct SimulationEnv"},
        {R"(["1.0.0", {}])", "invalid type: sequence, expected struct ConfigVersion"},
    };
    // One expectation serves both roads, so JSON and YAML must give the same text. The failing
    // text is printed beside any mismatch.
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(error_both(c.text)), c.error) << c.text;
}

// Only the JSON reader is called, and messages keep their position suffix, so every line and
// column is part of what is checked.
TEST(ConfigDocument, JsonRoadTagAndSyntax) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The empty text fails at column 0, before any character is read. The trailing-characters
    // column depends on how long doc()'s text is, so changing doc or kCommon moves it.
    const Case cases[] = {
        {R"({"version": 1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 15"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected internally tagged enum ConfigFile at line 1 column 7"},
        {"[]", "missing field `version` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {doc() + " x", "trailing characters at line 1 column 134"},
    };
    for (const Case& c : cases) {
        // The result converts to false on failure and carries the error. message() includes the
        // position, unlike text(), which the YAML test uses.
        auto r = ConfigFile::deserialize_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(ConfigDocument, YamlRoadScalarsKeysAndDocuments) {
    // A block-number common section and an empty simulation environment. Each case then varies
    // only the version line or what is appended after body.
    const std::string body = "common: {block_number_start: 1, block_number_end: 10, numeraire: USDC}\n"
                             "simulation_environment: {}\n";
    struct Case {
        std::string text;
        std::string error;  // compared without the position suffix
    };
    // The tag is matched against the scalar's text as written, whether plain, single-quoted or
    // double-quoted, with a core-type tag or a null spelling. So !!float 1.0.0 reads, while ~,
    // null and an empty node are refused by their own text. An alias resolves to its anchor's
    // text. In the first alias case the tag's refusal is reported even though the unknown key a
    // comes before it. At the top level an integer key is an unexpected map key. An empty or
    // comment-only text reads as no value at all.
    const Case cases[] = {
        {"version: 1.0.0\n" + body, ""},
        {"version: \"1.0.0\"\n" + body, ""},
        {"version: '1.0.0'\n" + body, ""},
        {body + "version: 1.0.0\n", ""},
        {"version: 1.0\n" + body, "unknown variant `1.0`, expected `1.0.0`"},
        {"version: [1]\n" + body, "invalid type: sequence, expected variant identifier"},
        // A null is compared by its text as written, the empty text for a node left empty.
        {"version: ~\n" + body, "unknown variant `~`, expected `1.0.0`"},
        {"version: null\n" + body, "unknown variant `null`, expected `1.0.0`"},
        {"version: Null\n" + body, "unknown variant `Null`, expected `1.0.0`"},
        {"version: NULL # none\n" + body, "unknown variant `NULL`, expected `1.0.0`"},
        {"version:\n" + body, "unknown variant ``, expected `1.0.0`"},
        {"version: &v\n" + body, "unknown variant ``, expected `1.0.0`"},
        // A core type names how a scalar resolves; the tag is still compared by the text written.
        {"version: !!float 1.0\n" + body, "unknown variant `1.0`, expected `1.0.0`"},
        {"version: !!int 1\n" + body, "unknown variant `1`, expected `1.0.0`"},
        {"version: !!bool true\n" + body, "unknown variant `true`, expected `1.0.0`"},
        {"version: !!null ~\n" + body, "unknown variant `~`, expected `1.0.0`"},
        {"version: !!float \"1.0\"\n" + body, "unknown variant `1.0`, expected `1.0.0`"},
        {"version: !!str 1.0\n" + body, "unknown variant `1.0`, expected `1.0.0`"},
        {"version: !!float 1.0.0\n" + body, ""},
        {"a: &v !!int 1\nversion: *v\n" + body, "unknown variant `1`, expected `1.0.0`"},
        {"version: &v 1.0.0\nx: *v\n" + body, "unknown field `x`"},
        {"version: 1.0.0\n" + body + "5: x\n", "unexpected map key"},
        {"version: 1.0.0\n" + body + "true: x\n", "invalid type: boolean `true`, expected field identifier"},
        {"version: 1.0.0\n" + body + "actors: ~\n", "invalid type: unit value, expected a sequence"},
        {"version: 1.0.0\n" + body + "actors:\n", "invalid type: unit value, expected a sequence"},
        {"", "invalid type: Option value, expected internally tagged enum ConfigFile"},
        {"# only a comment\n", "invalid type: Option value, expected internally tagged enum ConfigFile"},
        {"version: 1.0.0\n" + body + "---\nversion: 1.0.0\n" + body,
         "deserializing from YAML containing more than one document is not supported"},
        // A faulty first document shows its own error before the second one is refused.
        {"version: \"2.0.0\"\n---\n", "unknown variant `2.0.0`, expected `1.0.0`"},
        {"version: 1.0.0\n" + body + "actors: 5\n---\nversion: 1.0.0\n" + body, "invalid type: integer `5`, expected a sequence"},
    };
    for (const Case& c : cases) {
        auto r = ConfigFile::deserialize_yaml(c.text);
        // An empty expectation means the text must read; on failure the error message is printed
        // to show why.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r) << c.text;
            // text() drops the position, so these expectations hold no line or column.
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
}

// The tag is checked where it stands: its refusal comes before a fault of the text after it, a
// fault before it comes first, and an accepted tag lets the reading go on to the fault.
TEST(ConfigDocument, TheTagIsCheckedWhereItStands) {
    // Each case names its road. The position in each message shows where reading stopped: at the
    // tag's value when the tag is refused, at the first syntax fault when that fault stands before
    // the tag, or at a syntax fault that follows an accepted tag.
    const struct {
        bool json;
        std::string text, error;
    } cases[] = {
        {true, R"({"version": "2.0.0", "common": })", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 19"},
        {true, "{\n  \"actors\": [{\"name\": 5}],\n  \"version\": \"2.0.0\",\n  \"common\": [}",
         "unknown variant `2.0.0`, expected `1.0.0` at line 3 column 20"},
        {true, R"({"version": 2, "common": )", "invalid type: integer `2`, expected variant identifier at line 1 column 13"},
        {true, R"({"version": "1.0.0", "version": "1.0.0",)", "duplicate field `version` at line 1 column 30"},
        {true, R"({"version": -01, "common": })", "invalid number at line 1 column 15"},
        {true, R"({"version": "1.0.0", "common": })", "expected value at line 1 column 32"},
        {false, "version: 2\ncommon: {a: [}\n", "unknown variant `2`, expected `1.0.0` at line 1 column 10"},
        {false, "{\"version\": [1], \"common\": [}", "invalid type: sequence, expected variant identifier at line 1 column 13"},
        {false, "{version: 1.0.0, version: 1.0.0, common: [}", "duplicate field `version` at line 1 column 18"},
        {false, "{common: [}, version: \"2.0.0\"}", "did not find expected node content at line 1 column 11"},
        {false, "{version: \"1.0.0\", common: [}", "did not find expected node content at line 1 column 29"},
    };
    for (const auto& c : cases) {
        auto r = c.json ? ConfigFile::deserialize_json(c.text) : ConfigFile::deserialize_yaml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(ConfigDocument, FrontEndLimitsRefuseHostileTexts) {
    // Alias bomb: nine levels of ten aliases each would expand to 10^9 nodes.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each pass appends a line that anchors a<i> to a list of ten aliases of a<i-1>. Each level
    // therefore multiplies the expansion of the level below by ten; only a0 holds plain scalars.
    for (int i = 1; i <= 9; ++i) {
        const std::string name = std::to_string(i);
        const std::string previous = std::to_string(i - 1);
        bomb += "a";
        bomb += name;
        bomb += ": &a";
        bomb += name;
        bomb += " [";
        for (int k = 0; k < 10; ++k) {
            // The first alias in a list gets no leading comma.
            bomb += k ? ", *a" : "*a";
            bomb += previous;
        }
        bomb += "]\n";
    }
    // The keys a0 to a9 are unknown fields, yet the expected error is the repetition limit. So the
    // expansion must be stopped before those keys are judged.
    auto r = ConfigFile::deserialize_yaml("version: 1.0.0\n" + bomb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "repetition limit exceeded");

    // 200 levels of nesting, inside a section and at the top.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The nesting is tried as the actors value inside a valid document and as the whole text. YAML
    // reads the JSON brackets as flow sequences, so both readers face the same depth.
    for (const std::string& text : {doc(R"("actors": )" + deep), deep}) {
        auto j = ConfigFile::deserialize_json(text);
        ASSERT_FALSE(j);
        // For the whole-text case, the depth limit is reported instead of the sequence-type error
        // an array at the top otherwise gives. Depth is therefore checked before the document's
        // shape.
        EXPECT_EQ(j.error().text(), "recursion limit exceeded");
        auto y = ConfigFile::deserialize_yaml(text);
        ASSERT_FALSE(y);
        EXPECT_EQ(y.error().text(), "recursion limit exceeded");
    }
}

TEST(ConfigDocument, ReadsAWholeDocument) {
    const std::string yaml = R"(
version: 1.0.0
common:
  timestamp_start: 1700000000
  timestamp_end: 1700003600
  numeraire: USDC
  gas_fee: "0.5"
actors:
  - name: alice
    wallet: {USDC: 100}
    strategy:
      timed_events:
        - name: open
          block_number: 7
          actions:
            - action_name: buy
              protocol_id: uniswap_v3
              name: swap
              args: {amount: 1}
spot:
  spot_list:
    - name: ETH/USDC
      gbm: {s0: 180.5, mu: 0.05, vol: 0.6}
backtest_environment:
  token_addresses: {USDC: "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"}
  protocols_to_replay: {uniswap_v3: {pools: []}}
)";
    auto r = ConfigFile::deserialize_yaml(yaml);
    ASSERT_TRUE(r) << r.error().message();
    // version100 holds the content read under the 1.0.0 tag.
    const ConfigVersion& v = r->version100;
    // timestamp() gives a pointer, checked before it is used, because this common section took the
    // timestamp form.
    ASSERT_NE(v.common.timestamp(), nullptr);
    EXPECT_EQ(v.common.timestamp()->timestamp_start.seconds, 1700000000);
    // The gas fee was written as the quoted text "0.5" and keeps that text.
    EXPECT_EQ(v.common.params().gas_fee.value.to_string(), "0.5");
    ASSERT_EQ(v.actors.size(), 1u);
    const auto& event = v.actors[0].strategy.timed_events.at(0);
    ASSERT_NE(event.block_number(), nullptr);
    EXPECT_EQ(event.block_number()->value, 7u);
    // Of the action's four keys, two are expected in call. action_name and protocol_id have their
    // own fields, as the diagnostic text below shows.
    EXPECT_EQ(event.event.actions.at(0).call.size(), 2u);
    ASSERT_TRUE(v.spot);
    // The gbm key picks the Gbm kind for this entry.
    EXPECT_EQ(v.spot->spot_list.at(0).kind(), Spot::Kind::Gbm);
    // backtest() gives a pointer to the environment when the document chose backtest_environment,
    // as this one does.
    const BackTestEnv* env = v.simulation_or_backtest_environment.backtest();
    ASSERT_NE(env, nullptr);
    // Map sections are kept as ordered pairs, so at(0).first is the first key written.
    EXPECT_EQ(env->protocols_to_replay.at(0).first.view(), "uniswap_v3");
    EXPECT_EQ(env->token_addresses.at(0).first.view(), "USDC");
    // Token symbols and protocol identifiers in their own debug forms.
    EXPECT_EQ(debug(v.simulation_or_backtest_environment),
              "Backtest(BackTestEnv { token_addresses: {TokenSymbol(SharedText(\"USDC\")): "
              "EthAddrConfig(EthAddr(0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48))}, protocols_to_replay: "
              "{Identifier(SharedText(\"uniswap_v3\")): {\"pools\":[]}} })");
}

TEST(ConfigDocument, DiagnosticText) {
    // Fields left unwritten show their defaults in the debug text below. use_arbitrageur is false,
    // arbitrage_block_frequency is 0 and seed is 0. Lists and maps are empty and optional fields
    // are None. A gbm with only s0 gets mu and vol 0. gas_fee keeps its written 1.50, trailing
    // zero included. Timestamps 0 and 12 print as calendar times.
    const ConfigFile f = read_ok(R"({"version": "1.0.0", "common": {"timestamp_start": 0, "timestamp_end": 12,
        "numeraire": "USDC", "mandatory_tokens": ["WETH", "USDC"], "gas_fee_ccy": "USDC", "gas_fee": "1.50"},
        "simulation_environment": {"tokens_info": {"WETH": {"decimals": 18}}},
        "actors": [{"name": "a", "wallet": {"USDC": 1}, "strategy": {"timed_events": [{"name": "e", "block_number": 7,
        "actions": [{"action_name": "b", "protocol_id": "p", "name": "swap"}]}]}}],
        "spot": {"spot_list": [{"name": "A/B", "gbm": {"s0": 1}}]}})");
    // Token symbols and identifiers in their own debug forms, amounts around the decimal's.
    EXPECT_EQ(debug(f),
              "Version100(ConfigVersion { common: Timestamp { timestamp_start: TimestampConfig(1970-01-01T00:00:00Z), "
              "timestamp_end: TimestampConfig(1970-01-01T00:00:12Z), common: CommonConfigParams { numeraire: "
              "TokenSymbol(SharedText(\"USDC\")), block_step_metrics: None, collect_all_observables: None, "
              "use_arbitrageur: false, arbitrage_block_frequency: UInt64Config(UInt64(0)), mandatory_tokens: "
              "[TokenSymbol(SharedText(\"WETH\")), TokenSymbol(SharedText(\"USDC\"))], plot_output: false, "
              "save_metrics: false, gas_fee_ccy: Some(TokenSymbol(SharedText(\"USDC\"))), gas_fee: "
              "AmountConfig(Normal(1.50)) } }, actors: [ActorConfig { name: Identifier(SharedText(\"a\")), wallet: "
              "{TokenSymbol(SharedText(\"USDC\")): WalletBalanceConfig(AmountConfig(Normal(1)))}, strategy: "
              "StrategyConfig { timed_events: [BlockNumber { block_number: UInt64Config(UInt64(7)), event: "
              "TimedConfig { name: \"e\", actions: [ActionConfig { action_name: Identifier(SharedText(\"b\")), "
              "condition: None, protocol_id: Identifier(Identifier(SharedText(\"p\"))), custom_variables: [], call: "
              "{\"name\": \"swap\"} }] } }], "
              "continuous_events: [], custom_variables: [] }, benchmarks: [] }], "
              "simulation_or_backtest_environment: Simulation(SimulationEnv { seed: 0, tokens_info: {\"WETH\": "
              "TokenDetail { decimals: UInt64Config(UInt64(18)) }}, protocols_to_simulate: {} }), spot: "
              "Some(SpotList { spot_list: [Gbm { name: TokenSymbolPair { base: TokenSymbol(SharedText(\"A\")), quote: TokenSymbol(SharedText(\"B\")) }, gbm: SpotMuProps { s0: AmountConfig(Normal(1)), mu: "
              "AmountConfig(Normal(0)), vol: AmountConfig(Normal(0)) } }], correlation: None }) })");
}

}  // namespace
}  // namespace kelvara::config
