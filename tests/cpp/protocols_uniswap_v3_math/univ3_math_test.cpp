// Table tests of the Uniswap V3 integer math against the published contract values.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "support/dyn_error.hpp"
#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "wide_int/u256.hpp"

using namespace kelvara::univ3;
using kelvara::DynError;

namespace {

// These helpers call value() on the parse result, so a case literal that does not parse aborts the
// test by throwing.
U256 u(std::string_view text) { return parse_u256(text).value(); }
U160 price(std::string_view text) { return static_cast<U160>(u(text)); }
I256 s(std::string_view text) { return parse_i256(text).value(); }

// The sqrt price that the tables below map to tick 0 (79228162514264337593543950336), narrowed to
// U160.
const U160 kQ96 = static_cast<U160>(Q96);
// A namespace-scope string, so the c_str() pointer stored in the tick table stays valid for the
// whole run.
const std::string kMaxSqrtRatio = "1461446703485210103287273052203988822378723970342";

// The message of a failed result, or "" when it succeeded.
std::string str(const U256& v) { return v.str(); }

template <class T, class E>
std::string error_text(const std::expected<T, E>& r) {
    // An empty result means success, so comparing it with an expected failure text also catches an
    // unexpected success.
    return r ? std::string() : r.error().message();
}

}  // namespace

// --- 256-bit integer layer ------------------------------------------------------------------

TEST(Univ3MathIntegers, TwosComplementRoundTripsAtTheEnds) {
    // Covers zero, ±1, both ends of the signed range and one arbitrary large negative value.
    const I256 values[] = {I256(0), I256(1), I256(-1), I256_MAX, I256_MIN, s("-123456789012345678901234567890")};
    for (const I256& v : values) EXPECT_EQ(from_twos(to_twos(v)), v) << v;
    // -1 maps to all 256 bits set, and the most negative value maps to bit 255 alone.
    EXPECT_EQ(to_twos(I256(-1)), U256_MAX);
    EXPECT_EQ(to_twos(I256_MIN), U256(1) << 255);
    EXPECT_EQ(from_twos(U256(1) << 255), I256_MIN);
    EXPECT_EQ(I256_MAX, I256((U256(1) << 255) - 1));
}

TEST(Univ3MathIntegers, ParsingAcceptsTheFullRangeOnly) {
    EXPECT_EQ(u("0"), U256(0));
    EXPECT_EQ(u("0xfffd8963efd1fc6a506488495d951d5263988d26"), U256(MAX_SQRT_RATIO));
    EXPECT_EQ(u("115792089237316195423570985008687907853269984665640564039457584007913129639935"), U256_MAX);
    // U256_MAX + 1 is rejected. Empty text, non-digits and a minus sign are rejected too, while a
    // 0x-prefixed hex form is accepted above.
    EXPECT_FALSE(parse_u256("115792089237316195423570985008687907853269984665640564039457584007913129639936"));
    EXPECT_FALSE(parse_u256(""));
    EXPECT_FALSE(parse_u256("12a"));
    EXPECT_FALSE(parse_u256("-1"));
    EXPECT_EQ(s("-57896044618658097711785492504343953926634992332820282019728792003956564819968"), I256_MIN);
    // The signed range is asymmetric: -(2^255) parses, but +2^255 does not.
    EXPECT_FALSE(parse_i256("57896044618658097711785492504343953926634992332820282019728792003956564819968"));
    EXPECT_EQ(low_u128(U256_MAX), U128_MAX);
    // low_u128 keeps only bits 0–127, so bit 128 is dropped and 7 remains.
    EXPECT_EQ(low_u128((U256(1) << 128) | U256(7)), U128{7});
}

// --- full-precision multiply-divide -----------------------------------------------------------

