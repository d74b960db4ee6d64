// Pools copied from chain data, through a market-data side installed for the test: the block read,
// the assembled pool, the errors and the replay generator that comes with a backtest pool.
#include <gtest/gtest.h>

#include "factory_support.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "record/read.hpp"

using namespace factory_test;
using kelvara::DynError;

namespace {

// Carries no data of its own; the tests only need a non-null client, because the factory refuses
// to copy a pool without one and the installed source checks only that the client is not null.
class Context final : public kelvara::sim::MarketDataContext {};

// Generator that proposes nothing: next returns an empty batch with a default-built next block, so
// a backtest pool's replay can be built and counted without further chain reads. Only its id
// differs between instances.
class NoGenerator final : public kelvara::sim::TxGenerator {
public:
    explicit NoGenerator(std::string id) : id_(std::move(id)) {}
    // A clone copies the id, so a cloned generator keeps the name it was built with.
    std::unique_ptr<kelvara::sim::TxGenerator> clone_box() const override { return std::make_unique<NoGenerator>(*this); }
    std::string debug_text() const override { return "NoGenerator"; }
    kelvara::record::Value to_value() const override { return {}; }
    std::string_view registered_name() const override { return "NoGenerator"; }
    const SharedText& id() const override { return id_; }
    std::expected<kelvara::sim::WithNextBlock<std::vector<kelvara::sim::TxRequest>>, kelvara::sim::SimulatorError> next(
        kelvara::sim::SimulationClock, kelvara::sim::SharedState&, std::span<const kelvara::sim::TxRequest>,
        const kelvara::sim::ObserverOutputs&) override {
        return kelvara::sim::WithNextBlock<std::vector<kelvara::sim::TxRequest>>{};
    }

private:
    SharedText id_;
};

// Pool source whose answers each test sets. Every load records the block it was asked for and
// returns either the configured data or the configured failure. Every replay request records the
// protocol name and returns a NoGenerator.
class FakeChain final : public HistoricalPoolSource {
public:
    ChainPoolData data;
    std::optional<std::string> failure;
    // Mutable because both overrides are const yet must record every call for the tests to read
    // back.
    mutable std::vector<std::uint64_t> blocks_read;
    mutable std::vector<std::string> replays;

    std::expected<ChainPoolData, DynError> load_pool_data(const std::shared_ptr<kelvara::sim::MarketDataContext>& client,
                                                          const EthAddr&, std::uint64_t block) const override {
        // The no-client case in ErrorsOfTheCopy must fail inside the factory before reaching here;
        // a null client arriving at this point fails the test.
        EXPECT_NE(client, nullptr);
        blocks_read.push_back(block);
        // The block is recorded before the failure is checked, so a failing read still shows up in
        // blocks_read.
        if (failure) return std::unexpected(DynError(*failure));
        return data;
    }
    std::expected<std::unique_ptr<kelvara::sim::TxGenerator>, DynError> replay_generator(
        const kelvara::types::IdentifierOrAddr& protocol, const EthAddr&, const kelvara::sim::SimulationTime&,
        const kelvara::runtime::StateRuntime&, const std::shared_ptr<kelvara::sim::MarketDataContext>&) const override {
        replays.push_back(protocol.str());
        // The id is "backtest_" followed by the pool name, which BacktestPoolsComeWithTheirReplay
        // reads back as "backtest_h2".
        return std::make_unique<NoGenerator>("backtest_" + protocol.str());
    }
};

// Fills the source with a USDC/WETH pool at fee tier 3000 and spacing 60, then installs it
// globally while the object lives. The destructor installs null, so one test's source does not
// carry over into the next.
struct Installed {
    std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
    Installed() {
        chain->data.token0_symbol = "USDC";
        chain->data.token1_symbol = "WETH";
        chain->data.token0_decimals = 6;
        chain->data.token1_decimals = 18;
        chain->data.fee_tier = 3000;
        chain->data.tick_spacing = 60;
        // The price is exactly the one at tick -200000, so the built pool's slot0.tick reads back
        // as -200000.
        chain->data.sqrt_price_x96 = *get_sqrt_ratio_at_tick(-200000);
        chain->data.liquidity = 100;
        // Three initialized ticks, each a multiple of the spacing 60 around the current tick;
        // ErrorsOfTheCopy adds one that is off the spacing to make the build fail.
        chain->data.ticks = {{-200040, 100, 100}, {-199980, 0, 0}, {-199920, 100, -100}};
        install_historical_pool_source(chain);
    }
    ~Installed() { install_historical_pool_source(nullptr); }
};

// Fixed pool address; the fake source never reads it.
const EthAddr kPool = *EthAddr::from_hex("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640");

// The whole error chain, so tests compare complete messages.
std::string text_of(const DynError& e) { return e.chain(); }

}  // namespace

