// The simulator snapshot: written, read back and written again to the same text (a request whose
// order is NaN included), what reading rebuilds rather than restores, and the reading errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "record/json.hpp"
#include "simulator/random/forms.hpp"
#include "simulator_test_support.hpp"

namespace {

using namespace sim_test;
using kelvara::record::MapEntry;
using kelvara::sim::CoreObservables;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

// Address derived from the text "alice"; it is the sender of alice's requests and the key for her
// wallet lookups.
const EthAddr kAlice = kelvara::sim::address_from_text("alice");

// One of the system's own market generators as the engine sees it: its requests (source its id,
// sender its address) may act for others. It marks them itself too, as such a generator would.
class SystemGenerator final : public kelvara::sim::TxGenerator {
public:
    // The tag this generator's entry carries in a written snapshot (see the
    // `{"TestSystemGenerator":...}` text in the queued-requests test); SetUp adds `read` to the
    // registry under this name, so reading the tag finds the reader.
    static constexpr std::string_view kName = "TestSystemGenerator";

    SystemGenerator(std::string id, EthAddr sender) : id_(std::move(id)), sender_(sender) {}

    // Copies both members; the clone keeps the same id and sender, so it claims the same requests.
    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<SystemGenerator>(*this); }
    std::string debug_text() const override { return "SystemGenerator"; }
    // Writes exactly the two keys that `read` requires; renaming one side without the other makes
    // snapshot reading fail with a missing field.
    Value to_value() const override {
        Value out = Value::map();
        out.insert("id", Value::string(id_.str()));
        out.insert("sender", kelvara::types::to_value(sender_));
        return out;
    }
    std::string_view registered_name() const override { return kName; }
    const SharedText& id() const override { return id_; }
    // Every call yields one ledger request of value 5 at order 0.5, sent from `sender_` with this
    // generator's id as source and marked as a system request, then asks for the next block. That
    // value 5 is what the tests find in the ledger or in the queue.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        kelvara::sim::SimulationClock clock, kelvara::sim::SharedState&, std::span<const TxRequest>,
        const kelvara::sim::ObserverOutputs&) override {
        std::vector<TxRequest> now;
        now.push_back(ledger_request("ledger", sender_, 0.5, 5, false, id_.view()));
        now.back().system_origin = true;
        return WithNextBlock<std::vector<TxRequest>>{std::move(now), NextBlock::after(clock.current_block())};
    }
    // Both source and sender must match. In the queued-requests test, alice's request with source
    // "arb" has alice as sender, so it is not claimed and its mark is dropped.
    bool claims_system_request(const TxRequest& request) const override {
        return request.source.view() == id_.view() && request.sender == sender_;
    }

    // Both members are required; a missing one fails reading with an error naming "struct
    // TestSystemGenerator".
    static std::unique_ptr<TxGenerator> read(const Value& node) {
        std::string id;
        EthAddr sender;
        kelvara::record::RecordReader(node, "struct TestSystemGenerator").required("id", id).required("sender", sender).read();
        return std::make_unique<SystemGenerator>(std::move(id), sender);
    }

private:
    SharedText id_;
    EthAddr sender_;
};

// A payload holding an outside object (as a Python-backed payload does): clone_box shares it,
// clone_independent copies it.
class BoxPayload final : public kelvara::sim::TxRequestPayload {
public:
    // The box is held through a shared pointer, so copies can either share it or own a separate
    // one, and the copy test can tell which by comparing addresses.
    explicit BoxPayload(std::shared_ptr<int> box) : box(std::move(box)) {}
    std::shared_ptr<int> box;
    std::string debug_text() const override { return "BoxPayload"; }
    // Shares the same int: the clone's `box.get()` equals the original's.
    std::unique_ptr<TxRequestPayload> clone_box() const override { return std::make_unique<BoxPayload>(box); }
    std::unique_ptr<TxRequestPayload> clone_independent() const override {
        // Allocates a new int with the same value. The copy test expects this path, because the
        // copy's boxes must have addresses that differ from the original's.
        return std::make_unique<BoxPayload>(std::make_shared<int>(*box));
    }
    // Writes only the boxed integer.
    Value to_value() const override { return Value::integer(*box); }
    std::string_view registered_name() const override { return "TestBoxPayload"; }
};

class SimulatorSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        register_all();
        // A function-local static initialises once per process, so the reader is added to the
        // generator registry a single time even though SetUp runs before every test.
        static const bool registered = [] {
            kelvara::sim::generator_registry().add(std::string(SystemGenerator::kName), &SystemGenerator::read);
            return true;
        }();
        (void)registered;
    }
};

// A simulator that stopped in its generator phase ("x" always fails), so that its queue holds
// alice's two requests, one of them ordered NaN; with an observable protocol, aggregations and a
// fee model.
struct Fixture {
    // The simulator stopped inside block 3.
    Simulator sim;
    // The handle through which the builder's alice submits requests; it stays tied to this
    // simulator's actor, not to copies or read-back simulators.
    kelvara::sim::ActorHandle alice;
};

// Builds the simulator that several tests share and leaves it interrupted in block 3, with the rng
// moved off its seeded state.
Fixture interrupted() {
    SimulatorBuilder b = market_builder(blocks(3, 20));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger", true));
    // Alice holds USDC and WETH and requests a single observable, so her metrics end up with one
    // field.
    auto alice = b.add_actor(actor("alice", {{"USDC", 100}, {"WETH", 0.25}}, {"alice.all.net_position"}));
    EXPECT_TRUE(alice);
    Script x;
    x.id = "x";
    // Fails on every call, so each step stops in the generator phase before any request executes.
    x.next = [](std::uint64_t) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
    };
    b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
    // Every executed ledger request costs 1 USDC.
    b.set_fee_model(pid("ledger"), std::make_unique<FixedFees>(std::vector<kelvara::sim::Fee>{{sym("USDC"), 1.0}}));
    b.with_rng_seed(99);
    b.set_observe_all_interval(4);
    auto sim = std::move(b).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    // Order NaN, value 1. Under the total order, positive NaN sorts after every number, so this
    // request runs last.
    alice->submit_tx(ledger_request("ledger", kAlice, std::numeric_limits<double>::quiet_NaN(), 1, false, "alice"));
    // Order 1.0, value 2. It sorts ahead of the NaN request, so the executed values read {2, 1}.
    alice->submit_tx(ledger_request("ledger", kAlice, 1.0, 2, false, "alice"));
    // The step fails on "x", yet both handed-over requests stay in the queue.
    EXPECT_FALSE(sim->step());
    EXPECT_EQ(sim->mem_pool.tx.size(), 2u);
    (void)sim->rng.next_u64();  // a state other than the seeded one
    return Fixture{std::move(*sim), std::move(*alice)};
}

TEST_F(SimulatorSnapshot, WrittenReadAndWrittenAgainGivesTheSameText) {
    Fixture f = interrupted();
    auto text = f.sim.to_json();
    ASSERT_TRUE(text) << text.error().chain();
    // Writing begins with the top object's "inner" member, whose first members are the observation
    // interval and the collect flag, ahead of "time".
    EXPECT_TRUE(text->starts_with(R"({"inner":{"observe_all_interval":4,"collect_all_observables":true,"time":)"));
    auto read = Simulator::from_json(*text);
    ASSERT_TRUE(read) << read.error().message();
    auto again = read->to_json();
    ASSERT_TRUE(again);
    // Write, read, write must give identical text, including the NaN order that is written as
    // null.
    EXPECT_EQ(*again, *text);

    // The queue, with its NaN order (written as null).
    ASSERT_EQ(read->mem_pool.tx.size(), 2u);
    // The read-back queue is sorted by order: the 1.0 request comes first and the NaN one last.
    EXPECT_EQ(read->mem_pool.tx[0].order, 1.0);
    EXPECT_TRUE(std::isnan(read->mem_pool.tx[1].order));
    // The failed step did not advance the block.
    EXPECT_EQ(read->current_block, 3u);
    EXPECT_EQ(read->aggregations, f.sim.aggregations);
    EXPECT_EQ(read->observable_mapping, f.sim.observable_mapping);
    EXPECT_EQ(read->shared_state.address_book, f.sim.shared_state.address_book);
    // The generator continues where it was.
    EXPECT_EQ(read->rng, f.sim.rng);
    // Equal states mean both generators draw the same next value.
    EXPECT_EQ(read->rng.next_u64(), f.sim.rng.next_u64());
}

