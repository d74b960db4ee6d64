/*
 * Tests sqrt_price_limit_from_deviation, which turns a relative price deviation into a square-root
 * price limit for one swap direction. It is checked against exact integer square roots, a
 * reference data file, a cap on the deviation, and clamping inside the price range.
 * UniswapV3NativeTxTransformer reports through applies which swap requests it would rewrite and in
 * which direction, and apply writes the computed limit into raw, user and generic payloads. The
 * last tests run whole simulations with an execution cost model whose estimator draws deviations
 * from the simulator's random generator. They check where a swap stops and that a seed repeats the
 * outcome exactly.
 */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/json.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/random/normal.hpp"
#include "simulator_test_support.hpp"

using namespace sim_test;
using namespace kelvara::univ3;
using kelvara::random::Pcg64;
using kelvara::sim::ExecutionCostModel;
using kelvara::sim::GenericArgs;
using kelvara::sim::GenericPayload;
using kelvara::sim::SharedState;
using kelvara::sim::SharedStateRef;
using kelvara::sim::SimulationClock;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;
using kelvara::sim::TradeDescription;
using Int = boost::multiprecision::cpp_int;

namespace {

// Alice's address is built from text; she sends every request and is the only actor in the
// simulations.
const EthAddr kAlice = kelvara::sim::address_from_text("alice");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a native pool at the given square-root price with one observation and a metrics
// collector. The price is clamped into [MIN_SQRT_RATIO, MAX_SQRT_RATIO − 1] before the tick
// lookup, so a price outside that range, such as 0, still gets a tick.
std::unique_ptr<UniswapV3> native_pool(std::string_view id, U160 sqrt_price = U160(Q96)) {
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = sqrt_price;
    s.slot0.tick = *get_tick_at_sqrt_ratio(std::clamp(sqrt_price, MIN_SQRT_RATIO, U160(MAX_SQRT_RATIO - 1)));
    // Cardinality 1 matches the single observation stored at index 0.
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{1000, 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText(std::string(id)), {sym("USDC"), sym("WETH")},
                                                            {6, 18}, 3000, 60, s.slot0.tick, 0, sqrt_price, {},
                                                            kelvara::types::BlockNumber{0});
    return std::make_unique<UniswapV3>(pid(id), Pair<TokenSymbol>{sym("USDC"), sym("WETH")}, Pair<std::uint8_t>{6, 18},
                                       3000, 60, ~U128{0}, std::move(s));
}

void register_components() {
    register_all();
    register_univ3_pool();
}

// A shared state with the native pool "pool" at `sqrt_price` and the ledger "ledger" (another kind).
SharedState pool_state(U160 sqrt_price = U160(Q96)) {
    register_components();
    auto builder = *kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(sym("USDC")));
    std::vector<std::unique_ptr<kelvara::sim::Protocol>> list;
    list.push_back(native_pool("pool", sqrt_price));
    list.push_back(std::make_unique<LedgerProtocol>("ledger"));
    for (auto& protocol : list) {
        builder.protocol_states.insert_or_assign(protocol->id(), kelvara::sim::ProtocolStateBox(protocol->initial_state()));
        // The id is copied out first because the protocol pointer is moved in the same call.
        auto key = protocol->id();
        builder.protocols.insert_or_assign(std::move(key), std::move(protocol));
    }
    auto state = std::move(builder).build(kelvara::fields::MetricRegistry{kelvara::fields::default_protocol_parsers()});
    if (!state) throw std::runtime_error(state.error().message());
    return std::move(*state);
}

// A single static time, so every clock in these tests starts from the same value.
const kelvara::sim::SimulationTime& time0() {
    static const auto t = blocks(0, 10);
    return t;
}

