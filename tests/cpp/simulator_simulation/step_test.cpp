// The step loop driven end to end with a ledger protocol and scripted generators: the block
// schedule, the execution order, undo and counting of failing requests, fees, the execution-cost
// hook, retries that never repeat or lose a block's work, and the end of every run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

// The highest block number; a run never processes it, and an open run that jumps there reports
// current block kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const EthAddr kAlice = kelvara::sim::address_from_text("alice");

// Every test starts log capture in SetUp so that log lines can be checked.
class SimulatorStep : public ::testing::Test {
protected:
    void SetUp() override {
        register_all();
        LogCapture::start();
    }
};

// Throws with the error chain, so helpers can return a Simulator directly and a failed build
// aborts the test.
Simulator build(SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// A builder with the ledger protocol, alice (100 USDC) and the given generators.
SimulatorBuilder ledger_builder(kelvara::sim::SimulationTime time, std::vector<Script> scripts,
                                std::uint64_t interval = 0) {
    // The default interval 0 turns off the periodic observation, so a step runs until the run
    // ends.
    SimulatorBuilder b = market_builder(std::move(time));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 100}})));
    for (auto& s : scripts) b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
    b.set_observe_all_interval(interval);
    return b;
}

TEST_F(SimulatorStep, BlockScheduleFollowsHintsAndObservationInterval) {
    struct Case {
        std::string name;
        std::uint64_t start;
        std::optional<std::uint64_t> stop;
        std::uint64_t interval;
        std::function<NextBlock(std::uint64_t)> hint;
        // For each step call, the block it observed, or none when the call found the run finished.
        std::vector<std::optional<std::uint64_t>> calls;  // observation block per call, none: finished
        std::vector<std::uint64_t> processed;
        std::uint64_t current_block_after;
    };
    const std::vector<Case> cases = {
        {"open run without observation ends in one call", 10, std::nullopt, 0,
         [](std::uint64_t) { return NextBlock::never(); }, {std::nullopt, std::nullopt}, {10}, kMax},
        {"every block observed up to the stop block", 10, 12, 1, [](std::uint64_t) { return NextBlock::never(); },
         {10, 11, 12, std::nullopt}, {10, 11, 12}, 13},
        {"a hint between observation blocks is processed", 100, std::nullopt, 5,
         [](std::uint64_t b) { return b == 100 ? NextBlock::block(102) : NextBlock::never(); }, {100, 105},
         {100, 102, 105}, 110},
        {"a hint equal to the block processes it again", 3, 4, 0,
         [count = std::make_shared<int>(0)](std::uint64_t) {
             // The shared counter survives copies of the lambda. Calls 1 to 5 ask for block 3
             // again and the sixth asks for 5, past stop 4, so block 3 runs six times.
             return ++*count < 6 ? NextBlock::block(3) : NextBlock::block(5);
         },
         {std::nullopt}, {3, 3, 3, 3, 3, 3}, 5},
        // The clock never goes back: a hint below the block being processed means the next block.
        {"a hint below the block means the next block", 0, 6, 0,
         [](std::uint64_t b) { return b == 3 ? NextBlock::block(1) : NextBlock::after(b); }, {std::nullopt},
         {0, 1, 2, 3, 4, 5, 6}, 7},
        {"a hint of block 0 at every block", 5, 8, 0, [](std::uint64_t) { return NextBlock::block(0); },
         {std::nullopt}, {5, 6, 7, 8}, 9},
        {"a hint below the block with observations", 10, 14, 2, [](std::uint64_t) { return NextBlock::block(2); },
         {10, 12, 14, std::nullopt}, {10, 11, 12, 13, 14}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.id = "g";
        auto hint = c.hint;
        // No requests; the case's hint alone decides the next block.
        s.next = [hint](std::uint64_t b) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
            return WithNextBlock<std::vector<TxRequest>>{{}, hint(b)};
        };
        // Kept before `s` is moved into the generator, so the record of processed blocks stays
        // readable afterwards.
        auto calls = s.calls;
        SimulatorBuilder b = market_builder(blocks(c.start, c.stop));
        b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        b.set_observe_all_interval(c.interval);
        Simulator sim = build(std::move(b));
        EXPECT_EQ(sim.current_block, c.start);
        for (const auto& expected : c.calls) {
            auto step = sim.step();
            ASSERT_TRUE(step) << step.error().chain();
            ASSERT_EQ(step->has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ((*step)->block, *expected);
                // The reported time is the clock's time for the observed block.
                EXPECT_EQ((*step)->time, sim.time.time_at(*expected));
            }
        }
        EXPECT_EQ(calls->next_blocks, c.processed);
        EXPECT_EQ(sim.current_block, c.current_block_after);
    }
}

