// The native pool as an observable: a simulator over a WETH (18 decimals) / USDC (6 decimals) pool
// with alice and bob, labelled positions above, inside and below the price, swaps both ways, a
// partial burn and a partial collect, then observations checked against values computed here
// from the closed formulas with unbounded integers and 50-digit decimals (never read back from the
// collector), the requested-field rules, and the registration, description and aggregations the
// simulator builds from the pool.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/metric_observation.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/register.hpp"

using namespace kelvara::univ3;
using kelvara::DynError;
using kelvara::SharedText;
using kelvara::decimal::Decimal;
using kelvara::fields::SimulationField;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::Simulator;
using kelvara::types::Identifier;
using kelvara::types::IdentifierOrAddr;
using Int = boost::multiprecision::cpp_int;
using Real = boost::multiprecision::cpp_dec_float_50;

namespace {

IdentifierOrAddr pid(std::string_view s) { return *IdentifierOrAddr::from_str(s); }
TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
Int big(const U256& v) { return Int(v.str()); }
Int sqrt_at(int tick) { return big(U256(*get_sqrt_ratio_at_tick(tick))); }
Int ceil_div(const Int& a, const Int& b) { return (a + b - 1) / b; }
template <class E>
Real to_real(const E& v) {
    return Real(Int(v).str());
}

const Int kQ96 = Int(1) << 96;
const Int kQ128 = Int(1) << 128;
constexpr int kStartTick = -200340;  // about 1,994 USDC per WETH
constexpr std::uint64_t kL = 1000000000000000ULL;

std::unique_ptr<UniswapV3> make_pool(std::string_view id, TokenSymbol t0, TokenSymbol t1, Pair<std::uint8_t> decimals,
                                     int tick) {
    const U160 sqrt_price = *get_sqrt_ratio_at_tick(tick);
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = sqrt_price;
    s.slot0.tick = tick;
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{0, 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText(id), {t0, t1}, decimals, 3000, 60, tick, 0,
                                                            sqrt_price, {}, kelvara::types::BlockNumber{0});
    return std::make_unique<UniswapV3>(pid(id), Pair<TokenSymbol>{t0, t1}, decimals, 3000, 60, ~U128{0}, std::move(s));
}

kelvara::sim::SimulatorBuilder market(std::vector<std::unique_ptr<UniswapV3>> pools, bool actors = true) {
    kelvara::fields::register_field_components();
    register_univ3_pool();
    kelvara::spot::SpotOracleBuilder spot(sym("USDC"));
    EXPECT_TRUE(spot.add_custom_process(*kelvara::types::TokenSymbolPair::from_str("WETH/USDC"),
                                        {kelvara::spot::Instant{}}, {Decimal::from_i64(2000)}));
    auto shared = kelvara::sim::SharedStateBuilder::create(std::move(spot));
    if (!shared) throw std::runtime_error(shared.error().message());
    kelvara::sim::SimulatorBuilder builder(*SimulationTime::create(0, std::nullopt), std::move(*shared));
    for (auto& pool : pools) builder.add_protocol(std::move(pool));
    for (std::string_view name : {"alice", "bob"}) {
        if (!actors) break;
        kelvara::sim::ActorBuilder actor{Identifier::known(name), {}, {}};
        actor.initial_balances.insert_or_assign(sym("WETH"), kelvara::sim::ScaledAmount(Decimal::from_i64(1000)));
        actor.initial_balances.insert_or_assign(sym("USDC"), kelvara::sim::ScaledAmount(Decimal::from_i64(10000000)));
        EXPECT_TRUE(builder.add_actor(std::move(actor)));
    }
    builder.set_observe_all_interval(1);
    return builder;
}

Simulator build(kelvara::sim::SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

RawMint mint(int lower, int upper, U128 amount, std::optional<std::string_view> label) {
    return RawMint{std::nullopt, {lower, upper}, amount,
                   label ? std::optional<SharedText>(SharedText(*label)) : std::nullopt};
}

// The scenario: alice mints "wide" (inside the price) and "high" (above it, a thousand times the
// liquidity), bob "low" (below it)
// and an unlabelled position above the price; alice swaps WETH in, then USDC in, burns half of
// "wide" and collects the principal and half of each fee.
struct Scenario {
    Simulator sim = build(market([] {
        std::vector<std::unique_ptr<UniswapV3>> pools;
        pools.push_back(make_pool("pool_a", sym("WETH"), sym("USDC"), {18, 6}, kStartTick));
        return pools;
    }()));
    EthAddr alice = *sim.shared_state.address_book.actor_address(Identifier::known("alice"));
    EthAddr bob = *sim.shared_state.address_book.actor_address(Identifier::known("bob"));
    const Int swap0 = Int(50000000000000000ULL);  // 0.05 WETH
    const Int swap1 = Int(20000000);              // 20 USDC

    std::expected<void, DynError> run(const EthAddr& sender, RawUniswapV3Action action) {
        kelvara::sim::TxRequest request(pid("pool_a"), SharedText("test"), sender, 0.0,
                                        std::make_unique<RawActionPayload>(std::move(action)));
        return kelvara::sim::execute_tx_request(sim.shared_state, std::move(request), SimulationClock(sim.time, 1),
                                                sender, pid("pool_a"));
    }

    Scenario() {
        auto ok = [](const std::expected<void, DynError>& r) {
            if (!r) throw std::runtime_error(r.error().chain());
        };
        ok(run(alice, mint(-201000, -199680, kL, "wide")));
        ok(run(alice, mint(60, 120, U128{kL} * 1000, "high")));
        ok(run(bob, mint(-201600, -201000, kL, "low")));
        ok(run(bob, mint(60, 120, kL, std::nullopt)));
        ok(run(alice, RawSwap{std::nullopt, true, I256(50000000000000000LL), std::nullopt}));
        ok(run(alice, RawSwap{std::nullopt, false, I256(20000000), std::nullopt}));
        ok(run(alice, RawBurn{std::nullopt, {-201000, -199680}, kL / 2}));
        const Expected e = expected();
        ok(run(alice, RawCollect{std::nullopt,
                                 {-201000, -199680},
                                 {static_cast<U128>(e.principal0 + e.share0 / 2),
                                  static_cast<U128>(e.principal1 + e.share1 / 2)}}));
    }

    // The figures of the scenario from the closed formulas of the published contract: the swaps
    // stay inside one initialized range with alice's "wide" liquidity alone active.
    struct Expected {
        Int p0, p1, p2, fee0, fee1, share0, share1, principal0, principal1;
    };
    Expected expected() const {
        Expected e;
        const Int l = Int(kL);
        e.p0 = sqrt_at(kStartTick);
        const Int after0 = swap0 * 997000 / 1000000;
        e.p1 = ceil_div(l * kQ96 * e.p0, l * kQ96 + after0 * e.p0);
        e.fee0 = swap0 - ceil_div(l * kQ96 * (e.p0 - e.p1), e.p0 * e.p1);
        const Int after1 = swap1 * 997000 / 1000000;
        e.p2 = e.p1 + after1 * kQ96 / l;
        e.fee1 = swap1 - ceil_div(l * (e.p2 - e.p1), kQ96);
        e.share0 = e.fee0 * kQ128 / l * l / kQ128;
        e.share1 = e.fee1 * kQ128 / l * l / kQ128;
        const Int lb = l / 2, a = sqrt_at(-201000), b = sqrt_at(-199680);
        e.principal0 = lb * kQ96 * (b - e.p2) / (e.p2 * b);
        e.principal1 = lb * (e.p2 - a) / kQ96;
        return e;
    }

    const UniswapV3& pool() const {
        return *dynamic_cast<const UniswapV3*>(sim.shared_state.protocols.at(pid("pool_a")).get());
    }
    const UniswapV3MetricsCollector& collector() const {
        return sim.shared_state.protocol_states.at(pid("pool_a")).as<UniswapV3State>()->metrics_collector;
    }
    SimulationField field(std::string_view text) const {
        auto f = sim.shared_state.registry.registry.parse_field(text);
        if (!f) throw std::runtime_error(std::string(text) + ": " + f.error().chain());
        return *f;
    }
    std::expected<kelvara::sim::MetricValues, DynError> observe(const std::vector<std::string>* texts) const {
        kelvara::sim::FieldSet wanted;
        if (texts) {
            for (const auto& t : *texts) wanted.insert(field(t));
        }
        return pool().observe(texts ? &wanted : nullptr, SimulationClock(sim.time, 2),
                              kelvara::sim::SharedStateRef(sim.shared_state));
    }
};

double value_of(const kelvara::sim::MetricValues& values, const Scenario& s, std::string_view text) {
    auto it = values.find(s.field(text));
    if (it == values.end()) {
        ADD_FAILURE() << "no value for " << text;
        return std::nan("");
    }
    return it->second.to_f64();
}

void expect_near_rel(double actual, const Real& expected, double tolerance, std::string_view what) {
    const double e = static_cast<double>(expected);
    EXPECT_NEAR(actual, e, std::abs(e) * tolerance) << what;
}

// The value in USDC at price `price` (USDC per WETH) of the tokens that liquidity l holds over
// [a, b] at square-root price p (Q64.96).
Real held_value(const Int& l, const Int& a, const Int& b, const Int& p, const Real& price) {
    const Int q = std::clamp(p, a, b);
    const Real x = to_real(l * kQ96 * (b - q)) / to_real(q * b) / Real("1e18");
    const Real y = to_real(l * (q - a)) / to_real(kQ96) / Real("1e6");
    return x * price + y;
}

}  // namespace

TEST(Univ3Observation, FullObservationMatchesTheClosedFormulas) {
    Scenario s;
    const auto e = s.expected();
    ASSERT_EQ(big(U256(s.collector().last_sqrt_price_x96)), e.p2);  // the swaps ran as computed
    auto values = s.observe(nullptr);
    ASSERT_TRUE(values) << values.error().chain();
    auto v = [&](std::string_view text) { return value_of(*values, s, text); };

    const Real price = to_real(e.p2) * to_real(e.p2) / to_real(kQ96 * kQ96) * Real("1e12");
    expect_near_rel(v("pool_a.dex_spot"), price, 1e-13, "dex_spot");

    // Token amounts above, inside and below the range.
    const Int l = Int(kL), lr = l / 2;
    const Int a = sqrt_at(-201000), b = sqrt_at(-199680), ah = sqrt_at(60), bh = sqrt_at(120);
    const Int al = sqrt_at(-201600);
    expect_near_rel(v("alice.pool_a.token_amount:{token=WETH, position=high}"),
                    1000 * to_real(l * kQ96 * (bh - ah)) / to_real(ah * bh) / Real("1e18"), 1e-9, "high WETH");
    EXPECT_EQ(v("alice.pool_a.token_amount:{token=USDC, position=high}"), 0.0);
    EXPECT_EQ(v("bob.pool_a.token_amount:{token=WETH, position=low}"), 0.0);
    expect_near_rel(v("bob.pool_a.token_amount:{token=USDC, position=low}"),
                    to_real(l * (a - al)) / to_real(kQ96) / Real("1e6"), 1e-9, "low USDC");
    expect_near_rel(v("alice.pool_a.token_amount:{token=WETH, position=wide}"),
                    to_real(lr * kQ96 * (b - e.p2)) / to_real(e.p2 * b) / Real("1e18"), 1e-9, "wide WETH");
    expect_near_rel(v("alice.pool_a.token_amount:{token=USDC, position=wide}"),
                    to_real(lr * (e.p2 - a)) / to_real(kQ96) / Real("1e6"), 1e-9, "wide USDC");

    // The pool's holdings, walked over its ticks: "wide" holds both tokens, the two positions on
    // [60, 120] WETH only, "low" USDC only.
    const Real weth = to_real(lr * kQ96 * (b - e.p2)) / to_real(e.p2 * b) / Real("1e18") +
                      1001 * to_real(l * kQ96 * (bh - ah)) / to_real(ah * bh) / Real("1e18");
    const Real usdc = to_real(lr * (e.p2 - a)) / to_real(kQ96) / Real("1e6") + to_real(l * (a - al)) / to_real(kQ96) / Real("1e6");
    const std::vector<std::string> holdings = {"pool_a.total_value_locked"};
    auto locked = s.observe(&holdings);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->size(), 3u);
    expect_near_rel(value_of(*locked, s, "pool_a.total_holdings:{token=WETH}"), weth, 1e-9, "WETH held");
    expect_near_rel(value_of(*locked, s, "pool_a.total_holdings:{token=USDC}"), usdc, 1e-9, "USDC held");
    expect_near_rel(v("pool_a.total_value_locked"), weth * 2000 + usdc, 1e-9, "value locked");