// Every request comes from alice as "trader" and targets "pool" unless another id is given.
TxRequest request_of(std::unique_ptr<kelvara::sim::TxRequestPayload> payload, std::string_view protocol = "pool") {
    return TxRequest(pid(protocol), SharedText("trader"), kAlice, 2.5, std::move(payload));
}
std::unique_ptr<kelvara::sim::TxRequestPayload> raw(RawUniswapV3Action action) {
    return std::make_unique<RawActionPayload>(std::move(action));
}
std::unique_ptr<kelvara::sim::TxRequestPayload> user(PyUniswapV3Action action) {
    return std::make_unique<UserActionPayload>(std::move(action));
}
// Parses the JSON object and turns each key into an argument id holding its value. The parse
// result is dereferenced, so the text must be valid JSON.
std::unique_ptr<kelvara::sim::TxRequestPayload> generic(std::string_view name, std::string_view args_json) {
    GenericArgs args;
    const Value parsed = *kelvara::record::parse_json(args_json);
    for (const auto& entry : parsed.entries()) {
        args.insert(id(entry.key.as_string()), entry.value);
    }
    return std::make_unique<GenericPayload>(id(name), std::move(args));
}
// An empty limit is what makes a raw swap unprotected.
RawSwap raw_swap(bool zero_for_one, std::optional<U160> limit = std::nullopt) {
    return RawSwap{std::nullopt, zero_for_one, I256(1000), limit};
}
Swap user_swap(PyUniswapV3SwapAmount amount, PyUniswapV3SwapLimit limit = {}) {
    return Swap{std::nullopt, std::move(limit), std::move(amount)};
}

// Converts through decimal text so that big-integer arithmetic can check U160 results exactly.
Int big(const U160& v) { return Int(decimal_text(v)); }
U160 u160(const Int& v) { return static_cast<U160>(*parse_u256(v.str())); }

// ⌊√(p² × num / den)⌋ exactly.
Int exact_limit(const Int& p, int num, int den) { return boost::multiprecision::sqrt(Int(p * p * num / den)); }

}  // namespace

// For each price, deviation and direction, the result is compared with ⌊√(p² × (1 ∓ d))⌋, using
// the minus for zero_for_one. A difference of up to expected >> 50, about 2^−50 of the value, is
// accepted.
TEST(SwapTransformer, LimitFollowsTheDeviationWithinFloatPrecision) {
    struct Case {
        Int price;
        double deviation;
    };
    const Int q96 = Int(1) << 96;
    // 4295128739 is MIN_SQRT_RATIO, since bottom is asserted below to be 4295128740 =
    // MIN_SQRT_RATIO + 1. The second price is therefore a thousand times the lowest, and the last
    // two lie near the top.
    const std::vector<Int> prices = {q96, Int(4295128739ULL) * 1000, Int(1) << 64, (Int(1) << 120) + 12345,
                                     big(MAX_SQRT_RATIO) / 2, big(MAX_SQRT_RATIO) / 3};
    // Deviations whose factor 1 ± d is an exact ratio num/den.
    const std::vector<std::pair<double, int>> deviations = {{0.01, 100}, {0.25, 4}, {0.5, 2}};
    for (const Int& p : prices) {
        for (auto [d, den] : deviations) {
            // part is the numerator of d: 0.01 × 100 = 1, so the factors are 99/100 and 101/100.
            const int part = static_cast<int>(d * den);
            for (bool zero_for_one : {true, false}) {
                const Int expected = exact_limit(p, zero_for_one ? den - part : den + part, den);
                // Limits that would reach MAX_SQRT_RATIO are clamped, and those are checked in a
                // separate test.
                if (expected >= big(MAX_SQRT_RATIO)) continue;
                const Int got = big(sqrt_price_limit_from_deviation(d, u160(p), zero_for_one));
                const Int diff = got > expected ? got - expected : expected - got;
                EXPECT_LE(diff, expected >> 50) << p << " " << d << " " << zero_for_one;
                // A negative deviation is its absolute value.
                EXPECT_EQ(sqrt_price_limit_from_deviation(-d, u160(p), zero_for_one),
                          sqrt_price_limit_from_deviation(d, u160(p), zero_for_one));
            }
        }
    }
    // At price 1: ⌊2^96 × √0.99⌋ and ⌊2^96 × √1.01⌋.
    const Int down = big(sqrt_price_limit_from_deviation(0.01, U160(Q96), true));
    const Int up = big(sqrt_price_limit_from_deviation(0.01, U160(Q96), false));
    EXPECT_LE(abs(down - exact_limit(q96, 99, 100)), q96 >> 50);
    EXPECT_LE(abs(up - exact_limit(q96, 101, 100)), q96 >> 50);
    // A zero_for_one limit lies below the price and a one_for_zero limit lies above it.
    EXPECT_LT(down, q96);
    EXPECT_GT(up, q96);
}