TEST_F(SimulatorSnapshot, ReadingKeepsModelsMetricsAndTheBlockInProgress) {
    Fixture f = interrupted();
    auto read = Simulator::from_json(*f.sim.to_json());
    ASSERT_TRUE(read);
    // Only the single fee model set in `interrupted` exists; no execution-cost model was set.
    ASSERT_EQ(read->fee_models.size(), 1u);
    EXPECT_TRUE(read->execution_cost_models.empty());
    // The first generator holds the actors; the cast yields null for any other kind, which the
    // assert catches.
    CoreObservables* core = read->generators[0]->as<CoreObservables>();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->actors.size(), 1u);
    // Metrics are initialised with one field, the single observable alice asked for.
    ASSERT_NE(core->actors[0].metrics().initialized(), nullptr);
    EXPECT_EQ(core->actors[0].metrics().initialized()->fields.size(), 1u);
    f.alice.submit_tx(ledger_request("ledger", kAlice, 0.0, 7));
    EXPECT_EQ(core->actors[0].pending_tx_count(), 0u);  // the old handle does not reach it

    // The read simulator retries block 3 where it failed: the actors already handed over their
    // requests, "x" (read back without its script) runs; the fee is paid per request.
    auto step = read->step();
    ASSERT_TRUE(step) << step.error().chain();
    // Order 1.0 (value 2) runs before NaN (value 1); "x" adds nothing.
    EXPECT_EQ(ledger(*read).values(), (std::vector<std::int64_t>{2, 1}));
    // 98000003 traced: 100 USDC is 100000000 raw; two executed requests pay 1 USDC each, leaving
    // 98000000; the 3 raw units match the executed values 2 and 1.
    EXPECT_EQ(read->shared_state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner(), dec("98000003"));
}

TEST_F(SimulatorSnapshot, AFailedBlockResumesWithoutRunningItsSucceededGeneratorsAgain) {
    // "arb" adds one request per call; "x" fails, so block 3 stops after the generators ran.
    SimulatorBuilder b = market_builder(blocks(3, 3));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    // "arb" sends as alice and puts one request of value 5 in the queue on each call.
    b.add_generator(std::make_unique<SystemGenerator>("arb", kAlice));
    Script x;
    x.id = "x";
    x.next = [](std::uint64_t) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
    };
    b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
    auto sim = std::move(b).build();
    ASSERT_TRUE(sim) << sim.error().chain();
    // "arb" succeeded and "x" failed; the step returns the error.
    ASSERT_FALSE(sim->step());
    const std::string saved = *sim->to_json();
    // The saved progress records block 3, the spot step as done and only the first generator as
    // finished. A resume uses these flags to skip the work that already succeeded.
    EXPECT_NE(saved.find(R"("progress":{"block":3,"spot_advanced":true,"generated":[true,false])"), std::string::npos)
        << saved;

    // Read back ("x" then succeeds) or copied (it still fails): "arb" does not run again at block 3.
    auto read = Simulator::from_json(saved);
    ASSERT_TRUE(read) << read.error().message();
    (void)run_to_end(*read);
    // A single 5: the queued request from the first attempt ran once and "arb" was not called
    // again.
    EXPECT_EQ(ledger(*read).values(), std::vector<std::int64_t>{5});
    Simulator copy = sim->copy();
    // The last generator is "x". Removing it from the copy lets the run finish; the flags still
    // keep "arb" from running again.
    copy.generators.pop_back();
    (void)run_to_end(copy);
    EXPECT_EQ(ledger(copy).values(), std::vector<std::int64_t>{5});

    // The same text without the block in progress runs the block from its start.
    Value tree = *kelvara::record::parse_json(saved);
    // The first entry of the top object is "inner"; its members are edited in place.
    auto& inner = tree.entries().front().value.entries();
    std::erase_if(inner, [](const MapEntry& e) { return e.key.as_string() == "progress"; });
    for (auto& e : inner) {
        // Replaces the parsed rng member with one written from the simulator's generator, as
        // ReadingErrors also does.
        if (e.key.as_string() == "rng") e.value = kelvara::random::to_value(sim->rng);
    }
    auto fresh = Simulator::from_json(kelvara::record::to_json_string(tree));
    ASSERT_TRUE(fresh) << fresh.error().message();
    (void)run_to_end(*fresh);
    // Two 5s: with no progress, block 3 starts over, so "arb" runs again and adds a second request
    // next to the one still queued.
    EXPECT_EQ(ledger(*fresh).values(), (std::vector<std::int64_t>{5, 5}));
}