// A generator that keeps asking for the block it is in is a fault: the block is processed at most
// kMaxRunsOfOneBlock times in a row, then the step fails naming who asks for it.
TEST_F(SimulatorStep, ABlockAskedForAgainAndAgainFailsTheStepNamingItsAskers) {
    constexpr std::uint64_t kBound = kelvara::sim::kMaxRunsOfOneBlock;
    using Hint = std::function<NextBlock(std::uint64_t)>;
    const Hint same = [](std::uint64_t b) { return NextBlock::block(b); };
    const Hint later = [](std::uint64_t b) { return NextBlock::after(b); };
    // Asks for block 3 until it has run there `times` times, then for block 4.
    const auto times_then_on = [](std::uint64_t times) -> Hint {
        return [times, count = std::make_shared<std::uint64_t>(0)](std::uint64_t b) {
            // The count starts at 1, so with `times` equal to the bound the same block is asked
            // for on calls 1 to bound-1 and the next block on call bound: bound runs of block 3,
            // then block 4.
            return ++*count < times ? NextBlock::block(b) : NextBlock::after(b);
        };
    };
    struct Asker {
        std::string id;
        Hint generator_hint;
        // An empty function means the generator has no consumer side.
        Hint consumer_hint;  // none: no consumer side
    };
    struct Case {
        std::string name;
        std::vector<Asker> generators;
        std::uint64_t interval;
        std::string error;  // empty: the run ends at its stop block
    };
    const std::vector<Case> cases = {
        {"one generator", {{"stuck", same, {}}, {"fine", later, {}}}, 0,
         "Block 3 was processed 1000 times in a row: generator \"stuck\" keeps asking for the block it is in"},
        {"two generators", {{"b", same, {}}, {"a", same, {}}}, 0,
         "Block 3 was processed 1000 times in a row: generators \"a\", \"b\" keep asking for the block it is in"},
        {"a consumer", {{"consumer", later, same}}, 0,
         "Block 3 was processed 1000 times in a row: generator \"consumer\" keeps asking for the block it is in"},
        {"observed every time", {{"stuck", same, {}}}, 1,
         "Block 3 was processed 1000 times in a row: generator \"stuck\" keeps asking for the block it is in"},
        {"up to the bound is allowed", {{"patient", times_then_on(kBound), {}}}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorBuilder b = market_builder(blocks(3, 4));
        std::vector<std::shared_ptr<Calls>> calls;
        for (const Asker& a : c.generators) {
            Script s;
            s.id = a.id;
            s.next = [hint = a.generator_hint](std::uint64_t block)
                -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
                return WithNextBlock<std::vector<TxRequest>>{{}, hint(block)};
            };
            if (a.consumer_hint) {
                // An empty list of wants gives the generator a consumer side, whose hint also
                // takes part in the schedule.
                s.wants = std::vector<std::string>{};
                s.consumer_hint = a.consumer_hint;
            }
            calls.push_back(s.calls);
            b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        }
        b.set_observe_all_interval(c.interval);
        Simulator sim = build(std::move(b));
        std::uint64_t observations = 0;
        std::optional<std::string> failure;
        // The guard keeps a scheduler that never fails nor ends from hanging the test.
        for (std::uint64_t call = 0; call < 2 * kBound + 10; ++call) {
            auto step = sim.step();
            if (!step) {
                failure = step.error().chain();
                break;
            }
            // An empty result means the run ended.
            if (!*step) break;
            ++observations;
        }
        if (c.error.empty()) {
            EXPECT_FALSE(failure) << *failure;
            EXPECT_EQ(calls[0]->next_blocks.size(), kBound + 1);  // block 3 a thousand times, then 4
            EXPECT_EQ(sim.current_block, 5u);
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, c.error);
        // Exactly the bound of runs of block 3 is recorded, and the block is not advanced.
        EXPECT_EQ(calls[0]->next_blocks.size(), kBound);
        EXPECT_EQ(sim.current_block, 3u);
        // With interval 1 each run before the failing one returns an observation, bound-1 in all;
        // with 0 none do.
        EXPECT_EQ(observations, c.interval == 0 ? 0 : kBound - 1);
        // Still stuck: a retry fails again without running the generators once more.
        auto again = sim.step();
        ASSERT_FALSE(again);
        // The count is unchanged, so the retry failed before calling any generator.
        EXPECT_EQ(calls[0]->next_blocks.size(), kBound);
    }
}

