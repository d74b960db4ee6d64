// Simulation time: instants and their texts, the two block providers at the ends of their
// ranges, the constructors over a block list in memory, the clock, the run's block arithmetic and
// the written forms.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "record/read.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"

namespace {

using namespace kelvara::sim;
using engine_test::BlockList;
using engine_test::json;

// The largest block number; several tests check that block arithmetic stops here instead of
// wrapping to zero.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Parses a literal instant and throws on failure, so a mistyped literal stops the test instead of
// passing an empty value on.
Instant at(std::string_view text) {
    auto t = Instant::parse_rfc3339(text);
    if (!t) throw std::runtime_error("bad instant in test: " + std::string(text));
    return *t;
}

// Renders either the instant as RFC 3339 or the error's debug text, so success and failure compare
// as one string.
std::string text(const std::expected<Instant, SimulatorError>& t) {
    return t ? t->rfc3339() : t.error().debug();
}
// Same for block numbers: the decimal number or the error's debug text.
std::string text(const std::expected<std::uint64_t, SimulatorError>& b) {
    return b ? std::to_string(*b) : b.error().debug();
}

const Instant T = at("2023-01-01T00:00:00Z");

// Three rows: block 100 at T, block 101 twelve seconds later, and block 102 thirteen seconds after
// that, at T plus 25 s.
TarvixBlockProvider three_blocks() {
    return TarvixBlockProvider{{{100, T}, {101, *T.checked_add_seconds(12)}, {102, *T.checked_add_seconds(25)}}};
}

TEST(EngineInstant, Rfc3339Texts) {
    struct Case {
        std::string in;
        std::string out;  // empty: rejected
    };
    // Lowercase t and z and a space separator are accepted. Fractions print with 3, 6 or 9 digits
    // as needed, and digits past nanoseconds are cut, not rounded. Offsets fold into UTC, so
    // 17:26+02:00 gives 15:26Z and 00:26−01:30 gives 01:56Z. Rejected inputs are 29 February of a
    // non-leap year, hour 24, a missing offset, an empty fraction, trailing text and a two-digit
    // year.
    const Case cases[] = {
        {"2015-07-30T15:26:13Z", "2015-07-30T15:26:13Z"},
        {"2015-07-30t15:26:13z", "2015-07-30T15:26:13Z"},
        {"2015-07-30 15:26:13Z", "2015-07-30T15:26:13Z"},
        {"2015-07-30T15:26:13.5Z", "2015-07-30T15:26:13.500Z"},
        {"2015-07-30T15:26:13.000120Z", "2015-07-30T15:26:13.000120Z"},
        {"2015-07-30T15:26:13.000000001Z", "2015-07-30T15:26:13.000000001Z"},
        {"2015-07-30T15:26:13.0000000019Z", "2015-07-30T15:26:13.000000001Z"},  // cut past nanoseconds
        {"2015-07-30T17:26:13+02:00", "2015-07-30T15:26:13Z"},
        {"2015-07-30T00:26:13-01:30", "2015-07-30T01:56:13Z"},
        {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
        {"2832-03-10T06:15:37Z", "2832-03-10T06:15:37Z"},
        {"2015-02-29T00:00:00Z", ""},
        {"2015-07-30T24:00:00Z", ""},
        {"2015-07-30T15:26:13", ""},
        {"2015-07-30T15:26:13.Z", ""},
        {"2015-07-30T15:26:13Zx", ""},
        {"15-07-30T15:26:13Z", ""},
    };
    for (const Case& c : cases) {
        auto t = Instant::parse_rfc3339(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(t) << c.in;
        } else {
            ASSERT_TRUE(t) << c.in;
            EXPECT_EQ(t->rfc3339(), c.out) << c.in;
        }
    }
    // The spot oracle's time points: the same instant inside their range, clamped outside it.
    EXPECT_EQ(Instant::from_sys(at("2015-07-30T15:26:13.5Z").to_sys_saturating()), at("2015-07-30T15:26:13.5Z"));
    EXPECT_EQ(Instant::from_sys(at("1969-12-31T23:59:59.25Z").to_sys_saturating()), at("1969-12-31T23:59:59.25Z"));
    // An instant in 2832 lies outside the range the system time points cover, so the conversion
    // clamps to the largest count.
    EXPECT_EQ(at("2832-03-10T06:15:37Z").to_sys_saturating().time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::max());
}

TEST(EngineBlockProviders, SyntheticChain) {
    const SimulationBlockProvider p;
    const std::pair<std::uint64_t, std::string> times[] = {
        {0, "2015-07-30T15:26:13Z"},
        {1, "2015-07-30T15:26:25Z"},
        {2'147'483'647, "2832-03-10T06:15:37Z"},
        {2'147'483'648, "BlockNotFound(2147483648)"},
        {kMax, "BlockNotFound(18446744073709551615)"},
    };
    // Block 0 sits at the chain's origin and each block adds 12 s. Block 2'147'483'647 is the last
    // block the chain has, and any later number is BlockNotFound.
    for (const auto& [block, expected] : times) EXPECT_EQ(text(p.time_at(block)), expected) << block;

    const std::pair<std::string, std::uint64_t> blocks[] = {
        {"2015-07-30T15:26:12.999999999Z", 0}, {"2015-07-30T15:26:13Z", 0},  {"2015-07-30T15:26:24.999Z", 0},
        {"2015-07-30T15:26:24.9999999Z", 0},   {"2015-07-30T15:26:25Z", 1},  {"1990-01-01T00:00:00Z", 0},
        {"2832-03-10T06:15:37Z", 2'147'483'647}, {"2832-03-10T06:15:48.999Z", 2'147'483'647},
    };
    // block_at floors to the block whose instant is at or before the given one. For example,
    // 24.999 s after the origin is still block 0 and 25 s is block 1. Instants before the origin
    // give block 0, and the last block covers the 12 s after its instant.
    for (const auto& [when, expected] : blocks) EXPECT_EQ(p.block_at(at(when)), expected) << when;

    // Round trips, sampled across the whole range and at both ends.
    for (std::uint64_t n = 0; n <= kLargestSimulatedBlock; n += 7'919'993) EXPECT_EQ(p.block_at(*p.time_at(n)), n);
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, kLargestSimulatedBlock - 1, kLargestSimulatedBlock}) {
        EXPECT_EQ(p.block_at(*p.time_at(n)), n);
    }
}

TEST(EngineBlockProviders, MarketDataRows) {
    const BlockProvider p = three_blocks();
    const std::pair<std::uint64_t, std::string> times[] = {
        {100, "2023-01-01T00:00:00Z"},
        {101, "2023-01-01T00:00:12Z"},
        {102, "2023-01-01T00:00:25Z"},
        {105, "2023-01-01T00:01:01Z"},
        {99, "UnderRangeBlockRetrieve"},
        {0, "UnderRangeBlockRetrieve"},
        {102 + kLargestExtrapolation, "2839-08-12T14:49:49Z"},
        {103 + kLargestExtrapolation, "BlockNotFound(2147483750)"},
        {kMax, "BlockNotFound(18446744073709551615)"},
    };
    // Past the newest row, times are extrapolated at 12 s per block: block 105 is 3 blocks after
    // 102, 36 s past 00:00:25, so 00:01:01. Blocks before the first row fail, and extrapolation
    // stops kLargestExtrapolation blocks past the last row.
    for (const auto& [block, expected] : times) EXPECT_EQ(text(p.time_at(block)), expected) << block;

    const std::pair<std::string, std::string> blocks[] = {
        {"2023-01-01T00:00:00Z", "100"},
        {"2023-01-01T00:00:20Z", "101"},
        {"2023-01-01T00:00:24.999999999Z", "101"},
        {"2023-01-01T00:00:25Z", "102"},
        {"2023-01-01T00:00:55Z", "104"},
        {"2022-12-31T23:59:59Z", "UnderRangeBlockRetrieve"},
    };
    // 20 s falls between block 101 (12 s) and block 102 (25 s), giving 101. 55 s is 30 s past
    // block 102, two whole 12 s blocks, giving 104.
    for (const auto& [when, expected] : blocks) EXPECT_EQ(text(p.block_at(at(when))), expected) << when;
    EXPECT_EQ(p.first_block(), 100u);
    EXPECT_EQ(p.first_time(), T);

    // The run's time replaces the provider's errors: the first instant before the rows, the
    // latest instant past the extrapolation limit (never an earlier one), the first block.
    auto time = SimulationTime::create(100, std::nullopt, three_blocks());
    ASSERT_TRUE(time);
    EXPECT_EQ(time->time_at(99), T);
    EXPECT_EQ(time->time_at(kMax), *p.time_at(102 + kLargestExtrapolation));
    EXPECT_EQ(text(time->try_time_at(99)), "UnderRangeBlockRetrieve");
    // An instant before the rows maps to the first block, 100, rather than failing.
    EXPECT_EQ(time->block_at_or_first(*T.checked_add_seconds(-1)), 100u);
    EXPECT_EQ(time->block_at_or_first(*T.checked_add_seconds(55)), 104u);
}

TEST(EngineBlockProviders, ExtrapolationSaturatesAtTheLastBlockNumber) {
    const TarvixBlockProvider p{{{kMax - 2, T}}};
    // Two 12 s blocks past the row reach kMax, and any later instant stays at kMax instead of
    // overflowing. Twelve seconds later is one block, kMax−1.
    EXPECT_EQ(text(p.block_at(*T.checked_add_seconds(24))), std::to_string(kMax));
    EXPECT_EQ(text(p.block_at(at("2999-01-01T00:00:00Z"))), std::to_string(kMax));
    EXPECT_EQ(text(p.block_at(*T.checked_add_seconds(12))), std::to_string(kMax - 1));
    // In the other direction, kMax is two blocks past the row, so its instant is T plus 24 s.
    EXPECT_EQ(text(p.time_at(kMax)), "2023-01-01T00:00:24Z");
}

TEST(EngineBlockProviders, EmptyRowsActAsTheSyntheticChain) {
    // A provider with no rows answers every time and block question as the synthetic chain does.
    // It differs only in having no first block or first time.
    const BlockProvider empty = TarvixBlockProvider{};
    const BlockProvider synthetic = SimulationBlockProvider{};
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{77}, kLargestSimulatedBlock, kLargestSimulatedBlock + 1}) {
        EXPECT_EQ(text(empty.time_at(n)), text(synthetic.time_at(n)));
    }
    for (auto when : {"2000-01-01T00:00:00Z", "2015-07-30T15:26:37Z", "2024-05-05T05:05:05.5Z"}) {
        EXPECT_EQ(text(empty.block_at(at(when))), text(synthetic.block_at(at(when))));
    }
    EXPECT_EQ(empty.first_block(), std::nullopt);
    EXPECT_EQ(empty.first_time(), std::nullopt);
    EXPECT_EQ(synthetic.first_block(), 0u);
    EXPECT_EQ(synthetic.first_time(), kOriginInstant);
    // Past block 2^31 − 1 the run's time stays at the last instant the chain has.
    auto time = SimulationTime::create(0, std::nullopt);
    // Past the chain's last block, the run's time falls back to the last instant the chain
    // reaches.
    EXPECT_EQ(time->time_at(kMax).rfc3339(), "2832-03-10T06:15:37Z");
    // For the chain's last block, the spot view's time point saturates at the largest tick count.
    EXPECT_EQ(time->spot_view().time_at(kLargestSimulatedBlock).time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::max());
    // Within range, the spot view and the checked reading agree on the instant.
    EXPECT_EQ(Instant::from_sys(time->spot_view().time_at(1)), *time->try_time_at(1));
}

