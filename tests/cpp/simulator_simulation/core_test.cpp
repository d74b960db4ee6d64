// The actor and the core observables: queues shared with handles, the requests handed to the
// engine, the metrics wanted, the wallet and market values observed, the fields of an observation
// of everything, the typed check of requested fields, and the written forms.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "record/json.hpp"
#include "simulator/core_observables/observer_fields.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::fields::SimulationField;
using kelvara::sim::Actor;
using kelvara::sim::CoreObservables;
using kelvara::sim::FieldSet;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

// A block at the top of the 64-bit range. It is used to check that the next block stays at kMax
// instead of wrapping to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The same address the builder gives an actor named "alice", so direct Actors, requests and the
// built simulator's wallets all agree on it.
const EthAddr kAlice = kelvara::sim::address_from_text("alice");

// Every test registers everything with register_all before building a simulator.
class SimulatorCore : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Consumes the builder and throws with the full error chain on failure.
Simulator build(SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// Parses a field with the built simulator's registry, so the result matches the simulator's own
// keys.
SimulationField field(const Simulator& sim, std::string_view text) {
    auto f = sim.shared_state.registry.registry.parse_field(text);
    if (!f) throw std::runtime_error(std::string(text) + ": " + f.error().chain());
    return *f;
}

// Returns the first generator that is a CoreObservables, throwing if there is none. It returns a
// reference into sim, valid only while sim lives and its generators are not replaced.
CoreObservables& core_of(Simulator& sim) {
    for (auto& g : sim.generators) {
        if (auto* core = g->as<CoreObservables>()) return *core;
    }
    throw std::runtime_error("no core observables");
}

// Maps requests to their values, so tests can compare both which requests were handed over and
// their order.
std::vector<std::int64_t> values_of(const std::vector<TxRequest>& requests) {
    std::vector<std::int64_t> out;
    for (const auto& r : requests) out.push_back(request_value(r));
    return out;
}

// A handle built on the actor's queue, and a clone_box of the actor, all share that one queue:
// three submissions through the handle show as pending in the clone.
TEST_F(SimulatorCore, ActorQueueIsSharedWithItsHandlesAndClones) {
    Actor actor(id("alice"), kAlice);
    kelvara::sim::ActorHandle handle(id("alice"), kAlice, actor.queue());
    handle.submit_tx(ledger_request("ledger", kAlice, 0.0, 1));
    std::vector<TxRequest> more;
    more.push_back(ledger_request("ledger", kAlice, 0.0, 2));
    more.push_back(ledger_request("ledger", kAlice, 0.0, 3));
    handle.submit_txs(std::move(more));
    auto clone = actor.clone_box();
    EXPECT_EQ(handle.pending_tx_count(), 3u);
    EXPECT_EQ(clone->as<Actor>()->pending_tx_count(), 3u);

    Simulator sim = build(market_builder(blocks(0, std::nullopt)));
    struct Case {
        std::uint64_t block;
        std::vector<std::int64_t> requests;
        NextBlock next;
    };
    // At block 7 the clone hands over all three requests in submission order and asks for block 8.
    // At kMax the queue is already empty, and the next block stays kMax.
    const std::vector<Case> cases = {{7, {1, 2, 3}, NextBlock::block(8)}, {kMax, {}, NextBlock::block(kMax)}};
    for (const auto& c : cases) {
        auto step = clone->next(kelvara::sim::SimulationClock(sim.time, c.block), sim.shared_state, {}, {});
        ASSERT_TRUE(step);
        EXPECT_EQ(values_of(step->now), c.requests);
        EXPECT_EQ(step->next_block, c.next);
        // Draining through the clone empties the handle's view too, which shows they share one
        // queue.
        EXPECT_EQ(handle.pending_tx_count(), 0u);
    }
}

// The core drains all actors' queues and gathers their wanted metrics. An actor with nothing
// wanted, and a core with no actors, ask for no next block.
TEST_F(SimulatorCore, CoreObservablesHandsOverEveryQueueAndWantedMetric) {
    SimulatorBuilder b = market_builder(blocks(0, 10));
    auto alice = b.add_actor(actor("alice", {}, {"alice.all.net_position", "common.market_spot:{pair=\"WETH/USDC\"}"}));
    auto bob = b.add_actor(actor("bob"));
    ASSERT_TRUE(alice && bob);
    Simulator sim = build(std::move(b));
    CoreObservables& core = core_of(sim);
    const kelvara::sim::SimulationClock clock(sim.time, 4);

    alice->submit_tx(ledger_request("ledger", kAlice, 0.0, 1));
    bob->submit_tx(ledger_request("ledger", kAlice, 0.0, 3));
    alice->submit_tx(ledger_request("ledger", kAlice, 0.0, 2));
    auto step = core.next(clock, sim.shared_state, {}, {});
    ASSERT_TRUE(step);
    // Requests come out by actor, in the order the actors were added, and within an actor in
    // submission order: bob's 3 was submitted before alice's 2 but comes after it.
    EXPECT_EQ(values_of(step->now), (std::vector<std::int64_t>{1, 2, 3}));
    // With requests handed over at block 4, the next block asked for is 5.
    EXPECT_EQ(step->next_block, NextBlock::block(5));
    EXPECT_EQ(alice->pending_tx_count() + bob->pending_tx_count(), 0u);

    // consume returns the union of the actors' parsed metrics, here alice's two, and asks for the
    // next block.
    auto wanted = core.consume(sim.shared_state.registry, clock);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->now, (FieldSet{field(sim, "alice.all.net_position"),
                                     field(sim, "common.market_spot:{pair=\"WETH/USDC\"}")}));
    EXPECT_EQ(wanted->next_block, NextBlock::block(5));
    auto bob_wants = core.actors[1].consume(sim.shared_state.registry, clock);
    ASSERT_TRUE(bob_wants);
    EXPECT_TRUE(bob_wants->now.empty());
    // An actor with no metrics wants nothing and asks for no further block.
    EXPECT_EQ(bob_wants->next_block, NextBlock::never());

    // A default-constructed core has no actors, so it hands over nothing, wants nothing and never
    // asks for a block.
    CoreObservables empty;
    auto nothing = empty.next(clock, sim.shared_state, {}, {});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->now.empty());
    EXPECT_EQ(nothing->next_block, NextBlock::never());
    auto wants_nothing = empty.consume(sim.shared_state.registry, clock);
    ASSERT_TRUE(wants_nothing);
    EXPECT_EQ(wants_nothing->next_block, NextBlock::never());
}

