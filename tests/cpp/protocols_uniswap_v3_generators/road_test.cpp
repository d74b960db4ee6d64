// The arbitrager in running simulations: read from a snapshot into a built simulation (its only
// public road), with and without an actor; and over a geometric Brownian motion, where a
// full-range position loses σ²/8 of its value per year against rebalancing.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>


#include "arb_support.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/json.hpp"
#include "simulator/shared_state/execution.hpp"

using namespace arb_test;

namespace {

const std::string kArbitrager =
    R"({"UniswapV3Arbitrager":{"id":"arb","pools":[{"address":"0x0000000000000000000000000000000000000001",)"
    R"("fee_tier":3000,"token0":"WETH","token1":"USDC","decimals0":18,"decimals1":18}],"interval":1}})";

// Appends `item` to the list under `key` in a snapshot's text (the value tree would write the
// snapshot's 128-bit integers as floats): the list ends at its matching bracket outside strings.
void append_to_list(std::string& doc, std::string_view list_key, const std::string& item) {
    std::string key = "\"";
    key.append(list_key).append("\":[");
    std::size_t at = doc.find(key);
    if (at == std::string::npos) throw std::runtime_error("no generators");
    at += key.size();
    const bool empty = doc[at] == ']';
    int depth = 1;
    bool in_string = false;
    std::size_t i = at;
    for (; depth > 0; ++i) {
        const char ch = doc[i];
        if (in_string) {
            if (ch == '\\') ++i;
            else if (ch == '"') in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    doc.insert(i - 1, (empty ? "" : ",") + item);
}

// The simulation written, the arbitrager added to its generators (and `queued` to its queue),
// and read back.
Simulator through_snapshot(const Simulator& built, const std::vector<std::string>& queued = {}) {
    auto text = built.to_json();
    if (!text) throw std::runtime_error(text.error().chain());
    std::string doc = *text;
    append_to_list(doc, "generators", kArbitrager);
    for (const std::string& request : queued) append_to_list(doc, "tx", request);
    auto read = Simulator::from_json(doc);
    if (!read) throw std::runtime_error(read.error().message());
    return std::move(*read);
}

double oracle_price(const Simulator& sim, std::uint64_t block) {
    return *sim.shared_state.spot_oracle.get_spot(sym("WETH"), sym("USDC"), sim.time.spot_view(),
                                                  kelvara::types::BlockNumber{block});
}

}  // namespace

TEST(ArbitragerRoad, ReadFromASnapshotItTradesFromItsFirstBlock) {
    LogCapture::start();
    // The pool starts near 1000 USDC per WETH; the market is at 2000.
    const PoolSpec pool{3000, 18, 18, 69082, U128{1000000} * 1000000000000000000ULL};
    Simulator sim = through_snapshot(build(market_builder(MarketSpec{{pool}, true, 10})));
    ASSERT_EQ(sim.generators.size(), 2u);
    EXPECT_NEAR(pool_price(pool_state(sim, pool), pool), 1000.0, 1.0);
    for (std::uint64_t b = 0; b < 3; ++b) {
        auto step = sim.step();
        ASSERT_TRUE(step) << step.error().chain();
        // Pushed to the market price less the fee the pool keeps of the input: inside the fee band.
        EXPECT_NEAR(pool_price(pool_state(sim, pool), pool) / 2000.0, 1.0, 0.003) << b;
    }
    // Every swap went through: none was refused for acting without a wallet.
    EXPECT_EQ(LogCapture::count("cannot act for"), 0u);
    EXPECT_EQ(LogCapture::count("no value of"), 0u);
}

TEST(ArbitragerRoad, WithoutAnActorItMakesNoRequestAndWarnsOnce) {
    LogCapture::start();
    const PoolSpec pool{3000, 18, 18, 69082, U128{1000000} * 1000000000000000000ULL};
    Simulator sim = through_snapshot(build(market_builder(MarketSpec{{pool}, false, 10})));
    const auto start = pool_state(sim, pool).slot0.sqrt_price_x96;
    for (std::uint64_t b = 0; b < 4; ++b) ASSERT_TRUE(sim.step());
    EXPECT_EQ(pool_state(sim, pool).slot0.sqrt_price_x96, start);
    EXPECT_EQ(LogCapture::count("WARN"), 1u);
    EXPECT_EQ(LogCapture::count("Arbitrager arb: no value of common.market_spot:{pair=\"WETH/USDC\"} for pool "
                                "univ3_WETH_USDC_3000"),
              1u);
}

TEST(ArbitragerRoad, QueuedRequestsInASnapshotAreItsOwnOnlyInItsOwnForm) {
    LogCapture::start();
    const PoolSpec pool{3000, 18, 18, 76012, U128{1000000} * 1000000000000000000ULL};
    const Simulator built = build(market_builder(MarketSpec{{pool}, true, 10}));
    const EthAddr lp = *built.shared_state.address_book.actor_address(Identifier::known("lp"));
    auto request_text = [&](std::optional<EthAddr> from) {
        const kelvara::sim::TxRequest r(pid(pool.id()), SharedText("Arb"), arbitrager_sender(), 2.0,
                                        std::make_unique<RawActionPayload>(
                                            RawSwap{from, true, I256(1000000000000000000LL), std::nullopt}));
        return kelvara::record::to_json_string(r.to_value());
    };
    struct Case {
        std::optional<EthAddr> from;
        bool executes;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{lp, false}}) {
        LogCapture::lines().clear();
        Simulator sim = through_snapshot(built, {request_text(c.from)});
        ASSERT_EQ(sim.mem_pool.tx.size(), 1u);
        EXPECT_EQ(sim.mem_pool.tx[0].system_origin, c.executes);
        const auto start = pool_state(sim, pool).slot0.sqrt_price_x96;
        const auto weth = sim.shared_state.address_book.get_wallet(lp)->holdings.at(sym("WETH")).inner();
        ASSERT_TRUE(sim.step());
        // A request acting for lp is not the arbitrager's: it fails and lp keeps its tokens.
        EXPECT_EQ(pool_state(sim, pool).slot0.sqrt_price_x96 != start, c.executes);
        EXPECT_EQ(LogCapture::count("cannot act for") != 0, !c.executes);
        EXPECT_EQ(sim.shared_state.address_book.get_wallet(lp)->holdings.at(sym("WETH")).inner(), weth);
    }
}

namespace {

struct LvrRun {
    double per_block_loss_rate;  // Σ loss / (pool value × years)
    double position_lvr_rate;    // the position's loss_versus_rebalancing over Σ value × years
    double max_fee_excess;       // the largest |pool / oracle − 1| beyond the fee band
    double max_over_bound;       // the largest such excess over `landing_bound` at that block's price
};

// How far from the market price (relative) the arbitrager may leave the pool at `price` whole
// token1 per token0. The swap's amount is truncated to whole raw units of its input token (less
// than one unit lost), and the pool rounds up the input it needs to reach the limit (less than one
// more): the pool may stop two raw units short. At raw liquidity L and raw price P, one unit of
// token 0 moves 1/√P by 1/L and one unit of token 1 moves √P by 1/L: a relative price change of
// 2√P / L or 2 / (L√P). The limit itself, ⌊√P · 2^96⌋, is exact to 2^-96 (nothing at these
// prices), and the prices compared are floats: 10^-14 covers their few units of 2^-53.
double landing_bound(double price, std::uint8_t decimals0, std::uint8_t decimals1) {
    const double raw_price = price * std::pow(10.0, int{decimals1} - int{decimals0});
    const double raw_l = 1e6 * std::pow(10.0, (decimals0 + decimals1) / 2);
    return 2.0 * 2.0 * std::max(std::sqrt(raw_price), 1.0 / std::sqrt(raw_price)) / raw_l + 1e-14;
}

// The start tick of a pool at `price` whole token1 per token0: the tick holding the raw price.
int tick_of(double price, std::uint8_t decimals0, std::uint8_t decimals1) {
    return static_cast<int>(std::floor(std::log(price * std::pow(10.0, int{decimals1} - int{decimals0})) /
                                       std::log(1.0001)));
}

// The liquidity of 10^6 in whole-token units as the pool counts it: 10^6 · 10^((d0 + d1) / 2).
U128 raw_liquidity(std::uint8_t decimals0, std::uint8_t decimals1) {
    U128 out = 1000000;
    for (int i = 0; i < (decimals0 + decimals1) / 2; ++i) out *= 10;
    return out;
}

// Blocks 0 … n − 1 of a GBM market from 2000 with a pool of `fee` at the same price; lp mints a
// full-range position of 10^6 whole-token liquidity before the first block and the arbitrager runs
// at every block.
LvrRun lvr_run(std::uint32_t fee, std::uint8_t decimals0, std::uint8_t decimals1, std::uint64_t seed, double vol,
               std::uint64_t n) {
    const PoolSpec pool{fee, decimals0, decimals1, tick_of(2000.0, decimals0, decimals1), 0};
    kelvara::sim::SimulatorBuilder builder = market_builder(
        MarketSpec{{pool}, true, n - 1, std::pow(1.0001, tick_of(2000.0, 18, 18)), seed, vol});
    builder.add_generator(std::make_unique<UniswapV3Arbitrager>(Identifier::known("arb"),
                                                                std::vector<UniswapV3Pool>{pool.record()}, 1));
    Simulator sim = build(std::move(builder));

    const EthAddr lp = *sim.shared_state.address_book.actor_address(Identifier::known("lp"));
    kelvara::sim::TxRequest mint(pid(pool.id()), SharedText("lp"), lp, 0.0,
                                 std::make_unique<RawActionPayload>(RawMint{std::nullopt, {-887220, 887220},
                                                                            raw_liquidity(decimals0, decimals1),
                                                                            SharedText("full")}));
    auto minted = kelvara::sim::execute_tx_request(sim.shared_state, std::move(mint), SimulationClock(sim.time, 0), lp,
                                                   pid(pool.id()));
    if (!minted) throw std::runtime_error(minted.error().chain());

    const double l = 1e6;
    const double fee_fraction = fee / 1e6;
    double loss_over_value = 0.0;
    double value_years = 0.0;
    double max_excess = 0.0;
    double max_over_bound = 0.0;
    double before = pool_price(pool_state(sim, pool), pool);
    for (std::uint64_t b = 0; b < n; ++b) {
        auto step = sim.step();
        if (!step) throw std::runtime_error(step.error().chain());
        const double after = pool_price(pool_state(sim, pool), pool);
        const double dt = static_cast<double>(sim.time.time_at(b + 1).unix_seconds() -
                                              sim.time.time_at(b).unix_seconds()) /
                          31536000.0;
        const double x0 = l / std::sqrt(before), y0 = l * std::sqrt(before);
        const double x1 = l / std::sqrt(after), y1 = l * std::sqrt(after);
        const double value = 2.0 * l * std::sqrt(before);
        loss_over_value += ((x0 - x1) * after + (y0 - y1)) / value;
        value_years += value * dt;
        const double ratio = after / oracle_price(sim, b);
        const double excess = std::abs(ratio - 1.0) - fee_fraction;
        max_excess = std::max(max_excess, excess);
        max_over_bound = std::max(max_over_bound, excess / landing_bound(oracle_price(sim, b), decimals0, decimals1));
        before = after;
    }
    const double years = static_cast<double>(n) * 12.0 / 31536000.0;

    auto field = sim.shared_state.registry.registry.parse_field("lp." + pool.id() + ".loss_versus_rebalancing");
    if (!field) throw std::runtime_error(field.error().chain());
    kelvara::sim::FieldSet wanted{*field};
    const auto* protocol = sim.shared_state.protocols.at(pid(pool.id()))->as_observable();
    auto observed = protocol->observe(&wanted, SimulationClock(sim.time, n - 1),
                                      kelvara::sim::SharedStateRef(sim.shared_state));
    if (!observed) throw std::runtime_error(observed.error().chain());
    const double lvr = observed->at(*field).to_f64();
    return LvrRun{loss_over_value / years, lvr / value_years, max_excess, max_over_bound};
}

}  // namespace

TEST(ArbitragerRoad, FullRangeLossVersusRebalancingIsSigmaSquaredOverEight) {
    constexpr std::uint64_t kBlocks = 20000;
    struct Case {
        std::uint64_t seed;
        double vol;
        std::uint8_t decimals0, decimals1;
    };
    for (const Case& c : {Case{7, 0.6, 18, 18}, Case{42, 1.2, 18, 18}, Case{7, 0.6, 6, 18}, Case{42, 1.2, 6, 18},
                          Case{7, 0.6, 18, 6}, Case{42, 1.2, 18, 6}}) {
        SCOPED_TRACE("vol " + std::to_string(c.vol) + ", decimals " + std::to_string(c.decimals0) + "/" +
                     std::to_string(c.decimals1));
        const double expected = c.vol * c.vol / 8.0;
        const LvrRun free = lvr_run(0, c.decimals0, c.decimals1, c.seed, c.vol, kBlocks);
        // The pool sits on the market price after every block, to the raw units of `landing_bound`.
        EXPECT_LE(free.max_over_bound, 1.0) << free.max_fee_excess;
        EXPECT_NEAR(free.per_block_loss_rate / expected, 1.0, 0.15);
        EXPECT_NEAR(free.position_lvr_rate / expected, 1.0, 0.15);
        const LvrRun fee = lvr_run(3000, c.decimals0, c.decimals1, c.seed, c.vol, kBlocks);
        EXPECT_LE(fee.max_over_bound, 1.0) << fee.max_fee_excess;  // within [1 − fee, 1 + fee]
        EXPECT_LT(fee.per_block_loss_rate, free.per_block_loss_rate);
        std::printf("vol %.2f, decimals %d/%d: sigma^2/8 %.5f, fee 0: loss %.5f, position lvr %.5f, off the market "
                    "%.3g (%.2f of the bound); fee 0.3%%: loss %.5f\n",
                    c.vol, c.decimals0, c.decimals1, expected, free.per_block_loss_rate, free.position_lvr_rate,
                    free.max_fee_excess, free.max_over_bound, fee.per_block_loss_rate);
    }
}
