// The conversion of a document: observation interval, seed, mandatory tokens, the settings that do
// nothing, the order of the protocol and actor steps; and the actors' wallets and generators.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "document_run_support.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/random/pcg64.hpp"
#include "simulator/wallet/token_info.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "log_capture.hpp"

namespace {

using namespace doc_test;
using kelvara::config::ActorConfig;
using kelvara::config::EventBasedTxGenerator;

// A document over the simulated chain with the given common settings, environment entries and
// actors section (YAML fragments).
std::string document(std::string_view common, std::string_view environment = "protocols_to_simulate: {}",
                     std::string_view actors = "[]") {
    // The doubled braces are fmt escapes for literal YAML braces, so the common fields given are
    // placed inside the common map, after numeraire USDC.
    return fmt::format(R"(
version: "1.0.0"
common: {{numeraire: USDC, {}}}
simulation_environment: {{{}}}
actors: {}
)",
                       common, environment, actors);
}

// Traced defaults: 250 blocks observe every 2 blocks and 50 or 0 blocks observe every block.
// collect_all_observables defaults to true, and null also means true. The seed defaults to 0, and
// the largest u64 seed is accepted.
TEST(Conversion, ObservationIntervalSeedAndTokens) {
    struct Case {
        std::string common;
        std::string environment;
        std::uint64_t interval;
        bool collect_all;
        std::uint64_t seed;
    };
    const Case cases[] = {
        {"block_number_start: 1000, block_number_end: 1250", "protocols_to_simulate: {}", 2, true, 0},
        {"block_number_start: 1000, block_number_end: 1050", "seed: 9", 1, true, 9},
        {"block_number_start: 1000, block_number_end: 1000", "seed: 0", 1, true, 0},
        {"block_number_start: 0, block_number_end: 100000, block_step_metrics: 3, collect_all_observables: false",
         "seed: 18446744073709551615", 3, false, 18446744073709551615ULL},
        {"block_number_start: 10, block_number_end: 20, block_step_metrics: 7, collect_all_observables: null", "", 7,
         true, 0},
    };
    for (const Case& c : cases) {
        const auto doc = read_yaml(document(c.common, c.environment));
        auto builder = kelvara::config::into_simulator_builder(doc, services());
        ASSERT_TRUE(builder) << c.common << ": " << builder.error().chain();
        EXPECT_EQ(builder->observe_all_interval, c.interval) << c.common;
        EXPECT_EQ(builder->collect_all_observables, c.collect_all) << c.common;
        // build() consumes the builder, which is why it is moved from.
        auto sim = std::move(*builder).build();
        ASSERT_TRUE(sim) << sim.error().chain();
        // The run's generator must equal a Pcg64 seeded directly with the document's seed.
        EXPECT_EQ(sim->rng, kelvara::random::Pcg64::from_seed(c.seed)) << c.common;
        EXPECT_EQ(sim->observe_all_interval, c.interval);
        // Without actors no generator is made at all, not even the core observables one.
        EXPECT_TRUE(sim->generators.empty()) << "no actors, no generator";
    }

    const auto tokens = read_yaml(document("block_number_start: 1, block_number_end: 2, mandatory_tokens: [WETH, DAI]"));
    auto builder = kelvara::config::into_simulator_builder(tokens, services());
    ASSERT_TRUE(builder);
    // The mandatory tokens keep the order given in the document.
    const auto& mandatory = builder->shared_state_builder.spot_oracle_builder.mandatory_tokens();
    ASSERT_EQ(mandatory.size(), 2u);
    EXPECT_EQ(mandatory[0].view(), "WETH");
    EXPECT_EQ(mandatory[1].view(), "DAI");
    // Mandatory tokens without a price process fail the build, as they do on the builders' road.
    EXPECT_FALSE(std::move(*builder).build());

    // A reversed range is refused during conversion, before any build.
    const auto reversed = read_yaml(document("block_number_start: 20, block_number_end: 10"));
    auto refused = kelvara::config::into_simulator_builder(reversed, services());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "The start block 20 lies after the stop block 10");

    // Observing every 0 blocks would observe nothing.
    const auto never = read_yaml(document("block_number_start: 1, block_number_end: 10, block_step_metrics: 0"));
    auto unobserved = kelvara::config::into_simulator_builder(never, services());
    ASSERT_FALSE(unobserved);
    EXPECT_EQ(unobserved.error().chain(),
              "common, block_step_metrics: 0 observes no block; give the number of blocks between observations, 1 or "
              "more");
}

