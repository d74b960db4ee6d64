// Conversion of user actions into raw pool calls: the unit conversions against the exact model's
// cases (conversion_cases.txt, written by gen_conversion_cases.py), and the action conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/uniswap_v3/actions/conversion.hpp"
#include "protocols/uniswap_v3/actions/state_view.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "support/invariant.hpp"
#include "test_util.hpp"

using namespace kelvara::univ3;
using kelvara::DynError;
using kelvara::decimal::Decimal;
using kelvara::univ3::test::addr;
using kelvara::univ3::test::dec;

namespace {

// Turns a conversion result into the text form of the case file's last column: a refusal becomes
// "!" plus its message, and a value becomes its decimal string.
template <class T>
std::string text_of(const std::expected<T, DynError>& r) {
    if (!r) return "!" + r.error().message();
    // U128 results are widened to U256 first, so every integer result is printed through the same
    // str().
    if constexpr (std::is_same_v<T, U128>) {
        return U256(*r).str();
    } else {
        return r->str();
    }
}

// Parses an integer field and throws on text that does not parse, so a malformed case line fails
// loudly instead of being compared as some other number.
U256 big(const std::string& s) {
    auto v = parse_u256(s);
    if (!v) throw std::runtime_error("bad integer " + s);
    return *v;
}
U160 price(const std::string& s) { return static_cast<U160>(big(s)); }
std::uint8_t u8(const std::string& s) { return static_cast<std::uint8_t>(std::stoi(s)); }
I24 tick(const std::string& s) { return static_cast<I24>(std::stoi(s)); }

// Each non-comment line of the case file holds '|'-separated fields: the operation name first, its
// inputs next, and the expected text last. The final count demands that all eight operations
// handled below appear at least once, so a case file that lost a whole kind of case fails.
TEST(Univ3ActionsConversion, UnitsAgreeWithTheExactModel) {
    std::ifstream in(KELVARA_ACTIONS_CASES);
    ASSERT_TRUE(in) << "missing " << KELVARA_ACTIONS_CASES;
    std::map<std::string, int> counts;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' carry no case.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
        ASSERT_GE(f.size(), 3u) << line;
        const std::string& op = f[0];
        // Taking the expected text from the last field lets operations with different numbers of
        // inputs share one format.
        const std::string& expected = f.back();
        std::string got;
        if (op == "price_to_tick") {
            // Inputs are price, decimals0, decimals1 and tick spacing. The price is read as a
            // double, because price_to_tick takes one.
            auto t = price_to_tick(std::strtod(f[1].c_str(), nullptr), u8(f[2]), u8(f[3]), std::stoll(f[4]));
            got = t ? std::to_string(*t) : "!" + t.error().message();
        } else if (op == "token_raw") {
            // The literal "NaN" stands for Decimal::nan(), so refusals of invalid decimals can be
            // written in the file.
            got = text_of(token_amount_to_raw(f[1] == "NaN" ? Decimal::nan() : dec(f[1]), u8(f[2])));
        } else if (op == "liquidity_raw") {
            got = text_of(liquidity_to_raw(f[1] == "NaN" ? Decimal::nan() : dec(f[1]), u8(f[2]), u8(f[3])));
        } else if (op == "mint_desired") {
            auto d = [&](int i) { return f[i] == "NaN" ? Decimal::nan() : dec(f[i]); };
            // Four decimal inputs fill AmountDesired in order; the fields after them are the two
            // decimals, the tick pair and the sqrt price.
            PyUniswapV3MintAmount amount{PyUniswapV3MintAmount::AmountDesired{d(1), d(2), d(3), d(4)}};
            got = text_of(mint_liquidity(amount, u8(f[5]), u8(f[6]), TickPair{tick(f[7]), tick(f[8])}, price(f[9])));
        } else if (op == "mint_amount0") {
            PyUniswapV3MintAmount amount{PyUniswapV3MintAmount::Amount0{f[1] == "NaN" ? Decimal::nan() : dec(f[1])}};
            got = text_of(mint_liquidity(amount, u8(f[2]), u8(f[3]), TickPair{tick(f[4]), tick(f[5])}, price(f[6])));
        } else if (op == "burn_amount0" || op == "burn_amount1") {
            const Decimal a = f[1] == "NaN" ? Decimal::nan() : dec(f[1]);
            PoolView pool;
            pool.decimals0 = u8(f[2]);
            pool.decimals1 = u8(f[2]);
            pool.sqrt_price_x96 = price(f[5]);
            PyUniswapV3BurnAmount amount = op == "burn_amount0" ? PyUniswapV3BurnAmount{PyUniswapV3BurnAmount::Amount0{a}}
                                                                : PyUniswapV3BurnAmount{PyUniswapV3BurnAmount::Amount1{a}};
            got = text_of(burn_liquidity(amount, pool, TickPair{tick(f[3]), tick(f[4])}));
        } else if (op == "fraction") {
            // Only the low 128 bits of the parsed integer reach fraction_of; its result is widened
            // again for printing.
            got = U256(fraction_of(kelvara::wide_int::low_u128(big(f[1])), dec(f[2]))).str();
        } else {
            // FAIL ends the test at the first operation name it does not know.
            FAIL() << "unknown case " << op;
        }
        EXPECT_EQ(got, expected) << line;
        ++counts[op];
    }
    EXPECT_EQ(counts.size(), 8u);
}

