// Metric text resolution and rendering through an assembled registry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

// The same address in lower and upper case; the registry is given the lower spelling and must
// resolve either.
constexpr std::string_view kLowerAddress = "0xabcdef0123456789abcdef0123456789abcdef01";
constexpr std::string_view kUpperAddress = "0xABCDEF0123456789ABCDEF0123456789ABCDEF01";

// Whitelist in the order USDC, WETH, so WhitelistIndex(0) is USDC and WhitelistIndex(1) is WETH in
// the expected debug strings; the dereference relies on from_tokens succeeding for these two
// symbols.
Whitelist usdc_weth() { return *Whitelist::from_tokens(std::vector<std::string>{"USDC", "WETH"}); }

// Actors alice, bob and all; common tokens USDC and WETH; the protocol pool_a (global fields on its
// protocol side, wallet fields on its actor side) and a protocol named by a lower-case address
// (market spots on its protocol side, nothing on its actor side).
SimulatorRegistry sample_registry() {
    // SimulatorRegistry::build runs these steps and merges what each returns: the first declares
    // the actors and common tokens, and the second adds protocols with their parsers.
    std::vector<RegistrationStep> steps;
    steps.push_back([]() -> std::expected<ObservableRegistration, DynError> {
        ObservableRegistration r;
        r.agent_ids = {"alice", "bob", "all"};
        r.common_tokens = {"USDC", "WETH"};
        return r;
    });
    steps.push_back([]() -> std::expected<ObservableRegistration, DynError> {
        ObservableRegistration r;
        // Each entry pairs a protocol-side parser with an actor-side parser, so pool_a reads
        // global fields as protocol fields and wallet fields for an actor.
        r.push_entry("pool_a", std::make_unique<GlobalFieldParser>(),
                     std::make_unique<ActorAnyProtocolFieldParser>(usdc_weth()));
        // Registered under the lower-case spelling, which lookups return even when they are asked
        // with the upper one.
        r.push_entry(kLowerAddress, std::make_unique<CommonFieldParser>(usdc_weth()), std::make_unique<EmptyFieldParser>());
        return r;
    });
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void and this helper returns the registry.
    auto registry = SimulatorRegistry::build(steps);
    EXPECT_TRUE(registry) << registry.error().chain();
    return *std::move(registry);
}

// Expected debug text of an identifier: id_debug("bob") gives Identifier(SharedText("bob")), and
// protocol_id adds one more layer, giving Identifier(Identifier(SharedText("bob"))).
std::string id_debug(std::string_view name) { return "Identifier(SharedText(\"" + std::string(name) + "\"))"; }
std::string protocol_id(std::string_view name) { return "Identifier(" + id_debug(name) + ")"; }

// One text the registry must accept, paired with the debug form of the field it resolves to.
struct Accepted {
    std::string text;
    std::string field_debug;  // the documented field
    std::string printed;      // its text (the input text unless it is normalised)
};

// One text the registry must refuse; a set kind means a RegistryError whose full chain is
// compared.
struct Rejected {
    std::string text;
    std::optional<RegistryError::Kind> kind;  // none: a composed-identifier error
    std::string chain;                         // every message, ": " between them (prefix for syntax errors)
};