TEST_F(SimulatorStep, OrderKeyIsTheIeeeTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Ascending.
    const std::vector<double> ascending = {-nan, -inf, -1e300, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        // Strictly increasing keys, so neighbours never tie.
        EXPECT_LT(kelvara::sim::tx_order_key(ascending[i]), kelvara::sim::tx_order_key(ascending[i + 1])) << i;
    }
}

TEST_F(SimulatorStep, RequestsRunInOrderThenGenerationOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Gen {
        std::string id;
        std::vector<std::pair<double, std::int64_t>> requests;  // (order, value)
    };
    struct Case {
        std::string name;
        std::vector<Gen> generators;  // in list order
        std::vector<std::int64_t> executed;
    };
    std::vector<std::pair<double, std::int64_t>> equal_orders;
    std::vector<std::int64_t> equal_values;
    for (std::int64_t v = 0; v < 30; ++v) {
        equal_orders.emplace_back(2.0, v);
        equal_values.push_back(v);
    }
    const std::vector<Case> cases = {
        {"order first, then generation order, generators by id",
         {{"b", {{1.0, 21}, {0.5, 20}}}, {"a", {{1.0, 11}, {0.5, 10}}}},
         {10, 20, 11, 21}},
        {"IEEE total order",
         {{"g", {{nan, 1}, {inf, 2}, {-nan, 3}, {1.0, 4}, {0.0, 5}, {-0.0, 6}, {-inf, 7}, {-1.0, 8}}}},
         {3, 7, 8, 6, 5, 4, 2, 1}},
        {"thirty equal orders keep generation order", {{"g", equal_orders}}, equal_values},
        {"each generator's requests in order, not all of them together",
         {{"a", {{0.0, 1}, {2.0, 3}}}, {"b", {{1.0, 2}, {2.0, 4}}}},
         {1, 2, 3, 4}},
        {"ids compare as bytes, a prefix first; equal ids keep list order",
         {{"ab", {{0.0, 3}}}, {"a", {{0.0, 1}}}, {"a", {{0.0, 2}}}, {"B", {{0.0, 0}}}},
         {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Script> scripts;
        for (const auto& g : c.generators) {
            Script s;
            s.id = g.id;
            auto requests = g.requests;
            s.next = every_block([requests](std::uint64_t) {
                std::vector<TxRequest> out;
                for (auto [order, value] : requests) out.push_back(ledger_request("ledger", kAlice, order, value));
                return out;
            });
            scripts.push_back(std::move(s));
        }
        // A single block, so each generator's list runs exactly once.
        Simulator sim = build(ledger_builder(blocks(1, 1), std::move(scripts)));
        run_to_end(sim);
        EXPECT_EQ(ledger(sim).values(), c.executed);
    }
}

TEST_F(SimulatorStep, FailingRequestsAreUndoneExactlyAndCounted) {
    auto make = [](std::vector<std::pair<std::int64_t, bool>> requests) {
        Script s;
        s.next = every_block([requests](std::uint64_t b) {
            std::vector<TxRequest> out;
            // Requests only at block 5; block 6 runs empty.
            if (b == 5) {
                for (auto [value, fail] : requests) out.push_back(ledger_request("ledger", kAlice, 0.0, value, fail));
            }
            return out;
        });
        return build(ledger_builder(blocks(5, 6), {std::move(s)}));
    };
    // The failing requests carry values 2 and 4; the comparison run holds only the successes 1 and
    // 3.
    Simulator with_failures = make({{1, false}, {2, true}, {3, false}, {4, true}});
    Simulator successes_only = make({{1, false}, {3, false}});
    LogCapture::start();
    run_to_end(with_failures);
    // One INFO per block counts all the skipped requests together.
    EXPECT_EQ(LogCapture::messages("INFO", "simulator::simulator"),
              std::vector<std::string>{"2 transaction(s) skipped at block 5 (state divergence)"});
    const auto warnings = LogCapture::messages("WARN", "simulator::simulator");
    // One WARN per failing request.
    ASSERT_EQ(warnings.size(), 2u);
    // The WARN names the actor whose wallet sent the request before the error's address.
    EXPECT_EQ(warnings[0],
              "Actor alice: Skipping transaction from " + kAlice.checksummed() + "@ledger (state divergence): refused");
    run_to_end(successes_only);

    EXPECT_EQ(ledger(with_failures).values(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(ledger(with_failures), ledger(successes_only));
    EXPECT_EQ(with_failures.shared_state.address_book, successes_only.shared_state.address_book);
    // 100000004 is 100 USDC in raw units plus the executed values 1 and 3.
    EXPECT_EQ(with_failures.shared_state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner(),
              dec("100000004"));
}

// Random sequences of requests over several blocks, some failing: the state equals that of the
// same run given only the succeeding requests.
TEST_F(SimulatorStep, FailuresLeaveTheStateOfTheSucceedingRequestsAlone) {
    // A fixed seed keeps the generated plans the same on every run.
    std::mt19937_64 random(20240611);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        struct Planned {
            std::uint64_t block;
            double order;
            std::int64_t value;
            bool fail;
        };
        std::vector<Planned> plan;
        // Up to 24 requests.
        const int count = static_cast<int>(random() % 25);
        for (int i = 0; i < count; ++i) {
            // Block 0 to 3, order from -2 to 2 (ties are common), value 0 to 999, and failure when
            // the draw is divisible by 3.
            plan.push_back({random() % 4, static_cast<double>(random() % 5) - 2.0,
                            static_cast<std::int64_t>(random() % 1000), random() % 3 == 0});
        }
        auto run = [](std::vector<Planned> requests) {
            Script s;
            s.next = every_block([requests](std::uint64_t b) {
                std::vector<TxRequest> out;
                for (const auto& p : requests) {
                    if (p.block == b) out.push_back(ledger_request("ledger", kAlice, p.order, p.value, p.fail));
                }
                return out;
            });
            Simulator sim = build(ledger_builder(blocks(0, 3), {std::move(s)}));
            run_to_end(sim);
            return sim;
        };
        // The succeeding requests in plan order, so ties among them keep the same generation order
        // in both runs.
        std::vector<Planned> succeeding;
        std::int64_t sum = 0;
        for (const auto& p : plan) {
            if (p.fail) continue;
            succeeding.push_back(p);
            sum += p.value;
        }
        const Simulator all = run(plan);
        const Simulator only = run(succeeding);
        EXPECT_EQ(ledger(all), ledger(only));
        // The ledger's count must equal the sum of the succeeding values.
        EXPECT_EQ(ledger(all).count, sum);
        EXPECT_EQ(all.shared_state.address_book, only.shared_state.address_book);
    }
}

TEST_F(SimulatorStep, FeesArePaidOnlyForSucceedingRequests) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        kelvara::sim::Fee fee;
        bool fail;
        std::string usdc_after;  // raw units
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"a positive fee is withdrawn", {sym("USDC"), 0.5}, false, "99500000", 0},
        {"a zero fee is owed nothing", {sym("USDC"), 0.0}, false, "100000000", 0},
        {"a negative fee is owed nothing", {sym("USDC"), -1.0}, false, "100000000", 0},
        {"a failing request pays nothing", {sym("USDC"), 0.5}, true, "100000000", 1},
        {"a fee beyond the balance is reported", {sym("USDC"), 1000.0}, false, "100000000", 1},
        {"a fee in a token the wallet does not know is reported", {sym("WBTC"), 1.0}, false, "100000000", 1},
        {"a NaN fee is reported", {sym("USDC"), nan}, false, "100000000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        const bool fail = c.fail;
        s.next = every_block([fail](std::uint64_t) {
            std::vector<TxRequest> out;
            // Value 0, so executing the request leaves the balance alone and only a fee can change
            // it.
            out.push_back(ledger_request("ledger", kAlice, 0.0, 0, fail));
            return out;
        });
        SimulatorBuilder b = ledger_builder(blocks(0, 0), {std::move(s)});
        b.set_fee_model(pid("ledger"), std::make_unique<FixedFees>(std::vector<kelvara::sim::Fee>{c.fee}));
        Simulator sim = build(std::move(b));
        LogCapture::start();
        run_to_end(sim);
        EXPECT_EQ(sim.shared_state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner(),
                  dec(c.usdc_after));
        EXPECT_EQ(LogCapture::messages("WARN", "simulator::simulator").size(), c.warnings);
    }
}

TEST_F(SimulatorStep, ExecutionCostHookDrawsFromTheSimulatorsGenerator) {
    Script s;
    s.next = every_block([](std::uint64_t) {
        std::vector<TxRequest> out;
        // Values 1 and 0 alternate; only the two requests of value 1 take a draw in each block.
        for (std::int64_t v : {1, 0, 1}) out.push_back(ledger_request("ledger", kAlice, 0.0, v));
        return out;
    });
    SimulatorBuilder b = ledger_builder(blocks(0, 1), {std::move(s)});
    b.with_rng_seed(7);
    b.set_execution_cost(pid("ledger"), kelvara::sim::ExecutionCostModel(std::make_unique<DrawEstimator>(),
                                                                         std::make_unique<ValueTransformer>()));
    Simulator sim = build(std::move(b));
    run_to_end(sim);
    // A generator seeded like the simulator's, for replaying the draws the hook should make.
    auto reference = kelvara::random::Pcg64::from_seed(7);
    std::vector<std::int64_t> expected;
    for (int block = 0; block < 2; ++block) {
        // The expected value is the draw modulo 1000, taken in request order.
        expected.push_back(static_cast<std::int64_t>(reference.next_u64() % 1000));
        expected.push_back(0);  // not a trade: unchanged, no draw
        expected.push_back(static_cast<std::int64_t>(reference.next_u64() % 1000));
    }
    EXPECT_EQ(ledger(sim).values(), expected);
    // Equal state shows the hook made exactly four draws over the two blocks and no others.
    EXPECT_EQ(sim.rng, reference);
}

TEST_F(SimulatorStep, GeneratorFailureLosesNoSubmittedRequest) {
    Script x;
    x.id = "x";
    auto x_calls = std::make_shared<int>(0);
    x.next = [x_calls](std::uint64_t b) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        // Only the first call fails; the retry yields value 20 at order 1.0.
        if (++*x_calls == 1) return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
        std::vector<TxRequest> out;
        out.push_back(ledger_request("ledger", kAlice, 1.0, 20));
        return WithNextBlock<std::vector<TxRequest>>{std::move(out), NextBlock::after(b)};
    };
    Script y;
    y.id = "y";
    y.next = every_block([](std::uint64_t) {
        std::vector<TxRequest> out;
        out.push_back(ledger_request("ledger", kAlice, 1.0, 10));
        return out;
    });
    auto y_calls = y.calls;
    SimulatorBuilder b = market_builder(blocks(0, 0));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    auto alice = b.add_actor(actor("alice", {{"USDC", 100}}));
    ASSERT_TRUE(alice);
    b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
    b.add_generator(std::make_unique<TestGenerator>(std::move(y)));
    b.set_observe_all_interval(0);
    Simulator sim = build(std::move(b));
    // Alice's request enters before the first step, so the failed attempt must keep it.
    alice->submit_tx(ledger_request("ledger", kAlice, 1.0, 30, false, "alice"));

    auto first = sim.step();
    ASSERT_FALSE(first);
    // A single failure is reported with its own message, not wrapped in a chain.
    EXPECT_EQ(first.error().message(), "Unknown actor: nobody");  // one failure: its own text
    EXPECT_TRUE(ledger(sim).values().empty());
    // The failed step executed nothing, yet it kept the requests already handed over.
    EXPECT_EQ(sim.mem_pool.tx.size(), 2u);  // alice's and y's, kept
    EXPECT_EQ(sim.current_block, 0u);

    auto second = sim.step();
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE(second->has_value());
    // "__core__" < "x" < "y": the kept requests first, then x's new one; each executed once.
    EXPECT_EQ(ledger(sim).values(), (std::vector<std::int64_t>{30, 10, 20}));
    // "x" was called once per attempt, while "y" ran only in the first attempt.
    EXPECT_EQ(*x_calls, 2);
    EXPECT_EQ(y_calls->next_blocks, std::vector<std::uint64_t>{0});
    // Every kept request ran, and the queue is empty.
    EXPECT_TRUE(sim.mem_pool.tx.empty());
}

