// The process-wide runtime: one executor for the process, and a creation failure kept.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

using namespace kelvara;

// Two handles from global_runtime are the same runtime, and block_on runs its work on a thread
// other than the caller's, so the returned thread id differs from the test thread's. An exception
// thrown inside a spawned task is rethrown by the future's get.
TEST(Runtime, OneProcessWideRuntime) {
    auto a = runtime::global_runtime();
    auto b = runtime::global_runtime();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->same_runtime(*b));
    EXPECT_EQ(a->block_on([] { return 6 * 7; }), 42);
    EXPECT_NE(a->block_on([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    auto fut = a->spawn([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(fut.get(), std::runtime_error);
}

// The factory throws, and both get calls return the same error, with the prefix "Failed to
// initialize the asynchronous runtime: " in front of the factory's message. creation_attempts
// stays at 1, so the second get hands back the kept failure without calling the factory again.
TEST(Runtime, CreationFailureIsKeptAndNeverRetried) {
    runtime::RuntimeCell cell([]() -> std::shared_ptr<runtime::Executor> { throw std::runtime_error("no threads"); });
    auto first = cell.get();
    auto second = cell.get();
    ASSERT_FALSE(first || second);
    EXPECT_EQ(std::string(first.error().what()), "Failed to initialize the asynchronous runtime: no threads");
    EXPECT_EQ(std::string(second.error().what()), std::string(first.error().what()));
    EXPECT_EQ(cell.creation_attempts(), 1);
}
