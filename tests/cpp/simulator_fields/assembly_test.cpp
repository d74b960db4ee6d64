// Registry assembly from the observables' registrations, and the reserved names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

// A registration described by its lists; every protocol entry gets a pair of empty parsers.
struct Reg {
    std::vector<std::string> actors;
    std::vector<std::string> tokens;
    std::vector<std::string> protocols;
};

// Wraps a Reg in a registration step; when `asked` is given, each call appends `id` there, so a
// test can see which steps the build invoked and in what order.
RegistrationStep step_of(Reg reg, std::vector<int>* asked = nullptr, int id = 0) {
    // The Reg is moved into the closure, so the step owns its lists and can be called after the
    // caller's temporary is gone.
    return [reg = std::move(reg), asked, id]() -> std::expected<ObservableRegistration, DynError> {
        if (asked) asked->push_back(id);
        ObservableRegistration r;
        r.agent_ids = reg.actors;
        r.common_tokens = reg.tokens;
        for (const std::string& p : reg.protocols) {
            // Each call makes fresh parsers, so every step invocation yields a complete
            // registration of its own.
            r.push_entry(p, std::make_unique<EmptyFieldParser>(), std::make_unique<EmptyFieldParser>());
        }
        return r;
    };
}

// Turns plain descriptions into untracked steps in the given order and runs the real build over
// them.
std::expected<SimulatorRegistry, FieldError> build(std::vector<Reg> regs) {
    std::vector<RegistrationStep> steps;
    for (Reg& r : regs) steps.push_back(step_of(std::move(r)));
    return SimulatorRegistry::build(steps);
}

// Gives the whitelist's symbols as texts in stored order, so tests compare against plain string
// vectors.
std::vector<std::string> texts(const Whitelist& w) {
    std::vector<std::string> out;
    for (const auto& s : w.symbols()) out.push_back(s.str());
    return out;
}

TEST(FieldsAssembly, WithoutObservablesGivesTheStartingRegistry) {
    auto registry = build({});
    ASSERT_TRUE(registry);
    EXPECT_NE(registry->base_parser().as<GlobalFieldParser>(), nullptr);
    EXPECT_TRUE(registry->actors().empty());
    // Only the two reserved protocols, "all" and "common", are present before any registration.
    ASSERT_EQ(registry->parsers().size(), 2u);
    const auto& all = registry->find_protocol("all")->entry;
    EXPECT_NE(all.actor->as<ActorAnyProtocolFieldParser>(), nullptr);
    EXPECT_NE(all.protocol->as<EmptyFieldParser>(), nullptr);
    const auto& common = registry->find_protocol("common")->entry;
    EXPECT_NE(common.actor->as<EmptyFieldParser>(), nullptr);
    EXPECT_NE(common.protocol->as<CommonFieldParser>(), nullptr);

    // The lookup by kind finds exactly those two, and nothing for other kinds.
    EXPECT_EQ(registry->find_reserved_parser<ActorAnyProtocolFieldParser>(), all.actor.get());
    EXPECT_EQ(registry->find_reserved_parser<CommonFieldParser>(), common.protocol.get());
    // The base parser is not a protocol entry, so a lookup by its kind finds nothing.
    EXPECT_EQ(registry->find_reserved_parser<GlobalFieldParser>(), nullptr);
    // With no tokens registered, both reserved whitelists start empty.
    EXPECT_TRUE(registry->find_reserved_parser<CommonFieldParser>()->whitelist().empty());
    EXPECT_TRUE(registry->find_reserved_parser<ActorAnyProtocolFieldParser>()->whitelist().empty());
}

TEST(FieldsAssembly, CommonTokensFillBothReservedWhitelists) {
    // Tokens WETH, USDC, then none, then USDC, DAI, DAI give WETH, USDC, DAI: first-seen order,
    // with repeats dropped both within a registration and across registrations.
    auto registry = build({{{}, {"WETH", "USDC"}, {}}, {{}, {}, {}}, {{}, {"USDC", "DAI", "DAI"}, {}}});
    ASSERT_TRUE(registry);
    const std::vector<std::string> expected = {"WETH", "USDC", "DAI"};
    EXPECT_EQ(texts(registry->find_reserved_parser<ActorAnyProtocolFieldParser>()->whitelist()), expected);
    EXPECT_EQ(texts(registry->find_reserved_parser<CommonFieldParser>()->whitelist()), expected);
}

TEST(FieldsAssembly, AcceptedNames) {
    // The reserved-word rule applies to protocol names only, so actors "all" and "common" pass.
    // "Common" and "all2" pass because only the exact lower-case word is refused, and an address
    // is accepted as a protocol name.
    auto registry = build({{{"alice", "all", "common"}, {}, {"Common", "all2", "0xabcdef0123456789abcdef0123456789abcdef01"}},
                           {{"bob"}, {}, {"pool_a"}}});
    ASSERT_TRUE(registry) << registry.error().chain();
    // Four actors: alice, all, common and bob.
    EXPECT_EQ(registry->actors().size(), 4u);
    // Six parsers: the two reserved ones plus Common, all2, the address and pool_a.
    EXPECT_EQ(registry->parsers().size(), 6u);
    EXPECT_TRUE(registry->parse_field("all.all.net_position"));
    // Address names are matched without regard to letter case, so the upper-case spelling finds
    // the lower-case registration.
    EXPECT_TRUE(registry->find_protocol("0xABCDEF0123456789ABCDEF0123456789ABCDEF01"));
}