    // Fees: half of each share collected, the rest owed; per token in whole tokens, in USDC
    // without a token (WETH at 2,000 USDC).
    const Real c0 = to_real(e.share0 / 2) / Real("1e18"), c1 = to_real(e.share1 / 2) / Real("1e6");
    const Real n0 = to_real(e.share0 - e.share0 / 2) / Real("1e18"), n1 = to_real(e.share1 - e.share1 / 2) / Real("1e6");
    ASSERT_GT(e.share0 / 2, 0);
    ASSERT_GT(e.share1 / 2, 0);
    expect_near_rel(v("alice.pool_a.fees_collected:{token=WETH, position=wide}"), c0, 1e-15, "collected WETH");
    expect_near_rel(v("alice.pool_a.fees_collected:{token=USDC, position=wide}"), c1, 1e-15, "collected USDC");
    expect_near_rel(v("alice.pool_a.fees_not_collected:{token=WETH, position=wide}"), n0, 1e-15, "owed WETH");
    expect_near_rel(v("alice.pool_a.fees_not_collected:{token=USDC, position=wide}"), n1, 1e-15, "owed USDC");
    expect_near_rel(v("alice.pool_a.fees_not_collected"), n0 * 2000 + n1, 1e-15, "owed, all positions");
    expect_near_rel(v("alice.pool_a.total_fees"), (c0 + n0) * 2000 + c1 + n1, 1e-15, "alice total fees");
    expect_near_rel(v("pool_a.total_fees:{token=WETH}"), to_real(e.fee0) / Real("1e18"), 1e-15, "pool WETH fees");
    expect_near_rel(v("pool_a.total_fees:{token=USDC}"), to_real(e.fee1) / Real("1e6"), 1e-15, "pool USDC fees");
    EXPECT_EQ(v("bob.pool_a.total_fees"), 0.0);
    const std::vector<std::string> collected = {"alice.pool_a.fees_collected:{position=wide}"};
    auto requested = s.observe(&collected);
    ASSERT_TRUE(requested);
    expect_near_rel(value_of(*requested, s, collected[0]), c0 * 2000 + c1, 1e-15, "collected");