// Bit for bit against tests/data/gen_execution_cost_cases.py, which converts the price with
// Python's correctly rounded int-to-float conversion.
TEST(SwapTransformer, LimitsMatchTheReference) {
    // The file is read from KELVARA_TEST_DATA_DIR; if it cannot be opened, the test fails at once.
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/execution_cost_cases.txt");
    ASSERT_TRUE(in) << "missing execution_cost_cases.txt";
    std::string line;
    std::size_t clamped = 0, inside = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, price, deviation, expected;
        int zero_for_one = 0;
        fields >> tag;
        // Only lines tagged "limit" are read. Each holds the price, the deviation, the direction
        // as 0 or 1, and the expected limit in decimal.
        if (tag != "limit") continue;
        fields >> price >> deviation >> zero_for_one >> expected;
        const U160 got = sqrt_price_limit_from_deviation(std::strtod(deviation.c_str(), nullptr),
                                                         static_cast<U160>(*parse_u256(price)), zero_for_one != 0);
        EXPECT_EQ(decimal_text(got), expected) << line;
        (got == MIN_SQRT_RATIO + 1 || got == MAX_SQRT_RATIO - 1 ? clamped : inside) += 1;
    }
    // Both clamped and unclamped lines must appear, so the file covers both paths.
    EXPECT_GT(clamped, 0U);
    EXPECT_GT(inside, 0U);
}

// Deviations above 0.9999, infinite ones, and negative ones taken by magnitude all give the limit
// of 0.9999. At that cap, one_for_zero scales the square-root price by √1.9999.
TEST(SwapTransformer, DeviationIsCappedAndTheLimitStaysInsideThePriceRange) {
    const U160 one(Q96);
    // Capped at 0.9999: a zero_for_one limit of one hundredth of the price.
    for (double d : {0.9999, 1.0, 5.0, -5.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(sqrt_price_limit_from_deviation(d, one, true), sqrt_price_limit_from_deviation(0.9999, one, true)) << d;
        EXPECT_EQ(sqrt_price_limit_from_deviation(d, one, false), sqrt_price_limit_from_deviation(0.9999, one, false)) << d;
    }
    const Int hundredth = big(sqrt_price_limit_from_deviation(5.0, one, true));
    EXPECT_LE(abs(hundredth - (Int(1) << 96) / 100), (Int(1) << 96) >> 40);
    // 1 + 0.9999 = 19999/10000.
    EXPECT_LE(abs(big(sqrt_price_limit_from_deviation(5.0, one, false)) - exact_limit(Int(1) << 96, 19999, 10000)),
              (Int(1) << 96) >> 50);

    struct Case {
        const char* name;
        U160 price;
        double deviation;
        bool zero_for_one;
        U160 expected;
    };
    // Limits are kept strictly inside the range, one step from either end.
    const U160 top = MAX_SQRT_RATIO - 1, bottom = MIN_SQRT_RATIO + 1;
    // Prices pushed over an end clamp to top or bottom, and a zero price clamps to bottom in both
    // directions. A zero deviation inside the range gives the price itself.
    const std::vector<Case> cases = {
        {"upper end, one_for_zero", MAX_SQRT_RATIO - 1, 0.01, false, top},
        {"upper end, price already at the top", MAX_SQRT_RATIO - 1, 0.0, false, top},
        {"just below the top, pushed over", static_cast<U160>(MAX_SQRT_RATIO / 1000 * 999), 0.01, false, top},
        {"lower end, zero_for_one", MIN_SQRT_RATIO, 0.01, true, bottom},
        {"lower end, a small step down", MIN_SQRT_RATIO + 5, 0.0001, true, bottom},
        {"no deviation: the price itself", MIN_SQRT_RATIO + 5, 0.0, true, U160(MIN_SQRT_RATIO + 5)},
        {"an empty price", U160(0), 0.01, true, bottom},
        {"an empty price, one_for_zero", U160(0), 0.01, false, bottom},
        {"just above the bottom, pushed under", U160(4295128739ULL * 1001 / 1000), 0.01, true, bottom},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqrt_price_limit_from_deviation(c.deviation, c.price, c.zero_for_one), c.expected) << c.name;
    }
    EXPECT_EQ(decimal_text(top), "1461446703485210103287273052203988822378723970341");
    EXPECT_EQ(decimal_text(bottom), "4295128740");
}