// ---- swaps, ticks and limits ------------------------------------------------------------------

PoolView pool_of(std::uint8_t d0, std::uint8_t d1, std::int64_t spacing = 60, U160 sqrt_price = U160(Q96)) {
    // Defaults are a spacing of 60 and a sqrt price of Q96, which in X96 fixed point is a price of
    // one. Every other field keeps its default, so sender_position holds no position unless
    // with_position sets one.
    PoolView pool;
    pool.decimals0 = d0;
    pool.decimals1 = d1;
    pool.tick_spacing = spacing;
    pool.sqrt_price_x96 = sqrt_price;
    return pool;
}

// Wraps an amount and a limit in a Swap with no `from`, converts it against the pool and prints it
// as debug text, or as "!" plus the message on refusal.
std::string swap_text(const PyUniswapV3SwapAmount& amount, const PyUniswapV3SwapLimit& limit, const PoolView& pool) {
    auto raw = into_raw(Swap{std::nullopt, limit, amount}, pool);
    return raw ? raw->debug_text() : "!" + raw.error().message();
}

TEST(Univ3ActionsConversion, SwapAmountsAndDirections) {
    using SA = PyUniswapV3SwapAmount;
    const PyUniswapV3SwapLimit none;
    struct Case {
        SA amount;
        std::uint8_t d0, d1;
        std::string expected;
    };
    // The side being given picks the direction: token0 in or token1 out means zero_for_one. An
    // amount going in is positive, one coming out negative. Scaling goes by that token's decimals:
    // 0.5 at 2 decimals gives 50, while 0.0000001 at 6 decimals gives 0.1 raw, which becomes 0
    // rather than an error.
    const std::vector<Case> cases = {
        {{SA::Amount0In{dec("1.5")}}, 18, 6, "RawSwap { from: None, zero_for_one: true, amount_specified: 1500000000000000000, sqrt_price_limit_x96: None }"},
        {{SA::Amount1Out{dec("2")}}, 18, 6, "RawSwap { from: None, zero_for_one: true, amount_specified: -2000000, sqrt_price_limit_x96: None }"},
        {{SA::Amount0Out{dec("1")}}, 6, 18, "RawSwap { from: None, zero_for_one: false, amount_specified: -1000000, sqrt_price_limit_x96: None }"},
        {{SA::Amount1In{dec("0.5")}}, 6, 2, "RawSwap { from: None, zero_for_one: false, amount_specified: 50, sqrt_price_limit_x96: None }"},
        {{SA::Amount0In{dec("0.0000001")}}, 6, 6, "RawSwap { from: None, zero_for_one: true, amount_specified: 0, sqrt_price_limit_x96: None }"},
        {{SA::Amount0In{dec("-1")}}, 6, 6, "!Negative amount"},
        {{SA::Amount0In{Decimal::nan()}}, 6, 6, "!Invalid amount"},
        {{SA::Amount1Out{dec("79228162514264337593543950335")}}, 0, 1, "!Amount with decimal overflow"},
    };
    // Every case runs with no price limit on a pool built with default spacing and price.
    for (const Case& c : cases) EXPECT_EQ(swap_text(c.amount, none, pool_of(c.d0, c.d1)), c.expected);
}

