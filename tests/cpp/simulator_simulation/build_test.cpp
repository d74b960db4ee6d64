// The simulator builder: its failures, the observable mapping, the aggregation targets and
// outputs it installs, the actors' one CoreObservables, its defaults, and the seeding of the
// simulator's PCG-64 generator against numpy's PCG64 (tests/data/sim_seed_cases.txt, written by
// gen_sim_seed_cases.py from the documented seeding).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::fields::ObservableSource;
using kelvara::fields::SimulationField;
using kelvara::sim::CoreObservables;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

// Every test registers everything with register_all before it builds a simulator.
class SimulatorBuild : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Consumes the builder. A build failure throws with the whole error chain, so a test stops with
// the cause in its message.
Simulator build(SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// Parses a field name with the built simulator's own registry, so the fields it returns compare
// equal to the simulator's keys. A parse failure throws naming the text.
SimulationField field(const Simulator& sim, std::string_view text) {
    auto f = sim.shared_state.registry.registry.parse_field(text);
    if (!f) throw std::runtime_error(std::string(text) + ": " + f.error().chain());
    return *f;
}

// A test generator with the given id, protocol, protocol ids, aggregation targets and outputs. Its
// values function returns empty Values for any block, which is enough to make it observable.
std::unique_ptr<TestGenerator> generator(std::string gen_id, std::optional<std::string> protocol,
                                         std::vector<std::string> protocol_ids, std::vector<std::string> targets = {},
                                         std::vector<std::string> outputs = {}) {
    Script s;
    s.id = std::move(gen_id);
    s.protocol = std::move(protocol);
    s.protocol_ids = std::move(protocol_ids);
    s.targets = std::move(targets);
    s.outputs = std::move(outputs);
    s.values = [](std::uint64_t) -> std::expected<Values, DynError> { return Values{}; };
    return std::make_unique<TestGenerator>(std::move(s));
}

// Each case configures a fresh builder, and the build must fail. The message is checked by prefix
// and suffix only, because the middle of some messages holds debug text.
TEST_F(SimulatorBuild, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::function<void(SimulatorBuilder&)> configure;
        std::string starts;
        std::string ends;
    };
    // Counts the states made by the LedgerProtocols of the first case; the lambdas capture it by
    // reference.
    int initial_states = 0;
    const std::vector<Case> cases = {
        {"a protocol id given twice",
         [&](SimulatorBuilder& b) {
             // Adding the same protocol id twice is accepted here; the duplicate is reported only
             // by build.
             b.add_protocol(std::make_unique<LedgerProtocol>("pool_a", false, &initial_states));
             b.add_protocol(std::make_unique<LedgerProtocol>("pool_a", false, &initial_states));
         },
         "Protocol pool_a already exists", ""},
        {"a protocol name registered twice",
         [](SimulatorBuilder& b) {
             // Two generators naming the same protocol "pool" clash at registration, even with
             // different generator ids.
             b.add_generator(generator("g1", "pool", {"pool"}));
             b.add_generator(generator("g2", "pool", {"pool"}));
         },
         "Protocol already exists pool", ""},
        {"an actor added twice",
         [](SimulatorBuilder& b) {
             // add_actor accepts a repeated name; build reports the duplicate.
             EXPECT_TRUE(b.add_actor(actor("alice")));
             EXPECT_TRUE(b.add_actor(actor("alice")));
         },
         "Actor already exists alice", ""},
        {"an actor metric that does not parse",
         [](SimulatorBuilder& b) {
             // A metric that does not parse is accepted by add_actor and reported by build, with
             // the whole parse error in the message.
             EXPECT_TRUE(b.add_actor(actor("alice", {}, {"alice.all.net_position", "alice.all.nonsense"})));
         },
         "Failed to parse metric 'alice.all.nonsense': Error parsing field: Unknown field nonsense", ""},
        {"a registration that fails",
         [](SimulatorBuilder& b) {
             Script s;
             s.protocol = "pool";
             s.fail_registration = true;
             b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
         },
         "cannot register", ""},
        {"a description that fails",
         [](SimulatorBuilder& b) {
             Script s;
             s.protocol = "pool";
             s.fail_describe = true;
             b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
         },
         "cannot describe", ""},
        {"a target of a protocol the description does not declare",
         [](SimulatorBuilder& b) {
             EXPECT_TRUE(b.add_actor(actor("alice")));
             // The target pattern names protocol "pool", but the description declares only
             // "other", so the target is refused.
             b.add_generator(generator("g", "pool", {"other"}, {"*.pool.last_update"}));
         },
         "ObservableDescription { protocol_ids: [", " is invalid, aggregation targets must be owned by the observable"},
        {"an output into a protocol-level field that is no target, with nothing to route",
         [](SimulatorBuilder& b) {
             // The output writes into pool.last_update, but the generator lists no targets, so
             // there is no aggregation for it to feed.
             b.add_generator(generator("g", "pool", {"pool"}, {}, {"*.pool.current_time -> pool.last_update"}));
         },
         "expected ProtocolField { field: DynField(", " to exist as aggregation target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same base builder of blocks 0 to 10 for each case, so one case cannot affect
        // another.
        SimulatorBuilder b = market_builder(blocks(0, 10));
        c.configure(b);
        auto sim = std::move(b).build();
        ASSERT_FALSE(sim);
        const std::string message = sim.error().message();
        EXPECT_TRUE(message.starts_with(c.starts)) << message;
        EXPECT_TRUE(message.ends_with(c.ends)) << message;
    }
    EXPECT_EQ(initial_states, 1);  // the second protocol's state was never made
}

TEST_F(SimulatorBuild, MappingAndAggregationsFollowTheDescriptions) {
    SimulatorBuilder b = market_builder(blocks(0, 10));
    b.add_generator(generator("plain_gen", std::nullopt, {}));
    b.add_generator(generator("pool_gen", "pool", {"x", "pool"}, {"*.pool.last_update", "pool.current_time"},
                              {"*.pool.current_time -> *.pool.last_update"}));
    // Not observable: only a generator with values or a protocol is.
    {
        Script s;
        s.id = "silent";
        b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
    }
    // All three generators are held by the builder, including "silent", which has neither a
    // protocol nor values.
    EXPECT_EQ(b.generators().size(), 3u);
    Simulator sim = build(std::move(b));
    // The defaults of a built simulator: an observation of everything each 100 blocks, with all
    // observables collected.
    EXPECT_EQ(sim.observe_all_interval, 100u);
    EXPECT_TRUE(sim.collect_all_observables);
    // Only "x" and "pool" are mapped; "silent" contributes nothing.
    ASSERT_EQ(sim.observable_mapping.size(), 2u);
    // plain_gen (position 0) is observable (it has values) but answers no protocol id.
    EXPECT_EQ(*sim.observable_mapping.find(pid("x")), std::vector<ObservableSource>{ObservableSource::generator(1)});
    // Both ids declared by pool_gen map to the same single source, generator(1).
    EXPECT_EQ(*sim.observable_mapping.find(pid("pool")), std::vector<ObservableSource>{ObservableSource::generator(1)});
    // Without actors, "*." patterns stand for nothing: one target, and the output attaches nothing.
    ASSERT_EQ(sim.aggregations.size(), 1u);
    EXPECT_TRUE(sim.aggregations.find(field(sim, "pool.current_time"))->sources().empty());
}

// Three actors are added between and after two generators, yet the built simulator holds three
// generators. The actors are gathered into one CoreObservables, which stands at position 1, after
// "first" and before "third", and keeps the actors in the order they were added.
TEST_F(SimulatorBuild, ActorsShareOneCoreObservables) {
    SimulatorBuilder b = market_builder(blocks(0, 10));
    b.add_generator(generator("first", std::nullopt, {}));
    // add_actor returns a handle at once; its name and queue can be used before build.
    auto alice = b.add_actor(actor("alice", {{"USDC", 1}}));
    ASSERT_TRUE(alice);
    b.add_generator(generator("third", std::nullopt, {}));
    ASSERT_TRUE(b.add_actor(actor("bob")));
    ASSERT_TRUE(b.add_actor(actor("carol")));
    EXPECT_EQ(alice->get_name(), id("alice"));
    Simulator sim = build(std::move(b));
    ASSERT_EQ(sim.generators.size(), 3u);
    const auto* core = sim.generators[1]->as<CoreObservables>();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->actors.size(), 3u);
    EXPECT_EQ(core->actors[2].name(), id("carol"));
    // An actor's wallet address is derived from its name's text.
    EXPECT_EQ(core->actors[0].wallet(), kelvara::sim::address_from_text("alice"));
    for (std::string_view name : {"alice", "bob", "carol"}) {
        SCOPED_TRACE(name);
        const std::string actor_name(name);
        // Each actor gets a total_holding target fed by its own net_position, and a total_fees
        // target with no sources.
        const auto* holding = sim.aggregations.find(field(sim, actor_name + ".all.total_holding"));
        ASSERT_NE(holding, nullptr);
        EXPECT_EQ(holding->sources(), std::vector<SimulationField>{field(sim, actor_name + ".all.net_position")});
        const auto* fees = sim.aggregations.find(field(sim, actor_name + ".all.total_fees"));
        ASSERT_NE(fees, nullptr);
        EXPECT_TRUE(fees->sources().empty());
    }
    // The "all", "common" and "variables" protocol ids are all answered by the core observables at
    // position 1.
    for (std::string_view protocol : {"all", "common", "variables"}) {
        EXPECT_EQ(*sim.observable_mapping.find(pid(protocol)), std::vector<ObservableSource>{ObservableSource::generator(1)});
    }
}