// Each case builds a request and asks applies whether the transformer would act and in which
// direction. It then applies the request with deviation 0.01 at price 1 and compares the result
// with the expected request. Amount0 in and amount1 out swap zero_for_one; amount1 in and amount0
// out swap the other way.
TEST(SwapTransformer, RewritesExactlyTheUnprotectedSwapsOfNativePools) {
    const SharedState state = pool_state();
    const SharedStateRef view(state);
    const U160 down = sqrt_price_limit_from_deviation(0.01, U160(Q96), true);
    const U160 up = sqrt_price_limit_from_deviation(0.01, U160(Q96), false);
    const std::string down_text = decimal_text(down), up_text = decimal_text(up);
    using SL = PyUniswapV3SwapLimit;
    // user_limit and price_limit stand for swaps that already carry a limit.
    const SL user_limit{SL::SqrtPriceLimitX96{U160(12345)}};
    const SL price_limit{SL::PriceLimit{}};
    const PyUniswapV3SwapAmount in0{PyUniswapV3SwapAmount::Amount0In{}}, in1{PyUniswapV3SwapAmount::Amount1In{}};
    const PyUniswapV3SwapAmount out0{PyUniswapV3SwapAmount::Amount0Out{}}, out1{PyUniswapV3SwapAmount::Amount1Out{}};

    struct Case {
        const char* name;
        std::function<TxRequest()> request;
        // With only_unprotected true, a swap that already has a limit is declined. With false,
        // every swap of a native pool is rewritten and its limit replaced.
        bool only_unprotected;
        std::optional<bool> applies;      // the direction reported, none when declined
        std::function<TxRequest()> expected;  // the request after `apply`
    };
    // Marks cases whose request must come out unchanged.
    auto same = [](std::function<TxRequest()> r) { return r; };
    // Declined requests include mints, burns, generic payloads named "swap", a direction given as
    // text, the ledger protocol of another kind, and an id with no state. A generic raw_swap whose
    // limit key is present as null counts as protected when only_unprotected is set.
    const std::vector<Case> cases = {
        {"raw zero_for_one", [] { return request_of(raw(raw_swap(true))); }, true, true,
         [&] { return request_of(raw(raw_swap(true, down))); }},
        {"raw one_for_zero", [] { return request_of(raw(raw_swap(false))); }, true, false,
         [&] { return request_of(raw(raw_swap(false, up))); }},
        {"raw protected", [] { return request_of(raw(raw_swap(true, U160(7)))); }, true, std::nullopt,
         same([] { return request_of(raw(raw_swap(true, U160(7)))); })},
        {"raw protected, every swap", [] { return request_of(raw(raw_swap(true, U160(7)))); }, false, true,
         [&] { return request_of(raw(raw_swap(true, down))); }},
        {"raw mint", [] { return request_of(raw(RawMint{std::nullopt, {-60, 60}, 5, std::nullopt})); }, false,
         std::nullopt, same([] { return request_of(raw(RawMint{std::nullopt, {-60, 60}, 5, std::nullopt})); })},
        {"user amount0_in", [&] { return request_of(user(user_swap(in0))); }, true, true,
         [&] { return request_of(user(user_swap(in0, SL{SL::SqrtPriceLimitX96{down}}))); }},
        {"user amount1_out", [&] { return request_of(user(user_swap(out1))); }, true, true,
         [&] { return request_of(user(user_swap(out1, SL{SL::SqrtPriceLimitX96{down}}))); }},
        {"user amount1_in", [&] { return request_of(user(user_swap(in1))); }, true, false,
         [&] { return request_of(user(user_swap(in1, SL{SL::SqrtPriceLimitX96{up}}))); }},
        {"user amount0_out", [&] { return request_of(user(user_swap(out0))); }, true, false,
         [&] { return request_of(user(user_swap(out0, SL{SL::SqrtPriceLimitX96{up}}))); }},
        {"user with a square-root limit", [&] { return request_of(user(user_swap(in0, user_limit))); }, true,
         std::nullopt, same([&] { return request_of(user(user_swap(in0, user_limit))); })},
        {"user with a price limit, every swap", [&] { return request_of(user(user_swap(in1, price_limit))); }, false,
         false, [&] { return request_of(user(user_swap(in1, SL{SL::SqrtPriceLimitX96{up}}))); }},
        {"user burn", [] { return request_of(user(Burn{})); }, false, std::nullopt,
         same([] { return request_of(user(Burn{})); })},
        {"generic raw_swap",
         [] { return request_of(generic("raw_swap", R"({"zero_for_one": true, "amount_specified": "5"})")); }, true,
         true,
         [&] {
             // The limit is added as a decimal string key alongside the existing arguments.
             return request_of(generic("raw_swap", R"({"zero_for_one": true, "amount_specified": "5", )"
                                                   R"("sqrt_price_limit_x96": ")" + down_text + "\"}"));
         }},
        {"generic raw_swap with a null limit, every swap",
         [] { return request_of(generic("raw_swap", R"({"sqrt_price_limit_x96": null, "zero_for_one": false})")); },
         false, false,
         [&] {
             return request_of(
                 generic("raw_swap", R"({"sqrt_price_limit_x96": ")" + up_text + R"(", "zero_for_one": false})"));
         }},
        {"generic raw_swap with a null limit",
         [] { return request_of(generic("raw_swap", R"({"sqrt_price_limit_x96": null, "zero_for_one": false})")); },
         true, std::nullopt,
         same([] { return request_of(generic("raw_swap", R"({"sqrt_price_limit_x96": null, "zero_for_one": false})")); })},
        {"generic raw_swap, direction as text",
         [] { return request_of(generic("raw_swap", R"({"zero_for_one": "true"})")); }, false, std::nullopt,
         same([] { return request_of(generic("raw_swap", R"({"zero_for_one": "true"})")); })},
        {"generic swap", [] { return request_of(generic("swap", R"({"amount0_in": 1.5})")); }, false, std::nullopt,
         same([] { return request_of(generic("swap", R"({"amount0_in": 1.5})")); })},
        {"another protocol's state", [] { return request_of(raw(raw_swap(true)), "ledger"); }, false, std::nullopt,
         same([] { return request_of(raw(raw_swap(true)), "ledger"); })},
        {"no state at all", [] { return request_of(raw(raw_swap(true)), "elsewhere"); }, false, std::nullopt,
         same([] { return request_of(raw(raw_swap(true)), "elsewhere"); })},
    };
    const SimulationClock clock(time0(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniswapV3NativeTxTransformer transformer(c.only_unprotected);
        // Each use builds the request anew through the case's function.
        const auto applies = transformer.applies(c.request(), view);
        EXPECT_EQ(applies.has_value(), c.applies.has_value());
        if (applies && c.applies) {
            EXPECT_EQ(applies->zero_for_one, *c.applies);
            // The transformer reports no size for the swaps it applies to.
            EXPECT_FALSE(applies->size.has_value());
        }
        const TxRequest out = transformer.apply(c.request(), clock, view, 0.01);
        const TxRequest expected = c.expected();
        // Compares through JSON and then through the payload's registered name, so the payload
        // kind must match as well as its content.
        EXPECT_EQ(kelvara::record::to_json_string(out.to_value()), kelvara::record::to_json_string(expected.to_value()));
        EXPECT_EQ(out.payload->registered_name(), expected.payload->registered_name());
    }
}