// Net position is the sum over holdings of raw amount / 10^decimals times the token's spot in
// USDC. For example, 1.5e18 raw WETH with 18 decimals is 1.5 WETH at 2000 each, which is 3000;
// adding 1 raw USDC with 6 decimals gives 3000.000001. Tokens without a price add nothing. A held
// token with no metadata is an error whether or not it has a price.
TEST_F(SimulatorCore, NetPositionValuesTheWalletInTheNumeraire) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> holdings;  // token, raw amount
        std::vector<std::pair<std::string, std::uint8_t>> metadata;
        std::string outcome;  // the value's text or the error
    };
    const std::vector<Case> cases = {
        {"numeraire only", {{"USDC", "5000000"}}, {{"USDC", 6}}, "5"},
        {"priced token", {{"WETH", "1500000000000000000"}, {"USDC", "1"}}, {{"WETH", 18}, {"USDC", 6}}, "3000.000001"},
        {"a token without price counts nothing", {{"USDC", "5000000"}, {"DAI", "7"}}, {{"USDC", 6}, {"DAI", 18}}, "5"},
        {"a priced token without metadata", {{"WETH", "1"}}, {},
         "Token WETH metadata not initialized in actor alice wallet [cf issue #555]"},
        {"a token without metadata, priced or not", {{"USDC", "5000000"}, {"ZZZ", "7"}}, {{"USDC", 6}},
         "Token ZZZ metadata not initialized in actor alice wallet [cf issue #555]"},
        {"a NaN amount", {{"USDC", "nan"}}, {{"USDC", 6}}, "NaN"},
        {"a power of ten beyond the decimal range", {{"USDC", "1"}}, {{"USDC", 29}}, "NaN"},
        {"an empty wallet", {}, {}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorBuilder b = market_builder(blocks(0, 10));
        ASSERT_TRUE(b.add_actor(actor("alice")));
        Simulator sim = build(std::move(b));
        auto* wallet = sim.shared_state.address_book.get_wallet(kAlice);
        // The wallet the builder gave alice is emptied, so only the case's holdings and metadata
        // count.
        wallet->holdings.clear();
        wallet->tokens_metadata.clear();
        for (const auto& [token, amount] : c.holdings) {
            wallet->holdings.insert_or_assign(sym(token), *kelvara::sim::UnscaledAmount::from_text(amount));
        }
        for (const auto& [token, decimals] : c.metadata) {
            wallet->tokens_metadata.insert_or_assign(sym(token),
                                                     kelvara::sim::TokenMetadata{SharedText(token), sym(token), decimals});
        }
        const SimulationField net = field(sim, "alice.all.net_position");
        const FieldSet requested{net};
        auto values = core_of(sim).observe(&requested, kelvara::sim::SimulationClock(sim.time, 1),
                                           kelvara::sim::SharedStateRef(sim.shared_state));
        // Error cases compare the message only and skip the value checks.
        if (!values) {
            EXPECT_EQ(values.error().message(), c.outcome);
            continue;
        }
        const Decimal value = values->at(net);
        // A NaN outcome is checked with is_nan rather than by equality.
        if (c.outcome == "NaN") {
            EXPECT_TRUE(value.is_nan()) << value.to_string();
        } else {
            EXPECT_EQ(value, dec(c.outcome)) << value.to_string();
        }
    }
}

