// Ticks and the tick bitmap: update, cross, fee growth inside, flip and the one-word search.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>

#include "helpers.hpp"

using namespace univ3_test;

namespace {

// Global fee growth is 1000 for token0 and 16^40 = 2^160 for token1, a value wider than 128 bits.
const Pair<U256> kGlobal{u256("1000"), u256("0x1" + std::string(40, '0'))};
const U160 kSecondsPerLiquidity = U160(77);
constexpr std::int64_t kTickCumulative = -123456;
constexpr std::uint32_t kTime = 1700000000;

// Builds an initialized tick with the given liquidity and a fee growth outside of 5 and 6. The
// other outside values stay at their defaults.
Tick tick_with(U128 gross, I128 net) {
    Tick t;
    t.liquidity_gross = gross;
    t.liquidity_net = net;
    t.fee_growth_outside_x128 = {u256("5"), u256("6")};
    t.initialized = true;
    return t;
}

}  // namespace

// Each case runs Tick::update on one tick at the given current tick. It checks the flip result or
// error code, the stored tick, that a failure leaves neither a change nor a record, and that undo
// restores the start.
TEST(Univ3StateTicks, UpdateFollowsThePublishedRulesAndRecordsOneEntryOnSuccess) {
    struct Case {
        const char* name;
        std::optional<Tick> before;  // none: the tick is absent
        I24 tick, current;
        I128 delta;
        bool upper;
        U128 max;
        std::string error;  // "" when the update succeeds
        bool flipped;
        Tick after;  // when it succeeds
    };
    Tick copied;  // a new tick at or below the current tick takes the globals as its outside values
    copied.liquidity_gross = 10;
    copied.liquidity_net = 10;
    copied.fee_growth_outside_x128 = kGlobal;
    copied.seconds_per_liquidity_outside_x128 = kSecondsPerLiquidity;
    copied.tick_cumulative_outside = kTickCumulative;
    copied.seconds_outside = kTime;
    copied.initialized = true;
    Tick above;  // above the current tick the outside values stay zero
    above.liquidity_gross = 10;
    above.liquidity_net = -10;
    above.initialized = true;

    // Adding 5 to an upper tick with gross 7 and net −3 gives gross 12 and net −3 − 5 = −8,
    // because an upper tick subtracts the delta from net. A delta of 93 on gross 7 reaches the
    // maximum of 100 exactly, while 94 gives 101 and fails. Removing all 7 flips the tick, yet the
    // stored entry keeps its initialized flag and outside values.
    const Case cases[] = {
        {"below current", std::nullopt, -60, 0, 10, false, 100, "", true, copied},
        {"at current", std::nullopt, 0, 0, 10, false, 100, "", true, copied},
        {"above current, upper", std::nullopt, 60, 0, 10, true, 100, "", true, above},
        {"zero delta keeps the tick", tick_with(7, -3), 60, 0, 0, false, 100, "", false, tick_with(7, -3)},
        {"add to an existing tick", tick_with(7, -3), 60, 0, 5, true, 100, "", false, tick_with(12, -8)},
        {"remove all liquidity flips", tick_with(7, 7), 60, 0, -7, false, 100, "", true, tick_with(0, 0)},
        {"gross exactly the maximum", tick_with(7, 7), 60, 0, 93, false, 100, "", false, tick_with(100, 100)},
        {"one above the maximum", tick_with(7, 7), 60, 0, 94, false, 100, "LO", false, {}},
        {"gross below zero", tick_with(7, 7), 60, 0, -8, false, 100, "LS", false, {}},
        {"gross past 2^128 - 1", tick_with(U128_MAX, 0), 60, 0, 1, false, U128_MAX, "LA", false, {}},
        {"net past I128", tick_with(1, I128_MAX), 60, 0, 1, false, U128_MAX, "ovewrflow", false, {}},
        {"net below I128 for an upper tick", tick_with(1, I128_MIN), 60, 0, 1, true, U128_MAX, "ovewrflow", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniswapV3State state;
        // An absent tick is left out of the map, so the update must insert it.
        if (c.before) state.ticks.map.emplace(c.tick, *c.before);
        const UniswapV3State before = state;
        Tx tx(state);
        auto ticks = tx.h.ticks();
        auto flipped = Tick::update(ticks, c.tick, c.current, c.delta, kGlobal, kSecondsPerLiquidity, kTickCumulative,
                                    kTime, c.upper, c.max);
        EXPECT_EQ(error_of(flipped), c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(state, before) << "a failed update changed the map";
            EXPECT_TRUE(tx.recorded_nothing());
            // Overflow of net wraps a MathError and the over-maximum failure wraps none. The
            // remaining failures wrap a LiquidityMathError.
            const bool typed = c.error == "ovewrflow" ? flipped.error().wraps<MathError>()
                             : c.error == "LO"        ? !flipped.error().wraps<MathError>()
                                                      : flipped.error().wraps<LiquidityMathError>();
            EXPECT_TRUE(typed) << "the error wraps the math error it comes from";
            continue;
        }
        EXPECT_EQ(*flipped, c.flipped);
        EXPECT_EQ(state.ticks.get(c.tick), c.after) << state.ticks.get(c.tick).debug_text();
        tx.undo();
        EXPECT_EQ(state, before);
    }
}

// Crossing sets each outside value to the global minus the stored one, wrapping at its own width.
// So 1000 − 1001 becomes U256_MAX, 77 − 78 becomes U160_MAX, and kTime − (kTime + 10) becomes 2^32
// − 10.
TEST(Univ3StateTicks, CrossFlipsTheOutsideValuesWrappingEachAtItsWidth) {
    struct Case {
        const char* name;
        std::optional<Tick> before;
        Tick after;
    };
    Tick absent_after;  // an absent tick is inserted with the globals as its outside values
    absent_after.fee_growth_outside_x128 = kGlobal;
    absent_after.seconds_per_liquidity_outside_x128 = kSecondsPerLiquidity;
    absent_after.tick_cumulative_outside = kTickCumulative;
    absent_after.seconds_outside = kTime;

    Tick large;  // outside values above the globals
    large.liquidity_net = -42;
    large.fee_growth_outside_x128 = {u256("1001"), u256("0")};
    large.seconds_per_liquidity_outside_x128 = U160(78);
    large.tick_cumulative_outside = I56_MAX;
    large.seconds_outside = kTime + 10;
    Tick large_after = large;
    // For token1, 2^160 − 0 stays equal to the global.
    large_after.fee_growth_outside_x128 = {U256_MAX, kGlobal.token1};
    large_after.seconds_per_liquidity_outside_x128 = U160_MAX;
    large_after.tick_cumulative_outside = (std::int64_t{1} << 55) - 123455;  // −123456 − (2^55 − 1) + 2^56
    large_after.seconds_outside = 0xfffffff6u;  // 2^32 - 10

    for (const Case& c : {Case{"absent", std::nullopt, absent_after}, Case{"wrapping", large, large_after}}) {
        SCOPED_TRACE(c.name);
        UniswapV3State state;
        if (c.before) state.ticks.map.emplace(60, *c.before);
        const UniswapV3State before = state;
        Tx tx(state);
        auto ticks = tx.h.ticks();
        const I128 net = Tick::cross(ticks, 60, kGlobal, kSecondsPerLiquidity, kTickCumulative, kTime);
        // cross returns the tick's net liquidity as it stood before crossing, and 0 for a tick
        // that was absent.
        EXPECT_TRUE(net == (c.before ? c.before->liquidity_net : 0));
        EXPECT_EQ(state.ticks.get(60), c.after) << state.ticks.get(60).debug_text();
        tx.undo();
        EXPECT_EQ(state, before);
    }
}

// The result is global − below − above with wrapping subtraction. Below is the lower tick's
// outside value when the current tick is at or above the lower bound, and the global minus it
// otherwise. Above is the upper tick's outside value when the current tick is below the upper
// bound, and the global minus it otherwise.
TEST(Univ3StateTicks, FeeGrowthInsideTakesEachSideByThePositionOfTheCurrentTick) {
    TicksMap ticks;
    Tick lower;
    lower.fee_growth_outside_x128 = {u256("100"), u256("7")};
    Tick upper;
    upper.fee_growth_outside_x128 = {u256("30"), u256("9")};
    ticks.map.emplace(-60, lower);
    ticks.map.emplace(60, upper);
    const Pair<U256> global{u256("1000"), u256("5")};
    struct Case {
        I24 lower, upper, current;
        Pair<U256> inside;
    };
    // At current tick 60 for token0: below = 100 and above = 1000 − 30 = 970, so inside = 1000 −
    // 100 − 970 = −70, which wraps to 2^256 − 70. With absent bounds at 200: below = 0 and above =
    // global, so inside = 0.
    const Case cases[] = {
        // below the range: below = global − lower outside, above = upper outside
        {-60, 60, -61, {U256(1000 - (1000 - 100) - 30), U256(5) - (U256(5) - 7) - 9}},
        // inside: global − lower outside − upper outside
        {-60, 60, 0, {U256(1000 - 100 - 30), U256(5) - 7 - 9}},
        {-60, 60, -60, {U256(1000 - 100 - 30), U256(5) - 7 - 9}},
        // at the upper tick the upper side counts as crossed
        {-60, 60, 60, {U256(0) - 70, U256(5) - 7 - (U256(5) - 9)}},
        // absent bounds read as default ticks (outside values zero)
        {-120, 120, 0, global},
        {-120, 120, 200, {U256(0), U256(0)}},
        {-120, 120, -200, {U256(0), U256(0)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tick::get_fee_growth_inside(ticks, c.lower, c.upper, c.current, global), c.inside)
            << c.lower << ".." << c.upper << " at " << c.current;
    }
    // Reading absent bounds must not insert them into the map.
    EXPECT_EQ(ticks.map.size(), 2u) << "reading inserted a tick";
}

// flip_tick divides the tick by the spacing and sets bit q mod 256 of word ⌊q/256⌋, where q is the
// quotient. The test checks that exactly one word is added, that a second flip clears it, and that
// undoing both transactions removes it.
TEST(Univ3StateBitmap, FlipTogglesOneBitAndRecordsTheWordInsertionFirst) {
    struct Case {
        I24 tick, spacing;
        std::int16_t word;
        unsigned bit;
        std::string error;
    };
    // 887220 / 60 = 14787 = 57 × 256 + 195, and −887220 / 60 = −14787 = −58 × 256 + 61.
    const Case cases[] = {
        {-60, 60, -1, 255, ""},
        {0, 60, 0, 0, ""},
        {60, 60, 0, 1, ""},
        {887220, 60, 57, 195, ""},
        {-887220, 60, -58, 61, ""},
        {-1, 1, -1, 255, ""},
        {-8388608, -1, -32768, 0, ""},  // the quotient 2^23 wraps to −2^23 as in I24
        {30, 60, 0, 0, "Condition failed: `tick % tick_spacing == Signed::ZERO`"},
        {-30, 60, 0, 0, "Condition failed: `tick % tick_spacing == Signed::ZERO`"},
        {60, 0, 0, 0, "division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tick) + " / " + std::to_string(c.spacing));
        UniswapV3State state;
        Tx tx(state);
        auto bitmap = tx.h.tick_bitmap();
        auto flipped = TickBitmap::flip_tick(bitmap, c.tick, c.spacing);
        EXPECT_EQ(error_of(flipped), c.error);
        if (!c.error.empty()) {
            // A rejected tick or spacing adds no word and records nothing.
            EXPECT_TRUE(state.tick_bitmap.map.empty());
            EXPECT_TRUE(tx.recorded_nothing());
            continue;
        }
        EXPECT_EQ(state.tick_bitmap.map.size(), 1u);
        EXPECT_EQ(state.tick_bitmap.word(c.word), U256(1) << c.bit);
        const UniswapV3State flipped_once = state;

        // A second flip of the same tick in a transaction of its own: the word stays as zero.
        Tx again(state);
        auto bitmap_again = again.h.tick_bitmap();
        ASSERT_TRUE(TickBitmap::flip_tick(bitmap_again, c.tick, c.spacing));
        // The second flip clears the bit but keeps the word in the map as zero.
        ASSERT_TRUE(state.tick_bitmap.map.contains(c.word));
        EXPECT_TRUE(state.tick_bitmap.word(c.word).is_zero());

        // Undoing the second transaction gives back the one-bit word exactly.
        again.undo();
        EXPECT_EQ(state, flipped_once);
        // Undoing the first transaction removes the word itself, not just the bit.
        tx.undo();
        EXPECT_TRUE(state.tick_bitmap.map.empty()) << "undo leaves the word absent again";
    }
}

namespace {

// The search by brute force over the set of initialized ticks.
NextTick reference_search(const std::set<I24>& initialized, I24 tick, I24 spacing, bool lte) {
    // compressed is the tick divided by the spacing, rounded toward negative infinity. For
    // example, −61 / 60 truncates to −1 and the decrement gives −2.
    std::int64_t compressed = tick / spacing;
    if (tick < 0 && tick % spacing != 0) --compressed;
    // Floor division that also works for negative values; it finds the 256-tick word holding a
    // compressed tick.
    auto floor_div = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // The at-or-below search scans down from the compressed tick to the first tick of its word. If
    // it finds nothing, it returns that first tick as not initialized.
    if (lte) {
        const std::int64_t word_start = floor_div(compressed, 256) * 256;
        for (std::int64_t c = compressed; c >= word_start; --c) {
            if (initialized.contains(static_cast<I24>(c * spacing))) return {static_cast<I24>(c * spacing), true};
        }
        return {static_cast<I24>(word_start * spacing), false};
    }
    // The above search starts one past the compressed tick and scans up to the last tick of the
    // word holding that start. If it finds nothing, it returns that last tick.
    const std::int64_t start = compressed + 1;
    const std::int64_t word_end = floor_div(start, 256) * 256 + 255;
    for (std::int64_t c = start; c <= word_end; ++c) {
        if (initialized.contains(static_cast<I24>(c * spacing))) return {static_cast<I24>(c * spacing), true};
    }
    return {static_cast<I24>(word_end * spacing), false};
}

// Flips each tick once into a fresh state and returns a copy of the resulting bitmap.
TickBitmap bitmap_of(const std::set<I24>& initialized, I24 spacing) {
    UniswapV3State state;
    Tx tx(state);
    auto bitmap = tx.h.tick_bitmap();
    for (I24 t : initialized) EXPECT_TRUE(TickBitmap::flip_tick(bitmap, t, spacing));
    return state.tick_bitmap;
}

}  // namespace

TEST(Univ3StateBitmap, NextInitializedTickWithinOneWordSearchesBothDirections) {
    const std::set<I24> initialized{-200, -55, -4, 70, 78, 84, 139, 240, 535};
    const TickBitmap bitmap = bitmap_of(initialized, 1);
    const TickBitmap empty;
    struct Case {
        const TickBitmap* bitmap;
        I24 tick, spacing;
        bool lte;
        NextTick next;
    };
    // With spacing 1, at-or-below from 258 searches 256..258, finds nothing and gives 256. Above
    // from 255 starts at 256, searches up to 511, misses 535 and gives 511. Above from 511 starts
    // in the next word and finds 535.
    const Case cases[] = {
        // empty bitmap: the last tick of the word searched
        {&empty, -1, 1, true, {-256, false}},
        {&empty, -1, 1, false, {255, false}},
        {&empty, -61, 60, true, {-256 * 60, false}},  // c = −2 (rounded down), word −1
        {&empty, -60, 60, true, {-256 * 60, false}},
        {&empty, 0, 60, false, {255 * 60, false}},
        // at or below (lte)
        {&bitmap, 78, 1, true, {78, true}},
        {&bitmap, 79, 1, true, {78, true}},
        {&bitmap, 0, 1, true, {0, false}},  // nothing initialized in [0, 0]
        {&bitmap, -1, 1, true, {-4, true}},
        {&bitmap, -56, 1, true, {-200, true}},
        {&bitmap, -257, 1, true, {-512, false}},
        {&bitmap, 258, 1, true, {256, false}},
        {&bitmap, 1023, 1, true, {768, false}},
        // above (searches from the next tick)
        {&bitmap, 78, 1, false, {84, true}},
        {&bitmap, 77, 1, false, {78, true}},
        {&bitmap, -56, 1, false, {-55, true}},
        {&bitmap, -55, 1, false, {-4, true}},
        {&bitmap, -257, 1, false, {-200, true}},
        {&bitmap, 240, 1, false, {255, false}},
        {&bitmap, 255, 1, false, {511, false}},
        {&bitmap, 300, 1, false, {511, false}},
        {&bitmap, 511, 1, false, {535, true}},
    };
    for (const Case& c : cases) {
        auto next = TickBitmap::next_initialized_tick_within_one_word(*c.bitmap, c.tick, c.spacing, c.lte);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, c.next) << "tick " << c.tick << " spacing " << c.spacing << (c.lte ? " lte" : " gt")
                                 << ": got " << next->tick << (next->initialized ? " initialized" : "");
    }
    // A spacing of zero fails with division by zero instead of returning a result.
    EXPECT_EQ(error_of(TickBitmap::next_initialized_tick_within_one_word(bitmap, 0, 0, true)), "division by zero");
}

// Random sets of 40 multiples of the spacing, within ±1024 compressed ticks, are compared with
// reference_search in both directions.
TEST(Univ3StateBitmap, NextInitializedTickAgreesWithABruteForceSearch) {
    std::mt19937_64 rng(1234);
    for (I24 spacing : {1, 10, 60, 200}) {
        for (int round = 0; round < 20; ++round) {
            std::set<I24> initialized;
            for (int i = 0; i < 40; ++i) {
                initialized.insert(static_cast<I24>((static_cast<std::int64_t>(rng() % 2048) - 1024) * spacing));
            }
            const TickBitmap bitmap = bitmap_of(initialized, spacing);
            for (int q = 0; q < 50; ++q) {
                // Query ticks reach a little past the initialized range and add a random remainder
                // below the spacing. This covers ticks that are not multiples of the spacing and
                // the rounding of negative ones.
                const I24 tick = static_cast<I24>((static_cast<std::int64_t>(rng() % 2200) - 1100) * spacing +
                                                  static_cast<std::int64_t>(rng() % spacing));
                for (bool lte : {true, false}) {
                    auto next = TickBitmap::next_initialized_tick_within_one_word(bitmap, tick, spacing, lte);
                    ASSERT_TRUE(next);
                    ASSERT_EQ(*next, reference_search(initialized, tick, spacing, lte))
                        << "tick " << tick << " spacing " << spacing << (lte ? " lte" : " gt");
                }
            }
        }
    }
}
