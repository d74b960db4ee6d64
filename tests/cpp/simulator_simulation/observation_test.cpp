// Observation and metric collection: aggregated metrics summed from their sources (each source
// once, a value that cannot be computed giving NaN and never a failure), the merge of an
// observation of everything, the metrics the consumers want and what the generators receive, the
// source errors and the metric-history lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::fields::SimulationField;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

class SimulatorObservation : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Moves the builder in, so it cannot be reused after this call. A failed build throws
// std::runtime_error with the full error chain, so a test sees a plain Simulator and a build
// failure ends the test as an uncaught exception.
Simulator build(SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// Parses a metric name with the simulator's own registry, so the field compares equal to the keys
// in its observations. A parse failure throws, and the message starts with the text that failed.
SimulationField field(const Simulator& sim, std::string_view text) {
    auto f = sim.shared_state.registry.registry.parse_field(text);
    if (!f) throw std::runtime_error(std::string(text) + ": " + f.error().chain());
    return *f;
}

// A generator publishing "pool" metrics that routes them into the wallet aggregations.
Script pool_publisher(std::string gen_id, bool registers_pool, Values values) {
    // Used by the aggregation tests and the merge test, where the values lambda is replaced after
    // construction.
    Script s;
    s.id = std::move(gen_id);
    // Only the publisher built with registers_pool sets the protocol. A second publisher built
    // with false shares the "pool" protocol id and its output routes without registering the
    // protocol again.
    if (registers_pool) s.protocol = "pool";
    s.protocol_ids = {"pool"};
    // The "*" stands for the actor: alice.pool.current_time feeds alice.all.total_holding, and
    // alice.pool.last_update feeds alice.all.total_fees.
    s.outputs = {"*.pool.current_time -> *.all.total_holding", "*.pool.last_update -> *.all.total_fees"};
    // Values are captured by copy and the block argument is ignored, so the same values are
    // reported at every block.
    s.values = [values](std::uint64_t) -> std::expected<Values, DynError> { return values; };
    return s;
}

// Alice holds 100 USDC and 1.5 WETH, and bob holds 50 USDC. Interval 1 makes every block an
// observation. EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT macros only
// compile in functions returning void.
SimulatorBuilder two_actors(kelvara::sim::SimulationTime time) {
    SimulatorBuilder b = market_builder(std::move(time));
    EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}, {"WETH", 1.5}})));
    EXPECT_TRUE(b.add_actor(actor("bob", {{"USDC", 50}})));
    b.set_observe_all_interval(1);
    return b;
}

// Worked numbers at spot 2000: alice's net_position is 100 + 1.5 × 2000 = 3100, and her
// total_holding is 3100 + 10 = 3110. Bob's total_holding is NaN because one of its sources is
// never reported. His total_fees is NaN because its source reported NaN.
TEST_F(SimulatorObservation, AggregationsSumTheirSourcesAndGiveNaNForMissingValues) {
    SimulatorBuilder b = two_actors(blocks(0, 0));
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher(
        "pool", true,
        {{"alice.pool.current_time", dec("10")},
         {"alice.pool.last_update", dec("1.5")},
         {"bob.pool.last_update", Decimal::nan()}})));
    // blocks(0, 0) runs a single block, so run_to_end yields exactly one observation.
    Simulator sim = build(std::move(b));
    auto observations = run_to_end(sim);
    ASSERT_EQ(observations.size(), 1u);
    const auto& values = observations[0].observables;
    // An empty value means the metric must be present and hold NaN, not be absent.
    struct Expected {
        std::string metric;
        std::optional<std::string> value;  // none: NaN
    };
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
        // Every listed metric must appear as a key, NaN ones included. A missing value produces a
        // NaN entry, never a missing key.
        ASSERT_NE(it, values.end());
        if (e.value) {
            EXPECT_EQ(it->second, dec(*e.value)) << it->second.to_string();
        } else {
            EXPECT_TRUE(it->second.is_nan()) << it->second.to_string();
        }
    }
    // The three extra keys are the pool values as published: alice's current_time and last_update,
    // and bob's last_update.
    EXPECT_EQ(values.size(), expected.size() + 3);  // and the three pool values
}

