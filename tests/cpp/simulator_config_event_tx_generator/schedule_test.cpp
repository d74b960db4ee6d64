// The event schedule of an actor's generator: alignment to the start block, firing order, re-entry
// of repeating events, the next-block answers, conditions that hold, fail or cannot be evaluated,
// and the saved form.
#include <gtest/gtest.h>

#include <limits>

#include "engine_test_support.hpp"
#include "record/json.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "log_capture.hpp"

namespace {

using kelvara::SharedText;
using kelvara::config::ActorAction;
using kelvara::config::ActorEvent;
using kelvara::config::ConfigCondition;
using kelvara::config::EventBasedTxGenerator;
using kelvara::types::EthAddr;
using kelvara::sim::TxRequest;

// The largest block number; the saturation cases check that a repeat or an alignment past it stops
// at this value instead of wrapping round to a small block.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One action of an event. A set condition text becomes the action's ConfigCondition, and nullopt
// leaves the action without a condition, so it is sent whenever its event fires.
struct ActionSpec {
    std::string name;
    std::optional<std::string> condition;
};

// One event of a case: its first block `at` and an optional repeat interval. The default is one
// unconditioned action "x", so cases that only test timing show each firing as "<event>.x" in the
// trace.
struct EventSpec {
    std::string name;
    std::uint64_t at;
    std::optional<std::uint64_t> repeat;
    std::vector<ActionSpec> actions = {{"x", std::nullopt}};
};

// The one sender of every request. The literal is parsed with from_hex and dereferenced directly.
EthAddr wallet() { return *EthAddr::from_hex("0x00000000000000000000000000000000000000a1"); }

// Each action's request gets the source "<event>.<action>", which is the text `trace` prints for a
// sent request. For example, event "e" with actions a and c prints "e.a e.c". The two trailing
// braces of the event are left empty.
ActorEvent make_event(const EventSpec& spec) {
    ActorEvent event{SharedText(spec.name), spec.at, spec.repeat, {}, {}};
    for (const ActionSpec& a : spec.actions) {
        std::optional<ConfigCondition> condition;
        // The condition is only stored as text here. CopiesShareTheCompiledCondition shows that a
        // condition is not compiled until ensure_initialized runs.
        if (a.condition) condition.emplace(SharedText(*a.condition));
        event.actions.push_back(ActorAction{
            SharedText(a.name), std::move(condition),
            TxRequest(engine_test::pid("pool"), SharedText(spec.name + "." + a.name), wallet(), 0.0,
                      std::make_unique<kelvara::sim::GenericPayload>(engine_test::id("noop"),
                                                                     kelvara::sim::GenericArgs()))});
    }
    return event;
}

// Every generator belongs to actor "alice". align_to_start_block runs before any `next` call, so
// the events whose first block lies before `start` are already moved or dropped when the trace
// begins.
EventBasedTxGenerator make_generator(const std::vector<EventSpec>& specs, std::uint64_t start) {
    std::vector<ActorEvent> events;
    for (const EventSpec& s : specs) events.push_back(make_event(s));
    EventBasedTxGenerator g(SharedText("alice"), wallet(), std::move(events));
    g.align_to_start_block(start);
    return g;
}

// One line per block: "block:[sources] next" or "block:error next" (the answer of `consume`
// after a failed step).
std::string trace(EventBasedTxGenerator& g, std::uint64_t start, const std::vector<std::uint64_t>& blocks) {
    // The shared state is built once and reused by every trace in the process.
    static kelvara::sim::SharedState state = engine_test::make_state();
    // The time starts at the case's start block and has no end block.
    const auto time = *kelvara::sim::SimulationTime::create(start, std::nullopt);
    const kelvara::sim::ObserverOutputs observed;
    std::string out;
    for (std::uint64_t b : blocks) {
        // Each listed block gets its own clock, so blocks may skip. For example, {10, 12, 15} asks
        // only at those three blocks.
        const kelvara::sim::SimulationClock clock(time, b);
        auto step = g.next(clock, state, {}, observed);
        out += std::to_string(b) + ":";
        // A failed step is recorded as "error " and is then handled the way the engine handles it:
        // the generator is asked again at the same block.
        if (!step) {
            // The engine asks again at the same block: the requests of the step are handed over.
            out += "error ";
            step = g.next(clock, state, {}, observed);
        }
        // If the second call also fails, consume is asked for the step instead, and only its next
        // block is printed.
        if (!step) {
            out += "error " + g.consume(state.registry, clock)->next_block.debug();
        } else {
            std::string sources;
            // The sources are printed in the order the step holds its requests, separated by
            // single spaces, so the expected strings also check the firing order.
            for (const TxRequest& r : step->now) {
                if (!sources.empty()) sources += ' ';
                sources += r.source.view();
            }
            // next_block.debug() prints "Block(n)" or "Never"; "Never" means no event remains
            // after this block.
            out += "[" + sources + "] " + step->next_block.debug();
        }
        out += "\n";
    }
    return out;
}

// One schedule case: the events, the start block used for both alignment and the clock, the blocks
// asked, and the expected trace.
struct ScheduleCase {
    std::string what;
    std::vector<EventSpec> events;
    std::uint64_t start;
    std::vector<std::uint64_t> blocks;
    std::string expected;
};

// At each block the events are fired in name byte order: "a" before "ab" before "b".
TEST(EventSchedule, FiresEventsInScheduleOrder) {
    // Worked cases. Event "e" at 10 repeating every 5 and aligned to 22 moves to 10+15=25. Event
    // "e" at 0 repeating every 2^63+1 with start 2^63+5 would next fall on 2·(2^63+1), which is
    // past the largest value, so nothing fires at the start and the next block is kMax. In the
    // repeat-0 case, e fires at every asked block while the next block comes from f only: first
    // 20, then Never.
    const ScheduleCase cases[] = {
        {"no events", {}, 0, {0, 7}, "0:[] Never\n7:[] Never\n"},
        {"names in byte order at one block",
         {{"b", 5, {}}, {"ab", 5, {}}, {"a", 5, {}}, {"later", 9, {}}},
         0,
         {5, 9},
         "5:[a.x ab.x b.x] Block(9)\n9:[later.x] Never\n"},
        {"repeating from 10 every 5, run from 22",
         {{"e", 10, 5}},
         22,
         {22, 25, 30, 35},
         "22:[] Block(25)\n25:[e.x] Block(30)\n30:[e.x] Block(35)\n35:[e.x] Block(40)\n"},
        {"continuous from 0 every 10, run from 95", {{"c", 0, 10}}, 95, {95, 100}, "95:[] Block(100)\n100:[c.x] Block(110)\n"},
        {"one-shot before the start dropped, one at the start kept",
         {{"old", 5, {}}, {"now", 10, {}}},
         10,
         {10},
         "10:[now.x] Never\n"},
        {"false condition on a one-shot event",
         {{"e", 100, {}, {{"x", "1 > 2"}}}, {"f", 200, {}}},
         0,
         {100, 150, 200},
         "100:[] Block(200)\n150:[] Block(200)\n200:[f.x] Never\n"},
        {"true and false conditions of one event, at every firing",
         {{"e", 10, 10, {{"a", "2 > 1"}, {"b", "1 > 2"}, {"c", std::nullopt}}}},
         0,
         {10, 20},
         "10:[e.a e.c] Block(20)\n20:[e.a e.c] Block(30)\n"},
        {"repeat 0 before the start moves to the start and never holds the next block down",
         {{"e", 3, 0}, {"f", 20, {}}},
         10,
         {10, 11, 20, 21},
         "10:[e.x] Block(20)\n11:[e.x] Block(20)\n20:[f.x e.x] Never\n21:[e.x] Never\n"},
        {"an event below the current block is due",
         {{"e", 12, {}}},
         0,
         {30},
         "30:[e.x] Never\n"},
        {"repetition saturates at the last block",
         {{"e", kMax - 3, 10}},
         0,
         {kMax - 3},
         std::to_string(kMax - 3) + ":[e.x] Block(" + std::to_string(kMax) + ")\n"},
        {"alignment saturates at the last block",
         {{"e", 0, (std::uint64_t{1} << 63) + 1}},
         (std::uint64_t{1} << 63) + 5,
         {(std::uint64_t{1} << 63) + 5},
         std::to_string((std::uint64_t{1} << 63) + 5) + ":[] Block(" + std::to_string(kMax) + ")\n"},
        {"an evaluation error skips its action only: the other actions and events of the block are sent",
         {{"e", 10, 5, {{"a", std::nullopt}, {"b", "a = "}, {"c", std::nullopt}}}, {"f", 10, {}}},
         0,
         {10, 12, 15},
         "10:error [e.a e.c f.x] Block(15)\n12:[] Block(15)\n15:error [e.a e.c] Block(20)\n"},
        {"a failing one-shot event is reported, the others due with it are sent",
         {{"a", 10, {}, {{"x", "a = "}}}, {"b", 10, {}}, {"c", 10, 5}},
         0,
         {10, 15},
         "10:error [b.x c.x] Block(15)\n15:[c.x] Block(20)\n"},
    };
    // Every case gets a fresh generator, and its description is printed with any mismatch.
    for (const ScheduleCase& c : cases) {
        EventBasedTxGenerator g = make_generator(c.events, c.start);
        EXPECT_EQ(trace(g, c.start, c.blocks), c.expected) << c.what;
    }
}

// Both actions of the one event fail to compile. The message starts with the first failure and
// adds each later one after "; ", each failure naming the actor, the event and the action.
TEST(EventSchedule, AFailureNamesActorEventAndAction) {
    EventBasedTxGenerator g = make_generator({{"rebalance", 10, {}, {{"swap_in", "a = "}, {"other", "b > "}}}}, 0);
    // A shared state of its own, built once.
    static kelvara::sim::SharedState state = engine_test::make_state();
    const auto time = *kelvara::sim::SimulationTime::create(0, std::nullopt);
    // Block 10 is the event's block, so both conditions are evaluated and the first call fails.
    auto step = g.next(kelvara::sim::SimulationClock(time, 10), state, {}, kelvara::sim::ObserverOutputs{});
    ASSERT_FALSE(step);
    const std::string text = step.error().message();
    // rfind(..., 0) == 0 is a prefix test: the first failure must open the text.
    EXPECT_EQ(text.rfind("Generic error: actor alice, event rebalance, action swap_in: error at 1:5", 0), 0u) << text;
    EXPECT_NE(text.find("; actor alice, event rebalance, action other: error at 1:5"), std::string::npos) << text;
}

TEST(EventSchedule, AlignmentComputesTheFirstBlockOfEachSequence) {
    // execute_at, repeat, start → the first block at or after the start, by direct search.
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        {10, 5, 22}, {10, 5, 25}, {10, 5, 10}, {0, 10, 95}, {7, 3, 1'000'000'007}, {1, 1'000'000, 999'999'999'999},
    };
    for (auto [at, repeat, start] : cases) {
        EventBasedTxGenerator g = make_generator({{"e", at, repeat}}, start);
        std::uint64_t expected = at;
        // A ceiling division gives the first sequence block at or after the start. For 10, 5, 22:
        // (22−10+4)/5 = 3, and 3·5 = 15, so 25. For 10, 5, 25: (15+4)/5 = 3, also 25. For 10, 5,
        // 10 the event is not before the start, so it stays 10.
        if (expected < start) expected += (start - at + repeat - 1) / repeat * repeat;
        ASSERT_EQ(g.events().size(), 1u);
        EXPECT_EQ(g.events()[0].execute_at, expected) << at << " " << repeat << " " << start;
        // The bounds hold for any answer: it is at or after the start, and by less than one
        // repeat.
        EXPECT_GE(expected, start);
        EXPECT_LT(expected - start, repeat);
    }
}