TEST(Univ3ActionsConversion, PriceLimitsSnapToUsableTicks) {
    using SL = PyUniswapV3SwapLimit;
    const U160 at_zero = *get_sqrt_ratio_at_tick(0);
    const U160 at_60 = *get_sqrt_ratio_at_tick(60);
    struct Case {
        SL limit;
        std::int64_t spacing;
        std::optional<U160> expected;
    };
    // A price limit becomes a tick, which moves toward zero onto a multiple of the spacing. For
    // 1.0061 the tick is 60, so spacings 60 and 1 give the same limit. A raw sqrt price passes
    // through unchanged.
    const std::vector<Case> cases = {
        {{SL::PriceLimit{dec("1")}}, 60, at_zero},
        {{SL::PriceLimit{dec("1.005")}}, 60, at_zero},  // tick 49, below the spacing
        {{SL::PriceLimit{dec("0.999")}}, 60, at_zero},  // floor tick -11, taken towards zero
        {{SL::PriceLimit{dec("1.0061")}}, 60, at_60},
        {{SL::PriceLimit{dec("1.0061")}}, 1, *get_sqrt_ratio_at_tick(60)},
        {{SL::SqrtPriceLimitX96{U160(12345)}}, 60, U160(12345)},
        {{SL::None{}}, 60, std::nullopt},
    };
    for (const Case& c : cases) {
        // With equal decimals the price needs no decimal shift before the tick is taken.
        auto limit = to_sqrt_price_limit(c.limit, c.spacing, 6, 6);
        ASSERT_TRUE(limit) << limit.error().message();
        EXPECT_EQ(*limit, c.expected);
    }
}

