/*
 * Tests the support utilities: shared text storage, deterministic hashing, chained errors, the
 * pretty debug layout, log filters and the process-wide logger. Hash values are compared with a
 * reference computed in the test so they do not change between runs. The Log test relies on
 * process-wide state: logging must still be off when it starts, it activates the only logger, and
 * its captured lines accumulate in g_lines.
 */
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <stdexcept>
#include <vector>

#include "support/det_hash.hpp"
#include "support/dyn_error.hpp"
#include "support/log.hpp"
#include "support/pretty_debug.hpp"
#include "support/shared_text.hpp"

using namespace kelvara;

// Copies share one storage block counted by use_count. Equality compares bytes and is
// case-sensitive.
TEST(SharedText, CopiesShareStorageAndCompareByBytes) {
    SharedText a("ETH");
    SharedText b = a;
    EXPECT_TRUE(a.same_storage(b));
    EXPECT_EQ(a.use_count(), 2u);
    SharedText c("ETH");
    EXPECT_FALSE(a.same_storage(c));
    EXPECT_EQ(a, c);
    EXPECT_NE(a, SharedText("eth"));
    SharedText empty("");
    EXPECT_TRUE(empty.empty());
    // An empty text holds no storage, so its count is 0 and it equals a default-constructed text.
    EXPECT_EQ(empty.use_count(), 0u);  // no storage
    EXPECT_EQ(empty, SharedText());
    SharedText moved = std::move(b);
    EXPECT_EQ(moved.view(), "ETH");
    // Moving b hands its share to moved, so the count stays 2 instead of growing.
    EXPECT_EQ(a.use_count(), 2u);
}

TEST(DetHash, StableAcrossRunsAndConsistentWithEquality) {
    DetHash<std::string> h;
    // Fixed values: a per-process seed would change these between runs.
    EXPECT_EQ(h("kelvara"), DetHash<std::string_view>{}("kelvara"));
    EXPECT_EQ(DetHash<SharedText>{}(SharedText("abc")), DetHash<std::string>{}("abc"));
    EXPECT_NE(h("a"), h("b"));
    // Keys appended (g++ 12 reports a false -Wrestrict on "k" + string at -O3).
    const auto key = [](int i) { return std::string("k").append(std::to_string(i)); };
    // Two maps filled the same way iterate in the same key order, because the hash has no random
    // seed.
    DetHashMap<std::string, int> m;
    for (int i = 0; i < 100; ++i) m.emplace(key(i), i);
    DetHashMap<std::string, int> m2;
    for (int i = 0; i < 100; ++i) m2.emplace(key(i), i);
    std::vector<std::string> o1, o2;
    for (auto& [k, v] : m) o1.push_back(k);
    for (auto& [k, v] : m2) o2.push_back(k);
    EXPECT_EQ(o1, o2);
}

TEST(DetHash, IntegersHashAsTheirEightBytes) {
    // 64-bit FNV-1a over the little-endian bytes, as published, then the finishing mixer.
    auto reference = [](std::uint64_t v) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ULL;
        }
        std::uint64_t z = h + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // Negative numbers are cast to their unsigned two's complement bytes before hashing.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xff}, std::uint64_t{0xffffffff},
                            std::uint64_t{1} << 32, std::uint64_t{887272}, static_cast<std::uint64_t>(-887272),
                            static_cast<std::uint64_t>(std::int64_t{-1}), std::uint64_t{0x0123456789abcdefULL},
                            std::uint64_t{0x8000000000000000ULL}}) {
        DetHasher h;
        h.write_u64(v);
        EXPECT_EQ(h.finish(), reference(v)) << v;
        // DetHash on a uint64_t gives the same value as writing it to a DetHasher by hand.
        EXPECT_EQ(DetHash<std::uint64_t>{}(v), reference(v)) << v;
    }
}