// A copy made before compilation sees the compiled result afterwards, so copies share one
// compilation cell instead of each compiling on its own.
TEST(EventSchedule, CopiesShareTheCompiledCondition) {
    const auto registry = kelvara::fields::default_protocol_parsers();
    const kelvara::instant::Instant start{};
    ConfigCondition condition(SharedText("current_time >= 0"));
    const ConfigCondition copy = condition;
    EXPECT_FALSE(copy.is_compiled());
    EXPECT_EQ(copy.debug(), "ConfigCondition { raw: \"current_time >= 0\", initialized: OnceCell(<uninit>) }");
    // The condition is compiled through the original against the default protocol parsers and a
    // default-constructed Instant; the copy then reports itself compiled.
    ASSERT_TRUE(condition.ensure_initialized(registry, start));
    EXPECT_TRUE(copy.is_compiled());
    EXPECT_EQ(copy.raw().view(), "current_time >= 0");
    // The filled cell shows its content: the checked tree with its parameters' signature, the
    // sealed parameters and the fields read (none here).
    const std::string text = copy.debug();
    EXPECT_TRUE(text.starts_with("ConfigCondition { raw: \"current_time >= 0\", initialized: OnceCell(InitializedCondition "
                                 "{ condition: Condition { tree: "))
        << text;
    // Only these fixed pieces are searched for; the text of the tree and of the registry between
    // them is not compared.
    for (const char* part : {", parameter_signature: ", " }, sealed: SealedParameters { internal: Parameters { start_date: "
                             "1970-01-01T00:00:00Z, custom_functions: {}, registry: ", ", signature: "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_TRUE(text.ends_with(" }, fields: [] }) }")) << text;

    // "a = " does not parse. The failure's chain carries the parser's position, and the cell stays
    // unfilled after a failed compile.
    ConfigCondition broken(SharedText("a = "));
    auto failed = broken.ensure_initialized(registry, start);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain().find("error at 1:5"), std::string::npos) << failed.error().chain();
    EXPECT_FALSE(broken.is_compiled());
}

// ---- saved form ------------------------------------------------------------------------------------

TEST(EventScheduleSavedForm, RoundTripKeepsScheduleAndConditionTexts) {
    // The engine components and the generator type are registered before the generic writer and
    // the generator registry are used.
    kelvara::sim::register_engine_components();
    kelvara::config::register_event_tx_generator();
    EventBasedTxGenerator g = make_generator(
        {{"e", 10, 5, {{"a", "2 > 1"}, {"b", std::nullopt}}}, {"f", 12, {}, {{"x", "1 > 2"}}}}, 0);
    // The written form is keyed by the type's name, as the hand-written records in the next tests
    // show with "EventBasedTxGenerator".
    const auto written = kelvara::sim::write_registered(g);
    const std::string text = kelvara::record::to_json_string(written);
    // The capture starts right before the read, so only warnings from this read are counted.
    doc_test::WarnCapture::start();
    auto read = kelvara::sim::generator_registry().read(*kelvara::record::parse_json(text));
    // The saved form carries the condition texts, so reading it raises none of the "condition will
    // be None" warnings that older records produce.
    EXPECT_TRUE(doc_test::WarnCapture::messages(kelvara::config::kEventTxGeneratorTarget).empty());
    auto* back = read->as<EventBasedTxGenerator>();
    ASSERT_NE(back, nullptr);
    // The read generator writes exactly what the original writes.
    EXPECT_EQ(kelvara::record::to_json_string(back->to_value()), kelvara::record::to_json_string(g.to_value()));
    // Index 1 holds event e, whose actions are a and b, so the stored order is not the order the
    // specs were given in.
    ASSERT_EQ(back->events().size(), 2u);
    EXPECT_EQ(back->events()[1].actions[0].condition->raw().view(), "2 > 1");
    EXPECT_FALSE(back->events()[1].actions[1].condition.has_value());
    // The restored conditions still decide: f's false condition sends nothing.
    EXPECT_EQ(trace(*back, 0, {10, 12}), "10:[e.a e.b] Block(12)\n12:[] Block(15)\n");
}

// An older record: "has_condition": true without a text gives a condition-less action and one
// warning, a missing or null "repeat" both give no repeat, and the unknown key "extra" is ignored.
TEST(EventScheduleSavedForm, ReadsRecordsWithoutConditionTextsOrOptionalKeys) {
    kelvara::sim::register_engine_components();
    kelvara::config::register_event_tx_generator();
    const std::string request =
        R"({"protocol":"pool","source":"alice.e.x","sender":"0x00000000000000000000000000000000000000a1","order":0.0,)"
        R"("payload":{"GenericPayload":{"name":"noop","args":{}}}})";
    const std::string text = R"({"EventBasedTxGenerator":{"name":"alice","wallet":"0x00000000000000000000000000000000000000a1","events":[)"
                             R"({"name":"one","execute_at":7,"actions":[{"name":"x","has_condition":true,"request":)" +
                             request +
                             R"(}],"expected_data":[],"extra":1},)"
                             R"({"name":"two","execute_at":5,"repeat":null,"actions":[{"name":"x","request":)" +
                             request + R"(}],"expected_data":[]}]}})";
    doc_test::WarnCapture::start();
    auto read = kelvara::sim::generator_registry().read(*kelvara::record::parse_json(text));
    auto* g = read->as<EventBasedTxGenerator>();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->events().size(), 2u);
    for (const ActorEvent& e : g->events()) {
        EXPECT_FALSE(e.repeat.has_value()) << e.name.view();
        EXPECT_FALSE(e.actions[0].condition.has_value()) << e.name.view();
    }
    // Exactly one warning is expected, because only event "one" has "has_condition".
    EXPECT_EQ(doc_test::WarnCapture::messages(kelvara::config::kEventTxGeneratorTarget), std::vector<std::string>{
                                     "ActorAction had a condition but conditions cannot be deserialized; condition "
                                     "will be None"});
    // The printed source is the "alice.e.x" stored in the record. Event two (block 5) fires first
    // even though it is listed second; then event one fires at 7.
    EXPECT_EQ(trace(*g, 0, {5, 7}), "5:[alice.e.x] Block(7)\n7:[alice.e.x] Never\n");

    // A generator with an empty event list answers Never at once.
    const std::string empty = R"({"EventBasedTxGenerator":{"name":"bob","wallet":"0x00000000000000000000000000000000000000a1","events":[]}})";
    auto none = kelvara::sim::generator_registry().read(*kelvara::record::parse_json(empty));
    EXPECT_EQ(trace(*none->as<EventBasedTxGenerator>(), 0, {0}), "0:[] Never\n");
}

