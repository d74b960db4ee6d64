// Pricing and stepping of a built oracle, and the texts of the subsystem's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "simulator/spot/builder.hpp"

using namespace kelvara::spot;
using kelvara::decimal::Decimal;
using kelvara::types::BlockNumber;
using spot_test::ChainTime;
using spot_test::pair;
using spot_test::sym;

namespace {

// Builds a custom oracle with a single timestamp at second 0 and a single value. The tests here
// then price its pair at that value for whichever block they ask about. The dereference takes for
// granted that create succeeds with one timestamp and one value.
CustomSpotOracle constant(std::string_view p, double value) {
    return *CustomSpotOracle::create(pair(p), {spot_test::at_seconds(0)}, {Decimal::from_f64(value)});
}

// Hands the processes to the builder and consumes the builder through the rvalue build. The
// expectation reports the builder's error text in the test output, so a failed configuration shows
// why it failed.
SpotOracle build(std::string_view numeraire, std::vector<SpotProcess> processes) {
    SpotOracleBuilder b(sym(numeraire));
    b.with_config(std::move(processes));
    auto oracle = std::move(b).build();
    EXPECT_TRUE(oracle) << oracle.error().message();
    return std::move(*oracle);
}

// Flattens a price or an error into one string so a table can hold both outcomes. std::to_string
// prints six decimals, so 2.0 becomes "2.000000", while a failure gives its message text
// unchanged.
std::string spot_or_error(const SpotOracle& o, std::string_view base, std::string_view quote, std::uint64_t block = 0) {
    auto v = o.get_spot(sym(base), sym(quote), ChainTime(0), BlockNumber{block});
    if (!v) return v.error().message();
    return std::to_string(*v);
}

}  // namespace