TEST(FieldsRegistry, MetricTextTable) {
    // Debug form of the address protocol, which embeds the lower spelling, so the upper-case text
    // in the table must resolve to the stored key.
    const std::string address_protocol = "Address(EthAddress(SharedText(\"" + std::string(kLowerAddress) + "\")))";
    // Besides pool_a and the address, the names all and common also resolve as protocols.
    // Rendering normalises: @last_update prints without the @, and a positional {WETH} prints as
    // {token="WETH"}. WETH is index 1 because the whitelist lists USDC first.
    const Accepted accepted[] = {
        {"current_time", "BaseField { field: DynField(CurrentTime) }", "current_time"},
        {"@last_update", "BaseField { field: DynField(LastUpdate) }", "last_update"},
        {"pool_a.current_time",
         "ProtocolField { field: DynField(CurrentTime), protocol: " + protocol_id("pool_a") + " }", "pool_a.current_time"},
        {"alice.all.net_position",
         "ActorProtocolField { field: DynField(NetPosition), protocol: " + protocol_id("all") +
             ", actor: " + id_debug("alice") + " }",
         "alice.all.net_position"},
        {"bob.all.wallet_holdings:{WETH}",
         "ActorProtocolField { field: DynField(WalletHoldings { token: WhitelistIndex(1) }), protocol: " +
             protocol_id("all") + ", actor: " + id_debug("bob") + " }",
         "bob.all.wallet_holdings:{token=\"WETH\"}"},
        {"all.all.total_fees",
         "ActorProtocolField { field: DynField(TotalFees), protocol: " + protocol_id("all") + ", actor: " +
             id_debug("all") + " }",
         "all.all.total_fees"},
        {"alice.pool_a.wallet_holdings:{token=USDC}",
         "ActorProtocolField { field: DynField(WalletHoldings { token: WhitelistIndex(0) }), protocol: " +
             protocol_id("pool_a") + ", actor: " + id_debug("alice") + " }",
         "alice.pool_a.wallet_holdings:{token=\"USDC\"}"},
        {"common.market_spot:{pair=\"WETH/USDC\"}",
         "ProtocolField { field: DynField(MarketSpot { pair: TokenIdPair { base: WhitelistIndex(1), quote: "
         "WhitelistIndex(0) } }), protocol: " +
             protocol_id("common") + " }",
         "common.market_spot:{pair=\"WETH/USDC\"}"},
        // The address is found in any letter case; the field keeps the registered spelling.
        {std::string(kUpperAddress) + ".market_spot:{\"USDC/WETH\"}",
         "ProtocolField { field: DynField(MarketSpot { pair: TokenIdPair { base: WhitelistIndex(0), quote: "
         "WhitelistIndex(1) } }), protocol: " +
             address_protocol + " }",
         std::string(kLowerAddress) + ".market_spot:{pair=\"USDC/WETH\"}"},
    };
    using K = RegistryError::Kind;
    // Actor and protocol names match case-sensitively (Alice and ALL are refused), unlike
    // addresses. An address is not an actor, and four dotted components are an invalid identifier
    // whatever their options. A field that a side's parser does not make, such as market_spot on
    // an actor, is a parse error.
    const Rejected rejected[] = {
        {"foo", K::ParseError, "Error parsing field: Unknown field foo"},
        {"pool_b.dex_spot", K::UnknownProtocol, "Unknown protocol pool_b"},
        {"nobody.nothing.total_fees", K::UnknownActor, "Unknown actor nobody"},
        {"alice.nothing.total_fees", K::UnknownProtocol, "Unknown protocol nothing"},
        {"Alice.all.pnl", K::UnknownActor, "Unknown actor Alice"},
        {"alice.ALL.pnl", K::UnknownProtocol, "Unknown protocol ALL"},
        {std::string(kLowerAddress) + ".all.pnl", K::UnknownActor, "Unknown actor " + std::string(kLowerAddress)},
        {"a.b.c.d", K::InvalidIdentifier, "Invalid identifier a.b.c.d"},
        {"a.b.c.d:{x=1}", K::InvalidIdentifier, "Invalid identifier a.b.c.d:{x=\"1\"}"},
        {"alice.common.market_spot:{\"WETH/USDC\"}", K::ParseError,
         "Error parsing field: Unknown field market_spot"},
        {"all.net_position", K::ParseError, "Error parsing field: Unknown field net_position"},
        {"common.market_spot:{pair=\"WETH/DAI\"}", K::ParseError,
         "Error parsing field: Error in option pair:: Symbol DAI is not allowed here"},
        {"alice.all.wallet_holdings:{WETH, x=1}", K::ParseError,
         "Error parsing field: Unknown named parameter x: 1"},
        {"current_time:{x}", K::ParseError,
         "Error parsing field: Unknown positional parameter 0: x"},
        {"0x12.dex_spot", std::nullopt, "Syntax Error: "},
        {"pool_a.", std::nullopt, "Syntax Error: "},
    };

    const SimulatorRegistry registry = sample_registry();
    const SimulatorRegistry copy = registry;  // a copy resolves and renders alike
    // The original and its copy run through the same checks, so sharing tables between copies must
    // not change any result.
    for (const SimulatorRegistry* r : {&registry, &copy}) {
        for (const Accepted& a : accepted) {
            SCOPED_TRACE(a.text);
            // Each accepted text must resolve, render, and re-resolve to an equal field; the
            // rendered text is the canonical one, so it must parse as well.
            auto field = r->parse_field(a.text);
            ASSERT_TRUE(field) << field.error().chain();
            EXPECT_EQ(field->debug(), a.field_debug);
            auto printed = r->field_to_string(*field);
            ASSERT_TRUE(printed) << printed.error().chain();
            EXPECT_EQ(*printed, a.printed);
            auto again = r->parse_field(*printed);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *field);
            // Equal fields must also hash alike, because fields are used as keys of hashed sets.
            EXPECT_EQ(again->hash(), field->hash());
        }
        for (const Rejected& x : rejected) {
            SCOPED_TRACE(x.text);
            auto field = r->parse_field(x.text);
            // The streamed field->debug() is only evaluated when the assertion fails, that is when
            // a field was produced, so the dereference then holds a value.
            ASSERT_FALSE(field) << field->debug();
            // Kinded errors come from the registry and carry a full chain; without a kind, the
            // error comes from the composed-identifier parser and only its message prefix is
            // fixed.
            if (x.kind) {
                const auto* e = field.error().get<RegistryError>();
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->kind(), *x.kind);
                EXPECT_EQ(field.error().chain(), x.chain);
            } else {
                ASSERT_NE(field.error().get<cid::ComposedIdentifierError>(), nullptr);
                EXPECT_TRUE(field.error().message().starts_with(x.chain)) << field.error().message();
            }
        }
    }
}

