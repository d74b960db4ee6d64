// Parameters and their signature, checking with field collection, and evaluation over a recorded
// metric history, against a registry assembled from the landed field parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "../log_capture.hpp"
#include "micro_language/condition.hpp"
#include "micro_language/grammar.hpp"
#include "simulator/simulation/evaluation_context.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"
#include "simulator_fields/register.hpp"
#include "statistics/metric_function.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

using namespace kelvara;
using namespace kelvara::micro;
using kelvara::sim::EvalContext;
using kelvara::sim::History;
using kelvara::sim::SeriesCache;
using fields::SimulatorRegistry;

namespace {

// Registers the field components once, before any test runs, so that registries built in the tests
// can find the field kinds.
class RegisterKinds : public ::testing::Environment {
public:
    void SetUp() override { fields::register_field_components(); }
};
// gtest owns the environment passed to AddGlobalTestEnvironment. Registering from a
// namespace-scope initializer makes it happen before RUN_ALL_TESTS.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RegisterKinds);

// The whitelist result is dereferenced without a check, because these two tokens are expected to
// build.
fields::Whitelist usdc_weth() { return *fields::Whitelist::from_tokens(std::vector<std::string>{"USDC", "WETH"}); }

// The actor alice; the pool-like protocol pool (Uniswap V3 fields) and the global fields.
SimulatorRegistry sample_registry() {
    // A single registration step declares the actor and the protocol "pool". That protocol has
    // both a Uniswap V3 parser and its actor counterpart over the same two tokens.
    std::vector<fields::RegistrationStep> steps;
    steps.push_back([]() -> std::expected<fields::ObservableRegistration, DynError> {
        fields::ObservableRegistration r;
        r.agent_ids = {"alice"};
        r.common_tokens = {"USDC", "WETH"};
        r.push_entry("pool", std::make_unique<fields::UniswapV3Parser>(usdc_weth()),
                     std::make_unique<fields::ActorUniswapV3Parser>(usdc_weth()));
        return r;
    });
    // Each call builds a new registry, so callers that need one shared registry must keep the
    // result.
    auto registry = SimulatorRegistry::build(steps);
    EXPECT_TRUE(registry) << registry.error().chain();
    return *std::move(registry);
}

const instant::Instant kStart = instant::Instant::from_unix(1'438'214'400);  // 2015-07-30

// Sealing fixes the parameters' signature. Conditions parsed against these parameters are accepted
// only by parameters with the same signature.
SealedParameters sealed_at(instant::Instant start = kStart) { return Parameters::make(sample_registry(), start).seal(); }

// Resolves a field name through the sealed parameters and assumes it exists in the sample
// registry.
SimulationField field(const SealedParameters& p, std::string_view text) { return *p.internal.resolve_field(text); }

Decimal dec(std::string_view text) { return *Decimal::from_text(text); }

// ---- signature

TEST(ConditionParameters, SignatureOfTheStartDateMatchesPythonsHash) {
    // Each line holds, in order, seconds, nanoseconds, the lowercase hex of the packed start date
    // and the hash Python gives for it.
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/condition_signature_cases.txt");
    ASSERT_TRUE(in) << "missing condition_signature_cases.txt";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream fields_in(line);
        std::int64_t seconds = 0;
        std::uint32_t nanos = 0;
        std::string hex;
        std::int64_t python_hash = 0;
        fields_in >> seconds >> nanos >> hex >> python_hash;
        const auto date = instant::Instant::from_unix(seconds, nanos);
        // The packed bytes are written as two lowercase hex digits each, so they can be compared
        // with the file's text.
        const auto packed = packed_start_date(date);
        std::string packed_hex;
        for (auto b : packed) packed_hex += fmt::format("{:02x}", b);
        EXPECT_EQ(packed_hex, hex) << line;
        const Parameters p = Parameters::make(sample_registry(), date);
        auto signature = static_cast<std::int64_t>(parameters_signature(p));
        // Python's hash never returns -1 and uses -2 in its place, so the signature is mapped the
        // same way before comparing.
        if (signature == -1) signature = -2;
        EXPECT_EQ(signature, python_hash) << line;
        ++cases;
    }
    // Requiring at least 8 cases keeps an empty or short data file from passing silently.
    EXPECT_GE(cases, 8);
}

// The signature depends on the start date and the custom functions, not on the registry.
// Parameters built with an empty registry match the full one, while a start just 1 ns later does
// not.
TEST(ConditionParameters, SignatureCoversDateAndFunctionsNotRegistry) {
    const auto a = Parameters::make(sample_registry(), kStart).seal();
    const auto b = Parameters::make(*SimulatorRegistry::build({}), kStart).seal();
    EXPECT_EQ(a.signature, b.signature);
    EXPECT_NE(a.signature, sealed_at(instant::Instant::from_unix(1'438'214'400, 1)).signature);

    // Builds a one-argument function that returns its argument, named as given.
    auto f = [](std::string name) {
        return CustomFunction{name, {"x"}, {Statement{ReturnStatement{unchecked("x", 0)}}}};
    };
    Parameters p1 = Parameters::make(sample_registry(), kStart);
    p1.custom_functions.emplace("f", f("f"));
    p1.custom_functions.emplace("g", f("g"));
    Parameters p2 = Parameters::make(sample_registry(), kStart);
    p2.custom_functions.emplace("g", f("g"));
    p2.custom_functions.emplace("f", f("f"));
    // The functions are inserted in opposite orders, yet the signatures match, so insertion order
    // does not affect the signature.
    EXPECT_EQ(parameters_signature(p1), parameters_signature(p2));
    EXPECT_NE(parameters_signature(p1), a.signature);
    // Functions are found by both name and argument count, so "f" with 2 arguments is not found.
    EXPECT_TRUE(p1.find_custom_function("f", 1));
    EXPECT_FALSE(p1.find_custom_function("f", 2));

    // The signature is written in uppercase hex and right-aligned in 16 columns. The three digits
    // of 0xABC get 13 leading spaces.
    EXPECT_EQ(signature_text(0xABC), "             ABC");
    EXPECT_EQ(field_to_metric_string(a, field(a, "pool.dex_spot")), "pool.dex_spot");

    LocalVariables locals;
    EXPECT_FALSE(locals.get("x"));
    // Setting a name that is already present replaces its value.
    locals.set("x", dec("1"));
    locals.set("x", dec("2"));
    EXPECT_EQ(*locals.get("x"), dec("2"));
}

// ---- checking and collection

TEST(ConditionCheck, RefusedConditions) {
    // Functions are matched by exact name and argument count, so "MIN" is undefined. An unresolved
    // field is reported with its text and 0-based start position: "min(" is 4 characters and
    // "current_time > 1 AND " is 21. A field with token arguments is quoted in normalized form,
    // with blanks removed and values quoted. Parse errors give a 1-based line:column, so column 5
    // is the end of "a = ".
    const auto sealed = sealed_at();
    const std::pair<const char*, const char*> cases[] = {
        {"min(1) = 1", "Undefined function min (with 1 arguments)"},
        {"MIN(1, 2) = 1", "Undefined function MIN (with 2 arguments)"},
        {"min(nothing.dex_spot, 2) = 1", "'nothing.dex_spot' starting at position 4"},
        {"current_time > 1 AND other.dex_spot > 1", "'other.dex_spot' starting at position 21"},
        {"pool.total_volume:{ \"USDC\" ,token=WETH } > 0",
         "'pool.total_volume:{\"USDC\", token=\"WETH\"}' starting at position 0"},
        {"ewma of pool.dex_spot between t=t-days(7) and t > 0", "Undefined metric function 'ewma'"},
        {"median of pool.dex_spot between t and t > 0", "Undefined metric function 'median'"},
        {"a = ", "error at 1:5: expected one of \"(\", composed identifier, expression, float, identifier"},
    };
    for (const auto& [text, message] : cases) {
        auto c = Condition::parse(text, sealed);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error().message(), message) << text;
    }
    // The resolution error is kept as the cause.
    auto c = Condition::parse("nothing.dex_spot > 1", sealed);
    // message() shows only the failed text and position, while cause() keeps the registry's reason
    // for the failure.
    EXPECT_NE(c.error().cause().find("Unknown protocol nothing"), std::string::npos) << c.error().full();
}

// initialize returns one request per field read from the history. A field that is also aggregated
// is requested as a series with its window. Global fields such as current_time are never
// requested, because their values come from the clock.
TEST(ConditionCheck, CollectsFieldsWithTheirShapes) {
    const auto sealed = sealed_at();
    const auto spot = field(sealed, "pool.dex_spot");
    const auto liquidity = field(sealed, "pool.liquidity");
    auto collect = [&](std::string_view text) {
        auto c = Condition::parse(text, sealed);
        EXPECT_TRUE(c) << text << ": " << c.error().full();
        // The same sealed parameters are passed back, so the signature check in initialize passes.
        auto requests = c->initialize(sealed);
        EXPECT_TRUE(requests);
        return *requests;
    };
    // Plain reads are Instant; a field also aggregated is one Timeseries entry.
    auto r = collect("pool.dex_spot > 1 AND mean of pool.dex_spot between t=t-days(7) and t > pool.liquidity");
    ASSERT_EQ(r.size(), 2u);
    for (const auto& req : r) {
        if (req.field == spot) {
            ASSERT_TRUE(req.window);
            // "t=t-days(7)" is kept as a delay of 7 days from the current time, not as a fixed
            // instant.
            EXPECT_EQ(req.window->begin, (TimePoint{DelayedCurrentTime{{TimeUnit::Kind::Days, 7}}}));
        } else {
            EXPECT_EQ(req.field, liquidity);
            EXPECT_FALSE(req.window);
        }
    }
    // Two windows over one field: one entry.
    const auto two = collect("mean of pool.dex_spot between t=t-days(7) and t > mean of pool.dex_spot between t=t-weeks(1) and t");
    EXPECT_EQ(two.size(), 1u);
    // The global fields come from the clock.
    EXPECT_TRUE(collect("current_time > 1 OR last_update > 2 OR max(current_time, 1) > 0").empty());
    // A checked tree holds only fields.
    auto checked = Condition::parse("pool.dex_spot > 1", sealed);
    const auto& cmp = std::get<CompareNode>(checked->tree.node);
    // After checking, an identifier in the tree holds the resolved SimulationField instead of its
    // text.
    EXPECT_TRUE(std::holds_alternative<SimulationField>(std::get<IdentifierExpr>(cmp.left->node).id));

    auto built = InitializedCondition::make(*checked, sealed);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->fields.size(), 1u);
    // A field read only plainly has the Instant shape.
    EXPECT_EQ(built->fields[0].kind, ValueShape::Kind::Instant);
    // Every condition compiled against one registry keeps that registry, not a copy of its tables.
    const SimulatorRegistry registry = sample_registry();
    for (const char* text : {"pool.dex_spot > 1", "mean of pool.dex_spot between t=t-minutes(10) and t > 0"}) {
        // Parameters sealed from one registry object share its tables, so a compiled condition
        // does not copy them.
        const SealedParameters own = Parameters::make(registry, kStart).seal();
        auto compiled = InitializedCondition::make(*Condition::parse(text, own), own);
        ASSERT_TRUE(compiled) << text;
        EXPECT_TRUE(compiled->sealed.internal.registry.shares_tables_with(registry)) << text;
    }

    // Other parameters (another start date) are refused.
    const auto other = sealed_at(instant::Instant::from_unix(1'438'214'401));
    // A start date just one second later changes the signature, so initialize refuses the checked
    // condition.
    EXPECT_EQ(checked->initialize(other).error().message(), std::string(kInvalidSignature));
}

using kelvara::test::LogCapture;

// Different windows over one field still produce a single request, which keeps one window, and
// exactly one ERROR line is logged for that field. Even three distinct windows log once. Windows
// are compared by their form, so days(7) and weeks(1) count as different, while repeated equal
// windows log nothing.
TEST(ConditionCheck, TwoWindowsOverOneFieldLogAnError) {
    const auto sealed = sealed_at();
    LogCapture::start();
    const std::pair<const char*, std::size_t> cases[] = {
        // One window, also read plainly, and two equal windows: no event.
        {"mean of pool.dex_spot between t=t-days(7) and t > pool.dex_spot", 0},
        {"mean of pool.dex_spot between t=t-days(7) and t > max of pool.dex_spot between t=t-days(7) and t", 0},
        // Seven days and one week are different windows.
        {"mean of pool.dex_spot between t=t-days(7) and t > mean of pool.dex_spot between t=t-weeks(1) and t", 1},
        {"sum of pool.liquidity between t and t > 0 AND sum of pool.liquidity between last_update and t > 0 AND "
         "sum of pool.liquidity between t=0 and t > 0",
         1},
    };
    for (const auto& [text, events] : cases) {
        // The captured lines are cleared for each case, so the comparison sees only that case's
        // events.
        LogCapture::lines().clear();
        auto c = Condition::parse(text, sealed);
        ASSERT_TRUE(c) << text << ": " << c.error().full();
        auto requests = c->initialize(sealed);
        ASSERT_TRUE(requests) << text;
        ASSERT_EQ(requests->size(), 1u) << text;
        EXPECT_TRUE((*requests)[0].window) << text;
        // Builds `events` copies of the expected log line (zero or one).
        std::vector<std::string> expected(
            events, "ERROR simulator::visitor::collect_simulator_fields: Naive implementation of "
                    "CollectSimulatorFields::into_vec may need update");
        EXPECT_EQ(LogCapture::lines(), expected) << text;
    }
}

// Writes a value the way signature_text does: uppercase hex, space-padded to 16 columns. This lets
// the expected debug texts embed the signature.
std::string hex16(std::uint64_t v) {
    std::ostringstream out;
    out << std::setw(16) << std::uppercase << std::hex << v;
    return out.str();
}

// Debug texts follow a fixed nested form. negate(boolean(false)) prints as Not(Literal(false)),
// and a decimal literal prints as Literal(Normal(...)). The sealed form embeds the parameters, the
// registry's own debug text and the padded signature.
TEST(ConditionCheck, DebugForms) {
    Parameters p = Parameters::make(sample_registry(), kStart);
    p.custom_functions.emplace(
        "twice", CustomFunction{"twice", {"x"},
                                {Statement{IfElseStatement{negate(boolean(false)),
                                                           {Statement{AssignStatement{"y", Expr{IdentifierExpr{LocalName{"x"}}}}}},
                                                           {}}},
                                 Statement{ReturnStatement{binary(BinaryOp::Mul, Expr{IdentifierExpr{LocalName{"y"}}},
                                                                  literal(dec("2")))}}}});
    // Sealing consumes the parameters, so the custom function is reached afterwards only through
    // sealed.internal.
    const SealedParameters sealed = std::move(p).seal();
    const std::string function =
        "CustomFunction { name: \"twice\", args: [\"x\"], statements: [IfElse(Not(Literal(false)), "
        "[Assign(\"y\", Identifier(Local(\"x\")))], []), Return(Mul(Identifier(Local(\"y\")), Literal(Normal(2))))] }";
    EXPECT_EQ(debug_text(sealed.internal.custom_functions.at("twice")), function);
    EXPECT_EQ(debug_text(sealed), "SealedParameters { internal: Parameters { start_date: 2015-07-30T00:00:00Z, "
                                  "custom_functions: {\"twice\": " + function + "}, registry: " +
                                      sealed.internal.registry.debug() + " }, signature: " + hex16(sealed.signature) + " }");
    EXPECT_EQ(hex16(sealed.signature).size(), 16u);

    auto c = Condition::parse("pool.dex_spot > twice(1) OR sum of pool.liquidity between t=t-days(1) and t > 0", sealed);
    ASSERT_TRUE(c) << c.error().full();
    const std::string spot = field(sealed, "pool.dex_spot").debug();
    const std::string liquidity = field(sealed, "pool.liquidity").debug();
    const std::string condition =
        "Condition { tree: Or(Gt(Identifier(Field(" + spot + ")), Call(\"twice\", [Literal(Normal(1))])), "
        "Gt(Aggregation(\"sum\", Identifier(Field(" + liquidity + ")), Window { begin: DelayedCurrentTime(Days(1)), "
        "end: CurrentTime }), Literal(Normal(0)))), parameter_signature: " + hex16(sealed.signature) + " }";
    EXPECT_EQ(debug_text(*c), condition);
    auto init = InitializedCondition::make(*c, sealed);
    ASSERT_TRUE(init);
    const std::string text = debug_text(*init);
    const std::string head = "InitializedCondition { condition: " + condition + ", sealed: " + debug_text(sealed) + ", fields: [";
    // The head, up to the field list, must match exactly. Only the list of fields may vary.
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The order of the fields is not fixed.
    const std::string a = "Instant(" + spot + ")", b = "Timeseries(" + liquidity + ")";
    // The two fields may appear in either order, so both orders are accepted.
    EXPECT_TRUE(text.substr(head.size()) == a + ", " + b + "] }" || text.substr(head.size()) == b + ", " + a + "] }")
        << text;
}

// ---- evaluation

struct Sim {
    // Each Sim starts its simulation time at 0 and has an empty history and cache. A test may
    // replace `sealed` before evaluating.
    SealedParameters sealed = sealed_at();
    sim::SimulationTime time = *sim::SimulationTime::create(0, std::nullopt);
    History history;
    SeriesCache cache;

    // Each call parses, checks and initializes the text again. It then evaluates with a clock at
    // the given block, passing the series cache only when `cached` is set.
    std::expected<bool, LanguageError> eval(std::string_view text, std::uint64_t block, bool cached = false) {
        auto c = Condition::parse(text, sealed);
        if (!c) return std::unexpected(c.error());
        auto init = InitializedCondition::make(*c, sealed);
        const sim::SimulationClock clock(time, block);
        const EvalContext context{clock, init->sealed, history, cached ? &cache : nullptr};
        return init->eval(context);
    }
    // Folds a result into "true", "false" or the error message, so that cases can be listed as
    // text pairs.
    std::string error(std::string_view text, std::uint64_t block) {
        auto r = eval(text, block);
        return r ? (*r ? "true" : "false") : r.error().message();
    }
    // operator[] creates the field's series if it is absent. Points are appended after any that
    // are already present.
    void record(std::string_view text, std::vector<std::pair<std::uint64_t, Decimal>> points) {
        auto& series = history[field(sealed, text)];
        for (auto& [b, v] : points) series.push_back({b, v});
    }
};

// Evaluating at block b reads each field's value at block b - 1 and needs the series' newest point
// to be exactly there. At block 10, dex_spot (newest at 9) reads 3, while liquidity (newest at 7)
// is refused. A field whose series is empty counts as missing for a plain read, but a window over
// it is empty, so its sum is 0.
TEST(ConditionEval, LookupsAndTheirMessages) {
    Sim run;
    run.record("pool.dex_spot", {{8, dec("2")}, {9, dec("3")}});
    run.record("pool.liquidity", {{7, dec("5")}});
    // operator[] leaves an empty series for the field.
    run.history[field(run.sealed, "pool.current_tick")];  // present, empty
    // Division by zero, ln(0) and the square root of a negative number all give values that fail
    // every comparison, so both a comparison and its negated opposite yield false and true
    // respectively. OR and AND evaluate left to right and stop early, so a missing field on the
    // right of a decided operand is never read. "**" groups to the right, so 2 ** 3 ** 2 is 2^9 =
    // 512, while subtraction groups to the left.
    const std::pair<const char*, const char*> cases[] = {
        {"pool.dex_spot = 3", "true"},
        {"pool.dex_spot = 3.000", "true"},  // scale does not matter
        {"pool.liquidity = 5",
         "No metric pool.liquidity available in block BlockNumber(9), last available in block BlockNumber(7)"},
        {"pool.total_value_locked > 0", "Metric name pool.total_value_locked does not exist in simulation"},
        {"pool.current_tick > 0", "Metric name pool.current_tick does not exist in simulation"},
        {"sum of pool.current_tick between t=0 and t = 0", "true"},  // empty history, empty series
        {"pool.dex_spot / 0 > 0", "false"},
        {"NOT pool.dex_spot / 0 <= 0", "true"},
        {"ln(0) = ln(0)", "false"},
        {"sqrt(0 - 1) < 1", "false"},
        {"true OR pool.total_value_locked > 0", "true"},
        {"false AND pool.total_value_locked > 0", "false"},
        {"pool.total_value_locked > 0 OR true", "Metric name pool.total_value_locked does not exist in simulation"},
        {"log(8, 2) > 2.999999 AND log(8, 2) < 3.000001 AND NOT log(8, 1) < 0 AND NOT log(8, 1) >= 0 AND abs(-2) = 2 AND max(1, 2) = 2 AND min(1, 2) = 1 AND pow(2, 10) = 1024", "true"},
        {"2 ** 3 ** 2 = 512 AND 2 ^ 3 = 8 AND 1 + 2 * 3 = 7 AND 7 - 2 - 1 = 4", "true"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(run.error(text, 10), expected) << text;
    // A newer observation than the block before is refused too; block 0 reads block 0.
    EXPECT_EQ(run.error("pool.dex_spot = 3", 9),
              "No metric pool.dex_spot available in block BlockNumber(8), last available in block BlockNumber(9)");
    // At block 0 there is no earlier block, so the value recorded at block 0 itself is read.
    Sim start;
    start.record("pool.dex_spot", {{0, dec("4")}});
    EXPECT_EQ(start.error("pool.dex_spot = 4", 0), "true");
}

// Blocks are 12 s apart. current_time is the elapsed time in 365-day years, so block 12 gives 144
// / 31,536,000. ExactTime{1} is the start plus 31,536,000 s.
TEST(ConditionEval, CurrentTimeAndTimePoints) {
    Sim run;
    const sim::SimulationClock clock(run.time, 12);
    const History empty;
    // No series cache is passed here, only the clock, the parameters and the empty history.
    const EvalContext context{clock, run.sealed, empty};
    const auto now = field(run.sealed, "current_time");
    EXPECT_EQ(context.field_value(now)->to_string(), Decimal::from_f64_or_nan(144.0 / 31'536'000.0).to_string());
    // With this clock, last_update equals current_time.
    EXPECT_EQ(context.field_value(field(run.sealed, "last_update"))->to_string(), context.field_value(now)->to_string());
    const sim::SimulationClock at_start(run.time, 0);
    EXPECT_TRUE(context.field_value(now)->is_number());
    EXPECT_TRUE((EvalContext{at_start, run.sealed, empty}.field_value(now)->is_zero()));

    const sim::SimulationClock later(run.time, 100'000);
    const EvalContext ctx{later, run.sealed, empty};
    // Both delays come to the same instant: 7 days equals 1 week.
    EXPECT_EQ(*ctx.time_point(DelayedCurrentTime{{TimeUnit::Kind::Days, 7}}),
              *ctx.time_point(DelayedCurrentTime{{TimeUnit::Kind::Weeks, 1}}));
    EXPECT_EQ(*ctx.time_point(CurrentTime{}), later.current_time());
    EXPECT_EQ(*ctx.time_point(ExactTime{dec("1")}), run.time.start_time().checked_add_seconds(31'536'000).value());
    // Points beyond the representable dates, or whose millisecond count saturates, are errors.
    for (const TimePoint& p : {TimePoint{ExactTime{dec("300000")}}, TimePoint{ExactTime{dec("-1e12")}},
                               TimePoint{DelayedCurrentTime{{TimeUnit::Kind::Weeks, 9223372036854775807}}},
                               TimePoint{DelayedCurrentTime{{TimeUnit::Kind::Minutes, 9223372036854775807}}}}) {
        // Each point in the loop is either past the representable dates or saturates its
        // millisecond count, so each must fail with a message quoting the point.
        auto at = ctx.time_point(p);
        ASSERT_FALSE(at) << to_text(p);
        EXPECT_EQ(at.error().message(), "Time point " + to_text(p) + " is out of range");
    }
    Sim r2;
    r2.record("pool.dex_spot", {{1, dec("1")}});
    // A window bound out of range fails the whole evaluation with the same message.
    EXPECT_EQ(r2.error("mean of pool.dex_spot between t=t-weeks(9223372036854775807) and t > 0", 2),
              "Time point t=t-weeks(9223372036854775807) is out of range");
}

// At block 11, t is 132 s. One minute earlier is 72 s, which is block 6, so blocks 6 to 10 with
// values 6 to 10 fall inside. Evaluation with and without the series cache must agree.
TEST(ConditionEval, WindowsOverTheHistory) {
    Sim run;
    // Blocks 12 s apart: values 1..10 at blocks 1..10.
    std::vector<std::pair<std::uint64_t, Decimal>> points;
    for (std::uint64_t b = 1; b <= 10; ++b) points.push_back({b, Decimal::from_u64(b)});
    run.record("pool.dex_spot", points);
    for (bool cached : {false, true}) {
        // At block 11: "t" is block 11's time; t minus one minute is block 6's time (inclusive bound).
        EXPECT_EQ(*run.eval("mean of pool.dex_spot between t=t-minutes(1) and t = 8", 11, cached), true);
        EXPECT_EQ(*run.eval("sum of pool.dex_spot between t=t-minutes(1) and t = 40", 11, cached), true);
        // Only points stamped exactly at the current time: none here, so the mean is NaN.
        EXPECT_EQ(*run.eval("sum of pool.dex_spot between t and t = 0", 11, cached), true);
        // The mean of no points compares unequal even to itself, so this condition is false.
        EXPECT_EQ(*run.eval("mean of pool.dex_spot between t and t = mean of pool.dex_spot between t and t", 11, cached),
                  false);
        // begin after end: empty.
        EXPECT_EQ(*run.eval("sum of pool.dex_spot between t and t=t-minutes(1) = 0", 11, cached), true);
        EXPECT_EQ(*run.eval("max of pool.dex_spot between t=0 and t = 10", 11, cached), true);
    }
}

// With and without the kept series, a window that both names a missing field and reaches an
// out-of-range time point fails with the same error: the field's, as in the daily window functions.
TEST(ConditionEval, AWindowFailsWithTheSameErrorWithOrWithoutTheKeptSeries) {
    // For each case, a missing field is reported ahead of an out-of-range bound, both with and
    // without the kept series. An out-of-range error appears only when the field exists.
    Sim run;
    run.record("pool.dex_spot", {{1, dec("1")}});
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"mean of pool.liquidity between t=t-weeks(9223372036854775807) and t > 0",
         "Metric name pool.liquidity does not exist in simulation"},
        {"sum of pool.liquidity between t=0 and t=300000 > 0", "Metric name pool.liquidity does not exist in simulation"},
        {"mean of pool.dex_spot between t=t-weeks(9223372036854775807) and t > 0",
         "Time point t=t-weeks(9223372036854775807) is out of range"},
        {"volatility of pool.liquidity between t=300000 and t > 0", "Metric name pool.liquidity does not exist in simulation"},
    };
    for (const auto& c : cases) {
        for (bool cached : {false, true}) {
            auto r = run.eval(c.text, 2, cached);
            ASSERT_FALSE(r) << c.text << (cached ? " (kept series)" : "");
            EXPECT_EQ(r.error().message(), c.error) << c.text << (cached ? " (kept series)" : "");
        }
    }
}

TEST(ConditionEval, DailyWindowFunctionResamplesAnIrregularHistory) {
    // 86,400 s / 12 s = 7200 blocks a day, so blocks 0, 7200 and 21600 are days 0, 1 and 3.
    Sim run;
    // One value a day with a gap: days 0, 1, 3 (blocks of 12 s: 7200 blocks a day).
    run.record("pool.dex_spot", {{0, dec("100")}, {7200, dec("110")}, {21600, dec("90")}});
    // At block 21601 the block before is 21600, which is the series' newest point, so the read is
    // accepted.
    const sim::SimulationClock clock(run.time, 21601);
    auto series = EvalContext{clock, run.sealed, run.history}.field_series(field(run.sealed, "pool.dex_spot"));
    ASSERT_TRUE(series);
    auto daily = statistics::timeseries::resample(*series, instant::TimeDelta::from_seconds(86'400));
    ASSERT_TRUE(daily);
    // Daily resampling fills the gap at day 2, giving four points from day 0 to day 3.
    ASSERT_EQ(daily->len(), 4u);  // day 2 interpolated
    const auto fn = statistics::metric_function("volatility");
    ASSERT_TRUE(fn);
    ASSERT_TRUE(fn->needs_daily_sampling);
    const double expected = *fn->implementation(*daily);
    auto c = Condition::parse("volatility of pool.dex_spot between t=0 and t > 0", run.sealed);
    ASSERT_TRUE(c) << c.error().full();
    auto init = InitializedCondition::make(*c, run.sealed);
    // The condition's value equals the window function over the resampled series.
    ASSERT_TRUE(std::isfinite(expected) && expected > 0) << expected;
    // Equality with the decimal text of the directly computed volatility holds, while > and <
    // fail. This shows the condition applies the same daily resampling.
    for (const auto& [op, holds] : {std::pair{" = ", true}, std::pair{" > ", false}, std::pair{" < ", false}}) {
        const std::string text = std::string("volatility of pool.dex_spot between t=0 and t") + op +
                                 Decimal::from_f64_or_nan(expected).to_string();
        EXPECT_EQ(*run.eval(text, 21601), holds) << text;
    }
}

// A flat chain of 10,000 (and 100,000) terms parses, checks, lists its field once and evaluates.
TEST(ConditionEval, FlatChainsCheckAndEvaluate) {
    // With 3 at block 9, the sum chain adds "+ 1" terms - 1 times, so its value is 3 + (terms - 1)
    // = terms + 2.
    Sim run;
    run.record("pool.dex_spot", {{9, dec("3")}});
    for (int terms : {10000, 100000}) {
        std::string all = "pool.dex_spot = 3";
        std::string sum = "pool.dex_spot";
        for (int i = 1; i < terms; ++i) {
            all += " AND pool.dex_spot = 3";
            sum += " + 1";
        }
        EXPECT_EQ(run.error(all, 10), "true") << terms;
        EXPECT_EQ(run.error(sum + " = " + std::to_string(terms + 2), 10), "true") << terms;
        EXPECT_EQ(run.error(sum + " = " + std::to_string(terms + 1), 10), "false") << terms;
        auto c = Condition::parse(all, run.sealed);
        ASSERT_TRUE(c);
        auto init = InitializedCondition::make(*c, run.sealed);
        ASSERT_TRUE(init);
        // Ten thousand or more repeats of one field still yield a single field entry.
        EXPECT_EQ(init->fields.size(), 1u);
        // The first failing term of a chain decides, the others are not evaluated.
        EXPECT_EQ(run.error("pool.dex_spot = 2 AND " + all + " AND pool.total_value_locked > 0", 10), "false");
        // Every earlier term holds, so evaluation reaches the missing field and its error becomes
        // the result.
        EXPECT_EQ(run.error(all + " AND pool.total_value_locked > 0", 10),
                  "Metric name pool.total_value_locked does not exist in simulation");
    }
}

// The cache assumes histories that only grow; a history changed otherwise is read again whole and
// gives what a fresh read gives.
TEST(ConditionEval, SeriesCacheReadsAChangedHistoryAgain) {
    // full_reads() counts how many times the cache has read a series from its start.
    Sim run;
    const std::string text = "sum of pool.dex_spot between t=0 and t = ";
    run.record("pool.dex_spot", {{7, dec("1")}, {8, dec("2")}, {9, dec("4")}});
    EXPECT_EQ(run.error(text + "7", 10), "true");
    // The first cached evaluation reads the series whole: 1 + 2 + 4 = 7.
    ASSERT_EQ(*run.eval(text + "7", 10, true), true);
    EXPECT_EQ(run.cache.full_reads(), 1u);
    run.record("pool.dex_spot", {{10, dec("8")}});  // appended: read on from where it was
    // After the append, the sum is 7 + 8 = 15 and no new full read is made, because the cache
    // continues from where it stopped.
    EXPECT_EQ(*run.eval(text + "15", 11, true), true);
    EXPECT_EQ(run.cache.full_reads(), 1u);
    auto& points = run.history[field(run.sealed, "pool.dex_spot")];
    for (const auto& replaced : std::vector<std::vector<std::pair<std::uint64_t, int>>>{
             {{8, 5}, {9, 6}, {10, 7}},        // another first entry
             {{8, 5}, {10, 1}},                // shorter
             {{8, 5}, {9, 3}, {10, 1}, {11, 1}}  // the last read entry now stands for another block
         }) {
        points.clear();
        int total = 0;
        for (const auto& [block, value] : replaced) {
            points.push_back({block, Decimal::from_i64(value)});
            total += value;
        }
        // Evaluating one block after the newest point keeps every read valid. For the three
        // replacements, the sums are 18 at block 11, 6 at block 11 and 10 at block 12.
        const std::uint64_t at = replaced.back().first + 1;
        const std::size_t reads = run.cache.full_reads();
        EXPECT_EQ(*run.eval(text + std::to_string(total), at, true), true);
        EXPECT_EQ(*run.eval(text + std::to_string(total), at, false), true);
        // Only the cached evaluation touches the cache, so each replaced history costs exactly one
        // more full read.
        EXPECT_EQ(run.cache.full_reads(), reads + 1);
    }
}

TEST(ConditionCheck, UncheckedTreeIsABrokenInvariant) {
    const auto sealed = sealed_at();
    // The tree comes straight from parse_condition_text without the checking step, so its
    // identifiers are still unresolved names.
    const Condition unchecked_condition{*parse_condition_text("pool.dex_spot > 1"), sealed.signature};
    try {
        (void)unchecked_condition.initialize(sealed);
        ADD_FAILURE() << "no invariant failure";
    } catch (const InvariantViolation& e) {
        // initialize treats an unresolved identifier as unreachable and throws InvariantViolation
        // with this text.
        EXPECT_STREQ(e.what(), "internal error: entered unreachable code");
    }
}

// Custom functions have no text syntax; their bodies hold local names already.
TEST(ConditionEval, CustomFunctions) {
    Parameters p = Parameters::make(sample_registry(), kStart);
    // Builds a reference to a local variable, the form custom function bodies use in place of
    // field names.
    auto local = [](const char* n) { return Expr{IdentifierExpr{LocalName{n}}}; };
    // clamp(x): y = x * 2; if y > 10 return 10 else (nothing); return y
    p.custom_functions.emplace(
        "clamp", CustomFunction{"clamp", {"x"},
                                {Statement{AssignStatement{"y", binary(BinaryOp::Mul, local("x"), literal(dec("2")))}},
                                 Statement{IfElseStatement{compare(CompareOp::Gt, local("y"), literal(dec("10"))),
                                                           {Statement{ReturnStatement{literal(dec("10"))}}},
                                                           {}}},
                                 Statement{ReturnStatement{local("y")}}}});
    // A function with no statements has no return on any path. A function that reads a name never
    // assigned fails on that name.
    p.custom_functions.emplace("none", CustomFunction{"none", {}, {}});
    p.custom_functions.emplace("ghost", CustomFunction{"ghost", {}, {Statement{ReturnStatement{local("z")}}}});
    Sim run;
    // Replacing the sealed parameters before eval makes the custom functions visible to parsing
    // and evaluation.
    run.sealed = std::move(p).seal();
    // clamp(3) sets y = 6, which is not above 10, and returns 6. clamp(7) sets y = 14 and returns
    // 10 from the if branch.
    EXPECT_EQ(run.error("clamp(3) = 6 AND clamp(7) = 10", 1), "true");
    EXPECT_EQ(run.error("none() = 1", 1), "No return on path");
    EXPECT_EQ(run.error("ghost() = 1", 1), "Undefined local variable 'z");
    // A call with the wrong number of arguments is reported as an undefined function with that
    // argument count.
    EXPECT_EQ(run.error("clamp(1, 2) = 1", 1), "Undefined function clamp (with 2 arguments)");
}

}  // namespace
