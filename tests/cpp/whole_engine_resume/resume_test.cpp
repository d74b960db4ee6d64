// A simulator saved and read back, or copied, goes on exactly as the original: a native pool
// traded by actors whose requests are pending at the save, a gas fee model, a seeded
// execution-cost model and a moving spot price. Also the written forms of the models, and a block
// that failed part-way.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/json.hpp"
#include "simulator/engine/fee_models.hpp"
#include "simulator_test_support.hpp"

using namespace sim_test;
using namespace kelvara::univ3;
using kelvara::sim::ActorHandle;
using kelvara::sim::ConstantFeeModel;
using kelvara::sim::CoreObservables;
using kelvara::sim::ExecutionCostModel;
using kelvara::sim::GasFeeModel;
using kelvara::sim::GasPriceModel;
using kelvara::sim::Simulator;
using kelvara::sim::SimulatorBuilder;

namespace {

// Builds a market of one pool at raw price 1, two funded actors, a gas fee model and a seeded
// execution-cost model, then runs it block by block with a fixed set of requests per block and
// compares each block's observation as text. Runs are cut by writing the simulator to JSON and
// reading it back, or by copying it, while the next block's requests are still queued. The rest of
// the run must give the same observations and final JSON as the uninterrupted run. Further tests
// pin the JSON form of each estimator, transformer and fee model, and work out gas fees by hand.
// They also check when a constant fee is withdrawn, which swaps a constant deviation bounds, and
// that the net-position observation does not depend on the order a wallet's holdings were filled
// in.
const EthAddr kAlice = kelvara::sim::address_from_text("alice");
const EthAddr kBob = kelvara::sim::address_from_text("bob");

// Every test calls this before building or reading anything; the registry reads and
// write_registered calls further down rely on what it adds.
void register_components() {
    register_all();
    register_univ3_pool();
    register_execution_cost_estimators();
    register_univ3_tx_transformer();
}

// The same fee tier (3000) and tick spacing (60) go to both the metrics collector and the pool so
// the two agree; the pool starts with no liquidity until bob's mint at block 0.
std::unique_ptr<UniswapV3> native_pool(std::string_view id) {
    // Q96 as a square-root price is raw price 1 between the two tokens, and its tick is 0.
    const U160 sqrt_price(Q96);
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = sqrt_price;
    // Dereferenced without a check because Q96 lies inside the accepted price range.
    s.slot0.tick = *get_tick_at_sqrt_ratio(sqrt_price);
    // Cardinality 1 with slot 0 filled is the smallest oracle a pool can have.
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{1000, 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText(std::string(id)), {sym("USDC"), sym("WETH")},
                                                            {6, 18}, 3000, 60, s.slot0.tick, 0, sqrt_price, {},
                                                            kelvara::types::BlockNumber{0});
    return std::make_unique<UniswapV3>(pid(id), Pair<TokenSymbol>{sym("USDC"), sym("WETH")}, Pair<std::uint8_t>{6, 18},
                                       3000, 60, ~U128{0}, std::move(s));
}

// Every request goes to the protocol "pool"; the order value is 0 for the mint and 1, 2, 3 for the
// swaps within a block.
TxRequest pool_request(const EthAddr& sender, std::string_view source, double order, RawUniswapV3Action action) {
    return TxRequest(pid("pool"), SharedText(source), sender, order, std::make_unique<RawActionPayload>(std::move(action)));
}

// What the actors submit before block b is processed: bob's liquidity at block 0; then, every
// block, an unprotected swap of alice's (its direction alternating), a protected one of bob's
// (which the model leaves alone) and, every third block, a swap of bob's that fails.
std::vector<std::pair<bool, TxRequest>> submissions(std::uint64_t b) {
    // The flag chooses which handle submits the request; requests from bob use false.
    std::vector<std::pair<bool, TxRequest>> out;  // (from alice, request)
    if (b == 0) {
        out.emplace_back(false, pool_request(kBob, "bob", 0.0,
                                             RawMint{std::nullopt, {-6000, 6000}, U128{1000000000000ULL}, std::nullopt}));
        return out;
    }
    // Block 1 gives down = true, block 2 false, and so on, so alice's swaps alternate direction.
    const bool down = b % 2 == 1;
    // The amount grows by 1000000 per block, e.g. 20001000000 at block 1 and 20009000000 at block
    // 9, so no two blocks repeat a swap exactly.
    out.emplace_back(true, pool_request(kAlice, "alice", 1.0,
                                        RawSwap{std::nullopt, down, I256(20000000000LL + 1000000LL * static_cast<std::int64_t>(b)),
                                                std::nullopt}));
    // Bob swaps against alice's direction, with a limit at the far end of the range in his own
    // direction; the limit marks the swap as protected without ever binding it.
    out.emplace_back(false, pool_request(kBob, "bob", 2.0,
                                         RawSwap{std::nullopt, !down, I256(3000000000LL), down ? U160(MAX_SQRT_RATIO - 1)
                                                                                               : U160(MIN_SQRT_RATIO + 1)}));
    // Only blocks 3, 6 and 9, because block 0 has already returned.
    if (b % 3 == 0) {
        // A limit on the wrong side of the price: the pool refuses it, no fee is paid.
        out.emplace_back(false, pool_request(kBob, "bob", 3.0,
                                             RawSwap{std::nullopt, true, I256(1000), U160(MAX_SQRT_RATIO - 1)}));
    }
    return out;
}

struct Handles {
    ActorHandle alice;
    ActorHandle bob;
};

void submit(Handles& h, std::uint64_t b) {
    // Moves each request out of the temporary list into the queue of its actor.
    for (auto& [from_alice, request] : submissions(b)) (from_alice ? h.alice : h.bob).submit_tx(std::move(request));
}

// New handles on the actors of a read or copied simulator.
Handles handles_of(const Simulator& sim) {
    // Relies on alice being added first and bob second, as in market(); actors.at throws if fewer
    // than two exist.
    const auto& actors = sim.generators.front()->as<CoreObservables>()->actors;
    // Built from the actor's own queue, so pending_tx_count on these handles counts the requests
    // carried in the snapshot or copy.
    return Handles{ActorHandle(actors.at(0).name(), actors.at(0).wallet(), actors.at(0).queue()),
                   ActorHandle(actors.at(1).name(), actors.at(1).wallet(), actors.at(1).queue())};
}

// The volatility and noise are fixed so that a run depends only on the RNG seed; the noise draws
// are what move the simulator's RNG during a run.
ExecutionCostModel naive_model() {
    NaiveSlippageEstimator e;
    e.volatility = VolatilityEstimator::constant(0.1);
    e.noise_sigma = 0.005;
    // The true flag is apply_to_unprotected_only, so bob's protected swaps keep their own limits.
    return ExecutionCostModel(e.clone_box(), std::make_unique<UniswapV3NativeTxTransformer>(true));
}

// Blocks 0 through 9: ten steps and ten observations.
constexpr std::uint64_t kLast = 9;

// Returns the simulator together with the handles from add_actor; callers must submit through
// these handles for requests to reach this simulator.
std::pair<Simulator, Handles> market() {
    register_components();
    // The true argument's meaning lies inside market_builder; the blocks span 0 to kLast.
    SimulatorBuilder b = market_builder(blocks(0, kLast), true);
    b.add_protocol(native_pool("pool"));
    auto alice = b.add_actor(actor("alice", {{"USDC", 1000000.0}, {"WETH", 1000000.0}}, {"alice.all.net_position"}));
    auto bob = b.add_actor(actor("bob", {{"USDC", 1000000.0}, {"WETH", 1000000.0}}));
    // Throws rather than using ASSERT, because gtest's fatal assertions only work in functions
    // returning void.
    if (!alice || !bob) throw std::runtime_error("actors");
    // At 32 gwei, 100000 gas units and 2000 USDC per ETH, each successful request costs 6.4 USDC,
    // as the fee-list test below works out.
    b.set_fee_model(pid("pool"), std::make_unique<GasFeeModel>(GasPriceModel::eip1559(30, 2), sym("USDC"), 100000, 2000));
    b.set_execution_cost(pid("pool"), naive_model());
    // A fixed seed so that separate calls to market() produce identical runs.
    b.with_rng_seed(1234);
    b.set_observe_all_interval(1);
    // The builder is consumed by build; a failure carries its error chain into the exception.
    auto sim = std::move(b).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return {std::move(*sim), Handles{std::move(*alice), std::move(*bob)}};
}

// One observation as text: its block and its values in field order.
std::string observation_text(const kelvara::sim::SingleStepObservables& o) {
    // Sorted by field name so the text is the same whatever order the observables container
    // iterates in.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [field, value] : o.observables) values.emplace_back(field.debug(), value.debug_string());
    std::sort(values.begin(), values.end());
    std::string out = std::to_string(o.block);
    for (const auto& [field, value] : values) out += " " + field + "=" + value;
    return out;
}

// Submits and processes blocks [from, to), one observation each.
std::vector<std::string> run_blocks(Simulator& sim, Handles& h, std::uint64_t from, std::uint64_t to,
                                    bool submit_first = true) {
    // On a failed step the observations collected so far are returned, so the caller's comparison
    // also fails and shows how far the run got.
    std::vector<std::string> out;
    for (std::uint64_t b = from; b < to; ++b) {
        // With submit_first false the first block's requests are not submitted again, because they
        // were queued before the save or copy.
        if (b != from || submit_first) submit(h, b);
        auto step = sim.step();
        if (!step) {
            ADD_FAILURE() << step.error().chain();
            return out;
        }
        // The observation interval is 1, so every step should produce an observation.
        EXPECT_TRUE(step->has_value());
        if (*step) out.push_back(observation_text(**step));
    }
    return out;
}

// Throws instead of asserting, for the same reason as market().
std::string json(const Simulator& sim) {
    auto text = sim.to_json();
    if (!text) throw std::runtime_error(text.error().chain());
    return *text;
}

}  // namespace

