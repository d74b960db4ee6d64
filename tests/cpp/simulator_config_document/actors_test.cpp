// The actors section: actor, strategy and benchmark records, events and actions.
#include <string>

#include <gtest/gtest.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "test_support.hpp"

namespace kelvara::config {
namespace {

using testing::doc;
using testing::error_both;
using testing::read_ok;

// Wraps the list as the "actors" member of a full document built by doc.
std::string actors(std::string_view list) { return doc(R"("actors": )" + std::string(list)); }

// A full YAML document with version 1.0.0, the shared common section and an empty
// simulation_environment, so only the actors can fail.
std::string yaml_actors(std::string_view list) {
    return "version: 1.0.0\ncommon: " + std::string(testing::kCommon) + "\nsimulation_environment: {}\nactors: " +
           std::string(list) + "\n";
}

// Returns an empty string when the document reads.
std::string yaml_error(std::string_view text) {
    auto r = ConfigFile::deserialize_yaml(text);
    return r ? "" : r.error().message();
}

// The fault for a name outside the identifier pattern. Within a document the message also shows
// the value found, as ErrorsNameTheirPlace checks.
constexpr std::string_view kIdentifierFault = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n";

TEST(ConfigActors, ActorRecords) {
    struct Case {
        std::string list;
        std::string error;
    };
    const std::string id_fault(kIdentifierFault);
    // An actor is a map or a positional array of up to four values; empty or five values are
    // refused. Field names are case-sensitive. Two actors may share a name.
    const Case cases[] = {
        {R"([{"name": "alice"}])", ""},
        {R"([["alice"]])", ""},
        {R"([["alice", {"USDC": 100}]])", ""},
        {R"([[]])", "invalid length 0, expected struct ActorConfig with 4 elements"},
        {R"([["a", {}, {}, [], 5]])", "invalid length 5, expected 4 elements in sequence"},
        {R"([{}])", "missing field `name`"},
        {R"([{"name": "alice", "Name": "bob"}])",
         "unknown field `Name`, expected one of `name`, `wallet`, `strategy`, `benchmarks`"},
        // a key given twice: a field by its record, a wallet's token by the text reader, naming its place
        {R"([{"name": "alice", "name": "bob"}])", "duplicate field `name`"},
        {R"([{"name": "alice", "wallet": {}, "wallet": {}}])", "duplicate field `wallet`"},
        {R"([{"name": "alice", "x": 1, "x": 2}])", "unknown field `x`, expected one of `name`, `wallet`, `strategy`, `benchmarks`"},
        {R"([{"name": "a", "wallet": {"USDC": 1, "USDC": 3}}])", "duplicate key `USDC` in actors[0].wallet"},
        {R"([{"name": "1st"}])", id_fault},
        {R"([{"name": "first-actor"}])", id_fault},
        {R"([{"name": ""}])", id_fault},
        {R"([{"name": 5}])", "invalid type: integer `5`, expected a string"},
        {R"([{"name": "_bot"}, {"name": "Alice2"}, {"name": "Alice2"}])", ""},
        {R"(["alice"])", "invalid type: string \"alice\", expected struct ActorConfig"},
        {R"([{"name": "a", "wallet": {"ETH/USDC": 1}}])", "[0]: does not match pattern /^[^/]+$/\n"},
        {R"([{"name": "a", "wallet": {"A": "abc"}}])",
         "invalid value: string \"abc\", expected a Decimal type representing a fixed-point number"},
        {R"([{"name": "a", "wallet": {"A": true}}])",
         "invalid type: boolean `true`, expected a Decimal type representing a fixed-point number"},
        {R"([{"name": "a", "wallet": null}])", "invalid type: unit value, expected a map"},
        {R"([{"name": "a", "strategy": null}])", "invalid type: unit value, expected struct StrategyConfig"},
        {R"([{"name": "a", "strategy": []}])", ""},
        {R"([{"name": "a", "strategy": {"timed": []}}])",
         "unknown field `timed`, expected one of `timed_events`, `continuous_events`, `custom_variables`"},
        {R"([{"name": "a", "benchmarks": null}])", "invalid type: unit value, expected a sequence"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "hodl"}, {"strategy_name": "hodl", "params": null}]}])", ""},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": {"long_token": null}}, {"strategy_name": {"long_token": {}}}]}])", ""},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "Hodl"}]}])",
         "unknown variant `Hodl`, expected `hodl` or `long_token`"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": {"long_token": 1}}]}])",
         "invalid type: integer `1`, expected unit"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": {"hodl": null, "long_token": null}}]}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": {}}]}])", "invalid value: map, expected map with a single key"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": 1}]}])", "invalid type: integer `1`, expected string or map"},
        {R"([{"name": "a", "benchmarks": [{}]}])", "missing field `strategy_name`"},
        {R"([{"name": "a", "benchmarks": [[]]}])", "invalid length 0, expected struct BenchmarkConfig with 2 elements"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "hodl", "params": {"token": "A", "amount": 1}}]}])",
         "unknown field `amount`, expected `token`"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "hodl", "params": {"token": "USDC.e"}}]}])", id_fault},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "hodl", "params": []}]}])",
         "invalid length 0, expected struct BenchmarkParamsConfig with 1 element"},
        {R"([{"name": "a", "benchmarks": [{"strategy_name": "hodl", "params": ["A", "B"]}]}])",
         "invalid length 2, expected 1 element in sequence"},
    };
    // An empty expected error means the list must read.
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(error_both(actors(c.list))), c.error) << c.list;

    // Amounts may be numbers or text: "1e3" and "1_000" both give 1000, and "NaN" is kept as NaN.
    const ConfigFile f = read_ok(actors(R"([{"name": "a", "wallet": {"USDC": 3, "ETH": 2, "DAI": "250.25",
        "X": "1e3", "Y": "1_000", "Z": "NaN"}}])"));
    const auto& wallet = f.version100.actors.at(0).wallet;
    ASSERT_EQ(wallet.size(), 6u);
    // The wallet keeps the document's order, so USDC is first.
    EXPECT_EQ(wallet[0].first.view(), "USDC");
    EXPECT_EQ(wallet[0].second.amount.value.to_string(), "3");
    EXPECT_EQ(wallet[2].second.amount.value.to_string(), "250.25");
    EXPECT_EQ(wallet[3].second.amount.value, Decimal::from_u64(1000));
    EXPECT_EQ(wallet[4].second.amount.value, Decimal::from_u64(1000));
    EXPECT_TRUE(wallet[5].second.amount.value.is_nan());

    // Read from a tree rather than a document's text, a token given twice keeps its later amount.
    auto tree = record::parse_json(R"({"name": "a", "wallet": {"USDC": 1, "ETH": 2, "USDC": 3}})");
    ASSERT_TRUE(tree);
    tree->detach();
    // The text reader refuses repeated wallet keys, as the cases above show, but a tree holds
    // both, and decoding it keeps one entry per token.
    const auto from_tree = record::try_decode<ActorConfig>(*tree);
    ASSERT_TRUE(from_tree);
    ASSERT_EQ(from_tree->wallet.size(), 2u);
    // USDC keeps its first position but takes the later amount, 3.
    EXPECT_EQ(from_tree->wallet[0].second.amount.value.to_string(), "3");
}

