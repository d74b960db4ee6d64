// What an observable registers: protocol entries in call order, described protocols named by their
// singleton, the token whitelists of a description's components, and how the registry collects it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

std::optional<IdentifierOrAddr> singleton(std::string_view text) { return *IdentifierOrAddr::from_str(text); }

std::vector<std::string> names(const ObservableRegistration& r) {
    std::vector<std::string> out;
    for (const ProtocolEntry& e : r.protocol_entries) out.push_back(e.name);
    return out;
}

TEST(FieldsRegistration, EntriesKeepCallOrderAndAFailedAddAppendsNothing) {
    ObservableRegistration r;
    r.push_entry("pool_a", std::make_unique<EmptyFieldParser>(), std::make_unique<EmptyFieldParser>());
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
    EXPECT_TRUE(r.common_tokens.empty());
    EXPECT_TRUE(r.agent_ids.empty());
    EXPECT_NE(r.protocol_entries[1].protocol_parser->as<GlobalFieldParser>(), nullptr);
    EXPECT_NE(r.protocol_entries[1].agent_parser->as<ActorAnyProtocolFieldParser>(), nullptr);

    ObservableRegistration small;
    small.common_tokens = {"WETH", "WETH"};
    small.agent_ids = {"alice"};
    ASSERT_TRUE(small.add_described_protocol(singleton("0xABCDEF0123456789ABCDEF0123456789ABCDEF01"), "x",
                                             global_and_wallet()));
    EXPECT_EQ(small.debug(),
              "ObservableRegistration { common_tokens: [\"WETH\", \"WETH\"], agent_ids: [\"alice\"], protocol_entries: "
              "[ProtocolEntry { name: \"0xABCDEF0123456789ABCDEF0123456789ABCDEF01\", protocol_parser: "
              "GlobalFieldParser, agent_parser: ActorAnyProtocolFieldParser { whitelist: Whitelist([]) } }] }");
}

TEST(FieldsRegistration, RegistryCollectsRegistrationsInOrder) {
    // Each registration in turn: its actors, then its tokens, then its entries.
    std::vector<std::string> asked;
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
    for (const auto& s : registry->find_reserved_parser<CommonFieldParser>()->whitelist().symbols()) {
        tokens.push_back(s.str());
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"USDC", "WETH", "DAI"}));
    EXPECT_TRUE(registry->parse_field("lender.current_time"));
    EXPECT_TRUE(registry->parse_field("bob.compound_v2.total_fees"));
    EXPECT_EQ(registry->parse_field("anything.current_time").error().message(), "Unknown protocol anything");

    // Registering the same singleton twice is rejected when the registry is assembled.
    asked.clear();
    steps.push_back(step("again", {}, {}, {{std::string("compound_v2"), "second"}}));
    steps.push_back(step("never", {}, {}, {}));
    auto twice = SimulatorRegistry::build(steps);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Protocol already exists compound_v2");
    EXPECT_EQ(asked, (std::vector<std::string>{"spot", "pool", "core", "again"}));
}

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
        {R"([["WETH", "A/B"]])", prefix + "[0]: does not match pattern /^[^/]+$/\n"},
        {R"([[""]])", prefix + "[0]: does not match pattern /^[^/]+$/\n"},
    };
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

}  // namespace
}  // namespace kelvara::fields
