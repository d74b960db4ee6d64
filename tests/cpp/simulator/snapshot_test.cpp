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

// Alice's address is derived from her name. The queued requests use it as their sender, and the
// balance check after the read simulator's step looks up her wallet by it.
const EthAddr kAlice = kelvara::sim::address_from_text("alice");

// One of the system's own market generators as the engine sees it: its requests (source its id,
// sender its address) may act for others. It marks them itself too, as such a generator would.
class SystemGenerator final : public kelvara::sim::TxGenerator {
public:
    // The written form tags this generator with this name, and SetUp registers read under the same
    // name. A snapshot holding the generator can be read back only through that pairing. The last
    // test also finds the tagged entry by this exact text.
    static constexpr std::string_view kName = "TestSystemGenerator";

    SystemGenerator(std::string id, EthAddr sender) : id_(std::move(id)), sender_(sender) {}

    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<SystemGenerator>(*this); }
    std::string debug_text() const override { return "SystemGenerator"; }
    Value to_value() const override {
        Value out = Value::map();
        out.insert("id", Value::string(id_.str()));
        out.insert("sender", kelvara::sim::to_value(sender_));
        return out;
    }
    std::string_view registered_name() const override { return kName; }
    const SharedText& id() const override { return id_; }
    // Each call queues one request from sender_ with source id_, order 0.5 and value 5, marks it,
    // and asks to run again after the current block. In the last test this is the {5, true} entry
    // at the head of the queue.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        kelvara::sim::SimulationClock clock, kelvara::sim::SharedState&, std::span<const TxRequest>,
        const kelvara::sim::ObserverOutputs&) override {
        std::vector<TxRequest> now;
        now.push_back(ledger_request("ledger", sender_, 0.5, 5, false, id_.view()));
        // The mark is not part of the written text. After reading, it comes back only because
        // claims_system_request accepts this request again.
        now.back().system_origin = true;
        return WithNextBlock<std::vector<TxRequest>>{std::move(now), NextBlock::after(clock.current_block())};
    }
    // A request is claimed only when both its source and its sender match. Alice's request with
    // source "arb" fails the sender test, so it stays unmarked.
    bool claims_system_request(const TxRequest& request) const override {
        return request.source.view() == id_.view() && request.sender == sender_;
    }

    // The reader needs both members that to_value writes, "id" and "sender".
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

class SimulatorSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        register_all();
        // SetUp runs before every test, but the function-local static makes the registry add run
        // only once per process.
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
    Simulator sim;
    kelvara::sim::ActorHandle alice;
};

// Builds the simulator and queues alice's two requests through her handle, then steps once. The
// step fails in "x", so both requests are left in mem_pool. A failed build throws, because the
// function returns a plain Fixture rather than an expected.
Fixture interrupted() {
    SimulatorBuilder b = market_builder(blocks(3, 20));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger", true));
    // The last argument is alice's observable name, part of the observable mapping that the round
    // trip compares.
    auto alice = b.add_actor(actor("alice", {{"USDC", 100}, {"WETH", 0.25}}, {"alice.all.net_position"}));
    EXPECT_TRUE(alice);
    Script x;
    x.id = "x";
    // Every call fails, so every step of this simulator stops in its generator phase.
    x.next = [](std::uint64_t) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        return std::unexpected(SimulatorError::unknown_actor(SharedText("nobody")));
    };
    b.add_generator(std::make_unique<TestGenerator>(std::move(x)));
    // A fixed 1 USDC fee on "ledger". The second test shows that reading drops it.
    b.set_fee_model(pid("ledger"), std::make_unique<FixedFees>(std::vector<kelvara::sim::Fee>{{sym("USDC"), 1.0}}));
    b.with_rng_seed(99);
    // The interval 4 is the first member the written text starts with.
    b.set_observe_all_interval(4);
    auto sim = std::move(b).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    // The NaN-ordered request goes in first. After the failed step, the queue has the 1.0 request
    // at index 0 and the NaN one at index 1.
    alice->submit_tx(ledger_request("ledger", kAlice, std::numeric_limits<double>::quiet_NaN(), 1, false, "alice"));
    alice->submit_tx(ledger_request("ledger", kAlice, 1.0, 2, false, "alice"));
    EXPECT_FALSE(sim->step());
    EXPECT_EQ(sim->mem_pool.tx.size(), 2u);
    (void)sim->rng.next_u64();  // a state other than the seeded one
    // Both the simulator and alice's handle are moved out. The handle keeps reaching only this
    // original simulator, never one read from its text.
    return Fixture{std::move(*sim), std::move(*alice)};
}

