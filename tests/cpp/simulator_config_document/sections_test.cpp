// The common, environment and spot sections and the value wrappers, read on both roads.
#include <string>

#include <gtest/gtest.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "simulator_config/document/debug.hpp"
#include "test_support.hpp"

namespace kelvara::config {
namespace {

using testing::doc;
using testing::error_both;
using testing::read_ok;

// Builds a version 1.0.0 document from a common section and an environment fragment, which is a
// whole "key": value pair. The fragment defaults to an empty simulation environment. Both texts
// are spliced in as given, so a malformed fragment gives a malformed document.
std::string with_common(std::string_view common, std::string_view env = R"("simulation_environment": {})") {
    return R"({"version": "1.0.0", "common": )" + std::string(common) + ", " + std::string(env) + "}";
}

TEST(ConfigSections, CommonForms) {
    // The one message for any common section that fits none of its forms, whichever field is at
    // fault.
    const std::string kNoMatch = "data did not match any variant of untagged enum CommonConfig";
    struct Case {
        std::string common;
        std::string error;
    };
    // Block numbers accept underscored strings and whole-valued floats such as 1.8e7, and
    // timestamps may be negative. Refused are date strings, fractions, and negatives or signs on
    // block numbers. So are values past 64 bits, a mix of timestamp and block-number fields, any
    // unknown key and a numeraire with a slash. Null is refused for use_arbitrageur and gas_fee,
    // though accepted for collect_all_observables, gas_fee_ccy and block_step_metrics. A repeated
    // key and the sequence form are refused too.
    const Case cases[] = {
        {R"({"timestamp_start": 1700000000, "timestamp_end": 1700003600, "numeraire": "USDC"})", ""},
        {R"({"block_number_start": "18_000_000", "block_number_end": 1.8e7, "numeraire": "USDC"})", ""},
        {R"({"timestamp_start": -86400, "timestamp_end": 0, "numeraire": "USDC", "collect_all_observables": null,
             "gas_fee_ccy": null, "block_step_metrics": null})", ""},
        {R"({"timestamp_start": "2023-11-14T22:13:20Z", "timestamp_end": 1700003600, "numeraire": "USDC"})", kNoMatch},
        {R"({"timestamp_start": 1700000000.5, "timestamp_end": 1700003600, "numeraire": "USDC"})", kNoMatch},
        {R"({"block_number_start": -1, "block_number_end": 2, "numeraire": "USDC"})", kNoMatch},
        {R"({"block_number_start": "1.5", "block_number_end": 2, "numeraire": "USDC"})", kNoMatch},
        {R"({"block_number_start": "+5", "block_number_end": 2, "numeraire": "USDC"})", kNoMatch},
        {R"({"block_number_start": "1e20", "block_number_end": 2, "numeraire": "USDC"})", kNoMatch},
        // 2^64 written as a float is no 64-bit number.
        {R"({"block_number_start": 18446744073709551616.0, "block_number_end": 2, "numeraire": "USDC"})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "block_number_start": 1, "numeraire": "USDC"})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "numeraires": "USDC", "numeraire": "USDC"})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "numeraire": "ETH/USDC"})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "numeraire": "USDC", "use_arbitrageur": null})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "numeraire": "USDC", "gas_fee": null})", kNoMatch},
        {R"({"timestamp_start": 1, "timestamp_end": 2, "numeraire": "USDC", "numeraire": "USDC"})", kNoMatch},
        {R"([1, 2, "USDC"])", kNoMatch},
    };
    // These expectations are the bare message. The full text from error_both, checked next, also
    // carries the common: prefix and a note on any duplicate key.
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(error_both(with_common(c.common))), c.error) << c.common;
    // A key given twice is named beside the one error with its line, the same on both roads.
    EXPECT_EQ(error_both(with_common(R"({"timestamp_start": 1, "timestamp_end": 2, "numeraire": "USDC",
                                         "timestamp_start": 1})")),
              "common: " + kNoMatch + " (duplicate field `timestamp_start` at line 2)");
    EXPECT_EQ(error_both(with_common(R"({"block_number_start": 1, "block_number_end": 2, "numeraire": "USDC",
        "gas_fee": 0,
        "gas_fee": 0})")),
              "common: " + kNoMatch + " (duplicate field `gas_fee` at line 3)");
    // A tree built in memory knows no lines.
    record::Value body = record::parse_json(with_common(R"({"block_number_start": 1, "block_number_end": 2,
                                                            "numeraire": "USDC", "numeraire": "DAI"})")).value();
    // visit_map reads a version's body without its tag, so the version entry, first in the parsed
    // tree, is removed before the call.
    body.entries().erase(body.entries().begin());  // the tag
    // After detach, the expected note names no line, unlike the notes for the parsed texts above.
    body.detach();
    // visit_map reports failure by throwing record::ReadError instead of returning a result.
    // Reaching ADD_FAILURE means the repeated numeraire was accepted.
    try {
        (void)ConfigVersion::visit_map(body);
        ADD_FAILURE() << "a key given twice was read";
    } catch (const record::ReadError& e) {
        EXPECT_EQ(e.text(), "common: " + kNoMatch + " (duplicate field `numeraire`)");
    }

