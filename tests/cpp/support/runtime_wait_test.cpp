// Blocking waits on the runtime: through the installed hook, and refused from a worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "runtime/runtime.hpp"

using namespace kelvara;

namespace {

// Counts how often the hook has run. It is reset before the counts are checked.
std::atomic<int> g_hook_calls{0};

// The hook must call wait(ctx) itself. Without that call the waited work would not run.
void counting_hook(void (*wait)(void*), void* ctx) {
    ++g_hook_calls;
    wait(ctx);
}

}  // namespace

TEST(RuntimeWait, BlockOnWaitsThroughTheInstalledHook) {
    auto rt = sim::global_runtime();
    ASSERT_TRUE(rt);
    sim::install_wait_hook(&counting_hook);
    // Reset after installing, so only the waits below are counted.
    g_hook_calls = 0;
    EXPECT_EQ(rt->block_on([] { return 5; }), 5);
    EXPECT_EQ(g_hook_calls.load(), 1);
    // An exception of the task passes through the hook to the caller.
    EXPECT_THROW(rt->block_on([]() -> int { throw std::runtime_error("task failed"); }), std::runtime_error);
    EXPECT_THROW(sim::wait_through_hook([] { throw std::logic_error("wait failed"); }), std::logic_error);
    // Three waits went through the hook, the two that threw included.
    EXPECT_EQ(g_hook_calls.load(), 3);
    // A null hook removes it. The next block_on still returns its value, but the count stays at 3.
    sim::install_wait_hook(nullptr);
    EXPECT_EQ(rt->block_on([] { return 6; }), 6);
    EXPECT_EQ(g_hook_calls.load(), 3);
}

TEST(RuntimeWait, BlockOnFromAWorkerFailsInsteadOfDeadlocking) {
    auto rt = sim::global_runtime();
    ASSERT_TRUE(rt);
    EXPECT_FALSE(sim::on_runtime_worker());
    // The runtime is copied into the task by value so it can be used from inside it.
    const auto runtime = *rt;
    auto texts = runtime.block_on([runtime] {
        EXPECT_TRUE(sim::on_runtime_worker());
        std::string out;
        // A task returning std::expected gets the refusal as its error value.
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
    EXPECT_EQ(texts, std::string(sim::kWaitOnOwnWorker) + "|" + sim::kWaitOnOwnWorker);
    EXPECT_EQ(std::string(sim::kWaitOnOwnWorker), "blocking wait on the runtime from one of its own worker threads");
}