// Each warning under kVersionTarget names its setting between backticks; the lambda collects those
// names in the order they were logged.
TEST(Conversion, SettingsWithoutEffectAreNamed) {
    auto named = [](std::string_view common, std::string_view environment) {
        WarnCapture::start();
        const auto doc = read_yaml(document(common, environment));
        EXPECT_TRUE(kelvara::config::into_simulator_builder(doc, services()));
        std::vector<std::string> names;
        for (const std::string& line : WarnCapture::messages(kelvara::config::kVersionTarget)) {
            const auto open = line.find('`');
            names.push_back(line.substr(open + 1, line.find('`', open + 1) - open - 1));
        }
        return names;
    };
    const std::string range = "block_number_start: 1, block_number_end: 2";
    // False and zero values give no warning, so settings at their inert values go unreported.
    EXPECT_EQ(named(range + ", use_arbitrageur: false, plot_output: false, save_metrics: false, gas_fee: 0",
                    "protocols_to_simulate: {}"),
              std::vector<std::string>{});
    // Warnings follow the order listed here: true, nonzero or merely present values (gas_fee_ccy,
    // tokens_info) are each named once.
    EXPECT_EQ(named(range + ", use_arbitrageur: true, arbitrage_block_frequency: 5, plot_output: true, save_metrics: "
                            "true, gas_fee_ccy: USDC, gas_fee: 1.5",
                    "tokens_info: {WETH: {decimals: 18}}"),
              (std::vector<std::string>{"use_arbitrageur", "arbitrage_block_frequency", "plot_output", "save_metrics",
                                        "gas_fee_ccy", "gas_fee", "tokens_info"}));
    // Capture was not restarted after the last call, so this is that call's first warning.
    EXPECT_EQ(WarnCapture::messages(kelvara::config::kVersionTarget).front(), "The setting `use_arbitrageur` has no effect on the simulation and is ignored");
}

// Notes the protocol kinds built and the tokens whose metadata was asked for.
struct Recorder {
    std::vector<std::string> built;
    // Shared because the token source holding it is moved into the conversion services; the test
    // reads the same vector afterwards.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
};

// Builds nothing; notes its kind, checks that no actor has a wallet yet, fails on {fail: true}.
class RecordingFactory final : public kelvara::config::ProtocolFactory {
public:
    // Keeps a pointer to the Recorder, so the Recorder must outlive every build call.
    RecordingFactory(std::string kind, Recorder& rec) : id_(kelvara::types::Identifier::known(kind)), rec_(&rec) {}
    std::string debug() const override { return "RecordingFactory"; }
    const kelvara::types::Identifier& id() const override { return id_; }
    kelvara::record::Value schema() const override { return kelvara::record::Value::map(); }
    std::expected<kelvara::config::ProtocolBuild, DynError> build_from_config(
        const kelvara::sim::SimulationTime& time, kelvara::sim::SharedStateBuilder& builder,
        const kelvara::record::Value& config, kelvara::config::EnvironmentSection section) const override {
        // Skips any validation and forwards straight to build_validated, so every configured kind
        // is recorded.
        return build_validated(time, builder, config, section);
    }
    std::expected<kelvara::config::ProtocolBuild, DynError> build_validated(
        const kelvara::sim::SimulationTime&, kelvara::sim::SharedStateBuilder& builder,
        const kelvara::record::Value& config, kelvara::config::EnvironmentSection) const override {
        rec_->built.push_back(id_.str());
        // alice has no address yet at this point, which shows that protocols are built before
        // actor wallets are created.
        EXPECT_FALSE(builder.address_book.actor_address(kelvara::types::Identifier::known("alice")));
        // The mere presence of the fail key makes the build fail, whatever its value.
        if (config.find("fail")) return std::unexpected(DynError(id_.str() + " failed"));
        return kelvara::config::ProtocolBuild{};
    }

private:
    kelvara::types::Identifier id_;
    Recorder* rec_;
};