    // Underscored strings, exponent strings and exponent floats all read as whole numbers.
    // "18_000_000" and 1.8e7 both give 18000000, "25e4" gives 250000, and "1_000" gives a gas fee
    // of 1000.
    const ConfigFile f = read_ok(with_common(
        R"({"block_number_start": "18_000_000", "block_number_end": 1.8e7, "numeraire": "USDC", "use_arbitrageur": true,
            "arbitrage_block_frequency": "25e4", "mandatory_tokens": ["WETH"], "gas_fee": "1_000", "gas_fee_ccy": "ETH"})"));
    // block_number() gives a pointer, checked first, because this common section took the
    // block-number form.
    const CommonBlockNumber* b = f.version100.common.block_number();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->block_number_start.value, 18000000u);
    EXPECT_EQ(b->block_number_end.value, 18000000u);
    EXPECT_TRUE(b->common.use_arbitrageur);
    EXPECT_EQ(b->common.arbitrage_block_frequency.value, 250000u);
    EXPECT_EQ(b->common.gas_fee.value.to_string(), "1000");
    EXPECT_EQ(b->common.gas_fee_ccy->view(), "ETH");
    // debug() wraps the value in both the wrapper's and the inner type's names.
    EXPECT_EQ(b->common.arbitrage_block_frequency.debug(), "UInt64Config(UInt64(250000))");

    const ConfigFile t = read_ok(with_common(R"({"timestamp_start": -86400, "timestamp_end": 0, "numeraire": "USDC"})"));
    // -86400 seconds is one day before the epoch, printed as 1969-12-31T00:00:00Z.
    EXPECT_EQ(t.version100.common.timestamp()->timestamp_start.debug(), "TimestampConfig(1969-12-31T00:00:00Z)");
}