// The snapshot is taken after 1, 4 and 9 blocks, so reading back is tried early, in the middle,
// and just before the last block.
TEST(SimulatorResume, ReadBackAfterEveryBlockGoesOnAsTheUninterruptedRun) {
    auto [whole, whole_handles] = market();
    const std::vector<std::string> expected = run_blocks(whole, whole_handles, 0, kLast + 1);
    ASSERT_EQ(expected.size(), kLast + 1);
    // The run exercised what the snapshot must carry: fees paid, the model's draws.
    EXPECT_NE(whole.rng, kelvara::random::Pcg64::from_seed(1234));
    // Bob starts with 10^12 raw USDC (1000000 with 6 decimals); a lower balance shows that fees
    // were paid.
    EXPECT_LT(whole.shared_state.address_book.get_wallet(kBob)->get_balance_of(sym("USDC")).inner(),
              dec("1000000000000"));

    // Each round builds a fresh market, so the rounds share no state with whole or with each
    // other.
    for (std::uint64_t n : {1u, 4u, 9u}) {
        SCOPED_TRACE("saved after " + std::to_string(n) + " blocks");
        auto [first, first_handles] = market();
        std::vector<std::string> observed = run_blocks(first, first_handles, 0, n);
        // These requests are in the queues when the snapshot is written, so the read simulator
        // must bring them back.
        submit(first_handles, n);  // pending at the save
        const std::string saved = json(first);
        auto read = Simulator::from_json(saved);
        ASSERT_TRUE(read) << read.error().message();
        // Writing the read simulator again gives the same text, so nothing is lost or reordered on
        // reading.
        EXPECT_EQ(json(*read), saved);
        Handles read_handles = handles_of(*read);
        // Alice submits exactly one swap per block, so one request is pending in every round.
        EXPECT_EQ(read_handles.alice.pending_tx_count(), 1u);
        // Runs from block n without submitting again; block n's requests come from the snapshot.
        const auto rest = run_blocks(*read, read_handles, n, kLast + 1, false);
        observed.insert(observed.end(), rest.begin(), rest.end());
        EXPECT_EQ(observed, expected);
        // Beyond the observations, the whole final state must equal that of the uninterrupted run.
        EXPECT_EQ(json(*read), json(whole));
    }
}

