// The prefetch window against a fake row source whose fetches are held by gates the test opens:
// which ranges are asked for, when a call waits (seen through the wait hook) and what a failed or
// thrown fetch leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "record/json.hpp"
#include "simulator/prefetch/prefetch_window.hpp"

namespace {

using namespace kelvara;
using sim::Cache;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Rows are block numbers: a fetch of [s, e) gives s .. e-1 (or fails / throws when told to).
class FakeFetcher final : public sim::CacheFetcher<std::uint64_t> {
public:
    enum class Mode { Rows, Nothing, Fail, Throw };

    mutable std::mutex m;
    mutable std::vector<Range> calls;
    mutable std::map<Range, std::shared_future<void>> gates;  // a fetch waits for its range's gate
    std::map<Range, Mode> modes;

    sim::FetchResult<std::uint64_t> fetch(std::uint64_t start, std::uint64_t end) const override {
        std::shared_future<void> gate;
        Mode mode = Mode::Rows;
        {
            std::lock_guard lock(m);
            calls.emplace_back(start, end);
            if (auto it = gates.find({start, end}); it != gates.end()) gate = it->second;
            if (auto it = modes.find({start, end}); it != modes.end()) mode = it->second;
        }
        if (gate.valid()) gate.wait();
        switch (mode) {
            case Mode::Nothing: return std::optional<std::vector<std::uint64_t>>{};
            case Mode::Fail: return std::unexpected(sim::SimulatorError::tarvix(DynError("no rows today")));
            case Mode::Throw: throw std::runtime_error("fetch broke");
            case Mode::Rows: break;
        }
        std::vector<std::uint64_t> rows;
        for (std::uint64_t b = start; b < end && rows.size() < 4; ++b) rows.push_back(b);
        return std::optional<std::vector<std::uint64_t>>(std::move(rows));
    }
    std::vector<Range> seen() const {
        std::lock_guard lock(m);
        return calls;
    }
    record::Value to_value() const { return record::Value::string("Fake"); }
    std::string debug() const { return "Fake"; }
};

using Window = Cache<std::uint64_t, FakeFetcher>;

// Counts the waits that go through the hook and opens the pending gate just before waiting, so a
// test sees that a call waited without any timing.
std::atomic<int> g_waits{0};
std::promise<void>* g_open_on_wait = nullptr;
void counting_hook(runtime::Waiter& waiter) {
    ++g_waits;
    if (g_open_on_wait) {
        g_open_on_wait->set_value();
        g_open_on_wait = nullptr;
    }
    waiter.wait();
}

class PrefetchWindow : public ::testing::Test {
protected:
    void SetUp() override {
        g_waits = 0;
        g_open_on_wait = nullptr;
        runtime::install_wait_hook(&counting_hook);
    }
    void TearDown() override { runtime::install_wait_hook(nullptr); }

    runtime::StateRuntime runtime{runtime::make_thread_pool(2)};
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::vector<std::uint64_t> stored;
    auto sink() {
        return [this](std::vector<std::uint64_t>&& rows) { stored.insert(stored.end(), rows.begin(), rows.end()); };
    }
    // Collects whatever is running (the clock at the task's start).
    void settle(Window& w) {
        while (w.current_task) ASSERT_TRUE(w.prefetch(sink(), std::nullopt, w.current_task->start_block, runtime));
    }
};

TEST_F(PrefetchWindow, StopBelowOneChunkFetchesOnceUpToTheStop) {
    Window w = Window::create(fetcher, 999, 100000, 1000000, false, 1500, runtime);
    ASSERT_TRUE(w.current_task);
    EXPECT_EQ(w.current_task->start_block, 999u);
    EXPECT_EQ(w.current_task->stop_block, 1501u);
    ASSERT_TRUE(w.prefetch(sink(), 1500, 1000, runtime));
    EXPECT_EQ(w.cached_up_to, 1501u);
    EXPECT_FALSE(w.current_task);
    for (std::uint64_t b = 1001; b <= 1600; b += 99) ASSERT_TRUE(w.prefetch(sink(), 1500, b, runtime));
    EXPECT_EQ(fetcher->seen(), (std::vector<Range>{{999, 1501}}));
    EXPECT_EQ(stored, (std::vector<std::uint64_t>{999, 1000, 1001, 1002}));
}

TEST_F(PrefetchWindow, EmptyFirstRangeStartsNothing) {
    Window w = Window::create(fetcher, 100, 50, 1000, true, 98, runtime);  // stop one below the start
    EXPECT_FALSE(w.current_task);
    ASSERT_TRUE(w.prefetch(sink(), 98, 100, runtime));
    EXPECT_TRUE(fetcher->seen().empty());
    EXPECT_EQ(w.cached_up_to, 100u);
}

TEST_F(PrefetchWindow, SaturatesAtTheLargestBlock) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    Window w = Window::create(fetcher, kMax - 10, 50, 1000, true, kMax, runtime);
    ASSERT_TRUE(w.current_task);
    EXPECT_EQ(w.current_task->stop_block, kMax);
    settle(w);
    EXPECT_EQ(w.cached_up_to, kMax);
}