// A NaN deviation leaves a request the transformer would act on unchanged and logs one warning
// naming NaN under the transformer's log target.
TEST(SwapTransformer, NaNDeviationLeavesTheRequestUnchangedWithAWarning) {
    const SharedState state = pool_state();
    const SharedStateRef view(state);
    LogCapture::start();
    const UniswapV3NativeTxTransformer transformer(true);
    const TxRequest out = transformer.apply(request_of(raw(raw_swap(true))), SimulationClock(time0(), 1), view, kNaN);
    EXPECT_EQ(kelvara::record::to_json_string(out.to_value()),
              kelvara::record::to_json_string(request_of(raw(raw_swap(true))).to_value()));
    const auto warnings = LogCapture::messages("WARN", kTxTransformerLogTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("NaN"), std::string::npos);
    // A request the transformer does not act on logs nothing, whatever the deviation.
    (void)transformer.apply(request_of(raw(raw_swap(true, U160(7)))), SimulationClock(time0(), 1), view, kNaN);
    EXPECT_EQ(LogCapture::messages("WARN", kTxTransformerLogTarget).size(), 1U);
}

TEST(SwapTransformer, ClonesKeepTheFlag) {
    const SharedState state = pool_state();
    const SharedStateRef view(state);
    for (bool flag : {true, false}) {
        // The clone keeps the flag: with it set, a protected swap is declined; without it, the
        // swap is accepted.
        const auto copy = UniswapV3NativeTxTransformer(flag).clone_box();
        EXPECT_EQ(copy->applies(request_of(raw(raw_swap(true, U160(7)))), view).has_value(), !flag);
    }
}