// Builds rows first…last inclusive, each 12 s after the previous one: block n sits (n − first)·12
// s after first_time.
std::vector<BlockInfo> chain(std::uint64_t first, std::uint64_t last, const Instant& first_time) {
    std::vector<BlockInfo> rows;
    for (std::uint64_t n = first; n <= last; ++n) {
        rows.push_back({n, *first_time.checked_add_seconds(static_cast<std::int64_t>(n - first) * 12)});
    }
    return rows;
}

TEST(EngineSimulationTime, HistoricalRanges) {
    const BlockList list(chain(0, 20, T));

    auto from_zero = SimulationTime::from_block_range(list, 0, 5);
    ASSERT_TRUE(from_zero);
    EXPECT_EQ(from_zero->start_block(), 0u);
    EXPECT_EQ(from_zero->stop_block(), 5u);
    // A run from block 0 to block 5 keeps exactly its six rows.
    EXPECT_EQ(from_zero->block_provider().tarvix()->cache.size(), 6u);  // blocks 0 … 5

    auto later = SimulationTime::from_block_range(list, 10, 12);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->start_block(), 10u);
    const auto& cache = later->block_provider().tarvix()->cache;
    // A run starting at block 10 also keeps block 9, the block before its start; block 9 is 108 s
    // (9·12) after T.
    ASSERT_EQ(cache.size(), 4u);  // blocks 9 … 12: the block before the run too
    EXPECT_EQ(cache.front().number, 9u);
    EXPECT_EQ(later->time_at(9), *T.checked_add_seconds(108));

    // Instants between two blocks: the run starts at the later block and stops at the earlier one.
    auto by_time = SimulationTime::from_timestamp_range(list, *T.checked_add_seconds(30), *T.checked_add_seconds(100));
    ASSERT_TRUE(by_time);
    EXPECT_EQ(by_time->start_block(), 3u);
    EXPECT_EQ(by_time->stop_block(), 8u);
    // A stop instant past the newest row is extrapolated.
    auto open_end = SimulationTime::from_timestamp_range(list, T, *T.checked_add_seconds(12 * 30));
    ASSERT_TRUE(open_end);
    EXPECT_EQ(open_end->stop_block(), 30u);

    // An interval the service has no rows for is refused: an empty list would answer with the
    // synthetic chain's blocks.
    auto none = SimulationTime::from_block_range(list, 40, 50);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), SimulatorError::Kind::Tarvix);
    EXPECT_EQ(none.error().message(), "Tarvix error: the market-data service has no blocks between block 39 and block 50");
    auto none_by_time = SimulationTime::from_timestamp_range(list, at("2030-01-01T00:00:00Z"), at("2030-01-02T00:00:00Z"));
    ASSERT_FALSE(none_by_time);
    EXPECT_EQ(none_by_time.error().message(),
              "Tarvix error: the market-data service has no blocks between 2030-01-01T00:00:00Z and "
              "2030-01-02T00:00:00Z");

    // Bounds of two kinds: the source's error unchanged.
    auto mixed = TarvixBlockProvider::from_interval(list, std::uint64_t{1}, T);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind(), SimulatorError::Kind::MismatchedBlockIntervalBounds);
}