TEST(FieldsAssembly, FailuresEndTheBuild) {
    const std::string address = "0xabcdef0123456789abcdef0123456789abcdef01";
    const std::string upper = "0xABCDEF0123456789ABCDEF0123456789ABCDEF01";
    struct Case {
        std::vector<Reg> regs;
        std::string chain;
    };
    // A repeated actor is caught whether it recurs in a later registration or inside one list. A
    // slash in a token is refused. A second spelling of the same address counts as a duplicate and
    // is reported in the later spelling. "0x12" is judged as an address, not as an identifier.
    const Case cases[] = {
        {{{{"alice"}, {}, {}}, {{"bob", "alice"}, {}, {}}}, "Actor already exists alice"},
        {{{{"bob", "alice"}, {}, {}}, {{"alice"}, {}, {}}}, "Actor already exists alice"},
        {{{{"alice", "alice"}, {}, {}}}, "Actor already exists alice"},
        {{{{"1alice"}, {}, {}}}, "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1alice\")\n"},
        {{{{}, {"WETH", "A/B"}, {}}}, "[0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        {{{{}, {}, {"common"}}}, "Cannot add common protocol with reserved word 'common'"},
        {{{{}, {}, {"pool_a", "all"}}}, "Cannot add all protocol with reserved word 'all'"},
        {{{{}, {}, {"pool_a"}}, {{}, {}, {"pool_a"}}}, "Protocol already exists pool_a"},
        {{{{}, {}, {address, upper}}}, "Protocol already exists " + upper},
        {{{{}, {}, {"0x12"}}}, "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"},
        {{{{}, {}, {"1pool"}}}, "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1pool\")\n"},
    };
    for (const Case& c : cases) {
        auto registry = build(c.regs);
        // The expected chain is streamed so that an unexpected success names its case.
        ASSERT_FALSE(registry) << c.chain;
        EXPECT_EQ(registry.error().chain(), c.chain);
    }
    // Besides the message, the error carries a typed RegistryInsertError whose kind can be tested.
    auto duplicate = build({{{}, {}, {"p"}}, {{}, {}, {"p"}}});
    ASSERT_NE(duplicate.error().get<RegistryInsertError>(), nullptr);
    EXPECT_EQ(duplicate.error().get<RegistryInsertError>()->kind(), RegistryInsertError::Kind::ProtocolAlreadyExists);
}

TEST(FieldsAssembly, ObservablesAreAskedOneAtATimeAndAFailureStopsTheBuild) {
    std::vector<int> asked;
    std::vector<RegistrationStep> steps;
    steps.push_back(step_of({{"alice"}, {}, {}}, &asked, 1));
    // This step fails with a nested error, so the build's error chain joins the outer and inner
    // messages with ": ".
    steps.push_back([&asked]() -> std::expected<ObservableRegistration, DynError> {
        asked.push_back(2);
        return std::unexpected(DynError("registration failed", DynError("python raised")));
    });
    steps.push_back(step_of({{"bob"}, {}, {}}, &asked, 3));
    auto registry = SimulatorRegistry::build(steps);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().chain(), "registration failed: python raised");
    // Only steps 1 and 2 ran: the build stops at the first failing step and never calls step 3.
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

TEST(FieldsAssembly, ReservedWordsAndDebugForm) {
    // The check matches only the exact lower-case words, so "ALL" and "commons" are allowed.
    EXPECT_TRUE(check_reserved_word("ALL", "x"));
    EXPECT_TRUE(check_reserved_word("commons", "x"));
    // The second argument names what is being added and is placed into the message.
    EXPECT_EQ(check_reserved_word("all", "thing").error().message(), "Cannot add thing with reserved word 'all'");

    // Starts from the reserved entries and inserts an actor directly, without registration steps.
    SimulatorRegistry registry = default_protocol_parsers();
    ASSERT_TRUE(registry.insert_actor("alice"));
    EXPECT_EQ(registry.insert_actor("alice").error().message(), "Actor already exists alice");
    const MetricRegistry kept{registry};
    const std::string debug = kept.debug();
    // Only the start, the "all" entry and the closing are checked; the rest of the parsers map's
    // text is left unchecked.
    EXPECT_TRUE(debug.starts_with("MetricRegistry(SimulatorRegistry { base_parser: GlobalFieldParser, actors: "
                                  "{Identifier(SharedText(\"alice\"))}, parsers: {"))
        << debug;
    EXPECT_NE(debug.find("Identifier(Identifier(SharedText(\"all\"))): ProtocolRegistryEntry { actor: "
                         "ActorAnyProtocolFieldParser { whitelist: Whitelist([]) }, protocol: EmptyFieldParser }"),
              std::string::npos)
        << debug;
    EXPECT_TRUE(debug.ends_with("} })")) << debug;
}

}  // namespace
}  // namespace kelvara::fields