    // Impermanent loss of "wide" after the price move: its tokens now against its tranche's tokens
    // (minted at the start price), both valued at the current price.
    const Real now_w = held_value(lr, a, b, e.p2, price), held_w = held_value(lr, a, b, e.p0, price);
    const Real high = held_value(l * 1000, ah, bh, e.p2, price);
    expect_near_rel(v("alice.pool_a.abs_impermanent_loss:{position=wide}"), now_w - held_w, 1e-6, "abs IL");
    expect_near_rel(v("alice.pool_a.perc_impermanent_loss:{position=wide}"), (now_w / held_w - 1) * 100, 1e-6,
                    "perc IL wide");
    // Without a label: one percentage of the summed values, not the sum of the percentages.
    expect_near_rel(v("alice.pool_a.perc_impermanent_loss"), ((now_w + high) / (held_w + high) - 1) * 100, 1e-6,
                    "perc IL alice");
    // The value of "high" comes out of (P / sa + sa) − (P / sb + sa) with sa ≈ 10^6 and P / sa ≈ 2·10^−3:
    // it keeps about five digits, which the sum shows at 10^−8.
    expect_near_rel(v("alice.pool_a.net_position"), now_w + high, 1e-7, "net position");

    // Loss-versus-rebalancing: the collector's own valuation of each position at the block.
    const auto& positions = s.collector().positions.at(s.alice);
    const auto view = s.sim.time.spot_view();
    const TickRange wide{-201000, -199680}, high_range{60, 120};
    const double lvr_wide = position_lvr_at(s.collector(), wide, positions.at(wide), view, {2});
    const double lvr_high = position_lvr_at(s.collector(), high_range, positions.at(high_range), view, {2});
    EXPECT_NE(lvr_wide, 0.0);
    EXPECT_EQ(v("alice.pool_a.loss_versus_rebalancing:{position=wide}"), lvr_wide);
    EXPECT_EQ(v("alice.pool_a.loss_versus_rebalancing"), lvr_wide + lvr_high);

