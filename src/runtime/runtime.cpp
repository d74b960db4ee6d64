#include "runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kelvara::runtime {

namespace {

std::atomic<WaitHook> g_wait_hook{nullptr};
thread_local bool t_runtime_worker = false;

thread_local const std::atomic<bool>* t_cancellation = nullptr;
thread_local unsigned t_interruptible = 0;

// A wait made on the calling thread: run whole, never cancelled; what it throws is kept for the
// caller (the hook may be code that must not unwind).
class InThreadWaiter final : public Waiter {
public:
    explicit InThreadWaiter(const std::function<void()>& wait) : Waiter(false), wait_(wait) {}
    bool wait_for(std::chrono::milliseconds) override {
        wait();
        return true;
    }
    void wait() override {
        if (done_) return;
        done_ = true;
        try {
            wait_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    void cancel() override {}
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const std::function<void()>& wait_;
    bool done_ = false;
    std::exception_ptr failure_;
};

class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t n) {
        workers_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            workers_.emplace_back([this] { run(); });
        }
    }
    // Never destroyed in practice: the process-wide pool lives until the process ends.
    ~ThreadPool() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    std::size_t worker_count() const override { return workers_.size(); }

private:
    void run() {
        t_runtime_worker = true;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

void install_wait_hook(WaitHook hook) { g_wait_hook.store(hook, std::memory_order_release); }

void wait_with_hook(Waiter& waiter) {
    const WaitHook hook = g_wait_hook.load(std::memory_order_acquire);
    if (hook) {
        hook(waiter);
    } else {
        waiter.wait();
    }
}

void wait_through_hook(const std::function<void()>& wait) {
    InThreadWaiter waiter(wait);
    wait_with_hook(waiter);
    waiter.rethrow();
}

const std::atomic<bool>* current_cancellation() { return t_cancellation; }

bool cancellation_requested() { return t_cancellation && t_cancellation->load(std::memory_order_relaxed); }

CancellationScope::CancellationScope(const std::atomic<bool>* flag) : outer_(t_cancellation) { t_cancellation = flag; }
CancellationScope::~CancellationScope() { t_cancellation = outer_; }

InterruptibleWaits::InterruptibleWaits() { ++t_interruptible; }
InterruptibleWaits::~InterruptibleWaits() { --t_interruptible; }

bool waits_interruptible() { return t_interruptible != 0; }

bool on_runtime_worker() { return t_runtime_worker; }

std::string StateRuntime::debug() const {
    return fmt::format("StateRuntime(ThreadPool {{ workers: {} }})", worker_count());
}

std::shared_ptr<Executor> make_thread_pool(std::size_t threads) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    return std::make_shared<ThreadPool>(threads);
}

std::expected<StateRuntime, DynError> RuntimeCell::get() {
    std::call_once(once_, [this] {
        ++attempts_;
        try {
            executor_ = factory_();
            if (!executor_) failure_ = "Failed to initialize the asynchronous runtime: no executor";
        } catch (const std::exception& e) {
            failure_ = fmt::format("Failed to initialize the asynchronous runtime: {}", e.what());
        }
    });
    if (!executor_) return std::unexpected(DynError(failure_));
    return StateRuntime(executor_);
}

std::expected<StateRuntime, DynError> global_runtime() {
    // Leaked on purpose: the runtime is never shut down.
    static RuntimeCell* cell = new RuntimeCell([] { return make_thread_pool(); });
    return cell->get();
}

}  // namespace kelvara::runtime
