// The JSON readers of the typed benchmark values and of a custom price path: what each form gives
// and every refusal's text; benchmark records and custom spot entries reach them through a document.
#include <gtest/gtest.h>

#include <functional>

#include "document_run_support.hpp"
#include "record/json.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_config/document/wrappers.hpp"

namespace {

using kelvara::config::Benchmark;
using kelvara::config::BenchmarkParams;
using kelvara::config::BenchmarkStrategy;
using kelvara::config::CustomSpot;
using kelvara::decimal::Decimal;
using kelvara::record::Value;

// A parse failure is reported as a test failure and null is returned, so the case goes on and
// fails on its own check instead of stopping the test.
Value json(std::string_view text) {
    auto value = kelvara::record::parse_json(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error().message();
    return value ? *value : Value::null();
}

// The reader's error text, or "" when the value reads.
template <class T>
std::string refusal(std::string_view text) {
    try {
        (void)kelvara::record::decode<T>(json(text));
        // An empty result means the value decoded; a case that expects a refusal then shows "" as
        // its actual text.
        return "";
    } catch (const kelvara::record::ReadError& e) {
        // Only the reader's text is returned, so the cases compare just the message.
        return e.text();
    }
}

// The strategy is accepted as a lower-case string or as a one-key map with null content. A
// benchmark map may list its keys in any order, and null params equal missing params. Benchmark{}
// compares equal to hodl without params.
TEST(BenchmarkReaders, Forms) {
    using kelvara::record::decode;
    EXPECT_EQ(decode<BenchmarkStrategy>(json(R"("hodl")")), BenchmarkStrategy::Hodl);
    EXPECT_EQ(decode<BenchmarkStrategy>(json(R"({"long_token": null})")), BenchmarkStrategy::LongToken);

    const Benchmark bare = Benchmark::from_value(json(R"({"strategy_name": "long_token"})"));
    EXPECT_EQ(bare.strategy_name, BenchmarkStrategy::LongToken);
    EXPECT_FALSE(bare.params);
    EXPECT_EQ(Benchmark::from_value(json(R"({"params": null, "strategy_name": "hodl"})")), (Benchmark{}));
    const Benchmark with_token = Benchmark::from_value(json(R"({"params": {"token": "WETH"}, "strategy_name": "hodl"})"));
    ASSERT_TRUE(with_token.params);
    EXPECT_EQ(with_token.params->token.view(), "WETH");
    // The array forms: the parameters may be left out or null.
    EXPECT_EQ(Benchmark::from_value(json(R"(["hodl", ["WETH"]])")), with_token);
    EXPECT_EQ(Benchmark::from_value(json(R"(["hodl"])")), (Benchmark{}));
    EXPECT_EQ(Benchmark::from_value(json(R"(["hodl", null])")), (Benchmark{}));
    // A leading underscore passes the identifier pattern that the refusal cases show.
    EXPECT_EQ(BenchmarkParams::from_value(json(R"(["_a1"])")).token.view(), "_a1");
}

// Every refusal text is computed while the array is built; the loop only compares the texts
// afterwards.
TEST(BenchmarkReaders, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Strategy names match case-sensitively, and the map form needs exactly one key with null
    // content. A token must match the identifier pattern, and the refused text is quoted after the
    // pattern. A short array names the expected count, while a long one says "fewer elements".
    const Case cases[] = {
        // the strategy
        {"strategy in other case", refusal<BenchmarkStrategy>(R"("Hodl")"),
         "unknown variant `Hodl`, expected `hodl` or `long_token`"},
        {"strategy map of two keys", refusal<BenchmarkStrategy>(R"({"hodl": null, "long_token": null})"),
         "invalid value: map, expected map with a single key"},
        {"strategy empty map", refusal<BenchmarkStrategy>("{}"), "invalid value: map, expected map with a single key"},
        {"strategy with content", refusal<BenchmarkStrategy>(R"({"hodl": 1})"), "invalid type: integer `1`, expected unit"},
        {"strategy with empty map content", refusal<BenchmarkStrategy>(R"({"hodl": {}})"),
         "invalid type: map, expected unit"},
        {"strategy unknown key", refusal<BenchmarkStrategy>(R"({"hold": null})"),
         "unknown variant `hold`, expected `hodl` or `long_token`"},
        {"strategy number", refusal<BenchmarkStrategy>("0"), "invalid type: integer `0`, expected string or map"},
        {"strategy null", refusal<BenchmarkStrategy>("null"), "invalid type: unit value, expected string or map"},
        // the parameters
        {"params second key", refusal<BenchmarkParams>(R"({"token": "A", "size": 1})"),
         "unknown field `size`, expected `token`"},
        {"params without token", refusal<BenchmarkParams>("{}"), "missing field `token`"},
        {"params token twice", refusal<BenchmarkParams>(R"({"token": "A", "token": "B"})"), "duplicate field `token`"},
        {"params token not text", refusal<BenchmarkParams>(R"({"token": 5})"),
         "invalid type: integer `5`, expected a string"},
        // the refused text is shown after the pattern
        {"params token not an identifier", refusal<BenchmarkParams>(R"({"token": "1INCH"})"),
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1INCH\")\n"},
        {"params empty token", refusal<BenchmarkParams>(R"({"token": ""})"),
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"\")\n"},
        {"params empty array", refusal<BenchmarkParams>("[]"),
         "invalid length 0, expected struct BenchmarkParams with 1 element"},
        {"params long array", refusal<BenchmarkParams>(R"(["A", "B"])"),
         "invalid length 2, expected fewer elements in array"},
        {"params text", refusal<BenchmarkParams>(R"("A")"), "invalid type: string \"A\", expected struct BenchmarkParams"},
        // the benchmark
        {"third key", refusal<Benchmark>(R"({"strategy_name": "hodl", "weight": 1})"),
         "unknown field `weight`, expected `strategy_name` or `params`"},
        {"without strategy", refusal<Benchmark>(R"({"params": {"token": "A"}})"), "missing field `strategy_name`"},
        {"strategy twice", refusal<Benchmark>(R"({"strategy_name": "hodl", "strategy_name": "hodl"})"),
         "duplicate field `strategy_name`"},
        {"bad strategy inside", refusal<Benchmark>(R"({"strategy_name": "HODL"})"),
         "unknown variant `HODL`, expected `hodl` or `long_token`"},
        {"bad params inside", refusal<Benchmark>(R"({"strategy_name": "hodl", "params": 3})"),
         "invalid type: integer `3`, expected struct BenchmarkParams"},
        {"empty array", refusal<Benchmark>("[]"), "invalid length 0, expected struct Benchmark with 2 elements"},
        {"long array", refusal<Benchmark>(R"(["hodl", null, null])"), "invalid length 3, expected fewer elements in array"},
        {"number", refusal<Benchmark>("1.5"), "invalid type: floating point `1.5`, expected struct Benchmark"},
    };
    // Each mismatch is reported with its case's name.
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The array form is [timestamps, path]. Timestamps are unix seconds and may be negative: 86400 is
// one day after the epoch and −1 one second before it. Path entries may be decimal text with
// underscores, "NaN" text, or integers.
TEST(CustomSpotReader, FormsAndValues) {
    const CustomSpot path = CustomSpot::from_value(json(R"([[86400, -1, 0], ["1_000.25", "NaN", 3]])"));
    ASSERT_EQ(path.timestamps.size(), 3u);
    EXPECT_EQ(path.timestamps[0].rfc3339(), "1970-01-02T00:00:00Z");
    EXPECT_EQ(path.timestamps[1].rfc3339(), "1969-12-31T23:59:59Z");
    ASSERT_EQ(path.path.size(), 3u);
    // The underscore in "1_000.25" is dropped, so the value prints as "1000.25".
    EXPECT_EQ(path.path[0].to_string(), "1000.25");
    EXPECT_TRUE(path.path[1].is_nan());
    EXPECT_EQ(path.path[2].to_string(), "3");
    // NaN is recognised in any letter case.
    for (const char* nan : {R"("nan")", R"("NAN")"}) {
        EXPECT_TRUE(CustomSpot::from_value(json(std::string(R"({"timestamps": [], "path": [)") + nan + "]}")).path[0].is_nan());
    }
    // The lists are not compared here.
    const CustomSpot uneven = CustomSpot::from_value(json(R"({"path": [1, 2], "timestamps": [5]})"));
    EXPECT_EQ(uneven.timestamps.size(), 1u);
    EXPECT_EQ(uneven.path.size(), 2u);
}

// Timestamps must be integer seconds, and neither floats nor date text are accepted. An integer
// outside the legal timestamp range is refused with its value. Path entries must be numbers or
// decimal text; null, booleans and non-numeric text are refused.
TEST(CustomSpotReader, Refusals) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // The common ending of every decimal refusal.
    const std::string decimal = "expected a Decimal type representing a fixed-point number";
    const Case cases[] = {
        {"[]", "invalid length 0, expected struct CustomSpot with 2 elements"},
        {"[[1]]", "invalid length 1, expected struct CustomSpot with 2 elements"},
        {"[[], [], []]", "invalid length 3, expected fewer elements in array"},
        {"[1, []]", "invalid type: integer `1`, expected a sequence"},
        {R"([[], {"a": 1}])", "invalid type: map, expected a sequence"},
        {R"("path")", "invalid type: string \"path\", expected struct CustomSpot"},
        {R"({"timestamps": []})", "missing field `path`"},
        {R"({"path": [], "timestamps": [], "path": []})", "duplicate field `path`"},
        {R"({"path": [], "timestamps": [], "values": []})", "unknown field `values`, expected `timestamps` or `path`"},
        {"[[1.5], []]", "invalid type: floating point `1.5`, expected a unix timestamp in seconds"},
        {R"([["1970-01-02T00:00:00Z"], []])",
         "invalid type: string \"1970-01-02T00:00:00Z\", expected a unix timestamp in seconds"},
        {"[[9223372036854775807], []]", "value is not a legal timestamp: 9223372036854775807"},
        {R"([[], [""]])", "invalid value: string \"\", " + decimal},
        {R"([[], ["abc"]])", "invalid value: string \"abc\", " + decimal},
        {"[[], [null]]", "invalid type: unit value, " + decimal},
        {"[[], [true]]", "invalid type: boolean `true`, " + decimal},
    };
    // Each case's JSON text labels its mismatch.
    for (const Case& c : cases) EXPECT_EQ(refusal<CustomSpot>(c.text), c.expected) << c.text;
}

// Three benchmark forms go in: a plain strategy, a map strategy with params, and null params. The
// custom path mixes an underscore number, NaN and a timestamp of 4000000000 seconds.
TEST(ValueReaders, ThroughADocument) {
    using namespace doc_test;
    // Benchmarks and a custom path as a document gives them: each benchmark record is written and
    // read back unchanged, the custom path reaches its process unchanged.
    const auto doc = read_yaml(R"(
version: "1.0.0"
common: {block_number_start: 1, block_number_end: 5, numeraire: USDC}
simulation_environment: {}
spot:
  spot_list:
    - {name: WETH/USDC, custom: {timestamps: [0, 86400, 4000000000], path: ["1_500.5", NaN, 2000]}}
actors:
  - name: alice
    benchmarks:
      - {strategy_name: hodl}
      - {strategy_name: {long_token: null}, params: {token: WETH}}
      - {strategy_name: long_token, params: null}
)");
    ASSERT_EQ(doc.actors.size(), 1u);
    // The actor's config is turned into its values; each benchmark must come out equal to what the
    // direct readers give.
    const auto value = kelvara::config::ActorValue::from_config(doc.actors[0]);
    ASSERT_EQ(value.benchmarks.size(), 3u);
    EXPECT_EQ(value.benchmarks[0], (Benchmark{BenchmarkStrategy::Hodl, std::nullopt}));
    EXPECT_EQ(value.benchmarks[1].strategy_name, BenchmarkStrategy::LongToken);
    ASSERT_TRUE(value.benchmarks[1].params);
    EXPECT_EQ(value.benchmarks[1].params->token.view(), "WETH");
    EXPECT_EQ(value.benchmarks[2], (Benchmark{BenchmarkStrategy::LongToken, std::nullopt}));
    // A benchmark without params is written with only one entry, its strategy.
    EXPECT_EQ(kelvara::config::benchmark_config_to_value(doc.actors[0].benchmarks[0]).entries().size(), 1u);

    // The first spot entry has to be the custom variant; std::get throws otherwise.
    const auto& custom = std::get<kelvara::config::CustomSpotConfig>(doc.spot->spot_list[0].params);
    const CustomSpot path = kelvara::config::custom_spot_of(custom);
    ASSERT_EQ(path.timestamps.size(), 3u);
    EXPECT_EQ(path.timestamps[2].unix_seconds(), 4000000000);
    ASSERT_EQ(path.path.size(), 3u);
    // The first price is compared with `identical` against the value the document holds, not only
    // by its printed text.
    EXPECT_TRUE(identical(path.path[0], custom.path[0].value));
    EXPECT_TRUE(path.path[1].is_nan());
    EXPECT_EQ(path.path[2].to_string(), "2000");
}

}  // namespace