// With a null request, the core observes everything. Alice has 1 USDC and 2 WETH at 2000, so her
// net position is 2·2000 + 1 = 4001, with one holdings field per token. Bob's DAI gives no
// holdings field and adds nothing to his net position. "ghost" has no wallet, so only a net
// position of 0. Both spot directions appear, 2000 and 1/2000 = 0.0005, for seven values in all.
TEST_F(SimulatorCore, ObservationOfEverythingCoversEveryRegisteredActor) {
    SimulatorBuilder b = market_builder(blocks(0, 10));
    ASSERT_TRUE(b.add_actor(actor("alice", {{"USDC", 1}, {"WETH", 2}})));
    ASSERT_TRUE(b.add_actor(actor("bob", {{"DAI", 3}})));  // DAI is no common token
    Script ghost;  // registers an actor that has no wallet
    ghost.agent_ids = {"ghost"};
    ghost.values = [](std::uint64_t) -> std::expected<Values, DynError> { return Values{}; };
    b.add_generator(std::make_unique<TestGenerator>(std::move(ghost)));
    Simulator sim = build(std::move(b));
    auto values = core_of(sim).observe(nullptr, kelvara::sim::SimulationClock(sim.time, 1),
                                       kelvara::sim::SharedStateRef(sim.shared_state));
    ASSERT_TRUE(values) << values.error().chain();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"alice.all.net_position", "4001"},
        {"alice.all.wallet_holdings:{token=\"USDC\"}", "1"},
        {"alice.all.wallet_holdings:{token=\"WETH\"}", "2"},
        {"bob.all.net_position", "0"},
        {"ghost.all.net_position", "0"},
        {"common.market_spot:{pair=\"WETH/USDC\"}", "2000"},
        {"common.market_spot:{pair=\"USDC/WETH\"}", "0.0005"},
    };
    ASSERT_EQ(values->size(), expected.size());
    for (const auto& [metric, value] : expected) {
        SCOPED_TRACE(metric);
        auto it = values->find(field(sim, metric));
        ASSERT_NE(it, values->end());
        EXPECT_EQ(it->second, dec(value)) << it->second.to_string();
    }
    // Requested fields it does not produce are left out.
    const FieldSet requested{field(sim, "alice.all.total_holding"), field(sim, "alice.all.pnl"),
                             field(sim, "alice.all.total_fees")};
    // Requested fields the core does not produce give an empty map, not an error.
    auto none = core_of(sim).observe(&requested, kelvara::sim::SimulationClock(sim.time, 1),
                                     kelvara::sim::SharedStateRef(sim.shared_state));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The observation of everything keeps each actor's wallet from one observation to the next; a