TEST(EngineSimulationTime, SyntheticTimestampRangeAndClock) {
    auto time = SimulationTime::first_and_stop_blocks(at("2015-07-30T15:27:00Z"), at("2015-07-30T15:28:00Z"),
                                                      SimulationBlockProvider{});
    ASSERT_TRUE(time);
    // 47 s after the origin floors to block 3, whose instant is 36 s in, at 15:26:49. The stop at
    // 107 s floors to block 8 (96 s).
    EXPECT_EQ(time->start_block(), 3u);  // 47 s after the origin
    EXPECT_EQ(time->stop_block(), 8u);   // 107 s
    EXPECT_EQ(time->start_time().rfc3339(), "2015-07-30T15:26:49Z");

    const SimulationClock at_start(*time, 3);
    // Elapsed time is the current block's instant minus the start block's instant. Block 2 is one
    // block, 12 s, earlier; block 10 is seven blocks, 84 s, later.
    EXPECT_EQ(at_start.elapsed_time(), TimeDelta());
    EXPECT_EQ(at_start.current_time(), time->start_time());
    const SimulationClock before(*time, 2);
    EXPECT_TRUE(before.elapsed_time().is_negative());
    EXPECT_EQ(before.elapsed_time(), TimeDelta::from_seconds(-12));
    EXPECT_EQ(SimulationClock(*time, 10).elapsed_time(), TimeDelta::from_seconds(84));
    EXPECT_EQ(before.debug(),
              "SimulationClock { time: SimulationTime { start_block: 3, stop_block: Some(8), block_provider: "
              "Simulation(SimulationBlockProvider) }, current_block: 2 }");
}

