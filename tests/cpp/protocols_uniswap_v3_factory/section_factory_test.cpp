// The document road of the native pool factory: schema check, reading, the section's form, the
// typed rules (generation parameters included), the build, and the report layouts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "factory_support.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_config/document/validation.hpp"

namespace factory_test {
namespace {

using kelvara::config::EnvironmentSection;
using kelvara::record::Value;

// Parses the text and calls detach before copying the value out. A parse failure marks the test
// failed and returns an empty Value.
Value json(std::string_view text) {
    auto v = kelvara::record::parse_json(text);
    EXPECT_TRUE(v) << text;
    if (!v) return Value();
    v->detach();
    return *v;
}

// A section with one custom pool of the given extra members and fee tier, and `generation` as the
// random-generation entries of pool "a" (JSON members without braces; none when empty).
std::string section(std::string_view fee_tier = "0.003", std::string_view amount = "1000",
                    std::string_view generation = "") {
    // fee_tier and amount are spliced in raw, so the caller chooses their JSON type: "0.003" gives
    // a number and "\"NaN\"" gives a string.
    std::string out = R"({"initial_state": {"custom_state": {"pools": [{"pool_name": "a", "symbol_token0": "WETH",
        "symbol_token1": "USDC", "fee_tier": )" + std::string(fee_tier) +
                      R"(, "initial_balance": {"amount": )" + std::string(amount) +
                      R"(, "unit": "token1"}, "decimals0": 18, "decimals1": 6}]}})";
    // The generation members go into an entry for the same pool "a", next to initial_state.
    if (!generation.empty()) out += R"(, "random_generation_params": {"pools": [{"pool_name": "a", )" + std::string(generation) + "}]}";
    // Closes the outer object that the first literal opened.
    return out + "}";
}

// One factory and a WETH/USDC market priced at 2000. build runs the factory's whole configuration
// path on parsed JSON for the given section, Simulation by default.
struct Road {
    Market market{"WETH", "USDC", "2000"};
    kelvara::univ3::UniswapV3Factory factory;

