// The oracle's written form: round trips that keep every process going exactly as before, the
// exact text of small oracles, and the reading rules with their error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "record/json.hpp"
#include "record/read.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator/spot/forms.hpp"
#include "simulator_types/forms.hpp"

using namespace kelvara::spot;
using kelvara::decimal::Decimal;
using kelvara::record::read_json;
using kelvara::types::BlockNumber;
using spot_test::ChainTime;
using spot_test::pair;
using spot_test::sym;

namespace {

// Returns the oracle's written text; the tests compare these texts whole.
std::string written(const SpotOracle& o) {
    std::string out;
    o.serialize(out);
    return out;
}

// Builds one oracle with each process kind: GBM, WGN and OU, seeded 1, 2 and 3, plus a custom path
// whose second point, 1200 seconds after the first, has no value. BTC joins through ETH, so
// BTC/DAI is priced along BTC, ETH, USD, DAI.
SpotOracle stochastic_oracle(const ChainTime& time) {
    SpotOracleBuilder b(sym("USD"));
    EXPECT_TRUE(b.add_gbm_process(1, time, pair("ETH/USD"), 2000.0, 0.05, 0.6));
    EXPECT_TRUE(b.add_wgn_process(2, time, pair("DAI/USD"), 1.0, 1.0, 0.01));
    EXPECT_TRUE(b.add_ou_process(3, time, pair("BTC/ETH"), 16.0, 16.0, 0.5));
    EXPECT_TRUE(b.add_custom_process(pair("LINK/USD"), {spot_test::at_seconds(spot_test::kOrigin), spot_test::at_seconds(spot_test::kOrigin + 1200)},
                                     {Decimal::from_i64(7), std::nullopt}));
    auto oracle = std::move(b).build();
    EXPECT_TRUE(oracle);
    return std::move(*oracle);
}

// The text with `from` replaced by `to` (once).
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    // An absent `from` is reported here, and the text comes back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Returns "<ok>" or the error's text(), which lacks the position that message() adds, so the
// expected texts hold wherever the fault sits.
template <class T>
std::string read_error(std::string_view text) {
    auto r = read_json<T>(text);
    return r ? std::string("<ok>") : r.error().text();
}

// A whole stochastic record, with keys in the order the writer uses and numbers in its forms, so
// writing it back must give these exact bytes.
const std::string kStochastic =
    R"({"info":{"Custom":{"tokens":"A/B","tokens_decimals":[0,0]}},"runtime":"StateRuntime",)"
    R"("process":{"Gbm":{"rng":{"state":1,"increment":3},"config":{"pair":"A/B","s0":1.5,"mean":0.1,"vol":0.2},)"
    R"("current_timestamp":1438269961}},"normal_process":{"rng":{"state":5,"increment":7},)"
    R"("config":{"mean":0.0,"std":1.0},"use_antithetic_variates":false}})";

// A historical pool record; its tvl is written 1.5e8 here, a form the writer does not keep.
const std::string kPool =
    R"({"tokens":"WETH/USDC","token_addresses":["0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2",)"
    R"("0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"],"token_decimals":[0,0],)"
    R"("pool_address":"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640","fee_tier":500,"tvl":1.5e8,)"
    R"("calibration_param":"MaxTvl","reversed":true})";

}  // namespace

// After ten blocks the generators have moved on from their seeds. The text read back must then
// price exactly as the original over twenty more blocks and end in the same text.
TEST(SpotForms, RoundTripContinuesExactly) {
    const ChainTime time(50);
    SpotOracle original = stochastic_oracle(time);
    for (std::uint64_t block = 50; block < 60; ++block) ASSERT_TRUE(original.advance_to_block(time, BlockNumber{block}));
    const std::string text = written(original);
    // The custom path's missing value is written null and reads back as missing.
    EXPECT_NE(text.find("[1438271173,null]"), std::string::npos) << text;
    auto back = read_json<SpotOracle>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(written(*back), text);
    // The second point of LINK/USD holds NaN as its missing value.
    EXPECT_TRUE(std::isnan(back->processes().at(pair("LINK/USD")).custom()->spots_data()[1].value));
    for (std::uint64_t block = 60; block < 80; ++block) {
        ASSERT_TRUE(original.advance_to_block(time, BlockNumber{block}));
        ASSERT_TRUE(back->advance_to_block(time, BlockNumber{block}));
        // BTC/DAI has no process, so the price along its three-hop path is compared as well.
        for (const auto& [base, quote] : {std::pair{"ETH", "USD"}, {"DAI", "USD"}, {"BTC", "DAI"}}) {
            EXPECT_EQ(*back->get_spot(sym(base), sym(quote), time, BlockNumber{block}),
                      *original.get_spot(sym(base), sym(quote), time, BlockNumber{block}));
        }
    }
    // Equal texts after the same advances show that both states moved in step.
    EXPECT_EQ(written(*back), written(original));
}