TEST(ConfigSections, SimulationTimeNeedsNoServiceInASimulatedMarket) {
    // Timestamps and block numbers both resolve on the simulated chain's clock (12 s blocks from
    // its origin, 1438269973).
    const ConfigFile ts = read_ok(with_common(R"({"timestamp_start": 1438270093, "timestamp_end": 1438271173, "numeraire": "USDC"})"));
    // 1438270093 is 120 s past the origin, and 120 / 12 gives start block 10. 1438271173 is 1200 s
    // past the origin, giving stop block 100.
    auto t = ts.version100.simulation_time();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->start_block(), 10u);
    EXPECT_EQ(t->stop_block(), std::optional<std::uint64_t>(100u));

    const ConfigFile bn = read_ok(with_common(R"({"block_number_start": 5, "block_number_end": 9, "numeraire": "USDC"})"));
    auto b = bn.version100.simulation_time();
    ASSERT_TRUE(b) << b.error().message();
    // Block numbers pass through unchanged: start 5, stop 9.
    EXPECT_EQ(b->start_block(), 5u);
    EXPECT_EQ(b->stop_block(), std::optional<std::uint64_t>(9u));

    // A back test without an installed market-data source is an error value, not a stop.
    const ConfigFile bt = read_ok(with_common(R"({"block_number_start": 5, "block_number_end": 9, "numeraire": "USDC"})",
                                              R"("backtest_environment": {})"));
    // With no market-data source installed, simulation_time returns an error value that converts
    // to false.
    EXPECT_FALSE(bt.version100.simulation_time());
    const ConfigFile bad_stop = read_ok(with_common(
        R"({"block_number_start": 5, "block_number_end": 18446744073709551615, "numeraire": "USDC"})"));
    // An end block of 2^64 − 1, the largest u64, is refused by simulation_time, although the
    // common section itself reads.
    EXPECT_FALSE(bad_stop.version100.simulation_time());
}

