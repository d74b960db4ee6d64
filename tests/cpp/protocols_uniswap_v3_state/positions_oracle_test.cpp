// Positions (lookups, creation, the published update) and the oracle (initialize, transform,
// write with growth, observe at the current time).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"

using namespace univ3_test;

namespace {

// The position range used by every positions test, and the one the existing-position lookups must
// still find.
const TickRange kRange{-60, 60};
// 2^128 is the X128 fixed-point unit: a growth change of g credits liquidity·g / 2^128 tokens, so
// a change of one kQ128 earns one token per unit of liquidity.
const U256 kQ128 = U256(1) << 128;

}  // namespace

TEST(Univ3StatePositions, LookupsOfMissingPositionsReturnNoneAndInsertNothing) {
    UniswapV3State state;
    state.positions.map[addr(1)][kRange] = Position{5, {}, {}};
    const UniswapV3State before = state;
    Tx tx(state);
    auto positions = tx.h.positions();
    // Three kinds of miss: no owner at all, an owner with no entry (addr(2)), and a known owner
    // asked for a range it does not hold.
    const std::optional<EthAddr> cases[] = {std::nullopt, addr(2), addr(1)};
    for (const auto& owner : cases) {
        const TickRange range = owner == addr(1) ? TickRange{-120, 60} : kRange;  // known owner, unknown range
        EXPECT_EQ(Positions::get(state.positions, owner, range), nullptr);
        EXPECT_FALSE(Positions::get_mut(positions, owner, range));
    }
    // Without an owner there is nothing to create, so get_or_insert returns an empty handle here
    // rather than a new entry.
    EXPECT_FALSE(Positions::get_or_insert(positions, std::nullopt, kRange));
    // A lookup that inserted an empty inner map for addr(2) as a side effect would fail this
    // comparison and the recorded_nothing check below.
    EXPECT_EQ(state, before);
    EXPECT_TRUE(tx.recorded_nothing());
    // The position the misses were checked against is still present and unchanged.
    ASSERT_NE(Positions::get(state.positions, addr(1), kRange), nullptr);
    EXPECT_EQ(Positions::get(state.positions, addr(1), kRange)->liquidity, U128{5});
}

TEST(Univ3StatePositions, FirstMintCreatesOwnerAndPositionAndUndoRemovesThemNewestFirst) {
    UniswapV3State state;
    const UniswapV3State empty = state;
    // Three transactions: the creation, a first update, a second mint on the same range.
    Tx create(state);
    {
        auto positions = create.h.positions();
        // The handle carries the owner and range it was opened for, and the new entry starts as a
        // default Position.
        auto handle = Positions::get_or_insert(positions, addr(1), kRange);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->owner, addr(1));
        EXPECT_EQ(handle->range, kRange);
    }
    ASSERT_NE(Positions::get(state.positions, addr(1), kRange), nullptr);
    EXPECT_EQ(*Positions::get(state.positions, addr(1), kRange), Position{});
    const UniswapV3State created = state;
    Tx first(state);
    {
        auto positions = first.h.positions();
        auto handle = Positions::get_or_insert(positions, addr(1), kRange);
        // The position starts with zero liquidity, so no fees are credited. It takes liquidity
        // 1000 and growth {7, 8}.
        ASSERT_TRUE(Position::update(*handle, 1000, {u256("7"), u256("8")}));
    }
    const UniswapV3State updated = state;
    Tx second(state);
    {
        auto positions = second.h.positions();
        // Growth is still {7, 8}, so 1000 liquidity earns nothing more, and liquidity becomes 1000
        // + 500 = 1500.
        auto again = Positions::get_or_insert(positions, addr(1), kRange);
        ASSERT_TRUE(Position::update(*again, 500, {u256("7"), u256("8")}));
    }
    EXPECT_EQ(Positions::get(state.positions, addr(1), kRange)->liquidity, U128{1500});
    // Reopening the same owner and range reuses the one entry instead of adding another.
    EXPECT_EQ(state.positions.map.size(), 1u);
    EXPECT_EQ(state.positions.map.at(addr(1)).size(), 1u);

    // Each undo restores the snapshot taken before its own transaction, so they run newest first.
    // The last one also removes the owner's map.
    second.undo();
    EXPECT_EQ(state, updated);
    first.undo();
    EXPECT_EQ(state, created);
    create.undo();
    EXPECT_EQ(state, empty);
}