TEST(EngineSimulationTime, CheckedReadings) {
    // Blocks 10 and 11 listed: before them the first listed instant, as `time_at` answers; past the
    // synthetic chain, the provider's failure.
    const SimulationTime listed = *SimulationTime::create(12, 20, TarvixBlockProvider{{{10, T}, {11, *T.checked_add_seconds(12)}}});
    EXPECT_EQ(*SimulationClock(listed, 11).checked_current_time(), *T.checked_add_seconds(12));
    // Block 11 at T+12 against a start at T+24 gives −12 s.
    EXPECT_EQ(*SimulationClock(listed, 11).checked_elapsed_time(), TimeDelta::from_seconds(-12));
    EXPECT_EQ(*listed.checked_start_time(), *T.checked_add_seconds(24));
    auto before = SimulationClock(listed, 9);
    EXPECT_EQ(listed.try_time_at(9).error().kind(), SimulatorError::Kind::UnderRangeBlockRetrieve);
    // Block 9 comes before the rows, and try_time_at reports that. The checked reading still
    // answers with the first row's instant, T, so the elapsed time is T − (T+24) = −24 s.
    EXPECT_EQ(*before.checked_current_time(), T);
    EXPECT_EQ(before.current_time(), T);
    EXPECT_EQ(*before.checked_elapsed_time(), TimeDelta::from_seconds(-24));
    const SimulationTime starts_before = *SimulationTime::create(3, 20, TarvixBlockProvider{{{10, T}}});
    // Start block 3 comes before the only row, so the start reads as T. Block 10 also reads as T,
    // giving zero elapsed time.
    EXPECT_EQ(*starts_before.checked_start_time(), T);
    EXPECT_EQ(*SimulationClock(starts_before, 10).checked_elapsed_time(), TimeDelta());

    // A start past the synthetic chain has no instant, so the start time and the elapsed time
    // fail. The current time at block 0 still reads.
    const SimulationTime far = *SimulationTime::create(kLargestSimulatedBlock + 1, std::nullopt);
    EXPECT_EQ(far.checked_start_time().error().message(), fmt::format("Block not found: {}", kLargestSimulatedBlock + 1));
    EXPECT_EQ(SimulationClock(far, 0).checked_elapsed_time().error().kind(), SimulatorError::Kind::BlockNotFound);
    EXPECT_TRUE(SimulationClock(far, 0).checked_current_time());
}

