// The process-wide runtime: a small pool of worker threads created on first use and never
// shut down. Network work and background prefetches run on it; blocking code waits on the
// futures it hands out (never from inside one of its own tasks). A process forked from one whose
// pools exist (a process pool's worker) gets workers of its own in each pool, which run the tasks
// still queued at the fork and every later one; a task that was running at the fork ran in the
// parent only.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "support/dyn_error.hpp"

namespace kelvara::runtime {

// Blocking waits. Every wait of a thread on the runtime (block_on, the joins of prefetches, a
// network call made in the calling thread) goes through one installable hook, which the Python
// bindings set to release the interpreter's lock while the thread waits and, for an interruptible
// wait, to look at the process's signals between slices of it.
//
// The hook drives a Waiter: it waits for the work to end (whole, or in slices), and may end an
// interruptible wait early: it then calls cancel(), which sets the work's cancellation flag, waits
// for the work to end all the same, and throws its own error (the Python bindings: the interrupt
// raised by a signal handler). Otherwise it returns once the work ended.
class Waiter {
public:
    // Waits at most `slice` for the work to end; true once it has.
    virtual bool wait_for(std::chrono::milliseconds slice) = 0;
    // Waits until the work ended.
    virtual void wait() = 0;
    // Asks the work to stop: sets the flag it looks at (a no-op for work that has none).
    virtual void cancel() = 0;
    // Whether the hook may end this wait early: a block_on made inside an InterruptibleWaits scope.
    bool interruptible() const { return interruptible_; }

protected:
    explicit Waiter(bool interruptible) : interruptible_(interruptible) {}
    ~Waiter() = default;

private:
    bool interruptible_;
};
using WaitHook = void (*)(Waiter& waiter);
// Installs `hook` for every later wait (nullptr: wait directly, never interrupted).
void install_wait_hook(WaitHook hook);
// Runs `wait` on the calling thread through the installed hook; it is never interrupted. An
// exception it throws passes through to the caller.
void wait_through_hook(const std::function<void()>& wait);
// Waits through the installed hook (the whole wait without one).
void wait_with_hook(Waiter& waiter);
// True on one of the runtime's own worker threads (of any runtime made by make_thread_pool).
bool on_runtime_worker();
// The error of a blocking wait from a worker thread, which could never end.
inline constexpr const char* kWaitOnOwnWorker = "blocking wait on the runtime from one of its own worker threads";

// Cancellation. A task that block_on runs has a flag, set when its wait is interrupted; while the
// task runs, the flag is its thread's current cancellation, which network code looks at while it
// waits (one relaxed load per turn) to end its call early with an error. No flag outside such a task.
const std::atomic<bool>* current_cancellation();
// Whether the current cancellation is set.
bool cancellation_requested();
// The longest a cancellable wait goes without looking at its flag.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{20};
// Makes `flag` the thread's current cancellation for the scope's life.
class CancellationScope {
public:
    explicit CancellationScope(const std::atomic<bool>* flag);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    const std::atomic<bool>* outer_;
};
// Makes the block_on waits of this thread interruptible for the scope's life. Set only around a
// call that an interrupt can end without leaving anything half done (a data fetch whose answer is
// all it makes); the waits of the engine inside a simulation step never are.
class InterruptibleWaits {
public:
    InterruptibleWaits();
    ~InterruptibleWaits();
    InterruptibleWaits(const InterruptibleWaits&) = delete;
    InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;
};
// Whether the calling thread is inside an InterruptibleWaits scope.
bool waits_interruptible();

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// The wait of block_on: on the future of its task, whose cancellation flag cancel() sets.
template <class R>
class FutureWaiter final : public Waiter {
public:
    FutureWaiter(std::future<R>& future, std::atomic<bool>& cancelled, bool interruptible)
        : Waiter(interruptible), future_(future), cancelled_(cancelled) {}
    bool wait_for(std::chrono::milliseconds slice) override {
        return future_.wait_for(slice) == std::future_status::ready;
    }
    void wait() override { future_.wait(); }
    void cancel() override { cancelled_.store(true, std::memory_order_relaxed); }

private:
    std::future<R>& future_;
    std::atomic<bool>& cancelled_;
};

class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> task) = 0;
    virtual std::size_t worker_count() const = 0;
};

// Counted handle of the process-wide runtime; serialised as the string "StateRuntime".
class StateRuntime {
public:
    explicit StateRuntime(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}

    // Runs `fn` on a worker thread; the future carries its result or exception.
    template <class F>
    auto spawn(F&& fn) const -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto fut = task->get_future();
        executor_->post([task] { (*task)(); });
        return fut;
    }
    // Runs `fn` on the runtime and blocks the calling thread until it ends (the wait goes through
    // the wait hook; inside an InterruptibleWaits scope the hook may end it early by its own
    // error, thrown once `fn` ended: `fn` runs with a cancellation flag of its own, see above).
    // From one of the runtime's own workers it does not wait, which could deadlock: a result of
    // type std::expected<T, E> with E constructible from DynError carries the error
    // kWaitOnOwnWorker, any other result type gets it thrown as a DynError.
    template <class F>
    auto block_on(F&& fn) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (on_runtime_worker()) {
            if constexpr (detail::is_expected<R>::value) {
                if constexpr (std::is_constructible_v<typename R::error_type, DynError>) {
                    return R(std::unexpect, typename R::error_type(DynError(kWaitOnOwnWorker)));
                } else {
                    throw DynError(kWaitOnOwnWorker);
                }
            } else {
                throw DynError(kWaitOnOwnWorker);
            }
        }
        // The task looks at the flag only while it runs, and the wait ends after it: the flag lives
        // here.
        std::atomic<bool> cancelled{false};
        auto fut = spawn([flag = &cancelled, f = std::forward<F>(fn)]() mutable -> R {
            CancellationScope scope(flag);
            return f();
        });
        FutureWaiter<R> waiter(fut, cancelled, waits_interruptible());
        wait_with_hook(waiter);
        return fut.get();
    }

    bool same_runtime(const StateRuntime& other) const { return executor_ == other.executor_; }
    std::size_t worker_count() const { return executor_->worker_count(); }
    std::string debug() const;
    long use_count() const { return executor_.use_count(); }

private:
    std::shared_ptr<Executor> executor_;
};

// A new handle of the process-wide runtime, created once on first use. A creation failure is
// kept and returned to every later caller; creation is never retried.
std::expected<StateRuntime, DynError> global_runtime();

// Creates a runtime in `cell` once; shared by the engine's runtime and the bindings' own.
// `factory` builds the executor or throws; its failure text is kept.
class RuntimeCell {
public:
    explicit RuntimeCell(std::function<std::shared_ptr<Executor>()> factory) : factory_(std::move(factory)) {}
    std::expected<StateRuntime, DynError> get();
    int creation_attempts() const { return attempts_; }

private:
    std::function<std::shared_ptr<Executor>()> factory_;
    std::once_flag once_;
    std::shared_ptr<Executor> executor_;
    std::string failure_;
    int attempts_ = 0;
};

// A thread pool with `threads` workers (0: the number of hardware threads).
std::shared_ptr<Executor> make_thread_pool(std::size_t threads = 0);

}  // namespace kelvara::runtime