// Answers every symbol with 4 decimals and its own text as name, noting each symbol it was asked
// for.
class RecordingTokens final : public kelvara::sim::TokenInfoSource {
public:
    explicit RecordingTokens(std::shared_ptr<std::vector<std::string>> asked) : asked_(std::move(asked)) {}
    std::expected<std::optional<kelvara::sim::TokenDescription>, DynError> token_info(
        const kelvara::types::TokenSymbol& symbol) const override {
        asked_->push_back(symbol.str());
        return kelvara::sim::TokenDescription{symbol.str(), 4};
    }

private:
    std::shared_ptr<std::vector<std::string>> asked_;
};

// Only kinds a and c are registered. Errors surface at build(), not at into_simulator_builder: an
// unknown kind b stops after a, and a failing a stops before c. Either way the actors' wallet
// token is never looked up.
TEST(Conversion, ProtocolsAreBuiltBeforeActors) {
    const std::string actors = "[{name: alice, wallet: {ZZZ: 3}}]";
    struct Case {
        std::string kinds;
        std::string error;
        std::vector<std::string> built;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"{a: {}, c: {}}", "", {"a", "c"}, {"ZZZ"}},
        {"{a: {}, b: {}, c: {}}", "Expected protocol kind b which does not exist", {"a"}, {}},
        {"{a: {fail: true}, c: {}}", "a failed", {"a"}, {}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        kelvara::config::ConversionServices s;
        // A fresh Recorder and fresh services per case, so the built and asked lists hold only
        // that case.
        for (std::string kind : {"a", "c"}) s.factories.add(std::make_shared<RecordingFactory>(kind, rec));
        s.token_info = std::make_shared<RecordingTokens>(rec.asked);
        const auto doc = read_yaml(document("block_number_start: 1, block_number_end: 2",
                                            "protocols_to_simulate: " + c.kinds, actors));
        auto builder = kelvara::config::into_simulator_builder(doc, std::move(s));
        ASSERT_TRUE(builder);
        auto sim = std::move(*builder).build();
        EXPECT_EQ(sim ? std::string() : sim.error().chain(), c.error) << c.kinds;
        EXPECT_EQ(rec.built, c.built) << c.kinds;
        EXPECT_EQ(*rec.asked, c.asked) << c.kinds;
    }
}

// ---- actors ------------------------------------------------------------------------------------------

std::vector<ActorConfig> actors_of(std::string_view yaml) {
    // Actors are read against blocks 95 to 200, matching the time used by the BuildActors tests.
    return read_yaml(document("block_number_start: 95, block_number_end: 200", "protocols_to_simulate: {}", yaml)).actors;
}

// "core[alice bob] alice[e1@10 e2@20]": the generators with their actors or scheduled events.
std::string generators_text(const std::vector<std::unique_ptr<kelvara::sim::TxGenerator>>& generators) {
    std::string out;
    for (const auto& g : generators) {
        if (!out.empty()) out += " ";
        std::vector<std::string> parts;
        if (const auto* core = g->as<kelvara::sim::CoreObservables>()) {
            out += "core";
            for (const auto& a : core->actors) parts.push_back(a.name().str());
        } else {
            const auto* events = g->as<EventBasedTxGenerator>();
            out += events->name().str();
            for (const auto& e : events->events()) {
                parts.push_back(e.repeat ? fmt::format("{}@{}+{}", e.name.view(), e.execute_at, *e.repeat)
                                         : fmt::format("{}@{}", e.name.view(), e.execute_at));
            }
        }
        out += fmt::format("[{}]", fmt::join(parts, " "));
    }
    return out;
}