    // Bounds and in-range: bob's positions lie below and above the price, none holds it.
    EXPECT_EQ(v("alice.pool_a.in_range"), 1.0);
    EXPECT_EQ(v("bob.pool_a.in_range"), 0.0);
    expect_near_rel(v("bob.pool_a.lower_bound_price"), Real(std::pow(1.0001, -201600)) * Real("1e12"), 1e-12,
                    "bob lower");
    expect_near_rel(v("bob.pool_a.upper_bound_price"), Real(std::pow(1.0001, 120)) * Real("1e12"), 1e-12,
                    "bob upper");
    expect_near_rel(v("alice.pool_a.liquidity:{position=wide}"), Real(lr) * Real("1e-12"), 1e-15, "wide liquidity");
    expect_near_rel(v("alice.pool_a.active_liquidity"), Real(lr) * Real("1e-12"), 1e-15, "alice active");

    // Every tick of the collector's map, with its net liquidity unscaled.
    EXPECT_EQ(v("pool_a.tick_liquidity_net:{tick=\"-201000\"}"), static_cast<double>(kL / 2) - static_cast<double>(kL));
    EXPECT_EQ(v("pool_a.tick_liquidity_net:{tick=\"60\"}"), 1001.0 * static_cast<double>(kL));
    EXPECT_EQ(v("pool_a.tick_liquidity_net:{tick=\"120\"}"), -1001.0 * static_cast<double>(kL));
    EXPECT_EQ(v("pool_a.current_tick"), static_cast<double>(s.collector().last_tick));
}

namespace {

// The price of token0 in token1 (whole tokens) of a Q64.96 square-root price, as the pool's metrics
// take it: each 64-bit limb converted on its own, s = l2·2^32 + (l1·2^−32 + l0·2^−96), then
// (10^((d0 − d1)·0.5) · s)².
double decimal_price_of(const Int& sqrt_price, int d0, int d1) {
    const Int mask = (Int(1) << 64) - 1;
    const auto limb = [&](int i) { return static_cast<double>(static_cast<std::uint64_t>((sqrt_price >> (64 * i)) & mask)); };
    const double s = limb(2) * 0x1p32 + (limb(1) * 0x1p-32 + limb(0) * 0x1p-96);
    const double root = std::pow(10.0, (d0 - d1) * 0.5) * s;
    return root * root;
}

}  // namespace

