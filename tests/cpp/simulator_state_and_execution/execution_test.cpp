// Transaction execution with undo: a failing request leaves the shared state exactly as it was,
// whatever it changed; the events and error texts; and the payment of fees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_support.hpp"
#include "simulator/shared_state/execution.hpp"
#include "support/invariant.hpp"

namespace {

using namespace kelvara::sim;
using engine_test::CounterState;
using engine_test::id;
using engine_test::LogCapture;
using engine_test::make_state;
using engine_test::pid;
using engine_test::protocols;
using engine_test::raw;
using engine_test::ScriptedProtocol;
using engine_test::sym;
using engine_test::wallet_of;
using kelvara::DynError;

// The fixture's wallets are keyed by these addresses. The fee tests show that alice starts with 5
// USDC, and the undo cases show that bob starts with no USDC entry.
const EthAddr kAlice = address_from_text("alice");
const EthAddr kBob = address_from_text("bob");

// The shared state with one scripted protocol "pool_x".
SharedState state_with(ScriptedProtocol::Script script) {
    // counter() and run() both assume that this protocol sits under the id "pool_x".
    return make_state(protocols(std::make_unique<ScriptedProtocol>(pid("pool_x"), std::move(script))));
}

// Tests copy this before a run and compare it afterwards, to check that undo restored count and
// history exactly.
const CounterState& counter(const SharedState& state) {
    return *state.protocol_states.at(pid("pool_x")).as<CounterState>();
}

// Builds a request from alice with order 1.0 and a "go" payload with no args. The sender and the
// protocol id are copied out before the request is moved, so the call never depends on the
// unspecified order in which its arguments are evaluated relative to that move.
std::expected<void, DynError> run(SharedState& state, std::string_view protocol = "pool_x") {
    // The time is made once and shared by every call. Only the clock wrapping it is rebuilt per
    // run.
    static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
    GenericArgs args;
    TxRequest request(pid(protocol), kelvara::SharedText("alice"), kAlice, 1.0,
                      std::make_unique<GenericPayload>(id("go"), args));
    const EthAddr sender = request.sender;
    const auto protocol_id = request.protocol;
    return execute_tx_request(state, std::move(request), SimulationClock(time, 7), sender, protocol_id);
}

// Moves 2 USDC from alice to bob (who holds none), changes the counter several times and
// replaces wallets and addresses, then returns `outcome`.
std::expected<void, DynError> busy_then(const ScriptedProtocol& self, SharedStateCtx& ctx,
                                        std::expected<void, DynError> outcome) {
    // Every change goes through the context or its recorded helpers, which is the path whose
    // effects the failure cases expect to be undone.
    auto wallets = ctx.address_book.wallets();
    auto alice = wallets.get_mut(kAlice);
    // USDC has six decimals in these tests, so raw 3000000 sets alice to 3 USDC, and raw 2000000
    // gives bob 2 USDC.
    if (!wallet_set_value_recorded(*alice, sym("USDC"), raw("3000000"))) return std::unexpected(DynError("set"));
    auto bob = wallets.get_mut(kBob);
    if (!wallet_deposit_recorded(*bob, sym("USDC"), raw("2000000"))) return std::unexpected(DynError("deposit"));
    auto state = ctx.protocol_state_mut_as<CounterState>(self);
    if (!state) return std::unexpected(state.error());
    // Starting from an empty history, count ends at 3 and history goes {1,2,3}, then erase(0)
    // leaves {2,3}. Starting from {-1}, it ends as {1,2,3}.
    for (std::int64_t i = 1; i <= 3; ++i) {
        state->set_count(i);
        state->history().push(i);
    }
    state->history().erase(0);
    // A new wallet under a new address, a replaced wallet, a new actor address.
    wallets.insert(address_from_text("carol"), wallet_of("carol", {{"DAI", "1"}}));
    // This replaces bob's wallet after the deposit, so on success he holds DAI 9 and the deposited
    // USDC is gone with the old wallet.
    wallets.insert(kBob, wallet_of("bob", {{"DAI", "9"}}));
    ctx.address_book.actor_addrs().insert(id("carol"), address_from_text("carol"));
    // The outcome is returned only after every change, so a failing outcome must undo the full
    // set.
    return outcome;
}

class EngineExecution : public ::testing::Test {
protected:
    void SetUp() override {
        engine_test::register_all();
        // Capture restarts for each test. Tests restart it again to drop lines logged while the
        // state was being built.
        LogCapture::start();
    }
    static std::vector<std::string> lines_of(std::string_view target) {
        // A target matches through the "target: " text inside a line, e.g.
        // "simulator::shared_state" selects "ERROR simulator::shared_state: ...".
        std::vector<std::string> out;
        for (const auto& line : LogCapture::lines()) {
            if (line.find(std::string(target) + ": ") != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

TEST_F(EngineExecution, MissingProtocol) {
    SharedState state = state_with({});
    const AddressBook before = state.address_book;
    LogCapture::start();
    // The protocol "pool_y" is not registered. The error has no cause, is logged once at ERROR and
    // changes nothing.
    auto result = run(state, "pool_y");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Transaction created by alice requested protocol pool_y that doesn't exist");
    EXPECT_EQ(result.error().cause(), nullptr);
    EXPECT_EQ(LogCapture::lines(),
              (std::vector<std::string>{"ERROR simulator::shared_state: Error during transaction: Transaction created "
                                        "by alice requested protocol pool_y that doesn't exist"}));
    EXPECT_EQ(state.address_book, before);
}

// A protocol registered at an address is found by the request in any case of its digits; the
// failure names it as the request wrote it, on both forms of the call.
TEST_F(EngineExecution, FailureNamesTheProtocolAsTheRequestWroteIt) {
    // A mixed-case hex address. It is requested as written, in all upper case and in all lower
    // case, and each form is run through both overloads of execute_tx_request.
    const std::string registered = "0xaBaBabABababABABabABABabababABABABAbAbab";
    const std::vector<std::string> written = {registered, "0xABABABABABABABABABABABABABABABABABABABAB",
                                              "0xabababababababababababababababababababab"};
    for (const std::string& text : written) {
        for (const bool explicit_ids : {true, false}) {
            SCOPED_TRACE(text + (explicit_ids ? " (ids given)" : " (the request's own)"));
            SharedState state = make_state(protocols(std::make_unique<ScriptedProtocol>(
                pid(registered),
                [](const ScriptedProtocol&, SharedStateCtx&, const TxRequest&) -> std::expected<void, DynError> {
                    return std::unexpected(DynError("refused"));
                })));
            static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
            TxRequest request(pid(text), kelvara::SharedText("alice"), kAlice, 1.0,
                              std::make_unique<GenericPayload>(id("go"), GenericArgs{}));
            const EthAddr sender = request.sender;
            const auto protocol_id = request.protocol;
            auto result = explicit_ids
                              ? execute_tx_request(state, std::move(request), SimulationClock(time, 7), sender, protocol_id)
                              : execute_tx_request(state, std::move(request), SimulationClock(time, 7));
            ASSERT_FALSE(result);
            // The message shape is "Skipping transaction from <checksummed sender>@<protocol text
            // from the request> (state divergence): <script error>", so the case of the request's
            // text survives into the error.
            EXPECT_EQ(result.error().chain(),
                      "Skipping transaction from " + kAlice.checksummed() + "@" + text + " (state divergence): refused");
        }
    }
}

TEST_F(EngineExecution, SuccessKeepsEveryChange) {
    SharedState state = state_with([](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) {
        return busy_then(self, ctx, {});
    });
    // On success nothing is undone: the counter, alice's 3 USDC, bob's replaced wallet and carol's
    // new wallet all remain.
    ASSERT_TRUE(run(state));
    EXPECT_EQ(counter(state).count, 3);
    EXPECT_EQ(std::vector<std::int64_t>(counter(state).history.begin(), counter(state).history.end()),
              (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")), raw("3000000"));
    EXPECT_EQ(state.address_book.get_wallet(kBob)->get_balance_of(sym("DAI")), raw("9"));
    EXPECT_NE(state.address_book.get_wallet(address_from_text("carol")), nullptr);
    const auto simulator_lines = lines_of("simulator::simulator");
    // The single simulator line is the DEBUG "Execute" line, and no ERROR is logged under
    // shared_state.
    ASSERT_EQ(simulator_lines.size(), 1u);
    EXPECT_EQ(simulator_lines[0].rfind("DEBUG simulator::simulator: Execute: TxRequest { protocol: Identifier(", 0), 0u);
    EXPECT_TRUE(lines_of("simulator::shared_state").empty());
}

TEST_F(EngineExecution, FailureUndoesEveryChangeExactly) {
    struct Case {
        std::string name;
        ScriptedProtocol::Script script;
        std::string chain;  // after "Skipping transaction from {alice}@pool_x (state divergence): "
    };
    const Case cases[] = {
        {"error with a cause",
         [](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) {
             // A cause is appended after ": ", which gives "pool failed: LS".
             return busy_then(self, ctx, std::unexpected(DynError("pool failed", DynError("LS"))));
         },
         "pool failed: LS"},
        {"error without changes",
         [](const ScriptedProtocol&, SharedStateCtx&, const TxRequest&) -> std::expected<void, DynError> {
             return std::unexpected(DynError("nothing to do"));
         },
         "nothing to do"},
        {"thrown exception",
         [](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) -> std::expected<void, DynError> {
             (void)busy_then(self, ctx, {});
             // A thrown exception is turned into the same error form, with its what() text as the
             // last link of the chain.
             throw std::runtime_error("boom");
         },
         "boom"},
        {"whole state replaced",
         [](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) -> std::expected<void, DynError> {
             (void)busy_then(self, ctx, {});
             // This replaces pool_x's whole box and adds a second protocol "stray". Undo must
             // bring back the old box and remove "stray", which the size check of 1 confirms.
             ctx.protocol_states.insert(self.id(), ProtocolStateBox::of(CounterState{42, {}}));
             ctx.protocol_states.insert(pid("stray"), ProtocolStateBox::of(kelvara::revertible::EmptyState{}));
             return std::unexpected(DynError("replaced"));
         },
         "replaced"},
    };
    for (const Case& c : cases) {
        LogCapture::start();
        SharedState state = state_with(c.script);
        // Give the counter a history first, so that undo has something to restore.
        state.protocol_states.at(pid("pool_x")).as<CounterState>()->history.push_back(-1);
        const AddressBook book_before = state.address_book;
        const CounterState counter_before = counter(state);

        auto result = run(state);
        ASSERT_FALSE(result) << c.name;
        const std::string chain =
            "Skipping transaction from " + kAlice.checksummed() + "@pool_x (state divergence): " + c.chain;
        EXPECT_EQ(result.error().chain(), chain) << c.name;
        // Each failure logs exactly one ERROR line, carrying the full chain.
        EXPECT_EQ(lines_of("simulator::shared_state"),
                  (std::vector<std::string>{"ERROR simulator::shared_state: Error during transaction: " + chain}))
            << c.name;

        EXPECT_EQ(state.address_book, book_before) << c.name;
        // Undo removes bob's USDC entry entirely rather than leaving a zero balance.
        EXPECT_FALSE(state.address_book.get_wallet(kBob)->holdings.contains(sym("USDC"))) << c.name;
        EXPECT_EQ(state.address_book.get_wallet(address_from_text("carol")), nullptr) << c.name;
        EXPECT_EQ(counter(state), counter_before) << c.name;
        EXPECT_EQ(state.protocol_states.size(), 1u) << c.name;
    }
}

// An invariant failure escapes as InvariantViolation instead of an error value, yet the address
// book and counter are still restored first. The counter of a fresh state equals CounterState{}.
TEST_F(EngineExecution, BrokenInvariantEndsTheCallAfterUndo) {
    SharedState state = state_with(
        [](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) -> std::expected<void, DynError> {
            (void)busy_then(self, ctx, {});
            kelvara::invariant_failure("protocol lost its way");
        });
    const AddressBook before = state.address_book;
    EXPECT_THROW((void)run(state), kelvara::InvariantViolation);
    EXPECT_EQ(state.address_book, before);
    EXPECT_EQ(counter(state), CounterState{});
}

TEST_F(EngineExecution, StateOfAnotherKindAtUndoIsABrokenInvariantNamingTheChangeType) {
    // The state is swapped for another kind behind the journals' back, then the request fails.
    SharedState* shared = nullptr;
    // The lambda captures shared by reference and shared is set after construction, so the script
    // writes the box directly without going through the journals.
    SharedState state = state_with([&shared](const ScriptedProtocol& self, SharedStateCtx& ctx,
                                             const TxRequest&) -> std::expected<void, DynError> {
        // set_count records a CounterStateChange first, so undo has a change to apply to the
        // EmptyState that replaces it.
        ctx.protocol_state_mut_as<CounterState>(self)->set_count(5);
        shared->protocol_states.at(self.id()) = ProtocolStateBox::of(kelvara::revertible::EmptyState{});
        return std::unexpected(DynError("failed"));
    });
    shared = &state;
    try {
        (void)run(state);
        FAIL() << "undo went through a state of another kind";
    } catch (const kelvara::InvariantViolation& e) {
        // The message names the expected change type.
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: failed to revert, expected change of type "
                     "engine_test::CounterStateChange, this should be unreachable, there is a big problem somewhere");
    }
}

TEST_F(EngineExecution, TransactionsReuseTheJournalsOfTheState) {
    // Alternately failing and succeeding requests that change both roots: after the first, the
    // journals neither grow nor keep records, and each outcome is exact.
    bool fail = true;
    // fail is captured by reference so the loop can switch outcomes between runs.
    SharedState state = state_with([&fail](const ScriptedProtocol& self, SharedStateCtx& ctx, const TxRequest&) {
        std::expected<void, DynError> outcome;
        if (fail) outcome = std::unexpected(DynError("no"));
        return busy_then(self, ctx, std::move(outcome));
    });
    const AddressBook book_before = state.address_book;
    // The first run fails so that both journals fill and then empty, and their capacity serves as
    // the baseline.
    ASSERT_FALSE(run(state));
    EXPECT_EQ(state.address_book, book_before);
    const std::size_t book_capacity = state.tx_journals.address_book.capacity();
    const std::size_t states_capacity = state.tx_journals.protocol_states.capacity();
    EXPECT_GT(book_capacity, 0u);
    EXPECT_GT(states_capacity, 0u);
    for (int tx = 0; tx < 6; ++tx) {
        // tx 0, 2 and 4 succeed, and tx 1, 3 and 5 fail.
        fail = tx % 2 == 1;
        const AddressBook book = state.address_book;
        const CounterState count = counter(state);
        EXPECT_EQ(run(state).has_value(), !fail) << tx;
        if (fail) {
            EXPECT_EQ(state.address_book, book) << tx;
            EXPECT_EQ(counter(state), count) << tx;
        } else {
            // busy_then always writes 1..3 to the counter, so a success leaves 3 whatever the
            // previous count was.
            EXPECT_EQ(counter(state).count, 3) << tx;
        }
        // After every run, success or failure, both journals are empty at the same capacity, so
        // their storage is reused and not reallocated.
        EXPECT_TRUE(state.tx_journals.address_book.empty()) << tx;
        EXPECT_TRUE(state.tx_journals.protocol_states.empty()) << tx;
        EXPECT_EQ(state.tx_journals.address_book.capacity(), book_capacity) << tx;
        EXPECT_EQ(state.tx_journals.protocol_states.capacity(), states_capacity) << tx;
    }
}

TEST_F(EngineExecution, AFeeIsWithdrawnInWholeRawUnitsRoundedUp) {
    SharedState state = make_state();
    AddressBook& book = state.address_book;
    // 4.1270625 USDC is 4127062.5 raw units: 4127063 are withdrawn; 1e-9 USDC costs one raw unit.
    const std::vector<Fee> fees = {{sym("USDC"), 4.1270625}, {sym("USDC"), 1e-9}};
    const auto before = book.get_wallet(kAlice)->get_balance_of(sym("USDC"));
    // Both fees are paid, and the return value counts the fees that were paid.
    EXPECT_EQ(pay_fees(book, kAlice, fees), 2u);
    EXPECT_TRUE(numerically_equal(before - book.get_wallet(kAlice)->get_balance_of(sym("USDC")), raw("4127064")));
    // Rounding up to whole raw units leaves the balance with scale 0, i.e. no fractional digits.
    EXPECT_EQ(book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner().scale(), 0u);
}

TEST_F(EngineExecution, FeesOfASuccessfulRequest) {
    SharedState state = make_state();
    AddressBook& book = state.address_book;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Fee> fees = {
        {sym("USDC"), 1.5}, {sym("USDC"), 0.0},  {sym("USDC"), -2.0}, {sym("USDC"), 10.0},
        {sym("WETH"), 1.0}, {sym("USDC"), nan},  {sym("USDC"), std::numeric_limits<double>::infinity()},
    };
    // Only 1.5 is paid: 5 - 1.5 leaves 3.5 USDC. 0.0 and -2.0 are skipped without a warning. 10
    // exceeds 3.5, WETH has no metadata, and NaN and inf are invalid, which gives the four
    // warnings.
    EXPECT_EQ(pay_fees(book, kAlice, fees), 1u);
    EXPECT_EQ(book.get_wallet(kAlice)->get_balance_of(sym("USDC")), raw("3500000"));  // whole raw units
    const auto warnings = lines_of("simulator::simulator");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0],
              " WARN simulator::simulator: Fee of 10.0 USDC not paid by actor alice: Insufficient balance: 10 USDC "
              "required, 3.5 available for actor alice action fee");
    EXPECT_EQ(warnings[1],
              " WARN simulator::simulator: Fee of 1.0 WETH not paid by actor alice: the wallet has no metadata for "
              "WETH");
    EXPECT_EQ(warnings[2].rfind(" WARN simulator::simulator: Fee of NaN USDC not paid by actor alice: Invalid amount: ",
                                0),
              0u);
    EXPECT_EQ(warnings[3].rfind(" WARN simulator::simulator: Fee of inf USDC not paid by actor alice: Invalid amount: ",
                                0),
              0u);

    LogCapture::start();
    // A sender without a wallet pays nothing. Each warning then names the checksummed address
    // instead of an actor.
    EXPECT_EQ(pay_fees(book, address_from_text("nobody"), fees), 0u);
    EXPECT_EQ(lines_of("simulator::simulator").size(), 5u);  // every positive or non-finite fee
    EXPECT_EQ(lines_of("simulator::simulator")[0],
              " WARN simulator::simulator: Fee of 1.5 USDC not paid: no wallet at " +
                  address_from_text("nobody").checksummed());
}

}  // namespace
