// Blocking waits on the runtime: through the installed hook, and refused from a worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>

#include "runtime/runtime.hpp"

using namespace kelvara;

namespace {

std::atomic<int> g_hook_calls{0};

void counting_hook(runtime::Waiter& waiter) {
    ++g_hook_calls;
    waiter.wait();
}

struct Interrupted {};
std::atomic<int> g_interruptible_waits{0};

// Ends an interruptible wait at once, as the bindings do on Ctrl-C: cancel, wait for the task to
// end, throw.
void interrupting_hook(runtime::Waiter& waiter) {
    if (!waiter.interruptible()) {
        waiter.wait();
        return;
    }
    ++g_interruptible_waits;
    EXPECT_FALSE(waiter.wait_for(std::chrono::milliseconds(1)));
    waiter.cancel();
    waiter.wait();
    throw Interrupted{};
}

}  // namespace

TEST(RuntimeWait, BlockOnWaitsThroughTheInstalledHook) {
    auto rt = runtime::global_runtime();
    ASSERT_TRUE(rt);
    runtime::install_wait_hook(&counting_hook);
    g_hook_calls = 0;
    EXPECT_EQ(rt->block_on([] { return 5; }), 5);
    EXPECT_EQ(g_hook_calls.load(), 1);
    // An exception of the task passes through the hook to the caller.
    EXPECT_THROW(rt->block_on([]() -> int { throw std::runtime_error("task failed"); }), std::runtime_error);
    EXPECT_THROW(runtime::wait_through_hook([] { throw std::logic_error("wait failed"); }), std::logic_error);
    EXPECT_EQ(g_hook_calls.load(), 3);
    runtime::install_wait_hook(nullptr);
    EXPECT_EQ(rt->block_on([] { return 6; }), 6);
    EXPECT_EQ(g_hook_calls.load(), 3);
}

TEST(RuntimeWait, BlockOnFromAWorkerFailsInsteadOfDeadlocking) {
    auto rt = runtime::global_runtime();
    ASSERT_TRUE(rt);
    EXPECT_FALSE(runtime::on_runtime_worker());
    const auto runtime = *rt;
    auto texts = runtime.block_on([runtime] {
        EXPECT_TRUE(runtime::on_runtime_worker());
        std::string out;
        auto inner = runtime.block_on([]() -> std::expected<int, DynError> { return 1; });
        out += inner ? "value" : inner.error().message();
        out += "|";
        try {
            (void)runtime.block_on([] { return 1; });
            out += "value";
        } catch (const DynError& e) {
            out += e.message();
        }
        return out;
    });
    EXPECT_EQ(texts, std::string(runtime::kWaitOnOwnWorker) + "|" + runtime::kWaitOnOwnWorker);
    EXPECT_EQ(std::string(runtime::kWaitOnOwnWorker), "blocking wait on the runtime from one of its own worker threads");
}

// A task that runs until its flag is set: the flag is the worker's current cancellation while the
// task runs, and only there.
int until_cancelled(std::atomic<bool>& saw_flag) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtime::cancellation_requested() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_flag = runtime::cancellation_requested();
    return 1;
}

TEST(RuntimeWait, AnInterruptibleWaitCancelsItsTaskAndRaisesTheHooksErrorOnceTheTaskEnded) {
    auto rt = runtime::global_runtime();
    ASSERT_TRUE(rt);
    runtime::install_wait_hook(&interrupting_hook);
    g_interruptible_waits = 0;
    std::atomic<bool> saw_flag{false};
    {
        runtime::InterruptibleWaits scope;
        EXPECT_TRUE(runtime::waits_interruptible());
        EXPECT_THROW((void)rt->block_on([&saw_flag] { return until_cancelled(saw_flag); }), Interrupted);
        EXPECT_TRUE(saw_flag.load());  // the task ended before the error was thrown
        // Work on the calling thread is never interrupted.
        int ran = 0;
        runtime::wait_through_hook([&ran] { ran = 1; });
        EXPECT_EQ(ran, 1);
    }
    EXPECT_EQ(g_interruptible_waits.load(), 1);
    EXPECT_FALSE(runtime::waits_interruptible());
    EXPECT_EQ(runtime::current_cancellation(), nullptr);
    // Outside the scope the same hook waits to the end; the task finds its flag unset.
    EXPECT_EQ(rt->block_on([] { return runtime::current_cancellation() != nullptr && !runtime::cancellation_requested(); }), true);
    EXPECT_EQ(g_interruptible_waits.load(), 1);
    runtime::install_wait_hook(nullptr);
}
