#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <variant>

#include <boost/multiprecision/cpp_int.hpp>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/shared_state/execution.hpp"

using namespace engine_test;
using namespace kelvara::univ3;
using kelvara::sim::SharedState;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::TxRequest;
using Int = boost::multiprecision::cpp_int;

namespace {

constexpr U128 kBig = U128{1} << 100;

std::unique_ptr<UniswapV3> make_pool(U128 max_per_tick = ~U128{0}, U160 sqrt_price = U160(Q96), U128 liquidity = 0) {
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = sqrt_price;
    s.slot0.tick = *get_tick_at_sqrt_ratio(std::max(sqrt_price, MIN_SQRT_RATIO));
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{1000, 0, 0, true};
    s.liquidity = liquidity;
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("USDC"), sym("DAI")}, {6, 18},
                                                            3000, 60, s.slot0.tick, liquidity, sqrt_price, {},
                                                            kelvara::types::BlockNumber{0});
    return std::make_unique<UniswapV3>(pid("pool"), Pair<TokenSymbol>{sym("USDC"), sym("DAI")},
                                       Pair<std::uint8_t>{6, 18}, 3000, 60, max_per_tick, std::move(s));
}

struct Fixture {
    SharedState state;
    EthAddr alice;
    explicit Fixture(std::unique_ptr<UniswapV3> pool = make_pool()) : state(make_state(protocols(std::move(pool)))) {
        register_univ3_pool();
        alice = *state.address_book.actor_address(id("alice"));
        auto* w = state.address_book.get_wallet(alice);
        w->holdings.insert_or_assign(sym("USDC"), engine_test::raw("1000000000000000000000"));
        w->holdings.insert_or_assign(sym("DAI"), engine_test::raw("1000000000000000000000"));
    }
    const UniswapV3State& pool() const { return *state.protocol_states.at(pid("pool")).as<UniswapV3State>(); }
    std::string held(std::string_view token) const {
        return state.address_book.get_wallet(alice)->holdings.at(sym(token)).inner().to_string();
    }
    std::expected<void, kelvara::DynError> run(std::unique_ptr<kelvara::sim::TxRequestPayload> payload,
                                               bool system = false, std::optional<EthAddr> sender = std::nullopt) {
        static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
        TxRequest request(pid("pool"), SharedText("alice"), sender.value_or(alice), 0.0, std::move(payload));
        request.system_origin = system;
        const EthAddr from = request.sender;
        return kelvara::sim::execute_tx_request(state, std::move(request), SimulationClock(time, 5), from, pid("pool"));
    }
    std::expected<void, kelvara::DynError> raw(RawUniswapV3Action action, bool system = false) {
        return run(std::make_unique<RawActionPayload>(std::move(action)), system);
    }
};

std::string error_of(const std::expected<void, kelvara::DynError>& r) { return r ? "ok" : r.error().chain(); }

RawMint mint(int lower, int upper, U128 amount) { return RawMint{std::nullopt, {lower, upper}, amount, std::nullopt}; }

Int big(const U256& v) { return Int(v.str()); }
Int ceil_div(const Int& a, const Int& b) { return (a + b - 1) / b; }

}  // namespace