TEST_F(SimulatorSnapshot, WrittenReadAndWrittenAgainGivesTheSameText) {
    Fixture f = interrupted();
    // The equality of the second writing with the first is what proves that the NaN order reads
    // back as NaN rather than as a number.
    auto text = f.sim.to_json();
    ASSERT_TRUE(text) << text.error().chain();
    // The prefix pins the top-level "inner" wrapper and the order of its first members.
    EXPECT_TRUE(text->starts_with(R"({"inner":{"observe_all_interval":4,"collect_all_observables":true,"time":)"));
    auto read = Simulator::from_json(*text);
    ASSERT_TRUE(read) << read.error().message();
    auto again = read->to_json();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);

    // The queue, with its NaN order (written as null).
    ASSERT_EQ(read->mem_pool.tx.size(), 2u);
    EXPECT_EQ(read->mem_pool.tx[0].order, 1.0);
    EXPECT_TRUE(std::isnan(read->mem_pool.tx[1].order));
    // The block stays at 3 because the failed step did not advance it.
    EXPECT_EQ(read->current_block, 3u);
    EXPECT_EQ(read->aggregations, f.sim.aggregations);
    EXPECT_EQ(read->observable_mapping, f.sim.observable_mapping);
    EXPECT_EQ(read->shared_state.address_book, f.sim.shared_state.address_book);
    // The generator continues where it was.
    EXPECT_EQ(read->rng, f.sim.rng);
    // Both generators were advanced once past the seed, so their next outputs agree as well.
    EXPECT_EQ(read->rng.next_u64(), f.sim.rng.next_u64());
}

TEST_F(SimulatorSnapshot, ReadingRebuildsQueuesAndDropsModels) {
    Fixture f = interrupted();
    auto read = Simulator::from_json(*f.sim.to_json());
    ASSERT_TRUE(read);
    // Fee and execution cost models are not written. The read simulator has none, even though
    // interrupted set a fixed fee.
    EXPECT_TRUE(read->fee_models.empty());
    EXPECT_TRUE(read->execution_cost_models.empty());
    // The CoreObservables generator at index 0 is rebuilt on reading, with one actor whose metrics
    // start empty.
    CoreObservables* core = read->generators[0]->as<CoreObservables>();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->actors.size(), 1u);
    EXPECT_TRUE(core->actors[0].metrics().is_empty());
    f.alice.submit_tx(ledger_request("ledger", kAlice, 0.0, 7));
    // The rebuilt actor's queue is separate, so a submission through the old handle leaves its
    // pending count at 0.
    EXPECT_EQ(core->actors[0].pending_tx_count(), 0u);  // the old handle does not reach it

    // The read simulator still fails in "x" (the kept requests stay queued) and runs without fees.
    read->generators.erase(read->generators.begin() + 1);
    auto step = read->step();
    ASSERT_TRUE(step) << step.error().chain();
    // Both kept requests execute: value 2 (order 1.0) ahead of value 1 (order NaN).
    EXPECT_EQ(ledger(*read).values(), (std::vector<std::int64_t>{2, 1}));
    // The expected unscaled amount is checked with no fee model left to charge the 1 USDC.
    EXPECT_EQ(read->shared_state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner(), dec("100000003"));
}

