// The arbitrager's decisions at one block, from observed values given by hand: which pools get a
// swap and in which direction, the requests' fixed fields, the hint, the metric resolution on
// both roads (initialize, and consume after a read) and the requests it claims as its own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arb_support.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "support/invariant.hpp"

using namespace arb_test;
using kelvara::sim::ObservedPoint;
using kelvara::sim::ObserverOutputs;
using kelvara::sim::TxRequest;

namespace {

// The largest block and interval, used to show the hint saturates instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Two pools of the same pair, fee tiers 0.3 % and 0 (ids univ3_WETH_USDC_3000 and _0).
struct Market {
    // Declared before sim, so sim's initialiser sees both specs; putting it after would build the
    // market from an empty vector.
    std::vector<PoolSpec> pools{PoolSpec{3000}, PoolSpec{0}};
    Simulator sim = build(market_builder(MarketSpec{pools}));
    const kelvara::fields::MetricRegistry& registry() const { return sim.shared_state.registry; }

    // interval sets the next-block hint; initialize must succeed here, so only pools present in
    // this market can be passed.
    UniswapV3Arbitrager arbitrager(std::vector<PoolSpec> which, std::uint64_t interval = 1) const {
        std::vector<UniswapV3Pool> records;
        for (const PoolSpec& p : which) records.push_back(p.record());
        UniswapV3Arbitrager arb(Identifier::known("arb"), std::move(records), interval);
        EXPECT_TRUE(arb.initialize(registry(), kelvara::instant::Instant{}));
        return arb;
    }
};

Market& market() {
    // Built at the first call and shared by every test in the process, so tests read and step the
    // same simulator.
    static Market m;
    return m;
}

// (Pd, Pm, L) of each pool in order; an empty text leaves that field out.
using Triple = std::array<std::string, 3>;
// Pool i's triple fills the spot, market and liquidity fields of metric_cache[i]; the market field
// is the same for both pools of the pair, so the last non-empty Pm written wins.
ObserverOutputs values(const UniswapV3Arbitrager& arb, const std::vector<Triple>& triples) {
    ObserverOutputs out;
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const ArbitrageMetrics& m = arb.metric_cache.at(i);
        const kelvara::fields::SimulationField* fields[] = {&m.spot, &m.market, &m.liquidity};
        for (std::size_t k = 0; k < 3; ++k) {
            if (triples[i][k].empty()) continue;
            const Decimal v = triples[i][k] == "NaN" ? Decimal::nan() : dec(triples[i][k]);
            // Each series holds a value of 1 at block 3, then the case's value at block 4.
            out.series[*fields[k]] = std::vector<ObservedPoint>{{3, dec("1")}, {4, v}};
        }
    }
    return out;
}

std::vector<TxRequest> run(UniswapV3Arbitrager& arb, const ObserverOutputs& observed, std::uint64_t block = 5) {
    kelvara::sim::SharedState& state = market().sim.shared_state;
    // Steps the shared simulator at block 5 (after both observed points) with an empty third
    // argument, and returns the requests for this block.
    auto step = arb.next(SimulationClock(market().sim.time, block), state, {}, observed);
    EXPECT_TRUE(step);
    return std::move(step->now);
}

// std::get throws unless the payload holds a RawSwap.
const RawSwap& swap_of(const TxRequest& r) { return std::get<RawSwap>(r.payload->as<RawActionPayload>()->action); }

// Through the decimal text, so values beyond a double's precision are rounded.
double to_double(const I256& v) { return std::stod(v.str()); }

}  // namespace