TEST(Univ3StatePositions, UpdateCreditsFeesAndAppliesTheDelta) {
    struct Case {
        const char* name;
        Position before;
        I128 delta;
        Pair<U256> inside;
        std::string error;
        Position after;
    };
    const U128 one_e18 = 1'000'000'000'000'000'000ULL;
    // Cases give the stored position, delta and inside growth, then the expected error text (empty
    // means success) and the resulting position. In the first case 1e18 · (3·2^128 + 5) / 2^128
    // rounds down to 3e18, and 1e18 · 2^127 / 2^128 is 5e17.
    const Case cases[] = {
        {"fees on both tokens, rounded down", {one_e18, {u256("0"), u256("0")}, {U128{1}, U128{2}}}, 0,
         {U256(kQ128 * 3 + 5), U256(kQ128 / 2)}, "", {one_e18, {U256(kQ128 * 3 + 5), U256(kQ128 / 2)}, {U128{1} + 3 * one_e18, U128{2} + one_e18 / 2}}},
        {"growth wrapped past 2^256", {low_u128(kQ128 - 1), {U256_MAX - 4, u256("0")}, {}}, 0, {u256("10"), u256("0")},
         "", {low_u128(kQ128 - 1), {u256("10"), u256("0")}, {U128{14}, U128{0}}}},  // ⌊15 (2^128 − 1) / 2^128⌋
        {"burn everything keeps the position", {U128{1000}, {}, {}}, -1000, {kQ128 * 2, u256("0")}, "",
         {U128{0}, {kQ128 * 2, u256("0")}, {U128{2000}, U128{0}}}},
        {"zero delta on an empty position", {}, 0, {u256("9"), u256("9")}, "", {U128{0}, {u256("9"), u256("9")}, {}}},
        // owed 2^128 + 1 keeps its low 128 bits, and U128_MAX + 1 wraps to 0
        {"owed and its sum wrap at 128 bits", {U128{1} << 64, {}, {U128_MAX, U128{0}}}, 0,
         {(U256(1) << 192) + (U256(1) << 64), u256("0")}, "",
         {U128{1} << 64, {(U256(1) << 192) + (U256(1) << 64), u256("0")}, {U128{0}, U128{0}}}},
        {"nothing earned and nothing burned", {U128{1000}, {u256("7"), u256("8")}, {U128{1}, U128{2}}}, 0,
         {u256("7"), u256("8")}, "", {U128{1000}, {u256("7"), u256("8")}, {U128{1}, U128{2}}}},
        {"burn more than held", {U128{1000}, {}, {}}, -1001, {}, "LS", {}},
        {"liquidity past 2^128 - 1", {U128_MAX, {}, {}}, 1, {}, "LA", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniswapV3State state;
        state.positions.map[addr(1)][kRange] = c.before;
        const UniswapV3State before = state;
        Tx tx(state);
        auto positions = tx.h.positions();
        auto handle = Positions::get_mut(positions, addr(1), kRange);
        ASSERT_TRUE(handle);
        // Owed fees are credited from the growth since the stored growth, using the liquidity held
        // before the delta is applied.
        auto updated = Position::update(*handle, c.delta, c.inside);
        EXPECT_EQ(error_of(updated), c.error);
        // A failed update must leave both the state and the transaction log untouched, so every
        // check has to happen before any write.
        if (!c.error.empty()) {
            EXPECT_TRUE(updated.error().wraps<LiquidityMathError>());
            EXPECT_EQ(state, before);
            EXPECT_TRUE(tx.recorded_nothing());
            continue;
        }
        // On a mismatch the stored position's debug text is printed alongside the failure.
        EXPECT_EQ(*Positions::get(state.positions, addr(1), kRange), c.after)
            << Positions::get(state.positions, addr(1), kRange)->debug_text();
        // An update that changes nothing writes nothing.
        if (c.after == c.before) {
            EXPECT_TRUE(tx.recorded_nothing());
        }
        tx.undo();
        EXPECT_EQ(state, before);
    }
}

// ---- oracle ------------------------------------------------------------------------------

TEST(Univ3StateOracle, InitializeWritesSlotZero) {
    UniswapV3State state;
    Tx tx(state);
    auto observations = tx.h.observations();
    // Initialize reports both observation sizes as one.
    EXPECT_EQ(ObservationArray::initialize(observations, 1000), (ObservationSizes{1, 1}));
    // Slot zero is stamped with the given time and holds zero cumulatives.
    EXPECT_EQ(state.observations.at(0), (Observation{1000, 0, U160(0), true}));
    tx.undo();
    // Undo removes slot zero entirely, leaving no zeroed entry behind.
    EXPECT_TRUE(state.observations.map.empty());
}

TEST(Univ3StateOracle, TransformCarriesTheCumulativesForward) {
    // Every case transforms this observation, taken at time 100 with tick sum −5 and seconds sum
    // 7.
    const Observation last{100, -5, U160(7), true};
    struct Case {
        const char* name;
        std::uint32_t time;
        I24 tick;
        U128 liquidity;
        std::int64_t tick_cumulative;
        U160 seconds_per_liquidity;
    };
    // Elapsed time is the unsigned 32-bit difference. The tick sum gains tick · elapsed, and the
    // seconds sum gains (elapsed << 128) / max(liquidity, 1). For example, U128_MAX liquidity over
    // one second adds ⌊2^128 / (2^128 − 1)⌋ = 1, and time 90 gives 90 − 100 = 2^32 − 10 =
    // 4294967286 seconds.
    const Case cases[] = {
        {"zero liquidity counts as one", 101, 3, 0, -5 + 3, U160(7) + U160(kQ128)},
        {"largest liquidity adds one", 101, 3, U128_MAX, -2, U160(8)},
        {"division rounds down", 101, 3, 3, -2, U160(7) + U160(kQ128 / 3)},
        {"negative tick over ten seconds", 110, -887272, 1, -5 - 8872720, U160(7) + U160(kQ128 * 10)},
        {"earlier time wraps", 90, 1, U128_MAX, -5 + 4294967286LL, U160(7) + U160(4294967286ULL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Observation next = ObservationArray::transform(last, c.time, c.tick, c.liquidity);
        EXPECT_EQ(next.block_timestamp, c.time);
        EXPECT_EQ(next.tick_cumulative, c.tick_cumulative);
        EXPECT_EQ(next.seconds_per_liquidity_cumulative_x128, c.seconds_per_liquidity);
        EXPECT_TRUE(next.initialized);
    }
    // The tick sum wraps at 56 bits and the seconds sum at 160 bits.
    const Observation high{0, I56_MAX, U160_MAX, true};
    // Zero liquidity counts as one, so the seconds sum gains 2^128 and wraps from U160_MAX to
    // 2^128 − 1. The tick sum gains 1 and wraps from I56_MAX to I56_MIN.
    const Observation wrapped = ObservationArray::transform(high, 1, 1, 0);
    EXPECT_EQ(wrapped.tick_cumulative, I56_MIN);
    EXPECT_EQ(wrapped.seconds_per_liquidity_cumulative_x128, U160(kQ128) - 1);
}

TEST(Univ3StateOracle, WritesMoveAroundTheRingAndGrowAtItsLastSlot) {
    struct Step {
        std::uint32_t time;
        ObservationCursor cursor;  // after the write
        bool writes;
    };
    struct Case {
        const char* name;
        std::uint16_t index, cardinality, cardinality_next;
        std::vector<Step> steps;
    };
    // The cursor moves to (index + 1) mod cardinality. Cardinality becomes cardinality_next only
    // when the write lands on the last live slot, index == cardinality − 1. In the last case,
    // index 0 of 2 just moves to 1. From index 1 it grows to 5 and moves to 2. A repeat at time
    // 1002 matches slot 2's timestamp, so nothing is written.
    const std::vector<Case> cases = {
        {"same block writes nothing", 0, 1, 1, {{1000, {0, 1}, false}}},
        {"cardinality one stays in slot zero", 0, 1, 1, {{1001, {0, 1}, true}, {1002, {0, 1}, true}}},
        {"grows from one to three", 0, 1, 3, {{1001, {1, 3}, true}, {1002, {2, 3}, true}, {1003, {0, 3}, true}}},
        {"grows only at the last live slot", 0, 2, 5, {{1001, {1, 2}, true}, {1002, {2, 5}, true}, {1002, {2, 5}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniswapV3State state;
        // Slot zero is seeded at time 1000, so a first write at 1000 counts as the same block.
        state.observations.map.emplace(0, Observation{1000, 0, U160(0), true});
        const UniswapV3State before = state;
        Tx tx(state);
        auto observations = tx.h.observations();
        ObservationCursor cursor{c.index, c.cardinality};
        for (const Step& step : c.steps) {
            const UniswapV3State prior = state;
            const Observation last = state.observations.at(cursor.index);
            // Each write uses tick 5 and liquidity 1, so the expected slot can be rebuilt with
            // transform below.
            auto written = ObservationArray::write(observations, cursor.index, step.time, 5, 1, cursor.cardinality,
                                                   c.cardinality_next);
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, step.cursor);
            if (step.writes) {
                // The new slot is the previous cursor slot carried forward to this step's time.
                EXPECT_EQ(state.observations.at(written->index), ObservationArray::transform(last, step.time, 5, 1));
            } else {
                EXPECT_EQ(state, prior);
            }
            // Each step starts from the cursor the previous write returned, as a caller would
            // chain them.
            cursor = *written;
        }
        tx.undo();
        EXPECT_EQ(state, before);
    }
    // A cardinality of zero is outside the model: an error, not a division by zero.
    UniswapV3State state;
    Tx tx(state);
    auto observations = tx.h.observations();
    // With cardinality zero the modulo has no divisor, so write returns this error and records
    // nothing.
    EXPECT_EQ(error_of(ObservationArray::write(observations, 0, 5, 0, 0, 0, 0)), "division by zero");
    EXPECT_TRUE(tx.recorded_nothing());
}

TEST(Univ3StateOracle, ObserveSingleReadsTheCurrentTimeWithoutStoring) {
    ObservationArray observations;
    // Only slot 3 exists. Each case observes with tick −7 and liquidity 4.
    observations.map.emplace(3, Observation{1000, 42, U160(9), true});
    const ObservationArray before = observations;
    struct Case {
        const char* name;
        std::uint16_t index;
        std::uint32_t time;
        OracleCumulatives expected;
    };
    // At the slot's own time the stored sums come back unchanged. Ten seconds later they gain 10 ·
    // −7 and 10 · 2^128 / 4. Empty slot 4 reads as zero sums at time 0, so 100 seconds elapse.
    const Case cases[] = {
        {"stored at this time", 3, 1000, {42, U160(9)}},
        {"older: transformed", 3, 1010, {42 + 10 * -7, U160(9) + U160(kQ128 * 10 / 4)}},
        {"empty slot: since time zero", 4, 100, {100 * -7, U160(kQ128 * 100 / 4)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ObservationArray::observe_single(observations, c.time, -7, c.index, 4), c.expected) << c.name;
    }
    // Observing computes values only and never stores the transformed observation.
    EXPECT_EQ(observations, before);
}