TEST(FieldsRegistry, ParseErrorKeepsTheParserErrorAsCause) {
    const SimulatorRegistry registry = sample_registry();
    // WBTC is not in the wallet whitelist, so the field parser fails and the registry wraps that
    // failure as a ParseError.
    auto field = registry.parse_field("alice.all.wallet_holdings:{WBTC}");
    ASSERT_FALSE(field);
    const RegistryError* outer = field.error().get<RegistryError>();
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->kind(), RegistryError::Kind::ParseError);
    // message() gives the outer text joined with the cause's own message, but not the whitelist
    // reason below it; the chain adds that reason too.
    EXPECT_EQ(field.error().message(), "Error parsing field: Error in option token:");
    const FieldError* cause = outer->cause();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->message(), "Error in option token:");
    // The cause in turn holds a WhitelistParseError whose not_found reports the refused symbol.
    const WhitelistParseError* reason = cause->get<WhitelistParseError>();
    ASSERT_NE(reason, nullptr);
    ASSERT_NE(reason->not_found(), nullptr);
    EXPECT_EQ(reason->not_found()->symbol().str(), "WBTC");
    // Converting to DynError keeps every message of the chain.
    EXPECT_EQ(field.error().to_dyn_error().chain(), field.error().chain());
}

TEST(FieldsRegistry, LookupsReturnStoredNames) {
    const SimulatorRegistry registry = sample_registry();
    // Lookup by address ignores letter case and returns the key as stored, together with the
    // registered entry whose protocol parser is the CommonFieldParser.
    auto found = registry.find_protocol(kUpperAddress);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key.view(), kLowerAddress);
    EXPECT_NE(found->entry.protocol->as<CommonFieldParser>(), nullptr);
    // A short 0x text is not a registered protocol, so find_protocol returns an empty result.
    EXPECT_FALSE(registry.find_protocol("0x12"));
    // find_actor returns the stored identifier, or an error carrying the Unknown actor message.
    EXPECT_EQ(registry.find_actor("bob")->view(), "bob");
    EXPECT_EQ(registry.find_actor("bob2").error().message(), "Unknown actor bob2");
}