// p1 and p2 route the same outputs, so alice.pool.current_time is attached to total_holding twice.
// The rule keeps it once, so the total is 3110, not 3100 + 10 + 10 = 3120.
TEST_F(SimulatorObservation, ASourceAttachedTwiceCountsOnce) {
    SimulatorBuilder b = two_actors(blocks(0, 0));
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher("p1", true, {{"alice.pool.current_time", dec("10")}})));
    // p2 publishes nothing and does not register the protocol. It only adds the duplicate routing.
    b.add_generator(std::make_unique<TestGenerator>(pool_publisher("p2", false, {})));
    Simulator sim = build(std::move(b));
    const auto* rule = sim.aggregations.find(field(sim, "alice.all.total_holding"));
    ASSERT_NE(rule, nullptr);
    // The source list holds the aggregation's base source followed by the routed pool metric, each
    // once.
    EXPECT_EQ(rule->sources(),
              (std::vector<SimulationField>{field(sim, "alice.all.net_position"), field(sim, "alice.pool.current_time")}));
    auto observations = run_to_end(sim);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].observables.at(field(sim, "alice.all.total_holding")), dec("3110"));
}

// Each case builds a fresh simulator in which two generators publish the same unprefixed metric
// pool.current_time in one block.
TEST_F(SimulatorObservation, MetricsReportedTwiceMustAgree) {
    struct Case {
        std::string name;
        Decimal first;
        Decimal second;
        // kept is used when the merge succeeds; error_values is the tail of the expected error
        // message when it fails.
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
        // g1 reports first and g2 second. The order matters because the cases are not symmetric in
        // which value comes first.
        for (auto [gen_id, value] : {std::pair{"g1", c.first}, std::pair{"g2", c.second}}) {
            Script s;
            s.id = gen_id;
            // Only g1 registers the "pool" protocol; both list it in protocol_ids.
            if (std::string_view(gen_id) == "g1") s.protocol = "pool";
            s.protocol_ids = {"pool"};
            // Copies the structured binding into a plain Decimal so the lambda captures a value,
            // not a reference into the loop.
            const Decimal v = value;
            s.values = [v](std::uint64_t) -> std::expected<Values, DynError> { return Values{{"pool.current_time", v}}; };
            b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        }
        Simulator sim = build(std::move(b));
        // The step returns an expected holding an optional observation. An error means the merge
        // refused the block.
        auto step = sim.step();
        const SimulationField metric = field(sim, "pool.current_time");
        // Two different numbers fail the whole step, and the message shows both values in report
        // order, for example "1.5 and 2".
        if (c.error_values) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error().message(),
                      "metric " + metric.debug() + " is defined twice with values " + *c.error_values);
            continue;
        }
        ASSERT_TRUE(step) << step.error().chain();
        ASSERT_TRUE(step->has_value());
        const Decimal kept = (*step)->observables.at(metric);
        if (c.kept) {
            // identical is used here while other tests use EXPECT_EQ. In the first case the kept
            // value must match 1.5, g1's report, and not g2's 1.50.
            EXPECT_TRUE(identical(kept, dec(*c.kept))) << kept.to_string();
        } else {
            EXPECT_TRUE(kept.is_nan());
        }
    }
}