TEST(Univ3Pool, MintSwapBothWaysBurnCollectMovesExactAmounts) {
    // Every expected figure below is computed here with unbounded integers from the closed formulas
    // (amount of token0 over [a, b] = L·2^96·(b − a)/(a·b), of token1 = L·(b − a)/2^96, rounded
    // against the pool), not read back from the pool. Only the prices at ticks ±600 come from the
    // tick math, which has its own tests.
    Fixture f;
    const U128 L = U128{1000000000000000000ULL};
    const Int l = Int(1000000000000000000ULL), q96 = Int(1) << 96, q128 = Int(1) << 128;
    const Int p0 = q96;
    const Int upper = big(U256(*get_sqrt_ratio_at_tick(600))), lower = big(U256(*get_sqrt_ratio_at_tick(-600)));
    const Int start("1000000000000000000000"), in = Int(1000000000000000ULL);
    auto held = [&](std::string_view token) { return Int(f.held(token)); };

    ASSERT_EQ(error_of(f.raw(mint(-600, 600, L))), "ok");
    EXPECT_EQ(f.pool().liquidity, L);
    EXPECT_EQ(f.pool().ticks.get(-600).liquidity_net, static_cast<I128>(L));
    EXPECT_EQ(f.pool().ticks.get(600).liquidity_net, -static_cast<I128>(L));
    const Int paid0 = ceil_div(l * q96 * (upper - p0), upper * p0), paid1 = ceil_div(l * (p0 - lower), q96);
    EXPECT_EQ(held("USDC"), start - paid0);
    EXPECT_EQ(held("DAI"), start - paid1);

    // Exact input of 10^15 token0 inside the range: 0.3 % off the input, the price from the rest,
    // the fee is what the new price does not take.
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, true, I256(1000000000000000LL), std::nullopt})), "ok");
    const Int after_fee = in * 997000 / 1000000;
    const Int p1 = ceil_div(l * q96 * p0, l * q96 + after_fee * p0);
    const Int fee0 = in - ceil_div(l * q96 * (p0 - p1), p0 * p1);
    const Int out1 = l * (p0 - p1) / q96;
    EXPECT_EQ(big(U256(f.pool().slot0.sqrt_price_x96)), p1);
    EXPECT_EQ(big(f.pool().fee_growth_global_x128.token0), fee0 * q128 / l);
    EXPECT_EQ(f.pool().slot0.tick, -20);
    EXPECT_EQ(held("USDC"), start - paid0 - in);
    EXPECT_EQ(held("DAI"), start - paid1 + out1);

    // Exact input of 10^15 token1 back.
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, false, I256(1000000000000000LL), std::nullopt})), "ok");
    const Int p2 = p1 + after_fee * q96 / l;
    const Int fee1 = in - ceil_div(l * (p2 - p1), q96);
    const Int out0 = l * q96 * (p2 - p1) / (p1 * p2);
    EXPECT_EQ(big(U256(f.pool().slot0.sqrt_price_x96)), p2);
    EXPECT_EQ(big(f.pool().fee_growth_global_x128.token1), fee1 * q128 / l);
    EXPECT_TRUE(f.pool().slot0.unlocked);

    // The position's share of each swap's fee: the fee growth (rounded down) times its liquidity
    // (rounded down), credited at the swap; then the burn adds the principal at the final price.
    const Int share0 = fee0 * q128 / l * l / q128, share1 = fee1 * q128 / l * l / q128;
    const Int principal0 = l * q96 * (upper - p2) / (upper * p2), principal1 = l * (p2 - lower) / q96;
    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, L})), "ok");
    EXPECT_EQ(f.pool().liquidity, 0);
    EXPECT_FALSE(f.pool().ticks.map.contains(-600));
    const Position owed = *Positions::get(f.pool().positions, f.alice, TickRange{-600, 600});
    EXPECT_EQ(owed.liquidity, 0);
    EXPECT_EQ(Int(owed.tokens_owed.token0), principal0 + share0);
    EXPECT_EQ(Int(owed.tokens_owed.token1), principal1 + share1);

    ASSERT_EQ(error_of(f.raw(RawCollect{std::nullopt, {-600, 600}, {~U128{0}, ~U128{0}}})), "ok");
    EXPECT_EQ(held("USDC"), start - paid0 - in + out0 + principal0 + share0);
    EXPECT_EQ(held("DAI"), start - paid1 + out1 - in + principal1 + share1);
    EXPECT_EQ(Positions::get(f.pool().positions, f.alice, TickRange{-600, 600})->tokens_owed, (Pair<U128>{0, 0}));
    EXPECT_GT(f.pool().metrics_collector.total_fee.token0, 0.0);
}

TEST(Univ3Pool, EveryRevertLeavesPoolAndWalletsExactlyAsBefore) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<UniswapV3>()> pool;
        std::function<void(Fixture&)> setup;
        RawUniswapV3Action action;
        bool system;
        std::string error;
    };
    auto plain = [] { return make_pool(); };
    auto none = [](Fixture&) {};
    auto with_position = [](Fixture& f) { ASSERT_TRUE(f.raw(mint(-600, 600, 1000000))); };
    const EthAddr nobody = *EthAddr::from_hex("0x00000000000000000000000000000000000000ee");
    auto huge = [nobody](Fixture& f) {
        for (int t : {60, 120}) {
            RawMint m = mint(-t, t, (U128{1} << 127) - 1);
            m.from = nobody;
            ASSERT_TRUE(f.raw(m, true));
        }
    };
    RawMint la = mint(-180, 180, (U128{1} << 127) - 1);
    la.from = nobody;
    // Liquidity enough for an output of 2^96 token1, minted for an address without wallet.
    auto deep = [nobody](Fixture& f) {
        RawMint m = mint(-600, 600, (U128{1} << 126));
        m.from = nobody;
        ASSERT_TRUE(f.raw(m, true));
    };
    constexpr U128 k127 = U128{1} << 127;
    const std::vector<Case> cases = {
        {"TLU", plain, none, mint(60, -60, 1), false, "TLU"},
        {"TLU empty", plain, none, mint(60, 60, 1), false, "TLU"},
        {"TLM", plain, none, mint(-887280, 0, 1), false, "TLM"},
        {"TUM", plain, none, mint(0, 887280, 1), false, "TUM"},
        {"zero mint", plain, none, mint(-60, 60, 0), false, "Mint of zero liquidity"},
        // The amount is looked at before the ticks, as the contract does.
        {"zero mint, inverted", plain, none, mint(60, -60, 0), false, "Mint of zero liquidity"},
        {"zero mint, below the ticks", plain, none, mint(-887280, 0, 0), false, "Mint of zero liquidity"},
        {"mint of 2^127", plain, none, mint(-60, 60, k127), false, "Cannot convert u128 to i128"},
        {"mint of 2^127, inverted", plain, none, mint(60, -60, k127), false, "Cannot convert u128 to i128"},
        // The burned liquidity is cast to a signed 128-bit value before it is negated: 2^127 does not
        // fit although −2^127 would; one less reaches the position and is more than it holds.
        {"burn of 2^127", plain, with_position, RawBurn{std::nullopt, {-600, 600}, k127}, false,
         "Cannot convert u128 to i128"},
        {"burn of 2^127, inverted", plain, with_position, RawBurn{std::nullopt, {600, -600}, k127}, false,
         "Cannot convert u128 to i128"},
        {"burn of 2^127 - 1", plain, with_position, RawBurn{std::nullopt, {-600, 600}, k127 - 1}, false, "LS"},
        // An output of exactly 2^96 raw units is more than a wallet holds.
        {"2^96 out", plain, deep, RawSwap{std::nullopt, true, -(I256(1) << 96), std::nullopt}, false,
         "Amount 79228162514264337593543950336 is too large for a wallet (2^96 raw units or more)"},
        {"LO", [] { return make_pool(kBig); }, none, mint(-60, 60, kBig + 1), false, "LO"},
        {"AS", plain, none, RawSwap{std::nullopt, true, I256(0), std::nullopt}, false, "AS"},
        {"SPL", plain, none, RawSwap{std::nullopt, true, I256(5), U160(Q96)}, false, "SPL"},
        {"LS", plain, with_position, RawBurn{std::nullopt, {-600, 600}, 1000001}, false, "LS"},
        {"LA", plain, huge, la, true, "LA"},
        {"R", [] { return make_pool(~U128{0}, U160(1000000), kBig); }, none,
         RawSwap{std::nullopt, false, I256(1000), std::nullopt}, false, "R"},
        {"depleted", plain, none, mint(-60, 60, U128{1} << 90), false, "is depleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.pool());
        c.setup(f);
        const auto before = f.state.to_json();
        const auto result = f.raw(c.action, c.system);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().chain().find(c.error), std::string::npos) << result.error().chain();
        EXPECT_EQ(f.state.to_json(), before);
    }
}

