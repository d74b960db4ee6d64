// What an observable registers: protocol entries in call order, described protocols named by their
// singleton, the token whitelists of a description's components, and how the registry collects it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator_fields/config/description.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using record::Value;
using testing::json;

ProtocolParsers global_and_wallet() {
    return {std::make_unique<GlobalFieldParser>(), std::make_unique<ActorAnyProtocolFieldParser>()};
}

// The result of from_str is dereferenced unchecked, and the tests pass only texts that parse.
std::optional<IdentifierOrAddr> singleton(std::string_view text) { return *IdentifierOrAddr::from_str(text); }

// These are the entry names in the order they were appended, used to check call order and that
// failed adds leave nothing.
std::vector<std::string> names(const ObservableRegistration& r) {
    std::vector<std::string> out;
    for (const ProtocolEntry& e : r.protocol_entries) out.push_back(e.name);
    return out;
}

TEST(FieldsRegistration, EntriesKeepCallOrderAndAFailedAddAppendsNothing) {
    ObservableRegistration r;
    r.push_entry("pool_a", std::make_unique<EmptyFieldParser>(), std::make_unique<EmptyFieldParser>());
    // With no singleton, the entry takes the given name "lender".
    ASSERT_TRUE(r.add_described_protocol(std::nullopt, "lender", global_and_wallet()));
    // The singleton names the entry whatever the name given.
    ASSERT_TRUE(r.add_described_protocol(singleton("compound_v2"), "ignored", global_and_wallet()));
    auto failed = r.add_described_protocol(singleton("other"), "other",
                                           std::unexpected(FieldError::message_only("Expected Token array")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Expected Token array");
    // Names are not checked here: the assembly rejects them.
    ASSERT_TRUE(r.add_described_protocol(std::nullopt, "all", global_and_wallet()));
    r.push_entry("pool_b", std::make_unique<EmptyFieldParser>(), std::make_unique<EmptyFieldParser>());

    EXPECT_EQ(names(r), (std::vector<std::string>{"pool_a", "lender", "compound_v2", "all", "pool_b"}));
    // add_described_protocol touches only protocol_entries, never common_tokens or agent_ids.
    EXPECT_TRUE(r.common_tokens.empty());
    EXPECT_TRUE(r.agent_ids.empty());
    // as<T> gives a non-null pointer only when the parser is a T. The global parser is stored at
    // protocol level and the wallet parser at agent level.
    EXPECT_NE(r.protocol_entries[1].protocol_parser->as<GlobalFieldParser>(), nullptr);
    EXPECT_NE(r.protocol_entries[1].agent_parser->as<ActorAnyProtocolFieldParser>(), nullptr);

    // Tokens set directly are kept as given, duplicates included. The agent parser's whitelist
    // stays empty because add_described_protocol does not read common_tokens.
    ObservableRegistration small;
    small.common_tokens = {"WETH", "WETH"};
    small.agent_ids = {"alice"};
    ASSERT_TRUE(small.add_described_protocol(singleton("0xABCDEF0123456789ABCDEF0123456789ABCDEF01"), "x",
                                             global_and_wallet()));
    // An address singleton names the entry verbatim, with its case kept.
    EXPECT_EQ(small.debug(),
              "ObservableRegistration { common_tokens: [\"WETH\", \"WETH\"], agent_ids: [\"alice\"], protocol_entries: "
              "[ProtocolEntry { name: \"0xABCDEF0123456789ABCDEF0123456789ABCDEF01\", protocol_parser: "
              "GlobalFieldParser, agent_parser: ActorAnyProtocolFieldParser { whitelist: Whitelist([]) } }] }");
}

TEST(FieldsRegistration, RegistryCollectsRegistrationsInOrder) {
    // Each registration in turn: its actors, then its tokens, then its entries.
    std::vector<std::string> asked;
    // step returns a closure that records its label when build calls it. asked is captured by
    // reference so the test sees the calls; everything else is copied so each closure stays valid
    // on its own.
    auto step = [&asked](std::string label, std::vector<std::string> actors, std::vector<std::string> tokens,
                         std::vector<std::pair<std::optional<std::string>, std::string>> described) {
        return [&asked, label, actors, tokens, described]() -> std::expected<ObservableRegistration, DynError> {
            asked.push_back(label);
            ObservableRegistration r;
            r.agent_ids = actors;
            r.common_tokens = tokens;
            for (const auto& [single, name] : described) {
                auto added =
                    r.add_described_protocol(single ? singleton(*single) : std::nullopt, name, global_and_wallet());
                // A failed add ends that step with its error converted to a DynError.
                if (!added) return std::unexpected(added.error().to_dyn_error());
            }
            return r;
        };
    };

    std::vector<RegistrationStep> steps = {
        step("spot", {}, {"USDC", "WETH"}, {}),
        step("pool", {}, {"WETH", "DAI"}, {{std::nullopt, "lender"}}),
        step("core", {"alice", "bob"}, {}, {{std::string("compound_v2"), "anything"}}),
    };
    auto registry = SimulatorRegistry::build(steps);
    ASSERT_TRUE(registry) << registry.error().chain();
    EXPECT_EQ(asked, (std::vector<std::string>{"spot", "pool", "core"}));
    std::vector<std::string> tokens;
    // The common whitelist merges the tokens of all registrations in first-seen order and drops
    // repeats. Spot gives USDC, WETH and pool adds DAI, giving USDC, WETH, DAI.
    for (const auto& s : registry->find_reserved_parser<CommonFieldParser>()->whitelist().symbols()) {
        tokens.push_back(s.str());
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"USDC", "WETH", "DAI"}));
    // Lender resolves through its given name. Bob works at actor level because core listed him,
    // and compound_v2 replaces the name anything.
    EXPECT_TRUE(registry->parse_field("lender.current_time"));
    EXPECT_TRUE(registry->parse_field("bob.compound_v2.total_fees"));
    EXPECT_EQ(registry->parse_field("anything.current_time").error().message(), "Unknown protocol anything");

    // Registering the same singleton twice is rejected when the registry is assembled.
    asked.clear();
    // This registers compound_v2 a second time. build stops at that step, so "never" is not called
    // and asked ends at "again".
    steps.push_back(step("again", {}, {}, {{std::string("compound_v2"), "second"}}));
    steps.push_back(step("never", {}, {}, {}));
    auto twice = SimulatorRegistry::build(steps);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Protocol already exists compound_v2");
    EXPECT_EQ(asked, (std::vector<std::string>{"spot", "pool", "core", "again"}));
}