TEST_F(PrefetchWindow, WithoutStopKeepsFetchingWithinTheLookAhead) {
    // chunk 10, look-ahead 25: the window never runs more than 25 + 10 blocks ahead of the clock.
    Window w = Window::create(fetcher, 0, 10, 25, false, std::nullopt, runtime);
    for (std::uint64_t b = 0; b < 100; ++b) {
        ASSERT_TRUE(w.prefetch(sink(), std::nullopt, b, runtime));
        EXPECT_LE(w.cached_up_to, b + 25 + 10);
        EXPECT_GT(w.cached_up_to, b);  // the clock's block is always stored
    }
    settle(w);
    const auto calls = fetcher->seen();
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].first, calls[i - 1].second);  // no gap, no overlap
}

TEST_F(PrefetchWindow, ClockJumpWithAndWithoutIgnorePast) {
    constexpr std::uint64_t b = 1000;
    for (bool ignore : {true, false}) {
        auto f = std::make_shared<FakeFetcher>();
        Window w = Window::create(f, b, 50000, 1000000, ignore, std::nullopt, runtime);
        ASSERT_TRUE(w.prefetch(sink(), std::nullopt, b, runtime));  // collects [b, b + 50000)
        ASSERT_EQ(w.cached_up_to, b + 50000);
        // The next chunk started in the background; collect it, then drop to an idle window at b + 50000.
        w.current_task.reset();
        ASSERT_TRUE(w.prefetch(sink(), std::nullopt, b + 200000, runtime));
        const auto calls = f->seen();
        ASSERT_GE(calls.size(), 2u);
        const Range expected = ignore ? Range{b + 200000, b + 250000} : Range{b + 50000, b + 250000};
        EXPECT_EQ(calls.back(), expected) << "ignore_past " << ignore;
        EXPECT_EQ(w.cached_up_to, expected.second);
    }
}

TEST_F(PrefetchWindow, WaitsOnlyWhenTheClockReachesARunningFetch) {
    std::promise<void> first_gate;
    std::promise<void> second_gate;
    fetcher->gates[{0, 10}] = first_gate.get_future().share();
    fetcher->gates[{10, 20}] = second_gate.get_future().share();
    Window w = Window::create(fetcher, 0, 10, 100, false, std::nullopt, runtime);
    // The clock is inside the running fetch: the call waits (through the hook, which opens the gate).
    g_open_on_wait = &first_gate;
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 0, runtime));
    EXPECT_EQ(g_waits.load(), 1);
    EXPECT_EQ(w.cached_up_to, 10u);
    // Next call starts [10, 20) but the clock (1) is before it: no wait while its gate is shut.
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 1, runtime));
    ASSERT_TRUE(w.current_task);
    EXPECT_EQ(w.current_task->start_block, 10u);
    for (std::uint64_t b = 2; b < 10; ++b) ASSERT_TRUE(w.prefetch(sink(), std::nullopt, b, runtime));
    EXPECT_EQ(g_waits.load(), 1);
    EXPECT_EQ(w.cached_up_to, 10u);
    // The clock reaches it: the call waits for it.
    g_open_on_wait = &second_gate;
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 10, runtime));
    EXPECT_EQ(g_waits.load(), 2);
    EXPECT_EQ(w.cached_up_to, 20u);
}

TEST_F(PrefetchWindow, FinishedFetchIsCollectedBeforeTheClockReachesIt) {
    std::promise<void> gate;
    fetcher->gates[{10, 20}] = gate.get_future().share();
    Window w = Window::create(fetcher, 0, 10, 100, false, std::nullopt, runtime);
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 0, runtime));  // collects [0, 10)
    EXPECT_FALSE(w.current_task);
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 1, runtime));  // starts [10, 20) without waiting
    ASSERT_TRUE(w.current_task);
    gate.set_value();
    w.current_task->state->handle.wait();
    const int waits = g_waits.load();
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 2, runtime));
    EXPECT_EQ(w.cached_up_to, 20u);
    EXPECT_EQ(g_waits.load(), waits);  // a finished fetch is taken without waiting
}