    std::expected<kelvara::config::ProtocolBuild, DynError> build(std::string_view config,
                                                                  EnvironmentSection s = EnvironmentSection::Simulation) {
        return factory.build_from_config(market.time, market.builder, json(config), s);
    }
    // "" when the entry builds, else the whole error chain.
    std::string outcome(std::string_view config, EnvironmentSection s = EnvironmentSection::Simulation) {
        auto built = build(config, s);
        return built ? "" : built.error().chain();
    }
};

TEST(SectionFactory, ValidEntryBuildsItsPool) {
    Road road;
    auto built = road.build(section());
    ASSERT_TRUE(built) << built.error().chain();
    ASSERT_EQ(built->protocols.size(), 1u);
    // The pool's id is its pool_name.
    EXPECT_EQ(built->protocols[0]->id().view(), "a");
    // There is no random_generation_params entry, so no generator is built.
    EXPECT_TRUE(built->generators.empty());
    EXPECT_EQ(road.factory.id().view(), "uniswap_v3");
    // The debug text shows the factory's id wrapped in its Identifier and SharedText forms.
    EXPECT_EQ(road.factory.debug(), "UniswapV3Factory { id: Identifier(SharedText(\"uniswap_v3\")) }");
}

// The schema's refusal: its whole report after the factory's context, every finding in it (an AnyOf
// shows the alternative that read furthest).
TEST(SectionFactory, SchemaFindingsAreTheWholeReport) {
    // Every schema refusal opens with the factory's context and the top-level AnyOf, because the
    // section has two accepted forms.
    const std::string invalid = "Protocol provided an invalid config for uniswap_v3: > error any_of AnyOf conditions are "
                                "not met  \n  detail: AnyOf {\n    path: \"\",\n    states: [\n";
    // Each config is paired with the findings its report must contain, in order: an unknown
    // member, a non-object, wrong types, and two faulty pools reported together.
    const struct {
        std::string config;
        std::vector<std::string> findings;  // in the report, in this order
    } cases[] = {
        {R"({"initial_state": {}, "foo": 1})", {"Properties {", "path: \"\"", "Additional property 'foo' is not allowed"}},
        {"null", {"WrongType {", "The value must be object"}},
        {section("\"NaN\""), {"/initial_state/custom_state/pools/0/fee_tier", "The value must be number"}},
        {section("0.003", "1000", R"("swaps": 5)"),
         {"/random_generation_params/pools/0/swaps", "The value must be object"}},
        {R"({"initial_state": {"custom_state": {"pools": [{"pool_name": "a", "fee_tier": "x"}, {"pool_name": 1}]}}})",
         {"/initial_state/custom_state/pools/0/fee_tier", "/initial_state/custom_state/pools/1/pool_name"}},
    };
    for (const auto& c : cases) {
        Road road;
        const std::string got = road.outcome(c.config);
        // The prefix and the closing "}\n" show that the whole report follows the context, not
        // just one finding from it.
        EXPECT_TRUE(got.starts_with(invalid)) << got;
        EXPECT_TRUE(got.ends_with("}\n")) << got;
        // Each search starts where the previous finding was found, so the findings must appear in
        // the listed order. Once one is missed, at becomes npos and every later search also fails.
        std::size_t at = 0;
        for (const std::string& finding : c.findings) {
            at = got.find(finding, at);
            EXPECT_NE(at, std::string::npos) << finding << " in " << got;
        }
        // One alternative of each AnyOf: the section's other form, which read less far, is not shown.
        auto count = [&](std::string_view what) {
            std::size_t n = 0;
            for (std::size_t i = got.find(what); i != std::string::npos; i = got.find(what, i + 1)) ++n;
            return n;
        };
        // Each AnyOf or OneOf shows exactly one alternative, so the number of ValidationState
        // blocks equals the number of combinators. For example, one AnyOf holding one OneOf gives
        // two states.
        EXPECT_EQ(count("ValidationState {"), count("AnyOf {") + count("OneOf {")) << got;
    }
}

// Every failing step of the road after the schema, with the error it returns.
TEST(SectionFactory, EachStepFailsWithItsOwnError) {
    // Reader refusals open with this text, followed in parentheses by the list, the pool and the
    // key that stopped the read.
    const std::string untagged = "Invalid JSON after validation: data did not match any variant of untagged enum "
                                 "SimulationOrBacktest";
    // Fee tier -0.0005 is stopped by the typed rules, which list every fault (the second case has
    // two). 1.5 passes them and is refused later by the build's own fee-range check. Sections of
    // the wrong form name the other section.
    const struct {
        std::string config;
        EnvironmentSection section;
        std::string expected;
    } cases[] = {
        // The typed rules' faults: their report, paths from the section.
        {section("-0.0005"), EnvironmentSection::Simulation,
         "[0].initial_state.custom_state.pools[0].data.fee_tier: lower than 0\n"},
        {section("-0.0005", "-1"), EnvironmentSection::Simulation,
         "[0].initial_state.custom_state.pools[0].data.fee_tier: lower than 0\n"
         "[0].initial_state.custom_state.pools[0].data.initial_balance.amount: lower than 0\n"},
        // A section the schema passes but the reader refuses: the reading error, then the list, the
        // pool and the key that stopped it, with the reader's reason.
        {section("0.003", "1000", R"("my-generation": {"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}})"),
         EnvironmentSection::Simulation,
         untagged + " (random_generation_params pool a: [0]: does not match pattern "
         "/^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"my-generation\"))"},
        {R"({"initial_state": {"custom_state": {"pools": [{"pool_name": "b", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": "5 apples", "initial_balance": {"amount": 1, "unit": "token1"}}]}}})",
         EnvironmentSection::Simulation,
         untagged + " (custom_state pool b, fee_tier: invalid value: string \"5 apples\", expected a Decimal "
         "type representing a fixed-point number)"},
        {R"({"initial_state": {"custom_state": {"pools": [{"pool_name": "b", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003, "initial_balance": {"amount": 1, "unit": "token1"}, "decimals1": 300}]}}})",
         EnvironmentSection::Simulation,
         untagged + " (custom_state pool b, decimals1: invalid value: integer `300`, expected u8)"},
        {section("1.5"), EnvironmentSection::Simulation, "Pool a has the fee tier 1.5, which is not a fraction from 0 to below 1"},
        {R"({"pools": [{"pool_name": "p", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]})",
         EnvironmentSection::Simulation,
         "Protocol uniswap_v3 in protocols_to_simulate must have the simulation form (initial_state); a list of pools "
         "to replay belongs in protocols_to_replay"},
        {section(), EnvironmentSection::Backtest,
         "Protocol uniswap_v3 in protocols_to_replay must have the backtest form (pools); an initial_state of "
         "simulated pools belongs in protocols_to_simulate"},
        {R"({"pools": [{"pool_name": "p", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]})",
         EnvironmentSection::Backtest, "Cannot build pool p: historical pools need the market-data layer"},
    };
    for (const auto& c : cases) {
        Road road;
        const std::string got = road.outcome(c.config, c.section);
        // The whole error chain must match exactly, not only its start.
        EXPECT_EQ(got, c.expected) << c.config;
    }
}