// Loss-versus-rebalancing worked out by hand over three blocks: alice mints one full-range position
// at block 1, swaps push the pool to the edge of tick −200300 at block 2 and of −200400 at block 3,
// and the value observed at block 3 follows the estimator step by step: the pool's squared return
// per year of each block, its exponentially weighted average (decay 0.94), and each block's
// duration times that rate, charged at 0.25 · √P · L.
TEST(Univ3Observation, LossVersusRebalancingOverThreeBlocksFollowsTheEstimator) {
    std::vector<std::unique_ptr<UniswapV3>> pools;
    pools.push_back(make_pool("pool_a", sym("WETH"), sym("USDC"), {18, 6}, kStartTick));
    Simulator sim = build(market(std::move(pools)));
    const EthAddr alice = *sim.shared_state.address_book.actor_address(Identifier::known("alice"));
    auto run = [&](std::uint64_t block, RawUniswapV3Action action) {
        kelvara::sim::TxRequest request(pid("pool_a"), SharedText("test"), alice, 0.0,
                                        std::make_unique<RawActionPayload>(std::move(action)));
        auto r = kelvara::sim::execute_tx_request(sim.shared_state, std::move(request),
                                                  SimulationClock(sim.time, block), alice, pid("pool_a"));
        ASSERT_TRUE(r) << r.error().chain();
    };
    const auto& collector = [&]() -> const UniswapV3MetricsCollector& {
        return sim.shared_state.protocol_states.at(pid("pool_a")).as<UniswapV3State>()->metrics_collector;
    };
    constexpr int kUp = -200300, kDown = -200400;
    run(1, mint(-887220, 887220, kL, "only"));
    run(2, RawSwap{std::nullopt, false, I256(1000000000), *get_sqrt_ratio_at_tick(kUp)});             // USDC in
    ASSERT_EQ(big(U256(collector().last_sqrt_price_x96)), sqrt_at(kUp));  // the swap stopped at its limit
    run(3, RawSwap{std::nullopt, true, I256(1000000000000000000LL), *get_sqrt_ratio_at_tick(kDown)});  // WETH in
    ASSERT_EQ(big(U256(collector().last_sqrt_price_x96)), sqrt_at(kDown));

    const double p0 = decimal_price_of(sqrt_at(kStartTick), 18, 6);
    const double p1 = decimal_price_of(sqrt_at(kUp), 18, 6);
    const double p2 = decimal_price_of(sqrt_at(kDown), 18, 6);
    const double years = 12.0 / 31536000.0;  // every block of the synthetic chain lasts 12 s
    const double decay = 0.94, complement = 1.0 - 0.94;
    const double active = static_cast<double>(kL) * std::pow(10.0, (18 + 6) * -0.5);  // 1000 in whole-token scale
    ASSERT_GT(p1, p0);
    ASSERT_LT(p2, p1);

    // Block 1 (the mint, price p0) and block 2 (first move): nothing charged yet, the rate still 0.
    double volatility = 0.0;
    double vol_delta = (p1 / p0 - 1) * (p1 / p0 - 1) / years;  // block 2's squared return per year
    // Block 3: the position is charged for block 2 at the price it started with, p1 ...
    double charged = std::sqrt(p1) * (years * (volatility * decay + vol_delta * complement)) * active * 0.25 + 0.0;
    // ... and the pool's step folds block 2's return into the average.
    volatility = (decay * volatility + complement * vol_delta) * 1.0;
    vol_delta = (p2 / p1 - 1) * (p2 / p1 - 1) / years;
    // Observed at block 3: block 3 itself is added, with block 3's return folded in.
    const double expected = std::sqrt(p2) * (years * (volatility * decay + vol_delta * complement)) * active * 0.25 + charged;
    ASSERT_GT(charged, 0.0);

    const std::vector<std::string> texts = {"alice.pool_a.loss_versus_rebalancing:{position=only}",
                                            "alice.pool_a.loss_versus_rebalancing"};
    kelvara::sim::FieldSet wanted;
    for (const auto& t : texts) wanted.insert(*sim.shared_state.registry.registry.parse_field(t));
    const auto* pool = sim.shared_state.protocols.at(pid("pool_a"))->as_observable();
    auto values = pool->observe(&wanted, SimulationClock(sim.time, 3), kelvara::sim::SharedStateRef(sim.shared_state));
    ASSERT_TRUE(values) << values.error().chain();
    for (const auto& t : texts) {
        const double observed = values->at(*sim.shared_state.registry.registry.parse_field(t)).to_f64();
        EXPECT_EQ(observed, expected) << t;  // to the bit: the operations above run in the estimator's order
    }
}

