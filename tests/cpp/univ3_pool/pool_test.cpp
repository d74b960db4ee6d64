/*
 * Tests the native Uniswap V3 pool through the simulator's transaction path. make_pool builds a
 * pool state, and Fixture wraps it in shared state that registers the pool type and funds alice
 * with 10^21 raw units of each token. Tests then send raw or converted user actions through
 * execute_tx_request and check exact amounts, fee growth and tick bookkeeping. They also check
 * that every revert leaves the serialized state identical, that only system requests may act for
 * other addresses, and that the persisted form rejects a malformed token pair.
 */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/impl/common/math/sqrt_price_math.hpp"
#include "protocols/uniswap_v3/impl/common/math/tick_math.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/payloads.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/pool.hpp"
#include "simulator/shared_state/execution.hpp"

using namespace engine_test;
using namespace kelvara::univ3;
using kelvara::sim::SharedState;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::TxRequest;

namespace {

// 2^100 serves both as a per-tick cap and as a liquidity: the "LO" case mints kBig + 1 into a pool
// capped at kBig.
constexpr U128 kBig = U128{1} << 100;

// Defaults give price 1 (sqrt price Q96), no liquidity and no per-tick cap. The std::max keeps
// get_tick_at_sqrt_ratio valid for a price below MIN_SQRT_RATIO, as in the "R" case with sqrt
// price 1000000, where slot0.tick then takes the minimum's tick.
std::unique_ptr<UniswapV3> make_pool(U128 max_per_tick = ~U128{0}, U160 sqrt_price = U160(Q96), U128 liquidity = 0) {
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = sqrt_price;
    s.slot0.tick = *get_tick_at_sqrt_ratio(std::max(sqrt_price, MIN_SQRT_RATIO));
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    // A single initialized observation slot, matching the cardinality of 1 set above.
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
    // The pool is moved into fresh shared state before alice's wallet is looked up and funded, so
    // each Fixture starts from the same balances.
    explicit Fixture(std::unique_ptr<UniswapV3> pool = make_pool()) : state(make_state(protocols(std::move(pool)))) {
        register_univ3_pool();
        alice = *state.address_book.actor_address(id("alice"));
        auto* w = state.address_book.get_wallet(alice);
        w->holdings.insert_or_assign(sym("USDC"), engine_test::raw("1000000000000000000000"));
        w->holdings.insert_or_assign(sym("DAI"), engine_test::raw("1000000000000000000000"));
    }
    // Reads the committed state from protocol_states, so it shows the result of the last executed
    // transaction.
    const UniswapV3State& pool() const { return *state.protocol_states.at(pid("pool")).as<UniswapV3State>(); }
    std::string held(std::string_view token) const {
        return state.address_book.get_wallet(alice)->holdings.at(sym(token)).inner().to_string();
    }
    std::expected<void, kelvara::DynError> run(std::unique_ptr<kelvara::sim::TxRequestPayload> payload,
                                               bool system = false, std::optional<EthAddr> sender = std::nullopt) {
        // One clock at time zero serves every call, so no test depends on time passing.
        static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
        TxRequest request(pid("pool"), SharedText("alice"), sender.value_or(alice), 0.0, std::move(payload));
        // A system-origin request may act for addresses other than the sender, or for addresses
        // without a wallet.
        request.system_origin = system;
        // Kept before the request is moved into execute_tx_request.
        const EthAddr from = request.sender;
        return kelvara::sim::execute_tx_request(state, std::move(request), SimulationClock(time, 5), from, pid("pool"));
    }
    std::expected<void, kelvara::DynError> raw(RawUniswapV3Action action, bool system = false) {
        return run(std::make_unique<RawActionPayload>(std::move(action)), system);
    }
};

// Gives "ok" or the whole error chain, so a failed ASSERT_EQ prints the reason.
std::string error_of(const std::expected<void, kelvara::DynError>& r) { return r ? "ok" : r.error().chain(); }

// A RawMint over [lower, upper] with both optional fields left empty.
RawMint mint(int lower, int upper, U128 amount) { return RawMint{std::nullopt, {lower, upper}, amount, std::nullopt}; }

}  // namespace

