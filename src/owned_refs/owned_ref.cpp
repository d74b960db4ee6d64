#include "owned_refs/owned_ref.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/invariant.hpp"

namespace kelvara::owned_refs {

namespace detail {

// The lock of a cell in one word: a writer bit, a count of readers, the end of the lending and a
// bit telling that a thread sleeps until the word changes (so that releasing wakes no one when no
// one sleeps). The lending ends only while no access is held, except by an access's own thread
// (see end_lending); an ended word admits no further access. Taking an access acquires, releasing
// it releases, ending acquires: whatever an access did happens before a later access and before
// the end returns. A conflicting access waits (spins briefly, then sleeps); readers are admitted
// while a writer waits.
class CellLock {
public:
    // Takes a shared access; false, taking nothing, once the lending has ended.
    bool lock_shared() noexcept {
        std::uint32_t s = word_.load(std::memory_order_relaxed);
        for (int spins = 0;;) {
            if (s & kEnded) return false;
            if (!(s & kWriter)) {
                if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                    return true;
                }
                continue;
            }
            s = wait_for_change(s, spins);
        }
    }
    // Takes the exclusive access; false, taking nothing, once the lending has ended.
    bool lock() noexcept {
        std::uint32_t s = 0;  // the usual case: nothing held
        for (int spins = 0;;) {
            if (s & kEnded) return false;
            if (!(s & kHeld)) {
                if (word_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                    return true;
                }
                continue;
            }
            s = wait_for_change(s, spins);
        }
    }
    void unlock_shared() noexcept {
        const std::uint32_t s = word_.fetch_sub(1, std::memory_order_release) - 1;
        if ((s & kSleepers) && !(s & kHeld)) wake(s);
    }
    void unlock() noexcept {
        // Keeps kEnded: the writer's own thread may have ended the lending meanwhile.
        if (word_.fetch_and(~(kWriter | kSleepers), std::memory_order_release) & kSleepers) word_.notify_all();
    }

    // Ends the lending if no access is held; false (nothing changed) otherwise.
    bool try_end() noexcept {
        std::uint32_t s = 0;  // the usual case: nothing held, nobody sleeping
        while (!(s & kHeld)) {
            if (end_from(s)) return true;
        }
        return false;
    }
    // Ends the lending once no access is held, waiting for those in progress.
    void end() noexcept {
        std::uint32_t s = word_.load(std::memory_order_relaxed);
        for (int spins = 0;;) {
            if (!(s & kHeld)) {
                if (end_from(s)) return;
                continue;
            }
            s = wait_for_change(s, spins);
        }
    }
    // Ends the lending while this thread holds an access to it: later accesses are refused.
    void end_held() noexcept { word_.fetch_or(kEnded, std::memory_order_relaxed); }
    bool ended() const noexcept { return word_.load(std::memory_order_relaxed) & kEnded; }

    // Opens an ended lock for a new lending; only while no one else can reach the cell.
    bool rearm() noexcept {
        if (word_.load(std::memory_order_relaxed) != kEnded) return false;
        word_.store(0, std::memory_order_relaxed);
        return true;
    }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    static constexpr std::uint32_t kEnded = 1u << 30;
    static constexpr std::uint32_t kSleepers = 1u << 29;
    static constexpr std::uint32_t kReaders = kSleepers - 1;
    static constexpr std::uint32_t kHeld = kWriter | kReaders;
    static constexpr int kSpins = 64;

    // From `s` (nothing held) to ended, waking the sleepers; false with `s` reloaded when the word
    // was not `s`.
    bool end_from(std::uint32_t& s) noexcept {
        if (!word_.compare_exchange_weak(s, (s | kEnded) & ~kSleepers, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            return false;
        }
        if (s & kSleepers) word_.notify_all();
        return true;
    }

    // The last access is gone and someone sleeps: clears the bit and wakes them. A word changed
    // meanwhile by a new access keeps the bit, and that access wakes them when it goes.
    void wake(std::uint32_t s) noexcept {
        while ((s & kSleepers) && !(s & kHeld)) {
            if (word_.compare_exchange_weak(s, s & ~kSleepers, std::memory_order_relaxed)) {
                word_.notify_all();
                return;
            }
        }
    }

    // Waits for the word to change from `s` (which holds a conflicting access) and gives the new
    // value: a few spins first, then sleeps with kSleepers set.
    std::uint32_t wait_for_change(std::uint32_t s, int& spins) noexcept {
        if (spins < kSpins) {
            ++spins;
            cpu_relax();
            return word_.load(std::memory_order_relaxed);
        }
        if (!(s & kSleepers)) {
            if (!word_.compare_exchange_strong(s, s | kSleepers, std::memory_order_relaxed)) return s;
            s |= kSleepers;
        }
        word_.wait(s, std::memory_order_relaxed);
        return word_.load(std::memory_order_relaxed);
    }

    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#else
        std::this_thread::yield();
#endif
    }