TEST(Arbitrager, DecidesPerPoolFromTheRatioFeeAndLiquidity) {
    struct Case {
        std::string what;
        std::uint32_t fee;
        Triple values;
        int direction;  // 0: no request; 1: token 0 sold; -1: token 1 sold
        double amount;  // whole tokens expected (approximately); NaN: any positive amount
    };
    const double nan = std::nan("");
    // With fee 3000 the band is Pm × (1 ± 0.003), 1994 to 2006 for Pm 2000, and its edges give no
    // request; above it token 0 is sold for L(1/√Pm − 1/√Pd), below it token 1 for L(√Pm − √Pd),
    // e.g. 1000 × (√2000 − √1993.9999) ≈ 67.1.
    const std::vector<Case> cases = {
        {"inside the band", 3000, {"2001", "2000", "1000"}, 0, 0},
        {"inside the band, a hair from its top", 3000, {"2005.9999999", "2000", "1000"}, 0, 0},
        {"ratio exactly 1 + fee", 3000, {"2006", "2000", "1000"}, 0, 0},
        {"ratio exactly 1 - fee", 3000, {"1994", "2000", "1000"}, 0, 0},
        {"just above 1 + fee", 3000, {"2006.0001", "2000", "1000"}, 1,
         1000 * (1 / std::sqrt(2000.0) - 1 / std::sqrt(2006.0001))},
        {"just below 1 - fee", 3000, {"1993.9999", "2000", "1000"}, -1,
         1000 * (std::sqrt(2000.0) - std::sqrt(1993.9999))},
        {"above, liquidity 0", 3000, {"2100", "2000", "0"}, 0, 0},
        {"below, liquidity 0", 3000, {"1900", "2000", "0"}, 0, 0},
        {"below, liquidity negative", 3000, {"1900", "2000", "-5"}, 0, 0},
        {"above, liquidity NaN", 3000, {"2100", "2000", "NaN"}, 0, 0},
        {"pool price NaN", 3000, {"NaN", "2000", "1000"}, 0, 0},
        {"market price 0: no ratio", 3000, {"2000", "0", "1000"}, 0, 0},
        {"fee 0, ratio 1", 0, {"2000", "2000", "1000"}, 0, 0},
        {"fee 0, a hair above", 0, {"2000.000000000001", "2000", "1000"}, 1, nan},
        {"fee 0, a hair below", 0, {"1999.999999999999", "2000", "1000"}, -1, nan},
        {"fee 0, far below", 0, {"500", "2000", "4"}, -1, 4 * (std::sqrt(2000.0) - std::sqrt(500.0))},
        // An amount of 0 raw units would be refused by the pool ("AS"): no request.
        {"fee 0, less than one raw unit above", 0, {"2000.0000000000000001", "2000", "1"}, 0, 0},
        {"fee 0, less than one raw unit below", 0, {"1999.99999999999999999", "2000", "1"}, 0, 0},
        {"amount overflows: no request", 0, {"4", "0.00000000000000000001", "70000000000000000000000000000"}, 0, 0},
        {"negative pool price: the root fails, no request", 0, {"-4", "2000", "1000"}, 0, 0},
    };
    for (const Case& c : cases) {
        // The fee picks one of the market's two pools, so the arbitrager's metrics resolve.
        const PoolSpec spec{c.fee};
        UniswapV3Arbitrager arb = market().arbitrager({spec});
        const auto requests = run(arb, values(arb, {c.values}));
        if (c.direction == 0) {
            EXPECT_TRUE(requests.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.what;
        const RawSwap& s = swap_of(requests[0]);
        EXPECT_EQ(s.zero_for_one, c.direction == 1) << c.what;
        EXPECT_FALSE(s.from) << c.what;
        ASSERT_TRUE(s.sqrt_price_limit_x96) << c.what;
        if (std::isnan(c.amount)) {
            EXPECT_GT(s.amount_specified, I256(0)) << c.what;
        } else {
            // Pools count 18 decimals, so raw units are divided by 1e18 and compared to a relative
            // 1e-9.
            EXPECT_NEAR(to_double(s.amount_specified) / 1e18, c.amount, std::abs(c.amount) * 1e-9) << c.what;
        }
    }
}

TEST(Arbitrager, TwoPoolsGiveTwoRequestsInPoolOrderWithTheFixedFields) {
    const std::vector<PoolSpec> pools = market().pools;
    // Interval 3 has no bearing on the requests; it checks that the fixed fields do not depend on
    // it.
    UniswapV3Arbitrager arb = market().arbitrager(pools, 3);
    const auto requests = run(arb, values(arb, {{"2100", "2000", "10"}, {"1900", "2000", "10"}}));
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].protocol, pid(pools[i].id()));
        EXPECT_EQ(requests[i].order, 2.0);
        EXPECT_EQ(requests[i].source.view(), "Arb");
        EXPECT_EQ(requests[i].sender, *EthAddr::from_hex("0xABA8888888888888888888888888888888888888"));
        // The request leaves the arbitrager unmarked, and claims_system_request is what lets the
        // engine mark it.
        EXPECT_FALSE(requests[i].system_origin);  // the engine marks it, from the claim below
        EXPECT_TRUE(arb.claims_system_request(requests[i]));
    }
    // Pool price 2100 above 2000 sells token 0; 1900 below sells token 1.
    EXPECT_TRUE(swap_of(requests[0]).zero_for_one);
    EXPECT_FALSE(swap_of(requests[1]).zero_for_one);
}

