// The spot section turned into price processes, fully offline.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_test_support.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "test_support.hpp"

namespace kelvara::config {
namespace {

using testing::doc;
using testing::read_ok;
using engine_test::LogCapture;

// A simulated run from a timestamp section (no market-data service is asked).
constexpr std::string_view kTimestampCommon =
    R"({"timestamp_start": 1700000000, "timestamp_end": 1700086400, "numeraire": "USDC"})";

// Pairs the parsed document with the simulation time taken from it, so each test can convert the
// same spot section several times against one clock.
struct Converted {
    ConfigFile file;
    sim::SimulationTime time;
};

// Wraps the given spot section in a whole document with a timestamp-based common section and
// environment seed 7. read_ok reads it on both the JSON and YAML roads and fails the test if
// either refuses.
Converted read(std::string_view spot) {
    std::string text = R"({"version": "1.0.0", "common": )" + std::string(kTimestampCommon) +
                       R"(, "simulation_environment": {"seed": 7}, "spot": )" + std::string(spot) + "}";
    ConfigFile file = read_ok(text);
    auto time = file.version100.simulation_time();
    EXPECT_TRUE(time);
    return Converted{file, *time};
}

// The default seed of 7 matches the environment seed that read writes, so convert(c) reproduces
// the document's own run; another seed lets a test show that the paths change. The spot section is
// dereferenced directly, which works here because read always writes one.
std::expected<std::vector<spot::SpotProcess>, DynError> convert(const Converted& c, std::uint64_t seed = 7) {
    return spot_processes(*c.file.version100.spot, c.time, seed);
}

// The values of a stochastic process over the first blocks of the run.
std::vector<double> path(spot::SpotProcess process, const sim::SimulationTime& time) {
    // The process is taken by value, so advancing it here leaves the caller's copy at its starting
    // value. Only stochastic processes may be passed, since stochastic() is used without a check.
    std::vector<double> out;
    auto view = time.spot_view();
    // Five steps from the start block: one value is recorded after each block is advanced, giving
    // five values.
    for (std::uint64_t b = time.start_block(); b < time.start_block() + 5; ++b) {
        process.stochastic()->advance(view, types::BlockNumber{b});
        out.push_back(process.stochastic()->value());
    }
    return out;
}

// Each of the four process forms gives one process, in the order of the list. The gbm drift mu
// comes back as the config's mean (-0.1), and the custom timestamps are given in descending order
// on purpose.
TEST(SpotConversion, OfflineDocumentGivesOneProcessPerEntryInOrder) {
    const Converted c = read(R"({"spot_list": [
        {"name": "ETH/USDC", "gbm": {"s0": 2000, "mu": -0.1, "vol": 0.5}},
        {"name": "BTC/USDC", "ou": {"s0": 30000, "mean": -0.1, "vol": 0.2}},
        {"name": "DAI/USDC", "wgn": {"s0": 1, "mean": 1, "vol": 0.01}},
        {"name": "LINK/USDC", "custom": {"timestamps": [1700086400, 1700000000], "path": [7, "NaN"]}}]})");
    auto processes = convert(c);
    ASSERT_TRUE(processes) << processes.error().chain();
    ASSERT_EQ(processes->size(), 4u);
    const char* pairs[] = {"ETH/USDC", "BTC/USDC", "DAI/USDC", "LINK/USDC"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*processes)[i].pair().str(), pairs[i]);
    EXPECT_EQ((*processes)[0].kind(), spot::SpotProcess::Kind::Stochastic);
    EXPECT_DOUBLE_EQ((*processes)[0].stochastic()->value(), 2000.0);
    EXPECT_DOUBLE_EQ(spot::process_config((*processes)[0].stochastic()->process()).mean, -0.1);
    ASSERT_EQ((*processes)[3].kind(), spot::SpotProcess::Kind::Custom);
    // The custom points are sorted by time; NaN stays NaN.
    auto value = (*processes)[3].custom()->spot_at_seconds(1700000000);
    // The earlier timestamp, listed second in the document, still finds the NaN point that was
    // paired with it.
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
}

// Equal parameters still give distinct paths, because each entry's seed mixes in its index in the
// list.
TEST(SpotConversion, SeedsComeFromTheEnvironmentSeedAndTheEntry) {
    // Two entries with the same parameters: distinct shocks; the same document: the same paths.
    const Converted c = read(R"({"spot_list": [
        {"name": "ETH/USDC", "gbm": {"s0": 100, "mu": 0, "vol": 0.8}},
        {"name": "BTC/USDC", "gbm": {"s0": 100, "mu": 0, "vol": 0.8}}]})");
    auto a = convert(c);
    auto b = convert(c);
    // Only the environment seed differs here (8 instead of 7), so any change in the path comes
    // from that seed alone.
    auto other = convert(c, 8);
    ASSERT_TRUE(a && b && other);
    const auto first = path((*a)[0], c.time);
    EXPECT_NE(first, path((*a)[1], c.time));
    EXPECT_EQ(first, path((*b)[0], c.time));
    EXPECT_NE(first, path((*other)[0], c.time));
    // The two checks below show the per-entry seed directly: it changes with the entry index and
    // with the environment seed.
    EXPECT_NE(spot_entry_seed(7, 0), spot_entry_seed(7, 1));
    EXPECT_NE(spot_entry_seed(7, 0), spot_entry_seed(8, 0));
}

