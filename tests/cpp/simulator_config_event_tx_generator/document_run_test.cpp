// Simulations built from configuration documents: actors with wallets trading on a native pool
// from the factory, with timed and continuous events guarded by conditions over pool metrics; the
// same simulation built with the builders; snapshots taken and resumed mid-run.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "document_run_support.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"

namespace {

using namespace doc_test;
using kelvara::SharedText;
using kelvara::config::EventBasedTxGenerator;

// alice sells 0.5 WETH every 3 blocks while the pool's price is above 1990 USDC and tries once to
// sell bob's WETH; bob buys WETH for 1000 USDC once at block 1020 (his second action's condition
// never holds).
std::string document_yaml() {
    // fmt::format needs every literal brace doubled, so each {{...}} reaches the YAML parser as a
    // one-line map; the single {} is the only substitution, bob's address as lower hex, which
    // becomes the "from" argument of alice's "take" action. With block_step_metrics 1 every block
    // from 1000 to 1040 inclusive is observed, and the flat spot path holds WETH/USDC at 2000 for
    // the whole run.
    return fmt::format(R"(
version: "1.0.0"
common:
  block_number_start: 1000
  block_number_end: 1040
  numeraire: USDC
  block_step_metrics: 1
spot:
  spot_list:
    - name: WETH/USDC
      custom:
        timestamps: [0, 4000000000]
        path: ["2000", "2000"]
simulation_environment:
  seed: 7
  protocols_to_simulate:
    uniswap_v3:
      initial_state:
        custom_state:
          pools:
            - pool_name: pool
              symbol_token0: WETH
              symbol_token1: USDC
              fee_tier: 0.003
              initial_balance: {{amount: 1000000, unit: token1}}
              decimals0: 18
              decimals1: 6
actors:
  - name: alice
    wallet: {{WETH: 100, USDC: 100000}}
    strategy:
      continuous_events:
        - block_number: 1000
          name: rebalance
          frequency: 3
          actions:
            - action_name: swap_in
              protocol_id: pool
              condition: "pool.dex_spot > 1990"
              name: swap
              args: {{amount0_in: "0.5"}}
      timed_events:
        - block_number: 1010
          name: steal
          actions:
            - action_name: take
              protocol_id: pool
              name: swap
              args: {{from: "{}", amount0_in: "1"}}
  - name: bob
    wallet: {{WETH: 10, USDC: 5000}}
    strategy:
      timed_events:
        - block_number: 1020
          name: once
          actions:
            - action_name: buy
              protocol_id: pool
              condition: "pool.liquidity > 0"
              name: swap
              args: {{amount1_in: "1000"}}
            - action_name: never
              protocol_id: pool
              condition: "pool.liquidity < 0"
              name: swap
              args: {{amount1_in: "1000"}}
)",
                       kelvara::sim::address_from_text("bob").lower_hex());
}

// Returns "(absent)" for a metric the observation lacks, so a failed comparison prints something
// readable; the placeholder is static because a reference to it is returned.
const std::string& value(const Observation& o, const std::string& metric) {
    static const std::string none = "(absent)";
    auto it = o.values.find(metric);
    return it == o.values.end() ? none : it->second;
}
// std::stod throws on "(absent)", so asking number for a missing metric ends the test with an
// exception instead of comparing a made-up value.
double number(const Observation& o, const std::string& metric) { return std::stod(value(o, metric)); }