// Each case's kind must equal its index in the table, so the table follows the order of
// SpotValidationError::Kind. A new kind has to go in at its enumerator's position or every later
// case fails.
TEST(SpotOracle, ErrorTexts) {
    using E = SpotValidationError;
    // One report entry at path tokens[0]; its rendered message ends in a newline, which both
    // expected texts keep.
    kelvara::types::ValidationReport report;
    report.add({std::string("tokens"), std::size_t{0}}, "does not match pattern /^[^/]+$/");
    // The address is parsed from mixed-case hex, and the expected texts show that it prints in
    // lowercase.
    const auto asset = kelvara::types::Asset{*kelvara::types::EthAddr::from_hex("0x88E6A0c2dDD26FEEb64F039a2c41296FcB3f5640")};
    // Debug text of the pair A/B, shared by the two cases whose debug output embeds a pair.
    const std::string ab = "TokenSymbolPair { base: TokenSymbol(SharedText(\"A\")), quote: TokenSymbol(SharedText(\"B\")) }";
    struct Case {
        E error;
        E::Kind kind;
        std::string message;
        std::string debug;
    };
    const std::vector<Case> cases{
        {E::validation_error(report), E::Kind::ValidationError,
         "Validation error: tokens[0]: does not match pattern /^[^/]+$/\n",
         "ValidationError(tokens[0]: does not match pattern /^[^/]+$/\n)"},
        {E::missing_mandatory_token(sym("ETH")), E::Kind::MissingMandatoryToken, "Missing mandatory token ETH",
         "MissingMandatoryToken(TokenSymbol(SharedText(\"ETH\")))"},
        {E::missing_asset(asset), E::Kind::MissingAsset,
         "Pool info missing token symbol: Asset { address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }",
         "MissingAsset(Asset { address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 })"},
        {E::missing_token_symbol(sym("WETH")), E::Kind::MissingTokenSymbol,
         "Pool info missing token symbol: WETH", "MissingTokenSymbol(TokenSymbol(SharedText(\"WETH\")))"},
        {E::duplicate_processes({pair("A/B")}), E::Kind::DuplicateProcesses, "Duplicate processes: A/B",
         "DuplicateProcesses([" + ab + "])"},
        {E::bad_graph(), E::Kind::BadGraph, "Spot Oracle pairs do not form a single acyclic graph", "BadGraph"},
        {E::decode_token_error(), E::Kind::DecodeTokenError, "failed to convert &str into the expected type", "DecodeTokenError"},
        {E::missing_end_timestamp(), E::Kind::MissingEndTimestamp, "Missing end timestamp", "MissingEndTimestamp"},
        {E::process_misconfigured("vol"), E::Kind::ProcessMisConfigured, "Process misconfigured vol", "ProcessMisConfigured(\"vol\")"},
        {E::spot_oracle_misconfigured("x"), E::Kind::SpotOracleMisConfigured, "SpotOracle misconfigured x",
         "SpotOracleMisConfigured(\"x\")"},
        {E::no_data_source(pair("A/B")), E::Kind::NoDataSourceForThisPair, "No data source found for pair A/B",
         "NoDataSourceForThisPair(" + ab + ")"},
        {E::timestamp_lengths(3, 2), E::Kind::TimestampLengthsNotEqualPathsLength,
         "Timestamps length (3) and path length (2) do not match", "TimestampLengthsNotEqualPathsLength(3, 2)"},
        {E::timestamp_out_of_bounds(), E::Kind::TimestampOutOfBounds, "Timestamp out of bounds for interpolation",
         "TimestampOutOfBounds"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Wrapping any validation error in SpotError gives kind Spot and prefixes its message with
        // "Spot error: ".
        const SpotError wrapped(c.error);
        EXPECT_EQ(wrapped.kind(), SpotError::Kind::Spot);
        EXPECT_EQ(wrapped.message(), "Spot error: " + c.message);
    }
    EXPECT_EQ(SpotError::generic("runtime down").message(), "Generic error: runtime down");
}

TEST(SpotOracle, PricingRules) {
    const SpotOracle ab = build("B", {constant("A/B", 2.0)});
    const SpotOracle abc = build("B", {constant("A/B", 2.0), constant("C/B", 4.0)});
    // A/B has no timestamps and no values, so any pricing that reaches it fails with
    // TimestampOutOfBounds. C/B is still well formed.
    const SpotOracle empty_path =
        build("B", {*CustomSpotOracle::create(pair("A/B"), {}, {}), constant("C/B", 4.0)});
    struct Case {
        const SpotOracle* oracle;
        std::string_view base, quote;
        std::string expected;
    };
    // B/A inverts A/B, giving 1/2 = 0.5, and A/C goes through the numeraire, giving 2 / 4 = 0.5.
    // The same token on both sides prices at 1 even when no process knows it, while an unknown
    // quote gives NoDataSourceForThisPair.
    const Case cases[] = {
        {&ab, "A", "B", "2.000000"},
        {&ab, "B", "A", "0.500000"},
        {&ab, "Z", "Z", "1.000000"},  // a token that no process names
        {&ab, "A", "Z", "Spot error: No data source found for pair A/Z"},
        {&abc, "A", "C", "0.500000"},  // A → B → C: 2 × 1/4
        {&abc, "C", "A", "2.000000"},
        // A pair whose own process fails gives that process's error, either way round; so does a
        // step of a path that fails.
        {&empty_path, "A", "B", "Spot error: Timestamp out of bounds for interpolation"},
        {&empty_path, "B", "A", "Spot error: Timestamp out of bounds for interpolation"},
        {&empty_path, "A", "C", "Spot error: Timestamp out of bounds for interpolation"},
    };
    // On a mismatch the case's base and quote are streamed into the failure message.
    for (const auto& c : cases) EXPECT_EQ(spot_or_error(*c.oracle, c.base, c.quote), c.expected) << c.base << "/" << c.quote;

    // The numeraire conversion.
    EXPECT_EQ(*get_spot_for_metrics(abc, sym("C"), ChainTime(0), BlockNumber{0}), 4.0);
    // The numeraire priced in itself gives 1.0, while C in numeraire B gives 4.0, the C/B value.
    EXPECT_EQ(*get_spot_for_metrics(abc, sym("B"), ChainTime(0), BlockNumber{0}), 1.0);

    // An oracle holding a path in one direction only walks it backwards for the other; a path of
    // fewer than two tokens prices at 1.0.
    SpotOracle::ProcessMap processes;
    // The maps are filled by hand and passed to the constructor, which bypasses the builder and
    // its graph checks.
    processes.emplace(pair("A/B"), SpotProcess(constant("A/B", 2.0)));
    processes.emplace(pair("B/C"), SpotProcess(constant("B/C", 3.0)));
    SpotOracle::PathMap paths;
    // Only A/C is stored, going through B. Nothing is stored for C/A.
    paths.emplace(pair("A/C"), std::vector{sym("A"), sym("B"), sym("C")});
    // A path made of one token, used to show the fewer-than-two-tokens rule.
    paths.emplace(pair("A/D"), std::vector{sym("A")});
    const SpotOracle one_way(sym("A"), ExecutionMode::Backtest, {sym("A"), sym("B"), sym("C")}, std::move(processes), std::move(paths));
    // The walk along A→B→C multiplies the step rates: 2 × 3 = 6.
    EXPECT_EQ(spot_or_error(one_way, "A", "C"), "6.000000");
    // C/A has no entry of its own, so the A/C path is walked in reverse, giving 1/6.
    EXPECT_DOUBLE_EQ(*one_way.get_spot(sym("C"), sym("A"), ChainTime(0), BlockNumber{0}), 1.0 / 6.0);
    // D/A finds the one-token A/D path and prices it at 1.0.
    EXPECT_EQ(spot_or_error(one_way, "D", "A"), "1.000000");
}

TEST(SpotOracle, AdvanceStepsEachKindOnce) {
    const ChainTime time(1);
    SpotOracleBuilder b(sym("USD"));
    // Before the first advance this process reads 1.0, its starting argument.
    ASSERT_TRUE(b.add_wgn_process(5, time, pair("ETH/USD"), 1.0, 10.0, 0.2));
    // FakeHistorical reads and writes these two locals through pointers, and they live for the
    // whole test, as long as the oracle does.
    int prefetches = 0;
    bool fail = false;
    b.with_config({SpotProcess(constant("BTC/USD", 3.0)),
                   SpotProcess(std::make_unique<spot_test::FakeHistorical>(pair("DAI/USD"), 0.99, &prefetches, &fail))});

    // The pool factory's private oracle is built from a copy; the copy's historical process is a
    // clone and the original builder is untouched.
    SpotOracleBuilder copy = b;
    // Three processes in the order added: the wgn process first, then the two from with_config.
    // That makes index 2 the historical one.
    ASSERT_EQ(copy.processes().size(), 3U);
    // Different pointers show that copying the builder cloned the historical process rather than
    // sharing it.
    EXPECT_NE(copy.processes()[2].historical(), b.processes()[2].historical());

    auto oracle = std::move(b).build();
    ASSERT_TRUE(oracle);
    EXPECT_EQ(spot_or_error(*oracle, "ETH", "USD"), "1.000000");  // s0 until the first advance
    // One advance runs one prefetch on the historical process.
    ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{1}));
    EXPECT_EQ(prefetches, 1);
    const double after_one = *oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{1});
    // Pricing never steps: any block gives the value of the last advance.
    EXPECT_EQ(*oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{500}), after_one);
    // DAI in BTC goes through USD: 0.99 × 1/3.
    EXPECT_EQ(*oracle->get_spot(sym("DAI"), sym("BTC"), time, BlockNumber{1}), 0.99 * (1.0 / 3.0));
    ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{2}));
    // The second advance changes the value read at block 1, so the value follows advances, not the
    // block asked for.
    EXPECT_NE(*oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{1}), after_one);

    // A failing window ends the advance with its error, and no process has stepped.
    fail = true;
    const double before_failure = *oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{2});
    // The historical prefetch fails here because fail is now set.
    auto failed = oracle->advance_to_block(time, BlockNumber{3});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Generic error: window fetch failed");
    // The price is unchanged, so the wgn process did not step. Prefetching has to finish before
    // any process steps.
    EXPECT_EQ(*oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{3}), before_failure);

    // Custom paths only: nothing to step.
    SpotOracle custom = build("USD", {constant("BTC/USD", 3.0)});
    std::string before;
    // A serialized snapshot is taken before and after the advance; equal strings mean the advance
    // changed no state.
    custom.serialize(before);
    EXPECT_TRUE(custom.advance_to_block(time, BlockNumber{7}));
    std::string after;
    custom.serialize(after);
    EXPECT_EQ(before, after);
}