TEST(Univ3ActionsConversion, PriceToTick) {
    struct Case {
        double price;
        std::uint8_t d0, d1;
        std::int64_t spacing;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The raw price is price times 10^(d1-d0). For 0.0005 at decimals 6 and 18 that is 5e8, whose
    // tick near 200318 moves toward zero onto 200280, a multiple of 60. Prices of zero or below,
    // and infinite ones, clamp to the farthest usable multiple of the spacing. The spacing must be
    // positive and fit a signed 24-bit value.
    const std::vector<Case> cases = {
        {0.0005, 6, 18, 60, "200280"},
        {2000, 18, 6, 60, "-200280"},
        {1.0, 18, 18, 60, "0"},
        {1.0, 0, 0, 1, "0"},
        {0.0, 6, 6, 60, "-887220"},
        {-3.0, 6, 6, 60, "0"},
        {std::numeric_limits<double>::infinity(), 6, 6, 60, "887220"},
        {std::pow(1.0001, -5.5), 6, 6, 60, "0"},
        {std::pow(1.0001, -64.5), 6, 6, 60, "-60"},
        {std::pow(1.0001, 65.5), 6, 6, 60, "60"},
        {1e300, 0, 255, 1, "887272"},
        {1e-300, 255, 0, 1, "-887272"},
        {nan, 6, 6, 60, "!Invalid price: not a number"},
        {1.0, 6, 6, 0, "!TICK_SPACING"},
        {1.0, 6, 6, -60, "!TICK_SPACING"},
        {1.0, 6, 6, 8388608, "!TICK_SPACING"},
        {1.0, 6, 6, 8388607, "0"},
    };
    for (const Case& c : cases) {
        auto t = price_to_tick(c.price, c.d0, c.d1, c.spacing);
        EXPECT_EQ(t ? std::to_string(*t) : "!" + t.error().message(), c.expected) << c.price << " spacing " << c.spacing;
    }
}

TEST(Univ3ActionsConversion, RangesKeepTheirOrder) {
    using T = PyUniswapV3Ticks;
    // Ticks are converted with decimals 6 and 6 and printed as "lower,upper", in the order the
    // range gave them.
    auto ticks = [](const T& t, std::int64_t spacing = 60) {
        auto r = to_ticks(t, 6, 6, spacing);
        return r ? std::to_string(r->lower) + "," + std::to_string(r->upper) : "!" + r.error().message();
    };
    EXPECT_EQ(ticks({T::Tick{PrefixTick{600, -600}}}), "600,-600");
    EXPECT_EQ(ticks({T::Tick{PrefixTick{-8388608, 8388607}}}), "-8388608,8388607");
    // A tick the 24-bit tick type cannot hold is refused rather than wrapped onto another tick.
    EXPECT_EQ(ticks({T::Tick{PrefixTick{0, 9000000}}}), "!Tick 9000000 is outside the signed 24-bit range");
    EXPECT_EQ(ticks({T::Tick{PrefixTick{-8388609, 0}}}), "!Tick -8388609 is outside the signed 24-bit range");
    // Price 2 is tick 6931 and 0.5 is -6931; both move toward zero onto ±6900. The given order,
    // upside down here, is kept. Prices of 1.0001 and 0.9999 lie within one tick of zero, so both
    // become 0.
    EXPECT_EQ(ticks({T::Price{dec("2"), dec("0.5")}}), "6900,-6900");
    EXPECT_EQ(ticks({T::Price{dec("1.0001"), dec("0.9999")}}), "0,0");
    EXPECT_EQ(ticks({T::Price{dec("0"), dec("-1")}}), "-887220,0");
    EXPECT_EQ(ticks({T::Price{Decimal::nan(), dec("1")}}), "!Invalid price: not a number");
    EXPECT_EQ(ticks({T::Price{dec("1"), dec("2")}}, 0), "!TICK_SPACING");
}

// ---- mints, burns and collects --------------------------------------------------------------

// A view with one position of the sender on [lower, upper].
PoolView with_position(PoolView pool, I24 lower, I24 upper, PositionAmounts position) {
    // The sender's position is found only for the exact range it was opened on; any other range
    // reads as no position.
    pool.sender_position = [=](I24 l, I24 u) -> std::optional<PositionAmounts> {
        if (l == lower && u == upper) return position;
        return std::nullopt;
    };
    return pool;
}

std::string raw_text(const PyUniswapV3Action& action, const PoolView& pool) {
    auto raw = into_raw(action, pool);
    return raw ? raw->debug_text() : "!" + raw.error().message();
}

TEST(Univ3ActionsConversion, BurnAmounts) {
    using BA = PyUniswapV3BurnAmount;
    const PyUniswapV3Ticks range{PyUniswapV3Ticks::Tick{PrefixTick{-600, 600}}};
    const PoolView pool = with_position(pool_of(6, 6), -600, 600, PositionAmounts{1000, 7, 10});
    auto burn = [&](BA amount, const PoolView& p) { return raw_text(Burn{std::nullopt, range, amount}, p); };
    auto burned = [](const std::string& amount) {
        return "RawBurn { from: None, tick: PrefixTick { tick_lower: -600, tick_upper: 600 }, amount: " + amount + " }";
    };
    EXPECT_EQ(burn({BA::AmountRatio{dec("1")}}, pool_of(6, 6)), burned("0"));  // no position
    EXPECT_EQ(burn({BA::AmountRatio{dec("1")}}, pool), burned("1000"));
    EXPECT_EQ(burn({BA::AmountRatio{dec("0.3333")}}, pool), burned("333"));
    EXPECT_EQ(burn({BA::AmountRatio{dec("1.5")}}, pool), burned("1000"));
    EXPECT_EQ(burn({BA::AmountRatio{dec("-0.2")}}, pool), burned("0"));
    EXPECT_EQ(burn({BA::AmountRatio{Decimal::nan()}}, pool), "!Invalid amount ratio");
    EXPECT_EQ(burn({BA::Amount{dec("2.5")}}, pool_of(6, 18)), burned("2500000000000"));
    EXPECT_EQ(burn({BA::Amount{dec("2.5")}}, pool_of(6, 17)), "!not implemented: Odd decimals is not supported yet");
    // A range above the price holds no token0, one below it no token1.
    const U160 sa = *get_sqrt_ratio_at_tick(-600);
    const U160 sb = *get_sqrt_ratio_at_tick(600);
    EXPECT_EQ(burn({BA::Amount0{dec("5")}}, pool_of(6, 6, 60, sb)), burned("0"));
    EXPECT_EQ(burn({BA::Amount1{dec("5")}}, pool_of(6, 6, 60, sa)), burned("0"));
    // The token0 liquidity for the whole range is worked out directly, apart from burn_liquidity.
    // A price below the range, at -601, gives the same figure, so the price is clamped to the
    // range first.
    const std::string from_token0 = U256(low_u128(*liquidity_for_amount0(U256(sa), U256(sb), U256(5000000)))).str();
    EXPECT_EQ(burn({BA::Amount0{dec("5")}}, pool_of(6, 6, 60, sa)), burned(from_token0));
    EXPECT_EQ(burn({BA::Amount0{dec("5")}}, pool_of(6, 6, 60, *get_sqrt_ratio_at_tick(-601))), burned(from_token0));
    // A lower tick outside the range that tick math accepts is refused with that message, even
    // though the sender's position was found.
    EXPECT_EQ(raw_text(Burn{std::nullopt, {PyUniswapV3Ticks::Tick{PrefixTick{-887273, 0}}}, {BA::Amount0{dec("1")}}}, pool), "!T");
}

TEST(Univ3ActionsConversion, RatiosResolveAgainstTheSendersPosition) {
    // `from` names another address: the raw call carries it, the ratio still uses the sender's position.
    const PoolView pool = with_position(pool_of(6, 6), -600, 600, PositionAmounts{1000, 7, 10});
    const PyUniswapV3Ticks range{PyUniswapV3Ticks::Tick{PrefixTick{-600, 600}}};
    // The ratio is taken of the sender's position of 1000, which gives 500, while the raw burn
    // carries the other address as its `from`.
    auto raw = into_raw(Burn{addr('9'), range, {PyUniswapV3BurnAmount::AmountRatio{dec("0.5")}}}, pool);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, RawUniswapV3Action(RawBurn{addr('9'), PrefixTick{-600, 600}, 500}));
}