// The generation parameters' rules, each through the whole road: the report text ("" when the
// entry builds).
TEST(SectionFactory, GenerationParametersFollowTheirRules) {
    // A valid frequency that the cases below reuse.
    const std::string freq = R"("frequency": {"poisson": {"nb_of_users_to_simulate": 2.5}})";
    // Path prefix of every typed-rule finding for pool "a"'s generation data. Each expected text
    // adds the key path and one closing newline per level of nested report.
    const std::string at = "[0].random_generation_params.pools[0].data[0]: ";
    // Places one distribution as the value "v" of a swaps entry that has a valid frequency.
    auto values = [&](std::string_view v) { return R"("swaps": {)" + freq + R"(, "values": {"v": )" + std::string(v) + "}}"; };
    // The rules shown are these. tick_spacing must be at least 10 (9 and 1 fail; 10 and "1_0"
    // pass). nb_of_users_to_simulate must be at least 0. Weights must be non-empty, each at least
    // 0, and sum exactly to 1: 0.2 + 0.7 = 0.9 fails, and three 0.3333333333 give 0.9999999999 and
    // fail, while ending in ...4 sums to 1. Uniform min must not exceed max. Normal std is not
    // checked.
    const struct {
        std::string generation;
        std::string expected;
    } cases[] = {
        {R"("swaps": {)" + freq + "}", ""},
        {R"("swaps": {)" + freq + R"(, "tick_spacing": 9})", at + "swaps.tick_spacing: lower than 10\n\n"},
        {R"("swaps": {)" + freq + R"(, "tick_spacing": 10})", ""},
        {R"("swaps": {)" + freq + R"(, "tick_spacing": "1_0"})", ""},
        {R"("swaps": {"frequency": {"linear": {"nb_of_users_to_simulate": -1}}})",
         at + "swaps.frequency[0].nb_of_users_to_simulate: lower than 0\n\n"},
        {R"("swaps": {"frequency": {"linear": {"nb_of_users_to_simulate": 0}}})", ""},
        {values(R"({"discrete": {"weights": [0.2, 0.7]}})"),
         at + "swaps.values: v[0].weights: sum of array must equal to 1, is equal to 0.9\n\n\n"},
        {values(R"({"discrete": {"weights": [0.25, 0.75]}})"), ""},
        {values(R"({"discrete": {"weights": [1]}})"), ""},
        {values(R"({"discrete": {"weights": ["0.30", "0.70"]}})"), ""},
        {values(R"({"two_dim_discrete": {"weights": []}})"), at + "swaps.values: v[0].weights: array cannot be empty\n\n\n"},
        {values(R"({"discrete": {"weights": [-0.5, 1.5]}})"), at + "swaps.values: v[0].weights[0]: lower than 0\n\n\n"},
        {values(R"({"discrete": {"weights": ["0.3333333333", "0.3333333333", "0.3333333334"]}})"), ""},
        {values(R"({"discrete": {"weights": ["0.3333333333", "0.3333333333", "0.3333333333"]}})"),
         at + "swaps.values: v[0].weights: sum of array must equal to 1, is equal to 0.9999999999\n\n\n"},
        {values(R"({"discrete": {"weights": [1], "foo": 1}})"), ""},
        {values(R"({"uniform": {"min": 5, "max": 1}})"),
         at + "swaps.values: v[0].max: lower than 5\nv[0].min: greater than 1\n\n\n"},
        {values(R"({"uniform": {"min": 1, "max": 1}})"), ""},
        {values(R"({"normal": {"mean": 1, "std": -2}})"), ""},
        {R"("a_gen": {"frequency": {"poisson": {"nb_of_users_to_simulate": -1}}}, "b_gen": {)" + freq + R"(, "tick_spacing": 1})",
         at + "a_gen.frequency[0].nb_of_users_to_simulate: lower than 0\nb_gen.tick_spacing: lower than 10\n\n"},
    };
    // A fresh Road for each case, and the same pool section each time, so only the generation
    // members differ.
    for (const auto& c : cases) {
        Road road;
        EXPECT_EQ(road.outcome(section("0.003", "1000", c.generation)), c.expected) << c.generation;
    }
}