// Each row is one block. g1 and g2 report that row's values, and after every step the observation
// is compared against collect_all_observables run afresh on the same state.
TEST_F(SimulatorObservation, AnObservationOfEverythingMatchesAFreshMergeWhateverItsSourcesReport) {
    // Observing everything keeps the names of the block before and writes the values in their
    // order while the sources report the same names in the same order; each block, whatever its
    // sources report, lists exactly what a fresh merge of every source gives, in its order.
    const Decimal nan = Decimal::nan();
    struct Block {
        std::string what;
        Values g1;
        Values g2;
        // Only the last row sets this. Its 5 and 6 for the same metric must make both the step and
        // the fresh merge fail.
        std::optional<std::string> error_values;  // the merge fails with these two values
    };
    const std::vector<Block> run = {
        {"first", {{"alice.pool.current_time", dec("10")}, {"alice.pool.last_update", dec("1.5")}}, {}},
        {"the same", {{"alice.pool.current_time", dec("10")}, {"alice.pool.last_update", dec("1.5")}}, {}},
        {"other values", {{"alice.pool.current_time", dec("11")}, {"alice.pool.last_update", nan}}, {}},
        {"another order", {{"alice.pool.last_update", dec("2")}, {"alice.pool.current_time", dec("11")}}, {}},
        {"a name more", {{"alice.pool.last_update", dec("2")}, {"alice.pool.current_time", dec("11")},
                         {"bob.pool.current_time", dec("7")}}, {}},
        {"a name less", {{"alice.pool.current_time", dec("12")}, {"bob.pool.current_time", dec("7")}}, {}},
        {"a second source with NaN", {{"alice.pool.current_time", dec("12")}, {"bob.pool.current_time", dec("7")}},
         {{"alice.pool.current_time", nan}}},
        {"its NaN yields to the first's number",
         {{"alice.pool.current_time", dec("13")}, {"bob.pool.current_time", dec("7")}},
         {{"alice.pool.current_time", nan}}},
        {"the first's NaN yields to its number", {{"alice.pool.current_time", nan}, {"bob.pool.current_time", dec("7")}},
         {{"alice.pool.current_time", dec("5")}}},
        {"equal at another scale", {{"alice.pool.current_time", dec("5.0")}, {"bob.pool.current_time", dec("7")}},
         {{"alice.pool.current_time", dec("5")}}},
        {"a conflict", {{"alice.pool.current_time", dec("5")}, {"bob.pool.current_time", dec("7")}},
         {{"alice.pool.current_time", dec("6")}}, "5 and 6"},
    };
    // One block per row, so blocks 0 through 10 map onto the 11 rows by index.
    SimulatorBuilder b = two_actors(blocks(0, run.size() - 1));
    // Both lambdas capture run by reference and index it with the block number. run.at throws if a
    // block outside the table is ever asked for.
    auto values_of = [&run](bool first) {
        return [&run, first](std::uint64_t block) -> std::expected<Values, DynError> {
            return first ? run.at(block).g1 : run.at(block).g2;
        };
    };
    // pool_publisher supplies the protocol and output routing, and the values are swapped for the
    // per-block table afterwards. Only g1 registers "pool".
    Script g1 = pool_publisher("g1", true, {});
    g1.values = values_of(true);
    Script g2 = pool_publisher("g2", false, {});
    g2.values = values_of(false);
    b.add_generator(std::make_unique<TestGenerator>(std::move(g1)));
    b.add_generator(std::make_unique<TestGenerator>(std::move(g2)));
    Simulator sim = build(std::move(b));
    // Renders each entry as text in iteration order. The comparison therefore checks order as well
    // as content, and NaN entries compare as strings.
    auto listed = [](const kelvara::sim::ObservedValues& values) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [f, v] : values) out.emplace_back(f.debug(), v.debug_string());
        return out;
    };
    for (std::uint64_t block = 0; block < run.size(); ++block) {
        SCOPED_TRACE(run[block].what);
        auto step = sim.step();
        // Built after the step from the simulator's current state, so the fresh merge sees the
        // same generators, mappings and aggregations that the step used.
        const kelvara::sim::ObservationInputs in{sim.generators, sim.observable_mapping, sim.aggregations,
                                                 sim.shared_state, sim.time};
        auto fresh = kelvara::sim::collect_all_observables(in, block);
        if (run[block].error_values) {
            ASSERT_FALSE(step);
            ASSERT_FALSE(fresh);
            // The incremental path and the fresh merge must report the conflict with the same
            // message.
            EXPECT_EQ(step.error().message(), fresh.error().message());
            EXPECT_EQ(step.error().message(), "metric " + field(sim, "alice.pool.current_time").debug() +
                                                  " is defined twice with values " + *run[block].error_values);
            continue;
        }
        ASSERT_TRUE(step) << step.error().chain();
        ASSERT_TRUE(*step);
        ASSERT_TRUE(fresh) << fresh.error().chain();
        // With interval 1, each step returns the observation of exactly the block the loop is on.
        EXPECT_EQ((*step)->block, block);
        EXPECT_EQ(listed((*step)->observables), listed(fresh->observables));
    }
}