TEST(ConfigSections, Environments) {
    struct Case {
        std::string env;
        std::string error;
    };
    // seed must be a bare non-negative integer, unlike UInt64Config fields, which also take
    // strings. tokens_info keys may contain a slash, decimals takes "1_8", and a TokenDetail may
    // be a one-element sequence. Protocol keys must match the identifier pattern and are reported
    // by position, with a trailing newline. A protocol's value is kept whatever its shape. The
    // sequence forms take three elements for simulation and two for backtest. token_addresses keys
    // refuse a slash, and a short address fails on its length.
    const Case cases[] = {
        {R"("simulation_environment": {})", ""},
        {R"("simulation_environment": {"seed": 7, "tokens_info": {"ETH/USDC": {"decimals": 18}, "WETH": {"decimals": "1_8"}, "X": [18]}})", ""},
        {R"("simulation_environment": null)", "invalid type: unit value, expected struct SimulationEnv"},
        {R"("simulation_environment": {"seed": -1})", "invalid value: integer `-1`, expected u64"},
        {R"("simulation_environment": {"seed": "7"})", "invalid type: string \"7\", expected u64"},
        {R"("simulation_environment": {"seeds": 7})",
         "unknown field `seeds`, expected one of `seed`, `tokens_info`, `protocols_to_simulate`"},
        {R"("simulation_environment": {"seed": 1, "seed": 2})", "duplicate field `seed`"},
        {R"("simulation_environment": {"tokens_info": {"WETH": {}}})", "missing field `decimals`"},
        {R"("simulation_environment": {"tokens_info": {"WETH": []}})",
         "invalid length 0, expected struct TokenDetail with 1 element"},
        {R"("simulation_environment": {"tokens_info": {"WETH": [1, 2]}})", "invalid length 2, expected 1 element in sequence"},
        {R"("simulation_environment": {"tokens_info": {"WETH": 18}})", "invalid type: integer `18`, expected struct TokenDetail"},
        {R"("simulation_environment": {"protocols_to_simulate": {"uniswap-v3": {}}})",
         "protocols_to_simulate: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n"},
        {R"("backtest_environment": {"protocols_to_replay": {"": {}}})",
         "protocols_to_replay: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n"},
        {R"("simulation_environment": {"protocols_to_simulate": {"a": 1, "a": 2}})",
         "duplicate key `a` in simulation_environment.protocols_to_simulate"},
        {R"("simulation_environment": {"protocols_to_simulate": {"unknown_kind": [1, {"x": null}]}})", ""},
        {R"("simulation_environment": [1, {}, {}, 4])", "invalid length 4, expected 3 elements in sequence"},
        {R"("backtest_environment": [{}, {}])", ""},
        {R"("backtest_environment": [{}, {}, {}])", "invalid length 3, expected 2 elements in sequence"},
        {R"("backtest_environment": {"token_addresses": {"ETH/USDC": "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"}})",
         "[0]: does not match pattern /^[^/]+$/\n"},
        {R"("backtest_environment": {"token_addresses": {"USDC": "0xa0b8"}})", "Invalid string length"},
        {R"("backtest_environment": {"pools": {}})", "unknown field `pools`, expected `token_addresses` or `protocols_to_replay`"},
    };
    for (const Case& c : cases) {
        // Every case puts its environment after kCommon under the same version, so only the
        // environment fragment differs between cases.
        EXPECT_EQ(testing::part_text(error_both(R"({"version": "1.0.0", "common": )" + std::string(testing::kCommon) + ", " + c.env + "}")),
                  c.error)
            << c.env;
    }
    // Addresses with or without the prefix, in either case, are the same bytes.
    const ConfigFile a = read_ok(with_common(testing::kCommon, R"("backtest_environment": {"token_addresses": {
        "A": "0xA0B86991C6218B36C1D19D4A2E9EB0CE3606EB48", "B": "a0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"}})"));
    // Entries keep their written order, so at(0) is A and at(1) is B.
    const auto& addrs = a.version100.simulation_or_backtest_environment.backtest()->token_addresses;
    // The uppercase prefixed address and the lowercase bare one must compare equal.
    EXPECT_EQ(addrs.at(0).second, addrs.at(1).second);
    // A wide integer written bare keeps its digits for the factory.
    const ConfigFile w = read_ok(with_common(testing::kCommon,
        R"("simulation_environment": {"protocols_to_simulate": {"k": {"liquidity": 340282366920938463463374607431768211455}}})"));
    // protocols_to_simulate is held as ordered pairs of a name and a generic Value carrying the
    // protocol's configuration as written.
    const Value& config = w.version100.simulation_or_backtest_environment.simulation()->protocols_to_simulate.at(0).second;
    // Writing the value back as JSON gives the same 39 digits, so the integer was not narrowed to
    // a 64-bit or floating type.
    EXPECT_EQ(record::to_json_string(config), R"({"liquidity":340282366920938463463374607431768211455})");
    auto inf = ConfigFile::deserialize_yaml("version: 1.0.0\ncommon: " + std::string(testing::kCommon) +
                                            "\nsimulation_environment: {protocols_to_simulate: {k: {a: [.inf]}}}\n");
    ASSERT_FALSE(inf);
    // A YAML .inf inside a protocol configuration is refused. The message gives the path k.a[0] of
    // the value within the protocols map.
    EXPECT_EQ(inf.error().message(), "invalid value: floating point `inf`, expected a finite number at `k.a[0]`");
    // Integer keys name the fields by position (YAML only).
    auto y = ConfigFile::deserialize_yaml("version: 1.0.0\ncommon: " + std::string(testing::kCommon) +
                                          "\nsimulation_environment: {0: 7}\n");
    ASSERT_TRUE(y) << y.error().message();
    // Key 0 takes the first field, seed, so 7 becomes the seed. JSON cannot express this, since
    // its keys are always strings.
    EXPECT_EQ(y->version100.simulation_or_backtest_environment.simulation()->seed, 7u);
}

