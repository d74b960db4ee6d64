// Changes of the pool state and their undo: the liquidity rule, the type check of the revert
// operation, places written twice, and random sequences of every kind of change undone newest
// first back to each earlier state.
#include <gtest/gtest.h>

#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "random_state.hpp"
#include "revertible/empty_state.hpp"

using namespace univ3_test;
using kelvara::InvariantViolation;
using kelvara::revertible::AnyChange;

// Each case sets the pool liquidity, applies the signed delta through a transaction handle, and
// then checks four things: the error code, the new liquidity, whether anything was recorded, and
// that undo restores the start value. For example, U128_MAX plus I128_MIN gives U128_MAX − 2^127,
// so the most negative delta is applied as a plain subtraction.
TEST(Univ3StateUndo, LiquidityDeltaIsCheckedAndRecorded) {
    struct Case {
        U128 liquidity;
        I128 delta;
        std::string error;
        U128 after;
    };
    // 500 − 501 would go below zero, so the call fails with the listed code and the liquidity
    // stays 500. U128_MAX + 1 fails in the same way, while (U128_MAX − 1) + 1 reaches the maximum
    // exactly.
    const Case cases[] = {
        {U128{500}, -500, "", U128{0}},
        {U128{500}, -501, "LS", U128{500}},
        {U128_MAX - 1, 1, "", U128_MAX},
        {U128_MAX, 1, "LA", U128_MAX},
        {U128{0}, I128_MAX, "", static_cast<U128>(I128_MAX)},
        {U128_MAX, I128_MIN, "", U128_MAX - (U128{1} << 127)},
    };
    for (const Case& c : cases) {
        UniswapV3State state;
        state.liquidity = c.liquidity;
        Tx tx(state);
        auto result = UniswapV3State::add_liquidity_delta(tx.h, c.delta);
        EXPECT_EQ(error_of(result), c.error);
        EXPECT_TRUE(state.liquidity == c.after);
        // A success must leave an entry even when the result is zero, as in 500 − 500. A failure
        // must leave none.
        EXPECT_EQ(tx.recorded_nothing(), !c.error.empty());
        if (!c.error.empty()) {
            // The error carries its cause as a LiquidityMathError that callers can test by type.
            EXPECT_TRUE(result.error().wraps<LiquidityMathError>());
        }
        // Undo also runs on the failing cases. An empty journal must leave the state untouched, so
        // the check below holds for every case.
        tx.undo();
        EXPECT_TRUE(state.liquidity == c.liquidity);
    }
}

// A state's revert accepts only change records of its own type and must reject any other without
// touching the state.
TEST(Univ3StateUndo, RevertTakesOnlyItsOwnChangeType) {
    UniswapV3State state;
    state.slot0.unlocked = true;
    Journal journal;
    Revertible<UniswapV3State> h(state, journal.recorder());
    h.slot0().set_unlocked(false);  // a swap locks, then fails
    // take() moves the recorded entries out of the journal into a UniswapV3StateChange. AnyChange
    // then holds it behind a type-erased wrapper whose type name is checked next.
    AnyChange own(UniswapV3StateChange(journal.take()));
    EXPECT_EQ(own.type_name(), "uniswap_v3_native::protocol::UniswapV3StateChange");
    // Reverting the locking change sets unlocked back to true.
    state.revert(std::move(own));
    EXPECT_TRUE(state.slot0.unlocked);

    // This copy, taken before the rejected revert, shows that the revert applied nothing, not even
    // in part.
    const UniswapV3State before = state;
    try {
        // EmptyStateChange is another change type, so revert must throw InvariantViolation with
        // the exact message naming the type it expected.
        state.revert(AnyChange(kelvara::revertible::EmptyStateChange{}));
        FAIL() << "a foreign change was accepted";
    } catch (const InvariantViolation& e) {
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: failed to revert, expected change of type "
                     "uniswap_v3_native::protocol::UniswapV3StateChange, this should be unreachable, there is a big "
                     "problem somewhere");
    }
    EXPECT_EQ(state, before);
}