TEST(Univ3Observation, RequestedFieldsReportTheirCompanionsAndSkipUnknownLabels) {
    Scenario s;
    const auto e = s.expected();
    struct Case {
        std::vector<std::string> requested;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases = {
        {{"pool_a.total_volume_numeraire"},
         {"pool_a.total_volume_numeraire", "pool_a.total_volume:{token=WETH}", "pool_a.total_volume:{token=USDC}"}},
        {{"pool_a.total_fees"}, {"pool_a.total_fees", "pool_a.total_fees:{token=WETH}", "pool_a.total_fees:{token=USDC}"}},
        {{"pool_a.dex_spot", "alice.pool_a.net_position:{position=ghost}", "alice.pool_a.liquidity:{position=ghost}"},
         {"pool_a.dex_spot"}},
        {{"alice.pool_a.net_position"},
         {"alice.pool_a.net_position", "alice.pool_a.net_position:{position=wide}",
          "alice.pool_a.net_position:{position=high}"}},
        {{"bob.pool_a.token_amount:{USDC}"},
         {"bob.pool_a.token_amount:{USDC}", "bob.pool_a.token_amount:{token=USDC, position=low}"}},
        {{"alice.pool_a.total_fees:{position=wide}"},
         {"alice.pool_a.total_fees:{position=wide}", "alice.pool_a.fees_collected:{position=wide}",
          "alice.pool_a.fees_collected:{position=wide, token=WETH}",
          "alice.pool_a.fees_collected:{position=wide, token=USDC}", "alice.pool_a.fees_not_collected:{position=wide}",
          "alice.pool_a.fees_not_collected:{position=wide, token=WETH}",
          "alice.pool_a.fees_not_collected:{position=wide, token=USDC}"}},
        {{"pool_a.tick_liquidity_net:{tick=\"+60\"}", "pool_a.tick_liquidity_net:{tick=\"060\"}",
          "pool_a.tick_liquidity_net:{tick=\"7\"}"},
         {"pool_a.tick_liquidity_net:{tick=\"+60\"}", "pool_a.tick_liquidity_net:{tick=\"060\"}",
          "pool_a.tick_liquidity_net:{tick=\"7\"}"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested.empty() ? "nothing" : c.requested[0]);
        auto values = s.observe(&c.requested);
        ASSERT_TRUE(values) << values.error().chain();
        std::vector<std::string> reported;
        for (const auto& [field, value] : *values) reported.push_back(*s.sim.shared_state.registry.registry.field_to_string(field));
        std::vector<std::string> wanted;
        for (const auto& t : c.reported) wanted.push_back(*s.sim.shared_state.registry.registry.field_to_string(s.field(t)));
        std::sort(reported.begin(), reported.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(reported, wanted);
    }
    const std::vector<std::string> volume = {"pool_a.total_volume_numeraire", "pool_a.tick_liquidity_net:{tick=\"+60\"}",
                                             "pool_a.tick_liquidity_net:{tick=\"7\"}"};
    auto values = s.observe(&volume);
    ASSERT_TRUE(values);
    // The swap inputs without their fees, in whole tokens, then in USDC.
    const Real v0 = to_real(s.swap0 - e.fee0) / Real("1e18"), v1 = to_real(s.swap1 - e.fee1) / Real("1e6");
    expect_near_rel(value_of(*values, s, "pool_a.total_volume_numeraire"), v0 * 2000 + v1, 1e-15, "volume");
    EXPECT_EQ(value_of(*values, s, "pool_a.tick_liquidity_net:{tick=\"+60\"}"), 1001.0 * static_cast<double>(kL));
    EXPECT_EQ(value_of(*values, s, "pool_a.tick_liquidity_net:{tick=\"7\"}"), 0.0);
}

TEST(Univ3Observation, FailuresOfRequestedFields) {
    Scenario s;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"pool_a.tick_liquidity_net:{tick=abc}"}, "Invalid tick index: invalid digit found in string"},
        {{"pool_a.tick_liquidity_net:{tick=\"8388608\"}"},
         "Tick out of I24 range: output of range integer conversion attempted"},
        {{"pool_a.tick_liquidity_net:{tick=\"-99999999999\"}"}, "Invalid tick index: number too small to fit in target type"},
        {{"pool_a.tick_liquidity_net:{tick=\"+\"}"}, "Invalid tick index: invalid digit found in string"},
        {{"alice.all.net_position"}, "Metric alice.all.net_position is not supported by observer"},
    };
    for (const auto& [requested, message] : cases) {
        auto values = s.observe(&requested);
        ASSERT_FALSE(values) << requested[0];
        EXPECT_EQ(values.error().chain(), message);
    }
    // A token position other than 0 or 1 (only from altered saved data) fails the observation.
    using kelvara::fields::DynField;
    using kelvara::fields::FieldActorUniswapV3;
    using kelvara::fields::FieldUniswapV3;
    const std::vector<SimulationField> foreign = {
        SimulationField::protocol_field(DynField::make(FieldUniswapV3::total_volume({2})), pid("pool_a")),
        SimulationField::actor_protocol_field(
            DynField::make(FieldActorUniswapV3::make(FieldActorUniswapV3::Kind::TokenAmount, kelvara::fields::WhitelistIndex{2},
                                                     std::nullopt)),
            pid("pool_a"), Identifier::known("alice")),
        SimulationField::actor_protocol_field(
            DynField::make(FieldActorUniswapV3::make(FieldActorUniswapV3::Kind::FeesCollected,
                                                     kelvara::fields::WhitelistIndex{3}, SharedText("wide"))),
            pid("pool_a"), Identifier::known("alice")),
    };
    for (const SimulationField& field : foreign) {
        kelvara::sim::FieldSet wanted{field};
        auto values = s.pool().observe(&wanted, SimulationClock(s.sim.time, 2), kelvara::sim::SharedStateRef(s.sim.shared_state));
        ASSERT_FALSE(values) << field.debug();
        EXPECT_EQ(values.error().chain(), "Token must be one of (WETH,USDC)");
    }
    // The token is looked at after the label: an unknown label is skipped first.
    kelvara::sim::FieldSet ghost{SimulationField::actor_protocol_field(
        DynField::make(FieldActorUniswapV3::make(FieldActorUniswapV3::Kind::FeesCollected, kelvara::fields::WhitelistIndex{3},
                                                 SharedText("ghost"))),
        pid("pool_a"), Identifier::known("alice"))};
    auto skipped = s.pool().observe(&ghost, SimulationClock(s.sim.time, 2), kelvara::sim::SharedStateRef(s.sim.shared_state));
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
    // An actor the address book does not know.
    kelvara::sim::FieldSet nobody{SimulationField::actor_protocol_field(
        DynField::make(FieldActorUniswapV3::make(FieldActorUniswapV3::Kind::InRange, std::nullopt, std::nullopt)),
        pid("pool_a"), Identifier::known("carol"))};
    auto unknown = s.pool().observe(&nobody, SimulationClock(s.sim.time, 2), kelvara::sim::SharedStateRef(s.sim.shared_state));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().chain(), "Unknown actor: carol");

    EXPECT_EQ(parse_tick_text("-8388608").value(), -8388608);
    EXPECT_EQ(parse_tick_text("").error().message(), "Invalid tick index: cannot parse integer from empty string");
    EXPECT_EQ(parse_tick_text("99999999999").error().message(), "Invalid tick index: number too large to fit in target type");
}