// Copies after block 3 with block 4's requests queued, then checks that the copy runs
// independently and ends where the original would.
TEST(SimulatorResume, ACopyRunsOnItsOwnAndAsTheOriginalWould) {
    auto [original, handles] = market();
    (void)run_blocks(original, handles, 0, 4);
    submit(handles, 4);
    // The copy is taken while block 4's requests are pending.
    Simulator copy = original.copy();
    const std::string before = json(original);
    EXPECT_EQ(json(copy), before);

    Handles copy_handles = handles_of(copy);
    EXPECT_EQ(copy_handles.alice.pending_tx_count(), 1u);
    const auto copy_run = run_blocks(copy, copy_handles, 4, kLast + 1, false);
    // The JSON of the original is unchanged after the copy ran all its blocks, so the two share no
    // mutable state.
    EXPECT_EQ(json(original), before);  // the copy's run changed nothing of the original
    EXPECT_EQ(handles.alice.pending_tx_count(), 1u);

    // A request through the original's handle reaches the original only.
    handles.alice.submit_tx(pool_request(kAlice, "alice", 9.0, RawSwap{std::nullopt, true, I256(1000), std::nullopt}));
    // The original's queue now holds block 4's alice swap and the extra one.
    EXPECT_EQ(handles.alice.pending_tx_count(), 2u);
    // The copy consumed its own queue while running, and the new request did not reach it.
    EXPECT_EQ(copy_handles.alice.pending_tx_count(), 0u);
    // Fresh handles on the original see the same queue as the old handle.
    EXPECT_EQ(handles_of(original).alice.pending_tx_count(), 2u);

    // Without the extra request the original runs to the copy's end state.
    auto [again, again_handles] = market();
    (void)run_blocks(again, again_handles, 0, 4);
    // A second market rebuilt identically, so its run to the end can stand in for the original's,
    // which now has an extra request.
    submit(again_handles, 4);
    // This copy is never run, so it must stay equal to the first snapshot.
    Simulator second = again.copy();
    // The copy taken at 217 sits beside this run, so the run would expose any state shared between
    // them.
    const auto original_run = run_blocks(again, again_handles, 4, kLast + 1, false);
    EXPECT_EQ(original_run, copy_run);
    EXPECT_EQ(json(again), json(copy));
    // The JSON before was taken from the first market at the same point, and the two markets are
    // built identically.
    EXPECT_EQ(json(second), before);  // and this time the copy stayed as it was
}