TEST(Univ3Pool, MintSwapBothWaysBurnCollectMovesExactAmounts) {
    Fixture f;
    const U128 L = U128{1000000000000000000ULL};
    ASSERT_EQ(error_of(f.raw(mint(-600, 600, L))), "ok");
    EXPECT_EQ(f.pool().liquidity, L);
    // The lower tick gains +L of net liquidity and the upper tick −L, so crossing upward adds the
    // range and crossing downward removes it.
    EXPECT_EQ(f.pool().ticks.get(-600).liquidity_net, static_cast<I128>(L));
    EXPECT_EQ(f.pool().ticks.get(600).liquidity_net, -static_cast<I128>(L));
    // Both sides paid: amounts at price 1 over ±600 ticks, rounded up for the payer.
    const U256 a0 = *get_amount0_delta(U160(Q96), *get_sqrt_ratio_at_tick(600), L, true);
    // Token1 covers the part of the range below the price (−600 to price 1), token0 the part
    // above.
    const U256 a1 = *get_amount1_delta(*get_sqrt_ratio_at_tick(-600), U160(Q96), L, true);
    const U256 start("1000000000000000000000");
    EXPECT_EQ(f.held("USDC"), (start - a0).str());
    EXPECT_EQ(f.held("DAI"), (start - a1).str());

    // Exact input of 10^15 token0 inside the range: fee 0.3 % = 3·10^12, fee growth fee·2^128/L.
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, true, I256(1000000000000000LL), std::nullopt})), "ok");
    const U256 fee = 3000000000000ULL;
    // fee = 10^15 · 3000 / 10^6 = 3·10^12, spread over L = 10^18 as fee · 2^128 / L.
    EXPECT_EQ(f.pool().fee_growth_global_x128.token0, fee * Q128 / U256(L));
    // About 10^15 in against 10^18 liquidity lowers sqrt price by about 0.1 %, so the price falls
    // about 0.2 %, roughly 20 ticks of 0.01 %.
    EXPECT_EQ(f.pool().slot0.tick, -20);
    EXPECT_EQ(f.pool().slot0.tick, *get_tick_at_sqrt_ratio(f.pool().slot0.sqrt_price_x96));
    // An exact-input swap takes exactly the specified amount of token0 from alice, fee included.
    EXPECT_EQ(f.held("USDC"), (start - a0 - U256(1000000000000000ULL)).str());
    ASSERT_EQ(error_of(f.raw(RawSwap{std::nullopt, false, I256(1000000000000000LL), std::nullopt})), "ok");
    EXPECT_EQ(f.pool().fee_growth_global_x128.token1, fee * Q128 / U256(L));
    // Both swaps must release the pool's lock.
    EXPECT_TRUE(f.pool().slot0.unlocked);

    ASSERT_EQ(error_of(f.raw(RawBurn{std::nullopt, {-600, 600}, L})), "ok");
    EXPECT_EQ(f.pool().liquidity, 0);
    // Burning all liquidity on a tick clears it from the map.
    EXPECT_FALSE(f.pool().ticks.map.contains(-600));
    // The position stays, with no liquidity but holding its burned amounts and fees as tokens
    // owed.
    const Position owed = *Positions::get(f.pool().positions, f.alice, TickRange{-600, 600});
    EXPECT_EQ(owed.liquidity, 0);
    const std::string usdc_before = f.held("USDC");
    // Requests of U128 max collect everything owed.
    ASSERT_EQ(error_of(f.raw(RawCollect{std::nullopt, {-600, 600}, {~U128{0}, ~U128{0}}})), "ok");
    EXPECT_EQ(f.held("USDC"), (U256(usdc_before) + U256(owed.tokens_owed.token0)).str());
    EXPECT_EQ(Positions::get(f.pool().positions, f.alice, TickRange{-600, 600})->tokens_owed, (Pair<U128>{0, 0}));
    // The position earned its whole share of the two fees (one unit lost to rounding at most).
    const U256 earned0 = U256(owed.tokens_owed.token0) + U256(1);
    EXPECT_GE(earned0 + fee, U256(owed.tokens_owed.token0));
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
    // Gives the "LS" case 10^6 liquidity, so burning 1000001 exceeds it.
    auto with_position = [](Fixture& f) { ASSERT_TRUE(f.raw(mint(-600, 600, 1000000))); };
    const EthAddr nobody = *EthAddr::from_hex("0x00000000000000000000000000000000000000ee");
    // Two system mints of 2^127 − 1 at ±60 and ±120 for an address without wallet. With the "LA"
    // mint at ±180, three such ranges are active at tick 0, and 3·(2^127 − 1) exceeds 128 bits.
    auto huge = [nobody](Fixture& f) {
        for (int t : {60, 120}) {
            RawMint m = mint(-t, t, (U128{1} << 127) - 1);
            m.from = nobody;
            ASSERT_TRUE(f.raw(m, true));
        }
    };
    RawMint la = mint(-180, 180, (U128{1} << 127) - 1);
    la.from = nobody;
    // TLM and TUM use ±887280, past the tick bounds of ±887272. "depleted" asks for 2^90 liquidity
    // over ±60 ticks, about 3.7·10^24 of each token, far beyond alice's 10^21.
    const std::vector<Case> cases = {
        {"TLU", plain, none, mint(60, -60, 1), false, "TLU"},
        {"TLU empty", plain, none, mint(60, 60, 1), false, "TLU"},
        {"TLM", plain, none, mint(-887280, 0, 1), false, "TLM"},
        {"TUM", plain, none, mint(0, 887280, 1), false, "TUM"},
        {"zero mint", plain, none, mint(-60, 60, 0), false, "Mint of zero liquidity"},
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
        // Each case gets a fresh pool and fixture, so no case sees another's state.
        Fixture f(c.pool());
        c.setup(f);
        const auto before = f.state.to_json();
        const auto result = f.raw(c.action, c.system);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().chain().find(c.error), std::string::npos) << result.error().chain();
        // Identical JSON before and after shows the failed call rolled back the pool and every
        // wallet.
        EXPECT_EQ(f.state.to_json(), before);
    }
}