TEST(SpotOracle, SimulatedProcessesNeedNoMarketData) {
    // No pool lookup is installed, so any attempt to reach market data would have nothing to use.
    ASSERT_EQ(installed_pair_pool_lookup(), nullptr);
    const ChainTime time(100);
    SpotOracleBuilder b(sym("USD"));
    ASSERT_TRUE(b.add_gbm_process(1, time, pair("ETH/USD"), 2000.0, 0.05, 0.6));
    ASSERT_TRUE(b.add_ou_process(2, time, pair("DAI/USD"), 1.0, 1.0, 0.01));
    ASSERT_TRUE(b.add_wgn_process(3, time, pair("ETH/BTC"), 16.0, 16.0, 0.01));
    auto oracle = std::move(b).build();
    ASSERT_TRUE(oracle);
    // BTC reaches DAI only through ETH and USD, so each check uses all three simulated processes
    // after every advance from block 100 to 109.
    for (std::uint64_t block = 100; block < 110; ++block) {
        ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{block}));
        auto price = oracle->get_spot(sym("BTC"), sym("DAI"), time, BlockNumber{block});
        ASSERT_TRUE(price);
        EXPECT_GT(*price, 0.0);
    }
}

namespace {

// A historical process that fails as the market-data layer does: with an error of its own kind.
class FailingHistorical final : public HistoricalProcess {
public:
    explicit FailingHistorical(TokenSymbolPair p) : pair_(std::move(p)) {}
    const TokenSymbolPair& pair() const override { return pair_; }
    SpotResult<double> spot_at(BlockNumber) const override {
        // The error is of kind Engine and wraps a runtime_error. Its message reaches callers with
        // no "Spot error: " prefix.
        return std::unexpected(SpotError::engine(std::make_shared<const std::runtime_error>("Tarvix error: no pool for x")));
    }
    SpotResult<void> prefetch(const SimulationTimeView&, BlockNumber) override {
        // Its text differs from spot_at's, so a test can tell whether a failure came from prefetch
        // or from pricing.
        return std::unexpected(SpotError::engine(std::make_shared<const std::runtime_error>("Async: task failed: y")));
    }
    // The clone keeps only the pair, since the object holds no other state.
    std::unique_ptr<HistoricalProcess> clone() const override { return std::make_unique<FailingHistorical>(pair_); }
    // Returns a default-constructed Value.
    kelvara::record::Value to_value() const override { return {}; }
    std::string debug() const override { return "FailingHistorical"; }

private:
    TokenSymbolPair pair_;
};

}  // namespace