// Generation parameters affect only generators; the built pool must serialize the same with them
// and without them.
TEST(SectionFactory, GenerationParametersChangeNothingBuilt) {
    Road with;
    Road without;
    auto a = with.build(section("0.003", "1000", R"("swaps": {"frequency": {"poisson": {"nb_of_users_to_simulate": 3}}})"));
    auto b = without.build(section());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->protocols.size(), b->protocols.size());
    EXPECT_EQ(a->protocols[0]->to_value(), b->protocols[0]->to_value());
}

// Each empty form is tried only in the sections it fits: the pools list in Backtest, initial_state
// in Simulation, and {} in both. Every one builds nothing and logs a "has no pool to build"
// warning.
TEST(SectionFactory, AnEntryWithoutPoolsBuildsNothingWithAWarning) {
    for (const char* empty : {"{}", R"({"pools": []})", R"({"initial_state": {}})"}) {
        for (EnvironmentSection s : {EnvironmentSection::Simulation, EnvironmentSection::Backtest}) {
            if (std::string_view(empty).starts_with(R"({"initial_state")") && s == EnvironmentSection::Backtest) continue;
            if (std::string_view(empty).starts_with(R"({"pools")") && s == EnvironmentSection::Simulation) continue;
            // Capture starts before the build so the warning it logs is collected.
            engine_test::LogCapture::start();
            Road road;
            auto built = road.build(empty, s);
            ASSERT_TRUE(built) << empty << ": " << built.error().chain();
            EXPECT_TRUE(built->protocols.empty() && built->generators.empty());
            const auto& lines = engine_test::LogCapture::lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("has no pool to build") != std::string::npos; }))
                << empty;
        }
    }
}

// An empty pools list still has the backtest form, so Simulation refuses it rather than treating
// it as an empty section.
TEST(SectionFactory, AnEmptyListOfPoolsHasTheBacktestForm) {
    Road road;
    auto built = road.build(R"({"pools": []})", EnvironmentSection::Simulation);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().chain(),
              "Protocol uniswap_v3 in protocols_to_simulate must have the simulation form (initial_state); a list of "
              "pools to replay belongs in protocols_to_replay");
}

TEST(SectionFactory, EachThreadCompilesTheCachedSchemaOnce) {
    // Runs the builds on a fresh thread and returns how many compilations the counter gained
    // there. join finishes before delta is read.
    auto builds_in_new_thread = [](int builds) {
        std::size_t delta = 0;
        std::thread([&] {
            const std::size_t before = kelvara::univ3::SchemaCache::compilations();
            for (int i = 0; i < builds; ++i) {
                Road road;
                EXPECT_TRUE(road.build(section()));
            }
            delta = kelvara::univ3::SchemaCache::compilations() - before;
        }).join();
        return delta;
    };
    // Two builds on one new thread add a single compilation, because the second build reuses the
    // thread's cached schema.
    EXPECT_EQ(builds_in_new_thread(2), 1u);
    // Another new thread compiles again, since the cache belongs to each thread.
    EXPECT_EQ(builds_in_new_thread(1), 1u);
}