TEST(Univ3Observation, ValuesHandedOneByOneAreThoseOfTheMap) {
    // The step loop takes the pool's values through a sink (`observe_into`); they must be the map's
    // (`observe`): the same names and decimals, requested names as given, companions included, and
    // the same failures.
    Scenario s;
    struct Recorder final : kelvara::sim::MetricSink {
        std::map<std::string, std::string> values;  // debug name → decimal text
        void put(const SimulationField& field, const Decimal& value) override {
            values[field.debug()] = value.to_string();
        }
    };
    const std::vector<std::vector<std::string>> cases = {
        {"pool_a.dex_spot", "pool_a.liquidity"},
        {"pool_a.current_tick", "pool_a.total_volume:{token=WETH}", "pool_a.total_fees:{token=USDC}",
         "pool_a.total_holdings:{token=USDC}", "pool_a.tick_liquidity_net:{tick=\"+60\"}"},
        {"pool_a.dex_spot", "pool_a.total_fees"},
        {"pool_a.total_value_locked", "pool_a.total_volume_numeraire"},
        {"pool_a.liquidity", "alice.pool_a.net_position", "bob.pool_a.token_amount:{USDC}"},
        {"pool_a.dex_spot", "alice.pool_a.liquidity:{position=ghost}"},
        {"pool_a.dex_spot", "pool_a.tick_liquidity_net:{tick=abc}"},
        {},
    };
    for (const auto& texts : cases) {
        SCOPED_TRACE(texts.empty() ? "nothing" : texts.back());
        kelvara::sim::FieldSet wanted;
        for (const auto& t : texts) wanted.insert(s.field(t));
        const SimulationClock clock(s.sim.time, 2);
        const kelvara::sim::SharedStateRef state(s.sim.shared_state);
        auto map = s.pool().observe(&wanted, clock, state);
        Recorder sink;
        auto handed = s.pool().observe_into(&wanted, clock, state, sink);
        ASSERT_EQ(map.has_value(), handed.has_value());
        if (!map) {
            EXPECT_EQ(handed.error().chain(), map.error().chain());
            continue;
        }
        std::map<std::string, std::string> expected;
        for (const auto& [field, value] : *map) expected[field.debug()] = value.to_string();
        EXPECT_EQ(sink.values, expected);
        EXPECT_EQ(sink.values.empty(), texts.empty());
    }
}

TEST(Univ3Observation, AFullObservationIsTheSameWhateverTheThreadObservedBefore) {
    // A thread keeps what earlier observations met (metric names, the cache's room). A full
    // observation must give the same names, values and iteration order as one made on a thread
    // that observed nothing yet, after requested fields (named as asked), failures and full
    // observations of other states on this thread.
    Scenario s;
    using Entries = std::vector<std::pair<std::string, std::string>>;  // debug name, decimal text
    auto entries_of = [](const kelvara::sim::MetricValues& values) {
        Entries out;
        for (const auto& [field, value] : values) out.emplace_back(field.debug(), value.to_string());
        return out;
    };
    auto observe_all = [&] {
        auto values = s.observe(nullptr);
        if (!values) throw std::runtime_error(values.error().chain());
        return entries_of(*values);
    };
    // The values as the step loop takes them, one by one, in the order handed over.
    auto handed_all = [&] {
        struct Recorder final : kelvara::sim::MetricSink {
            Entries values;
            void put(const SimulationField& field, const Decimal& value) override {
                values.emplace_back(field.debug(), value.to_string());
            }
        } sink;
        auto done = s.pool().observe_into(nullptr, SimulationClock(s.sim.time, 2),
                                          kelvara::sim::SharedStateRef(s.sim.shared_state), sink);
        if (!done) throw std::runtime_error(done.error().chain());
        return sink.values;
    };
    auto on_fresh_thread = [&](auto observe) {
        Entries out;
        std::thread([&] { out = observe(); }).join();
        return out;
    };
    const std::vector<std::vector<std::string>> requested = {
        {"alice.pool_a.liquidity:{position=wide}", "alice.pool_a.total_fees", "pool_a.total_value_locked"},
        {"pool_a.dex_spot", "pool_a.tick_liquidity_net:{tick=abc}"},
        {"bob.pool_a.token_amount:{USDC}", "pool_a.tick_liquidity_net:{tick=\"+60\"}"},
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Entries reference = on_fresh_thread(observe_all);
        const Entries handed = on_fresh_thread(handed_all);
        ASSERT_GT(reference.size(), 30u);
        for (const auto& texts : requested) (void)s.observe(&texts);
        EXPECT_EQ(observe_all(), reference);
        EXPECT_EQ(observe_all(), reference);
        EXPECT_EQ(handed_all(), handed);
        // Other values under the same names (a swap), then other names too (a new labelled
        // position of bob's): an observation made as the one before it must follow both.
        ASSERT_TRUE(s.run(s.bob, RawSwap{std::nullopt, round % 2 == 0, I256(1000000 + round), std::nullopt}));
        EXPECT_EQ(handed_all(), on_fresh_thread(handed_all));
        EXPECT_EQ(observe_all(), on_fresh_thread(observe_all));
        ASSERT_TRUE(s.run(s.bob, mint(-201060 - 60 * round, -199620, kL, "extra" + std::to_string(round))));
    }
}

