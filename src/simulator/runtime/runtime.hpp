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
    // Runs `fn` on the runtime and blocks the calling thread until it ends.
    template <class F>
    auto block_on(F&& fn) const -> std::invoke_result_t<F> {
        return spawn(std::forward<F>(fn)).get();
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