// The source fails the first time it is asked for block `failing` and succeeds afterwards.
// Retrying the step must then observe that block, so the full run still lists blocks 0, 1 and 2
// once each.
TEST_F(SimulatorObservation, ASourceFailingOnceFailsItsBlocksObservationAndIsAskedOncePerStep) {
    // Observing everything at blocks 1 and 2 follows the plan the block before made: a source that
    // fails there fails the step as at block 0 (no plan yet), asked once, and the next step observes
    // the block again.
    for (const std::uint64_t failing : {0u, 1u, 2u}) {
        SCOPED_TRACE(failing);
        SimulatorBuilder b = two_actors(blocks(0, 2));
        Script script = pool_publisher("pool", true, {});
        // The flag is shared with the lambda, so the failure happens once even if the script is
        // copied. std::exchange returns false only on the first call for that block.
        auto failed = std::make_shared<bool>(false);
        script.values = [failing, failed](std::uint64_t block) -> std::expected<Values, DynError> {
            if (block == failing && !std::exchange(*failed, true)) return std::unexpected(DynError("refused once"));
            return Values{{"alice.pool.current_time", dec(std::to_string(block))}};
        };
        // Taken before the script is moved into the generator, so the test can still read the
        // recorded calls.
        const std::shared_ptr<Calls> calls = script.calls;
        b.add_generator(std::make_unique<TestGenerator>(std::move(script)));
        Simulator sim = build(std::move(b));
        std::vector<std::uint64_t> observed;
        // Blocks before `failing` step normally. The step at `failing` must return the source's
        // own error message.
        for (std::uint64_t block = 0; block <= failing; ++block) {
            // Cleared before each step so observe_blocks records only the calls made in this step.
            calls->observe_blocks.clear();
            auto step = sim.step();
            if (block < failing) {
                ASSERT_TRUE(step && *step) << (step ? "the end" : step.error().chain());
                observed.push_back((*step)->block);
                continue;
            }
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error().message(), "refused once");
            // The failing source is asked exactly once for its block within the failed step, not
            // retried inside it.
            EXPECT_EQ(calls->observe_blocks, std::vector<std::uint64_t>{block});
        }
        // Runs until an error or the end. The retried block appears here, so observed ends as 0,
        // 1, 2.
        for (auto step = sim.step(); step && *step; step = sim.step()) observed.push_back((*step)->block);
        EXPECT_EQ(observed, (std::vector<std::uint64_t>{0, 1, 2}));
    }
}

// With collect-all off and interval 2 over blocks 0..3, observations happen at blocks 0 and 2, and
// they contain only what the consumer wants.
TEST_F(SimulatorObservation, ConsumersGetWhatTheyWantAtTheBlockBefore) {
    SimulatorBuilder b = market_builder(blocks(0, 3));
    ASSERT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}})));
    Script consumer;
    consumer.id = "consumer";
    consumer.wants = std::vector<std::string>{"alice.all.total_holding"};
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
        // The wanted total_holding brings its only source, net_position. Alice holds just 100
        // USDC, so both values are 100.
        ASSERT_EQ(o.observables.size(), 2u);  // the wanted aggregation and its one source
        EXPECT_EQ(o.observables.at(holding), dec("100"));
        EXPECT_EQ(o.observables.at(net), dec("100"));
    }
    EXPECT_EQ(observations[1].block, 2u);
    // The generator's next is called at every block, observed or not.
    ASSERT_EQ(calls->next_blocks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Block 0 is handed block 0's point, and block b > 0 is handed the point of block b − 1.
    const std::vector<std::uint64_t> labelled = {0, 0, 1, 2};  // block 0 reads block 0, others the block before
    for (std::size_t i = 0; i < labelled.size(); ++i) {
        const auto& series = calls->observed[i].series;
        ASSERT_EQ(series.size(), 2u);
        ASSERT_EQ(series.at(holding).size(), 1u);
        EXPECT_EQ(series.at(holding)[0].block, labelled[i]);
    }
}

// A consumer whose wanted metrics follow a table by block; it records what it is handed.
class ShiftingConsumer final : public kelvara::sim::TxGenerator, public kelvara::sim::ObservableConsumer {
public:
    using Wants = std::map<std::uint64_t, std::vector<std::string>>;
    // seen is shared, so clones made through clone_box record into the same map the test reads.
    ShiftingConsumer(Wants wants, std::shared_ptr<std::map<std::uint64_t, kelvara::sim::ObserverOutputs>> seen)
        : wants_(std::move(wants)), seen_(std::move(seen)) {}