// A price that ran off to infinity (a drift beyond any scale) is written as "inf" and reads back as
// infinity, not as NaN: the process read back quotes what the original quotes.
TEST(SpotForms, AnInfinitePriceReadsBackAsInfinity) {
    const ChainTime time(50);
    SpotOracleBuilder b(sym("USD"));
    // The huge drift drives the price to infinity by block 52, which the next assertions require.
    ASSERT_TRUE(b.add_gbm_process(1, time, pair("ETH/USD"), 795.0, 7.9e28, 0.5));
    auto original = std::move(b).build();
    ASSERT_TRUE(original);
    for (std::uint64_t block = 50; block < 53; ++block) ASSERT_TRUE(original->advance_to_block(time, BlockNumber{block}));
    const double before = *original->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{52});
    ASSERT_TRUE(std::isinf(before));
    const std::string text = written(*original);
    // JSON has no number for infinity, so it is written as the string "inf".
    EXPECT_NE(text.find(R"("s0":"inf")"), std::string::npos) << text;
    auto back = read_json<SpotOracle>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(written(*back), text);
    EXPECT_EQ(*back->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{52}), before);
    // The inverse price, taken from infinity, must match the original's as well.
    EXPECT_EQ(*back->get_spot(sym("USD"), sym("ETH"), time, BlockNumber{52}),
              *original->get_spot(sym("USD"), sym("ETH"), time, BlockNumber{52}));
    // "-inf" reads, while a near spelling such as "infinite" is refused.
    EXPECT_EQ(read_error<SpotOracle>(edited(text, R"("s0":"inf")", R"("s0":"-inf")")), "<ok>");
    EXPECT_NE(read_error<SpotOracle>(edited(text, R"("s0":"inf")", R"("s0":"infinite")")), "<ok>");
}

// Checks the exact bytes written for an empty and a one-pair oracle, the full stochastic record
// and a pool record.
TEST(SpotForms, ExactText) {
    const ChainTime time(0);
    SpotOracleBuilder empty(sym("USD"));
    // Keys come in a fixed order, and an empty oracle still writes its numeraire as its only
    // token.
    EXPECT_EQ(written(*std::move(empty).build()),
              R"({"numeraire":"USD","execution_mode":"Simulation","tokens":["USD"],"processes":{},"paths":{}})");

    SpotOracleBuilder b(sym("B"));
    // Points given at 200 then -100 are written sorted by time. 2e16 is written in exponent form,
    // and A/B is a direct pair, so there are no paths.
    ASSERT_TRUE(b.add_custom_process(pair("A/B"), {spot_test::at_seconds(200), spot_test::at_seconds(-100)},
                                     {Decimal::from_f64(0.5), Decimal::from_i64(20000000000000000)}));
    EXPECT_EQ(written(*std::move(b).build()),
              R"({"numeraire":"B","execution_mode":"Simulation","tokens":["A","B"],)"
              R"("processes":{"A/B":{"Custom":{"tokens":"A/B","spots_data":[[-100,2e16],[200,0.5]]}}},"paths":{}})");

    // A stochastic process: its generators in full, its pair description, the runtime's name.
    auto s = read_json<StochasticSpotOracle>(kStochastic);
    ASSERT_TRUE(s) << s.error().message();
    // Reading kStochastic and writing it again gives the same bytes.
    EXPECT_EQ(kelvara::record::to_json_string(to_value(*s)), kStochastic);
    // The oracle is made from a seed: its info has decimals 6 and 18, and the OU config has its
    // pair and numbers. The test expects the normal process generator read back to equal
    // Pcg64::from_seed(42).
    StochasticSpotOracle seeded = *StochasticSpotOracle::create(CustomPoolInfo{pair("A/B"), {6, 18}},
                                                               OUProcess{{{pair("A/B"), -1.0, 0.5, 1e-7}}, 0}, 42);
    const auto rng = kelvara::random::Pcg64::from_seed(42);
    const std::string text = kelvara::record::to_json_string(to_value(seeded));
    // The OU process writes no generator of its own; -1.0 keeps its fraction and 1e-7 its
    // exponent.
    EXPECT_NE(text.find(R"("process":{"OU":{"config":{"pair":"A/B","s0":-1.0,"mean":0.5,"vol":1e-7},"current_timestamp":0}})"),
              std::string::npos)
        << text;
    auto back = read_json<StochasticSpotOracle>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->normal_process().rng, rng);  // 128-bit integers exact both ways
    EXPECT_EQ(back->process(), seeded.process());
    EXPECT_EQ(back->info(), seeded.info());

    auto pool = read_json<HistoricalPoolInfo>(kPool);
    ASSERT_TRUE(pool) << pool.error().message();
    // Only the tvl changes, written as 150000000.0.
    EXPECT_EQ(kelvara::record::to_json_string(to_value(*pool)), edited(kPool, "1.5e8", "150000000.0"));
}

