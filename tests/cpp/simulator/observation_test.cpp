// Observation and metric collection: aggregated metrics summed from their sources (each source
// once, a value that cannot be computed giving NaN and never a failure), the merge of an
// observation of everything, the metrics the consumers want and what the generators receive, the
// source errors and the metric-history lookup.
#include <gtest/gtest.h>

#include <limits>

#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::fields::SimulationField;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

// Each test calls register_all from the shared test support before it builds anything.
class SimulatorObservation : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Unwraps the builder's result and turns a failure into a runtime_error carrying the whole error
// chain, so a bad setup stops the test with the reason.
Simulator build(SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// Parses metric text through the simulator's own registry, so the field compares equal to the keys
// in its observations. A parse failure throws with the text and the error chain.
SimulationField field(const Simulator& sim, std::string_view text) {
    auto f = sim.shared_state.registry.registry.parse_field(text);
    if (!f) throw std::runtime_error(std::string(text) + ": " + f.error().chain());
    return *f;
}

// A generator publishing "pool" metrics that routes them into the wallet aggregations.
Script pool_publisher(std::string gen_id, bool registers_pool, Values values) {
    Script s;
    s.id = std::move(gen_id);
    if (registers_pool) s.protocol = "pool";
    s.protocol_ids = {"pool"};
    // Routes each actor's pool.current_time into its all.total_holding and each actor's
    // pool.last_update into its all.total_fees, for whatever actor prefix stands in for the
    // wildcard.
    s.outputs = {"*.pool.current_time -> *.all.total_holding", "*.pool.last_update -> *.all.total_fees"};
    // Returns the same values at every block, since the block number is ignored.
    s.values = [values](std::uint64_t) -> std::expected<Values, DynError> { return values; };
    return s;
}

// alice holds 100 USDC and 1.5 WETH, and bob holds 50 USDC. An observe-all interval of 1 observes
// every block.
SimulatorBuilder two_actors(kelvara::sim::SimulationTime time) {
    SimulatorBuilder b = market_builder(std::move(time));
    EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}, {"WETH", 1.5}})));
    EXPECT_TRUE(b.add_actor(actor("bob", {{"USDC", 50}})));
    b.set_observe_all_interval(1);
    return b;
}

TEST_F(SimulatorObservation, AggregationsSumTheirSourcesAndGiveNaNForMissingValues) {
    SimulatorBuilder b = two_actors(blocks(0, 0));
    // bob reports last_update only, and reports it as NaN. That lets one run cover both a source
    // that is missing and one that is NaN.
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher(
        "pool", true,
        {{"alice.pool.current_time", dec("10")},
         {"alice.pool.last_update", dec("1.5")},
         {"bob.pool.last_update", Decimal::nan()}})));
    Simulator sim = build(std::move(b));
    auto observations = run_to_end(sim);
    ASSERT_EQ(observations.size(), 1u);
    const auto& values = observations[0].observables;
    struct Expected {
        std::string metric;
        std::optional<std::string> value;  // none: NaN
    };
    // With WETH/USDC at 2000, alice's net_position is 100 + 1.5 × 2000 = 3100, and her
    // total_holding adds pool.current_time, giving 3100 + 10 = 3110. bob has no current_time and a
    // NaN last_update, so both of his pool-fed aggregations are NaN rather than an error.
    const std::vector<Expected> expected = {
        {"alice.all.net_position", "3100"},
        {"alice.all.total_holding", "3110"},
        {"alice.all.total_fees", "1.5"},
        {"alice.all.wallet_holdings:{token=\"WETH\"}", "1.5"},
        {"alice.all.wallet_holdings:{token=\"USDC\"}", "100"},
        {"bob.all.net_position", "50"},
        {"bob.all.wallet_holdings:{token=\"USDC\"}", "50"},
        {"bob.all.total_holding", std::nullopt},  // bob.pool.current_time was not reported
        {"bob.all.total_fees", std::nullopt},     // reported as NaN
        {"common.market_spot:{pair=\"WETH/USDC\"}", "2000"},
        {"common.market_spot:{pair=\"USDC/WETH\"}", "0.0005"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.metric);
        auto it = values.find(field(sim, e.metric));
        ASSERT_NE(it, values.end());
        if (e.value) {
            EXPECT_EQ(it->second, dec(*e.value)) << it->second.to_string();
        } else {
            EXPECT_TRUE(it->second.is_nan()) << it->second.to_string();
        }
    }
    // The three extras are the raw pool values: alice's current_time, alice's last_update and
    // bob's last_update. That makes 11 + 3 = 14 entries in all.
    EXPECT_EQ(values.size(), expected.size() + 3);  // and the three pool values
}