    // The copy shares seen_ but owns its own copy of the wants table.
    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<ShiftingConsumer>(*this); }
    const ObservableConsumer* as_observable_consumer() const override { return this; }
    ObservableConsumer* as_observable_consumer_mut() override { return this; }
    std::string debug_text() const override { return "ShiftingConsumer"; }
    Value to_value() const override { return Value::map(); }
    std::string_view registered_name() const override { return "ShiftingConsumer"; }
    const SharedText& id() const override { return id_; }
    // Records what it is handed at each block, overwriting any earlier record for that block. It
    // never requests transactions.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        kelvara::sim::SimulationClock clock, kelvara::sim::SharedState&, std::span<const TxRequest>,
        const kelvara::sim::ObserverOutputs& observed) override {
        (*seen_)[clock.current_block()] = observed;
        return WithNextBlock<std::vector<TxRequest>>{};
    }

    // Has nothing to prepare, so initialization always succeeds.
    std::expected<void, DynError> initialize(const kelvara::fields::MetricRegistry&,
                                             const kelvara::instant::Instant&) override {
        return {};
    }
    // wants_.at throws std::out_of_range for a block missing from the table, so every table must
    // cover each block the run consumes.
    std::expected<WithNextBlock<kelvara::sim::FieldSet>, DynError> consume(
        const kelvara::fields::MetricRegistry& registry, kelvara::sim::SimulationClock clock) const override {
        WithNextBlock<kelvara::sim::FieldSet> out;
        for (const std::string& text : wants_.at(clock.current_block())) {
            auto field = registry.registry.parse_field(text);
            // A name the registry cannot parse ends the consume pass with that parse error.
            if (!field) return std::unexpected(field.error().to_dyn_error());
            out.now.insert(*field);
        }
        // Asks to be consulted again at the very next block, so its wants can change block by
        // block.
        out.next_block = NextBlock::after(clock.current_block());
        return out;
    }

private:
    Wants wants_;
    // Keyed by the block passed to next. A later call for the same block replaces the entry.
    std::shared_ptr<std::map<std::uint64_t, kelvara::sim::ObserverOutputs>> seen_;
    // Fixed id returned by id() for every clone.
    SharedText id_{"shifting"};
};

// Two publishers "p" and "q" whose values follow the block (alice's p value feeds her total
// holding; q reports nothing at k = 2, 5, ...), alice with 100 USDC, and a consumer wanting `wants` by block; interval 2, only the
// wanted metrics observed.
struct ShiftingRun {
    // The simulator is ready to step, and seen is the map the consumer fills as blocks run.
    Simulator sim;
    std::shared_ptr<std::map<std::uint64_t, kelvara::sim::ObserverOutputs>> seen;
};

// Worked values at block k: p.current_time is k + 1, p.last_update is 100 + k,
// alice.p.current_time is 1000 + k, and q.current_time is 7k. At k = 3 that gives 4, 103, 1003 and
// 21.
ShiftingRun shifting_run(std::uint64_t stop, ShiftingConsumer::Wants wants) {
    SimulatorBuilder b = market_builder(blocks(0, stop));
    EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}})));
    Script p;
    p.id = "p";
    p.protocol = "p";
    p.protocol_ids = {"p"};
    // Only alice's p value feeds her total_holding; the unprefixed p metrics feed no aggregation.
    p.outputs = {"*.p.current_time -> *.all.total_holding"};
    p.values = [](std::uint64_t k) -> std::expected<Values, DynError> {
        return Values{{"p.current_time", Decimal::from_u64(k + 1)},
                      {"p.last_update", Decimal::from_u64(100 + k)},
                      {"alice.p.current_time", Decimal::from_u64(1000 + k)}};
    };
    Script q;
    q.id = "q";
    q.protocol = "q";
    q.protocol_ids = {"q"};
    q.under_requested_names = true;
    q.values = [](std::uint64_t k) -> std::expected<Values, DynError> {
        // At k = 2, 5, 8 q returns an empty set, so the metric is absent at those blocks rather
        // than NaN.
        if (k % 3 == 2) return Values{};  // q has no value at every third block
        return Values{{"q.current_time", Decimal::from_u64(7 * k)}};
    };
    b.add_generator(std::make_unique<TestGenerator>(std::move(p)));
    b.add_generator(std::make_unique<TestGenerator>(std::move(q)));
    auto seen = std::make_shared<std::map<std::uint64_t, kelvara::sim::ObserverOutputs>>();
    // Added after p and q, so it is the third generator.
    b.add_generator(std::make_unique<ShiftingConsumer>(std::move(wants), seen));
    b.set_collect_all_observables(false);
    b.set_observe_all_interval(2);
    return ShiftingRun{build(std::move(b)), seen};
}

