#include "runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "support/log.hpp"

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

// The pool's threads and what they share. After a fork the child has none of the parent's threads:
// its pool takes a new Workers and leaves the old one as it stood at the fork (never destroyed,
// since its mutex, condition variable and thread handles describe threads of another process).
struct Workers {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool started = false;
    std::vector<std::thread> threads;

    void start(std::size_t n) {
        started = true;
        threads.reserve(n);
        // The workers (and every thread they start: the network libraries') leave the process's
        // asynchronous signals to its other threads: a Ctrl-C goes to the thread that runs the
        // interpreter and wakes it wherever it waits, not to a worker, where the interpreter would
        // only see it the next time it runs Python code.
        struct Masked {
            sigset_t previous{};
            bool set = false;
            Masked() {
                sigset_t blocked;
                sigemptyset(&blocked);
                for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH}) {
                    sigaddset(&blocked, s);
                }
                set = pthread_sigmask(SIG_BLOCK, &blocked, &previous) == 0;
            }
            ~Masked() {
                if (set) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            }
        } masked;  // the calling thread's mask, which new threads inherit, for the loop only
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { run(); });
    }

    void run() {
        t_runtime_worker = true;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();
        }
    }
};

class ThreadPool;

// The live pools, for the fork handlers. Before a fork, the registry's lock and every pool's lock
// are taken, so that no queue is caught half changed; the parent then lets them go, and the child
// gives every pool new workers (see ThreadPool::after_fork_in_child).
struct PoolRegistry {
    std::mutex mutex;
    std::vector<ThreadPool*> pools;
};

PoolRegistry& pool_registry() {
    static PoolRegistry* registry = new PoolRegistry();  // leaked: fork handlers may run until exit
    return *registry;
}

void prepare_pools_for_fork();
void resume_pools_in_parent();
void renew_pools_in_child();

class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t n) : size_(n), workers_(new Workers()) {
        static std::once_flag handlers;
        std::call_once(handlers, [] {
            log::lock_lines_at_fork();  // registered first, so that a fork takes the log's lock after the pools'
            pthread_atfork(&prepare_pools_for_fork, &resume_pools_in_parent, &renew_pools_in_child);
        });
        // Started under the registry's lock: a fork in between would find the threads without the pool.
        auto& registry = pool_registry();
        std::lock_guard lock(registry.mutex);
        workers_->start(size_);
        registry.pools.push_back(this);
    }
    // Never destroyed in practice: the process-wide pool lives until the process ends.
    ~ThreadPool() override {
        {
            auto& registry = pool_registry();
            std::lock_guard lock(registry.mutex);
            std::erase(registry.pools, this);
        }
        {
            std::lock_guard lock(workers_->mutex);
            workers_->stopping = true;
        }
        workers_->cv.notify_all();
        for (auto& w : workers_->threads) w.join();
        delete workers_;
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(workers_->mutex);
            workers_->queue.push_back(std::move(task));
            if (!workers_->started) workers_->start(size_);
        }
        workers_->cv.notify_one();
    }
    std::size_t worker_count() const override { return size_; }

    void lock_for_fork() { workers_->mutex.lock(); }
    void unlock_after_fork() { workers_->mutex.unlock(); }
    // In the child of a fork (its only thread, the one that forked; this pool's lock taken before
    // the fork): new workers, which take over the tasks still queued (a task that was running in
    // the parent is the parent's). They start at the next task, or at once when tasks wait, so that
    // a child which execs at once pays nothing.
    void after_fork_in_child() {
        Workers* old = workers_;
        workers_ = new Workers();
        workers_->queue = std::move(old->queue);
        if (!workers_->queue.empty()) workers_->start(size_);
    }

private:
    std::size_t size_;
    Workers* workers_;
};

void prepare_pools_for_fork() {
    auto& registry = pool_registry();
    registry.mutex.lock();
    for (ThreadPool* pool : registry.pools) pool->lock_for_fork();
}

void resume_pools_in_parent() {
    auto& registry = pool_registry();
    for (ThreadPool* pool : registry.pools) pool->unlock_after_fork();
    registry.mutex.unlock();
}

void renew_pools_in_child() {
    auto& registry = pool_registry();
    for (ThreadPool* pool : registry.pools) pool->after_fork_in_child();
    // Taken by this thread before the fork, and no other thread exists here.
    registry.mutex.unlock();
}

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
            failure_ = fmt::format("Failed to initialize the asynchronous runtime: {}", exception_text(e));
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