TEST(ConfigActors, YamlOnlyKeys) {
    struct Case {
        std::string list;
        std::string error;
    };
    // Integer keys name a field by index, so 0 is "name" and "0: bob" repeats it. Indexes must be
    // below 4 for an actor and below 2 for a benchmark variant. Boolean keys are refused.
    const Case cases[] = {
        {"[{0: alice}]", ""},
        {"[{name: alice, 0: bob}]", "duplicate field `name`"},
        {"[{name: alice, 4: x}]", "invalid value: integer `4`, expected field index 0 <= i < 4"},
        {"[{name: alice, true: x}]", "invalid type: boolean `true`, expected field identifier"},
        {"[{name: alice, wallet: {1: 5}}]", "invalid type: integer `1`, expected a string"},
        {"[{name: a, benchmarks: [{strategy_name: {1: ~}}]}]", ""},
        {"[{name: a, benchmarks: [{strategy_name: {2: ~}}]}]", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"[{name: a, benchmarks: [{strategy_name: {true: ~}}]}]",
         "invalid type: boolean `true`, expected variant identifier"},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(yaml_error(yaml_actors(c.list))), c.error) << c.list;
}

// Builds one actor "a" whose strategy holds the given timed and continuous event lists.
std::string with_events(std::string_view timed, std::string_view continuous = "[]") {
    return actors(R"([{"name": "a", "strategy": {"timed_events": )" + std::string(timed) + R"(, "continuous_events": )" +
                  std::string(continuous) + "}}]");
}