// Each model is written, read back and written again; both texts must match, and the first must
// equal the expected form.
TEST(SimulatorResume, ModelsAreWrittenUnderTheirNamesAndReadBack) {
    register_components();
    // The arguments are unusual on purpose: a negative zero and a NaN must survive the round trip.
    NaiveSlippageEstimator naive(SpreadEstimator::proportional(0.25), VolumeImpactEstimator::power_law(1.5, 0.5, 1e6),
                                 VolatilityEstimator::constant(0.2), 0.3, 0.4, -0.0,
                                 std::numeric_limits<double>::quiet_NaN());
    AlmgrenChrisEstimator almgren(SpreadEstimator::none(), VolatilityEstimator::constant(0.05), 0.7, -2.0,
                                  -std::numeric_limits<double>::infinity());
    // A negative deviation is accepted and written as it stands.
    ConstantDeviationEstimator constant(-0.01);
    // A default-built estimator, whose form below pins the defaults.
    const NaiveSlippageEstimator naive_defaults;

    struct Case {
        const kelvara::sim::DeviationEstimator* estimator;
        std::string form;
    };
    // Non-finite doubles are written as the strings "NaN", "inf" and "-inf", while negative zero
    // stays a number, -0.0.
    const std::vector<Case> estimators = {
        {&naive,
         R"({"NaiveSlippageEstimator":{"spread":{"Proportional":{"factor":0.25}},"volume_impact":{"PowerLaw":{"c":1.5,"alpha":0.5,"adv_usd":1000000.0}},"volatility":{"Constant":{"sigma":0.2}},"sigma_weight":0.3,"spread_factor":0.4,"min_deviation":-0.0,"noise_sigma":"NaN"}})"},
        {&naive_defaults,
         R"({"NaiveSlippageEstimator":{"spread":{"Fixed":{"spread_bps":5.0,"bps_per_unit":10000.0}},"volume_impact":"None","volatility":{"Constant":{"sigma":0.0}},"sigma_weight":0.1,"spread_factor":0.5,"min_deviation":0.0001,"noise_sigma":0.001}})"},
        {&almgren,
         R"({"AlmgrenChrisEstimator":{"spread":"None","volatility":{"Constant":{"sigma":0.05}},"eta":0.7,"adv_usd":-2.0,"noise_sigma":"-inf"}})"},
        {&constant, R"({"ConstantDeviationEstimator":{"deviation":-0.01}})"},
    };
    for (const auto& c : estimators) {
        SCOPED_TRACE(c.form);
        // write_registered wraps the model's fields in an object keyed by its registered name,
        // which the registry read uses to pick the type.
        const std::string written = kelvara::record::to_json_string(kelvara::sim::write_registered(*c.estimator));
        EXPECT_EQ(written, c.form);
        // The parsed JSON is dereferenced without a check because the text came from the writer
        // just above.
        auto read = kelvara::sim::estimator_registry().read(*kelvara::record::parse_json(written));
        EXPECT_EQ(kelvara::record::to_json_string(kelvara::sim::write_registered(*read)), written);
    }
    // The read values are the written ones, bit for bit (−0 and NaN included).
    auto naive_read = kelvara::sim::estimator_registry().read(*kelvara::record::parse_json(estimators[0].form));
    // Reads the first case again to inspect its fields, since equal text alone cannot show that
    // -0.0 and NaN came back as values.
    const auto* n = dynamic_cast<const NaiveSlippageEstimator*>(naive_read.get());
    ASSERT_NE(n, nullptr);
    // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(n->min_deviation));
    // NaN compares unequal to itself, so isnan is the only check.
    EXPECT_TRUE(std::isnan(n->noise_sigma));
    EXPECT_EQ(n->spread, naive.spread);
    EXPECT_EQ(n->volume_impact, naive.volume_impact);

    // Both flag values, so that the boolean is not always written as one constant.
    for (bool flag : {true, false}) {
        const UniswapV3NativeTxTransformer t(flag);
        const std::string written = kelvara::record::to_json_string(kelvara::sim::write_registered(t));
        // The flag is written as a JSON boolean under the name apply_to_unprotected_only.
        EXPECT_EQ(written, std::string(R"({"UniswapV3NativeTxTransformer":{"apply_to_unprotected_only":)") +
                               (flag ? "true" : "false") + "}}");
        auto read = kelvara::sim::tx_transformer_registry().read(*kelvara::record::parse_json(written));
        EXPECT_EQ(dynamic_cast<const UniswapV3NativeTxTransformer&>(*read).apply_to_unprotected_only, flag);
    }

    // An infinite ETH price and a negative constant fee must also round-trip.
    const GasFeeModel gas(GasPriceModel::constant(20), sym("WETH"), 21000, std::numeric_limits<double>::infinity());
    const ConstantFeeModel fixed(sym("USDC"), -1.5);
    for (const kelvara::sim::FeeModel* model : std::initializer_list<const kelvara::sim::FeeModel*>{&gas, &fixed}) {
        const std::string written = kelvara::record::to_json_string(kelvara::sim::write_registered(*model));
        auto read = kelvara::sim::fee_model_registry().read(*kelvara::record::parse_json(written));
        EXPECT_EQ(kelvara::record::to_json_string(kelvara::sim::write_registered(*read)), written);
    }
    // The gas price model nests under its own variant name, and the infinite price is written as
    // "inf".
    EXPECT_EQ(kelvara::record::to_json_string(kelvara::sim::write_registered(gas)),
              R"({"GasFeeModel":{"gas_price":{"Constant":{"gwei":20.0}},"fee_token":"WETH","gas_units":21000,"eth_usd_price":"inf"}})");
}