TEST_F(SimulatorSnapshot, ReadingErrors) {
    Fixture f = interrupted();
    using kelvara::record::Value;
    Value written = *kelvara::record::parse_json(*f.sim.to_json());
    // Parsed 128-bit numbers are kept as text for the readers; written again they need their value.
    for (auto& e : written.entries().front().value.entries()) {
        if (e.key.as_string() == "rng") e.value = kelvara::random::to_value(f.sim.rng);
    }
    // Copies the whole tree, changes only its inner object and returns the text; `written` itself
    // is never altered.
    auto inner_with = [&](const std::function<void(Value&)>& change) {
        Value top = written;
        change(top.entries().front().value);
        return kelvara::record::to_json_string(top);
    };
    // Removes every member with that key; an absent key leaves the object as it was.
    auto without = [](std::string_view key) {
        return [key](Value& inner) {
            std::erase_if(inner.entries(), [key](const MapEntry& e) { return e.key.as_string() == key; });
        };
    };
    // Replaces the value of each member named `key` with the parsed json; when no member has that
    // key, nothing changes.
    auto set = [](std::string_view key, std::string json) {
        return [key, json](Value& inner) {
            for (auto& e : inner.entries()) {
                if (e.key.as_string() == key) e.value = *kelvara::record::parse_json(json);
            }
        };
    };
    // The same as `set`, but applied to the members of "progress".
    auto set_progress = [](std::string_view key, std::string json) {
        return [key, json](Value& inner) {
            for (auto& e : inner.entries()) {
                if (e.key.as_string() != "progress") continue;
                for (auto& m : e.value.entries()) {
                    if (m.key.as_string() == key) m.value = *kelvara::record::parse_json(json);
                }
            }
        };
    };
    // Changes member `member` of the shared state's map `map` (protocols or their states).
    auto in_shared_state = [](std::string_view map, std::function<void(Value&)> change) {
        return [map, change](Value& inner) {
            for (auto& e : inner.entries()) {
                if (e.key.as_string() != "shared_state") continue;
                for (auto& m : e.value.entries()) {
                    if (m.key.as_string() == map) change(m.value);
                }
            }
        };
    };
    // `all` holds every inner member value in order and `ten` the first ten. Reading accepts the
    // simulator as an array of values: ten elements suffice, more are accepted, and two fail with
    // the length error below.
    Value all = Value::sequence();
    Value ten = Value::sequence();
    for (const auto& e : written.entries().front().value.entries()) {
        all.push(e.value);
        if (ten.items().size() < 10) ten.push(e.value);
    }
    struct Case {
        std::string name;
        std::string text;
        // A non-empty text only has to begin the error message, so details after it are free.
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {"no rng", inner_with(without("rng")), "missing field `rng`"},
        {"no mem_pool", inner_with(without("mem_pool")), "missing field `mem_pool`"},
        {"an extra member", inner_with([](Value& inner) { inner.insert("note", Value::integer(1)); }), ""},
        {"a member twice", inner_with([](Value& inner) { inner.insert("current_block", Value::integer(1)); }),
         "duplicate field `current_block`"},
        {"no inner", R"({"outer":1})", "missing field `inner`"},
        {"the top as a one-element array", "[" + kelvara::record::to_json_string(written.entries().front().value) + "]",
         ""},
        {"the simulator as an array of all its values", R"({"inner":)" + kelvara::record::to_json_string(all) + "}", ""},
        {"the simulator as an array of its first ten values", R"({"inner":)" + kelvara::record::to_json_string(ten) + "}",
         ""},
        {"a short array", R"({"inner":[4,true]})", "invalid length 2, expected struct Simulator with 10 elements"},
        {"no models, no block in progress",
         inner_with([&](Value& inner) {
             // Models and block progress may all be absent together: the case expects the text to
             // read.
             without("fee_models")(inner);
             without("execution_cost_models")(inner);
             without("progress")(inner);
         }),
         ""},
        {"an unknown fee model", inner_with(set("fee_models", R"({"ledger":{"Nope":1}})")), "unknown variant `Nope`"},
        {"a fee model of a bad protocol id", inner_with(set("fee_models", R"({"9x":{"TestFixedFees":[]}})")),
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/"},
        {"an execution-cost model without transformer",
         inner_with(set("execution_cost_models", R"({"ledger":{"estimator":{"TestDrawEstimator":null}}})")),
         "missing field `transformer`"},
        {"an execution-cost model as a bare name", inner_with(set("execution_cost_models", R"({"ledger":"Naive"})")),
         "invalid type: string \"Naive\", expected struct ExecutionCostModel"},
        {"a gas fee with a number as text",
         inner_with(set("fee_models",
                        R"({"ledger":{"GasFeeModel":{"gas_price":{"Constant":{"gwei":"20"}},"fee_token":"USDC","gas_units":1,"eth_usd_price":1.0}}})")),
         "invalid value: string \"20\", expected a number, \"NaN\", \"inf\" or \"-inf\""},
        {"a gas fee with a negative gas count",
         inner_with(set("fee_models",
                        R"({"ledger":{"GasFeeModel":{"gas_price":{"Eip1559":{"base_fee_gwei":1.0,"priority_tip_gwei":1.0}},"fee_token":"USDC","gas_units":-1,"eth_usd_price":1.0}}})")),
         "invalid value: integer `-1`"},
        {"a constant fee in a token with a slash",
         inner_with(set("fee_models", R"({"ledger":{"ConstantFeeModel":{"fee_token":"A/B","amount":1.0}}})")),
         "[0]: does not match pattern /^[^/]+$/"},
        {"progress of another block", inner_with(set_progress("block", "4")),
         "the block in progress 4 is not the current block 3"},
        {"progress of more generators", inner_with(set_progress("generated", "[true,true,true]")),
         "the block in progress names 3 generators, the simulator has 2"},
        {"progress without its hint", inner_with([](Value& inner) {
             // Removes only "hint" from the progress member, leaving its other fields.
             for (auto& e : inner.entries()) {
                 if (e.key.as_string() == "progress") {
                     std::erase_if(e.value.entries(), [](const MapEntry& m) { return m.key.as_string() == "hint"; });
                 }
             }
         }),
         "missing field `hint`"},
        {"an actor with a pending request of an unknown payload", inner_with([](Value& inner) {
             for (auto& e : inner.entries()) {
                 if (e.key.as_string() != "generators") continue;
                 // Takes the first item of the first member of the first generator's body as the
                 // actor record whose pending requests are replaced.
                 auto& actor = e.value.items().front().entries().front().value.entries().front().value.items().front();
                 for (auto& m : actor.entries()) {
                     if (m.key.as_string() == "pending_txs") {
                         m.value = *kelvara::record::parse_json(
                             R"([{"protocol":"ledger","source":"a","sender":"0x1b1b569bc799682257848a97973a27ab021a4ca1","order":1.0,"payload":{"Nope":null}}])");
                     }
                 }
             }
         }),
         "unknown variant `Nope`"},
        // Every protocol is stored under its own id and has a state of its own kind.
        {"a protocol stored under another key", inner_with(in_shared_state("protocols", [](Value& protocols) {
             // Renames the map key while the protocol's own id stays "ledger", so key and id
             // disagree.
             protocols.entries().front().key = Value::string("other");
         })),
         "the protocol stored under `other` has the id `ledger`"},
        {"a protocol whose id is not its key", inner_with(in_shared_state("protocols", [](Value& protocols) {
             // The reverse of the case above: the key stays "ledger" and the id inside the
             // protocol becomes "other".
             for (auto& m : protocols.entries().front().value.entries().front().value.entries()) {
                 if (m.key.as_string() == "id") m.value = Value::string("other");
             }
         })),
         "the protocol stored under `ledger` has the id `other`"},
        {"a protocol without a state", inner_with(in_shared_state("protocol_states", [](Value& states) {
             // Leaves the state map empty while the protocol is still listed.
             states.entries().clear();
         })),
         "protocol `ledger` has no state"},
        {"a protocol with a state of another kind", inner_with(in_shared_state("protocol_states", [](Value& states) {
             // Puts a state of a kind other than the protocol's in its place.
             states.entries().front().value = *kelvara::record::parse_json(R"({"EmptyState":null})");
         })),
         "the state of protocol `ledger` is of the kind EmptyState, the protocol keeps LedgerState"},
        {"an unknown generator", inner_with([](Value& inner) {
             for (auto& e : inner.entries()) {
                 if (e.key.as_string() == "generators") e.value = *kelvara::record::parse_json(R"([{"Nope":null}])");
             }
         }),
         "unknown variant `Nope`"},
    };
    // Each case is traced by name, so a failing one is reported under that name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = Simulator::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            // A prefix match, so the message may carry further detail after the expected text.
            EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
        }
    }
}