TEST(Univ3Observation, AFullObservationFollowsOwnersThatComeAndMove) {
    // The owners met by one full observation are kept for the next: an actor's first position, and
    // an actor moved to another address, must show in the next observation on the same thread as
    // on a fresh one.
    std::vector<std::unique_ptr<UniswapV3>> pools;
    pools.push_back(make_pool("pool_a", sym("WETH"), sym("USDC"), {18, 6}, kStartTick));
    Simulator sim = build(market(std::move(pools)));
    auto& book = sim.shared_state.address_book;
    const EthAddr alice = *book.actor_address(Identifier::known("alice"));
    const EthAddr bob = *book.actor_address(Identifier::known("bob"));
    auto observe_all = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        const auto& pool = *dynamic_cast<const UniswapV3*>(sim.shared_state.protocols.at(pid("pool_a")).get());
        auto values = pool.observe(nullptr, SimulationClock(sim.time, 2), kelvara::sim::SharedStateRef(sim.shared_state));
        if (!values) throw std::runtime_error(values.error().chain());
        for (const auto& [field, value] : *values) out.emplace_back(field.debug(), value.to_string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto on_fresh_thread = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        std::thread([&] { out = observe_all(); }).join();
        return out;
    };
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"alice's first position",
         [&] {
             kelvara::sim::TxRequest request(pid("pool_a"), SharedText("test"), alice, 0.0,
                                             std::make_unique<RawActionPayload>(mint(-201000, -199680, kL, "first")));
             ASSERT_TRUE(kelvara::sim::execute_tx_request(sim.shared_state, std::move(request),
                                                          SimulationClock(sim.time, 1), alice, pid("pool_a")));
         }},
        {"bob moved to alice's address", [&] { book.actor_addrs.insert_or_assign(Identifier::known("bob"), alice); }},
        {"bob back at his own", [&] { book.actor_addrs.insert_or_assign(Identifier::known("bob"), bob); }},
    };
    (void)observe_all();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto here = observe_all();
        EXPECT_EQ(here, on_fresh_thread());
    }
}

TEST(Univ3Observation, SimulatorResolvesDescribesAndAggregatesThePoolMetrics) {
    Scenario s;
    const auto& registry = s.sim.shared_state.registry.registry;
    for (std::string_view text : {"pool_a.total_fees", "alice.pool_a.net_position", "pool_a.total_volume:{USDC}"}) {
        EXPECT_TRUE(registry.parse_field(text)) << text;
    }
    EXPECT_EQ(*registry.field_to_string(s.field("pool_a.total_volume:{USDC}")), "pool_a.total_volume:{token=\"USDC\"}");
    EXPECT_EQ(registry.parse_field("pool_a.total_volume:{DAI}").error().chain(),
              "Error parsing field: Error in option token:: Symbol DAI is not allowed here");

    auto description = s.pool().describe(s.sim.shared_state.registry);
    ASSERT_TRUE(description) << description.error().chain();
    ASSERT_EQ(description->protocol_ids.size(), 1u);
    EXPECT_EQ(description->protocol_ids[0], pid("pool_a"));
    ASSERT_EQ(description->aggregation_outputs.size(), 2u);
    EXPECT_EQ(kelvara::fields::aggregation_output_to_string(description->aggregation_outputs[0], registry).value(),
              "*.pool_a.total_fees -> *.all.total_fees");
    EXPECT_EQ(kelvara::fields::aggregation_output_to_string(description->aggregation_outputs[1], registry).value(),
              "*.pool_a.net_position -> *.all.total_holding");

    // A full observation of the running simulator: the pool's values feed each actor's totals.
    auto step = s.sim.step();
    ASSERT_TRUE(step) << step.error().chain();
    ASSERT_TRUE(*step);
    const auto& observed = (*step)->observables;
    auto at = [&](std::string_view text) { return observed.at(s.field(text)); };
    EXPECT_EQ(at("alice.all.total_fees"), at("alice.pool_a.total_fees"));
    EXPECT_EQ(at("bob.all.total_fees"), at("bob.pool_a.total_fees"));
    EXPECT_EQ(at("alice.all.total_holding"), at("alice.all.net_position") + at("alice.pool_a.net_position"));
}

TEST(Univ3Observation, TokensWithoutSpotPriceLeaveValuesAbsentWithoutFailingTheRun) {
    // DAI/USDT: the oracle prices neither; the full observation still succeeds at every block.
    Simulator sim = build(market([] {
        std::vector<std::unique_ptr<UniswapV3>> pools;
        pools.push_back(make_pool("pool_b", sym("DAI"), sym("USDT"), {18, 6}, -276300));
        return pools;
    }()));
    for (int i = 0; i < 3; ++i) {
        auto step = sim.step();
        ASSERT_TRUE(step) << step.error().chain();
        ASSERT_TRUE(*step);
        const auto& observed = (*step)->observables;
        auto at = [&](std::string_view text) { return observed.at(*sim.shared_state.registry.registry.parse_field(text)); };
        EXPECT_TRUE(at("pool_b.total_value_locked").is_nan());
        EXPECT_TRUE(at("pool_b.total_fees").is_nan());
        EXPECT_TRUE(at("alice.pool_b.net_position").is_nan());
        EXPECT_TRUE(at("alice.pool_b.total_fees").is_nan());
        EXPECT_FALSE(at("pool_b.dex_spot").is_nan());
        EXPECT_EQ(at("pool_b.total_fees:{token=DAI}"), Decimal::from_i64(0));
    }
    // Without actors (no per-actor totals to feed) the pool still builds and is observed.
    Simulator alone = build(market(
        [] {
            std::vector<std::unique_ptr<UniswapV3>> pools;
            pools.push_back(make_pool("pool_b", sym("DAI"), sym("USDT"), {18, 6}, -276300));
            return pools;
        }(),
        false));
    auto step = alone.step();
    ASSERT_TRUE(step) << step.error().chain();
    ASSERT_TRUE(*step);
    EXPECT_TRUE((*step)->observables.contains(*alone.shared_state.registry.registry.parse_field("pool_b.dex_spot")));
}
