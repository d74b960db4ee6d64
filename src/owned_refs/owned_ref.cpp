#include "owned_refs/owned_ref.hpp"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/invariant.hpp"

namespace kelvara::owned_refs {

namespace detail {

struct Cell {
    Cell(void* r, const std::type_info& t) noexcept : referent(r), type(&t) {}

    std::shared_mutex lock;
    // Changed only by rearm_cell, when no one else can see the cell.
    void* referent;
    const std::type_info* type;
    // Set once, with the lock held exclusively (or by this thread's own access, see end_lending).
    std::atomic<bool> poisoned{false};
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

Held* held_here(const Cell& cell) noexcept {
    auto it = std::find_if(t_held.begin(), t_held.end(), [&](const Held& h) { return h.cell == &cell; });
    return it == t_held.end() ? nullptr : &*it;
}

[[noreturn]] void refuse_after_end() { throw LendingEnded(); }
[[noreturn]] void refuse_in_use() { invariant_failure(std::string(kEndWhileInUse)); }

void poison_locked(Cell& cell) noexcept {
    cell.poisoned.store(true, std::memory_order_relaxed);
    cell.lock.unlock();
}

}  // namespace

CellPtr make_cell(void* referent, const std::type_info& type) { return std::make_shared<Cell>(referent, type); }

bool rearm_cell(CellPtr& cell, void* referent, const std::type_info& type) noexcept {
    // A sole holder cannot race with anyone: no other handle, guard or access exists, and a new one
    // can only be made from this handle. The ended lending left the lock free.
    if (!cell || cell.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other holder's release
    if (!cell->poisoned.load(std::memory_order_relaxed)) return false;
    cell->referent = referent;
    cell->type = &type;
    cell->poisoned.store(false, std::memory_order_relaxed);
    return true;
}

const std::type_info& referent_type(const Cell& cell) noexcept { return *cell.type; }

void* acquire(Cell& cell, const std::type_info& as, bool exclusive) {
    if (*cell.type != as) {
        invariant_failure(fmt::format("lent reference to {} accessed as {}", cell.type->name(), as.name()));
    }
    if (Held* held = held_here(cell)) {
        // The lock is already ours: a nested shared access shares it; anything else would deadlock.
        if (exclusive || held->exclusive) invariant_failure("lent reference is already in use on this thread");
        if (cell.poisoned.load(std::memory_order_relaxed)) refuse_after_end();
        ++held->depth;
        return cell.referent;
    }
    if (exclusive) {
        cell.lock.lock();
    } else {
        cell.lock.lock_shared();
    }
    auto unlock = [&] {
        if (exclusive) {
            cell.lock.unlock();
        } else {
            cell.lock.unlock_shared();
        }
    };
    if (cell.poisoned.load(std::memory_order_relaxed)) {
        unlock();
        refuse_after_end();
    }
    try {
        t_held.push_back({&cell, exclusive, 1});
    } catch (...) {
        unlock();
        throw;
    }
    return cell.referent;
}

void release(Cell& cell) noexcept {
    Held* held = held_here(cell);
    if (--held->depth > 0) return;
    const bool exclusive = held->exclusive;
    t_held.erase(t_held.begin() + (held - t_held.data()));
    if (exclusive) {
        cell.lock.unlock();
    } else {
        cell.lock.unlock_shared();
    }
}

void end_lending(Cell& cell, EndMode mode) {
    if (held_here(cell)) {
        // This thread's own access cannot be waited for.
        if (mode == EndMode::NoWait) refuse_in_use();
        cell.poisoned.store(true, std::memory_order_relaxed);
        if (mode == EndMode::Wait) refuse_in_use();
        return;
    }
    if (cell.lock.try_lock()) {
        poison_locked(cell);
        return;
    }
    if (mode == EndMode::NoWait) refuse_in_use();
    cell.lock.lock();  // wait for the accesses in progress on other threads
    poison_locked(cell);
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