// A snapshot read into value trees and written again (as a program editing it does) reads back: the
// 128-bit numbers keep their text.
TEST_F(SimulatorSnapshot, ASnapshotWrittenThroughTheRecordLayerReadsBack) {
    Fixture f = interrupted();
    const std::string saved = *f.sim.to_json();
    auto tree = kelvara::record::parse_json(saved);
    ASSERT_TRUE(tree);
    const std::string rewritten = kelvara::record::to_json_string(*tree);
    // Parsing and writing through the record layer gives back the saved text unchanged.
    EXPECT_EQ(rewritten, saved);
    auto read = Simulator::from_json(rewritten);
    ASSERT_TRUE(read) << read.error().message();
    // The rng comes back with the same state after passing through the tree.
    EXPECT_EQ(read->rng, f.sim.rng);
    EXPECT_EQ(*read->to_json(), saved);
}

TEST_F(SimulatorSnapshot, QueuedSystemRequestsAreMarkedByTheGeneratorThatMadeThem) {
    // A sender distinct from alice, so the claim check can tell the generator's requests from
    // hers.
    const EthAddr arb_sender = kelvara::sim::address_from_text("arb");
    SimulatorBuilder b = market_builder(blocks(3, 20));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    auto alice = b.add_actor(actor("alice", {{"USDC", 100}}));
    ASSERT_TRUE(alice);
    b.add_generator(std::make_unique<SystemGenerator>("arb", arb_sender));
    Script x;
    x.id = "x";
    x.next = [](std::uint64_t) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
    };
    b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
    auto sim = std::move(b).build();
    ASSERT_TRUE(sim) << sim.error().chain();
    // alice's own request, and one naming the system generator as its source (which makes it
    // none of the generator's).
    alice->submit_tx(ledger_request("ledger", kAlice, 1.0, 1, false, "alice"));
    // Names "arb" as its source and carries the mark, but alice is the sender, so "arb" does not
    // claim it.
    auto posing = ledger_request("ledger", kAlice, 2.0, 2, false, "arb");
    posing.system_origin = true;
    alice->submit_tx(std::move(posing));
    // The block fails on "x" after "arb" ran, so alice's two requests and arb's request all sit in
    // the queue.
    ASSERT_FALSE(sim->step());  // "x" fails: the block's requests stay queued

    // The value and mark of each queued request, in queue order.
    auto marks = [](const Simulator& s) {
        std::vector<std::pair<std::int64_t, bool>> out;
        for (const TxRequest& r : s.mem_pool.tx) out.emplace_back(request_value(r), r.system_origin);
        return out;
    };
    // arb's 5 at order 0.5 leads and keeps its mark; alice's 1 and 2 follow unmarked, the
    // impostor's mark having been dropped.
    const std::vector<std::pair<std::int64_t, bool>> expected{{5, true}, {1, false}, {2, false}};
    EXPECT_EQ(marks(*sim), expected);

    auto text = sim->to_json();
    ASSERT_TRUE(text);
    // Marks are never written. Reading rebuilds them by asking each generator whether it claims a
    // request, so the expected marks reappear below.
    EXPECT_EQ(text->find("system_origin"), std::string::npos);
    auto read = Simulator::from_json(*text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(marks(*read), expected);
    EXPECT_EQ(*read->to_json(), *text);

    // The same document with a generator of the same id that is none of the system's: no mark.
    const std::string system_entry =
        R"({"TestSystemGenerator":{"id":"arb","sender":")" + arb_sender.lower_hex() + R"("}})";
    std::string plain = *text;
    const auto at = plain.find(system_entry);
    ASSERT_NE(at, std::string::npos);
    // Same id, but a generator that claims nothing, so after reading no request carries a mark.
    plain.replace(at, system_entry.size(), R"({"TestGenerator":{"id":"arb"}})");
    auto plain_read = Simulator::from_json(plain);
    ASSERT_TRUE(plain_read) << plain_read.error().message();
    EXPECT_EQ(marks(*plain_read), (std::vector<std::pair<std::int64_t, bool>>{{5, false}, {1, false}, {2, false}}));
}