// Each case's fee is worked by hand: gwei × gas units × 10^-9 gives ETH, and that is multiplied by
// the ETH price unless the fee token is ETH or WETH.
TEST(FeeModels, FeeListsOfTheGasAndConstantModels) {
    register_components();
    // A single-block market; only its shared state is needed for fees().
    auto built = std::move(market_builder(blocks(0, 0))).build();
    ASSERT_TRUE(built);
    const kelvara::sim::SharedState& state = built->shared_state;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        GasPriceModel price;
        std::string token;
        std::uint64_t gas_units;
        double eth_usd_price;
        double fee;  // by hand
    };
    // E.g. eip1559(30, 2) is 32 gwei: 32 × 100000 = 3.2e6 gwei = 0.0032 ETH, and × 2000 = 6.4
    // USDC. Lower-case "weth" is treated like any other token: 20 gwei × 100000 = 0.002 ETH, × 3 =
    // 0.006. eip1559(15, 5) also sums to 20 gwei. -10 gwei × 1e9 = -10 ETH, and negative results
    // are kept.
    const std::vector<Case> cases = {
        {"32 gwei in USDC", GasPriceModel::eip1559(30, 2), "USDC", 100000, 2000, 6.4},
        {"32 gwei in ETH", GasPriceModel::eip1559(30, 2), "ETH", 100000, 2000, 0.0032},
        {"WETH ignores the price", GasPriceModel::constant(20), "WETH", 100000, inf, 0.002},
        {"weth is another token", GasPriceModel::constant(20), "weth", 100000, 3, 0.006},
        {"constant and EIP-1559 alike", GasPriceModel::eip1559(15, 5), "weth", 100000, 3, 0.006},
        {"no gas, no fee", GasPriceModel::constant(20), "USDC", 0, 2000, 0.0},
        {"a negative price is kept", GasPriceModel::constant(-10), "ETH", 1000000000, 1, -10.0},
    };
    // Every case expects exactly one fee entry, in the model's own token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GasFeeModel model(c.price, sym(c.token), c.gas_units, c.eth_usd_price);
        // The fee does not depend on the request here; the same ledger request serves every case.
        const auto fees = model.fees(ledger_request("ledger", kAlice, 0.0, 1), state);
        ASSERT_EQ(fees.size(), 1u);
        EXPECT_EQ(fees[0].token, sym(c.token));
        EXPECT_DOUBLE_EQ(fees[0].amount, c.fee);
    }
    // The constant model returns its amount in its token unchanged.
    const ConstantFeeModel constant(sym("USDC"), 1.5);
    const auto fees = constant.fees(ledger_request("ledger", kAlice, 0.0, 1), state);
    ASSERT_EQ(fees.size(), 1u);
    EXPECT_EQ(fees[0].token, sym("USDC"));
    EXPECT_EQ(fees[0].amount, 1.5);
}