// ---- in a simulation ---------------------------------------------------------------------------------

namespace {

constexpr std::int64_t kSwapIn = 50000000000;  // 5 × 10^10 raw units: about a tenth of the pool's range

// Requests of one block: alice's mint at block 0, then the given swaps at every later block.
std::function<std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError>(std::uint64_t)> trades(
    std::function<std::vector<TxRequest>()> swaps) {
    // Block 0 holds alice's mint over ticks −6000..6000. Each later block holds a fresh set of
    // swaps from the callback, and each block names the one after it as next.
    return [swaps](std::uint64_t b) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        std::vector<TxRequest> out;
        if (b == 0) {
            out.push_back(request_of(raw(RawMint{std::nullopt, {-6000, 6000}, U128{1000000000000ULL}, std::nullopt})));
        } else {
            out = swaps();
        }
        return WithNextBlock<std::vector<TxRequest>>{std::move(out), NextBlock::after(b)};
    };
}

// Builds a simulation from block 0 to last_block with the pool, alice holding 1000000 of each
// token, and the scripted requests. The seed and the cost model for "pool" are set only when
// given, and a build error is thrown with its chain.
Simulator simulation(std::uint64_t last_block, std::optional<std::uint64_t> seed,
                     std::optional<ExecutionCostModel> model, std::function<std::vector<TxRequest>()> swaps) {
    register_components();
    SimulatorBuilder b = market_builder(blocks(0, last_block));
    b.add_protocol(native_pool("pool"));
    EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 1000000.0}, {"WETH", 1000000.0}})));
    Script s;
    s.next = trades(std::move(swaps));
    b.add_generator(std::make_unique<TestGenerator>(std::move(s)));
    b.set_observe_all_interval(0);
    if (seed) b.with_rng_seed(*seed);
    if (model) b.set_execution_cost(pid("pool"), std::move(*model));
    auto sim = std::move(b).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// Uses constant volatility and noise, paired with a transformer that rewrites only unprotected
// swaps.
ExecutionCostModel naive_model() {
    NaiveSlippageEstimator e;
    e.volatility = VolatilityEstimator::constant(0.1);  // about 1 % before a noise of 0.5 %
    e.noise_sigma = 0.005;
    return ExecutionCostModel(e.clone_box(), std::make_unique<UniswapV3NativeTxTransformer>(true));
}

// Reads the pool's state from the simulator by id, expecting it to be a UniswapV3State.
const UniswapV3State& pool_of(const Simulator& sim) {
    return *sim.shared_state.protocol_states.at(pid("pool")).as<UniswapV3State>();
}

// Joins the pool state as JSON with alice's USDC and WETH holdings, so two runs compare as one
// string.
std::string outcome(const Simulator& sim) {
    const auto* wallet = sim.shared_state.address_book.get_wallet(kAlice);
    return kelvara::record::to_json_string(UniswapV3State(pool_of(sim).clone()).to_value()) + " " +
           wallet->holdings.at(sym("USDC")).inner().to_string() + " " +
           wallet->holdings.at(sym("WETH")).inner().to_string();
}

}  // namespace