TEST(BuildActors, WalletsAndGenerators) {
    const auto time = *kelvara::sim::SimulationTime::create(95, 200);
    const std::int64_t genesis = 1438269973;  // the simulated chain's block 0
    struct Case {
        std::string actors;
        std::string expected;
    };
    // Continuous c starts at 0 with frequency 10 and lands at 100, the first block on its grid at
    // or after 95. One-shot old at 90 lies before 95 and is dropped.
    const Case cases[] = {
        {"[]", ""},
        {"[{name: alice}]", "core[alice]"},
        {"[{name: alice, strategy: {timed_events: [{block_number: 150, name: t}]}}, {name: bob}]",
         "core[alice bob] alice[t@150]"},
        // Timed events come first as configured; the alignment sorts, drops past one-shot events and
        // moves continuous ones to their first block from the start on.
        {"[{name: alice, strategy: {timed_events: [{block_number: 120, name: t}, {block_number: 90, name: old}], "
         "continuous_events: [{block_number: 0, name: c, frequency: 10}, {block_number: 130, name: d, frequency: "
         "5}]}}]",
         "core[alice] alice[d@130+5 t@120 c@100+10]"},
        {fmt::format("[{{name: alice, strategy: {{timed_events: [{{timestamp: {}, name: at}}, {{timestamp: 0, name: "
                     "early}}]}}}}]",
                     genesis + 12 * 150 + 5),
         "core[alice] alice[at@150]"},
        {"[{name: alice, strategy: {timed_events: [{block_number: 100, name: one}]}}, "
         "{name: alice, strategy: {timed_events: [{block_number: 110, name: two}]}}]",
         "core[alice alice] alice[one@100] alice[two@110]"},
    };
    for (const Case& c : cases) {
        // A fresh builder per case, so the address book starts empty and names from earlier cases
        // cannot collide.
        auto builder = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(kelvara::types::TokenSymbol::known("USDC")));
        ASSERT_TRUE(builder);
        auto generators = kelvara::config::build_config_actors(actors_of(c.actors), *builder, time);
        ASSERT_TRUE(generators) << c.actors << ": " << generators.error().chain();
        EXPECT_EQ(generators_text(*generators), c.expected) << c.actors;
    }
}

TEST(BuildActors, RequestsComeFromTheActorsWallet) {
    const auto time = *kelvara::sim::SimulationTime::create(95, 200);
    auto builder = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(kelvara::types::TokenSymbol::known("USDC")));
    ASSERT_TRUE(builder);
    const auto actors = actors_of(R"([{name: alice, wallet: {USDC: 12.5, WETH: 1}, benchmarks: [{strategy_name: hodl}],
      strategy: {custom_variables: [{name: v, value: [1]}], continuous_events: [{block_number: 100, name: rebalance, frequency: 1,
        actions: [{action_name: swap_in, protocol_id: pool, condition: "pool.dex_spot > 1", name: swap,
                   args: {amount0_in: 2, note: "x"}, custom_variables: [{name: w, value: 1}], other: 3}]}]}}])");
    auto generators = kelvara::config::build_config_actors(actors, *builder, time);
    ASSERT_TRUE(generators) << generators.error().chain();
    const auto alice = kelvara::sim::address_from_text("alice");
    EXPECT_EQ(builder->address_book.actor_address(kelvara::types::Identifier::known("alice")), alice);
    const auto* wallet = builder->address_book.get_wallet(alice);
    ASSERT_NE(wallet, nullptr);
    // 12.5 USDC is held in base units, scaled by 10^6 to 12500000.
    EXPECT_EQ(wallet->holdings.at(kelvara::types::TokenSymbol::known("USDC")).inner().to_string(), "12500000.0");

    // Index 0 is the core observables generator, so the actor's event generator is at index 1.
    const auto* g = (*generators)[1]->as<EventBasedTxGenerator>();
    ASSERT_NE(g, nullptr);
    // action_name names the action, while name and args form the payload. custom_variables and
    // other do not appear in the payload. The request source joins actor, event and action names
    // with dots.
    const auto& action = g->events().at(0).actions.at(0);
    EXPECT_EQ(action.name.view(), "swap_in");
    EXPECT_EQ(action.condition->raw().view(), "pool.dex_spot > 1");
    // The condition keeps its raw text and is compiled only later, on first use.
    EXPECT_FALSE(action.condition->is_compiled());
    EXPECT_EQ(action.request.source.view(), "alice.rebalance.swap_in");
    EXPECT_EQ(action.request.sender, alice);
    EXPECT_EQ(action.request.order, 0.0);
    EXPECT_FALSE(action.request.system_origin);
    EXPECT_EQ(action.request.protocol.view(), "pool");
    EXPECT_EQ(action.request.payload->debug_text(),
              "GenericPayload { name: Identifier(SharedText(\"swap\")), args: {Identifier(SharedText(\"amount0_in\")): 2, "
              "Identifier(SharedText(\"note\")): \"x\"} }");

    // Each payload fault is reported after the prefix "actor alice, event e, action a: ". The
    // pattern error keeps its trailing newline.
    const std::pair<std::string, std::string> faults[] = {
        {"{action_name: a, protocol_id: pool, name: swap}", "Generic request payload could not be parsed: missing field `args`"},
        {"{action_name: a, protocol_id: pool, args: {}}", "Generic request payload could not be parsed: missing field `name`"},
        {"{action_name: a, protocol_id: pool, name: swap, args: [1]}",
         "Generic request payload could not be parsed: invalid type: sequence, expected a map"},
        {"{action_name: a, protocol_id: pool, name: swap, args: {1x: 2}}",
         "Generic request payload could not be parsed: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ "
         "(found \"1x\")\n"},
    };
    // A token without metadata (no market-data source, no default) gets no wallet.
    {
        auto fresh = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(kelvara::types::TokenSymbol::known("USDC")));
        auto failed = kelvara::config::build_config_actors(actors_of("[{name: alice, wallet: {USDC: 1, ZZZ: 1}}]"), *fresh, time);
        ASSERT_FALSE(failed);
        // The wallet error names the actor and wallet, and the unknown symbol, with no event or
        // action prefix.
        EXPECT_EQ(failed.error().chain(), "actor alice, wallet: Unknown token symbol ZZZ");
    }
    for (const auto& [action_yaml, error] : faults) {
        auto fresh = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(kelvara::types::TokenSymbol::known("USDC")));
        auto failed = kelvara::config::build_config_actors(
            actors_of("[{name: alice, strategy: {timed_events: [{block_number: 100, name: e, actions: [" + action_yaml + "]}]}}]"),
            *fresh, time);
        ASSERT_FALSE(failed) << action_yaml;
        EXPECT_EQ(failed.error().chain(), "actor alice, event e, action a: " + std::string(error)) << action_yaml;
    }
}