// The value of a metric of the shifting run at block k, worked out from the publishers' rules.
Decimal shifting_value(std::string_view metric, std::uint64_t k) {
    // Must stay in step with the lambdas in shifting_run. total_holding is net_position 100 plus
    // alice.p.current_time, so it is 1103 at k = 3.
    if (metric == "p.current_time") return Decimal::from_u64(k + 1);
    if (metric == "p.last_update") return Decimal::from_u64(100 + k);
    if (metric == "alice.p.current_time") return Decimal::from_u64(1000 + k);
    if (metric == "q.current_time") return Decimal::from_u64(7 * k);
    if (metric == "alice.all.net_position") return Decimal::from_u64(100);
    if (metric == "alice.all.total_holding") return Decimal::from_u64(100 + 1000 + k);
    // An unknown metric fails the test but returns NaN so the remaining checks still run.
    ADD_FAILURE() << "no rule for " << metric;
    return Decimal::nan();
}

// The metrics whose values a wish for `wanted` collects at block k: the aggregation brings its
// inputs; q's value is missing at every third block.
std::vector<std::string> with_inputs(const std::vector<std::string>& wanted, std::uint64_t k) {
    // The output is only used for its size and membership, never for its order.
    std::vector<std::string> out;
    for (const std::string& text : wanted) {
        // q is dropped at k = 2, 5, 8. For example, {"q.current_time", "p.current_time"} at k = 2
        // leaves only p.current_time.
        if (text != "q.current_time" || k % 3 != 2) out.push_back(text);
    }
    // total_holding brings its two inputs, alice.all.net_position and alice.p.current_time, even
    // when they are not wanted themselves.
    if (std::find(wanted.begin(), wanted.end(), "alice.all.total_holding") != wanted.end()) {
        out.push_back("alice.all.net_position");
        out.push_back("alice.p.current_time");
    }
    return out;
}

TEST_F(SimulatorObservation, WhatTheGeneratorsReceiveFollowsTheConsumersBlockByBlock) {
    const ShiftingConsumer::Wants wants = {
        {0, {"p.current_time", "q.current_time"}},
        {1, {"p.current_time", "q.current_time"}},                             // the same
        {2, {"q.current_time", "p.current_time"}},                             // the same, told otherwise
        {3, {"p.last_update"}},                                                // fewer, another one
        {4, {"alice.all.total_holding"}},                                      // an aggregation and its inputs
        {5, {}},                                                               // nothing
        {6, {"p.current_time", "alice.all.total_holding", "q.current_time"}},  // more
        {7, {"p.current_time", "alice.all.total_holding", "q.current_time"}},
        {8, {"p.current_time", "alice.all.total_holding", "q.current_time"}},
        {9, {"p.current_time", "alice.all.total_holding", "q.current_time"}},   // q's value missing (k = 8)
        {10, {"p.current_time", "alice.all.total_holding", "q.current_time"}},  // and back
    };
    // Blocks 0 through 10. The consumer is consulted at each one and the observation interval is
    // 2.
    ShiftingRun run = shifting_run(10, wants);
    const auto observations = run_to_end(run.sim);

    for (const auto& [b, texts] : wants) {
        SCOPED_TRACE(b);
        // What block b is handed is read at block b − 1; block 0 reads itself.
        const std::uint64_t k = b == 0 ? 0 : b - 1;
        ASSERT_TRUE(run.seen->contains(b));
        const auto& series = run.seen->at(b).series;
        // For example, b = 4 reads k = 3 and wants total_holding, so 3 metrics arrive: 1103, 100
        // and 1003. At b = 9, k = 8 and q is missing, so 4 arrive.
        const std::vector<std::string> expected = with_inputs(texts, k);
        EXPECT_EQ(series.size(), expected.size());
        for (const std::string& text : expected) {
            SCOPED_TRACE(text);
            auto it = series.find(field(run.sim, text));
            ASSERT_NE(it, series.end());
            ASSERT_EQ(it->second.size(), 1u);
            // Each series carries exactly one point, from block k.
            EXPECT_EQ(it->second[0].block, k);
            EXPECT_EQ(it->second[0].value, shifting_value(text, k)) << it->second[0].value.to_string();
        }
    }

    // Interval 2 over blocks 0..10 observes blocks 0, 2, 4, 6, 8 and 10.
    ASSERT_EQ(observations.size(), 6u);
    for (const auto& o : observations) {
        SCOPED_TRACE(o.block);
        // An observation at block n uses the wants consulted at n with values of n itself. At
        // block 8, q is missing (8 mod 3 = 2), so 4 metrics remain of 3 wanted plus 2 inputs.
        const std::vector<std::string> expected = with_inputs(wants.at(o.block), o.block);
        EXPECT_EQ(o.observables.size(), expected.size());
        for (const std::string& text : expected) {
            SCOPED_TRACE(text);
            auto it = o.observables.find(field(run.sim, text));
            ASSERT_NE(it, o.observables.end());
            EXPECT_EQ(it->second, shifting_value(text, o.block)) << it->second.to_string();
        }
    }
}