// Each place below is written more than once in one transaction: tick 60 by cross and then update,
// the position by update and then set_tokens_owed, and the slot tick with 100 and then 120. Undo
// must bring each back to its value before the first write, not to an intermediate one such as
// tick 100.
TEST(Univ3StateUndo, PlaceWrittenTwiceReturnsToItsValueBeforeTheFirstWrite) {
    UniswapV3State state;
    Tick tick;
    tick.liquidity_gross = 10;
    tick.liquidity_net = 10;
    tick.initialized = true;
    state.ticks.map.emplace(60, tick);
    state.positions.map[addr(1)][TickRange{0, 60}] = Position{10, {}, {}};
    const UniswapV3State before = state;

    Tx tx(state);
    auto ticks = tx.h.ticks();
    Tick::cross(ticks, 60, {u256("5"), u256("6")}, U160(1), 2, 3);  // a swap crosses the tick
    // The update adds 100 to tick 60's liquidity with a maximum of U128_MAX, so it cannot fail on
    // the bound.
    ASSERT_TRUE(Tick::update(ticks, 60, 100, 0, {u256("5"), u256("6")}, U160(1), 2, 3, true, U128_MAX));  // a poke
    auto positions = tx.h.positions();
    auto handle = Positions::get_mut(positions, addr(1), TickRange{0, 60});
    ASSERT_TRUE(Position::update(*handle, 0, {u256("5"), u256("6")}));
    handle->position.set_tokens_owed({U128{0}, U128{0}});  // then a collect
    tx.h.slot0().set_tick(100);
    tx.h.slot0().set_tick(120);
    // The state must differ here, or the equality after undo would prove nothing.
    EXPECT_NE(state, before);
    tx.undo();
    EXPECT_EQ(state, before);
}

namespace {

// Calls `call`; when it fails, it must have left the state as it was.
template <class Call>
void failing_leaves_nothing(const Revertible<UniswapV3State>& h, std::size_t& failures, Call call) {
    // The snapshot is taken inside the helper, after any records the caller created beforehand, so
    // only the call itself must leave no trace. An ASSERT here returns only from this helper; the
    // caller checks HasFatalFailure.
    const UniswapV3State before = h.get();
    // call returns true on success; only failures are counted and compared with the snapshot.
    if (call()) return;
    ++failures;
    ASSERT_EQ(h.get(), before) << "a failed call changed the state";
}

// One random change through the handle, as the pool's actions make them (and a few the pool never
// makes, such as replacing the slot as a whole).
void random_change(Revertible<UniswapV3State>& h, Gen& g, std::size_t& failures) {
    // s refers to the live state, so the slot0 reads in the observation cases see every value
    // written so far.
    const UniswapV3State& s = h.get();
    auto checked = [&](auto call) { failing_leaves_nothing(h, failures, call); };
    // There are sixteen choices, several sharing a branch. Tick updates, bitmap flips, position
    // updates and observation writes therefore come twice as often as the single cases, and the
    // default branch takes the last value.
    switch (g.pick(16)) {
        case 0:
        case 1: {
            auto ticks = h.ticks();
            // One delta in four spans the whole I128 range to reach overflow failures; the rest
            // lie in −100..99.
            const I128 delta = g.pick(4) == 0 ? g.i128() : static_cast<I128>(g.pick(200)) - 100;
            // A small maximum makes the gross-above-maximum failure reachable with small deltas.
            const U128 max = g.coin() ? U128_MAX : U128{g.pick(300)};
            checked([&] {
                return Tick::update(ticks, g.tick(), g.tick(), delta, g.pair<U256>([&] { return g.u256(); }), g.u160(),
                                    g.i56(), g.u32(), g.coin(), max)
                    .has_value();
            });
            break;
        }
        case 2: {
            auto ticks = h.ticks();
            Tick::cross(ticks, g.tick(), g.pair<U256>([&] { return g.u256(); }), g.u160(), g.i56(), g.u32());
            break;
        }
        case 3: {
            auto ticks = h.ticks();
            Tick::clear(ticks, g.tick());
            break;
        }
        case 4:
        case 5: {
            auto bitmap = h.tick_bitmap();
            // A spacing of zero, about once in twenty calls, reaches the division-by-zero failure;
            // otherwise the spacing is 60.
            checked([&] { return TickBitmap::flip_tick(bitmap, g.tick(), g.pick(20) == 0 ? 0 : 60).has_value(); });
            break;
        }
        case 6:
        case 7: {
            // Creating the owner and the position records even when the update then fails.
            auto positions = h.positions();
            // The records are inserted before checked takes its snapshot. A failing update may
            // therefore leave a new position behind, and undo must still remove it.
            auto handle = Positions::get_or_insert(positions, g.owner(), g.range());
            const I128 delta = g.pick(4) == 0 ? g.i128() : static_cast<I128>(g.pick(200)) - 100;
            checked([&] { return Position::update(*handle, delta, g.pair<U256>([&] { return g.u256(); })).has_value(); });
            break;
        }
        case 8: {
            auto positions = h.positions();
            // get_mut yields nothing when the owner or range is absent, and then no write happens.
            if (auto handle = Positions::get_mut(positions, g.owner(), g.range())) {
                handle->position.set_tokens_owed(g.pair<U128>([&] { return g.u128(); }));
            }
            break;
        }
        case 9:
        case 10: {
            auto observations = h.observations();
            // Declared outside the lambda so the cursor survives the call and can update slot0
            // afterwards.
            std::expected<ObservationCursor, DynError> written;
            checked([&] {
                written = ObservationArray::write(observations, s.slot0.observation_index, g.u32(), g.tick(), g.u128(),
                                                  s.slot0.observation_cardinality, s.slot0.observation_cardinality_next);
                return written.has_value();
            });
            // Only a successful write moves the index and cardinality in slot0.
            if (written) {
                h.slot0().set_observation_index(written->index);
                h.slot0().set_observation_cardinality(written->cardinality);
            }
            break;
        }
        case 11: {
            auto observations = h.observations();
            // The returned sizes are copied into slot0 so that later observation writes use them.
            const ObservationSizes sizes = ObservationArray::initialize(observations, g.u32());
            h.slot0().set_observation_cardinality(sizes.cardinality);
            h.slot0().set_observation_cardinality_next(sizes.cardinality_next);
            break;
        }
        case 12: {
            auto slot = h.slot0();
            switch (g.pick(6)) {
                case 0: slot.set_sqrt_price_x96(g.u160()); break;
                case 1: slot.set_tick(g.tick()); break;
                case 2: slot.set_unlocked(g.coin()); break;
                case 3: slot.set_observation_cardinality_next(static_cast<std::uint16_t>(g.pick(8))); break;
                case 4: slot.set_fee_protocol(static_cast<std::uint8_t>(g.bits())); break;
                default: slot.set(g.slot0());
            }
            break;
        }
        // The delta spans the full I128 range, so adding often fails on either bound.
        case 13: checked([&] { return UniswapV3State::add_liquidity_delta(h, g.i128()).has_value(); }); break;
        case 14:
            if (g.coin()) {
                h.set_fee_growth_global_x128(g.pair<U256>([&] { return g.u256(); }));
            } else {
                h.set_protocol_fees(g.pair<U128>([&] { return g.u128(); }));
            }
            break;
        // Covers the last choice: either the whole collector is replaced or one field inside it is
        // written.
        default: {
            if (g.coin()) {
                UniswapV3MetricsCollector collector;
                collector.total_fee.token0 = static_cast<double>(g.pick(9));
                h.set_metrics_collector(std::move(collector));
            } else {
                // A write inside the collector, as its hooks make them.
                h.metrics_collector().set_last_tick(g.tick());
            }
        }
    }
}

}  // namespace