TEST(Univ3MathFull, MulDivRoundsAndFailsLikeTheContract) {
    const U256 q128 = Q128;
    struct Case {
        U256 a, b, d;
        // down and up hold the expected quotients; nullopt means that direction fails, with the
        // shared error text.
        std::optional<U256> down;  // nothing: fails
        std::optional<U256> up;
        std::string error;  // the failure's text, for whichever fails
    };
    const U256 big_factor = u("432862656469423142931042426214547535783388063929571229938474969");
    const Case cases[] = {
        {7, 3, 2, U256(10), U256(11), ""},
        {5, 3, 0, std::nullopt, std::nullopt, "division by zero"},
        {U256(1) << 255, 2, 1, std::nullopt, std::nullopt, "ovewrflow"},
        // Products wider than 256 bits.
        {U256_MAX, U256_MAX, U256_MAX, U256_MAX, U256_MAX, ""},
        {q128, 50 * q128 / 100, 150 * q128 / 100, q128 / 3, q128 / 3 + 1, ""},
        {q128, 35 * q128, 8 * q128, 4375 * q128 / 1000, 4375 * q128 / 1000, ""},
        // 535006138814359 × big_factor = 2^257 − 1: the quotient by 2 is 2^256 − 1 with a
        // remainder, so only rounding up overflows.
        {535006138814359ULL, big_factor, 2, U256_MAX, std::nullopt, "ovewrflow"},
    };
    for (const Case& c : cases) {
        auto down = full_mul_div(c.a, c.b, c.d);
        auto up = mul_div_rounding_up(c.a, c.b, c.d);
        // These ASSERTs guard the lines below, which dereference the value or call error() only on
        // the outcome the case expects.
        ASSERT_EQ(down.has_value(), c.down.has_value()) << c.a << " " << c.b << " " << c.d;
        ASSERT_EQ(up.has_value(), c.up.has_value()) << c.a << " " << c.b << " " << c.d;
        EXPECT_EQ(c.down ? str(*down) : down.error().message(), c.down ? str(*c.down) : c.error);
        EXPECT_EQ(c.up ? str(*up) : up.error().message(), c.up ? str(*c.up) : c.error);
    }
    // 7 / 2 = 3.5, which rounds up to 4; dividing U256_MAX by 1 must not overflow when rounding
    // up.
    EXPECT_EQ(div_rounding_up(7, 2).value(), U256(4));
    EXPECT_EQ(div_rounding_up(U256_MAX, 1).value(), U256_MAX);
    EXPECT_EQ(error_text(div_rounding_up(1, 0)), "division by zero");
}

// --- tick math ---------------------------------------------------------------------------------

TEST(Univ3MathTick, SqrtRatioAtTickMatchesPublishedValues) {
    struct Case {
        I24 tick;
        const char* sqrt_price;  // nullptr: the revert "T"
    };
    // Checks both neighbours of tick 0, ±60, the two range ends, one tick inside the top, and
    // ticks just outside the range and at the 24-bit limits.
    const Case cases[] = {
        {0, "79228162514264337593543950336"},
        {1, "79232123823359799118286999568"},
        {-1, "79224201403219477170569942574"},
        {60, "79466191966197645195421774833"},
        {-60, "78990846045029531151608375686"},
        {MIN_TICK, "4295128739"},
        {MAX_TICK, kMaxSqrtRatio.c_str()},
        {887271, "1461373636630004318706518188784493106690254656249"},
        {887273, nullptr},
        {-887273, nullptr},
        {-8388608, nullptr},  // the most negative 24-bit tick
        {8388607, nullptr},
    };
    for (const Case& c : cases) {
        auto r = get_sqrt_ratio_at_tick(c.tick);
        if (c.sqrt_price == nullptr) {
            EXPECT_EQ(error_text(r), "T") << c.tick;
        } else {
            ASSERT_TRUE(r) << c.tick;
            EXPECT_EQ(*r, price(c.sqrt_price)) << c.tick;
        }
    }
    // The function must return exactly the named constants at the two ends.
    EXPECT_EQ(get_sqrt_ratio_at_tick(MIN_TICK).value(), MIN_SQRT_RATIO);
    EXPECT_EQ(get_sqrt_ratio_at_tick(MAX_TICK).value(), MAX_SQRT_RATIO);
}

TEST(Univ3MathTick, TickAtSqrtRatioMatchesPublishedValues) {
    struct Case {
        U160 sqrt_price;
        std::optional<I24> tick;  // nothing: the revert "R"
    };
    // The valid range includes MIN_SQRT_RATIO but excludes MAX_SQRT_RATIO. One unit below the
    // tick-1 price still maps to tick 0, and one unit below kQ96 maps to -1.
    const Case cases[] = {
        {MIN_SQRT_RATIO, MIN_TICK},
        {MIN_SQRT_RATIO - 1, std::nullopt},
        {U160(0), std::nullopt},
        {MAX_SQRT_RATIO, std::nullopt},
        {U160_MAX, std::nullopt},
        {MAX_SQRT_RATIO - 1, 887271},
        {kQ96, 0},
        {kQ96 + 1, 0},
        {kQ96 - 1, -1},
        {price("79232123823359799118286999568"), 1},
        {price("79232123823359799118286999567"), 0},
    };
    for (const Case& c : cases) {
        auto r = get_tick_at_sqrt_ratio(c.sqrt_price);
        if (!c.tick) {
            EXPECT_EQ(error_text(r), "R") << c.sqrt_price;
        } else {
            ASSERT_TRUE(r) << c.sqrt_price;
            EXPECT_EQ(*r, *c.tick) << c.sqrt_price;
        }
    }
}