TEST(EngineSimulationTime, TheLastBlockNumberIsNoStopBlock) {
    // A stop block of kMax is refused because no block follows it to end the run; kMax−1 is
    // accepted.
    EXPECT_FALSE(SimulationTime::create(0, kMax));
    EXPECT_TRUE(SimulationTime::create(0, kMax - 1));
    const BlockList list(chain(0, 3, T));
    EXPECT_FALSE(SimulationTime::from_block_range(list, 0, kMax));
    // A stop instant that a saturated extrapolation maps to 2^64 − 1.
    auto saturated = SimulationTime::first_and_stop_blocks(T, at("2999-01-01T00:00:00Z"),
                                                           TarvixBlockProvider{{{kMax - 2, T}}});
    ASSERT_FALSE(saturated);
    EXPECT_EQ(saturated.error().message(),
              "Generic error: the stop block cannot be 18446744073709551615: no block follows it, so a run could never "
              "end after it");
    // A stop instant before the rows.
    auto before = SimulationTime::first_and_stop_blocks(T, *T.checked_add_seconds(-60), three_blocks());
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "Generic error: Cannot get the stop block");
}

TEST(EngineSimulationTime, BlockArithmeticAtTheEnds) {
    auto bounded = *SimulationTime::create(10, 12);
    auto open = *SimulationTime::create(10, std::nullopt);
    auto last = *SimulationTime::create(0, kMax - 1);

    // A run is finished once the block passes the stop block. An open run finishes only at kMax,
    // and so does a run that stops at kMax−1.
    EXPECT_FALSE(bounded.is_finished(12));
    EXPECT_TRUE(bounded.is_finished(13));
    EXPECT_FALSE(open.is_finished(kMax - 1));
    EXPECT_TRUE(open.is_finished(kMax));
    EXPECT_FALSE(last.is_finished(kMax - 1));
    EXPECT_TRUE(last.is_finished(kMax));

    // With no next block requested, a bounded run jumps to stop+1, which is 13, and an open run
    // jumps to kMax. A requested block past the stop is clamped to 13.
    EXPECT_EQ(bounded.next_current_block(NextBlock::never()), 13u);
    EXPECT_EQ(bounded.next_current_block(NextBlock::block(11)), 11u);
    EXPECT_EQ(bounded.next_current_block(NextBlock::block(500)), 13u);
    EXPECT_EQ(open.next_current_block(NextBlock::never()), kMax);
    EXPECT_EQ(last.next_current_block(NextBlock::block(kMax)), kMax);

    // A run that keeps asking for the next block reaches its end without wrapping around.
    for (const SimulationTime* time : {&last, &open}) {
        std::uint64_t b = kMax - 3;
        int steps = 0;
        while (!time->is_finished(b) && steps < 10) {
            b = time->next_current_block(NextBlock::after(b));
            ++steps;
        }
        EXPECT_TRUE(time->is_finished(b));
        EXPECT_LE(steps, 3);
    }

    struct Case {
        std::uint64_t start, block, interval;
        bool observe;
        NextBlock next;
    };
    // The offset from the start decides observing: a block observes when its offset is a multiple
    // of the interval, and the next block adds the rest of the interval. So 102 (offset 2) gives
    // 105, and 98 (distance 2) gives 101. An interval of 0 never observes. kMax−1 has offset 2
    // modulo 4, so its next block would be kMax+1 and saturates to kMax.
    const Case cases[] = {
        {100, 100, 5, true, NextBlock::block(105)},
        {100, 102, 5, false, NextBlock::block(105)},
        {100, 105, 5, true, NextBlock::block(110)},
        {100, 98, 5, false, NextBlock::block(101)},  // |98 − 100| = 2
        {100, 100, 0, false, NextBlock::never()},
        {0, kMax - 1, 4, false, NextBlock::block(kMax)},  // saturates instead of wrapping
        {0, kMax - 3, 4, true, NextBlock::block(kMax)},
        {kMax - 1, kMax - 1, kMax, true, NextBlock::block(kMax)},
    };
    for (const Case& c : cases) {
        auto time = *SimulationTime::create(c.start, std::nullopt);
        auto point = time.observation_point(c.block, c.interval);
        EXPECT_EQ(point.observe, c.observe) << c.block;
        EXPECT_EQ(point.next, c.next) << c.block << " " << point.next.debug();
    }
}