// The copy reads the block before the start, clamped at zero: start 1000 reads block 999, start 1
// reads block 0, and start 0 also reads block 0 instead of underflowing.
TEST(HistoricalPools, CopiedPoolStartsFromTheChainAtTheBlockBeforeTheStart) {
    Installed installed;
    for (std::uint64_t start : {0ULL, 1ULL, 1000ULL}) {
        Market market("A", "B", "1", start);
        // A fresh client on every iteration; without one the copy fails with "Tarvix client is
        // unavailable".
        market.builder.tarvix_client = std::make_shared<Context>();
        auto pool = from_data_service(pid("copy"), kPool, market.time, market.builder);
        ASSERT_TRUE(pool) << text_of(pool.error());
        EXPECT_EQ(installed.chain->blocks_read.back(), start == 0 ? 0 : start - 1);
        const UniswapV3State& s = pool->initial;
        // A copied pool takes its ticks and liquidity from the chain data but no positions.
        EXPECT_TRUE(s.positions.map.empty());
        EXPECT_EQ(s.liquidity, 100);
        EXPECT_EQ(s.slot0.tick, -200000);
        EXPECT_EQ(s.ticks.map.size(), 3u);
        EXPECT_EQ(s.fee_growth_global_x128.token0, U256(0U));
        // With spacing 60, ⌊887272 / 60⌋ = 14787, so 2 × 14787 + 1 = 29575 usable ticks share the
        // uint128 liquidity limit.
        EXPECT_EQ(pool->max_liquidity_per_tick, U128_MAX / 29575);  // 2 × ⌊887272 / 60⌋ + 1 ticks
        EXPECT_EQ(pool->fee, 3000u);
    }
}

TEST(HistoricalPools, ErrorsOfTheCopy) {
    Installed installed;
    Market market("A", "B", "1", 10);
    // Each call installs its own source with one change applied and removes it again on return, so
    // no case sees another case's change. The call returns "ok" or the full error chain.
    auto error_with = [&](auto change, bool client = true) {
        Installed fresh;
        change(*fresh.chain);
        market.builder.tarvix_client = client ? std::make_shared<Context>() : nullptr;
        auto pool = from_data_service(pid("copy"), kPool, market.time, market.builder);
        return pool ? std::string("ok") : text_of(pool.error());
    };
    // Without a client the build stops before any chain read takes place.
    EXPECT_EQ(error_with([](FakeChain&) {}, false), "Tarvix client is unavailable");
    // A failure from the source comes back unchanged as the error text.
    EXPECT_EQ(error_with([](FakeChain& c) { c.failure = "Block not found: 9"; }), "Block not found: 9");
    EXPECT_EQ(error_with([](FakeChain& c) { c.data.token1_symbol.reset(); }), "Protocol copy info has no token1 symbol");
    EXPECT_EQ(error_with([](FakeChain& c) { c.data.token0_symbol.reset(); }), "Protocol copy info has no token0 symbol");
    // 1 << 24 = 16777216 does not fit the integer type the build converts the fee into, so the
    // conversion's own message comes back.
    EXPECT_EQ(error_with([](FakeChain& c) { c.data.fee_tier = 1U << 24; }), "out of range integral type conversion attempted");
    // -199950 / 60 = -3332.5 is not whole, so this tick is off the spacing and the build refuses
    // it; only the failure is checked, not its text.
    EXPECT_NE(error_with([](FakeChain& c) { c.data.ticks.push_back({-199950, 5, 5}); }), "ok");  // off the spacing
    // The unchanged data still builds, so each failure above comes from its single change alone.
    EXPECT_EQ(error_with([](FakeChain&) {}), "ok");
}

TEST(HistoricalPools, BacktestPoolsComeWithTheirReplay) {
    Installed installed;
    Market market("A", "B", "1", 10);
    market.builder.tarvix_client = std::make_shared<Context>();
    // Both pools share one address but have different names; replay generators are requested and
    // named per pool name.
    const auto backtest = *kelvara::record::read_json<SimulationOrBacktest>(
        R"({"pools": [{"pool_name": "h1", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"},
                      {"pool_name": "h2", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]})");
    auto built = UniswapV3NativeFactory::build_from_config(market.time, market.builder, backtest);
    ASSERT_TRUE(built) << text_of(built.error());
    ASSERT_EQ(built->protocols.size(), 2u);
    ASSERT_EQ(built->generators.size(), 2u);
    // The second generator carries h2's name, so generators follow the order of the pools list.
    EXPECT_EQ(built->generators[1]->id().view(), "backtest_h2");
    // A simulation section's historical pools come without replay.
    const auto simulation = *kelvara::record::read_json<SimulationOrBacktest>(
        R"({"initial_state": {"historical_state": {"pools": [{"pool_name": "h3", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]}}})");
    auto sim_built = UniswapV3NativeFactory::build_from_config(market.time, market.builder, simulation);
    ASSERT_TRUE(sim_built) << text_of(sim_built.error());
    EXPECT_EQ(sim_built->protocols.size(), 1u);
    EXPECT_TRUE(sim_built->generators.empty());
    // Only the backtest pools h1 and h2 asked the source for a replay; h3 from the simulation
    // section never did.
    EXPECT_EQ(installed.chain->replays, (std::vector<std::string>{"h1", "h2"}));
    // One historical pool through build: with its replay.
    const auto one = *kelvara::record::read_json<InitialState>(R"({"Historical": {"address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}})");
    auto single = UniswapV3NativeFactory::build(pid("solo"), market.time, market.builder, one);
    ASSERT_TRUE(single) << text_of(single.error());
    // A single Historical initial state built directly gets its replay generator, like a backtest
    // pool.
    EXPECT_EQ(single->generators.size(), 1u);
}