TEST(Univ3MathTick, EveryTickIsTheGreatestTickAtItsPrice) {
    // For every tick t: the price at t maps back to t (MAX_TICK's price itself is excluded),
    // and one unit below it maps to t − 1, so prices increase strictly and each tick's
    // price is the least price of that tick. Prices inside a tick's span map to it too, also
    // where the floating-point estimate of the tick lies near an integer (the first and last
    // thousandths of the span, about where it stops trusting the estimate).
    U160 previous(0);
    // Walks every tick in range, about 1.77 million calls. ASSERT stops at the first break, so one
    // bad tick does not flood the log.
    for (I24 t = MIN_TICK; t <= MAX_TICK; ++t) {
        const U160 p = get_sqrt_ratio_at_tick(t).value();
        ASSERT_GT(p, previous) << t;
        // MAX_TICK is skipped here because its price equals MAX_SQRT_RATIO, which
        // get_tick_at_sqrt_ratio rejects with "R".
        if (t < MAX_TICK) {
            ASSERT_EQ(get_tick_at_sqrt_ratio(p).value(), t);
        }
        if (t > MIN_TICK) {
            ASSERT_EQ(get_tick_at_sqrt_ratio(p - 1).value(), t - 1);
            // span is the gap between this tick's price and the previous one. The probes fall at
            // fractions of span from each end, plus the midpoint.
            const U160 span = p - previous;
            for (const U160& inside : {previous + 1, previous + span / 1100, previous + span / 1000,
                                       previous + span / 900, previous + span / 2, p - span / 900, p - span / 1000,
                                       p - span / 1100, p - 2}) {
                ASSERT_EQ(get_tick_at_sqrt_ratio(inside).value(), t - 1) << inside;
            }
        }
        previous = p;
    }
}

TEST(Univ3MathTick, EstimatedTickAgreesWithTheFixedPointMethod) {
    // Random prices over the whole range, spread evenly in magnitude.
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 2'000'000; ++i) {
        // bits ranges from 33 to 160.
        const unsigned bits = 33 + static_cast<unsigned>(rng() % 128);
        U256 x = (U256(rng()) << 128) | (U256(rng()) << 64) | U256(rng());
        // Keeps the top `bits` of 192 random bits and sets the highest one, so x has exactly that
        // many bits. For bits = 33, x lies in [2^32, 2^33).
        x = (x >> (192 - bits)) | (U256(1) << (bits - 1));
        const U160 price = static_cast<U160>(x);
        // Draws outside [MIN_SQRT_RATIO, MAX_SQRT_RATIO) are skipped, since both functions reject
        // them.
        if (price < MIN_SQRT_RATIO || price >= MAX_SQRT_RATIO) continue;
        ASSERT_EQ(get_tick_at_sqrt_ratio(price).value(), get_tick_at_sqrt_ratio_exact(price).value()) << price;
    }
    // The _exact variant must also reject the exclusive upper bound.
    EXPECT_EQ(error_text(get_tick_at_sqrt_ratio_exact(MAX_SQRT_RATIO)), "R");
}

// --- amounts and next prices -------------------------------------------------------------------

TEST(Univ3MathSqrtPrice, AmountDeltasMatchWorkedValues) {
    // The sqrt prices are 1 and 2 (×Q96). So amount1 = L·(2−1) = 1e18 and amount0 = L·(1/1 − 1/2)
    // = 5e17. Both are exact, so the rounding direction and the argument order do not change them.
    const U160 two_q96 = static_cast<U160>(2 * Q96);
    const U128 e18 = 1'000'000'000'000'000'000ULL;
    for (bool round_up : {false, true}) {
        EXPECT_EQ(get_amount1_delta(kQ96, two_q96, e18, round_up).value(), U256(e18));
        EXPECT_EQ(get_amount1_delta(two_q96, kQ96, e18, round_up).value(), U256(e18));
        EXPECT_EQ(get_amount0_delta(kQ96, two_q96, e18, round_up).value(), U256(e18 / 2));
        EXPECT_EQ(get_amount0_delta(two_q96, kQ96, e18, round_up).value(), U256(e18 / 2));
        EXPECT_EQ(get_amount0_delta(kQ96, kQ96, e18, round_up).value(), U256(0));
        EXPECT_EQ(get_amount1_delta(kQ96, kQ96, e18, round_up).value(), U256(0));
        // A zero lower price fails, whichever argument holds it.
        EXPECT_EQ(error_text(get_amount0_delta(U160(0), kQ96, e18, round_up)),
                  "failed condition: sqrt_ratio_ax96 > U160::ZERO");
        EXPECT_EQ(error_text(get_amount0_delta(kQ96, U160(0), e18, round_up)),
                  "failed condition: sqrt_ratio_ax96 > U160::ZERO");
    }
    // Rounding direction: one unit of price at liquidity 1.
    EXPECT_EQ(get_amount1_delta(kQ96, kQ96 + 1, 1, true).value(), U256(1));
    // L·Δ/Q96 = 1·1/2^96 is a fraction of a unit: it rounds up to 1 and down to 0.
    EXPECT_EQ(get_amount1_delta(kQ96, kQ96 + 1, 1, false).value(), U256(0));
    // Published: amount0 between 1 and 121/100 at liquidity 1e18, rounded up and down.
    const U160 p121 = price("87150978765690771352898345369");  // sqrt(1.21) × 2^96
    // amount0 ≈ 1e18·(1 − 1/1.1) = 90909090909090909.09…, so rounding up and down differ by one.
    // amount1 lands just below 1e17 when rounded down because p121 is itself floored.
    EXPECT_EQ(get_amount0_delta(kQ96, p121, e18, true).value(), u("90909090909090910"));
    EXPECT_EQ(get_amount0_delta(kQ96, p121, e18, false).value(), u("90909090909090909"));
    EXPECT_EQ(get_amount1_delta(kQ96, p121, e18, true).value(), u("100000000000000000"));
    EXPECT_EQ(get_amount1_delta(kQ96, p121, e18, false).value(), u("99999999999999999"));
}