TEST(DocumentRun, ConditionsOverPoolMetricsDecideEveryFiring) {
    register_all();
    const auto document = read_yaml(document_yaml());
    auto sim = build(document);
    ASSERT_TRUE(sim) << sim.error().chain();
    const auto obs = run(*sim);
    // 1040 - 1000 + 1 = 41 blocks, both ends included.
    ASSERT_EQ(obs.size(), 41u);

    const std::string alice_weth = "alice.all.wallet_holdings:{token=\"WETH\"}";
    const std::string bob_weth = "bob.all.wallet_holdings:{token=\"WETH\"}";
    const std::string bob_usdc = "bob.all.wallet_holdings:{token=\"USDC\"}";
    int swaps = 0, refusals = 0;
    for (std::size_t i = 0; i < obs.size(); ++i) {
        const std::uint64_t b = obs[i].block;
        // Every block appears exactly once and in order, so obs[i] is block 1000 + i and obs[i -
        // 1] is the block before it.
        ASSERT_EQ(b, 1000 + i);
        // Block 1000 has no earlier observation, so alice's opening wallet of 100 WETH stands in
        // as the previous holding.
        const double before = i == 0 ? 100.0 : number(obs[i - 1], alice_weth);
        // Only a drop counts as a swap, so alice's "take" at block 1010, which is not a firing
        // block, must leave her WETH unchanged for the check below to pass.
        const bool swapped = number(obs[i], alice_weth) < before;
        // The continuous event starts at 1000 with frequency 3, so it fires at 1000, 1003, …,
        // 1039, which is 14 firings.
        const bool fires = (b - 1000) % 3 == 0;
        // The condition reads the price as observed at the end of the previous block.
        const bool holds = i == 0 || number(obs[i - 1], "pool.dex_spot") > 1990;
        EXPECT_EQ(swapped, fires && holds) << "block " << b;
        if (swapped) {
            // Each accepted sale moves exactly the 0.5 WETH of amount0_in.
            EXPECT_DOUBLE_EQ(before - number(obs[i], alice_weth), 0.5) << "block " << b;
            ++swaps;
        }
        // With swaps at 1000, 1003, 1006 and 1021, the 14 firings leave 10 refusals; the test only
        // requires at least one.
        if (fires && !holds) ++refusals;
        // bob's WETH moves only with his purchase; alice's attempt at block 1010 to sell for him fails.
        EXPECT_EQ(number(obs[i], bob_weth) > 10.0, b >= 1020) << "block " << b;
        // Compared as text, so the value must print as "4000" exactly: 5000 USDC less bob's 1000
        // amount1_in.
        EXPECT_EQ(value(obs[i], bob_usdc), b >= 1020 ? "4000" : "5000") << "block " << b;
    }
    // The price fell below the bound after three sales and rose above it once with bob's purchase.
    EXPECT_EQ(swaps, 4);
    EXPECT_GT(refusals, 0);
    // Index 21 is block 1021, the first firing after bob's purchase at 1020 ((1021 - 1000) % 3 ==
    // 0), and the only one after it whose condition holds again.
    EXPECT_LT(number(obs[1020 - 1000 + 1], alice_weth), number(obs[1020 - 1000], alice_weth));
}