// Alice starts with 100 USDC, 100000000 raw; each ledger request deposits nothing, so only fees
// move her balance.
TEST(FeeModels, AConstantFeeIsWithdrawnOnlyAfterASuccess) {
    register_components();
    struct Case {
        double amount;
        std::vector<bool> fails;  // alice's requests of the block
        std::string usdc_after;   // raw units, from 100 USDC; each request deposits its value (0)
    };
    // 1.5 USDC is 1500000 raw: one success leaves 98500000, two successes out of three leave
    // 97000000, and a failed request costs nothing.
    const std::vector<Case> cases = {
        {1.5, {false}, "98500000"},
        {1.5, {true}, "100000000"},
        {1.5, {false, true, false}, "97000000"},
        {-1.5, {false}, "100000000"},  // only amounts above zero are withdrawn
        {0.0, {false}, "100000000"},
    };
    // A fresh simulator for each case, so fees from one case cannot carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fails) + " " + std::to_string(c.amount));
        // blocks(0, 0) is one block, so every request submitted before the run is processed in
        // that block.
        SimulatorBuilder b = market_builder(blocks(0, 0));
        b.add_protocol(std::make_unique<LedgerProtocol>("ledger"));
        auto alice = b.add_actor(actor("alice", {{"USDC", 100}}));
        ASSERT_TRUE(alice);
        b.set_fee_model(pid("ledger"), std::make_unique<ConstantFeeModel>(sym("USDC"), c.amount));
        auto sim = std::move(b).build();
        ASSERT_TRUE(sim);
        // The bool argument makes the ledger request fail; requests keep the order of the case.
        for (bool fail : c.fails) alice->submit_tx(ledger_request("ledger", kAlice, 0.0, 0, fail, "alice"));
        (void)run_to_end(*sim);
        // Compared in raw units, so a fee of 1.5 must come off as exactly 1500000.
        EXPECT_EQ(sim->shared_state.address_book.get_wallet(kAlice)->get_balance_of(sym("USDC")).inner(),
                  dec(c.usdc_after));
    }
}