// A whole document, offline: timestamps, a simulated environment, gbm and custom spot entries, a
// pool with both decimals and one whose decimals come from the (in-memory) token lookup.
TEST(SectionFactory, OfflineDocumentConvertsIntoProcessesAndPools) {
    // Token lookup that knows WBTC (8) and USDC (6); asked records every symbol looked up.
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->known = {{"WBTC", 8}, {"USDC", 6}};
    // Installed while the object lives, so the build's precision lookups reach these tokens.
    InstalledTokens installed(tokens);
    // weth_usdc gives both decimals. wbtc_usdc gives only decimals0 = 3, so only token1, USDC,
    // needs a lookup.
    auto file = kelvara::config::ConfigFile::deserialize_yaml(R"(
version: "1.0.0"
common: {timestamp_start: 1700000000, timestamp_end: 1700086400, numeraire: USDC}
spot:
  spot_list:
    - {name: WETH/USDC, gbm: {s0: 2000, mu: -0.1, vol: 0.5}}
    - {name: WBTC/USDC, custom: {timestamps: [1699990000, 1700090000], path: [30000, 31000]}}
simulation_environment:
  seed: 11
  protocols_to_simulate:
    uniswap_v3:
      initial_state:
        custom_state:
          pools:
            - {pool_name: weth_usdc, symbol_token0: WETH, symbol_token1: USDC, fee_tier: 0.0005,
               initial_balance: {amount: 1000000, unit: token1}, decimals0: 18, decimals1: 6}
            - {pool_name: wbtc_usdc, symbol_token0: WBTC, symbol_token1: USDC, fee_tier: "0.003",
               initial_balance: {amount: 10, unit: token0}, decimals0: 3}
)");
    ASSERT_TRUE(file) << file.error().message();
    // validate returns its findings; an empty list means the document passes.
    ASSERT_TRUE(kelvara::config::validate(*file).empty());
    const auto& doc = file->version100;
    auto time = doc.simulation_time();
    ASSERT_TRUE(time);
    const auto& env = *doc.simulation_or_backtest_environment.simulation();
    // One process per spot entry, gbm and custom, seeded from the environment's seed.
    auto processes = kelvara::config::spot_processes(*doc.spot, *time, env.seed);
    ASSERT_TRUE(processes) << processes.error().chain();
    ASSERT_EQ(processes->size(), 2u);
    kelvara::spot::SpotOracleBuilder spot_builder(sym("USDC"));
    spot_builder.with_config(*std::move(processes));
    auto builder = kelvara::sim::SharedStateBuilder::create(std::move(spot_builder));
    ASSERT_TRUE(builder);
    kelvara::univ3::UniswapV3Factory factory;
    ASSERT_EQ(env.protocols_to_simulate.size(), 1u);
    EXPECT_EQ(env.protocols_to_simulate[0].first.view(), "uniswap_v3");
    // The entry is given as already read, in the Simulation section.
    auto built = factory.build_from_config(*time, *builder, env.protocols_to_simulate[0].second, EnvironmentSection::Simulation);
    ASSERT_TRUE(built) << built.error().chain();
    ASSERT_EQ(built->protocols.size(), 2u);
    EXPECT_EQ(built->protocols[0]->id().view(), "weth_usdc");
    EXPECT_EQ(built->protocols[1]->id().view(), "wbtc_usdc");
    // Only the missing precision was looked up; the one given is used.
    EXPECT_EQ(tokens->asked, (std::vector<std::string>{"USDC"}));
    const std::string pool = kelvara::record::to_json_string(built->protocols[1]->to_value());
    // 3 comes from the document and 6 from the lookup; WBTC's known 8 is never used.
    EXPECT_NE(pool.find("\"token_decimals\":[3,6]"), std::string::npos) << pool;
}

// The Python factory's configuration road: the same readers, no schema and no typed rules; the
// build still refuses what it cannot build, naming the pool.
TEST(SectionFactory, ConfigEntryRoadReadsAndBuildsWithoutTheChecks) {
    // Same reader text as the checked road, without the "Invalid JSON after validation" prefix.
    const std::string untagged = "data did not match any variant of untagged enum SimulationOrBacktest";
    // Without the schema and typed rules, NaN and -0.0005 reach the build and fail its fee check,
    // tick_spacing 1 and an empty-array initial_state build, and an extra member or a pool without
    // pool_name fails only in the reader.
    const struct {
        std::string config;
        std::string expected;  // "" when it builds
    } cases[] = {
        {section(), ""},
        {section("\"NaN\""), "Pool a has the fee tier NaN, which is not a fraction from 0 to below 1"},
        {section("-0.0005"), "Pool a has the fee tier -0.0005, which is not a fraction from 0 to below 1"},
        {section("0.003", "1000", R"("my-generation": {"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}})"), untagged},
        {section("0.003", "1000", R"("swaps": {"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "tick_spacing": 1})"), ""},
        {R"({"initial_state": {"custom_state": {"pools": [{"symbol_token0": "A"}]}}})", untagged},
        {R"({"initial_state": {}, "extra": 1})", untagged},
        {R"({"initial_state": []})", ""},
        {"{}", ""},
    };
    for (const auto& c : cases) {
        Market market{"WETH", "USDC", "2000"};
        // When reading fails the case ends on the reader's text; only documents that read go on to
        // the build.
        auto read = kelvara::record::try_decode<SimulationOrBacktest>(json(c.config));
        if (!read) {
            EXPECT_EQ(read.error().text(), c.expected) << c.config;
            continue;
        }
        auto built = UniswapV3NativeFactory::build_from_config(market.time, market.builder, *read);
        EXPECT_EQ(built ? "" : built.error().chain(), c.expected) << c.config;
    }
}