// A positive liquidity delta rounds the amount up; a negative one rounds it down and negates it.
// Compare the unsigned values above.
TEST(Univ3MathSqrtPrice, SignedAmountsRoundForThePool) {
    const U160 p121 = price("87150978765690771352898345369");
    const U128 e18 = 1'000'000'000'000'000'000ULL;
    EXPECT_EQ(get_amount0_delta_signed(kQ96, p121, static_cast<I128>(e18)).value(), s("90909090909090910"));
    EXPECT_EQ(get_amount0_delta_signed(kQ96, p121, -static_cast<I128>(e18)).value(), s("-90909090909090909"));
    // The signed forms also accept the prices in either order.
    EXPECT_EQ(get_amount1_delta_signed(p121, kQ96, static_cast<I128>(e18)).value(), s("100000000000000000"));
    EXPECT_EQ(get_amount1_delta_signed(p121, kQ96, -static_cast<I128>(e18)).value(), s("-99999999999999999"));
    // ±1 liquidity: the rounded-up owed amount and the rounded-down paid amount differ by one.
    EXPECT_EQ(get_amount0_delta_signed(kQ96, p121, 1).value(), I256(1));
    EXPECT_EQ(get_amount0_delta_signed(kQ96, p121, -1).value(), I256(0));
    EXPECT_EQ(get_amount0_delta_signed(kQ96, kQ96, 5).value(), I256(0));
    EXPECT_EQ(get_amount1_delta_signed(kQ96, kQ96, -5).value(), I256(0));
    // The most negative delta has magnitude 2^127.
    EXPECT_EQ(get_amount1_delta_signed(kQ96, static_cast<U160>(2 * Q96), I128_MIN).value(), -I256(U256(1) << 127));
    auto failed = get_amount0_delta_signed(U160(0), kQ96, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed condition: sqrt_ratio_ax96 > U160::ZERO");
    ASSERT_TRUE(failed.error().wraps<MathError>());
    // Beyond its text, the error keeps a typed MathError that carries the failing condition.
    EXPECT_EQ(failed.error().find<MathError>()->condition(), condition::kLowerPricePositive);
}

TEST(Univ3MathSqrtPrice, NextPricesMatchPublishedValues) {
    const U128 e18 = 1'000'000'000'000'000'000ULL;
    const U256 tenth = u("100000000000000000");
    // got is computed when the table is built; want holds either the expected price or the
    // expected error.
    struct Case {
        const char* name;
        std::expected<U160, MathError> got;
        std::variant<U160, MathError> want;
    };
    const MathError overflow = MathError::overflow();
    const Case cases[] = {
        {"amount0 0, add", get_next_sqrt_price_from_amount0_rounding_up(kQ96, e18, 0, true), kQ96},
        {"amount0 0, remove", get_next_sqrt_price_from_amount0_rounding_up(kQ96, e18, 0, false), kQ96},
        {"input token1 0.1", get_next_sqrt_price_from_input(kQ96, e18, tenth, false),
         price("87150978765690771352898345369")},
        {"input token0 0.1", get_next_sqrt_price_from_input(kQ96, e18, tenth, true),
         price("72025602285694852357767227579")},
        {"input token0 above 2^96", get_next_sqrt_price_from_input(kQ96, 10 * e18, U256(1) << 100, true),
         U160(624999999995069620ULL)},
        {"input token0 of half the range", get_next_sqrt_price_from_input(kQ96, 1, U256_MAX / 2, true), U160(1)},
        {"input token0 of the whole range", get_next_sqrt_price_from_input(kQ96, 1, U256_MAX, true), overflow},
        {"output token1 0.1", get_next_sqrt_price_from_output(kQ96, e18, tenth, true),
         price("71305346262837903834189555302")},
        {"output token0 0.1", get_next_sqrt_price_from_output(kQ96, e18, tenth, false),
         price("88031291682515930659493278152")},
        {"input price 0", get_next_sqrt_price_from_input(U160(0), 1, tenth, true),
         MathError::custom(condition::kPricePositive)},
        {"input liquidity 0", get_next_sqrt_price_from_input(U160(1), 0, tenth, true),
         MathError::custom(condition::kLiquidityPositive)},
        {"output liquidity 0", get_next_sqrt_price_from_output(U160(1), 0, tenth, true),
         MathError::custom(condition::kLiquidityPositive)},
        {"input token1 overflows 160 bits", get_next_sqrt_price_from_input(U160_MAX, 1024, U256(1024), false), overflow},
        {"output exactly the virtual reserve of token0",
         get_next_sqrt_price_from_output(price("20282409603651670423947251286016"), 1024, 4, false),
         MathError::custom(condition::kProductFits)},
        {"output more than the virtual reserve of token1",
         get_next_sqrt_price_from_output(price("20282409603651670423947251286016"), 1024, 262145, true),
         MathError::custom(condition::kPriceAboveQuotient)},
        {"output exactly the virtual reserve of token1",
         get_next_sqrt_price_from_output(price("20282409603651670423947251286016"), 1024, 262144, true),
         MathError::custom(condition::kPriceAboveQuotient)},
        {"output just below the virtual reserve of token1",
         get_next_sqrt_price_from_output(price("20282409603651670423947251286016"), 1024, 262143, true),
         price("77371252455336267181195264")},
        {"token1 added at zero liquidity", get_next_sqrt_price_from_amount1_rounding_down(kQ96, 0, 1, true),
         MathError::division_by_zero()},
    };
    for (const Case& c : cases) {
        if (const U160* want = std::get_if<U160>(&c.want)) {
            // gtest evaluates the streamed message only when the assertion fails, so c.got.error()
            // is reached only when got holds an error.
            ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
            EXPECT_EQ(*c.got, *want) << c.name;
        } else {
            ASSERT_FALSE(c.got) << c.name;
            // Errors are compared as MathError values, not just as texts.
            EXPECT_EQ(c.got.error(), std::get<MathError>(c.want)) << c.name;
        }
    }
}

TEST(Univ3MathSqrtPrice, ErrorTextsAreFixed) {
    EXPECT_EQ(MathError::division_by_zero().message(), "division by zero");
    EXPECT_EQ(MathError::zero().message(), "zero");
    EXPECT_EQ(MathError::overflow().message(), "ovewrflow");
    // These message texts are part of the contract that the case file and the other tests compare
    // against, so they must stay exactly as they are.
    EXPECT_EQ(MathError::custom(condition::kPriceAboveQuotient).message(), "failed condition: sqrt_px96 > quotient");
    EXPECT_EQ(LiquidityMathError(LiquidityMathError::Kind::LiquidityOverflow).message(), "LA");
    EXPECT_EQ(LiquidityMathError(LiquidityMathError::Kind::LiquidityUnderflow).message(), "LS");
}

TEST(Univ3MathLiquidity, AddDeltaChecksBothEnds) {
    struct Case {
        U128 x;
        I128 y;
        std::optional<U128> sum;  // nothing: fails with `error`
        const char* error;
    };
    // In order: 5−5 = 0; 5−6 underflows (LS); U128_MAX+1 overflows (LA); U128_MAX−1+1 = U128_MAX;
    // 0+I128_MIN underflows; 2^127+I128_MIN = 0; 1+I128_MAX = 2^127; adding 0 leaves U128_MAX.
    const Case cases[] = {
        {5, -5, U128{0}, ""},        {5, -6, std::nullopt, "LS"},
        {U128_MAX, 1, std::nullopt, "LA"}, {U128_MAX - 1, 1, U128_MAX, ""},
        {0, I128_MIN, std::nullopt, "LS"}, {U128{1} << 127, I128_MIN, U128{0}, ""},
        {1, I128_MAX, U128{1} << 127, ""}, {U128_MAX, 0, U128_MAX, ""},
    };
    for (const Case& c : cases) {
        auto r = add_delta(c.x, c.y);
        ASSERT_EQ(r.has_value(), c.sum.has_value()) << static_cast<long long>(c.y);
        if (c.sum) {
            EXPECT_TRUE(*r == *c.sum);
        } else {
            EXPECT_EQ(r.error().message(), c.error);
            // Wrapping the liquidity error as a DynError must keep the same message.
            EXPECT_EQ(wrap_liquidity_error(r.error()).message(), c.error);
        }
    }
}

// --- swap step -----------------------------------------------------------------------------------

TEST(Univ3MathSwapStep, MatchesPublishedSteps) {
    const U160 p101 = price("79623317895830914510639640423");      // ⌊sqrt(1.01) × 2^96⌋
    const U160 sqrt10 = price("250541448375047931186413801569");   // ⌊sqrt(10) × 2^96⌋
    const U160 p99 = price("78831026366734652303669917531");       // ⌊sqrt(0.99) × 2^96⌋
    const U128 two_e18 = 2'000'000'000'000'000'000ULL;
    const I256 e18(1'000'000'000'000'000'000ULL);
    struct Case {
        const char* name;
        U160 current, target;
        U128 liquidity;
        I256 amount;
        U24 fee;
        SwapStepResult want;
    };
    // Both the exact-in and the exact-out case reach p101 with room to spare, so they share one
    // expected result. The fee is rounded up from amount_in × 600 / (1e6 − 600).
    const SwapStepResult capped{p101, u("9975124224178055"), u("9925619580021728"), u("5988667735148")};
    const Case cases[] = {
        {"exact in, capped at the target", kQ96, p101, two_e18, e18, 600, capped},
        {"exact out, capped at the target", kQ96, p101, two_e18, -e18, 600, capped},
        {"exact in, fully spent", kQ96, sqrt10, two_e18, e18, 600,
         {price("118818475322642227089037862318"), u("999400000000000000"), u("666399946655997866"),
          u("600000000000000")}},
        {"exact out, fully received", kQ96, sqrt10, two_e18, -e18, 600,
         {price("158456325028528675187087900672"), u("2000000000000000000"), u("1000000000000000000"),
          u("1200720432259356")}},
        {"equal prices", kQ96, kQ96, two_e18, e18, 3000, {kQ96, 0, 0, 0}},
        {"equal prices, exact out", kQ96, kQ96, two_e18, -e18, 999'999, {kQ96, 0, 0, 0}},
        {"zero liquidity crosses the range", kQ96, p99, 0, I256(1000), 3000, {p99, 0, 0, 0}},
        {"fee takes everything", kQ96, p99, 1'000'000'000'000'000'000ULL, I256(1000), 1'000'000, {kQ96, 0, 0, U256(1000)}},
        {"exact out of one", kQ96, p99, 1'000'000'000'000'000'000ULL, I256(-1), 3000, {price("79228162514264337514315787821"), 2, 1, 1}},
        {"entire input taken as fee", price("2413"), price("79887613182836312"),
         low_u128(u("1985041575832132834610021537970")), I256(10), 1872, {price("2413"), 0, 0, U256(10)}},
        {"amount out capped at the desired amount", price("417332158212080721273783715441582"),
         price("1452870262520218020823638996"), low_u128(u("159344665391607089467575320103")), I256(-1), 1,
         {price("417332158212080721273783715441581"), 1, 1, 1}},
        {"target price of 1 uses part of the input", price("2"), price("1"), 1,
         s("3915081100057732413702495386755767"), 1,
         {price("1"), u("39614081257132168796771975168"), 0, u("39614120871253040049813")}},
        {"too little token0 liquidity for the output", price("20282409603651670423947251286016"),
         price("22310650564016837466341976414617"), 1024, I256(-4), 3000,
         {price("22310650564016837466341976414617"), 26215, 0, 79}},
        {"too little token1 liquidity for the output", price("20282409603651670423947251286016"),
         price("18254168643286503381552526157414"), 1024, I256(-263000), 3000,
         {price("18254168643286503381552526157414"), 1, 26214, 1}},
    };
    for (const Case& c : cases) {
        auto r = compute_swap_step(c.current, c.target, c.liquidity, c.amount, c.fee);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->sqrt_ratio_next_x96, c.want.sqrt_ratio_next_x96) << c.name;
        EXPECT_EQ(r->amount_in, c.want.amount_in) << c.name;
        EXPECT_EQ(r->amount_out, c.want.amount_out) << c.name;
        EXPECT_EQ(r->fee_amount, c.want.fee_amount) << c.name;
    }
}

TEST(Univ3MathSwapStep, FailuresAreReturnedWithTheirTexts) {
    const U160 p99 = price("78831026366734652303669917531");
    struct Case {
        const char* name;
        U160 current, target;
        U128 liquidity;
        I256 amount;
        U24 fee;
        std::string message;
    };
    // A 100% fee makes the fee formula divide by 1e6 − 1e6 = 0. A zero input with a nonzero fee
    // fails the check that the fee-reduced amount is below the input.
    const Case cases[] = {
        {"equal prices at a fee of 100%", kQ96, kQ96, 1000, I256(1000), 1'000'000, "division by zero"},
        {"zero exact input with a fee", kQ96, p99, 1000, I256(0), 3000, std::string(kSwapStepInvariantMessage)},
        {"fee above 100%", kQ96, p99, 1000, I256(1000), 1'000'001, "failed condition: fee_pips <= 1000000"},
        {"fee above 100%, exact out", kQ96, p99, 1000, I256(-1000), (1U << 24) - 1,
         "failed condition: fee_pips <= 1000000"},
        {"zero target price, selling token0", kQ96, U160(0), 1000, I256(1000), 3000,
         "failed condition: sqrt_ratio_ax96 > U160::ZERO"},
        {"zero current price, selling token1", U160(0), kQ96, 1000, I256(1000), 3000,
         "failed condition: sqrt_px96 > Uint::ZERO"},
    };
    for (const Case& c : cases) {
        auto r = compute_swap_step(c.current, c.target, c.liquidity, c.amount, c.fee);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // A zero exact input without a fee is a valid empty step.
    auto empty = compute_swap_step(kQ96, p99, 1000, I256(0), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (SwapStepResult{kQ96, 0, 0, 0}));
}

// The step against the published function written out with the multiply-divides, amounts and
// next prices of this library: the amount less the fee taken by a multiply-divide and compared, on
// random prices, liquidities, amounts of both signs and fees (0, the usual tiers, 100 % and random).
TEST(Univ3MathSwapStep, RandomStepsMatchThePublishedFormulation) {
    // Restates the step with the library's own building blocks and returns errors as text, so any
    // failure can be compared with compute_swap_step's message.
    const auto reference = [](const U160& current, const U160& target, U128 liquidity, const I256& remaining,
                              U24 fee) -> std::expected<SwapStepResult, std::string> {
        auto fail = [](const MathError& e) { return std::unexpected(wrap_math_error(e).message()); };
        if (fee > FEE_PIPS_DENOMINATOR) return std::unexpected(std::string("failed condition: fee_pips <= 1000000"));
        // Equal prices count as zero_for_one; a non-negative remaining amount means exact input.
        const bool zero_for_one = current >= target;
        const bool exact_in = !remaining.is_negative();
        const U256 abs = remaining.magnitude();
        const U256 fee_complement(FEE_PIPS_DENOMINATOR - fee);
        SwapStepResult out;
        if (exact_in) {
            auto less_fee = full_mul_div(abs, fee_complement, U256(FEE_PIPS_DENOMINATOR));
            if (!less_fee) return fail(less_fee.error());
            // The amount after the fee must be below the input, except at a fee of 0, where
            // equality holds. For example, abs = 0 with fee 3000 gives 0, which is not below 0, so
            // the step fails.
            if (!(*less_fee < abs || (fee == 0 && *less_fee == abs))) {
                return std::unexpected(std::string(kSwapStepInvariantMessage));
            }
            auto in = zero_for_one ? get_amount0_delta(target, current, liquidity, true)
                                   : get_amount1_delta(current, target, liquidity, true);
            if (!in) return fail(in.error());
            out.amount_in = *in;
            // If the amount after the fee covers the input needed to reach the target, the step
            // ends at the target; otherwise the next price comes from that amount.
            if (*less_fee >= out.amount_in) {
                out.sqrt_ratio_next_x96 = target;
            } else {
                auto next = get_next_sqrt_price_from_input(current, liquidity, *less_fee, zero_for_one);
                if (!next) return fail(next.error());
                out.sqrt_ratio_next_x96 = *next;
            }
        } else {
            auto o = zero_for_one ? get_amount1_delta(target, current, liquidity, false)
                                  : get_amount0_delta(current, target, liquidity, false);
            if (!o) return fail(o.error());
            out.amount_out = *o;
            if (abs >= out.amount_out) {
                out.sqrt_ratio_next_x96 = target;
            } else {
                auto next = get_next_sqrt_price_from_output(current, liquidity, abs, zero_for_one);
                if (!next) return fail(next.error());
                out.sqrt_ratio_next_x96 = *next;
            }
        }
        const U160 next = out.sqrt_ratio_next_x96;
        const bool reached = next == target;
        auto amount = [&](bool token0, bool round_up) {
            return zero_for_one ? (token0 ? get_amount0_delta(next, current, liquidity, round_up)
                                          : get_amount1_delta(next, current, liquidity, round_up))
                                : (token0 ? get_amount0_delta(current, next, liquidity, round_up)
                                          : get_amount1_delta(current, next, liquidity, round_up));
        };
        // Once the target is reached, the amount computed to the target is kept on the side that
        // was fixed in advance. The other amounts are recomputed from the final price: input
        // rounded up, output rounded down.
        if (!(reached && exact_in)) {
            auto in = amount(zero_for_one, true);
            if (!in) return fail(in.error());
            out.amount_in = *in;
        }
        if (!(reached && !exact_in)) {
            auto o = amount(!zero_for_one, false);
            if (!o) return fail(o.error());
            out.amount_out = *o;
        }
        // An exact-output step never reports more than was asked for.
        if (!exact_in && out.amount_out > abs) out.amount_out = abs;
        // An exact-input step that stops short keeps the whole input, so the fee is the remainder.
        // Otherwise the fee is rounded up from amount_in × fee / (1e6 − fee), which divides by
        // zero at a 100% fee.
        if (exact_in && !reached) {
            out.fee_amount = abs - out.amount_in;
        } else {
            auto f = mul_div_rounding_up(out.amount_in, U256(fee), fee_complement);
            if (!f) return fail(f.error());
            out.fee_amount = *f;
        }
        return out;
    };
    std::mt19937_64 rng(38);
    auto wide = [&](unsigned max_bits) {
        U256 v;
        for (unsigned i = 0; i < 4; ++i) v.data()[i] = rng();
        // Shifts right by 256 − 1 − k, where k < max_bits, so between 1 and max_bits random bits
        // remain. For max_bits = 160 the shift runs from 96 to 255.
        return v >> static_cast<unsigned>(256 - 1 - rng() % max_bits);
    };
    auto random_price = [&]() -> U160 {
        if (rng() % 4 == 0) return static_cast<U160>(wide(160));
        // The tick is uniform over −887272 to 887272 inclusive.
        const auto tick = static_cast<I24>(static_cast<std::int64_t>(rng() % (2 * 887272 + 1)) - 887272);
        return *get_sqrt_ratio_at_tick(tick);
    };
    const U24 fees[] = {0, 1, 100, 500, 3000, 10000, 999'999, 1'000'000};
    std::size_t reached = 0;
    std::size_t failed = 0;
    std::size_t edge_reached = 0;
    std::size_t edge_short = 0;
    for (int i = 0; i < 200'000; ++i) {
        const U160 current = random_price();
        // Targets near the price (a few ticks or basis points away) as well as far from it.
        U160 target = random_price();
        if (rng() % 2 == 0) {
            // near is the current price shifted right by 8 to 31 bits, so the target lies from
            // about 1/256 to 1/2^31 of the price away, on either side.
            const U256 near = U256(current) >> static_cast<unsigned>(8 + rng() % 24);
            target = static_cast<U160>(rng() % 2 == 0 ? U256(current) + near : U256(current) - near);
        }
        const U128 liquidity = low_u128(wide(128));
        const U256 magnitude = wide(rng() % 3 == 0 ? 255 : 100);
        I256 amount = rng() % 3 == 0 ? I256(-I256(magnitude)) : I256(magnitude);
        // A quarter of the fees are uniform over 0 to 1e6; the rest come from the fixed tiers.
        const U24 fee = rng() % 4 == 0 ? static_cast<U24>(rng() % 1'000'001) : fees[rng() % std::size(fees)];
        // Exact inputs whose amount less the fee lies within a few units of the input to the target,
        // where the step's screening in double precision cannot tell and the exact comparison decides.
        bool at_edge = false;
        // A zero target is excluded here because the amount delta would fail on it.
        if (rng() % 4 == 0 && fee < FEE_PIPS_DENOMINATOR && !target.is_zero()) {
            const auto in = current >= target ? get_amount0_delta(target, current, liquidity, true)
                                              : get_amount1_delta(current, target, liquidity, true);
            const auto edge = in ? mul_div_rounding_up(*in, U256(FEE_PIPS_DENOMINATOR),
                                                       U256(FEE_PIPS_DENOMINATOR - fee))
                                 : std::expected<U256, MathError>(std::unexpected(MathError::overflow()));
            // edge is the smallest input whose fee-reduced amount covers the input to the target.
            // Adding −2 to +2 straddles that point. The bounds keep the amount at least 1 and
            // within I256.
            if (edge && *edge >= U256(3) && *edge < (U256(1) << 254)) {
                amount = I256(U256(*edge + U256(rng() % 5) - U256(2)));
                at_edge = true;
            }
        }
        SCOPED_TRACE(current.str() + " -> " + target.str() + ", L " + U256(liquidity).str() + ", amount " +
                     amount.str() + ", fee " + std::to_string(fee));
        const auto got = compute_swap_step(current, target, liquidity, amount, fee);
        const auto want = reference(current, target, liquidity, amount, fee);
        // On a mismatch, the message shows the error of whichever side failed.
        ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error() : got.error().message());
        if (!got) {
            ASSERT_EQ(got.error().message(), want.error());
            ++failed;
            continue;
        }
        ASSERT_EQ(*got, *want);
        // The bool counts as 0 or 1.
        reached += got->sqrt_ratio_next_x96 == target;
        if (at_edge) ++(got->sqrt_ratio_next_x96 == target ? edge_reached : edge_short);
    }
    // Both kinds of step, and some failures, were met; at the edge too.
    EXPECT_GT(reached, 20'000u);
    EXPECT_LT(reached, 180'000u);
    EXPECT_GT(failed, 0u);
    EXPECT_GT(edge_reached, 1'000u);
    EXPECT_GT(edge_short, 1'000u);
}

// --- error report --------------------------------------------------------------------------------

TEST(Univ3MathErrorReport, WrapsTypedErrorsThroughContext) {
    const DynError plain("T");
    EXPECT_EQ(plain.message(), "T");
    EXPECT_STREQ(plain.what(), "T");
    // A DynError built from plain text carries no typed error.
    EXPECT_FALSE(plain.wraps<MathError>());

    const DynError math = wrap_math_error(MathError::custom(condition::kPricePositive));
    EXPECT_EQ(math.message(), "failed condition: sqrt_px96 > Uint::ZERO");
    const DynError outer = math.context("swap failed").context("transaction 3");
    // message() reports only the outermost context, while chain() joins all layers outermost first
    // with ": ". find() still reaches the MathError underneath.
    EXPECT_EQ(outer.message(), "transaction 3");
    EXPECT_EQ(outer.chain(), "transaction 3: swap failed: failed condition: sqrt_px96 > Uint::ZERO");
    ASSERT_NE(outer.find<MathError>(), nullptr);
    EXPECT_EQ(*outer.find<MathError>(), MathError::custom(condition::kPricePositive));
    EXPECT_FALSE(outer.wraps<LiquidityMathError>());
    // context() returns a new error and leaves the one it wraps unchanged.
    EXPECT_EQ(math.chain(), math.message());  // the original is unchanged
}