// token_whitelist_components reads at most the given count of parameters, each an array of token
// strings. Fewer parameters give fewer whitelists, as with 1 and "[]". Repeats are dropped keeping
// first place, comparing case-sensitively (b survives beside B). Empty arrays and spaces are kept.
TEST(FieldsRegistration, TokenWhitelistComponents) {
    struct Accepted {
        std::size_t components;
        std::string params;  // a JSON array of the parameter values
        std::vector<std::vector<std::string>> whitelists;
    };
    const Accepted accepted[] = {
        {1, "[]", {}},
        {0, R"([["WETH"]])", {}},
        {1, R"([["WETH","USDC","WETH"]])", {{"WETH", "USDC"}}},
        // A value without a component is not read at all.
        {1, R"([["WETH"], "not an array", 5])", {{"WETH"}}},
        {2, R"([["A"], ["B","C","b","B"]])", {{"A"}, {"B", "C", "b"}}},
        {3, R"([[], ["x y"]])", {{}, {"x y"}}},
    };
    const std::string prefix = "Expected Token array: ";
    const std::pair<std::string, std::string> rejected[] = {
        {R"(["WETH"])", prefix + "invalid type: string \"WETH\", expected a sequence"},
        {R"([{"token":"WETH"}])", prefix + "invalid type: map, expected a sequence"},
        {R"([["WETH", 5]])", prefix + "invalid type: integer `5`, expected a string"},
        {R"([["WETH"], null])", prefix + "invalid type: unit value, expected a sequence"},
        {R"([["WETH", "A/B"]])", prefix + "[0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        {R"([[""]])", prefix + "[0]: does not match pattern /^[^/]+$/ (found \"\")\n"},
    };
    // This returns the items of the parsed JSON array as the parameter list.
    auto params_of = [](const std::string& text) {
        Value v = json(text);
        v.detach();  // parameter values come from Python, without a place in any text
        return v.items();
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.params);
        const auto params = params_of(a.params);
        auto built = token_whitelist_components(a.components, params);
        ASSERT_TRUE(built) << built.error().chain();
        std::vector<std::vector<std::string>> got;
        for (const Whitelist& w : *built) {
            got.emplace_back();
            for (const auto& s : w.symbols()) got.back().push_back(s.str());
        }
        EXPECT_EQ(got, a.whitelists);
    }
    for (const auto& [text, chain] : rejected) {
        SCOPED_TRACE(text);
        const auto params = params_of(text);
        auto built = token_whitelist_components(2, params);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), "Expected Token array");
        EXPECT_EQ(built.error().chain(), chain);
    }
}