TEST(Univ3Pool, ATokenACallDoesNotMoveKeepsItsBalanceBitForBit) {
    // The token a call moves nothing of keeps its balance exactly (digits, scale and sign) unless
    // the move by zero changes it: a credit of nothing turns −0 into +0 and gives a token not held
    // a zero balance; a payment of nothing gives a token not held a zero balance and fails on a
    // balance that is NaN or below zero.
    struct Case {
        const char* balance;  // nullptr: not held
        std::string after;    // the identical value's text and sign, or the error's text
    };
    auto form = [](const kelvara::sim::UnscaledAmount& a) {
        return (a.inner().is_sign_negative() ? std::string("neg ") : std::string()) + a.inner().to_string();
    };
    // A collect of fees in token1 only credits nothing of token0.
    const std::vector<Case> credited = {
        {"5.50", "5.50"}, {"-5", "neg -5"}, {"-0.00", "0.00"}, {"0", "0"}, {"NaN", "NaN"}, {nullptr, "0"}};
    for (const Case& c : credited) {
        SCOPED_TRACE(c.balance ? c.balance : "not held");
        Fixture f;
        ASSERT_EQ(error_of(f.raw(mint(-600, 600, U128{1000000000000000000ULL}))), "ok");
        ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, false, I256(1000000000000000LL), std::nullopt})), "ok");
        ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, 0})), "ok");
        auto& holdings = f.state.address_book.get_wallet(f.alice)->holdings;
        if (c.balance) {
            holdings.insert_or_assign(sym("USDC"), engine_test::raw(c.balance));
        } else {
            holdings.erase(sym("USDC"));
        }
        ASSERT_EQ(error_of(f.raw(RawCollect{std::nullopt, {-600, 600}, {~U128{0}, ~U128{0}}})), "ok");
        EXPECT_EQ(form(holdings.at(sym("USDC"))), c.after);
    }
    // A mint above the price pays token0 only, nothing of token1.
    const std::vector<Case> paid = {{"5.50", "5.50"},
                                    {"-0.00", "neg -0.00"},
                                    {"0", "0"},
                                    {nullptr, "0"},
                                    {"NaN", "is depleted, needed NaN more !"},
                                    {"-5", "is depleted, needed 5 more !"}};
    for (const Case& c : paid) {
        SCOPED_TRACE(c.balance ? c.balance : "not held");
        Fixture f;
        auto& holdings = f.state.address_book.get_wallet(f.alice)->holdings;
        if (c.balance) {
            holdings.insert_or_assign(sym("DAI"), engine_test::raw(c.balance));
        } else {
            holdings.erase(sym("DAI"));
        }
        const auto result = f.raw(mint(600, 1200, U128{1000000000000000000ULL}));
        if (c.after.starts_with("is depleted")) {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().chain().find(c.after), std::string::npos) << result.error().chain();
            continue;
        }
        ASSERT_EQ(error_of(result), "ok");
        EXPECT_EQ(form(holdings.at(sym("DAI"))), c.after);
    }
}

TEST(Univ3Pool, DebugTextWritesTheTokenPairsAsPairs) {
    const std::string text = make_pool()->debug_text();
    EXPECT_TRUE(text.starts_with("UniswapV3 { id: Identifier(Identifier(SharedText(\"pool\"))), token: Pair(TokenSymbol(SharedText(\"USDC\")), "
                                 "TokenSymbol(SharedText(\"DAI\"))), token_decimals: Pair(6, 18), fee: 3000, "
                                 "tick_spacing: 60, max_liquidity_per_tick: "))
        << text;
}