// The requests kept from the failed attempt are sorted with the retry's new ones: a new request of a
// lower order runs first, ties keep the kept ones ahead.
TEST_F(SimulatorStep, KeptRequestsAreOrderedWithTheRetrysNewOnes) {
    for (const auto& [order, executed] : std::vector<std::pair<double, std::vector<std::int64_t>>>{
             {0.5, {20, 30, 10}}, {1.0, {30, 10, 20}}, {1.5, {30, 10, 20}}}) {
        SCOPED_TRACE(order);
        Script x;
        x.id = "x";
        auto x_calls = std::make_shared<int>(0);
        x.next = [x_calls, order = order](std::uint64_t b)
            -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
            // Fails the first attempt only, so the second step is the retry.
            if (++*x_calls == 1) return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
            std::vector<TxRequest> out;
            out.push_back(ledger_request("ledger", kAlice, order, 20));
            return WithNextBlock<std::vector<TxRequest>>{std::move(out), NextBlock::after(b)};
        };
        Script y;
        y.id = "y";
        y.next = every_block([](std::uint64_t) {
            std::vector<TxRequest> out;
            out.push_back(ledger_request("ledger", kAlice, 1.0, 10));
            return out;
        });
        SimulatorBuilder b = market_builder(blocks(0, 0));
        b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
        auto alice = b.add_actor(actor("alice", {{"USDC", 100}}));
        ASSERT_TRUE(alice);
        b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
        b.add_generator(std::make_unique<TestGenerator>(std::move(y)));
        b.set_observe_all_interval(0);
        Simulator sim = build(std::move(b));
        alice->submit_tx(ledger_request("ledger", kAlice, 1.0, 30, false, "alice"));
        // The first attempt fails after alice's 30 and y's 10 were queued.
        ASSERT_FALSE(sim.step());
        auto second = sim.step();
        ASSERT_TRUE(second) << second.error().chain();
        EXPECT_EQ(ledger(sim).values(), executed);
    }
}