// p2 declares the same routing as p1 but registers no protocol and reports nothing. The rule still
// lists alice.pool.current_time once, and the total is 3100 + 10 = 3110, not the 3120 that a
// double count would give.
TEST_F(SimulatorObservation, ASourceAttachedTwiceCountsOnce) {
    SimulatorBuilder b = two_actors(blocks(0, 0));
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher("p1", true, {{"alice.pool.current_time", dec("10")}})));
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher("p2", false, {})));
    Simulator sim = build(std::move(b));
    const auto* rule = sim.aggregations.find(field(sim, "alice.all.total_holding"));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->sources(),
              (std::vector<SimulationField>{field(sim, "alice.all.net_position"), field(sim, "alice.pool.current_time")}));
    auto observations = run_to_end(sim);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].observables.at(field(sim, "alice.all.total_holding")), dec("3110"));
}

// Two generators each report pool.current_time for the same block. Numbers that are equal merge,
// whatever their scale, and NaN gives way to a number from either side. Two different numbers fail
// the step with both values in the message.
TEST_F(SimulatorObservation, MetricsReportedTwiceMustAgree) {
    struct Case {
        std::string name;
        Decimal first;
        Decimal second;
        std::optional<std::string> kept;  // none: NaN
        std::optional<std::string> error_values;
    };
    const std::vector<Case> cases = {
        {"equal numbers at different scales", dec("1.5"), dec("1.50"), "1.5", std::nullopt},
        {"different numbers", dec("1.5"), dec("2"), std::nullopt, "1.5 and 2"},
        {"NaN yields to a number", Decimal::nan(), dec("2"), "2", std::nullopt},
        {"a number is not replaced by NaN", dec("2"), Decimal::nan(), "2", std::nullopt},
        {"two NaN stay NaN", Decimal::nan(), Decimal::nan(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorBuilder b = market_builder(blocks(0, 0));
        b.set_observe_all_interval(1);
        for (auto [gen_id, value] : {std::pair{"g1", c.first}, std::pair{"g2", c.second}}) {
            Script s;
            s.id = gen_id;
            // Only g1 registers the "pool" protocol. g2 just names it, so the metric has two
            // reporters but one protocol.
            if (std::string_view(gen_id) == "g1") s.protocol = "pool";
            s.protocol_ids = {"pool"};
            const Decimal v = value;
            s.values = [v](std::uint64_t) -> std::expected<Values, DynError> { return Values{{"pool.current_time", v}}; };
            b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        }
        Simulator sim = build(std::move(b));
        // There are no actors here, so the metric has no actor prefix. A single step is enough to
        // produce the conflict or the merged observation.
        auto step = sim.step();
        const SimulationField metric = field(sim, "pool.current_time");
        if (c.error_values) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error().message(),
                      "metric " + metric.debug() + " is defined twice with values " + *c.error_values);
            continue;
        }
        ASSERT_TRUE(step) << step.error().chain();
        // A successful step still wraps an optional observation, which must be present here.
        ASSERT_TRUE(step->has_value());
        const Decimal kept = (*step)->observables.at(metric);
        if (c.kept) {
            // identical rather than ==, so the merged value must keep the first report's form
            // "1.5" and not just equal it numerically.
            EXPECT_TRUE(identical(kept, dec(*c.kept))) << kept.to_string();
        } else {
            EXPECT_TRUE(kept.is_nan());
        }
    }
}