// change of the address book between them must show in the next one.
TEST_F(SimulatorCore, ObservationOfEverythingFollowsTheAddressBook) {
    using kelvara::sim::Wallet;
    // Alice's fields observed: their count and her net position.
    const auto observe_all = [](Simulator& sim) {
        // Counts the observed fields whose actor is alice. Before any change there are three: her
        // net position and two holdings fields.
        auto values = core_of(sim).observe(nullptr, kelvara::sim::SimulationClock(sim.time, 1),
                                           kelvara::sim::SharedStateRef(sim.shared_state));
        if (!values) throw std::runtime_error(values.error().chain());
        std::size_t count = 0;
        for (const auto& entry : *values) count += entry.first.actor() && *entry.first.actor() == id("alice");
        return std::pair{count, values->at(field(sim, "alice.all.net_position")).to_string()};
    };
    // A wallet for alice holding only USDC with 6 decimals, so "7000000" raw is worth 7.
    const auto usdc_wallet = [](const char* raw) {
        Wallet w(id("alice"));
        w.holdings.insert_or_assign(sym("USDC"), *kelvara::sim::UnscaledAmount::from_text(raw));
        w.tokens_metadata.insert_or_assign(sym("USDC"), kelvara::sim::TokenMetadata{SharedText("USDC"), sym("USDC"), 6});
        return w;
    };
    // Bob's address, which the builder gives to bob's wallet holding 3 USDC.
    const EthAddr bob = kelvara::sim::address_from_text("bob");
    struct Case {
        std::string name;
        std::function<void(Simulator&)> change;  // on the observed simulator, between two observations
        std::size_t alice_values;                  // alice's fields in the second observation
        std::string net_position;                  // alice's net position there
    };
    const std::vector<Case> cases = {
        {"a wallet changed in place", [](Simulator& s) { s.shared_state.address_book.get_wallet(kAlice)->holdings.clear(); },
         1, "0"},
        {"a wallet replaced", [&](Simulator& s) { ASSERT_TRUE(s.shared_state.address_book.create_wallet(id("alice"), usdc_wallet("7000000"))); },
         2, "7"},
        {"a wallet removed", [](Simulator& s) { s.shared_state.address_book.wallets.erase(kAlice); }, 1, "0"},
        {"a wallet removed and another put there",
         [&](Simulator& s) {
             auto& wallets = s.shared_state.address_book.wallets;
             wallets.erase(kAlice);
             wallets.emplace(kAlice, usdc_wallet("9000000"));
         },
         2, "9"},
        {"the actor moved to another address",
         [&](Simulator& s) { s.shared_state.address_book.actor_addrs.insert_or_assign(id("alice"), bob); }, 2, "3"},
        {"a copy changed, the original untouched",
         [](Simulator& s) {
             Simulator other = s.copy();
             other.shared_state.address_book.get_wallet(kAlice)->holdings.clear();
             s = std::move(other);
         },
         1, "0"},
        {"the book read back from its written form",
         [&](Simulator& s) {
             auto& book = s.shared_state.address_book;
             book.get_wallet(kAlice)->holdings.erase(sym("WETH"));
             std::string text;
             book.write_json(text);
             auto read = kelvara::sim::AddressBook::read_json(text);
             ASSERT_TRUE(read);
             book.get_wallet(kAlice)->holdings.clear();  // the old wallet, no longer the book's
             book = std::move(*read);
         },
         2, "1"},
    };
    // Each case starts from a fresh simulator. The first observation is made before the change, so
    // the second shows whether the core followed the change instead of reusing what it held from
    // the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorBuilder b = market_builder(blocks(0, 10));
        ASSERT_TRUE(b.add_actor(actor("alice", {{"USDC", 1}, {"WETH", 2}})));
        ASSERT_TRUE(b.add_actor(actor("bob", {{"USDC", 3}})));
        Simulator sim = build(std::move(b));
        EXPECT_EQ(observe_all(sim), std::pair(std::size_t{3}, std::string("4001")));
        // The changes cover: a wallet edited in place, a wallet replaced through create_wallet, a
        // wallet erased, a wallet erased and re-inserted, alice mapped to bob's address (his 3
        // USDC), a copied simulator moved in, and a book read back from JSON after its old wallet
        // was cleared.
        c.change(sim);
        EXPECT_EQ(observe_all(sim), std::pair(c.alice_values, c.net_position));
    }
}

