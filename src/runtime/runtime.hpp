// The process-wide runtime: a small pool of worker threads created on first use and never
// shut down. Network work and background prefetches run on it; blocking code waits on the
// futures it hands out (never from inside one of its own tasks).
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "support/dyn_error.hpp"

namespace kelvara::sim {

// Blocking waits. Every wait of a thread on the runtime (block_on, the joins of prefetches, a
// network call made in the calling thread) goes through one installable hook, which the Python
// bindings set to release the interpreter's lock while the thread waits. The hook must call
// `wait(ctx)` exactly once.
using WaitHook = void (*)(void (*wait)(void*), void* ctx);
// Installs `hook` for every later wait (nullptr: wait directly).
void install_wait_hook(WaitHook hook);
// Runs `wait` through the installed hook; an exception it throws passes through to the caller.
void wait_through_hook(const std::function<void()>& wait);
// True on one of the runtime's own worker threads (of any runtime made by make_thread_pool).
bool on_runtime_worker();
// The error of a blocking wait from a worker thread, which could never end.
inline constexpr const char* kWaitOnOwnWorker = "blocking wait on the runtime from one of its own worker threads";

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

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
    // the wait hook). From one of the runtime's own workers it does not wait, which could deadlock:
    // a result of type std::expected<T, E> with E constructible from DynError carries the error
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
        auto fut = spawn(std::forward<F>(fn));
        wait_through_hook([&fut] { fut.wait(); });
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

}  // namespace kelvara::sim