TEST(DetHash, TextsAreTerminated) {
    // "ab" + "c" and "a" + "bc" must not collide when written as two texts.
    DetHasher x, y;
    x.write_str("ab");
    x.write_str("c");
    y.write_str("a");
    y.write_str("bc");
    // Unequal results show that write_str marks where each text ends, not just its bytes.
    EXPECT_NE(x.finish(), y.finish());
}

TEST(DynError, PlainAndAlternateRenderings) {
    DynError inner("b", DynError("c"));
    DynError outer("a", inner);
    // what() gives only the outermost message. chain() joins every level with ": ", and messages()
    // lists them outer to inner.
    EXPECT_STREQ(outer.what(), "a");
    EXPECT_EQ(outer.chain(), "a: b: c");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"a", "b", "c"}));
    // wrap uses the what() text of a standard exception as the inner message.
    auto wrapped = DynError::wrap("Skipping transaction from x@p (state divergence)", std::runtime_error("LOK"));
    EXPECT_EQ(wrapped.chain(), "Skipping transaction from x@p (state divergence): LOK");
    EXPECT_EQ(DynError::fmt("Block not found: {}", 17).message(), "Block not found: 17");
}

// A report ends a chain whatever links are put over it; a text with the same line breaks is no report.
TEST(DynError, AReportIsKnownUnderItsContexts) {
    // The report's trailing line break is kept and shows at the end of the chain.
    const DynError report = DynError::report("x: lower than 0\n");
    EXPECT_TRUE(report.ends_in_report());
    // Contexts added over a report, by constructor or by context(), keep the chain marked as
    // ending in a report.
    EXPECT_TRUE(DynError("a", report).context("b").ends_in_report());
    EXPECT_FALSE(DynError("x: lower than 0\n").ends_in_report());
    EXPECT_EQ(DynError("a", report).chain(), "a: x: lower than 0\n");
}

TEST(DynError, CaughtExceptionsReadAsUsersSeeThem) {
    // An allocation failure reads as the out-of-memory error, whichever road turns it into text.
    EXPECT_EQ(exception_text(std::bad_alloc()), "out of memory");
    // from, exception_text and wrap all render bad_alloc with the same words.
    EXPECT_EQ(DynError::from(std::bad_alloc()).message(), "out of memory");
    EXPECT_EQ(DynError::wrap("Error serializing", std::bad_alloc()).chain(), "Error serializing: out of memory");
    EXPECT_EQ(exception_text(std::runtime_error("LOK")), "LOK");
    // from on a DynError keeps its whole chain.
    EXPECT_EQ(DynError::from(DynError("a", DynError("b"))).chain(), "a: b");
}

TEST(PrettyDebug, GroupsOnLinesOfTheirOwn) {
    struct Case {
        const char* compact;
        const char* pretty;
    };
    // Each opener starts a new line indented four spaces deeper. Every item takes its own line
    // ending in a comma, and the closer returns to the outer depth, as "[a, b]" shows.
    const Case cases[] = {
        {"SimulationClock { time: Span { start: 1, stop: 9 }, current_block: 5 }",
         "SimulationClock {\n    time: Span {\n        start: 1,\n        stop: 9,\n    },\n    current_block: 5,\n}"},
        {"Some(Block(7))", "Some(\n    Block(\n        7,\n    ),\n)"},
        {"[a, b]", "[\n    a,\n    b,\n]"},
        {"{Identifier(\"x\"): 1}", "{\n    Identifier(\n        \"x\",\n    ): 1,\n}"},
        // Empty groups and records shown without their fields stay as they are; ".." ends a record.
        {"A { b: [], c: {}, d: (), e: SpotOracle { .. } }",
         "A {\n    b: [],\n    c: {},\n    d: (),\n    e: SpotOracle { .. },\n}"},
        {"A { b: 1, .. }", "A {\n    b: 1,\n    ..\n}"},
        // Quoted texts are copied whole, whatever they hold.
        {R"(S { t: "a, {b} \" (c", u: 'x, [y' })", "S {\n    t: \"a, {b} \\\" (c\",\n    u: 'x, [y',\n}"},
        // A line break a text holds: the next line stands at the same depth.
        {"S { c: Some(TarvixDataSource\n), r: 1 }",
         "S {\n    c: Some(\n        TarvixDataSource\n        ,\n    ),\n    r: 1,\n}"},
        // No group: nothing changes; a closer without its opener is copied.
        {"Never", "Never"}, {"a, b", "a, b"}, {"x) y", "x) y"}, {"", ""},
        // An unterminated quote or group ends with the text.
        {"S { t: \"a, b", "S {\n    t: \"a, b"},
    };
    for (const Case& c : cases) EXPECT_EQ(pretty_debug(c.compact), c.pretty) << c.compact;
}