TEST(Univ3Pool, PaymentsAndCreditsWriteBothTokensBackAlsoWhereTheAmountIsZero) {
    // A swap of DAI for USDC credits (y, 0) and pays (0, x); a collect of fees earned in DAI only
    // credits (0, z): each move writes both tokens of the wallet, token0 first, the zero side with
    // its balance as it was.
    Fixture f;
    ASSERT_EQ(error_of(f.raw(mint(-600, 600, U128{1000000000000000000ULL}))), "ok");
    const auto wallet_lines = [] {
        std::vector<std::string> out;
        for (const auto& line : LogCapture::lines()) {
            if (line.starts_with("DEBUG simulator::wallet: ")) out.push_back(line.substr(25));
        }
        return out;
    };
    const std::string usdc_before = f.held("USDC");
    LogCapture::start();
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, false, I256(1000000000000000LL), std::nullopt})), "ok");
    auto lines = wallet_lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("Transfer ") && lines[0].find(" of USDC to wallet") != std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Transfer 0(unscaled) of DAI to wallet")) << lines[1];
    EXPECT_EQ(lines[2], "Value set to " + f.held("USDC") + "(unscaled) for USDC to the wallet");
    EXPECT_EQ(lines[3], "Value set to " + f.held("DAI") + "(unscaled) for DAI to the wallet");
    EXPECT_NE(f.held("USDC"), usdc_before);
    const std::string dai = f.held("DAI");
    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, 0})), "ok");
    const std::string usdc = f.held("USDC");
    LogCapture::start();
    ASSERT_EQ(error_of(f.raw(RawCollect{std::nullopt, {-600, 600}, {~U128{0}, ~U128{0}}})), "ok");
    lines = wallet_lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("Transfer 0(unscaled) of USDC to wallet")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Transfer ") && !lines[1].starts_with("Transfer 0(") &&
                lines[1].find(" of DAI to wallet") != std::string::npos)
        << lines[1];
    EXPECT_EQ(f.held("USDC"), usdc);
    EXPECT_NE(f.held("DAI"), dai);
}