TEST_F(PrefetchWindow, FailedFetchIsRetriedFromCachedUpTo) {
    fetcher->modes[{10, 25}] = FakeFetcher::Mode::Fail;
    Window w = Window::create(fetcher, 0, 10, 100, false, std::nullopt, runtime);
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 0, runtime));
    ASSERT_EQ(w.cached_up_to, 10u);
    // The clock jumps to 15: [10, 25) is fetched (from cached_up_to, the end counted from the
    // clock), waited for and fails.
    auto r = w.prefetch(sink(), std::nullopt, 15, runtime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tarvix error: no rows today");
    EXPECT_EQ(w.cached_up_to, 10u);
    EXPECT_FALSE(w.current_task);
    // The next call asks for the same rows again.
    fetcher->modes[{10, 25}] = FakeFetcher::Mode::Rows;
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 15, runtime));
    EXPECT_EQ(fetcher->seen(), (std::vector<Range>{{0, 10}, {10, 25}, {10, 25}}));
    EXPECT_EQ(w.cached_up_to, 25u);
}

TEST_F(PrefetchWindow, ThrowingFetchIsAnAsyncError) {
    fetcher->modes[{5, 8}] = FakeFetcher::Mode::Throw;
    Window w = Window::create(fetcher, 5, 3, 100, true, std::nullopt, runtime);
    auto r = w.prefetch(sink(), std::nullopt, 5, runtime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), sim::SimulatorError::Kind::Async);
    EXPECT_EQ(r.error().message(), "Async: task failed: fetch broke");
    EXPECT_EQ(w.cached_up_to, 5u);
}

TEST_F(PrefetchWindow, NothingFetchedStillCounts) {
    fetcher->modes[{0, 10}] = FakeFetcher::Mode::Nothing;
    Window w = Window::create(fetcher, 0, 10, 100, false, std::nullopt, runtime);
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 0, runtime));
    EXPECT_EQ(w.cached_up_to, 10u);
    EXPECT_TRUE(stored.empty());
}

TEST_F(PrefetchWindow, CopySharesTheRunningFetchAndReadBackHasNone) {
    std::promise<void> gate;
    fetcher->gates[{0, 10}] = gate.get_future().share();
    Window w = Window::create(fetcher, 0, 10, 100, false, std::nullopt, runtime);
    Window copy = w;
    ASSERT_TRUE(copy.current_task);
    EXPECT_EQ(copy.current_task->start_block, 0u);
    const std::string text = record::to_json_string(w.to_value());
    EXPECT_EQ(text, R"({"ignore_past":false,"chunk_size":10,"max_cache":100,"cached_up_to":0,"gen":"Fake"})");
    Window read = Window::from_value(*record::parse_json(text), [this](const record::Value&) {
        return std::shared_ptr<const FakeFetcher>(fetcher);
    });
    EXPECT_FALSE(read.current_task);
    EXPECT_EQ(read.debug(),
              "Cache { ignore_past: false, chunk_size: 10, max_cache: 100, cached_up_to: 0, current_task: None, gen: Fake }");
    gate.set_value();
    // The copy joins the one fetch, and so does the original: each stores the rows, asked for once.
    ASSERT_TRUE(copy.prefetch(sink(), std::nullopt, 0, runtime));
    EXPECT_EQ(copy.cached_up_to, 10u);
    EXPECT_EQ(stored, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    ASSERT_TRUE(w.prefetch(sink(), std::nullopt, 0, runtime));
    EXPECT_EQ(w.cached_up_to, 10u);
    EXPECT_EQ(stored, (std::vector<std::uint64_t>{0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(fetcher->seen(), (std::vector<Range>{{0, 10}}));
}

TEST_F(PrefetchWindow, ReadingNeedsEveryField) {
    auto read = [](std::string_view text) {
        try {
            (void)Window::from_value(*record::parse_json(text), [](const record::Value&) {
                return std::make_shared<const FakeFetcher>();
            });
            return std::string("ok");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_NE(read(R"({"ignore_past":true,"chunk_size":1,"max_cache":2,"gen":0,"x":1})").find("missing field `cached_up_to`"),
              std::string::npos);
    EXPECT_EQ(read(R"([true,1,2,3,0])"), "ok");
    EXPECT_NE(read(R"({"ignore_past":true,"ignore_past":true,"chunk_size":1,"max_cache":2,"cached_up_to":3,"gen":0})")
                  .find("duplicate field `ignore_past`"),
              std::string::npos);
}

}  // namespace