TEST_F(SimulatorSnapshot, ACopySharesNoProtocolPayloadOrQueueWithTheOriginal) {
    Fixture f = interrupted();  // alice's two requests wait in the queue of the failed block
    auto box = std::make_shared<int>(1);
    // This request goes into alice's actor queue; the next one is pushed straight into the
    // simulator's queue. Both share the one box.
    f.alice.submit_tx(TxRequest(pid("ledger"), SharedText("alice"), kAlice, 0.0, std::make_unique<BoxPayload>(box)));
    f.sim.mem_pool.tx.push_back(
        TxRequest(pid("ledger"), SharedText("alice"), kAlice, 0.0, std::make_unique<BoxPayload>(box)));
    // Collects the box addresses of the BoxPayload requests only; ledger requests are skipped.
    const auto boxes_of = [](const std::vector<TxRequest>& requests) {
        std::vector<int*> out;
        for (const TxRequest& r : requests) {
            if (const auto* p = r.payload->as<BoxPayload>()) out.push_back(p->box.get());
        }
        return out;
    };

    Simulator copy = f.sim.copy();
    // The original queue still holds the shared box itself.
    EXPECT_EQ(boxes_of(f.sim.mem_pool.tx), std::vector<int*>{box.get()});
    ASSERT_EQ(boxes_of(copy.mem_pool.tx).size(), 1u);
    // The copy's queued payload has its own int, at a different address.
    EXPECT_NE(boxes_of(copy.mem_pool.tx).front(), box.get());
    const auto& copied_actor = copy.generators[0]->as<CoreObservables>()->actors[0];
    // The copy's actor queue likewise holds a payload with a box of its own.
    const auto queued = copied_actor.queue()->copy_requests();
    ASSERT_EQ(boxes_of(queued).size(), 1u);
    EXPECT_NE(boxes_of(queued).front(), box.get());
    // The actor queues themselves are distinct objects.
    EXPECT_NE(copied_actor.queue(), f.sim.generators[0]->as<CoreObservables>()->actors[0].queue());
    EXPECT_NE(copy.shared_state.protocols.at(pid("ledger")).get(), f.sim.shared_state.protocols.at(pid("ledger")).get());
    ASSERT_EQ(copy.fee_models.size(), 1u);
    // The protocol and the fee model are separate objects in the copy, while the rng state is
    // equal.
    EXPECT_NE(copy.fee_models.begin()->second.get(), f.sim.fee_models.begin()->second.get());
    EXPECT_EQ(copy.rng, f.sim.rng);
}

}  // namespace