TEST(SpotOracle, AFailingProcessGivesItsOwnError) {
    std::vector<SpotProcess> processes;
    processes.emplace_back(constant("A/B", 2.0));
    processes.emplace_back(std::make_unique<FailingHistorical>(pair("B/C")));
    // Numeraire A, so pricing A/C has to cross the failing B/C step.
    SpotOracle oracle = build("A", std::move(processes));
    // Directly, reversed and along a path: the process's own error, never "No data source".
    EXPECT_EQ(spot_or_error(oracle, "B", "C"), "Tarvix error: no pool for x");
    EXPECT_EQ(spot_or_error(oracle, "C", "B"), "Tarvix error: no pool for x");
    EXPECT_EQ(spot_or_error(oracle, "A", "C"), "Tarvix error: no pool for x");
    // A pair that never touches the failing process still prices normally.
    EXPECT_EQ(spot_or_error(oracle, "A", "B"), "2.000000");
    // The advance calls prefetch, which fails, and the Engine error comes back with its own kind
    // and text.
    auto advanced = oracle.advance_to_block(ChainTime(0), BlockNumber{1});
    ASSERT_FALSE(advanced);
    EXPECT_EQ(advanced.error().kind(), SpotError::Kind::Engine);
    EXPECT_EQ(advanced.error().message(), "Async: task failed: y");
}