// Builds from clones of a builder. A clone can be built many times without changing the builder,
// and two clones of the same seeded builder give equal simulators.
TEST_F(SimulatorBuild, BuildingACopyLeavesTheBuilderAsItWas) {
    int initial_states = 0;
    SimulatorBuilder b = market_builder(blocks(0, 10));
    b.add_protocol(std::make_unique<LedgerProtocol>("pool_a", false, &initial_states));
    b.add_protocol(std::make_unique<LedgerProtocol>("pool_a", false, &initial_states));
    auto alice = b.add_actor(actor("alice", {{"USDC", 1}}));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->wallet(), kelvara::sim::address_from_text("alice"));
    b.with_rng_seed(9);
    // A refused copy changes nothing: the same refusal again, and the original still holds both pools.
    for (int i = 0; i < 2; ++i) {
        // clone() leaves b untouched, so the same duplicate-protocol refusal repeats on each pass.
        auto refused = b.clone().build();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), "Protocol pool_a already exists");
    }
    // The failed builds did not take the protocols away from the original builder.
    EXPECT_EQ(b.protocols().size(), 2u);

    SimulatorBuilder ok = market_builder(blocks(0, 10));
    ok.add_protocol(std::make_unique<LedgerProtocol>("pool_a", false, &initial_states));
    auto bob = ok.add_actor(actor("bob", {{"USDC", 1}}));
    ASSERT_TRUE(bob);
    ok.with_rng_seed(9);
    // The seed is carried into the clone: both simulators give the same first generator output.
    Simulator first = build(ok.clone());
    Simulator second = build(std::move(ok));
    EXPECT_EQ(first.rng.next_u64(), second.rng.next_u64());
    EXPECT_EQ(first.shared_state.address_book.wallets.size(), second.shared_state.address_book.wallets.size());
    // The copy's actor shares its queue with the original's, and so with the handle.
    const auto* core = first.generators[0]->as<CoreObservables>();
    ASSERT_NE(core, nullptr);
    // A cloned builder's actor keeps the queue of the original actor, so requests submitted
    // through the handle from add_actor reach the simulator built from the clone too.
    EXPECT_EQ(core->actors[0].queue().get(), bob->queue().get());
}

// Each "seed" line is a seed, or "none" for the builder's default seeding, followed by the outputs
// the simulator's generator must give in order. Lines of other kinds are ignored.
TEST_F(SimulatorBuild, SeedingMatchesTheReferenceGenerator) {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/sim_seed_cases.txt");
    ASSERT_TRUE(in.good()) << "cannot open sim_seed_cases.txt";
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, seed;
        words >> kind >> seed;
        if (kind != "seed") continue;
        SCOPED_TRACE(seed);
        ++cases;
        SimulatorBuilder b = market_builder(blocks(0, 10));
        // With "none", with_rng_seed is not called, so the line checks the seeding used when no
        // seed is given.
        if (seed != "none") b.with_rng_seed(std::stoull(seed));
        Simulator sim = build(std::move(b));
        // Reads the rest of the line's words, comparing one generator output per expected value.
        for (std::string expected; words >> expected;) EXPECT_EQ(sim.rng.next_u64(), std::stoull(expected));
    }
    // At least five seed lines must have been read, so a missing or empty file fails.
    EXPECT_GE(cases, 5);
}

}  // namespace