TEST(EngineSimulationTime, WrittenForms) {
    using kelvara::record::read_json;
    struct Case {
        std::string text;
        std::string expected;  // debug text, or the reading error
    };
    // Members may come in any order and unknown ones are ignored. The array form gives start, stop
    // and provider by position. The cache accepts a +00:00 offset, and the provider also reads
    // from a one-element array. A bare variant name, an unknown or badly typed provider, a
    // duplicate or missing member and a bad instant are errors that carry their line and column,
    // and a stop of kMax is refused when read.
    const Case cases[] = {
        {R"({"start_block": 5, "block_provider": {"Simulation": null}})",
         "SimulationTime { start_block: 5, stop_block: None, block_provider: Simulation(SimulationBlockProvider) }"},
        {R"({"block_provider": {"Simulation": null}, "extra": [1], "stop_block": 9, "start_block": 5})",
         "SimulationTime { start_block: 5, stop_block: Some(9), block_provider: Simulation(SimulationBlockProvider) }"},
        {R"([5, null, {"Simulation": null}])",
         "SimulationTime { start_block: 5, stop_block: None, block_provider: Simulation(SimulationBlockProvider) }"},
        {R"({"start_block":1,"block_provider":{"Tarvix":{"cache":[[1,"2023-01-01T00:00:00.5+00:00"]]}}})",
         "SimulationTime { start_block: 1, stop_block: None, block_provider: Tarvix(TarvixBlockProvider { cache: "
         "[(1, 2023-01-01T00:00:00.500Z)] }) }"},
        {R"({"start_block":1,"block_provider":{"Tarvix":[[]]}})",
         "SimulationTime { start_block: 1, stop_block: None, block_provider: Tarvix(TarvixBlockProvider { cache: "
         "[] }) }"},
        {R"({"start_block": 5, "stop_block": null, "block_provider": "Simulation"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 69"},
        {R"({"start_block": 5, "block_provider": {"Nothing": null}})",
         "unknown variant `Nothing`, expected `Tarvix` or `Simulation` at line 1 column 47"},
        {R"({"start_block": 5, "block_provider": {"Simulation": 1}})",
         "invalid type: integer `1`, expected unit struct SimulationBlockProvider at line 1 column 53"},
        {R"({"start_block": 5, "start_block": 6, "block_provider": {"Simulation": null}})",
         "duplicate field `start_block` at line 1 column 32"},
        {R"({"block_provider": {"Simulation": null}})", "missing field `start_block` at line 1 column 40"},
        {R"([5, null])", "invalid length 2, expected struct SimulationTime with 3 elements at line 1 column 9"},
        {R"({"start_block":1,"block_provider":{"Tarvix":{"cache":[[1,"yesterday"]]}}})",
         "invalid value: string \"yesterday\", expected an RFC 3339 date and time at line 1 column 68"},
        {R"({"start_block":1,"stop_block":18446744073709551615,"block_provider":{"Simulation":null}})",
         "the stop block cannot be 18446744073709551615: no block follows it, so a run could never end after it at "
         "line 1 column 50"},
    };
    for (const Case& c : cases) {
        auto time = read_json<SimulationTime>(c.text);
        EXPECT_EQ(time ? time->debug() : time.error().message(), c.expected) << c.text;
    }

    // Written and read back, fractions of seconds included.
    auto original = *SimulationTime::create(7, 70, TarvixBlockProvider{{{6, at("2023-01-01T00:00:00.000000007Z")},
                                                                        {7, at("2023-01-01T00:00:12.25Z")}}});
    const std::string written = kelvara::record::to_json_string(original.to_value());
    EXPECT_EQ(written,
              R"({"start_block":7,"stop_block":70,"block_provider":{"Tarvix":{"cache":[[6,"2023-01-01T00:00:00.000000007Z"],[7,"2023-01-01T00:00:12.250Z"]]}}})");
    EXPECT_EQ(read_json<SimulationTime>(written).value(), original);
    // An open run writes its stop block as null, and the synthetic provider as null under its
    // name.
    EXPECT_EQ(kelvara::record::to_json_string(SimulationTime::create(3, std::nullopt)->to_value()),
              R"({"start_block":3,"stop_block":null,"block_provider":{"Simulation":null}})");
}

}  // namespace