// Blocks 0 to 3 with an interval of 2 observe only blocks 0 and 2. With collect_all_observables
// off, an observation holds only the consumer's wanted aggregation plus the source it is summed
// from.
TEST_F(SimulatorObservation, ConsumersGetWhatTheyWantAtTheBlockBefore) {
    SimulatorBuilder b = market_builder(blocks(0, 3));
    ASSERT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}})));
    Script consumer;
    consumer.id = "consumer";
    consumer.wants = std::vector<std::string>{"alice.all.total_holding"};
    // The copy keeps access to the recorded calls after consumer is moved into its generator.
    auto calls = consumer.calls;
    b.add_generator(std::make_unique<TestGenerator>(std::move(consumer)));
    b.set_collect_all_observables(false);
    b.set_observe_all_interval(2);
    Simulator sim = build(std::move(b));
    const SimulationField holding = field(sim, "alice.all.total_holding");
    const SimulationField net = field(sim, "alice.all.net_position");

    auto observations = run_to_end(sim);
    ASSERT_EQ(observations.size(), 2u);
    for (const auto& o : observations) {
        SCOPED_TRACE(o.block);
        ASSERT_EQ(o.observables.size(), 2u);  // the wanted aggregation and its one source
        EXPECT_EQ(o.observables.at(holding), dec("100"));
        EXPECT_EQ(o.observables.at(net), dec("100"));
    }
    EXPECT_EQ(observations[1].block, 2u);
    ASSERT_EQ(calls->next_blocks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // The generator runs at each of blocks 0 to 3, and each series it receives has a single point
    // at the block before, except at block 0, where there is no earlier block to read.
    const std::vector<std::uint64_t> labelled = {0, 0, 1, 2};  // block 0 reads block 0, others the block before
    for (std::size_t i = 0; i < labelled.size(); ++i) {
        const auto& series = calls->observed[i].series;
        ASSERT_EQ(series.size(), 2u);
        ASSERT_EQ(series.at(holding).size(), 1u);
        EXPECT_EQ(series.at(holding)[0].block, labelled[i]);
    }
}

// Calls observe_source directly with an empty field set at block 0. A generator or protocol with
// no observable side gives an error naming it, and the base field gives an empty result.
TEST_F(SimulatorObservation, SourcesWithoutAnObservableSideFail) {
    SimulatorBuilder b = market_builder(blocks(0, 0));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    Script plain;
    plain.id = "plain";
    b.add_generator(std::make_unique<TestGenerator>(std::move(plain)));
    Simulator sim = build(std::move(b));
    const kelvara::sim::FieldSet fields;
    const kelvara::sim::ObservationInputs in{sim.generators, sim.observable_mapping, sim.aggregations,
                                             sim.shared_state, sim.time};
    const kelvara::sim::SimulationClock clock(sim.time, 0);
    using kelvara::fields::ObservableSource;
    auto generator = kelvara::sim::observe_source(in, ObservableSource::generator(0), fields, clock);
    ASSERT_FALSE(generator);
    EXPECT_EQ(generator.error().message(), "Generator plain is not an observable");
    auto protocol = kelvara::sim::observe_source(in, ObservableSource::protocol(pid("ledger")), fields, clock);
    ASSERT_FALSE(protocol);
    EXPECT_EQ(protocol.error().message(), "Protocol ledger is not an observable");
    auto base = kelvara::sim::observe_source(in, ObservableSource::base_field(), fields, clock);
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->empty());
    // There is only one generator, so index 5 is out of range and throws InvariantViolation
    // instead of returning an error.
    EXPECT_THROW((void)kelvara::sim::observe_source(in, ObservableSource::generator(5), fields, clock),
                 kelvara::InvariantViolation);
}

// A lookup at block b reads block b − 1, and at block 0 it reads block 0. At block 7 the series'
// last point is at block 6, so the value is 2. At block 9 the target is block 8, while the last
// point is at 6, so the error names both blocks. A null series means the metric does not exist.
TEST_F(SimulatorObservation, MetricHistoryLookup) {
    SimulatorBuilder b = market_builder(blocks(0, 0));
    ASSERT_TRUE(b.add_actor(actor("alice")));
    Simulator sim = build(std::move(b));
    const SimulationField net = field(sim, "alice.all.net_position");
    // The registry's text for the field is what the expected error messages embed.
    const std::string text = *sim.shared_state.registry.registry.field_to_string(net);
    const std::vector<kelvara::sim::ObservedPoint> series = {{4, dec("1")}, {6, dec("2")}};
    struct Case {
        std::string name;
        const std::vector<kelvara::sim::ObservedPoint>* series;
        std::uint64_t block;
        std::string outcome;  // the value's text or the error
    };
    const std::vector<kelvara::sim::ObservedPoint> at_zero = {{0, dec("3")}};
    const std::vector<Case> cases = {
        {"last entry at the block before", &series, 7, "2"},
        {"no series", nullptr, 7, "Metric name " + text + " does not exist in simulation"},
        {"stale series", &series, 9,
         "No metric " + text + " available in block BlockNumber(8), last available in block BlockNumber(6)"},
        {"block 0 reads block 0", &at_zero, 0, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kelvara::sim::metric_at_block(net, c.series, c.block, sim.shared_state.registry.registry);
        EXPECT_EQ(r ? r->to_string() : r.error().message(), c.outcome);
    }
}

}  // namespace