TEST_F(SimulatorObservation, AnObservationListsItsValuesInTheOrderOfAFreshCollection) {
    // The observation of a block comes from fields kept across blocks; the same metrics collected
    // from scratch (consumers asked, aggregation inputs added, grouped) iterate in the same order.
    const std::vector<std::string> all = {"p.current_time", "alice.all.total_holding", "q.current_time",
                                          "p.last_update"};
    ShiftingConsumer::Wants wants;
    // Every block wants all four metrics except block 3, which wants only q.
    for (std::uint64_t b = 0; b <= 4; ++b) wants[b] = b == 3 ? std::vector<std::string>{"q.current_time"} : all;
    ShiftingRun run = shifting_run(4, wants);
    // Each step runs to the next observed block, and with interval 2 those are 0, 2 and 4.
    for (std::uint64_t block : {0, 2, 4}) {
        SCOPED_TRACE(block);
        auto step = run.sim.step();
        ASSERT_TRUE(step && *step);
        const kelvara::sim::ObservationInputs in{run.sim.generators, run.sim.observable_mapping,
                                                 run.sim.aggregations, run.sim.shared_state, run.sim.time};
        // Rebuilds the wanted set from scratch: the consumers are asked at this block, the
        // aggregation inputs are added, and the fields are grouped by protocol before collecting.
        auto wanted = kelvara::sim::consumer_pass(in, kelvara::sim::SimulationClock(run.sim.time, block));
        ASSERT_TRUE(wanted);
        kelvara::sim::add_aggregation_inputs(run.sim.aggregations, wanted->now);
        auto fresh = kelvara::sim::collect_observed_values(in, kelvara::sim::group_fields_by_protocol(wanted->now), block);
        ASSERT_TRUE(fresh);
        std::vector<std::pair<std::string, std::string>> got, expected;
        for (const auto& [f, v] : (*step)->observables) got.emplace_back(f.debug(), v.to_string());
        for (const auto& [f, v] : fresh->observables) expected.emplace_back(f.debug(), v.to_string());
        // Compares text pairs in iteration order, so a different ordering fails even with equal
        // contents.
        EXPECT_EQ(got, expected);
        // At blocks 0 and 4 all 4 metrics plus 2 inputs give 6. At block 2, q is missing, which
        // leaves 5.
        EXPECT_EQ(got.size(), with_inputs(all, block).size());
    }
}