TEST_F(SimulatorStep, RetriesDoNotStepPricesTwice) {
    auto price_after_run = [](bool fail_once) {
        Script s;
        auto calls = std::make_shared<int>(0);
        s.next = [fail_once, calls](
                     std::uint64_t b) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
            // `calls` only counts when `fail_once` is set, so the undisturbed run never fails.
            if (fail_once && ++*calls == 1) {
                return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
            }
            return WithNextBlock<std::vector<TxRequest>>{{}, NextBlock::after(b)};
        };
        SimulatorBuilder b = market_builder(blocks(0, 2), true);
        b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        b.set_observe_all_interval(0);
        Simulator sim = build(std::move(b));
        // The failed attempt has already stepped prices; the retry must not step them again.
        if (fail_once) {
            EXPECT_FALSE(sim.step());
        }
        run_to_end(sim);
        return *sim.shared_state.spot_oracle.get_spot(sym("WETH"), sym("USDC"), sim.time.spot_view(),
                                                      kelvara::types::BlockNumber{2});
    };
    const double undisturbed = price_after_run(false);
    EXPECT_NE(undisturbed, 2000.0);
    // A run with a failed first attempt must end at the same spot price as one without.
    EXPECT_EQ(price_after_run(true), undisturbed);
}

TEST_F(SimulatorStep, ObservationFailureRetriesOnlyTheObservation) {
    Script producer;
    producer.id = "producer";
    producer.next = every_block([](std::uint64_t) {
        std::vector<TxRequest> out;
        out.push_back(ledger_request("ledger", kAlice, 0.0, 5));
        return out;
    });
    auto producer_calls = producer.calls;
    Script observer;
    observer.id = "observer";
    auto observations = std::make_shared<int>(0);
    observer.values = [observations](std::uint64_t) -> std::expected<Values, DynError> {
        // The first observation fails; later ones return no values.
        if (++*observations == 1) return std::unexpected(DynError("not yet"));
        return Values{};
    };
    // Interval 1 observes block 0, so the observer runs inside the first step.
    SimulatorBuilder b = ledger_builder(blocks(0, 0), {std::move(producer), std::move(observer)}, 1);
    b.with_rng_seed(3);
    b.set_execution_cost(pid("ledger"), kelvara::sim::ExecutionCostModel(std::make_unique<DrawEstimator>(),
                                                                         std::make_unique<ValueTransformer>()));
    b.set_fee_model(pid("ledger"), std::make_unique<FixedFees>(std::vector<kelvara::sim::Fee>{{sym("USDC"), 1.0}}));
    Simulator sim = build(std::move(b));

    auto first = sim.step();
    // The failure comes after execution: the request ran, its fee was paid and the cost hook drew.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "not yet");
    const auto after_first = ledger(sim);
    const auto wallet_after_first = *sim.shared_state.address_book.get_wallet(kAlice);
    const auto rng_after_first = sim.rng;
    // One executed request, the producer's value 5.
    ASSERT_EQ(after_first.values().size(), 1u);

    auto second = sim.step();
    ASSERT_TRUE(second) << second.error().chain();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->block, 0u);
    // The ledger, the wallet and the rng are unchanged, so the retry ran only the observation and
    // did not execute, charge or draw again.
    EXPECT_EQ(ledger(sim), after_first);
    EXPECT_EQ(*sim.shared_state.address_book.get_wallet(kAlice), wallet_after_first);  // one fee, one deposit
    EXPECT_EQ(sim.rng, rng_after_first);
    EXPECT_EQ(producer_calls->next_blocks, std::vector<std::uint64_t>{0});

    auto third = sim.step();
    ASSERT_TRUE(third);
    // Blocks(0, 0) has only block 0, so the next call reports the end.
    EXPECT_FALSE(third->has_value());
}