// check_observer_fields accepts a set when every field fits one of its type arguments. The views
// it returns point at the field's actor part for the wallet field and at its protocol part for the
// spot field. With the second type argument no longer CommonField, the spot field is refused with
// a message naming its debug form.
TEST_F(SimulatorCore, ObserverFieldCheck) {
    using kelvara::fields::ActorAnyProtocolField;
    using kelvara::fields::CommonField;
    SimulatorBuilder b = market_builder(blocks(0, 10));
    ASSERT_TRUE(b.add_actor(actor("alice")));
    Simulator sim = build(std::move(b));
    const SimulationField wallet = field(sim, "alice.all.net_position");
    const SimulationField spot = field(sim, "common.market_spot:{pair=\"WETH/USDC\"}");
    // An observer whose actor-protocol fields are wallet fields and whose others are market fields.
    const FieldSet both{wallet, spot};
    auto ok = kelvara::sim::check_observer_fields<CommonField, CommonField, ActorAnyProtocolField>(both);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    for (const auto& view : *ok) {
        if (*view.field == wallet) {
            EXPECT_NE(view.actor, nullptr);
        } else {
            EXPECT_NE(view.protocol, nullptr);
        }
    }
    const FieldSet spot_only{spot};
    auto refused =
        kelvara::sim::check_observer_fields<CommonField, ActorAnyProtocolField, ActorAnyProtocolField>(spot_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Metric " + spot.debug() + " is not supported by observer");
}

// An actor's JSON holds its name, its lower-hex wallet, its metrics under "Uninitialized" while
// still unparsed, and its pending requests in their own JSON form. Reading it back gives an equal
// actor with its own queue and identical text on rewriting.
TEST_F(SimulatorCore, WrittenForms) {
    Actor written(id("alice"), kAlice, {"alice.all.net_position"});
    written.push_tx(ledger_request("ledger", kAlice, 0.0, 1));
    const std::string text = kelvara::record::to_json_string(written.to_value());
    EXPECT_EQ(text, R"({"name":"alice","wallet":")" + kAlice.lower_hex() +
                        R"(","metrics":{"Uninitialized":["alice.all.net_position"]},"pending_txs":[)" +
                        kelvara::record::to_json_string(ledger_request("ledger", kAlice, 0.0, 1).to_value()) + "]}");
    const Actor read = Actor::from_value(*kelvara::record::parse_json(text));
    EXPECT_EQ(read.name(), id("alice"));
    EXPECT_EQ(read.wallet(), kAlice);
    ASSERT_NE(read.metrics().uninitialized(), nullptr);
    EXPECT_EQ(*read.metrics().uninitialized()->metric_texts, std::vector<std::string>{"alice.all.net_position"});
    EXPECT_EQ(read.pending_tx_count(), 1u);
    EXPECT_EQ(written.pending_tx_count(), 1u);  // writing does not take the queue
    EXPECT_NE(read.queue(), written.queue());
    EXPECT_EQ(kelvara::record::to_json_string(read.to_value()), text);

    // The short form of earlier snapshots: no metrics, an empty queue.
    const Actor short_form =
        Actor::from_value(*kelvara::record::parse_json(R"({"name":"alice","wallet":")" + kAlice.lower_hex() + R"("})"));
    EXPECT_TRUE(short_form.metrics().is_empty());
    EXPECT_EQ(short_form.pending_tx_count(), 0u);

    // Each of these is refused with ReadError: a missing wallet, a duplicated key, metrics given
    // as a plain string, and a pending request that is not a request object.
    for (std::string_view bad : {R"({"name":"alice"})", R"({"name":"alice","name":"bob","wallet":"0x00"})",
                                 R"({"name":"a","wallet":"0x1b1b569bc799682257848a97973a27ab021a4ca1","metrics":"Done"})",
                                 R"({"name":"a","wallet":"0x1b1b569bc799682257848a97973a27ab021a4ca1","pending_txs":[1]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)Actor::from_value(*kelvara::record::parse_json(bad)), kelvara::record::ReadError);
    }
    // A core's JSON is just its actors' JSON in order, and its id is "__core__".
    CoreObservables core({written});
    EXPECT_EQ(kelvara::record::to_json_string(core.to_value()), R"({"actors":[)" + text + "]}");
    EXPECT_EQ(core.id().view(), "__core__");
}

// clone_box shares each actor's queue with the original. clone_independent gives each actor a new
// queue holding the requests pending at the time of copying, so later pushes to the original show
// only in the shared copy.
TEST_F(SimulatorCore, IndependentCopiesOwnTheirQueues) {
    Actor original(id("alice"), kAlice);
    original.push_tx(ledger_request("ledger", kAlice, 0.0, 1));
    CoreObservables core({original});
    auto shared = core.clone_box();
    auto independent = core.clone_independent();
    const auto& shared_actor = shared->as<CoreObservables>()->actors.front();
    const auto& own_actor = independent->as<CoreObservables>()->actors.front();
    EXPECT_EQ(shared_actor.queue(), original.queue());
    EXPECT_NE(own_actor.queue(), original.queue());
    EXPECT_EQ(own_actor.pending_tx_count(), 1u);
    original.push_tx(ledger_request("ledger", kAlice, 0.0, 2));  // through the original's queue only
    EXPECT_EQ(shared_actor.pending_tx_count(), 2u);
    EXPECT_EQ(own_actor.pending_tx_count(), 1u);
}

}  // namespace