TEST(Arbitrager, MissingValuesSkipOnlyThatPool) {
    UniswapV3Arbitrager arb = market().arbitrager(market().pools);
    // The pool price or the liquidity of the first pool (the market value is shared by the pair).
    for (int missing : {0, 2}) {
        Triple first{"2100", "2000", "10"};
        first[missing] = "";
        const auto requests = run(arb, values(arb, {first, {"1900", "2000", "10"}}));
        ASSERT_EQ(requests.size(), 1u) << missing;
        EXPECT_EQ(requests[0].protocol, pid(market().pools[1].id()));
    }
    Triple no_market{"2100", "", "10"};
    // The market field is blank in both triples, so neither pool has a ratio.
    EXPECT_TRUE(run(arb, values(arb, {no_market, {"1900", "", "10"}})).empty());
    // An empty series counts as missing.
    ObserverOutputs observed = values(arb, {{"2100", "2000", "10"}, {"1900", "2000", "10"}});
    observed.series[arb.metric_cache[0].liquidity].clear();
    EXPECT_EQ(run(arb, observed).size(), 1u);
    // Nothing observed at all, or nothing resolved yet (a freshly read arbitrager): no request.
    EXPECT_TRUE(run(arb, ObserverOutputs{}).empty());
    // Never initialized, so its cache is empty and nothing resolves during next; the hint is still
    // 5 + 7 = 12.
    UniswapV3Arbitrager fresh(Identifier::known("arb"), {market().pools[0].record()}, 7);
    auto step = fresh.next(SimulationClock(market().sim.time, 5), market().sim.shared_state, {},
                           observed);
    EXPECT_TRUE(step->now.empty());
    EXPECT_EQ(step->next_block.block(), 12u);
}

TEST(Arbitrager, TheHintSaturates) {
    struct Case {
        std::uint64_t interval, block, hint;
    };
    // The hint is block + interval capped at kMax: 5 + 1 = 6, 5 + 0 = 5, and every sum past kMax
    // gives kMax, as does kMax − 3 + 3.
    for (const Case& c : {Case{1, 5, 6}, Case{0, 5, 5}, Case{kMax, 5, kMax}, Case{10, kMax - 3, kMax},
                          Case{3, kMax - 3, kMax}}) {
        UniswapV3Arbitrager arb = market().arbitrager({market().pools[0]}, c.interval);
        kelvara::sim::SharedState& state = market().sim.shared_state;
        const SimulationClock clock(market().sim.time, c.block);
        EXPECT_EQ(arb.next(clock, state, {}, {})->next_block.block(), c.hint);
        auto consumed = arb.consume(market().registry(), clock);
        EXPECT_EQ(consumed->next_block.block(), c.hint);
        // One pool wants its pool price, the pair's market value and its liquidity.
        EXPECT_EQ(consumed->now.size(), 3u);
    }
}