TEST(Univ3ActionsConversion, CollectAmounts) {
    using CA = PyUniswapV3CollectAmount;
    const PoolView pool = with_position(pool_of(6, 2), -600, 600, PositionAmounts{1000, 7, 10});
    auto collect = [&](CA amount, const PoolView& p) {
        auto r = collect_requested(amount, p, TickPair{-600, 600});
        return r ? U256(r->amount_0_requested).str() + "," + U256(r->amount_1_requested).str() : "!" + r.error().message();
    };
    // The second and third PositionAmounts fields are the amounts owed in each token. A ratio of
    // 0.5 of 7 truncates to 3, and 1 of 10 gives 10. Normal amounts are scaled by each token's
    // decimals: 2.759 at 2 decimals truncates to 275.
    EXPECT_EQ(collect({CA::Ratio{dec("0.5"), dec("1")}}, pool), "3,10");
    EXPECT_EQ(collect({CA::Ratio{dec("0.5"), dec("1")}}, pool_of(6, 2)), "0,0");
    EXPECT_EQ(collect({CA::Ratio{Decimal::nan(), dec("1")}}, pool), "!Invalid amount_ratio");
    EXPECT_EQ(collect({CA::Ratio{dec("1"), Decimal::nan()}}, pool), "!Invalid amount_ratio");
    EXPECT_EQ(collect({CA::Normal{dec("1.5"), dec("2.759")}}, pool), "1500000,275");
    EXPECT_EQ(collect({CA::Normal{dec("1"), dec("-2")}}, pool), "!Negative amount");
}

TEST(Univ3ActionsConversion, MintAmounts) {
    using MA = PyUniswapV3MintAmount;
    const U256 sa(*get_sqrt_ratio_at_tick(-600));
    const U256 sb(*get_sqrt_ratio_at_tick(600));
    const U256 p(*get_sqrt_ratio_at_tick(100));
    auto mint = [&](MA amount, U160 price, std::uint8_t d1 = 6) {
        auto r = mint_liquidity(amount, 6, d1, TickPair{-600, 600}, price);
        return r ? U256(*r).str() : "!" + r.error().message();
    };
    // The largest raw amount below 2^96, used here as the reference for one-sided mints.
    const U256 max_raw = (U256(1) << 96) - 1;
    // Amount0 with the price at or above the range: the liquidity of the largest token1 amount.
    EXPECT_EQ(mint({MA::Amount0{dec("5")}}, U160(sb)), liquidity_for_amount1(sa, sb, max_raw)->str());
    // Inside the range: what amount0 alone allows.
    EXPECT_EQ(mint({MA::Amount0{dec("5")}}, U160(p)), liquidity_for_amount0(p, sb, U256(5000000))->str());
    EXPECT_EQ(mint({MA::Amount1{dec("5")}}, U160(sa)), liquidity_for_amount0(sa, sb, max_raw)->str());
    EXPECT_EQ(mint({MA::Amount0{dec("5")}}, U160(p), 30), "!Token decimals 30 exceed the largest decimal scale 28");
    // Unmet minimums mint nothing, without an error; met ones keep the liquidity.
    const std::string both = mint({MA::AmountDesired{dec("5"), dec("5"), dec("0"), dec("0")}}, U160(p));
    // A minimum of 6 for token1 is more than the 5 desired, so it cannot be met and the mint gives
    // zero liquidity instead of an error.
    EXPECT_EQ(mint({MA::AmountDesired{dec("5"), dec("5"), dec("0"), dec("6")}}, U160(p)), "0");
    EXPECT_EQ(mint({MA::AmountDesired{dec("5"), dec("5"), dec("0.000001"), dec("0.000001")}}, U160(p)), both);
    // An odd sum of decimals, 6 plus 7, leaves a plain Amount without a whole decimal scale.
    EXPECT_EQ(mint({MA::Amount{dec("1")}}, U160(p), 7), "!not implemented: Odd decimals is not supported yet");
}