TEST(Univ3Pool, UserActionsConvertAtExecutionAndConversionFailuresOnlyFailTheirTransaction) {
    Fixture f;
    auto payload = [&](std::string_view text) {
        kelvara::sim::GenericPayload generic = kelvara::sim::GenericPayload::from_value(json(text));
        return std::move(*f.state.protocols.at(pid("pool"))->build_tx_payload(generic));
    };
    ASSERT_EQ(error_of(f.run(payload(R"({"name":"mint","args":{"tick_lower":-600,"tick_upper":600,"amount":"1"}})"))),
              "ok");
    EXPECT_GT(f.pool().liquidity, 0);
    // A range beyond the tick math: "T" from the conversion, the transaction skipped, the state intact.
    const auto before = f.state.to_json();
    const auto r = f.run(payload(R"({"name":"mint","args":{"tick_lower":-900000,"tick_upper":0,"amount0":"1"}})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("Cannot convert the action into a pool call: T"), std::string::npos)
        << r.error().chain();
    EXPECT_EQ(f.state.to_json(), before);
    const auto bad = f.state.protocols.at(pid("pool"))->build_tx_payload(
        kelvara::sim::GenericPayload::from_value(json(R"({"name":"fly","args":{}})")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              R"(value: {"name":"fly","args":{}}: data did not match any variant of untagged enum UserOrRaw (unknown )"
              R"(variant `fly`, expected one of `mint`, `burn`, `swap`, `collect`, `raw_mint`, `raw_burn`, `raw_swap`, )"
              R"(`raw_collect`))");
    // Run as given (as a dict request reaches the pool): the same failures, the state intact.
    for (const char* text : {R"({"name":"fly","args":{}})", R"({"name":"raw_swap","args":{"amount1_in":1}})",
                             R"({"name":"swap","args":{"amount1_in":"x"}})"}) {
        const auto failed = f.run(std::make_unique<kelvara::sim::GenericPayload>(kelvara::sim::GenericPayload::from_value(json(text))));
        ASSERT_FALSE(failed) << text;
        EXPECT_TRUE(failed.error().chain().ends_with(
            "(state divergence): value: " + std::string(text) + ": data did not match any variant of untagged enum UserOrRaw"))
            << failed.error().chain();
        EXPECT_EQ(f.state.to_json(), before);
    }
    ASSERT_EQ(error_of(f.run(std::make_unique<kelvara::sim::GenericPayload>(kelvara::sim::GenericPayload::from_value(
                  json(R"({"name":"swap","args":{"amount1_in":"0.001"}})"))))),
              "ok");
    EXPECT_NE(f.state.to_json(), before);
}

TEST(Univ3Pool, OnlySystemRequestsActForOtherAddressesOrAddressesWithoutWallet) {
    Fixture f;
    const EthAddr bob = *f.state.address_book.actor_address(id("bob"));
    const EthAddr nobody = *EthAddr::from_hex("0x00000000000000000000000000000000000000ee");
    RawMint for_bob = mint(-60, 60, 1000);
    for_bob.from = bob;
    RawMint for_nobody = mint(-60, 60, 1000);
    for_nobody.from = nobody;
    const auto before = f.state.to_json();
    // The whole text, with the engine's note that the transaction was skipped.
    auto refused = [](const EthAddr& sender, const EthAddr& acting, std::string_view why) {
        return "Skipping transaction from " + sender.checksummed() + "@pool (state divergence): Request from " +
               sender.checksummed() + " cannot act for " + acting.checksummed() + ": " + std::string(why);
    };
    EXPECT_EQ(error_of(f.raw(for_bob)), refused(f.alice, bob, "only the sender's own wallet may act"));
    EXPECT_EQ(error_of(f.raw(for_nobody)), refused(f.alice, nobody, "only the sender's own wallet may act"));
    EXPECT_EQ(error_of(f.run(std::make_unique<RawActionPayload>(mint(-60, 60, 1000)), false, nobody)),
              refused(nobody, nobody, "the address has no wallet"));
    EXPECT_EQ(f.state.to_json(), before);
    // The chain replay moves the pool for an address without wallet: no position, nobody pays.
    ASSERT_EQ(error_of(f.raw(for_nobody, true)), "ok");
    EXPECT_EQ(f.pool().liquidity, 1000);
    EXPECT_TRUE(f.pool().positions.map.empty());
    EXPECT_EQ(f.held("USDC"), "1000000000000000000000");
    // Its burn and collect take the liquidity out of the ticks again and hold nothing either.
    ASSERT_EQ(error_of(f.raw(RawBurn{nobody, {-60, 60}, 400}, true)), "ok");
    EXPECT_EQ(f.pool().liquidity, 600);
    EXPECT_EQ(f.pool().ticks.get(-60).liquidity_gross, 600);
    EXPECT_EQ(f.pool().ticks.get(60).liquidity_net, -600);
    ASSERT_EQ(error_of(f.raw(RawCollect{nobody, {-60, 60}, {~U128{0}, ~U128{0}}}, true)), "ok");
    ASSERT_EQ(error_of(f.raw(RawBurn{nobody, {-60, 60}, 600}, true)), "ok");
    EXPECT_EQ(f.pool().liquidity, 0);
    EXPECT_FALSE(f.pool().ticks.map.contains(-60));
    EXPECT_TRUE(f.pool().positions.map.empty());
    EXPECT_EQ(f.held("USDC"), "1000000000000000000000");
}

TEST(Univ3Pool, ZeroBurnWithoutLiquidityIsAcceptedAndMovesNothing) {
    // The contract refuses a zero burn on a position without liquidity ("NP"); here it is a poke
    // like any other: the position (created when absent) takes the range's fee growth inside and is
    // credited nothing.
    Fixture f;
    ASSERT_EQ(error_of(f.raw(mint(-600, 600, 1000000000000ULL))), "ok");
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, true, I256(1000000000LL), std::nullopt})), "ok");
    const std::string usdc = f.held("USDC"), dai = f.held("DAI");
    const U128 liquidity = f.pool().liquidity;

    // A range never minted, holding the price: its fee growth inside is the global one.
    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-60, 60}, 0})), "ok");
    const Position* fresh = Positions::get(f.pool().positions, f.alice, TickRange{-60, 60});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->liquidity, 0);
    EXPECT_EQ(fresh->fee_growth_inside_last_x128, f.pool().fee_growth_global_x128);
    EXPECT_EQ(fresh->tokens_owed, (Pair<U128>{0, 0}));

    // A position burned down to nothing, then more fees: a zero burn credits it nothing.
    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, 1000000000000ULL})), "ok");
    const Pair<U128> owed = Positions::get(f.pool().positions, f.alice, TickRange{-600, 600})->tokens_owed;
    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, 0})), "ok");
    EXPECT_EQ(Positions::get(f.pool().positions, f.alice, TickRange{-600, 600})->tokens_owed, owed);
    EXPECT_EQ(f.pool().liquidity, liquidity - 1000000000000ULL);
    EXPECT_EQ(f.held("USDC"), usdc);
    EXPECT_EQ(f.held("DAI"), dai);
}