    std::atomic<std::uint32_t> word_{0};
};

struct Cell {
    Cell(void* r, const std::type_info& t) noexcept : referent(r), type(&t) {}

    CellLock lock;
    // Changed only by rearm_cell, when no one else can see the cell.
    void* referent;
    const std::type_info* type;
};

namespace {

// The accesses held by this thread: a cell's lock is taken once per thread; shared accesses
// nest by depth.
struct Held {
    const Cell* cell;
    bool exclusive;
    int depth;
};
thread_local std::vector<Held> t_held;

Held* held_here(std::vector<Held>& held, const Cell& cell) noexcept {
    auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.cell == &cell; });
    return it == held.end() ? nullptr : &*it;
}

[[noreturn]] void refuse_after_end() { throw LendingEnded(); }
[[noreturn]] void refuse_in_use() { invariant_failure(std::string(kEndWhileInUse)); }

}  // namespace

CellPtr make_cell(void* referent, const std::type_info& type) { return std::make_shared<Cell>(referent, type); }

bool rearm_cell(CellPtr& cell, void* referent, const std::type_info& type) noexcept {
    // A sole holder cannot race with anyone: no other handle, guard or access exists, and a new one
    // can only be made from this handle. The ended lending left no access held.
    if (!cell || cell.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other holder's release
    if (!cell->lock.rearm()) return false;
    cell->referent = referent;
    cell->type = &type;
    return true;
}

const std::type_info& referent_type(const Cell& cell) noexcept { return *cell.type; }

void* acquire(Cell& cell, const std::type_info& as, bool exclusive) {
    if (cell.type != &as && *cell.type != as) {
        invariant_failure(fmt::format("lent reference to {} accessed as {}", cell.type->name(), as.name()));
    }
    std::vector<Held>& held = t_held;
    if (Held* mine = held_here(held, cell)) {
        // The lock is already ours: a nested shared access shares it; anything else would deadlock.
        if (exclusive || mine->exclusive) invariant_failure("lent reference is already in use on this thread");
        if (cell.lock.ended()) refuse_after_end();
        ++mine->depth;
        return cell.referent;
    }
    if (!(exclusive ? cell.lock.lock() : cell.lock.lock_shared())) refuse_after_end();
    try {
        held.push_back({&cell, exclusive, 1});
    } catch (...) {
        if (exclusive) {
            cell.lock.unlock();
        } else {
            cell.lock.unlock_shared();
        }
        throw;
    }
    return cell.referent;
}

void release(Cell& cell) noexcept {
    std::vector<Held>& held = t_held;
    Held* mine = held_here(held, cell);
    if (--mine->depth > 0) return;
    const bool exclusive = mine->exclusive;
    if (mine != &held.back()) *mine = held.back();  // order does not matter
    held.pop_back();
    if (exclusive) {
        cell.lock.unlock();
    } else {
        cell.lock.unlock_shared();
    }
}

void end_lending(Cell& cell, EndMode mode) {
    if (cell.lock.try_end()) return;  // no access held anywhere: the usual case
    if (held_here(t_held, cell)) {
        // This thread's own access cannot be waited for.
        if (mode == EndMode::NoWait) refuse_in_use();
        cell.lock.end_held();
        if (mode == EndMode::Wait) refuse_in_use();
        return;
    }
    if (mode == EndMode::NoWait) refuse_in_use();
    cell.lock.end();  // wait for the accesses in progress on other threads
}

}  // namespace detail

void OwnedRefGuard::end() {
    if (!cell_) return;
    detail::CellPtr cell = std::move(cell_);  // the lending ends here, even when the call fails
    detail::end_lending(*cell, detail::EndMode::Wait);
}

void OwnedRefGuard::try_end() {
    if (!cell_) return;
    detail::end_lending(*cell_, detail::EndMode::NoWait);
    cell_.reset();
}

void OwnedRefGuard::end_quietly() noexcept {
    if (!cell_) return;
    detail::CellPtr cell = std::move(cell_);
    detail::end_lending(*cell, detail::EndMode::Quiet);
}

}  // namespace kelvara::owned_refs