TEST(ConfigSections, SpotEntriesReadByTheirKind) {
    // Every failing spot entry's message begins with this text; any kind-specific reason follows
    // in brackets.
    const std::string kNoSpot = "data did not match any variant of untagged enum Spot";
    struct Case {
        std::string spot;
        std::string error;  // after the entry's place ("spot entry ETH/USDC: ")
        // Left as Historical by default; the kind is only compared for cases that read.
        Spot::Kind kind = Spot::Kind::Historical;
    };
    // Kind keys match regardless of case: GBM reads as gbm, and gbm beside GBM is a duplicate. A
    // nested error still names the key as written, as with OU. gbm also takes a sequence of up to
    // three values. An entry with no kind key, or with historical null or {}, is historical. With
    // both wgn and gbm present, the entry is Wgn. Unknown keys such as extra are ignored, even
    // with a repeated key inside. The name must be two different symbols joined by one slash. An
    // entry without a name, or in sequence form, fails with the bare message.
    const Case cases[] = {
        {R"({"name": "ETH/USDC", "GBM": {"s0": 180.5, "mu": 0.05, "vol": 0.6}})", "", Spot::Kind::Gbm},
        {R"({"GBM": {"s0": 180.5}, "name": "ETH/USDC"})", "", Spot::Kind::Gbm},
        {R"({"name": "ETH/USDC", "gbm": [180.5, 0.05]})", "", Spot::Kind::Gbm},
        {R"({"name": "ETH/USDC", "gbm": [1, 2, 3, 4]})", kNoSpot + " (gbm: invalid length 4, expected 3 elements in sequence)"},
        {R"({"name": "ETH/USDC"})", "", Spot::Kind::Historical},
        {R"({"name": "ETH/USDC", "historical": null})", "", Spot::Kind::Historical},
        {R"({"name": "ETH/USDC", "historical": {}})", "", Spot::Kind::Historical},
        {R"({"name": "ETH/USDC", "wgn": {"s0": 1, "mean": 1, "vol": 0.1}, "gbm": {"s0": 2}})", "", Spot::Kind::Wgn},
        {R"({"name": "ETH/USDC", "wgn": {}})", "", Spot::Kind::Wgn},
        {R"({"name": "ETH/USDC", "wgn": {"calibrate": true}})", "", Spot::Kind::Wgn},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": [0, 86400], "path": [14.2]}})", "", Spot::Kind::Custom},
        {R"({"name": "ETH/USDC", "ou": {}, "extra": 1})", "", Spot::Kind::Ou},
        {R"({"name": "ETH/USDC", "ou": {}, "extra": 1, "extra": {"a": 1, "a": 2}})", "", Spot::Kind::Ou},
        // A kind whose parameters do not read gives its own error after the entry's: never a
        // historical entry.
        {R"({"name": "ETH/USDC", "gbm": {"s0": 180.5, "sigma": 0.6}})",
         kNoSpot + " (gbm: unknown field `sigma`, expected one of `s0`, `mu`, `vol`)"},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": ["2023-11-14T22:13:20Z"], "path": [1]}})",
         kNoSpot + " (custom: invalid type: string \"2023-11-14T22:13:20Z\", expected a unix timestamp in seconds)"},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": [0]}})", kNoSpot + " (custom: missing field `path`)"},
        {R"({"name": "ETH/USDC", "wgn": {"calibrate": true, "s0": 1}})",
         kNoSpot + " (wgn: data did not match any variant of untagged enum WhiteGaussianNoise)"},
        {R"({"name": "ETH/USDC", "gbm": {"s0": true}})",
         kNoSpot + " (gbm: invalid type: boolean `true`, expected a Decimal type representing a fixed-point number)"},
        {R"({"name": "ETH/USDC", "historical": {"start": 1}})",
         kNoSpot + " (historical: unknown field `start`, expected `process_start_timestamp`)"},
        {R"({"name": "ETH/USDC", "gbm": {}, "GBM": {}})", kNoSpot + " (duplicate field `gbm`)"},
        {R"({"name": "ETH/USDC", "OU": {"s0": 1, "s0": 1}})", kNoSpot + " (OU: duplicate field `s0`)"},
        {R"({"name": "ETH/USDC", "custom": {"timestamps": [], "path": [], "timestamps": []}})",
         kNoSpot + " (custom: duplicate field `timestamps`)"},
        {R"({"name": "ETH/USDC", "historical": null, "historical": null})", kNoSpot + " (duplicate field `historical`)"},
        {R"({"name": "ETH/ETH", "ou": {}})", kNoSpot + " (name: Tokens in token pair ETH/ETH cannot be the same)"},
        {R"({"name": "ETHUSDC", "ou": {}})", kNoSpot + " (name: ETHUSDC is not a valid token pair)"},
        {R"({"name": "ETH/USDC/DAI", "ou": {}})",
         kNoSpot + " (name: [0]: does not match pattern /^[^/]+$/ (found \"ETH/USDC/DAI\")\n)"},
        {R"({"ou": {}})", kNoSpot},
        {R"(["ETH/USDC", {}])", kNoSpot},
        {R"({"name": "A/B", "name": "A/B"})", kNoSpot + " (duplicate field `name`)"},
    };
    for (const Case& c : cases) {
        const std::string text = doc(R"("spot": {"spot_list": [)" + c.spot + "]}");
        std::string error = error_both(text);
        // rfind from position 0 is a prefix test. When the error begins with "spot entry ",
        // everything up to and including the first ": " is cut. "spot entry ETH/USDC: data did
        // not…" thus becomes "data did not…".
        if (error.rfind("spot entry ", 0) == 0) error.erase(0, error.find(": ") + 2);
        EXPECT_EQ(error, c.error) << c.spot;
        // For texts that read, the JSON road is read again to check which kind was chosen; the
        // YAML road's kind is not compared here.
        if (c.error.empty()) {
            auto r = ConfigFile::deserialize_json(text);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->version100.spot->spot_list.at(0).kind(), c.kind) << c.spot;
        }
    }
}