// Every refusal is prefixed with "Spot entry <pair>: ". A refused entry fails the whole
// conversion, even when a valid OU entry comes before it.
TEST(SpotConversion, RefusalsNameTheirEntry) {
    const struct {
        const char* entry;
        const char* message;
    } cases[] = {
        {R"({"name": "ETH/USDC", "wgn": {"calibrate": true}})",
         "Spot entry ETH/USDC: the calibrated white-noise form is not supported (there is no price history to "
         "calibrate on); give s0, mean and vol"},
        {R"({"name": "ETH/USDC", "historical": {}})",
         "Spot entry ETH/USDC: historical prices need a market-data source, and none is installed"},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": [99999999999], "path": [1]}})",
         "Spot entry ETH/USDC: timestamp 99999999999 lies outside the years 1678 to 2262"},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": [1, 2, 3], "path": [1, 2]}})",
         "Spot entry ETH/USDC: Spot error: Timestamps length (3) and path length (2) do not match"},
        {R"({"name": "ETH/USDC", "gbm": {"s0": -1, "mu": 0, "vol": 1}})",
         "Spot entry ETH/USDC: InitializationError: negative values"},
        {R"({"name": "ETH/USDC", "wgn": {"s0": 1, "mean": 0, "vol": -1}})",
         "Spot entry ETH/USDC: InitializationError: negative values"},
        {R"({"name": "ETH/USDC", "gbm": {"s0": "NaN", "mu": 0, "vol": 1}})",
         "Spot entry ETH/USDC: InitializationError: non-finite values"},
    };
    for (const auto& c : cases) {
        // A good entry before the failing one does not survive; one after it is not converted.
        const Converted doc_ = read(std::string(R"({"spot_list": [{"name": "A/USDC", "ou": {"s0": 1, "mean": 1, "vol": 0}}, )") +
                                    c.entry + "]}");
        auto processes = convert(doc_);
        ASSERT_FALSE(processes) << c.entry;
        // chain() joins the entry context and the underlying cause into the single line that the
        // table expects.
        EXPECT_EQ(processes.error().chain(), c.message);
    }
    // A negative drift is allowed.
    EXPECT_TRUE(convert(read(R"({"spot_list": [{"name": "ETH/USDC", "gbm": {"s0": 1, "mu": -2, "vol": 0}}]})")));
}

// A historical price process kept in memory.
class FixedHistory final : public spot::HistoricalProcess {
public:
    // Prices every block at 3.0 and has nothing to prefetch, so a historical entry can be
    // converted without any market-data service.
    explicit FixedHistory(types::TokenSymbolPair pair) : pair_(std::move(pair)) {}
    const types::TokenSymbolPair& pair() const override { return pair_; }
    spot::SpotResult<double> spot_at(types::BlockNumber) const override { return 3.0; }
    spot::SpotResult<void> prefetch(const spot::SimulationTimeView&, types::BlockNumber) override { return {}; }
    std::unique_ptr<spot::HistoricalProcess> clone() const override { return std::make_unique<FixedHistory>(pair_); }
    record::Value to_value() const override { return record::Value(); }
    std::string debug() const override { return "FixedHistory"; }

private:
    types::TokenSymbolPair pair_;
};

// Both the entry with "historical": null and the entry with no process key are handed to the
// installed maker, which is asked once per pair in list order.
TEST(SpotConversion, HistoricalEntriesUseTheInstalledMaker) {
    std::vector<std::string> asked;
    install_historical_spot_maker([&asked](const sim::SimulationTime&, const types::TokenSymbolPair& pair)
                                      -> spot::SpotResult<std::unique_ptr<spot::HistoricalProcess>> {
        asked.push_back(pair.str());
        return std::make_unique<FixedHistory>(pair);
    });
    auto processes = convert(read(R"({"spot_list": [{"name": "ETH/USDC", "historical": null}, {"name": "BTC/USDC"}]})"));
    // The maker is removed before any ASSERT can return early, so a failure here cannot leave it
    // installed for later tests.
    install_historical_spot_maker({});
    ASSERT_TRUE(processes) << processes.error().chain();
    ASSERT_EQ(processes->size(), 2u);
    EXPECT_EQ((*processes)[1].kind(), spot::SpotProcess::Kind::Historical);
    EXPECT_EQ(asked, (std::vector<std::string>{"ETH/USDC", "BTC/USDC"}));
}

// A null correlation and the identity matrix (1.0 counts as 1) pass silently. An off-diagonal
// value or a non-square matrix logs that the matrix is not applied, and the conversion still
// succeeds.
TEST(SpotConversion, OnlyACorrelationOtherThanTheIdentityIsReported) {
    const struct {
        const char* correlation;
        bool warned;
    } cases[] = {{"null", false}, {"[[1, 0], [0, 1.0]]", false}, {"[[1, 0.5], [0.5, 1]]", true}, {"[[1, 0]]", true}};
    for (const auto& c : cases) {
        // Capture is started again for each case before converting, so the warning check applies
        // to that case's conversion.
        LogCapture::start();
        auto processes = convert(read(std::string(R"({"spot_list": [], "correlation": )") + c.correlation + "}"));
        ASSERT_TRUE(processes);
        bool warned = false;
        // A substring search over the captured lines: one matching line is enough to count as
        // warned.
        for (const auto& line : LogCapture::lines()) warned = warned || line.find("correlation matrix is not applied") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.correlation;
    }
}

}  // namespace
}  // namespace kelvara::config