// A second factory with the same id replaces the first: one entry remains and it is the second
// one. An unknown id gives null.
TEST(SectionFactory, FactoriesAreKeyedByTheirId) {
    kelvara::config::ProtocolFactories factories;
    auto first = std::make_shared<kelvara::univ3::UniswapV3Factory>();
    auto second = std::make_shared<kelvara::univ3::UniswapV3Factory>();
    factories.add(first);
    factories.add(second);
    EXPECT_EQ(factories.size(), 1u);
    EXPECT_EQ(factories.find("uniswap_v3"), second.get());
    EXPECT_EQ(factories.find("uniswap_v2"), nullptr);
}

// Each finding renders as a "> error" line with kind, description, path and detail, then a detail
// block listing only the fields that are set. Missing references follow as "> missing" lines.
TEST(SectionFactory, ReportLayoutOfTheSchemaFindings) {
    kelvara::json_schema::ValidationState state;
    kelvara::json_schema::ValidationError required;
    required.kind = kelvara::json_schema::ErrorKind::Required;
    required.path = "/initial_state";
    state.errors.push_back(required);
    kelvara::json_schema::ValidationError type;
    type.kind = kelvara::json_schema::ErrorKind::WrongType;
    type.path = "/a";
    type.detail = "The value must be string";
    state.errors.push_back(type);
    state.missing.push_back("#/definitions/X");
    auto report = kelvara::univ3::format_validation_report(state);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(),
              "> error required This property is required /initial_state \n"
              "  detail: Required {\n"
              "    path: \"/initial_state\",\n"
              "}\n"
              "> error wrong_type Type of the value is wrong /a The value must be string\n"
              "  detail: WrongType {\n"
              "    path: \"/a\",\n"
              "    detail: \"The value must be string\",\n"
              "}\n"
              "> missing #/definitions/X\n");
    // A state with no errors and nothing missing formats as success.
    EXPECT_TRUE(kelvara::univ3::format_validation_report({}));
}

// An AnyOf finding shows the alternative whose findings reach furthest into the value (the first
// of those that reach as far), itself made compact the same way.
TEST(SectionFactory, ReportShowsTheAlternativeThatReadFurthest) {
    using kelvara::json_schema::ErrorKind;
    using kelvara::json_schema::ValidationError;
    using kelvara::json_schema::ValidationState;
    // A state holding one Required error at the given path and nothing missing.
    auto state = [](std::string path) {
        return ValidationState{{ValidationError{ErrorKind::Required, std::move(path), std::nullopt, {}}}, {}};
    };
    // The paths reach 0, 2, 2 and 1 segments deep. /a/b and /c/d tie at two, so the first of them,
    // /a/b, is the one shown.
    ValidationError any{ErrorKind::AnyOf, "", std::nullopt, {state(""), state("/a/b"), state("/c/d"), state("/e")}};
    // The nested OneOf is made compact too: of /x and /x/y, only the deeper /x/y remains.
    ValidationError inner{ErrorKind::OneOf, "/x", std::nullopt, {state("/x"), state("/x/y")}};
    // Added to the second alternative, so it appears inside the state that is chosen.
    any.states[1].errors.push_back(inner);
    auto report = kelvara::univ3::format_validation_report(ValidationState{{any}, {}});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(),
              "> error any_of AnyOf conditions are not met  \n"
              "  detail: AnyOf {\n"
              "    path: \"\",\n"
              "    states: [\n"
              "        ValidationState {\n"
              "            errors: [\n"
              "                Required {\n"
              "                    path: \"/a/b\",\n"
              "                },\n"
              "                OneOf {\n"
              "                    path: \"/x\",\n"
              "                    states: [\n"
              "                        ValidationState {\n"
              "                            errors: [\n"
              "                                Required {\n"
              "                                    path: \"/x/y\",\n"
              "                                },\n"
              "                            ],\n"
              "                            missing: [],\n"
              "                        },\n"
              "                    ],\n"
              "                },\n"
              "            ],\n"
              "            missing: [],\n"
              "        },\n"
              "    ],\n"
              "}\n");
}

}  // namespace
}  // namespace factory_test
