// A value kept for the whole process behind a lock that a fork waits for.
#pragma once

#include <pthread.h>

#include <mutex>

#include "support/log.hpp"

namespace kelvara {

// One per type T: made at first use and never freed, since the fork handlers use it until the
// process ends. A fork takes the lock first (pthread_atfork) and both sides release it after, so a
// forked child never finds the lock held by a thread it does not have, nor the value half written:
// a runtime worker may be using it for a fetch when a process pool forks. Give each use a type of
// its own. A line may be logged under the lock: the fork takes the log's lock after it.
template <class T>
class ForkLocked {
public:
    std::mutex mutex;
    T value{};

    static ForkLocked& kept() {
        static ForkLocked* made = [] {
            instance_ = new ForkLocked();
            log::lock_lines_at_fork();  // registered first, taken last
            pthread_atfork(&lock, &unlock, &unlock);
            return instance_;
        }();
        return *made;
    }

private:
    ForkLocked() = default;
    static void lock() { instance_->mutex.lock(); }
    static void unlock() { instance_->mutex.unlock(); }
    static inline ForkLocked* instance_ = nullptr;
};

}  // namespace kelvara