// The name and the kind key given as field positions (YAML only: JSON keys are texts): 0 is the name,
// 1 the key of whichever kind reads its value first, in the order wgn, gbm, ou, custom, historical.
TEST(ConfigSections, SpotEntryKeysAsFieldPositions) {
    const std::string kNoSpot = "data did not match any variant of untagged enum Spot";
    // The note given when position 1 is present but none of the five kinds reads its value.
    const std::string kNoKind = " (1: no kind's parameters read (wgn, gbm, ou, custom, historical))";
    // Debug form of the pair name used by every case.
    const std::string kPair =
        "TokenSymbolPair { base: TokenSymbol(SharedText(\"WBTC\")), quote: TokenSymbol(SharedText(\"USDC\")) }";
    struct Case {
        std::string entry;  // YAML flow text
        std::string read;   // the entry's debug text, or "!" and the error after the entry's place
    };
    // An empty map is read by wgn, the first kind tried, with every amount zero. calibrate also
    // reads as wgn, and the gbm fields read as gbm. timestamps with path reads as custom, and
    // process_start_timestamp as historical. A null reads as historical with no parameters. Keys
    // that clash by name and by position are refused as duplicates, and so are two position-1
    // keys.
    const Case cases[] = {
        {"{name: WBTC/USDC, 1: {s0: 40000, mu: 0, vol: 0.1}}",
         "Gbm { name: " + kPair + ", gbm: SpotMuProps { s0: AmountConfig(Normal(40000)), mu: AmountConfig(Normal(0)), vol: "
         "AmountConfig(Normal(0.1)) } }"},
        {"{0: WBTC/USDC, 1: {s0: 40000, mean: 40000, vol: 0.1}}",
         "Wgn { name: " + kPair + ", wgn: Props(SpotMeanProps { s0: AmountConfig(Normal(40000)), mean: "
         "AmountConfig(Normal(40000)), vol: AmountConfig(Normal(0.1)) }) }"},
        {"{1: {calibrate: true}, 0: WBTC/USDC}",
         "Wgn { name: " + kPair + ", wgn: Calibrated { calibrate: true } }"},
        {"{name: WBTC/USDC, 1: {}}",
         "Wgn { name: " + kPair + ", wgn: Props(SpotMeanProps { s0: AmountConfig(Normal(0)), mean: "
         "AmountConfig(Normal(0)), vol: AmountConfig(Normal(0)) }) }"},
        {"{name: WBTC/USDC, 1: {timestamps: [0, 86400], path: [1, 2]}}",
         "Custom { name: " + kPair + ", custom: CustomSpotConfig { timestamps: [TimestampConfig(1970-01-01T00:00:00Z), "
         "TimestampConfig(1970-01-02T00:00:00Z)], path: [AmountConfig(Normal(1)), AmountConfig(Normal(2))] } }"},
        {"{name: WBTC/USDC, 1: {process_start_timestamp: 86400}}",
         "Historical { name: " + kPair + ", historical: Some(HistoricalSpot { process_start_timestamp: "
         "Some(TimestampConfig(1970-01-02T00:00:00Z)) }) }"},
        {"{name: WBTC/USDC, 1: null}", "Historical { name: " + kPair + ", historical: None }"},
        // other positions are skipped
        {"{name: WBTC/USDC, 2: {s0: 1, mu: 0}}", "Historical { name: " + kPair + ", historical: None }"},
        // no kind reads the value
        {"{name: WBTC/USDC, 1: {s0: 1, sigma: 0}}", "!" + kNoSpot + kNoKind},
        {"{name: WBTC/USDC, 1: 5}", "!" + kNoSpot + kNoKind},
        // a kind key given by name and by position, a key given twice by position
        {"{name: WBTC/USDC, gbm: {s0: 1}, 1: {s0: 1, mu: 0}}", "!" + kNoSpot + " (duplicate field `gbm`)"},
        {"{name: WBTC/USDC, 1: {s0: 1, mu: 0}, GBM: {s0: 1}}", "!" + kNoSpot + " (duplicate field `gbm`)"},
        {"{name: WBTC/USDC, 1: {s0: 1, mu: 0}, historical: null}", "!" + kNoSpot + " (duplicate field `historical`)"},
        {"{name: WBTC/USDC, 1: {s0: 1}, 1: {s0: 1}}", "!" + kNoSpot + " (duplicate field `1`)"},
        {"{name: WBTC/USDC, 0: WBTC/USDC, 1: {s0: 1}}", "!" + kNoSpot + " (duplicate field `name`)"},
    };
    for (const Case& c : cases) {
        auto r = ConfigFile::deserialize_yaml("version: 1.0.0\ncommon: " + std::string(testing::kCommon) +
                                              "\nsimulation_environment: {}\nspot: {spot_list: [" + c.entry + "]}\n");
        // A leading "!" marks a case that must fail. The rest is the message after the "spot entry
        // WBTC/USDC: " prefix, which the comparison adds back.
        if (c.read.front() == '!') {
            ASSERT_FALSE(r) << c.entry;
            EXPECT_EQ(r.error().text(), "spot entry WBTC/USDC: " + c.read.substr(1)) << c.entry;
        } else {
            ASSERT_TRUE(r) << c.entry << "\n" << r.error().message();
            // The whole spot section's debug text, expected to be the single entry wrapped in a
            // SpotList with no correlation.
            const std::string spot = debug(*r->version100.spot);
            EXPECT_EQ(spot, "SpotList { spot_list: [" + c.read + "], correlation: None }") << c.entry;
        }
    }
    // In JSON a key is a text: "1" is no position, and is skipped.
    const ConfigFile f = read_ok(doc(R"("spot": {"spot_list": [{"name": "WBTC/USDC", "1": {"s0": 1, "mu": 0}}]})"));
    EXPECT_EQ(f.version100.spot->spot_list.at(0).kind(), Spot::Kind::Historical);
}

