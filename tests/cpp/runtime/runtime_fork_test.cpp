// The runtime in a forked child: the child has none of the parent's worker threads, and gets
// workers of its own, whatever the parent's pool was doing at the fork.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.hpp"

using namespace kelvara;
using namespace std::chrono_literals;

namespace {

// Forks; the child runs `body`, whose result is its exit status (an alarm kills a child that
// hangs). The parent gets the child's status: the exit code, or 128 + the signal that ended it.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(RuntimeFork, AChildForkedAfterTheRuntimeRanWorkHasWorkersOfItsOwn) {
    auto rt = runtime::global_runtime();
    ASSERT_TRUE(rt);
    const auto runtime = *rt;
    ASSERT_EQ(runtime.block_on([] { return 1; }), 1);
    // Every worker busy at the fork, with a task queued behind them that none has taken up yet:
    // in the child, the busy ones are the parent's; the queued one runs on the child's workers.
    std::atomic<bool> release{false};
    std::vector<std::future<void>> busy;
    std::atomic<std::size_t> started{0};
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        busy.push_back(runtime.spawn([&] {
            ++started;
            while (!release.load()) std::this_thread::sleep_for(1ms);
        }));
    }
    while (started.load() < runtime.worker_count()) std::this_thread::sleep_for(1ms);
    auto queued = runtime.spawn([] { return ::getpid(); });
    const int status = in_child([&] {
        const pid_t me = ::getpid();
        if (queued.get() != me) return 2;
        for (int i = 0; i < 100; ++i) {
            if (runtime.block_on([i] { return i * 2; }) != i * 2) return 3;
        }
        // A later handle of the process-wide runtime is the same runtime, and works too.
        auto again = runtime::global_runtime();
        if (!again || !again->same_runtime(runtime) || again->block_on([] { return ::getpid(); }) != me) return 4;
        return 0;
    });
    release = true;
    for (auto& f : busy) f.get();
    EXPECT_EQ(status, 0);
    // The parent's pool goes on as before.
    EXPECT_EQ(queued.get(), ::getpid());
    EXPECT_EQ(runtime.block_on([] { return 7; }), 7);
}

TEST(RuntimeFork, AChildOfAChildAndAPoolMadeAfterTheForkWorkToo) {
    auto rt = runtime::global_runtime();
    ASSERT_TRUE(rt);
    const auto runtime = *rt;
    ASSERT_EQ(runtime.block_on([] { return 1; }), 1);
    const int status = in_child([&] {
        if (runtime.block_on([] { return 5; }) != 5) return 2;
        runtime::StateRuntime own(runtime::make_thread_pool(2));
        if (own.block_on([] { return 6; }) != 6) return 3;
        // The grandchild: both pools, made in two generations, work there as well.
        const int inner = in_child([&] {
            return runtime.block_on([] { return 8; }) == 8 && own.block_on([] { return 9; }) == 9 ? 0 : 4;
        });
        return inner;
    });
    EXPECT_EQ(status, 0);
}

TEST(RuntimeFork, APoolDestroyedBeforeAForkIsNoLongerTouchedByIt) {
    {
        runtime::StateRuntime gone(runtime::make_thread_pool(2));
        ASSERT_EQ(gone.block_on([] { return 1; }), 1);
    }
    EXPECT_EQ(in_child([] { return 0; }), 0);
}