TEST_F(SimulatorStep, EveryRunEndsAtTheLastBlockNumber) {
    // A stop at the highest block number is rejected when the time is created.
    EXPECT_FALSE(kelvara::sim::SimulationTime::create(0, kMax));
    struct Case {
        std::string name;
        std::uint64_t start;
        std::optional<std::uint64_t> stop;
        std::vector<std::uint64_t> processed;
    };
    const std::vector<Case> cases = {
        {"stop block just below the last", kMax - 3, kMax - 1, {kMax - 3, kMax - 2, kMax - 1}},
        {"open run near the last block", kMax - 2, std::nullopt, {kMax - 2, kMax - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;  // always asks for the next block (saturating)
        s.next = every_block([](std::uint64_t) { return std::vector<TxRequest>{}; });
        auto calls = s.calls;
        SimulatorBuilder b = market_builder(blocks(c.start, c.stop));
        b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
        b.set_observe_all_interval(1);
        Simulator sim = build(std::move(b));
        run_to_end(sim);
        EXPECT_EQ(calls->next_blocks, c.processed);
        // A finished run stays finished: further steps return no observation.
        auto again = sim.step();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());
    }
}

// A step asked to stop at block boundaries ends before the next block, which stays the current
// one; going on from there processes every block once and ends where a run without stops ends.
TEST_F(SimulatorStep, StopsAskedAtBlockBoundariesLeaveTheRunResumable) {
    struct StopEvery final : kelvara::sim::BlockBoundaryCheck {
        int every;
        int asked = 0;
        explicit StopEvery(int n) : every(n) {}
        // True on every n-th question, counted across the whole run.
        bool stop_here() override { return ++asked % every == 0; }
    };
    auto make = [](std::uint64_t interval) {
        Script s;
        s.next = every_block([](std::uint64_t b) {
            // Each block adds its number as a value; it fails on multiples of 4, so skips are
            // mixed in.
            return std::vector<TxRequest>{ledger_request("ledger", kAlice, 0.0, static_cast<std::int64_t>(b), b % 4 == 0)};
        });
        auto calls = s.calls;
        return std::pair{build(ledger_builder(blocks(10, 40), {std::move(s)}, interval)), calls};
    };
    // Without observation, with every block observed, and with a sparse interval.
    for (std::uint64_t interval : {0u, 1u, 7u}) {
        SCOPED_TRACE(interval);
        auto [plain, plain_calls] = make(interval);
        const auto plain_observations = run_to_end(plain);

        auto [stopped, calls] = make(interval);
        StopEvery check(3);
        std::vector<kelvara::sim::SingleStepObservables> observations;
        int stops = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            const std::uint64_t before = stopped.current_block;
            // The check is asked at block boundaries; an empty result is either a stop or the end
            // of the run.
            auto step = stopped.step(&check);
            ASSERT_TRUE(step) << step.error().chain();
            if (*step) {
                observations.push_back(std::move(**step));
                continue;
            }
            // The end of the run is told apart from a stop by the clock, not by the empty result.
            if (stopped.time.is_finished(stopped.current_block)) break;
            ++stops;
            // Stopped before a block that has not begun: nothing of it was done.
            EXPECT_EQ(calls->next_blocks.empty() ? 0 : calls->next_blocks.back() + 1, stopped.current_block);
            EXPECT_GE(stopped.current_block, before);
        }
        // Blocks 10 to 40 with a stop on every third question should give at least nine stops.
        EXPECT_GE(stops, 9);
        // Stopping and resuming processes the same blocks, in the same order, as a run without
        // stops.
        EXPECT_EQ(calls->next_blocks, plain_calls->next_blocks);
        EXPECT_EQ(ledger(stopped), ledger(plain));
        EXPECT_EQ(stopped.shared_state.address_book, plain.shared_state.address_book);
        ASSERT_EQ(observations.size(), plain_observations.size());
        for (std::size_t i = 0; i < observations.size(); ++i) {
            EXPECT_EQ(observations[i].block, plain_observations[i].block);
            // Observations match the plain run one by one, in block and content.
            EXPECT_EQ(observations[i].observables, plain_observations[i].observables);
        }
    }
}

}  // namespace