// Conditions with identical text share one compiled form, even across actors. Different texts stay
// separate.
TEST(BuildActors, ActionsWithOneConditionTextShareItsCompiledForm) {
    const auto time = *kelvara::sim::SimulationTime::create(95, 200);
    auto builder = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(kelvara::types::TokenSymbol::known("USDC")));
    ASSERT_TRUE(builder);
    auto event = [](std::string_view name, std::string_view first, std::string_view second) {
        return fmt::format(
            "{{name: {}, strategy: {{timed_events: [{{block_number: 100, name: e, actions: ["
            "{{action_name: a, protocol_id: pool, name: swap, args: {{}}, condition: \"{}\"}}, "
            "{{action_name: b, protocol_id: pool, name: swap, args: {{}}, condition: \"{}\"}}]}}]}}}}",
            name, first, second);
    };
    const auto actors = actors_of(fmt::format("[{}, {}]", event("alice", "current_time >= 0", "current_time >= 1"),
                                              event("bob", "current_time >= 1", "current_time >= 0")));
    auto generators = kelvara::config::build_config_actors(actors, *builder, time);
    ASSERT_TRUE(generators) << generators.error().chain();
    // After the core generator at index 0, the generators follow actor order: alice at 1, bob at
    // 2.
    const auto* alice = (*generators)[1]->as<EventBasedTxGenerator>();
    const auto* bob = (*generators)[2]->as<EventBasedTxGenerator>();
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    const auto& alice_actions = alice->events().at(0).actions;
    const auto& bob_actions = bob->events().at(0).actions;
    // Compiling alice's first condition compiles bob's second (the same text), and nothing else.
    const auto registry = kelvara::fields::default_protocol_parsers();
    // Compiling with the default protocol parsers also marks bob's matching condition as compiled,
    // while both "current_time >= 1" conditions stay raw.
    ASSERT_TRUE(alice_actions.at(0).condition->ensure_initialized(registry, kelvara::instant::Instant{}));
    EXPECT_TRUE(bob_actions.at(1).condition->is_compiled());
    EXPECT_FALSE(alice_actions.at(1).condition->is_compiled());
    EXPECT_FALSE(bob_actions.at(0).condition->is_compiled());
    EXPECT_EQ(bob_actions.at(0).condition->raw().view(), "current_time >= 1");
    EXPECT_EQ(bob_actions.at(1).condition->raw().view(), "current_time >= 0");
}

}  // namespace