// The same market, wallets and strategies put together with the engine's builders.
kelvara::sim::Simulator built_with_builders() {
    using kelvara::config::ActorAction;
    using kelvara::config::ActorEvent;
    using kelvara::config::ConfigCondition;
    // The same block range as block_number_start and block_number_end in the document.
    const auto time = *kelvara::sim::SimulationTime::create(1000, 1040);
    // USDC is the numeraire, as in the document's common section.
    kelvara::spot::SpotOracleBuilder oracle(kelvara::types::TokenSymbol::known("USDC"));
    // Two points at 0 and 4000000000 seconds, both at 2000, make the same flat WETH/USDC path as
    // the document's custom spot.
    EXPECT_TRUE(oracle.add_custom_process(*kelvara::types::TokenSymbolPair::from_str("WETH/USDC"),
                                          {kelvara::spot::Instant(std::chrono::seconds(0)),
                                           kelvara::spot::Instant(std::chrono::seconds(4000000000))},
                                          {*Decimal::from_text("2000"), *Decimal::from_text("2000")}));
    auto shared = kelvara::sim::SharedStateBuilder::create(std::move(oracle));
    EXPECT_TRUE(shared);
    kelvara::sim::SimulatorBuilder builder(time, std::move(*shared));
    // The fields follow the document's pool entry in order: token0, token1, fee tier, an initial
    // balance of 1000000 counted in token1, then decimals 18 and 6.
    const kelvara::univ3::UniswapV3CustomState pool_state{kelvara::types::TokenSymbol::known("WETH"),
                                                          kelvara::types::TokenSymbol::known("USDC"),
                                                          *Decimal::from_text("0.003"),
                                                          {*Decimal::from_text("1000000"), kelvara::univ3::BalanceUnit::Token1},
                                                          18,
                                                          6};
    // The pool gets the identifier "pool", which every TxRequest below targets and which prefixes
    // the pool metrics read by the conditions.
    auto pool = kelvara::univ3::build_custom_pool(*kelvara::types::IdentifierOrAddr::from_str("pool"), pool_state, time,
                                                  builder.shared_state());
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().chain());
    builder.add_protocol(std::make_unique<kelvara::univ3::UniswapV3>(std::move(*pool)));

    // Builds a wallet from text amounts; a repeated token would keep its last amount because of
    // insert_or_assign.
    auto holdings = [](std::vector<std::pair<std::string, std::string>> amounts) {
        kelvara::sim::ScaledHoldings h;
        for (auto& [token, amount] : amounts) {
            h.insert_or_assign(kelvara::types::TokenSymbol::known(token), kelvara::sim::ScaledAmount(*Decimal::from_text(amount)));
        }
        return h;
    };
    EXPECT_TRUE(builder.add_actor({kelvara::types::Identifier::known("alice"), holdings({{"WETH", "100"}, {"USDC", "100000"}}), {}}));
    EXPECT_TRUE(builder.add_actor({kelvara::types::Identifier::known("bob"), holdings({{"WETH", "10"}, {"USDC", "5000"}}), {}}));

    // Builds one guarded action. The request is named "actor.event.action" (for example
    // "alice.rebalance.swap_in") and carries a generic "swap" payload whose arguments are all
    // strings, the same shape as the document's args.
    auto action = [](std::string_view actor, std::string_view event, std::string_view name,
                     std::optional<std::string> condition, std::vector<std::pair<std::string, std::string>> args) {
        kelvara::sim::GenericArgs generic;
        for (auto& [k, v] : args) generic.insert(kelvara::types::Identifier::known(k), kelvara::record::Value::string(v));
        std::optional<ConfigCondition> guard;
        if (condition) guard.emplace(SharedText(*condition));
        // The sender comes from the actor's name by the same function that gives the document
        // bob's address, so "from" in alice's steal names bob's wallet.
        const auto sender = kelvara::sim::address_from_text(actor);
        return ActorAction{SharedText(name), std::move(guard),
                           kelvara::sim::TxRequest(*kelvara::types::IdentifierOrAddr::from_str("pool"),
                                                   SharedText(fmt::format("{}.{}.{}", actor, event, name)), sender, 0.0,
                                                   std::make_unique<kelvara::sim::GenericPayload>(
                                                       kelvara::types::Identifier::known("swap"), std::move(generic)))};
    };
    std::vector<ActorEvent> alice_events;
    // No frequency makes this a one-off event at block 1010, like the document's timed_events.
    alice_events.push_back(ActorEvent{SharedText("steal"), 1010, std::nullopt, {}, {}});
    alice_events.back().actions.push_back(
        action("alice", "steal", "take", std::nullopt,
               {{"from", kelvara::sim::address_from_text("bob").lower_hex()}, {"amount0_in", "1"}}));
    // A frequency of 3 makes this the repeating event that starts at block 1000, like
    // continuous_events.
    alice_events.push_back(ActorEvent{SharedText("rebalance"), 1000, 3, {}, {}});
    alice_events.back().actions.push_back(action("alice", "rebalance", "swap_in", "pool.dex_spot > 1990", {{"amount0_in", "0.5"}}));
    std::vector<ActorEvent> bob_events;
    bob_events.push_back(ActorEvent{SharedText("once"), 1020, std::nullopt, {}, {}});
    bob_events.back().actions.push_back(action("bob", "once", "buy", "pool.liquidity > 0", {{"amount1_in", "1000"}}));
    // The second action's condition, liquidity below zero, never holds, so only the first action
    // of bob's event trades.
    bob_events.back().actions.push_back(action("bob", "once", "never", "pool.liquidity < 0", {{"amount1_in", "1000"}}));
    // Elements of a braced list are const, so each generator gets a copy of its events rather than
    // taking them by move.
    for (auto& [name, events] : {std::pair{"alice", std::move(alice_events)}, std::pair{"bob", std::move(bob_events)}}) {
        auto g = std::make_unique<EventBasedTxGenerator>(SharedText(name), kelvara::sim::address_from_text(name),
                                                         std::vector<ActorEvent>(events));
        g->align_to_start_block(1000);
        builder.add_generator(std::move(g));
    }
    // An observation every block and seed 7 match block_step_metrics and the document's seed; the
    // equality test below depends on both.
    builder.set_observe_all_interval(1).with_rng_seed(7);
    auto sim = std::move(builder).build();
    // Throws the error value itself, so a build failure aborts the test that called this.
    if (!sim) throw sim.error();
    return std::move(*sim);
}

TEST(DocumentRun, BuildersAndDocumentGiveTheSameObservations) {
    register_all();
    const auto document = read_yaml(document_yaml());
    auto from_document = build(document);
    ASSERT_TRUE(from_document) << from_document.error().chain();
    auto from_builders = built_with_builders();
    const auto a = run(*from_document);
    const auto b = run(from_builders);
    ASSERT_EQ(a.size(), b.size());
    // Observation equality compares the block and every metric text with its value, so the two
    // simulations must report the same metric names as well as the same numbers.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "observation " << i;
}