TEST(FieldsRegistry, RenderingFieldsItDidNotResolve) {
    const SimulatorRegistry registry = sample_registry();
    // A registry of default parsers only: it holds no pool_a and no wallet tokens, so some fields
    // resolved by the sample registry cannot be rendered by it.
    const SimulatorRegistry bare = default_protocol_parsers();
    // A field of a protocol the other registry does not hold.
    auto pool_field = registry.parse_field("pool_a.current_time");
    ASSERT_TRUE(pool_field);
    auto text = bare.field_to_string(*pool_field);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Unknown protocol pool_a");
    // A wallet token the other registry's whitelist does not hold.
    auto wallet = registry.parse_field("alice.all.wallet_holdings:{WETH}");
    ASSERT_TRUE(wallet);
    // Index 1 was WETH in the sample whitelist; the bare registry's whitelist is empty, so
    // rendering reports the index and the whitelist size.
    EXPECT_EQ(bare.field_to_string(*wallet).error().message(), "Token index 1 is not in the whitelist of 0 tokens");
    // Fields whose kind the responsible parser does not make.
    const DynField global = DynField::make(GlobalField(GlobalField::Kind::CurrentTime));
    const DynField net = DynField::make(ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::NetPosition));
    const auto all = *IdentifierOrAddr::from_str("all");
    const auto common = *IdentifierOrAddr::from_str("common");
    const auto alice = Identifier::known("alice");
    // Each case pairs a field with the exact message its rendering fails with: the first three
    // give the parser-switched message, and the last two give the unreachable-code message.
    const std::pair<SimulationField, std::string> foreign[] = {
        {SimulationField::base(net), "Parser was switched during runtime"},
        {SimulationField::protocol_field(global, common), "Parser was switched during runtime"},
        {SimulationField::actor_protocol_field(global, all, alice), "Parser was switched during runtime"},
        {SimulationField::protocol_field(net, all), "internal error: entered unreachable code"},
        {SimulationField::actor_protocol_field(net, common, alice), "internal error: entered unreachable code"},
    };
    for (const auto& [field, message] : foreign) {
        auto r = registry.field_to_string(field);
        ASSERT_FALSE(r) << field.debug();
        EXPECT_EQ(r.error().message(), message);
    }
}

// Copies share their tables until one of them is changed; the changed copy detaches, gets a new
// revision and leaves the others as they were.
TEST(FieldsRegistry, CopiesShareTablesUntilOneChanges) {
    const SimulatorRegistry original = sample_registry();
    const std::string before = original.debug();

    SimulatorRegistry copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // A fresh copy shares the tables, so actors() of both copies returns the same object.
    EXPECT_TRUE(copy.shares_tables_with(original));
    EXPECT_EQ(&copy.actors(), &original.actors());
    EXPECT_EQ(copy.revision(), original.revision());
    EXPECT_EQ(copy.debug(), before);

    // Each way of changing a registry leaves the other copies as they were.
    const std::vector<std::function<void(SimulatorRegistry&)>> changes = {
        [](SimulatorRegistry& r) { ASSERT_TRUE(r.insert_actor("carol")); },
        [](SimulatorRegistry& r) {
            ASSERT_TRUE(r.insert_protocol("pool_b", std::make_unique<GlobalFieldParser>(),
                                          std::make_unique<EmptyFieldParser>()));
        },
        [](SimulatorRegistry& r) {
            // Non-const access to the reserved common parser lets its whitelist grow, and this
            // change too must detach the registry from its copies.
            ASSERT_TRUE(r.find_reserved_parser<CommonFieldParser>()->whitelist().add_tokens(
                std::vector<std::string>{"WBTC"}));
        },
    };
    // The three changes touch actors, protocols and the reserved whitelist, each through a
    // different call.
    for (const auto& change : changes) {
        // Fresh copies for each change keep one change from affecting the next check; the
        // bystander still shares with the original afterwards.
        SimulatorRegistry changed = original;
        SimulatorRegistry bystander = original;
        change(changed);
        EXPECT_FALSE(changed.shares_tables_with(original));
        EXPECT_NE(changed.revision(), original.revision());
        EXPECT_EQ(bystander.revision(), original.revision());
        EXPECT_NE(changed.debug(), before);
        EXPECT_EQ(original.debug(), before);
        EXPECT_EQ(bystander.debug(), before);
        EXPECT_TRUE(bystander.shares_tables_with(original));
    }
    // carol was inserted only into copies, so the original still refuses her.
    EXPECT_FALSE(original.parse_field("carol.pool_a.wallet_holdings:{USDC}"));

    // A registry no other holds changes in place.
    SimulatorRegistry alone = sample_registry();
    const auto* actors = &alone.actors();
    const std::uint64_t revision = alone.revision();
    ASSERT_TRUE(alone.insert_actor("carol"));
    // With no other holder, the actor table is changed where it lives, so its address stays the
    // same.
    EXPECT_EQ(&alone.actors(), actors);
    EXPECT_NE(alone.revision(), revision);  // changed in place, yet told apart from what it was
    EXPECT_TRUE(alone.parse_field("carol.pool_a.wallet_holdings:{USDC}"));
}