TEST(Univ3Pool, ASwapFailingAfterItsMetricsAndUpdatesLeavesTheCollectorExactlyAsBefore) {
    // Swaps in new blocks with a tracked position in range (updated after each swap) and one out
    // of range (never touched); then a swap that the wallet cannot pay, after the collector has
    // logged its pass and updated the position.
    Fixture f;
    ASSERT_TRUE(f.raw(mint(-600, 600, U128{1000000000000000000ULL})));
    ASSERT_TRUE(f.raw(mint(6000, 6060, U128{1000000000000ULL})));
    static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
    auto swap_at = [&](std::uint64_t block, bool down) {
        TxRequest request(pid("pool"), SharedText("alice"), f.alice, 0.0,
                          std::make_unique<RawActionPayload>(
                              RawSwap{std::nullopt, down, I256("1000000000000000"), std::nullopt}));
        return kelvara::sim::execute_tx_request(f.state, std::move(request), SimulationClock(time, block), f.alice,
                                                pid("pool"));
    };
    for (std::uint64_t block = 6; block < 12; ++block) ASSERT_TRUE(swap_at(block, block % 2 == 0));
    const UniswapV3MetricsCollector before = f.pool().metrics_collector;
    ASSERT_FALSE(before.lvr_log.steps.empty());
    f.state.address_book.get_wallet(f.alice)->holdings.insert_or_assign(sym("USDC"), engine_test::raw("1"));
    const auto failed = swap_at(12, true);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain().find("is depleted"), std::string::npos) << failed.error().chain();
    const UniswapV3MetricsCollector& after = f.pool().metrics_collector;
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after.lvr_log == before.lvr_log);
    EXPECT_TRUE(after.touch_index == before.touch_index);
    for (const auto& [owner, ranges] : before.positions) {
        for (const auto& [range, metrics] : ranges) {
            EXPECT_TRUE(after.positions.at(owner).at(range).lvr.same_bits(metrics.lvr)) << range.debug_text();
            const double lvr = after.caught_up_lvr(range, metrics).lvr;
            if (range.lower < 0) {
                EXPECT_GT(lvr, 0.0);  // in range while the price moved
            } else {
                EXPECT_EQ(lvr, 0.0);
            }
        }
    }
}

TEST(Univ3Pool, ASwapUpdatesThePositionsItMovedThroughOfEveryOwnerAndUndoRestoresThem) {
    // Two owners whose positions alternate in range order (the same lower tick for both, one
    // owner twice in a row), positions wholly inside the swept ticks and wholly beside them. Each
    // position the swap moved through must hold the fee growth inside its range computed here from
    // the final ticks, and the fees earned since its last update computed with Boost's integers;
    // the collector's metrics must mirror it; nothing else may change.
    Fixture f;
    const EthAddr bob = *f.state.address_book.actor_address(id("bob"));
    for (const char* token : {"USDC", "DAI"}) {
        f.state.address_book.get_wallet(bob)->holdings.insert_or_assign(sym(token),
                                                                         engine_test::raw("1000000000000000000000"));
    }
    auto mint_as = [&](const EthAddr& owner, int lower, int upper, U128 amount) {
        return f.run(std::make_unique<RawActionPayload>(mint(lower, upper, amount)), false, owner);
    };
    struct Placed {
        EthAddr owner;
        TickRange range;
        bool touched;
    };
    const std::vector<Placed> placed = {
        {f.alice, {-600, 600}, true},  {bob, {-540, 540}, true},      {f.alice, {-480, 480}, true},
        {bob, {-420, 420}, true},      {f.alice, {-420, 420}, true},  {f.alice, {-360, -300}, true},
        {bob, {-300, 60}, true},       {bob, {-1800, -1200}, false},  {f.alice, {1200, 1260}, false},
        {f.alice, {-120, -60}, true},
    };
    U128 amount = 1000000000000000000ULL;
    for (const Placed& p : placed) {
        ASSERT_EQ(error_of(mint_as(p.owner, p.range.lower, p.range.upper, amount)), "ok");
        amount += 123456789;
    }
    // Fees inside every range first, then a swap down to tick −500 (crossing −60, −120, −300, −360,
    // −420 and −480) that moves through the ranges marked touched.
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, false, I256("100000000000000000"), std::nullopt})), "ok");
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, true, I256("100000000000000000"), std::nullopt})), "ok");
    const UniswapV3State before = f.pool();
    const std::string json_before = f.state.to_json();
    const RawSwap down{std::nullopt, true, I256("1000000000000000000000"), *get_sqrt_ratio_at_tick(-500)};

    // Undone by hand, as the engine undoes a failed transaction: everything is as it was.
    {
        static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
        kelvara::revertible::Journal book;
        kelvara::revertible::Journal states;
        kelvara::sim::SharedStateCtx ctx(f.state, book.recorder(), states.recorder());
        TxRequest request(pid("pool"), SharedText("alice"), f.alice, 0.0, std::make_unique<RawActionPayload>(down));
        ASSERT_TRUE(f.state.protocols.at(pid("pool"))->execute_tx(SimulationClock(time, 5), ctx, std::move(request)));
        ASSERT_NE(f.pool().slot0.tick, before.slot0.tick);
        states.undo(f.state.protocol_states);
        book.undo(f.state.address_book);
        EXPECT_EQ(f.state.to_json(), json_before);
        EXPECT_TRUE(f.pool() == before);
    }

    ASSERT_EQ(error_of(f.raw(down)), "ok");
    const UniswapV3State& after = f.pool();
    ASSERT_LT(after.slot0.tick, -480);
    ASSERT_GE(after.slot0.tick, -500);
    const Int two128 = Int(1) << 128, two256 = Int(1) << 256;
    // Results as Int, not as Boost's expression templates (which would refer to temporaries).
    auto mod = [](const Int& v, const Int& m) -> Int { return ((v % m) + m) % m; };
    auto inside = [&](const TickRange& r, std::size_t i) -> Int {
        const Int global = big(after.fee_growth_global_x128[i]);
        const Int lower = big(after.ticks.get(r.lower).fee_growth_outside_x128[i]);
        const Int upper = big(after.ticks.get(r.upper).fee_growth_outside_x128[i]);
        const Int below = after.slot0.tick >= r.lower ? lower : Int(global - lower);
        const Int above = after.slot0.tick < r.upper ? upper : Int(global - upper);
        return mod(global - below - above, two256);
    };
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.range.debug_text());
        const Position& was = before.positions.map.at(p.owner).at(p.range);
        const Position& now = after.positions.map.at(p.owner).at(p.range);
        const PositionMetrics& metrics_was = before.metrics_collector.positions.at(p.owner).at(p.range);
        const PositionMetrics& metrics_now = after.metrics_collector.positions.at(p.owner).at(p.range);
        if (!p.touched) {
            EXPECT_EQ(now, was);
            EXPECT_TRUE(metrics_now.equal_except_lvr(metrics_was));
            continue;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const Int growth = inside(p.range, i);
            const Int earned = mod(growth - big(was.fee_growth_inside_last_x128[i]), two256) * big(U256(was.liquidity)) / two128;
            EXPECT_EQ(big(now.fee_growth_inside_last_x128[i]), growth);
            EXPECT_EQ(big(U256(now.tokens_owed[i])), mod(big(U256(was.tokens_owed[i])) + earned, two128));
            EXPECT_EQ(big(U256(metrics_now.fees_owed[i])),
                      mod(big(U256(metrics_was.fees_owed[i])) + earned, two128));
        }
        EXPECT_EQ(now.liquidity, was.liquidity);
        EXPECT_EQ(metrics_now.fee_growth_inside_last_x128, now.fee_growth_inside_last_x128);
        EXPECT_EQ(metrics_now.tokens_owed, now.tokens_owed);
    }
    // The swept ranges earned fees in the swap.
    EXPECT_NE(after.positions.map.at(bob).at(TickRange{-420, 420}).tokens_owed,
              before.positions.map.at(bob).at(TickRange{-420, 420}).tokens_owed);
}