TEST(ConfigSections, SpotSectionShapes) {
    struct Case {
        std::string spot;
        std::string error;
    };
    // Unknown keys beside spot_list are ignored. correlation takes a list of rows, here
    // lower-triangular, and each row must be a sequence. The sequence form takes spot_list and
    // then correlation. One element is enough, though the message for none counts two.
    const Case cases[] = {
        {R"({"spot_list": []})", ""},
        {R"({"spot_list": [], "extra": 1})", ""},
        {R"({})", "missing field `spot_list`"},
        {R"({"spot_list": {}})", "invalid type: map, expected a sequence"},
        {R"({"spot_list": [], "spot_list": []})", "duplicate field `spot_list`"},
        {R"({"spot_list": [], "correlation": null, "correlation": null})", "duplicate field `correlation`"},
        {R"({"spot_list": [], "correlation": []})", ""},
        {R"({"spot_list": [], "correlation": [[1], [0.2, 1]]})", ""},
        {R"({"spot_list": [], "correlation": [1, 2]})", "invalid type: integer `1`, expected a sequence"},
        {R"([])", "invalid length 0, expected struct SpotList with 2 elements"},
        {R"([[]])", ""},
        {R"([[], null, 3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(5)", "invalid type: integer `5`, expected struct SpotList"},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::part_text(error_both(doc(R"("spot": )" + c.spot))), c.error) << c.spot;
    const ConfigFile f = read_ok(doc(R"("spot": {"spot_list": [], "correlation": [[1], [0.2, 1]]})"));
    // correlation is optional, hence the ->. Row 1, column 0 holds 0.2, kept as the decimal's
    // text.
    EXPECT_EQ(f.version100.spot->correlation->at(1).at(0).value.to_string(), "0.2");
}