TEST(LogFilter, DirectivesAndMaxLevel) {
    using log::Filter;
    using log::Level;
    struct Case {
        const char* spec;
        Level max;
    };
    // max_level is the highest level over all directives, and an empty spec is Off.
    // "nonsense=loud" is dropped while its error default still applies, and upper-case names are
    // read.
    for (auto c : {Case{"info", Level::Info}, Case{"kelvara=debug,warn", Level::Debug}, Case{"", Level::Off},
                   Case{"nonsense=loud,error", Level::Error}, Case{"TRACE", Level::Trace}}) {
        EXPECT_EQ(Filter::parse(c.spec).max_level(), c.max) << c.spec;
    }
    auto f = Filter::parse("kelvara=debug,warn");
    // A module directive matches the name itself or paths below it ("kelvara::..."), not a longer
    // name that merely starts with it.
    EXPECT_TRUE(f.allows(Level::Debug, "kelvara::kelvara"));
    EXPECT_TRUE(f.allows(Level::Debug, "kelvara"));
    EXPECT_FALSE(f.allows(Level::Debug, "kelvaraX"));
    EXPECT_FALSE(f.allows(Level::Info, "simulator::simulator"));
    EXPECT_TRUE(f.allows(Level::Warn, "simulator::simulator"));
    EXPECT_TRUE(Filter::parse("").empty());
    EXPECT_TRUE(Filter::errors_only().allows(Level::Error, "any::thing"));
    EXPECT_FALSE(Filter::errors_only().allows(Level::Warn, "any::thing"));
    // sim=off overrides the info default for targets under sim, even at Error.
    EXPECT_FALSE(Filter::parse("sim=off,info").allows(Level::Error, "sim::x"));
}

namespace {
// Captured lines stay here for the rest of the process.
std::vector<std::string> g_lines;
void capture(std::string_view line) { g_lines.emplace_back(line); }
}  // namespace

TEST(Log, OffUntilActivatedThenFilteredAndOnlyOnce) {
    // Nothing is enabled before a logger is activated.
    EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
    auto level = log::activate_with_sink(log::Filter::parse("simulator=debug,warn"), capture);
    ASSERT_TRUE(level.has_value());
    // Activation returns the highest level the filter allows, here Debug from simulator=debug.
    EXPECT_EQ(*level, log::Level::Debug);
    log::debug("simulator::simulator", "{} transaction(s) skipped at block {} (state divergence)", 2, 10);
    log::info("other", "filtered out");
    {
        log::Span span(log::Level::Warn, "other", "step");
        log::warn("other", "inside");
    }
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "DEBUG simulator::simulator: 2 transaction(s) skipped at block 10 (state divergence)");
    // A line written inside a span gets the span's name in front. The level is padded to five
    // characters.
    EXPECT_EQ(g_lines[1], " WARN step: other: inside");
    auto again = log::activate_with_sink(log::Filter::parse("trace"), capture);
    // A second activation is refused, and the first filter and sink stay in place.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a global default trace dispatcher has already been set");
    log::info("other", "still filtered by the first logger");
    EXPECT_EQ(g_lines.size(), 2u);
}