TEST_F(SimulatorObservation, ChangedAggregationsAndSourcesTakeEffectAtTheNextBlock) {
    ShiftingConsumer::Wants wants;
    for (std::uint64_t b = 0; b <= 3; ++b) wants[b] = {"alice.all.total_holding", "q.current_time"};
    ShiftingRun run = shifting_run(3, wants);
    // The consumer's view of total_holding at block b, read from block b − 1 (block 0 reads block
    // 0).
    auto holding_at = [&](std::uint64_t b) { return run.seen->at(b).series.at(field(run.sim, "alice.all.total_holding")); };
    // At block 0 with k = 0: 100 + 1000 = 1100.
    ASSERT_TRUE(run.sim.step());  // block 0 (observed)
    EXPECT_EQ(holding_at(0)[0].value, dec("1100"));

    // q's value joins the total holding: 100 + 1000 + k + 7k, at k = 1 for block 2.
    auto* rule = run.sim.aggregations.find(field(run.sim, "alice.all.total_holding"));
    ASSERT_NE(rule, nullptr);
    ASSERT_TRUE(rule->add_source(field(run.sim, "q.current_time")));
    // One step runs until the next observation, so it covers blocks 1 and 2. Block 2 reads k = 1:
    // 100 + 1001 + 7 = 1108.
    ASSERT_TRUE(run.sim.step());  // blocks 1 and 2
    EXPECT_EQ(holding_at(2)[0].value, dec("1108"));
    EXPECT_EQ(run.seen->at(2).series.at(field(run.sim, "q.current_time"))[0].value, dec("7"));

    // Nobody answers for q any more: its value is missing and the sum NaN.
    auto* sources = run.sim.observable_mapping.find(pid("q"));
    ASSERT_NE(sources, nullptr);
    // Emptying the source list for protocol q leaves nothing to ask. q is then absent from what
    // the consumer gets, and the sum that includes it becomes NaN.
    sources->clear();
    ASSERT_TRUE(run.sim.step());  // block 3
    const auto& series = run.seen->at(3).series;
    EXPECT_FALSE(series.contains(field(run.sim, "q.current_time")));
    EXPECT_TRUE(holding_at(3)[0].value.is_nan());
}

// The ledger protocol and a plain script expose nothing to observe. Asking them fails with a named
// error, while the base field source answers with an empty result.
TEST_F(SimulatorObservation, SourcesWithoutAnObservableSideFail) {
    SimulatorBuilder b = market_builder(blocks(0, 0));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    Script plain;
    plain.id = "plain";
    b.add_generator(std::make_unique<TestGenerator>(std::move(plain)));
    Simulator sim = build(std::move(b));
    // An empty field set is enough; each failure is decided by the kind of source, not by the
    // fields asked for.
    const kelvara::sim::FieldSet fields;
    const kelvara::sim::ObservationInputs in{sim.generators, sim.observable_mapping, sim.aggregations,
                                             sim.shared_state, sim.time};
    const kelvara::sim::SimulationClock clock(sim.time, 0);
    using kelvara::fields::ObservableSource;
    // Index 0 is the plain script, the first generator added to this builder.
    auto generator = kelvara::sim::observe_source(in, ObservableSource::generator(0), fields, clock);
    ASSERT_FALSE(generator);
    EXPECT_EQ(generator.error().message(), "Generator plain is not an observable");
    auto protocol = kelvara::sim::observe_source(in, ObservableSource::protocol(pid("ledger")), fields, clock);
    ASSERT_FALSE(protocol);
    EXPECT_EQ(protocol.error().message(), "Protocol ledger is not an observable");
    auto base = kelvara::sim::observe_source(in, ObservableSource::base_field(), fields, clock);
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->empty());
    // A generator index that names no generator throws InvariantViolation instead of returning an
    // error.
    EXPECT_THROW((void)kelvara::sim::observe_source(in, ObservableSource::generator(5), fields, clock),
                 kelvara::InvariantViolation);
}

// For block b the lookup reads the series' point at b − 1; at block 0 it reads block 0 itself.
TEST_F(SimulatorObservation, MetricHistoryLookup) {
    SimulatorBuilder b = market_builder(blocks(0, 0));
    ASSERT_TRUE(b.add_actor(actor("alice")));
    Simulator sim = build(std::move(b));
    const SimulationField net = field(sim, "alice.all.net_position");
    // The field's registered name, as it appears in the expected error messages.
    const std::string text = *sim.shared_state.registry.registry.field_to_string(net);
    // Points at blocks 4 and 6. Block 7 needs block 6, which exists with value 2. Block 9 needs
    // block 8, but the last point is at 6.
    const std::vector<kelvara::sim::ObservedPoint> series = {{4, dec("1")}, {6, dec("2")}};
    struct Case {
        std::string name;
        // A null pointer stands for a metric that has no series at all in the simulation.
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
        // A success is compared by its text and a failure by its error message, so one column
        // holds both outcomes.
        EXPECT_EQ(r ? r->to_string() : r.error().message(), c.outcome);
    }
}

}  // namespace