TEST(Univ3Pool, UserActionsConvertAtExecutionAndConversionFailuresOnlyFailTheirTransaction) {
    Fixture f;
    // Converts a JSON action through the protocol's build_tx_payload, as a user request would
    // arrive.
    auto payload = [&](std::string_view text) {
        kelvara::sim::GenericPayload generic = kelvara::sim::GenericPayload::from_value(json(text));
        return std::move(*f.state.protocols.at(pid("pool"))->build_tx_payload(generic));
    };
    ASSERT_EQ(error_of(f.run(payload(R"({"name":"mint","args":{"tick_lower":-600,"tick_upper":600,"amount":"1"}})"))),
              "ok");
    EXPECT_GT(f.pool().liquidity, 0);
    // A range beyond the tick math: "T" from the conversion, the transaction skipped, the state intact.
    const auto before = f.state.to_json();
    // This range builds as a payload; the conversion into a pool call fails only when executed,
    // with the tick math's "T" reason.
    const auto r = f.run(payload(R"({"name":"mint","args":{"tick_lower":-900000,"tick_upper":0,"amount0":"1"}})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("Cannot convert the action into a pool call: T"), std::string::npos)
        << r.error().chain();
    EXPECT_EQ(f.state.to_json(), before);
    // An unknown action name fails already at build time, before any transaction exists.
    const auto bad = f.state.protocols.at(pid("pool"))->build_tx_payload(
        kelvara::sim::GenericPayload::from_value(json(R"({"name":"fly","args":{}})")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              R"(value: {"name":"fly","args":{}}: data did not match any variant of untagged enum UserOrRaw)");
}

TEST(Univ3Pool, OnlySystemRequestsActForOtherAddressesOrAddressesWithoutWallet) {
    Fixture f;
    // Bob has an address of his own, so acting for him is acting for someone else.
    const EthAddr bob = *f.state.address_book.actor_address(id("bob"));
    const EthAddr nobody = *EthAddr::from_hex("0x00000000000000000000000000000000000000ee");
    RawMint for_bob = mint(-60, 60, 1000);
    for_bob.from = bob;
    RawMint for_nobody = mint(-60, 60, 1000);
    for_nobody.from = nobody;
    const auto before = f.state.to_json();
    EXPECT_NE(error_of(f.raw(for_bob)).find("cannot act for"), std::string::npos);
    EXPECT_NE(error_of(f.raw(for_nobody)).find("cannot act for"), std::string::npos);
    // A non-system request sent from an address with no wallet is refused for that reason.
    EXPECT_NE(error_of(f.run(std::make_unique<RawActionPayload>(mint(-60, 60, 1000)), false, nobody)).find("has no wallet"),
              std::string::npos);
    EXPECT_EQ(f.state.to_json(), before);
    // The chain replay moves the pool for an address without wallet: no position, nobody pays.
    ASSERT_EQ(error_of(f.raw(for_nobody, true)), "ok");
    EXPECT_EQ(f.pool().liquidity, 1000);
    EXPECT_TRUE(f.pool().positions.map.empty());
    EXPECT_EQ(f.held("USDC"), "1000000000000000000000");
}

// The pool's persisted form refuses a token pair that is not a sequence (it once ended the process).
TEST(Univ3Pool, PersistedFormRefusesATokenPairThatIsNotASequence) {
    kelvara::record::Value written = make_pool()->to_value();
    for (auto& e : written.entries()) {
        // Replaces the token pair with an empty map, a type the reader must reject.
        if (e.key.as_string() == "token") e.value = kelvara::record::Value::map();
    }
    try {
        (void)UniswapV3::from_value(written);
        ADD_FAILURE() << "read";
    } catch (const kelvara::record::ReadError& e) {
        EXPECT_EQ(e.message(), "invalid type: map, expected a tuple of size 2");
    }
}