// The debug texts: each record with its fields in declaration order, each variant by its name with
// its content in parentheses, numbers in full.
TEST(SpotForms, DebugTexts) {
    // The debug text of the pair A/B, reused below.
    const std::string ab = "TokenSymbolPair { base: TokenSymbol(SharedText(\"A\")), quote: TokenSymbol(SharedText(\"B\")) }";
    auto s = read_json<StochasticSpotOracle>(kStochastic);
    ASSERT_TRUE(s) << s.error().message();
    // The runtime's own debug text is taken from the object rather than spelled out.
    EXPECT_EQ(s->debug(),
              "StochasticSpotOracle { info: Custom(CustomPoolInfo { tokens: " + ab + ", tokens_decimals: [0, 0] }), "
              "runtime: " + s->runtime().debug() + ", process: Gbm(GBMProcess { rng: Pcg64 { state: 1, "
              "increment: 3 }, config: GBMProcessConfigCalibrated { pair: " + ab + ", s0: 1.5, mean: 0.1, "
              "vol: 0.2 }, current_timestamp: 1438269961 }), normal_process: NormalProcess { rng: Pcg64 { state: "
              "5, increment: 7 }, config: NormalProcessConfig { mean: 0.0, std: 1.0 }, "
              "use_antithetic_variates: false } }");
    auto pool = read_json<HistoricalPoolInfo>(kPool);
    ASSERT_TRUE(pool) << pool.error().message();
    // Wrapped as SpotPairInfo, the pool shows under its variant name, with the tvl in full.
    EXPECT_EQ(SpotPairInfo(*pool).debug(),
              "Historical(HistoricalPoolInfo { tokens: TokenSymbolPair { base: TokenSymbol(SharedText(\"WETH\")), "
              "quote: TokenSymbol(SharedText(\"USDC\")) }, token_addresses: [EthAddr(0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2), "
              "EthAddr(0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48)], token_decimals: [0, 0], "
              "pool_address: EthAddr(0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640), fee_tier: 500, tvl: 150000000.0, "
              "calibration_param: MaxTvl, reversed: true })");

    // A whole oracle: the three stochastic kinds, a custom path with a missing value, the paths.
    const SpotOracle oracle = stochastic_oracle(ChainTime(0));
    // The generator states depend on the seeds, so the oracle's text is checked by its start, a
    // set of parts and its end, not whole.
    const std::string text = oracle.debug();
    const auto token = [](std::string_view t) { return "TokenSymbol(SharedText(\"" + std::string(t) + "\"))"; };
    const auto pair_text = [&](std::string_view b, std::string_view q) {
        return "TokenSymbolPair { base: " + token(b) + ", quote: " + token(q) + " }";
    };
    // Tokens are sorted, yet the processes begin with ETH/USD, the first one added, though BTC/ETH
    // sorts before it.
    EXPECT_TRUE(text.starts_with("SpotOracle { numeraire: " + token("USD") + ", execution_mode: Simulation, tokens: [" +
                                 token("BTC") + ", " + token("DAI") + ", " + token("ETH") + ", " + token("LINK") + ", " +
                                 token("USD") + "], processes: {" + pair_text("ETH", "USD") +
                                 ": Stochastic(StochasticSpotOracle { info: Custom(CustomPoolInfo { tokens: " +
                                 pair_text("ETH", "USD") + ", tokens_decimals: [0, 0] }), runtime: StateRuntime("))
        << text;
    // The missing custom value shows as NaN, and LINK/USD, the last one added, closes the
    // processes.
    for (const std::string& part : std::vector<std::string>{
             ", process: Gbm(GBMProcess { rng: Pcg64 { state: ", ", process: Wgn(WGNProcess { rng: Pcg64 { state: ",
          ", process: OU(OUProcess { config: OUProcessConfig { pair: " + pair_text("BTC", "ETH") +
              ", s0: 16.0, mean: 16.0, vol: 0.5 }, current_timestamp: " + std::to_string(spot_test::kOrigin) + " })",
          pair_text("LINK", "USD") + ": Custom(CustomSpotOracle { tokens: " + pair_text("LINK", "USD") + ", spots_data: [(" +
              std::to_string(spot_test::kOrigin) + ", 7.0), (" + std::to_string(spot_test::kOrigin + 1200) + ", NaN)] })}",
          ", paths: {" + pair_text("BTC", "DAI") + ": [" + token("BTC") + ", " + token("ETH") + ", " + token("USD") + ", " +
              token("DAI") + "], "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // The text ends with the last path's closing token and list, then the braces of the paths and
    // of the record.
    EXPECT_TRUE(text.ends_with(")]} }")) << text;

    // A historical process shows its own text.
    static int prefetches = 0;
    static const bool never = false;
    // with_config hands the builder a ready process list, here one fake historical process for
    // DAI/USD.
    SpotOracleBuilder b(sym("USD"));
    b.with_config({SpotProcess(std::make_unique<spot_test::FakeHistorical>(pair("DAI/USD"), 0.5, &prefetches, &never))});
    EXPECT_NE(std::move(b).build()->debug().find(": Historical(FakeHistorical { rate: 0.500000 })}"), std::string::npos);
}

// One valid oracle is edited one spot at a time; each row pairs the edited text with the error
// text it must give, or "<ok>".
TEST(SpotForms, ReadingRules) {
    const std::string oracle_head = R"({"numeraire":"B","execution_mode":"Simulation","tokens":["A","B"],)";
    const std::string one_process = oracle_head + R"("processes":{"A/B":{"Stochastic":)" + kStochastic + R"(}},"paths":{}})";
    ASSERT_EQ(read_error<SpotOracle>(one_process), "<ok>");
    const std::string spot_variants = "`Custom`, `Historical`, `Stochastic`";
    struct Case {
        std::string text;
        std::string error;
    };
    // Among the rows: a runtime name other than StateRuntime still reads, and the array form takes
    // the five fields in order. A unit variant may also be an object with null content, but an
    // extra key beside a variant's tag fails. A historical record fails without an installed
    // reader. A u128 reaches 2^128 - 1 but takes no sign or fraction, and vol takes negative, null
    // and whole numbers.
    const std::vector<Case> cases{
        // Records: unknown keys skipped, every field required, no field twice, the array form.
        {edited(one_process, R"("numeraire")", R"("extra":[1,{}],"numeraire")"), "<ok>"},
        {edited(one_process, R"("runtime":"StateRuntime",)", ""), "missing field `runtime`"},
        {edited(one_process, R"("runtime":"StateRuntime")", R"("runtime":"x")"), "<ok>"},
        {edited(one_process, R"("runtime":"StateRuntime")", R"("runtime":5)"), "invalid type: integer `5`, expected a string"},
        {edited(one_process, R"("runtime":"StateRuntime")", R"("runtime":null)"), "invalid type: null, expected a string"},
        {edited(one_process, R"("numeraire":"B")", R"("numeraire":"B","numeraire":"B")"), "duplicate field `numeraire`"},
        {R"(["B","Simulation"])", "invalid length 2, expected struct SpotOracle with 5 elements"},
        {R"(["B","Simulation",["B"],{},{},1])", "trailing characters"},
        {R"(["B","Simulation",["B"],{},{}])", "<ok>"},
        {"5", "invalid type: integer `5`, expected struct SpotOracle"},
        // Enumerations.
        {edited(one_process, R"("Simulation")", R"({"Backtest":null})"), "<ok>"},
        {edited(one_process, R"("Simulation")", R"("Live")"), "unknown variant `Live`, expected `Simulation` or `Backtest`"},
        {edited(one_process, R"("Simulation")", "7"), "expected value"},
        {edited(one_process, R"({"Gbm")", R"({"WGN")"), "unknown variant `WGN`, expected one of `Wgn`, `Gbm`, `OU`"},
        {edited(one_process, R"({"Stochastic":)", R"({"stochastic":)"), "unknown variant `stochastic`, expected one of " + spot_variants},
        {edited(one_process, R"({"Stochastic":)" + kStochastic + "}", R"("Stochastic")"),
         "invalid type: unit variant, expected newtype variant"},
        {edited(one_process, R"({"Stochastic":)" + kStochastic + "}", R"([1])"), "expected value"},
        {edited(one_process, R"({"Stochastic":)" + kStochastic + "}", R"({"Stochastic":)" + kStochastic + R"(,"x":1})"),
         "expected value"},
        {edited(one_process, R"({"Stochastic":)" + kStochastic + "}", R"({"Historical":{}})"),
         "historical spot prices need the market-data layer, which is not available"},
        {edited(one_process, R"({"Custom":{"tokens")", R"({"Custom":{"decimals":[1],"tokens")"), "<ok>"},
        {edited(one_process, R"({"Custom":)", R"({"Pool":)"), "unknown variant `Pool`, expected `Historical` or `Custom`"},
        {edited(one_process, R"({"Custom":{"tokens":"A/B","tokens_decimals":[0,0]}})", R"({"Historical":)" + kPool + "}"), "<ok>"},
        {edited(one_process, R"({"Custom":{"tokens":"A/B","tokens_decimals":[0,0]}})",
                R"({"Historical":)" + edited(kPool, "token_decimals", "tokens_decimals") + "}"),
         "missing field `token_decimals`"},
        {edited(one_process, R"({"Custom":{"tokens":"A/B","tokens_decimals":[0,0]}})",
                R"({"Historical":)" + edited(kPool, R"("MaxTvl")", R"("MinTvl")") + "}"),
         "unknown variant `MinTvl`, expected `MaxTvl`"},
        // Tokens, pairs and numbers.
        {edited(one_process, R"(["A","B"])", R"(["A/C","B"])"), "[0]: does not match pattern /^[^/]+$/ (found \"A/C\")\n"},
        {edited(one_process, R"({"A/B":{"Stochastic")", R"({"A/A":{"Stochastic")"), "Tokens in token pair A/A cannot be the same"},
        {edited(one_process, R"("vol":0.2)", R"("vol":-0.2)"), "<ok>"},
        {edited(one_process, R"("vol":0.2)", R"("vol":null)"), "<ok>"},
        {edited(one_process, R"("vol":0.2)", R"("vol":"0.2")"), "invalid type: string \"0.2\", expected f64"},
        {edited(one_process, R"("vol":0.2)", R"("vol":2)"), "<ok>"},
        {edited(one_process, R"("state":1)", R"("state":-1)"), "number out of range"},
        {edited(one_process, R"("state":1)", R"("state":-100000000000000000000000)"), "number out of range"},
        {edited(one_process, R"("state":1)", R"("state":340282366920938463463374607431768211455)"), "<ok>"},
        {edited(one_process, R"("state":1)", R"("state":1.5)"), "invalid type: floating point `1.5`, expected u128"},
        {edited(one_process, R"("current_timestamp":1438269961)", R"("current_timestamp":1.5)"),
         "invalid type: floating point `1.5`, expected i64"},
        {edited(one_process, R"("tokens_decimals":[0,0])", R"("tokens_decimals":[0,300])"),
         "invalid value: integer `300`, expected u8"},
        {edited(one_process, R"("use_antithetic_variates":false)", R"("use_antithetic_variates":true)"), "<ok>"},
    };
    // text() is compared, so positions stay out of the expected errors.
    for (const auto& c : cases) EXPECT_EQ(read_error<SpotOracle>(c.text), c.error) << c.text;

    // The JSON reader adds the place of the fault.
    auto missing = read_json<SpotOracle>(edited(one_process, R"("runtime":"StateRuntime",)", ""));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `runtime` at line 1 column 411");
}

// Reading takes the text as written: tokens keep their order B, A, a repeated process key keeps
// its last entry, and a path is accepted even through C, which no process names.
TEST(SpotForms, ReadingKeepsTheTextsOrderAndLastKey) {
    const std::string custom_a = R"({"Custom":{"tokens":"A/B","spots_data":[[200,1.0],[100,5.0]]}})";
    const std::string custom_b = R"({"Custom":{"tokens":"A/B","spots_data":[[0,3.0]]}})";
    const std::string text = R"({"numeraire":"B","execution_mode":"Backtest","tokens":["B","A"],"processes":{"A/B":)" + custom_a +
                             R"(,"A/B":)" + custom_b + R"(},"paths":{"C/A":["C","B","A"]}})";
    auto oracle = read_json<SpotOracle>(text);
    ASSERT_TRUE(oracle) << oracle.error().message();
    EXPECT_EQ(oracle->tokens(), (std::vector<TokenSymbol>{sym("B"), sym("A")}));
    ASSERT_EQ(oracle->processes().size(), 1U);
    // Only the second A/B entry remains.
    EXPECT_EQ(oracle->processes().at(pair("A/B")).custom()->spots_data(), (std::vector<SpotPoint>{{0, 3.0}}));
    EXPECT_EQ(oracle->paths().at(pair("C/A")), (std::vector<TokenSymbol>{sym("C"), sym("B"), sym("A")}));
    // A Backtest oracle prices as any other.
    EXPECT_EQ(*oracle->get_spot(sym("B"), sym("A"), ChainTime(0), BlockNumber{0}), 1.0 / 3.0);

    // Dropping the first 10 characters, {"Custom":, and the last closing brace leaves the inner
    // record, which is read directly.
    auto unsorted = read_json<CustomSpotOracle>(custom_a.substr(10, custom_a.size() - 11));
    ASSERT_TRUE(unsorted);
    // Read directly, the points keep their text order, 200 before 100.
    EXPECT_EQ(unsorted->spots_data(), (std::vector<SpotPoint>{{200, 1.0}, {100, 5.0}}));
}

// A reader installed for historical records lets a fake historical process be written and read
// back.
TEST(SpotForms, HistoricalProcessesGoThroughTheInstalledReader) {
    static int prefetches = 0;
    static const bool never = false;
    // The previous reader is saved so it can be put back once the read is done.
    const HistoricalReader previous = installed_historical_reader();
    install_historical_reader([](const kelvara::record::Value& node) -> std::unique_ptr<HistoricalProcess> {
        std::optional<TokenSymbolPair> tokens;
        double rate = 0.0;
        // Both fields are required, and tokens is decoded as a pair.
        kelvara::record::RecordReader(node, "struct FakeHistorical")
            .field("tokens", [&](const kelvara::record::Value& v) { tokens = kelvara::record::decode<TokenSymbolPair>(v); },
                   kelvara::record::RecordReader::Presence::Required)
            .required("rate", rate)
            .read();
        return std::make_unique<spot_test::FakeHistorical>(*tokens, rate, &prefetches, &never);
    });
    SpotOracleBuilder b(sym("USD"));
    b.with_config({SpotProcess(std::make_unique<spot_test::FakeHistorical>(pair("DAI/USD"), 0.99, &prefetches, &never))});
    const std::string text = written(*std::move(b).build());
    EXPECT_NE(text.find(R"("processes":{"DAI/USD":{"Historical":{"tokens":"DAI/USD","rate":0.99}}})"), std::string::npos) << text;
    auto back = read_json<SpotOracle>(text);
    // Restored before the assertion, so a failed read cannot leave the fake reader in place for
    // other tests.
    install_historical_reader(previous);
    ASSERT_TRUE(back) << back.error().message();
    // USD in DAI is the inverse of the rate 0.99.
    EXPECT_EQ(*back->get_spot(sym("USD"), sym("DAI"), ChainTime(0), BlockNumber{0}), 1.0 / 0.99);
    ASSERT_TRUE(back->advance_to_block(ChainTime(0), BlockNumber{0}));
    // Both fakes count into prefetches, but only the oracle read back is advanced, once.
    EXPECT_EQ(prefetches, 1);
    // Advancing leaves the written text unchanged.
    EXPECT_EQ(written(*back), text);
}