// A swap of 50000000000 down through bob's liquidity is large enough to pass the 1 % limit.
TEST(ExecutionCostModels, AConstantDeviationLimitsUnprotectedSwapsOnly) {
    register_components();
    // One large swap down at block 1 after bob's liquidity; the model's deviation of 1 % (given
    // negative) bounds it unless it carries a limit of its own and the model leaves those alone.
    const U160 model_limit = sqrt_price_limit_from_deviation(0.01, U160(Q96), true);
    // limited_by_model means the swap must end exactly at the model's limit; otherwise it goes
    // past that limit.
    struct Case {
        std::string name;
        std::optional<U160> own_limit;
        bool unprotected_only;
        bool limited_by_model;
    };
    // A protected swap is bound by the model only when the transformer applies to every swap.
    const std::vector<Case> cases = {
        {"unprotected", std::nullopt, true, true},
        {"protected, unprotected only", U160(MIN_SQRT_RATIO + 1), true, false},
        {"protected, every swap", U160(MIN_SQRT_RATIO + 1), false, true},
    };
    // A fresh simulator per case, with one block of minting and one of swapping.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorBuilder b = market_builder(blocks(0, 1));
        b.add_protocol(native_pool("pool"));
        auto bob = b.add_actor(actor("bob", {{"USDC", 1000000.0}, {"WETH", 1000000.0}}));
        ASSERT_TRUE(bob);
        // The transformer flag selects whether protected swaps are exempt.
        b.set_execution_cost(pid("pool"),
                             ExecutionCostModel(ConstantDeviationEstimator(-0.01).clone_box(),
                                                std::make_unique<UniswapV3NativeTxTransformer>(c.unprotected_only)));
        b.set_observe_all_interval(1);
        auto sim = std::move(b).build();
        ASSERT_TRUE(sim);
        // At block 0 the submissions are only bob's mint, so every request goes through bob's
        // handle and the flag is ignored.
        for (auto& [from_alice, request] : submissions(0)) bob->submit_tx(std::move(request));
        // Block 0 mints the liquidity before the swap is submitted.
        ASSERT_TRUE(sim->step());
        // True is the downward direction, toward MIN_SQRT_RATIO, which is why MIN_SQRT_RATIO + 1
        // is a limit that never binds.
        bob->submit_tx(pool_request(kBob, "bob", 1.0, RawSwap{std::nullopt, true, I256(50000000000LL), c.own_limit}));
        ASSERT_TRUE(sim->step());
        // The pool's live state is read from the shared state, where the step left it.
        const U160 price = sim->shared_state.protocol_states.at(pid("pool")).as<UniswapV3State>()->slot0.sqrt_price_x96;
        // A downward swap that stops at the model's limit lands exactly on it; one left alone goes
        // further, to a lower price.
        if (c.limited_by_model) {
            EXPECT_EQ(price, model_limit);
        } else {
            EXPECT_LT(price, model_limit);
        }
        // The RNG still equals the seed-0 generator, so no draws happened during the swap.
        EXPECT_EQ(sim->rng, kelvara::random::Pcg64::from_seed(0));  // the constant estimator draws nothing
    }
}

