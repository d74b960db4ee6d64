// Checks that keep invalid raw calls from succeeding, and wallet amounts that a wallet can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/uniswap_v3/actions/conversion.hpp"
#include "protocols/uniswap_v3/actions/execution_checks.hpp"
#include "test_util.hpp"

using namespace kelvara::univ3;
using kelvara::univ3::test::dec;

namespace {

std::string check(const RawUniswapV3Action& action) {
    auto r = check_raw_call(action);
    return r ? "ok" : r.error().message();
}

TEST(Univ3ActionsChecks, RawCallsThatCannotSucceedAreRefused) {
    struct Case {
        RawUniswapV3Action action;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {RawMint{std::nullopt, PrefixTick{-60, 60}, 1, std::nullopt}, "ok"},
        {RawMint{std::nullopt, PrefixTick{60, 60}, 1, std::nullopt}, "TLU"},
        {RawMint{std::nullopt, PrefixTick{60, -60}, 1, std::nullopt}, "TLU"},
        {RawMint{std::nullopt, PrefixTick{-887273, 60}, 1, std::nullopt}, "TLM"},
        {RawMint{std::nullopt, PrefixTick{60, 887273}, 1, std::nullopt}, "TUM"},
        // outside the 24-bit tick type: refused, not wrapped onto a valid tick (2^24 - 600 wraps to -600)
        {RawMint{std::nullopt, PrefixTick{16776616, 16777816}, 1, std::nullopt}, "TUM"},
        // The amount is looked at before the ticks, as the contract's mint and burn do: zero, then
        // the cast of the liquidity to a signed 128-bit value (2^127 does not fit).
        {RawMint{std::nullopt, PrefixTick{-60, 60}, 0, std::nullopt}, "Mint of zero liquidity"},
        {RawMint{std::nullopt, PrefixTick{60, 60}, 0, std::nullopt}, "Mint of zero liquidity"},
        {RawMint{std::nullopt, PrefixTick{-887273, 60}, 0, std::nullopt}, "Mint of zero liquidity"},
        {RawMint{std::nullopt, PrefixTick{-60, 60}, (U128{1} << 127) - 1, std::nullopt}, "ok"},
        {RawMint{std::nullopt, PrefixTick{60, -60}, U128{1} << 127, std::nullopt}, "Cannot convert u128 to i128"},
        {RawBurn{std::nullopt, PrefixTick{-60, 60}, 0}, "ok"},
        {RawBurn{std::nullopt, PrefixTick{-60, 60}, (U128{1} << 127) - 1}, "ok"},
        {RawBurn{std::nullopt, PrefixTick{-60, 60}, U128{1} << 127}, "Cannot convert u128 to i128"},
        {RawBurn{std::nullopt, PrefixTick{60, 887273}, ~U128{0}}, "Cannot convert u128 to i128"},
        {RawBurn{std::nullopt, PrefixTick{60, 60}, 5}, "TLU"},
        {RawBurn{std::nullopt, PrefixTick{61, -60}, 5}, "TLU"},
        {RawCollect{std::nullopt, PrefixTick{60, -60}, AmountRequested{1, 1}}, "ok"},
        {RawCollect{std::nullopt, PrefixTick{16776616, 60}, AmountRequested{1, 1}},
         "Tick 16776616 is outside the signed 24-bit range"},
        {RawSwap{std::nullopt, true, I256(0), std::nullopt}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.action), c.expected) << c.action.debug_text();
}

TEST(Univ3ActionsChecks, ConvertedUserActionsWithEmptyRangesRevert) {
    // A user mint whose prices fall on one usable tick converts (the conversion keeps ranges as
    // given) to no liquidity, and the raw call is then refused instead of succeeding without effect:
    // on its amount, which is looked at before the range.
    PoolView pool;
    pool.decimals0 = 6;
    pool.decimals1 = 6;
    pool.tick_spacing = 60;
    pool.sqrt_price_x96 = U160(Q96);
    using MA = PyUniswapV3MintAmount;
    const PyUniswapV3Action mint = Mint{std::nullopt, {PyUniswapV3Ticks::Price{dec("1.001"), dec("0.999")}},
                                       {MA::AmountDesired{dec("1"), dec("1"), dec("0"), dec("0")}}, std::nullopt};
    auto raw = into_raw(mint, pool);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(std::get<RawMint>(*raw).tick.tick_lower, std::get<RawMint>(*raw).tick.tick_upper);
    EXPECT_EQ(std::get<RawMint>(*raw).amount, 0u);
    EXPECT_EQ(check(*raw), "Mint of zero liquidity");
    // Unmet minimums give a zero-liquidity mint, which must not pass as a success either.
    const PyUniswapV3Action unmet = Mint{std::nullopt, {PyUniswapV3Ticks::Tick{PrefixTick{-600, 600}}},
                                         {MA::AmountDesired{dec("1"), dec("1"), dec("2"), dec("0")}}, std::nullopt};
    raw = into_raw(unmet, pool);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(std::get<RawMint>(*raw).amount, 0u);
    EXPECT_EQ(check(*raw), "Mint of zero liquidity");
}

TEST(Univ3ActionsChecks, WalletAmounts) {
    const U256 largest = (U256(1) << 96) - 1;
    auto held = wallet_amount(largest);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->to_string(), "79228162514264337593543950335");
    EXPECT_EQ(wallet_amount(U256(0))->to_string(), "0");
    auto too_large = wallet_amount(largest + 1);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(),
              "Amount 79228162514264337593543950336 is too large for a wallet (2^96 raw units or more)");
    EXPECT_EQ(too_large.error().find<ActionError>()->kind(), ActionError::Kind::WalletAmountTooLarge);
}

}  // namespace