// A saved record given as an array that is too short names the record with its own fields' count:
// the keys added to the saved form later (the condition text, the kept history, the pending
// requests) may be left out and are not counted.
TEST(EventScheduleSavedForm, ShortArraysNameEachRecordsOwnFieldCount) {
    kelvara::sim::register_engine_components();
    kelvara::config::register_event_tx_generator();
    const std::string wallet = R"("0x00000000000000000000000000000000000000a1")";
    const std::string request =
        R"({"protocol":"pool","source":"alice.e.x","sender":)" + wallet +
        R"(,"order":0.0,"payload":{"GenericPayload":{"name":"noop","args":{}}}})";
    // Builds the generator in array form with its three fields, the events array given as text.
    const auto generator = [&](const std::string& events) {
        return R"({"EventBasedTxGenerator":["alice",)" + wallet + "," + events + "]}";
    };
    // Builds an event in map form, so that only its actions array varies between cases.
    const auto event = [&](const std::string& actions) {
        return R"({"name":"one","execute_at":7,"actions":)" + actions + R"(,"expected_data":[]})";
    };
    // An empty `expected` marks a record that must read; otherwise it is the start of the error
    // text.
    struct Case {
        std::string text;
        std::string expected;  // empty: reads
    };
    // The counts named are 3 for the generator, 5 for ActorEvent and 3 for ActorActionHelper. Any
    // array holding the first three action fields (name, flag, request) reads, and an empty events
    // array also reads.
    const std::vector<Case> cases = {
        {R"({"EventBasedTxGenerator":["alice",)" + wallet + "]}",
         "invalid length 2, expected struct EventBasedTxGenerator with 3 elements"},
        {R"({"EventBasedTxGenerator":["alice"]})", "invalid length 1, expected struct EventBasedTxGenerator with 3 elements"},
        {generator("[]"), ""},
        {generator(R"([["one",7]])"), "invalid length 2, expected struct ActorEvent with 5 elements"},
        {generator("[" + event(R"([["x",true]])") + "]"),
         "invalid length 2, expected struct ActorActionHelper with 3 elements"},
        {generator("[" + event(R"([["x"]])") + "]"), "invalid length 1, expected struct ActorActionHelper with 3 elements"},
        {generator("[" + event(R"([["x",false,)" + request + "]]") + "]"), ""},
    };
    for (const Case& c : cases) {
        // The read either returns a generator or throws ReadError; each branch checks that its
        // outcome was the expected one.
        try {
            auto read = kelvara::sim::generator_registry().read(*kelvara::record::parse_json(c.text));
            EXPECT_TRUE(c.expected.empty()) << c.text;
            EXPECT_NE(read->as<EventBasedTxGenerator>(), nullptr) << c.text;
        } catch (const kelvara::record::ReadError& e) {
            // Only the start of the message is compared, because the message may continue after
            // the expected text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.expected.size()), c.expected) << c.text << "\n" << e.what();
            EXPECT_FALSE(c.expected.empty()) << c.text << "\n" << e.what();
        }
    }
}

}  // namespace