TEST(Arbitrager, ResolvesItsMetricsOnceOnEitherRoad) {
    PoolSpec unknown{3000};
    UniswapV3Pool unknown_record = unknown.record();
    // WETH/DAI has no pool in this market, so its metrics cannot resolve.
    unknown_record.token1 = sym("DAI");
    const UniswapV3Pool good = market().pools[0].record();

    // initialize: the first failure is returned; the earlier pools keep their triples.
    UniswapV3Arbitrager arb(Identifier::known("arb"), {good, unknown_record}, 1);
    auto init = arb.initialize(market().registry(), kelvara::instant::Instant{});
    ASSERT_FALSE(init);
    EXPECT_PRED2(contains, init.error().chain(), "univ3_WETH_DAI_3000");
    // The good pool comes first, so its triple stays cached after the failure.
    EXPECT_EQ(arb.metric_cache.size(), 1u);

    // consume with a short cache resolves every pool; on failure it keeps the cache as it was.
    const SimulationClock clock(market().sim.time, 2);
    auto failed = arb.consume(market().registry(), clock);
    ASSERT_FALSE(failed);
    // With the cache one pool short, consume retries every pool and fails on the same one.
    EXPECT_EQ(failed.error().chain(), init.error().chain());
    EXPECT_EQ(arb.metric_cache.size(), 1u);

    // A freshly read arbitrager resolves at its first consume and keeps what it resolved.
    UniswapV3Arbitrager read(Identifier::known("arb"), {good, market().pools[1].record()}, 1);
    auto wanted = read.consume(market().registry(), clock);
    ASSERT_TRUE(wanted);
    ASSERT_EQ(read.metric_cache.size(), 2u);
    // Two pools want two pool prices and two liquidities, but one shared market value.
    EXPECT_EQ(wanted->now.size(), 5u);  // the two pools share the pair's market value
    const ArbitrageMetrics& m = read.metric_cache[1];
    EXPECT_EQ(*market().registry().registry.field_to_string(m.spot), "univ3_WETH_USDC_0.dex_spot");
    EXPECT_EQ(*market().registry().registry.field_to_string(m.market), "common.market_spot:{pair=\"WETH/USDC\"}");
    EXPECT_EQ(*market().registry().registry.field_to_string(m.liquidity), "univ3_WETH_USDC_0.liquidity");
    const auto* first = &read.metric_cache[0];
    EXPECT_TRUE(read.consume(market().registry(), clock));
    // Same element address after a second consume, so the resolved cache is reused.
    EXPECT_EQ(&read.metric_cache[0], first);  // not rebuilt
    EXPECT_PRED2(contains, read.debug_text(), "metric_cache: [(ProtocolField");
}