// The same large zero_for_one swap runs with seed 9, once without the model and once with it.
TEST(SwapTransformer, ASwapStopsAtTheLimitOfTheDrawnDeviation) {
    auto one_swap = [] { return std::vector<TxRequest>{request_of(raw(RawSwap{std::nullopt, true, I256(kSwapIn), std::nullopt}))}; };
    Simulator free = simulation(1, 9, std::nullopt, one_swap);
    run_to_end(free);
    Simulator limited = simulation(1, 9, naive_model(), one_swap);
    run_to_end(limited);

    // The deviation the estimator draws first from the seed.
    Pcg64 reference = Pcg64::from_seed(9);
    // Estimating with a generator seeded the same way repeats the draw the simulator made for the
    // swap.
    const double deviation = naive_model().estimator->estimate(TradeDescription{std::nullopt, true},
                                                               limited.shared_state.spot_oracle, reference);
    ASSERT_GT(deviation, 0.0);
    // Equal generators show that the simulator drew exactly as the one estimate did.
    EXPECT_EQ(limited.rng, reference);
    // The swap is large enough to reach its limit, so the price ends exactly on it.
    EXPECT_EQ(pool_of(limited).slot0.sqrt_price_x96, sqrt_price_limit_from_deviation(deviation, U160(Q96), true));
    // Without the model the same swap goes further.
    EXPECT_LT(pool_of(free).slot0.sqrt_price_x96, pool_of(limited).slot0.sqrt_price_x96);
}

TEST(SwapTransformer, SeededSimulationRepeatsExactly) {
    // Per block: an unprotected swap down, a protected swap (no draw, limit kept), an unprotected
    // generic swap up and a mint (not a swap).
    auto swaps = [] {
        std::vector<TxRequest> out;
        out.push_back(request_of(raw(RawSwap{std::nullopt, true, I256(kSwapIn), std::nullopt})));
        // This swap already carries the limit MIN_SQRT_RATIO + 1, so the model draws nothing for
        // it.
        out.push_back(request_of(raw(RawSwap{std::nullopt, true, I256(1000000000), U160(MIN_SQRT_RATIO + 1)})));
        out.push_back(request_of(generic("raw_swap", R"({"zero_for_one": false, "amount_specified": "50000000000000"})")));
        out.push_back(request_of(raw(RawMint{std::nullopt, {-600, 600}, U128{1000000}, std::nullopt})));
        return out;
    };
    constexpr std::uint64_t kBlocks = 4;
    LogCapture::start();
    Simulator first = simulation(kBlocks, 1234, naive_model(), swaps);
    run_to_end(first);
    // An empty warning list shows that no request was skipped.
    EXPECT_EQ(LogCapture::messages("WARN", "simulator::simulator"), std::vector<std::string>{});  // nothing skipped
    Simulator second = simulation(kBlocks, 1234, naive_model(), swaps);
    run_to_end(second);
    EXPECT_EQ(outcome(first), outcome(second));
    EXPECT_EQ(first.rng, second.rng);

    // Two draws per block: the protected swap and the mint take none.
    Pcg64 reference = Pcg64::from_seed(1234);
    // Four swap blocks with two draws each give 8 standard normal draws, and the generator must
    // end exactly there.
    for (std::uint64_t i = 0; i < 2 * kBlocks; ++i) (void)kelvara::random::standard_normal(reference);
    EXPECT_EQ(first.rng, reference);

    // The draws matter: another seed, another outcome; no model, another outcome again.
    Simulator other = simulation(kBlocks, 99, naive_model(), swaps);
    run_to_end(other);
    // A different seed must give a different outcome, which shows the draws affect the result.
    EXPECT_NE(outcome(first), outcome(other));
    Simulator unmodelled = simulation(kBlocks, 1234, std::nullopt, swaps);
    run_to_end(unmodelled);
    EXPECT_NE(outcome(first), outcome(unmodelled));
    // Without a model nothing draws, so the generator stays at its seed.
    EXPECT_EQ(unmodelled.rng, Pcg64::from_seed(1234));
}