// The pool's persisted form refuses a token pair that is not a sequence (it once ended the process).
TEST(Univ3Pool, PersistedFormRefusesATokenPairThatIsNotASequence) {
    kelvara::record::Value written = make_pool()->to_value();
    for (auto& e : written.entries()) {
        if (e.key.as_string() == "token") e.value = kelvara::record::Value::map();
    }
    try {
        (void)UniswapV3::from_value(written);
        ADD_FAILURE() << "read";
    } catch (const kelvara::record::ReadError& e) {
        EXPECT_EQ(e.message(), "invalid type: map, expected a tuple of size 2");
    }
}

TEST(Univ3Pool, TheSwapFeeTakenFromThePoolsStepsIsTheCollectorsReplayedFee) {
    // Random mints, burns (some taking everything, which leaves the collector's copy a tick entry
    // of net 0 that the pool no longer has) and swaps crossing ticks, limits and bitmap words;
    // every swap whose fee is taken from the pool's steps also replays it and fails on any
    // difference. Both ways of finding the fee must occur.
    struct Guard {
        SwapFeeCheck saved = swap_fee_check();
        Guard() { swap_fee_check() = SwapFeeCheck{true, 0, 0}; }
        ~Guard() { swap_fee_check() = saved; }
    } guard;
    Fixture f;
    auto* w = f.state.address_book.get_wallet(f.alice);
    w->holdings.insert_or_assign(sym("USDC"), engine_test::raw("1000000000000000000000000000"));
    w->holdings.insert_or_assign(sym("DAI"), engine_test::raw("1000000000000000000000000000"));
    std::uint64_t s = 7;
    auto next = [&s](std::uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s >> 33) % n;
    };
    const TickRange ranges[] = {{-600, 600},   {-60, 60},     {0, 120},        {-16000, -15300},
                                {15300, 15420}, {-120, 15360}, {-887220, 887220}, {-15360, -15300}};
    std::map<std::pair<int, int>, U128> held;
    int swaps = 0;
    for (int i = 0; i < 600; ++i) {
        const TickRange range = ranges[next(8)];
        U128& h = held[{range.lower, range.upper}];
        const std::uint64_t kind = next(10);
        if (kind < 3) {
            const U128 amount = static_cast<U128>(next(1000) + 1) * 1'000'000'000'000ULL;
            if (f.raw(mint(range.lower, range.upper, amount))) h += amount;
        } else if (kind < 5) {
            const U128 amount = next(3) == 0 ? h : h / 2;
            if (f.raw(RawBurn{std::nullopt, {range.lower, range.upper}, amount})) h -= amount;
        } else {
            const bool down = next(2) == 0;
            const I256 amount = next(4) == 0 ? I256(-static_cast<std::int64_t>(next(1'000'000'000) + 1) * 1000)
                                             : I256(static_cast<std::int64_t>(next(1'000'000'000) + 1) * 1'000'000);
            std::optional<U160> limit;
            if (next(2) == 0) limit = *get_sqrt_ratio_at_tick(static_cast<int>(next(36000)) - 18000);
            const auto r = f.raw(RawSwap{std::nullopt, down, amount, limit});
            if (r) ++swaps;
            ASSERT_EQ(error_of(r).find("different fees"), std::string::npos) << error_of(r);
        }
    }
    EXPECT_GT(swaps, 100);
    EXPECT_GT(swap_fee_check().from_pool, 50u);
    EXPECT_GT(swap_fee_check().replayed, 0u);
}

TEST(Univ3Pool, SwapsThroughKeptEntriesLeaveThePoolAsSwapsThatLookEveryEntryUp) {
    // The swap's zero-liquidity updates keep where they found each tracked position's entries and
    // use them in later swaps. Two owners' random mints, burns, swaps that cross many ticks, and
    // swaps their wallets cannot pay (undone), run on one pool that keeps its entries and, action
    // by action, on a copy made just before the action (a copy keeps nothing, so it looks every
    // entry up): both must end each action with the same pool, bit for bit. The copy's action runs
    // on a new thread, so it starts without the per-thread values that the kept pool's thread
    // remembers from earlier swaps (the results of full steps and their fee growth, the prices of
    // ticks); exact-input and exact-output swaps, without and then with a protocol fee.
    Fixture kept;
    Fixture copied;
    const EthAddr bob = *kept.state.address_book.actor_address(id("bob"));
    ASSERT_EQ(bob, *copied.state.address_book.actor_address(id("bob")));
    for (Fixture* f : {&kept, &copied}) {
        for (const EthAddr& owner : {f->alice, bob}) {
            for (const char* token : {"USDC", "DAI"}) {
                f->state.address_book.get_wallet(owner)->holdings.insert_or_assign(
                    sym(token), engine_test::raw("1000000000000000000000000000"));
            }
        }
    }
    std::uint64_t s = 11;
    auto next = [&s](std::uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s >> 33) % n;
    };
    auto act = [&](Fixture& f, const EthAddr& owner, const RawUniswapV3Action& action) {
        return f.run(std::make_unique<RawActionPayload>(action), false, owner);
    };
    int swaps = 0;
    int undone = 0;
    for (int i = 0; i < 400; ++i) {
        if (i == 300) kept.state.protocol_states.at(pid("pool")).as<UniswapV3State>()->slot0.fee_protocol = 4 | (5 << 4);
        *copied.state.protocol_states.at(pid("pool")).as<UniswapV3State>() = kept.pool().clone();
        const EthAddr& owner = next(2) == 0 ? kept.alice : bob;
        const int k = static_cast<int>(next(25)) + 1;
        const TickRange range{-60 * k, 60 * k + 60 * static_cast<int>(next(3))};
        RawUniswapV3Action action = RawSwap{};
        const std::uint64_t kind = next(10);
        bool depleted = false;
        if (kind < 3) {
            action = mint(range.lower, range.upper, static_cast<U128>(next(1000) + 1) * 1'000'000'000'000'000ULL);
        } else if (kind < 4) {
            const Position* p = Positions::get(kept.pool().positions, owner, range);
            const U128 held = p == nullptr ? U128{0} : p->liquidity;
            action = RawBurn{std::nullopt, {range.lower, range.upper}, next(2) == 0 ? held : held / 2};
        } else {
            const bool down = next(2) == 0;
            const I256 magnitude(static_cast<std::int64_t>(next(1'000'000'000) + 1) * 1'000'000'000);
            const I256 amount = next(3) == 0 ? I256(-magnitude) : magnitude;
            const int limit_tick = (down ? -1 : 1) * static_cast<int>(next(1500) + 1);
            action = RawSwap{std::nullopt, down, amount, *get_sqrt_ratio_at_tick(limit_tick)};
            // Now and then a wallet that cannot pay: the swap fails after its updates.
            depleted = next(8) == 0;
        }
        auto set_holdings = [&](const char* amount) {
            for (Fixture* f : {&kept, &copied}) {
                for (const char* token : {"USDC", "DAI"}) {
                    f->state.address_book.get_wallet(owner)->holdings.insert_or_assign(sym(token),
                                                                                        engine_test::raw(amount));
                }
            }
        };
        if (depleted) set_holdings("1");
        const auto on_kept = act(kept, owner, action);
        std::optional<std::expected<void, kelvara::DynError>> on_copy;
        std::thread([&] { on_copy.emplace(act(copied, owner, action)); }).join();
        if (depleted) set_holdings("1000000000000000000000000000");
        ASSERT_EQ(error_of(on_kept), error_of(*on_copy)) << i;
        if (std::holds_alternative<RawSwap>(action)) (on_kept ? swaps : undone) += 1;
        ASSERT_TRUE(kept.pool() == copied.pool()) << i;
        ASSERT_EQ(kept.pool().debug_text(), copied.pool().debug_text()) << i;
        ASSERT_TRUE(kept.pool().metrics_collector.touch_index == copied.pool().metrics_collector.touch_index) << i;
    }
    EXPECT_GT(swaps, 100);
    EXPECT_GT(undone, 5);
    // The kept pool did use kept entries.
    const UniswapV3MetricsCollector& c = kept.pool().metrics_collector;
    std::size_t marked = 0;
    for (const auto& [key, mark] : c.touch_index) marked += mark.cache == c.touch_cache.value();
    EXPECT_GT(marked, 5u);
}