TEST(Arbitrager, KeepsTheFieldsItGaveWhileTheyStand) {
    // The step loop keeps the set the arbitrager filled at its previous block; the arbitrager
    // leaves it untouched while it holds exactly its cached fields, and otherwise fills it as
    // `consume` builds it (same fields, same iteration order).
    const UniswapV3Arbitrager arb = market().arbitrager(market().pools);
    const SimulationClock clock(market().sim.time, 7);
    // consume gives the fields and the iteration order the other cases must reproduce.
    const auto reference = arb.consume(market().registry(), clock);
    ASSERT_TRUE(reference);
    auto order = [](const kelvara::sim::FieldSet& set) {
        std::vector<std::string> out;
        for (const auto& f : set) out.push_back(f.debug());
        return out;
    };
    kelvara::sim::FieldSet given;
    auto first = arb.consume_into(market().registry(), clock, given);
    ASSERT_TRUE(first);
    // An empty set differs from the cached fields, so the first fill counts as a change.
    EXPECT_TRUE(first->changed);
    EXPECT_EQ(order(given), order(reference->now));
    EXPECT_EQ(first->next_block.block(), reference->next_block.block());

    // A real field of a watched pool that the arbitrager never wants.
    const kelvara::fields::SimulationField foreign = market().sim.shared_state.registry.registry.parse_field(
        "univ3_WETH_USDC_3000.current_tick").value();
    struct Case {
        std::string name;
        std::function<void(kelvara::sim::FieldSet&)> change;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"as it was left", [](kelvara::sim::FieldSet&) {}, false},
        {"one field gone", [&](kelvara::sim::FieldSet& w) { w.erase(arb.metric_cache[1].spot); }, true},
        {"a field more", [&](kelvara::sim::FieldSet& w) { w.insert(foreign); }, true},
        {"one field replaced",
         [&](kelvara::sim::FieldSet& w) {
             w.erase(arb.metric_cache[0].liquidity);
             w.insert(foreign);
         },
         true},
        {"emptied", [](kelvara::sim::FieldSet& w) { w.clear(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one case's change does not carry into the next.
        kelvara::sim::FieldSet wanted = given;
        c.change(wanted);
        auto consumed = arb.consume_into(market().registry(), clock, wanted);
        ASSERT_TRUE(consumed);
        EXPECT_EQ(consumed->changed, c.changed);
        // Whatever came in, the set leaves holding exactly the cached fields in consume's order.
        EXPECT_EQ(order(wanted), order(reference->now));
    }
}

TEST(Arbitrager, ClaimsExactlyTheRequestsItMakes) {
    UniswapV3Arbitrager arb = market().arbitrager(market().pools);
    // Only the first pool gets a triple, so the second has no values and one request is made.
    const auto made = run(arb, values(arb, {{"2100", "2000", "10"}}));
    ASSERT_EQ(made.size(), 1u);
    const TxRequest& own = made[0];
    auto with = [&](auto change) {
        // A copy of the arbitrager's own request with one change applied.
        TxRequest r = own;
        change(r);
        return r;
    };
    struct Case {
        std::string what;
        TxRequest request;
        bool claimed;
    };
    const EthAddr alice = *EthAddr::from_hex("0x00000000000000000000000000000000000000aa");
    const std::vector<Case> cases = {
        {"its own", own, true},
        {"another source", with([](TxRequest& r) { r.source = SharedText("arb"); }), false},
        {"another sender", with([&](TxRequest& r) { r.sender = alice; }), false},
        {"a pool it does not watch", with([](TxRequest& r) { r.protocol = pid("univ3_WETH_USDC_500"); }), false},
        {"acting for another address",
         with([&](TxRequest& r) { r.payload->as<RawActionPayload>()->action = RawSwap{alice, true, 1, U160(1)}; }),
         false},
        {"a mint", with([](TxRequest& r) { r.payload = std::make_unique<RawActionPayload>(RawMint{}); }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(arb.claims_system_request(c.request), c.claimed) << c.what;
}

TEST(Arbitrager, LeftOverFailuresGiveNoRequestAndADebugEvent) {
    LogCapture::start();
    UniswapV3Arbitrager arb = market().arbitrager({market().pools[0]});
    // A negative market price: the ratio is below 1 − fee, the scaled price has no root.
    EXPECT_TRUE(run(arb, values(arb, {{"2000", "-2000", "10"}})).empty());
    EXPECT_EQ(LogCapture::count("no swap for pool univ3_WETH_USDC_3000 at market price -2000"), 1u);

    struct Case {
        std::uint8_t d0, d1;
        std::string price;
        SwapArgsFailure failure;
    };
    // Each failure kind of arbitrage_swap_args, picked by the decimals and the price.
    for (const Case& c : {Case{0, 40, "1", SwapArgsFailure::PowerOutOfRange},
                          Case{0, 28, "10", SwapArgsFailure::ScaledOverflow},
                          Case{18, 18, "-1", SwapArgsFailure::NegativePrice}}) {
        auto args = arbitrage_swap_args(dec("1"), true, c.d0, c.d1, dec(c.price));
        ASSERT_FALSE(args) << c.price;
        EXPECT_EQ(args.error(), c.failure);
    }
    // A NaN price breaks the function's invariant and throws, instead of giving a failure value.
    EXPECT_THROW(arbitrage_swap_args(dec("1"), true, 18, 18, Decimal::nan()), kelvara::InvariantViolation);
    // An input token whose power of ten does not fit: amount 0, the limit still set.
    auto wide = arbitrage_swap_args(dec("1"), true, 29, 29, dec("1"));
    ASSERT_TRUE(wide);
    EXPECT_EQ(std::get<RawSwap>(*wide).amount_specified, I256(0));
    EXPECT_EQ(*std::get<RawSwap>(*wide).sqrt_price_limit_x96, U160(Q96));
}