TEST(Univ3StateUndo, RandomChangeSequencesUndoToEveryEarlierState) {
    // Each operation records into a journal of its own; the journals are undone newest first, and
    // after each the state must be exactly as before that operation.
    Gen g(20240611);
    // Counts the operations that recorded something; the total is checked at the end.
    std::size_t changes = 0;
    std::size_t failures = 0;
    for (int sequence = 0; sequence < 3000; ++sequence) {
        // Each of the 3000 sequences starts from a fresh random state and runs 1 to 25 operations.
        UniswapV3State state = g.state();
        const UniswapV3State initial = state.clone();
        // A deque keeps earlier journals in place as later ones are appended.
        std::deque<Journal> journals;
        std::vector<UniswapV3State> before_op;  // the state before each operation
        const std::size_t steps = 1 + g.pick(25);
        for (std::size_t step = 0; step < steps; ++step) {
            // before_op[k] is the state just before operation k, which is the target of its undo.
            before_op.push_back(state);
            Journal& journal = journals.emplace_back();
            Revertible<UniswapV3State> h(state, journal.recorder());
            random_change(h, g, failures);
            // A fatal failure inside the helper only left the helper, so the test stops here.
            if (HasFatalFailure()) return;
            // An operation that recorded nothing must have changed nothing.
            if (journal.empty()) {
                ASSERT_EQ(state, before_op.back()) << "a change went unrecorded";
            } else {
                ++changes;
            }
        }

        // Undo newest first; typed for even sequences, type-erased through the state's revert for odd.
        for (std::size_t k = steps; k-- > 0;) {
            if (sequence % 2 == 0) {
                kelvara::revertible::undo_journal(state, journals[k]);
            } else {
                // Moves the journal into a change record and reverts it through the state's
                // type-erased entry point.
                state.revert(AnyChange(UniswapV3StateChange(std::move(journals[k]))));
            }
            ASSERT_EQ(state, before_op[k]) << "sequence " << sequence << ", operation " << k << "\n"
                                           << state.debug_text() << "\n"
                                           << before_op[k].debug_text();
        }
        // After every journal is undone, the state equals the clone taken at the start.
        ASSERT_EQ(state, initial) << "sequence " << sequence;
    }
    EXPECT_GT(changes, 20000u);   // the generator really changes things
    EXPECT_GT(failures, 1000u);   // and really reaches the failing paths
}