// A wallet's holdings map iterates in the order it was filled in: by the run, or (read from a
// snapshot) in token order. The net position adds decimals that round, and names the first token
// without metadata; both come out the same for every filling order and after reading back.
TEST(SimulatorResume, NetPositionIsTheSameWhateverOrderTheHoldingsWereFilledIn) {
    // Each filling order of the holdings runs with and without token metadata, and the result is
    // compared with the simulator read back from JSON.
    register_components();
    // Builds a simulator whose only observable is alice's net position, so the observation text
    // shows just that value.
    auto build = [] {
        // Both tokens are priced at 1 in USDC with an instant process, so the net position is
        // simply the sum of the holdings.
        kelvara::spot::SpotOracleBuilder spot(sym("USDC"));
        for (const char* pair : {"WETH/USDC", "DAI/USDC"}) {
            // The pair texts are fixed, so from_str is dereferenced without a check.
            EXPECT_TRUE(spot.add_custom_process(*kelvara::types::TokenSymbolPair::from_str(pair), {kelvara::spot::Instant{}},
                                                {Decimal::from_i64(1)}));
        }
        // The spot oracle is moved into the shared state; the builder then owns it.
        auto shared = kelvara::sim::SharedStateBuilder::create(std::move(spot));
        if (!shared) throw std::runtime_error(shared.error().message());
        SimulatorBuilder b(blocks(0, 3), std::move(*shared));
        // Alice starts with zero of each token; her holdings are replaced below, while her
        // metadata is kept.
        EXPECT_TRUE(b.add_actor(actor("alice", {{"USDC", 0.0}, {"WETH", 0.0}, {"DAI", 0.0}}, {"alice.all.net_position"})));
        b.set_observe_all_interval(1);
        auto sim = std::move(b).build();
        if (!sim) throw std::runtime_error(sim.error().chain());
        return std::move(*sim);
    };
    // Raw units: 100 USDC (6 decimals), 5e-27 WETH and DAI (18 decimals). 100 + 5e-27 rounds to
    // 100, 5e-27 + 5e-27 + 100 does not.
    const std::pair<const char*, const char*> holdings[] = {
        {"USDC", "100000000"}, {"WETH", "0.000000005"}, {"DAI", "0.000000005"}};
    // Starting sorted lets next_permutation visit all six orders before it returns false.
    std::vector<std::size_t> order = {0, 1, 2};
    // Holds the first order's text; every later order must produce the same.
    std::optional<std::string> first_seen;
    do {
        for (bool without_metadata : {false, true}) {
            SCOPED_TRACE(std::string(holdings[order[0]].first) + "," + holdings[order[1]].first + "," +
                         holdings[order[2]].first + (without_metadata ? " without metadata" : ""));
            Simulator built = build();
            auto& wallet = built.shared_state.address_book.wallets.at(kAlice);
            // Clearing first makes the map's filling order exactly the permutation.
            wallet.holdings.clear();
            // The raw texts are fixed and valid, so from_text is dereferenced without a check.
            for (std::size_t i : order) {
                wallet.holdings.insert_or_assign(sym(holdings[i].first),
                                                 *kelvara::sim::UnscaledAmount::from_text(holdings[i].second));
            }
            // Removes USDC's and DAI's metadata; only WETH keeps it.
            if (without_metadata) {
                wallet.tokens_metadata.erase(sym("USDC"));
                wallet.tokens_metadata.erase(sym("DAI"));
            }
            // The snapshot is taken before stepping, so both simulators face the same state.
            auto read = Simulator::from_json(json(built));
            ASSERT_TRUE(read) << read.error().message();
            // Both step the same block, once from the holdings as filled and once from the
            // holdings as read.
            auto from_run = built.step();
            auto from_read = read->step();
            // Without metadata the step must fail the same way in both, whatever the filling
            // order.
            if (without_metadata) {
                ASSERT_FALSE(from_run);
                ASSERT_FALSE(from_read);
                EXPECT_EQ(from_run.error().chain(), from_read.error().chain());
                // DAI is named in every filling order, even when USDC was filled first, so the
                // choice of token does not follow the filling order.
                EXPECT_NE(from_run.error().chain().find("Token DAI metadata not initialized in actor alice"),
                          std::string::npos)
                    << from_run.error().chain();
                continue;
            }
            // Prints the error chain only on failure, because error() may only be read when there
            // is no value.
            ASSERT_TRUE(from_run && *from_run) << (from_run ? "" : from_run.error().chain());
            ASSERT_TRUE(from_read && *from_read) << (from_read ? "" : from_read.error().chain());
            const std::string text = observation_text(**from_run);
            EXPECT_EQ(text, observation_text(**from_read));
            // first_seen spans all permutations, so the six orders must agree with each other and
            // not only with their own read-back copy.
            if (!first_seen) first_seen = text;
            EXPECT_EQ(text, *first_seen);
        }
    } while (std::next_permutation(order.begin(), order.end()));
}