// A description with two protocol metrics and one actor metric, one whitelist component, and an
// undeclared key that the reader skips.
constexpr std::string_view kLenderDescription = R"({
  "name": "Lender", "unit": "ignored", "components": ["Whitelist<Token>"],
  "protocol_metrics": [
    {"name": "Rate", "doc": "d", "symbol": "rate",
     "parameters": [{"name": "token", "type": "Token", "optional_name": true},
                    {"name": "pair", "type": "Option<TokenPair>"}]},
    {"symbol": "size"}],
  "actor_metrics": [{"symbol": "debt", "parameters": [{"name": "who", "type": "Option<Address>"}]}]
})";

// This flattens each component's whitelist, followed by "|", so the number of components is
// visible. It dereferences as<ConfigFieldParser> unchecked and is used only on parsers made by
// add_protocol.
std::vector<std::string> whitelist_of(const FieldParser& parser) {
    std::vector<std::string> out;
    for (const ConfigFieldComponent& c : parser.as<ConfigFieldParser>()->components()) {
        for (const auto& s : c.whitelist.symbols()) out.push_back(s.str());
        out.push_back("|");  // end of one component
    }
    return out;
}

TEST(FieldsRegistration, AddProtocolEdgeCases) {
    const ProtocolParserConfig lender = *read_json_description(kLenderDescription);
    // The mixed-case address singleton later becomes the entry name exactly as written. Its two
    // components let the cases show one value filling only one component.
    const ProtocolParserConfig singleton_lender =
        *read_json_description(R"({"name": "x", "singleton": "0xAbCdEf0123456789abcdef0123456789ABCDEF01",
                                   "components": ["Whitelist<Token>", "Whitelist<Token>"]})");
    struct Case {
        const char* label;
        const ProtocolParserConfig* config;
        const char* name;
        const char* params;             // a JSON array of the parameter values
        const char* entry;              // the entry's name; null: the call fails
        // For the lender description, "[]" yields no component and "[[]]" yields one empty
        // component, ending in a lone "|".
        std::vector<std::string> list;  // the whitelists (each ended by "|"), or the error's messages
    };
    const ProtocolParserConfig uniswap = uniswap_v3_description();
    const ProtocolParserConfig compound = compound_v2_description();
    const Case cases[] = {
        {"empty params: no component at all", &lender, "lend", "[]", "lend", {}},
        {"extra params are ignored", &lender, "lend", R"([["WETH"], "not read", 3])", "lend", {"WETH", "|"}},
        {"a repeated token keeps its first place", &uniswap, "pool", R"([["WETH", "USDC", "WETH"]])", "pool",
         {"WETH", "USDC", "|"}},
        {"the singleton names the entry", &compound, "anything", R"([["cDAI", "cETH"]])", "compound_v2",
         {"cDAI", "cETH", "|"}},
        {"an address singleton, one value for two components", &singleton_lender, "x", R"([["A"]])",
         "0xAbCdEf0123456789abcdef0123456789ABCDEF01", {"A", "|"}},
        {"two components", &singleton_lender, "x", R"([["A"], ["B", "A"]])",
         "0xAbCdEf0123456789abcdef0123456789ABCDEF01", {"A", "|", "B", "A", "|"}},
        {"names are not checked here", &lender, "not an id!", R"([[]])", "not an id!", {"|"}},
        {"a string in place of the array", &uniswap, "pool", R"(["WETH"])", nullptr,
         {"Expected Token array", "invalid type: string \"WETH\", expected a sequence"}},
        {"a token with a slash", &uniswap, "pool", R"([["WETH", "USDC/DAI"]])", nullptr,
         {"Expected Token array", "[0]: does not match pattern /^[^/]+$/ (found \"USDC/DAI\")\n"}},
        {"the second component fails", &singleton_lender, "x", R"([["A"], {"B": 1}])", nullptr,
         {"Expected Token array", "invalid type: map, expected a sequence"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ObservableRegistration r;
        // The "before" entry shows that add_protocol appends after existing entries and that a
        // failed call leaves the list as it was.
        r.push_entry("before", std::make_unique<EmptyFieldParser>(), std::make_unique<EmptyFieldParser>());
        Value params = json(c.params);
        params.detach();
        auto added = r.add_protocol(*c.config, c.name, params.items());
        if (!c.entry) {
            ASSERT_FALSE(added);
            // messages lists the top message, then each cause.
            EXPECT_EQ(added.error().messages(), c.list);
            EXPECT_EQ(names(r), std::vector<std::string>{"before"});
            continue;
        }
        ASSERT_TRUE(added) << added.error().chain();
        ASSERT_EQ(names(r), (std::vector<std::string>{"before", c.entry}));
        const ProtocolEntry& e = r.protocol_entries[1];
        // Both levels receive the same whitelists built from the parameters.
        EXPECT_EQ(whitelist_of(*e.protocol_parser), c.list);
        EXPECT_EQ(whitelist_of(*e.agent_parser), c.list);
        EXPECT_TRUE(r.common_tokens.empty());
        EXPECT_TRUE(r.agent_ids.empty());
    }
}

TEST(FieldsRegistration, AddProtocolParsersServeTheDescribedMetrics) {
    const ProtocolParserConfig lender = *read_json_description(kLenderDescription);
    ObservableRegistration r;
    Value params = json(R"([["WETH", "USDC"]])");
    params.detach();
    ASSERT_TRUE(r.add_protocol(lender, "lend", params.items()));
    using Opt = ConfigFieldParserOption;
    using T = ConfigFieldParameterType;
    const auto* protocol_level = r.protocol_entries[0].protocol_parser->as<ConfigFieldParser>();
    const auto* actor_level = r.protocol_entries[0].agent_parser->as<ConfigFieldParser>();
    ASSERT_TRUE(protocol_level && actor_level);
    // Each metric's symbol becomes the field identifier and its parameters map to options. "Token"
    // becomes T::Token and "Option<TokenPair>" becomes OptionalTokenPair. optional_name gives
    // true, and its absence gives false. A metric without parameters gets an empty list, and name,
    // doc and unit leave no trace.
    const std::vector<ConfigFieldParser::Entry> protocol_fields = {
        {Identifier::known("rate"),
         {Opt{T::Token, Identifier::known("token"), true}, Opt{T::OptionalTokenPair, Identifier::known("pair"), false}}},
        {Identifier::known("size"), {}},
    };
    const std::vector<ConfigFieldParser::Entry> actor_fields = {
        {Identifier::known("debt"), {Opt{T::OptionalAddress, Identifier::known("who"), false}}},
    };
    EXPECT_EQ(protocol_level->fields(), protocol_fields);
    EXPECT_EQ(actor_level->fields(), actor_fields);

    // Through an assembled registry: texts parse and render back; the parsers keep their whitelist.
    r.agent_ids = {"alice"};
    // The step moves r out, so r must outlive build and is not used afterwards.
    std::vector<RegistrationStep> steps = {[&r]() -> std::expected<ObservableRegistration, DynError> {
        return std::move(r);
    }};
    auto registry = SimulatorRegistry::build(steps);
    ASSERT_TRUE(registry) << registry.error().chain();
    // A positional token renders as token=…, and options appear in declaration order,
    // comma-joined, not sorted. DAI is outside the whitelist. debt exists only at actor level, so
    // lend.debt fails.
    const std::pair<std::string, std::string> texts[] = {
        {"lend.rate:{WETH}", "lend.rate:{token=\"WETH\"}"},
        {"lend.rate:{token=USDC,pair=\"USDC/WETH\"}", "lend.rate:{token=\"USDC\",pair=\"USDC/WETH\"}"},
        {"lend.size", "lend.size"},
        {"alice.lend.debt", "alice.lend.debt"},
        {"lend.rate:{DAI}", "error: Error parsing field: Symbol DAI is not allowed here"},
        {"lend.debt", "error: Error parsing field: Invalid field debt"},
    };
    for (const auto& [text, rendered] : texts) {
        auto field = registry->parse_field(text);
        if (!field) {
            EXPECT_EQ("error: " + field.error().message(), rendered) << text;
            continue;
        }
        // value() throws if rendering fails, which would end the test with an exception.
        EXPECT_EQ(registry->field_to_string(*field).value(), rendered) << text;
    }
}

TEST(FieldsRegistration, TwoCompoundEntriesAreRejectedAtAssembly) {
    ObservableRegistration r;
    Value params = json(R"([["cDAI"]])");
    params.detach();
    // add_protocol does not check names, so both entries take the singleton name compound_v2. Only
    // build detects the clash.
    ASSERT_TRUE(r.add_protocol(compound_v2_description(), "a", params.items()));
    ASSERT_TRUE(r.add_protocol(compound_v2_description(), "b", params.items()));
    EXPECT_EQ(names(r), (std::vector<std::string>{"compound_v2", "compound_v2"}));
    std::vector<RegistrationStep> steps = {[&r]() -> std::expected<ObservableRegistration, DynError> {
        return std::move(r);
    }};
    auto registry = SimulatorRegistry::build(steps);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().message(), "Protocol already exists compound_v2");
}

}  // namespace
}  // namespace kelvara::fields