TEST(ConfigSections, WrapperReaders) {
    struct U64Case {
        std::string yaml;
        std::optional<std::uint64_t> value;
    };
    // UInt64Config accepts integers, whole-valued floats such as 1.8e7, and quoted strings with
    // underscores or exponents that give whole numbers. The upper limit is 18446744073709551615.
    // It refuses one past that limit, fractions, negatives, a plus sign, a leading space and 1e20,
    // which lies past 64 bits. Booleans, null, sequences and infinity are refused too.
    const U64Case u64_cases[] = {
        {"18", 18}, {"'1_000_000'", 1000000}, {"'25e4'", 250000}, {"'1E0'", 1}, {"1.8e7", 18000000},
        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"1.5", std::nullopt}, {"-1", std::nullopt}, {"'+5'", std::nullopt},
        {"'1.5'", std::nullopt}, {"' 5'", std::nullopt}, {"'1e20'", std::nullopt}, {"true", std::nullopt},
        {"~", std::nullopt}, {"[1]", std::nullopt}, {".inf", std::nullopt},
    };
    for (const U64Case& c : u64_cases) {
        auto node = record::parse_yaml(c.yaml);
        ASSERT_TRUE(node);
        // try_decode gives a result that converts to false when the node does not decode; a
        // failure is mapped to nullopt for the comparison.
        auto v = record::try_decode<UInt64Config>(*node);
        EXPECT_EQ(v ? std::optional<std::uint64_t>(v->value) : std::nullopt, c.value) << c.yaml;
    }
    struct TsCase {
        std::string json;
        std::string error;
    };
    // TimestampConfig takes only bare integers, negatives included, within its legal range. Floats
    // and strings are refused by type. Values outside the range, even one too large for int64, are
    // refused by name.
    const TsCase ts_cases[] = {
        {"86400", ""},
        {"-86400", ""},
        {"8210266876799", ""},       // 262142-12-31T23:59:59Z
        {"8210266876800", "value is not a legal timestamp: 8210266876800"},
        {"-8334601228801", "value is not a legal timestamp: -8334601228801"},
        {"9223372036854775808", "value is not a legal timestamp: 9223372036854775808"},
        {"1.0", "invalid type: floating point `1.0`, expected a unix timestamp in seconds"},
        {"\"86400\"", "invalid type: string \"86400\", expected a unix timestamp in seconds"},
    };
    for (const TsCase& c : ts_cases) {
        auto node = record::parse_json(c.json);
        ASSERT_TRUE(node);
        // Detached like the in-memory tree above, so each compared message carries no position.
        node->detach();
        auto v = record::try_decode<TimestampConfig>(*node);
        EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.json;
    }
    // The lowest accepted value, one above the -8334601228801 that the table refuses, given
    // directly as an integer Value without parsing.
    EXPECT_TRUE(record::try_decode<TimestampConfig>(Value::integer(std::int64_t{-8334601228800})));
}

}  // namespace
}  // namespace kelvara::config