TEST(DocumentRun, SnapshotResumesWithItsConditions) {
    register_all();
    const auto document = read_yaml(document_yaml());
    auto whole = build(document);
    ASSERT_TRUE(whole) << whole.error().chain();
    const auto uninterrupted = run(*whole);

    // Cut before the first refusal (block 1009) and again just before bob's purchase, whose
    // aftermath makes alice's condition hold once more.
    for (std::size_t cut : {std::size_t{5}, std::size_t{19}}) {
        // A fresh simulation for each cut, because run advances the one it is given.
        auto first = build(document);
        ASSERT_TRUE(first);
        // A cut of 5 stops after block 1004 and a cut of 19 after block 1018, so the resumed runs
        // start at 1005 and 1019.
        auto head = run(*first, cut);
        auto text = first->to_json();
        ASSERT_TRUE(text) << text.error().chain();
        // Reading a snapshot back needs the components registered by register_all.
        auto resumed = kelvara::sim::Simulator::from_json(*text);
        ASSERT_TRUE(resumed) << resumed.error().message();
        auto tail = run(*resumed);
        // The head and the resumed tail together must reproduce all 41 observations of the
        // uninterrupted run.
        head.insert(head.end(), tail.begin(), tail.end());
        ASSERT_EQ(head.size(), uninterrupted.size()) << "cut " << cut;
        for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i], uninterrupted[i]) << "cut " << cut << " observation " << i;
    }
}

// bob's one event is done at block 1020: a snapshot taken after it reads back into a generator that
// writes the same text and continues as the uninterrupted run (also when only the consumers' fields
// are observed, and when the condition read its field through a window); the live generator no
// longer keeps the history of fields that no remaining event reads.
TEST(DocumentRun, SnapshotAfterTheLastEventKeepsWhatTheGeneratorHolds) {
    register_all();
    // The second condition reads pool.liquidity through a 30-minute window rather than its latest
    // value.
    for (const char* condition : {"pool.liquidity > 0", "mean of pool.liquidity between t=t-minutes(30) and t > 0"}) {
        for (const char* collect_all : {"true", "false"}) {
            SCOPED_TRACE(fmt::format("condition {}, collect_all_observables {}", condition, collect_all));
            std::string yaml = document_yaml();
            const std::string plain = "condition: \"pool.liquidity > 0\"";
            // find returns the first match, which is bob's "buy" condition, since alice's
            // condition reads dex_spot; if the text were missing, replace would throw
            // std::out_of_range.
            yaml.replace(yaml.find(plain), plain.size(), fmt::format("condition: \"{}\"", condition));
            const std::string common = "block_step_metrics: 1\n";
            yaml.replace(yaml.find(common), common.size(),
                         fmt::format("block_step_metrics: 1\n  collect_all_observables: {}\n", collect_all));
            const auto document = read_yaml(yaml);
            auto whole = build(document);
            ASSERT_TRUE(whole) << whole.error().chain();
            const auto uninterrupted = run(*whole);

            auto first = build(document);
            ASSERT_TRUE(first);
            // 25 observations cover blocks 1000 to 1024, after bob's event at 1020 has fired.
            auto head = run(*first, 25);  // blocks 1000 to 1024
            ASSERT_EQ(head.back().block, 1024u);
            for (const auto& generator : first->generators) {
                if (generator->id().view() != "bob") continue;
                const auto* bob = dynamic_cast<const EventBasedTxGenerator*>(generator.get());
                ASSERT_NE(bob, nullptr);
                // Once his only event has fired, bob's generator keeps no events and no field
                // history.
                EXPECT_TRUE(bob->events().empty());
                EXPECT_TRUE(bob->history().series.empty());
            }
            auto text = first->to_json();
            ASSERT_TRUE(text) << text.error().chain();
            auto resumed = kelvara::sim::Simulator::from_json(*text);
            ASSERT_TRUE(resumed) << resumed.error().message();
            auto again = resumed->to_json();
            ASSERT_TRUE(again) << again.error().chain();
            // Writing the resumed simulation must give the same text as the snapshot it was read
            // from.
            EXPECT_EQ(*again, *text);
            auto tail = run(*resumed);
            head.insert(head.end(), tail.begin(), tail.end());
            ASSERT_EQ(head.size(), uninterrupted.size());
            for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i], uninterrupted[i]) << "observation " << i;
        }
    }
}

}  // namespace