// Errors name the actor, the event and the action they come from; an untagged refusal says why the
// form its start key chose did not read.
TEST(ConfigActors, ErrorsNameTheirPlace) {
    // When the actor's own name fails, the actor is named by its index. A continuous event without
    // a frequency gives the bare untagged message.
    const std::pair<std::string, std::string> cases[] = {
        {with_events(R"([{"name": "e", "block_number": 1, "actions": [{"action_name": "x"}]}])"),
         "actor a: event e: data did not match any variant of untagged enum EventConfig (action x: missing field "
         "`protocol_id`)"},
        {with_events("[]", R"([{"name": "c", "block_number": 1, "frequency": "often"}])"),
         "actor a: event c: data did not match any variant of untagged enum EventConfig (frequency: invalid value: "
         "string \"often\", expected an unsigned 64-bit integer)"},
        {with_events("[]", R"([{"name": "c", "block_number": 1}])"),
         "actor a: event c: data did not match any variant of untagged enum EventConfig"},
        {actors(R"([{"name": "a"}, {"name": "b", "wallet": {"A/B": 1}}])"),
         "actor b: wallet: [0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        {actors(R"([{"name": "1a"}])"), "actor 0: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1a\")\n"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(error_both(text), error) << text;
}

TEST(ConfigActors, EventRecords) {
    const std::string kNoEvent = "data did not match any variant of untagged enum EventConfig";
    struct Case {
        std::string timed;
        std::string continuous;
        std::string error;
    };
    // A timed event has either a block number or an integer timestamp of seconds, never both.
    // Integer-valued forms such as "1_000", "1e3" and 1000.0 are accepted, while 2.5, -1 and
    // timestamps given as text or floats are refused. A continuous event needs a frequency, and 0
    // is accepted.
    const Case cases[] = {
        {R"([{"name": "e", "block_number": 7}])", "[]", ""},
        {R"([{"name": "", "timestamp": -86400, "actions": []}])", "[]", ""},
        {R"([{"name": "e", "block_number": "1_000"}, {"name": "e", "block_number": "1e3"}, {"name": "e", "block_number": 1000.0}])",
         "[]", ""},
        {"[]", R"([{"name": "c", "block_number": 1, "frequency": 0}])", ""},
        {R"([{"name": "e", "timestamp": "2023-11-14T22:13:20Z"}])", "[]", kNoEvent},
        {R"([{"name": "e", "timestamp": "86400"}])", "[]", kNoEvent},
        {R"([{"name": "e", "timestamp": 86400.0}])", "[]", kNoEvent},
        {R"([{"name": "e", "timestamp": 1, "block_number": 1}])", "[]", kNoEvent},
        {R"([{"name": "e"}])", "[]", kNoEvent},
        {"[]", R"([{"name": "c", "block_number": 1}])", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "frequency": 2}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "action": []}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 2.5}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": -1}])", "[]", kNoEvent},
        {R"([{"name": 5, "block_number": 1}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "actions": null}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "actions": {}}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "actions": [{"action_name": "x"}]}])", "[]", kNoEvent},
        {R"([{"name": "e", "name": "f", "block_number": 1}])", "[]", kNoEvent},
        {R"([{"name": "e", "block_number": 1, "block_number": 2}])", "[]", kNoEvent},
        {R"([["e", 1]])", "[]", kNoEvent},
        {R"(["e"])", "[]", kNoEvent},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(error_both(with_events(c.timed, c.continuous))), c.error) << c.timed << c.continuous;

    const ConfigFile f = read_ok(with_events(R"([{"name": "e", "block_number": 7}, {"name": "t", "timestamp": 86400}])",
                                             R"([{"name": "c", "block_number": 1, "frequency": 5}])"));
    const StrategyConfig& s = f.version100.actors.at(0).strategy;
    EXPECT_EQ(s.timed_events[0].block_number()->value, 7u);
    EXPECT_TRUE(s.timed_events[0].event.actions.empty());
    EXPECT_EQ(s.timed_events[1].timestamp()->seconds, 86400);
    EXPECT_EQ(s.continuous_events[0].event.frequency.value, 5u);
    // Written forms read back to the same records.
    for (const auto& e : s.timed_events) {
        const Value written = e.to_value();
        EXPECT_EQ(record::try_decode<TimedEventConfig>(written).value(), e) << record::to_json_string(written);
    }
    // The written form puts the time key before the name and leaves out empty actions.
    EXPECT_EQ(record::to_json_string(s.timed_events[1].to_value()), R"({"timestamp":86400,"name":"t"})");
    EXPECT_EQ(record::to_json_string(s.continuous_events[0].to_value()), R"({"block_number":1,"name":"c","frequency":5})");
}