TEST(Univ3ActionsConversion, MintKeepsAnUpsideDownRangeAndCarriesItsFields) {
    using MA = PyUniswapV3MintAmount;
    const PoolView pool = pool_of(6, 6, 60, *get_sqrt_ratio_at_tick(100));
    const MA amount{MA::AmountDesired{dec("5"), dec("5"), dec("0"), dec("0")}};
    // Prices 0.95 and 1.05 give ticks near -513 and 488, which move toward zero onto -480 and 480.
    // Reversing the prices reverses the ticks but gives the same liquidity.
    auto ordered = into_raw(Mint{std::nullopt, {PyUniswapV3Ticks::Price{dec("0.95"), dec("1.05")}}, amount, std::nullopt}, pool);
    auto reversed = into_raw(Mint{addr('8'), {PyUniswapV3Ticks::Price{dec("1.05"), dec("0.95")}}, amount, kelvara::SharedText("lp-1")}, pool);
    ASSERT_TRUE(ordered && reversed);
    const auto& a = std::get<RawMint>(*ordered);
    const auto& b = std::get<RawMint>(*reversed);
    EXPECT_EQ(a.tick, (PrefixTick{-480, 480}));
    EXPECT_EQ(b.tick, (PrefixTick{480, -480}));
    EXPECT_GT(a.amount, 0u);
    EXPECT_EQ(a.amount, b.amount);
    EXPECT_EQ(b.from, addr('8'));
    EXPECT_EQ(b.token_id, kelvara::SharedText("lp-1"));
}

TEST(Univ3ActionsConversion, RefusalsBeyondTheModelAreErrors) {
    // Inputs beyond what the conversion is defined for end the conversion with an error, never the process.
    using MA = PyUniswapV3MintAmount;
    // Spacing 1 with the price near the minimum tick and a one-tick range means a huge token1
    // amount needs more liquidity than the result can hold.
    const PoolView pool = pool_of(0, 0, 1, *get_sqrt_ratio_at_tick(-887271));
    const PyUniswapV3Ticks narrow{PyUniswapV3Ticks::Tick{PrefixTick{-887272, -887271}}};
    auto raw = into_raw(Mint{std::nullopt, narrow, {MA::Amount1{dec("79228162514264337593543950335")}}, std::nullopt}, pool);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().message().starts_with("Liquidity ")) << raw.error().message();
    EXPECT_EQ(raw.error().find<ActionError>()->kind(), ActionError::Kind::LiquidityTooLarge);
    // liquidity_for_amount0 treats a lower sqrt price above the upper one as a broken invariant
    // and throws; equal prices give zero liquidity without an error.
    EXPECT_THROW((void)liquidity_for_amount0(U256(2), U256(1), U256(1)), kelvara::InvariantViolation);
    EXPECT_EQ(*liquidity_for_amount0(U256(Q96), U256(Q96), U256(1000)), U256(0));
    EXPECT_EQ(*liquidity_for_amount1(U256(Q96), U256(Q96), U256(1000)), U256(0));
}

TEST(Univ3ActionsConversion, ReadsTheSendersPositionsFromAPoolState) {
    UniswapV3State state;
    state.slot0.sqrt_price_x96 = *get_sqrt_ratio_at_tick(0);
    // Positions are keyed by owner and then by tick range, with liquidity 1000 and owed amounts 7
    // and 10.
    state.positions.map[addr('1')][TickRange{-600, 600}] = Position{1000, {}, {U128{7}, U128{10}}};

    const PyUniswapV3Ticks range{PyUniswapV3Ticks::Tick{PrefixTick{-600, 600}}};
    const PyUniswapV3Action action = Collect{std::nullopt, range, {PyUniswapV3CollectAmount::Ratio{dec("1"), dec("0.5")}}};
    // pool_view binds the state to one sender. The same Collect gives 7 and 5 (ratios 1 and 0.5)
    // for the owner and 0 and 0 for any other address.
    auto own = into_raw(action, pool_view(state, addr('1'), 6, 6, 60));
    auto other = into_raw(action, pool_view(state, addr('2'), 6, 6, 60));
    ASSERT_TRUE(own && other);
    EXPECT_EQ(std::get<RawCollect>(*own).amount_requested, (AmountRequested{7, 5}));
    EXPECT_EQ(std::get<RawCollect>(*other).amount_requested, (AmountRequested{0, 0}));
}

}  // namespace