TEST(EngineSpotTimeView, EvenStretchesAgreeWithEveryBlocksInstant) {
    // For blocks around every edge of the providers (the synthetic chain's last block, the view's
    // end of time in 2262, a list's first and last rows and its extrapolation limit, an unsorted
    // list, a list near the last block number), the stretch a block opens must give each of its
    // blocks the whole seconds of its instant, and the block after it must open the next one.
    const std::uint64_t view_end = (9'223'372'036ULL - 1'438'269'973ULL) / 12;
    TarvixBlockProvider rows;
    Instant t = at("2021-06-01T00:00:00.25Z");
    // Forty rows from block 5000, each with a quarter-second fraction. The step after each block
    // divisible by 3 is 13 s and the others are 12 s, so the stretches here stay short.
    for (std::uint64_t b = 5'000; b < 5'040; ++b) {
        rows.cache.push_back({b, t});
        t = *t.checked_add_seconds(b % 3 == 0 ? 13 : 12);
    }
    // The last block these rows can extrapolate to.
    const std::uint64_t rows_end = 5'039 + kLargestExtrapolation;
    // Block numbers out of order, and instants that do not rise with them.
    TarvixBlockProvider unsorted{{{300, T}, {100, *T.checked_add_seconds(50)}, {200, *T.checked_add_seconds(9)},
                                  {150, *T.checked_add_seconds(-40)}}};
    TarvixBlockProvider late{{{kMax - 30, at("2200-01-01T00:00:00Z")}}};
    TarvixBlockProvider before_1677{{{10, at("1600-01-01T00:00:00Z")}}};
    // Long evenly spaced rows, broken by a longer step, a missing row, a step with a fraction of a
    // second and a step back in time.
    TarvixBlockProvider spaced;
    // Rows 1000…1999 at 12 s, except a 13 s step after 1499, no row for 1700, a step back of 30 s
    // after 1899, and a quarter-second fraction from 1800 on.
    Instant s = at("2023-03-01T00:00:00Z");
    for (std::uint64_t b = 1'000; b < 2'000; ++b) {
        if (b == 1'700) continue;
        spaced.cache.push_back({b, s});
        s = *s.checked_add_seconds(b == 1'499 ? 13 : b == 1'899 ? -30 : 12);
        if (b == 1'799) s = Instant::from_unix(s.unix_seconds(), 250'000'000);
    }
    struct Case {
        BlockProvider provider;
        std::vector<std::uint64_t> blocks;
    };
    const Case cases[] = {
        {SimulationBlockProvider{}, {0, 1, 500, view_end - 2, view_end, view_end + 1, kLargestSimulatedBlock - 1,
                                     kLargestSimulatedBlock, kLargestSimulatedBlock + 1, kMax - 1, kMax}},
        {rows, {0, 4'990, 4'999, 5'000, 5'020, 5'038, 5'039, 5'040, rows_end - 1, rows_end, rows_end + 1, kMax}},
        {unsorted, {0, 99, 100, 120, 150, 199, 200, 250, 299, 300, 301, 400}},
        {late, {kMax - 40, kMax - 31, kMax - 30, kMax - 29, kMax - 1}},
        {before_1677, {0, 9, 10, 11, 1'000}},
        {spaced, {999, 1'000, 1'001, 1'498, 1'499, 1'500, 1'650, 1'699, 1'700, 1'701, 1'798, 1'799, 1'800, 1'898,
                  1'899, 1'900, 1'998, 1'999, 2'000}},
    };
    for (const Case& c : cases) {
        const SimulationTime time = SimulationTime::create(0, std::nullopt, c.provider).value();
        const SpotTimeView view = time.spot_view();
        for (std::uint64_t from : c.blocks) {
            const kelvara::spot::EvenBlocks run = view.even_blocks_from(from);
            // The stretch opened from a block must begin at that block and cover at least that
            // block.
            ASSERT_EQ(run.first, from);
            ASSERT_GE(run.last, from);
            std::vector<std::uint64_t> probes;
            // Up to 40 blocks are probed from each end. The bound on k keeps from + k inside the
            // stretch and keeps run.last − k from passing from.
            for (std::uint64_t k = 0; k < 40 && k <= run.last - from; ++k) {
                probes.push_back(from + k);
                probes.push_back(run.last - k);
            }
            // Long stretches also get one probe a third of the way in.
            if (run.last - from > 80) probes.push_back(from + (run.last - from) / 3);
            for (std::uint64_t b : probes) {
                // The stretch's arithmetic must give the same whole seconds as asking the view
                // block by block.
                ASSERT_EQ(run.seconds_at(b), kelvara::spot::unix_seconds(view.time_at(b)))
                    << time.debug().substr(0, 80) << ": stretch from " << from << " to " << run.last << ", block " << b;
            }
            // The time's bound on every step holds around each probe.
            if (const auto bound = view.longest_step_seconds()) {
                for (std::uint64_t b : probes) {
                    // kMax has no next block to compare against.
                    if (b == kMax) continue;
                    const std::int64_t step = kelvara::spot::unix_seconds(view.time_at(b + 1)) -
                                              kelvara::spot::unix_seconds(view.time_at(b));
                    ASSERT_LE(std::abs(step), *bound) << "block " << b;
                }
            }
            // Unless the stretch reaches kMax, the next stretch must open at the instant of the
            // block just after it.
            if (run.last != kMax) {
                const auto next = view.even_blocks_from(run.last + 1);
                ASSERT_EQ(next.first_seconds, kelvara::spot::unix_seconds(view.time_at(run.last + 1)));
            }
        }
    }
}

TEST(EngineSpotTimeView, EvenlySpacedRowsOfAListAreOneStretch) {
    // Rows 1000 … 2999 of 12 s, but 13 s from 1499 to 1500: two stretches, read without a call
    // per block (at most 4,096 rows per stretch). A list whose numbers do not ascend gives single
    // blocks, as its searches may miss rows.
    TarvixBlockProvider rows;
    Instant s = at("2023-03-01T00:00:00Z");
    // Rows 1000…2999 at 12 s, with a single 13 s step from 1499 to 1500.
    for (std::uint64_t b = 1'000; b < 3'000; ++b) {
        rows.cache.push_back({b, s});
        s = *s.checked_add_seconds(b == 1'499 ? 13 : 12);
    }
    const SimulationTime time = SimulationTime::create(0, std::nullopt, rows).value();
    const SpotTimeView view = time.spot_view();
    EXPECT_EQ(view.even_blocks_from(1'000).last, 1'499u);
    EXPECT_EQ(view.even_blocks_from(1'200).step_seconds, 12);
    EXPECT_EQ(view.even_blocks_from(1'500).last, 2'999u);
    EXPECT_EQ(view.longest_step_seconds(), 14);  // 13 s, and a second more for the instants' fractions
    // The synthetic chain reports exactly its 12 s step as the longest.
    EXPECT_EQ(SimulationTime::create(0, std::nullopt).value().spot_view().longest_step_seconds(), 12);
    // Swapping rows 1010 and 1011 breaks the ascending order, so stretches shrink to one block and
    // no step bound is given.
    std::swap(rows.cache[10], rows.cache[11]);
    const SimulationTime shuffled = SimulationTime::create(0, std::nullopt, rows).value();
    EXPECT_EQ(shuffled.spot_view().even_blocks_from(1'500).last, 1'500u);
    EXPECT_EQ(shuffled.spot_view().longest_step_seconds(), std::nullopt);
}

TEST(EngineSpotTimeView, EachCopyOfATimeNamesItsOwnClock) {
    const SimulationTime a = SimulationTime::create(3, 9).value();
    SimulationTime b = a;
    SimulationTime c = SimulationTime::create(0, std::nullopt, three_blocks()).value();
    // The two times compare equal although each copy carries its own clock identity.
    EXPECT_EQ(a, b);  // the identity takes no part in comparisons
    EXPECT_NE(a.clock_identity(), 0u);
    EXPECT_NE(a.clock_identity(), b.clock_identity());
    const std::uint64_t before = c.clock_identity();
    // After the move, both the moved-to and the moved-from time have identities different from the
    // old one.
    SimulationTime moved = std::move(c);
    EXPECT_NE(c.clock_identity(), before);  // NOLINT: the moved-from time names a new clock too
    EXPECT_NE(moved.clock_identity(), before);
    // Copy assignment also gives the target a fresh identity.
    b = moved;
    EXPECT_NE(b.clock_identity(), moved.clock_identity());
    // The spot view reports the identity of the time it came from.
    EXPECT_EQ(a.spot_view().clock_identity(), a.clock_identity());
}