TEST(FieldsRegistry, ActorsInOrderFollowTheSetThroughChanges) {
    // actors_in_order must list the actors in the order that iterating the actor set gives.
    auto same_order = [](const SimulatorRegistry& r) {
        const std::vector<Identifier> listed(r.actors().begin(), r.actors().end());
        const auto flat = r.actors_in_order();
        return std::vector<Identifier>(flat.begin(), flat.end()) == listed;
    };
    SimulatorRegistry alone = sample_registry();
    EXPECT_TRUE(same_order(alone));
    const SimulatorRegistry copy = alone;
    // The ordered array belongs to the shared tables, so a copy returns the very same storage.
    EXPECT_EQ(copy.actors_in_order().data(), alone.actors_in_order().data());  // shared with the tables
    // Many insertions, in place (rehashing the set) and on a copy: the array follows each change.
    for (int i = 0; i < 200; ++i) {
        // The 200 new actors grow the set far past its first three, in place, while the copy taken
        // above keeps the old tables.
        ASSERT_TRUE(alone.insert_actor("actor" + std::to_string(i)));
        // Checking at i = 0, 37, 74, 111, 148 and 185, and again after the loop, bounds the cost
        // of the comparisons.
        if (i % 37 == 0) {
            EXPECT_TRUE(same_order(alone));
        }
    }
    EXPECT_TRUE(same_order(alone));
    EXPECT_EQ(alone.actors_in_order().size(), alone.actors().size());
    // The copy was untouched by the insertions into alone and still holds only alice, bob and all.
    EXPECT_TRUE(same_order(copy));
    EXPECT_EQ(copy.actors_in_order().size(), 3u);
    // Reading a registry back from its written value must rebuild an ordered array that matches
    // its set.
    const SimulatorRegistry read = SimulatorRegistry::from_value(alone.to_value());
    EXPECT_TRUE(same_order(read));
}

TEST(FieldsSimulationField, EqualityAndHash) {
    const DynField net = DynField::make(ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::NetPosition));
    const DynField net_again = DynField::make(ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::NetPosition));
    const auto all = *IdentifierOrAddr::from_str("all");
    const auto lower = *IdentifierOrAddr::from_str(kLowerAddress);
    const auto upper = *IdentifierOrAddr::from_str(kUpperAddress);
    const auto alice = Identifier::known("alice");

    // The same field and protocol at protocol level and at actor level must differ both in
    // equality and in hash.
    const SimulationField protocol_level = SimulationField::protocol_field(net, all);
    const SimulationField actor_level = SimulationField::actor_protocol_field(net, all, alice);
    EXPECT_FALSE(protocol_level == actor_level);
    EXPECT_NE(protocol_level.hash(), actor_level.hash());

    // Same address in two letter cases: one protocol.
    const SimulationField a = SimulationField::protocol_field(net, lower);
    // net_again is built apart from net, so equality here compares field contents and not the
    // DynField object.
    const SimulationField b = SimulationField::protocol_field(net_again, upper);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // python_hash, the value Python code sees, also agrees across the two letter cases.
    EXPECT_EQ(a.python_hash(), b.python_hash());

    EXPECT_FALSE(SimulationField::actor_protocol_field(net, all, alice) ==
                 SimulationField::actor_protocol_field(net, all, Identifier::known("bob")));
    EXPECT_FALSE(SimulationField::base(net) == protocol_level);

    // Fields serve as keys of the engine's hashed sets.
    DetHashSet<SimulationField> set{a, b, protocol_level, actor_level};
    // a and b collapse into one entry, leaving three of the four inserted fields.
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace kelvara::fields