TEST_F(SimulatorSnapshot, ReadingErrors) {
    Fixture f = interrupted();
    using kelvara::record::Value;
    // The snapshot is parsed into a tree so that single members can be edited and written again.
    Value written = *kelvara::record::parse_json(*f.sim.to_json());
    // Parsed 128-bit numbers are kept as text for the readers; written again they need their value.
    for (auto& e : written.entries().front().value.entries()) {
        if (e.key.as_string() == "rng") e.value = kelvara::random::to_value(f.sim.rng);
    }
    // Copies the whole tree, applies the change to the first member of the top map ("inner"), and
    // writes it as JSON text.
    auto inner_with = [&](const std::function<void(Value&)>& change) {
        Value top = written;
        change(top.entries().front().value);
        return kelvara::record::to_json_string(top);
    };
    // Builds a change that erases every member of "inner" with the given key.
    auto without = [](std::string_view key) {
        return [key](Value& inner) {
            std::erase_if(inner.entries(), [key](const MapEntry& e) { return e.key.as_string() == key; });
        };
    };
    // The inner members' values in their written order, without keys, so the simulator can also be
    // given as a positional array of ten.
    Value ten = Value::sequence();
    for (const auto& e : written.entries().front().value.entries()) ten.push(e.value);
    struct Case {
        std::string name;
        std::string text;
        // An empty error means the text must read. Otherwise the message must start with it, so
        // trailing detail in the message does not matter.
        std::string error;  // empty: reads
    };
    // An unknown member is ignored, while a repeated one is refused. The top level and the
    // simulator may each be positional arrays, and a two-element array is refused with the
    // expected count of 10.
    const std::vector<Case> cases = {
        {"no rng", inner_with(without("rng")), "missing field `rng`"},
        {"no mem_pool", inner_with(without("mem_pool")), "missing field `mem_pool`"},
        {"an extra member", inner_with([](Value& inner) { inner.insert("note", Value::integer(1)); }), ""},
        {"a member twice", inner_with([](Value& inner) { inner.insert("current_block", Value::integer(1)); }),
         "duplicate field `current_block`"},
        {"no inner", R"({"outer":1})", "missing field `inner`"},
        {"the top as a one-element array", "[" + kelvara::record::to_json_string(written.entries().front().value) + "]",
         ""},
        {"the simulator as an array of ten", R"({"inner":)" + kelvara::record::to_json_string(ten) + "}", ""},
        {"a short array", R"({"inner":[4,true]})", "invalid length 2, expected struct Simulator with 10 elements"},
        {"an unknown generator", inner_with([](Value& inner) {
             // Swaps the generator list for a single entry tagged with an unregistered name.
             for (auto& e : inner.entries()) {
                 if (e.key.as_string() == "generators") e.value = *kelvara::record::parse_json(R"([{"Nope":null}])");
             }
         }),
         "unknown variant `Nope`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = Simulator::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
        }
    }
}

TEST_F(SimulatorSnapshot, QueuedSystemRequestsAreMarkedByTheGeneratorThatMadeThem) {
    const EthAddr arb_sender = kelvara::sim::address_from_text("arb");
    SimulatorBuilder b = market_builder(blocks(3, 20));
    b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
    auto alice = b.add_actor(actor("alice", {{"USDC", 100}}));
    ASSERT_TRUE(alice);
    // A system generator with id "arb", whose requests are sent from arb_sender.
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
    // Its source names the system generator but its sender is alice. Although marked here, it
    // shows as {2, false} even before the snapshot is written.
    auto posing = ledger_request("ledger", kAlice, 2.0, 2, false, "arb");
    posing.system_origin = true;
    alice->submit_tx(std::move(posing));
    // In this same step the system generator has already queued its own request, ahead of alice's
    // two.
    ASSERT_FALSE(sim->step());  // "x" fails: the block's requests stay queued

    auto marks = [](const Simulator& s) {
        std::vector<std::pair<std::int64_t, bool>> out;
        // Pairs each queued request's value with its mark, in queue order.
        for (const TxRequest& r : s.mem_pool.tx) out.emplace_back(request_value(r), r.system_origin);
        return out;
    };
    const std::vector<std::pair<std::int64_t, bool>> expected{{5, true}, {1, false}, {2, false}};
    EXPECT_EQ(marks(*sim), expected);

    auto text = sim->to_json();
    ASSERT_TRUE(text);
    // No mark is written, so reading has to rebuild every mark from the generators.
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
    // Swaps it for a plain TestGenerator with the same id, leaving the rest of the text unchanged.
    plain.replace(at, system_entry.size(), R"({"TestGenerator":{"id":"arb"}})");
    auto plain_read = Simulator::from_json(plain);
    ASSERT_TRUE(plain_read) << plain_read.error().message();
    // A plain generator claims nothing, so even the value-5 request loses its mark. On reading,
    // marks come only from claims_system_request.
    EXPECT_EQ(marks(*plain_read), (std::vector<std::pair<std::int64_t, bool>>{{5, false}, {1, false}, {2, false}}));
}

}  // namespace