// Places the action in event "e" of actor "a", at block 1.
std::string with_action(std::string_view action) {
    return with_events(R"([{"name": "e", "block_number": 1, "actions": [)" + std::string(action) + "]}]");
}

// Actions read alone, where their own errors are visible.
std::string action_error(std::string_view json) {
    auto node = record::parse_json(json);
    EXPECT_TRUE(node);
    node->detach();
    auto r = record::try_decode<ActionConfig>(*node);
    // Returns an empty string when the action reads.
    return r ? "" : r.error().message();
}

TEST(ConfigActors, ActionRecords) {
    // A protocol_id starting with "0x" must be a 40-digit hex address. "0X" is not that prefix, so
    // such an id is checked as an identifier instead, and its leading digit fails.
    const std::string addr_fault = "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)";
    struct Case {
        std::string action;
        std::string error;
        std::string in_document = "";  // the document's error, when not the event's one message
    };
    const Case cases[] = {
        {R"({"action_name": "buy", "protocol_id": "pool"})", ""},
        {R"({"action_name": "buy", "protocol_id": "xpool", "condition": null, "custom_variables": []})", ""},
        {R"({"action_name": "buy", "protocol_id": "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48", "condition": "((("})", ""},
        {R"({})", "missing field `action_name`"},
        {R"({"action_name": "buy"})", "missing field `protocol_id`"},
        {R"({"action_name": "buy", "protocol_id": "0x12"})", addr_fault},
        {R"({"action_name": "buy", "protocol_id": "0Xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"})",
         std::string(kIdentifierFault)},
        {R"({"action_name": "buy", "protocol_id": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"action_name": "b-y", "protocol_id": "p"})", std::string(kIdentifierFault)},
        {R"({"action_name": "b y", "protocol_id": "p"})", std::string(kIdentifierFault)},
        {R"({"action_name": "b", "protocol_id": "p", "condition": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": {}})", "invalid type: map, expected a sequence"},
        {R"({"action_name": "b", "action_name": "c", "protocol_id": "p"})", "duplicate field `action_name`"},
        {R"({"action_name": "b", "protocol_id": "p", "args": {}, "args": {}})", "",
         "duplicate key `args` in actors[0].strategy.timed_events[0].actions[0]"},
        {R"(["b", "p"])", "invalid type: sequence, expected struct ActionConfig"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": [{"name": "x"}]})", "missing field `value`"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": [{}]})", "missing field `name`"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": [["rate"]]})",
         "invalid length 1, expected struct CustomVariableConfig with 2 elements"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": [["rate", 1, 2]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"action_name": "b", "protocol_id": "p", "custom_variables": [5]})",
         "invalid type: integer `5`, expected struct CustomVariableConfig"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testing::part_text(action_error(c.action)), c.error) << c.action;
        // Inside a document every action fault is the event's one message.
        EXPECT_EQ(testing::part_text(error_both(with_action(c.action))),
                  !c.in_document.empty() ? c.in_document
                  : c.error.empty()      ? ""
                                         : "data did not match any variant of untagged enum EventConfig")
            << c.action;
    }

    auto read = [](std::string_view json) {
        auto node = record::parse_json(json);
        node->detach();
        return record::decode<ActionConfig>(*node);
    };
    // Unknown keys go to call in the order they first appear. The second "args" replaces the first
    // but keeps its place. The custom variable's extra "note" is dropped, and ["rate", 0.5] is the
    // positional form.
    const ActionConfig a = read(R"({"name": "swap", "action_name": "b", "args": {"x": 1}, "protocol_id": "p",
        "count": 5, "args": {"y": [1, "a", {"b": true}]}, "custom_variables": [{"name": "v", "value": null, "note": 1},
        ["rate", 0.5]]})");
    ASSERT_EQ(a.call.size(), 3u);
    EXPECT_EQ(a.call[0].first, "name");
    EXPECT_EQ(a.call[1].first, "args");
    EXPECT_EQ(record::to_json_string(a.call[1].second), R"({"y":[1,"a",{"b":true}]})");
    EXPECT_EQ(a.call[2].second, Value::integer(5));
    ASSERT_EQ(a.custom_variables.size(), 2u);
    EXPECT_EQ(a.custom_variables[1].name, "rate");
    // The known fields come first, then call's entries in order. Neither "note" nor the earlier
    // args value is written.
    EXPECT_EQ(record::to_json_string(a.to_value()),
              R"({"action_name":"b","protocol_id":"p","custom_variables":[{"name":"v","value":null},)"
              R"({"name":"rate","value":0.5}],"name":"swap","args":{"y":[1,"a",{"b":true}]},"count":5})");
    // Writing the action and reading it back gives an equal action.
    EXPECT_EQ(read(a.to_value().entries().empty() ? "{}" : record::to_json_string(a.to_value())), a);
    const ActionConfig bare = read(R"({"action_name": "b", "protocol_id": "p", "k": 1})");
    // An empty custom_variables list is not written.
    EXPECT_EQ(record::to_json_string(bare.to_value()), R"({"action_name":"b","protocol_id":"p","k":1})");
}

TEST(ConfigActors, YamlActionValues) {
    auto action = [](std::string_view yaml) {
        return yaml_error(yaml_actors(
            "[{name: a, strategy: {timed_events: [{name: e, block_number: 1, actions: [" + std::string(yaml) + "]}]}}]"));
    };
    // An unknown key in a YAML action is accepted, as in JSON.
    EXPECT_EQ(action("{action_name: b, protocol_id: p, x: 1}"), "");
    // A non-finite number in the call or a custom variable is refused, naming the key.
    auto node = record::parse_yaml("{action_name: b, protocol_id: p, args: {amount: .inf}}");
    ASSERT_TRUE(node);
    node->detach();
    auto r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: floating point `inf`, expected a finite number at `args.amount`");
    node = record::parse_yaml("{action_name: b, protocol_id: p, custom_variables: [{name: v, value: [.nan]}]}");
    node->detach();
    r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: floating point `NaN`, expected a finite number at `value[0]`");
    // An integer key lands in the call, which wants text keys.
    node = record::parse_yaml("{action_name: b, protocol_id: p, 1: x}");
    node->detach();
    r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string");
    // A non-text key nested inside a call value is refused with a message about keys.
    node = record::parse_yaml("{action_name: b, protocol_id: p, args: {1: x}}");
    node->detach();
    r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string key");
    // YAML binary data has no JSON counterpart, so it is refused.
    node = record::parse_yaml("{action_name: b, protocol_id: p, args: !!binary aGk=}");
    node->detach();
    r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: byte array, expected any valid JSON value");
    // A boolean key is refused as a field identifier before it could reach call.
    node = record::parse_yaml("{action_name: b, protocol_id: p, true: x}");
    node->detach();
    r = record::try_decode<ActionConfig>(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: boolean `true`, expected field identifier");
}

}  // namespace
}  // namespace kelvara::config
