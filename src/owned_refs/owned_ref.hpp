// Lent references: a value lent for the length of one call. The lender keeps an OwnedRefGuard;
// the borrower gets a handle (OwnedRef: shared, OwnedRefMut: exclusive) that may outlive the
// call. Once the lending ends every access through any handle of it is refused, so a value that
// no longer exists is never reached.
//
//   auto [guard, state] = owned_ref_lend_mut(shared_state);   // lend
//   { auto w = owned_ref_access_mut<SharedState>(state); w->... }  // access (a write guard)
//   owned_ref_guard_drop(std::move(guard));                   // end (waits for accesses)
//   owned_ref_access<SharedState>(state);                     // throws InvariantViolation
//
// One reference-counted cell per lending holds a one-word reader-writer lock that also marks the
// end of the lending, and the referent's address and type. Accesses wait for a conflicting access
// (a brief spin, then a sleep); ending a lending waits for the accesses in progress on other
// threads. Read and write guards must be released on the thread that took them (they cannot be
// moved). On one thread, shared accesses nest; any other nesting (an exclusive access inside
// another access, or ending a lending inside an access to it) would deadlock and is refused
// instead.
#pragma once

#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "support/invariant.hpp"

namespace kelvara::owned_refs {

inline constexpr std::string_view kAccessAfterEnd =
    "Poisonable pointer is poisoned, reference has been accessed after lifetime end";
inline constexpr std::string_view kEndWhileInUse = "Guard dropped while reference was in use";

// The refusal of an access after the end of its lending: a broken invariant for the engine, and a
// kept handle for a caller that may hold one past its call (the Python views).
class LendingEnded : public InvariantViolation {
public:
    LendingEnded() : InvariantViolation(std::string(kAccessAfterEnd)) {}
};

namespace detail {
struct Cell;
using CellPtr = std::shared_ptr<Cell>;
struct Access;

CellPtr make_cell(void* referent, const std::type_info& type);
// Lends `referent` again through `cell` when nothing but the caller's one handle holds it and its
// lending has ended; false (nothing changed) otherwise.
bool rearm_cell(CellPtr& cell, void* referent, const std::type_info& type) noexcept;
const std::type_info& referent_type(const Cell& cell) noexcept;
// Takes the lock (waiting) and gives the referent; refused after the end of the lending and
// when `as` is not the referent's type.
void* acquire(Cell& cell, const std::type_info& as, bool exclusive);
void release(Cell& cell) noexcept;
// How to end a lending while an access is in progress: Wait for it (on this thread: end for
// later accesses, then fail), NoWait (fail, the lending stays live), Quiet (as Wait, no failure).
enum class EndMode { Wait, NoWait, Quiet };
void end_lending(Cell& cell, EndMode mode);
}  // namespace detail

template <class T>
class ReadGuard {
public:
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { detail::release(*cell_); }

    const T& get() const noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

private:
    friend struct detail::Access;
    explicit ReadGuard(detail::CellPtr cell)
        : cell_(std::move(cell)), value_(static_cast<const T*>(detail::acquire(*cell_, typeid(T), false))) {}

    detail::CellPtr cell_;
    const T* value_;
};

template <class T>
class WriteGuard {
public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { detail::release(*cell_); }

    T& get() const noexcept { return *value_; }
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

private:
    friend struct detail::Access;
    explicit WriteGuard(detail::CellPtr cell)
        : cell_(std::move(cell)), value_(static_cast<T*>(detail::acquire(*cell_, typeid(T), true))) {}

    detail::CellPtr cell_;
    T* value_;
};

namespace detail {
// Handle operations shared by both kinds of lent handle.
class HandleBase {
public:
    const std::type_info& referent_type() const noexcept { return detail::referent_type(*cell_); }
    template <class T>
    bool refers_to() const noexcept {
        return referent_type() == typeid(T);
    }
    // Number of handles and guard sharing the cell.
    long use_count() const noexcept { return cell_.use_count(); }
    // A weak reference to the cell: expires when the cell is freed (a cell lent again through
    // owned_ref_relend is not freed in between; the reference does not keep it from that).
    std::weak_ptr<const void> observe() const noexcept { return cell_; }

protected:
    friend struct Access;
    explicit HandleBase(CellPtr cell) noexcept : cell_(std::move(cell)) {}
    CellPtr cell_;
};
}  // namespace detail

// Shared (read-only) lent handle. Copies are clones: further handles of the same cell.
class OwnedRef : public detail::HandleBase {
public:
    OwnedRef clone() const { return *this; }

private:
    friend struct detail::Access;
    using HandleBase::HandleBase;
};

// Exclusive lent handle: reads or changes the referent; viewable as a shared handle of the cell.
class OwnedRefMut : public detail::HandleBase {
public:
    OwnedRefMut clone() const { return *this; }
    OwnedRef as_ref() const;

private:
    friend struct detail::Access;
    using HandleBase::HandleBase;
};

// The lender's side. Ends the lending when dropped, at the latest.
class OwnedRefGuard {
public:
    OwnedRefGuard(OwnedRefGuard&& other) noexcept = default;
    OwnedRefGuard& operator=(OwnedRefGuard&& other) noexcept {
        if (this != &other) {
            end_quietly();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~OwnedRefGuard() { end_quietly(); }

    // Whether the lending has not ended yet.
    bool active() const noexcept { return cell_ != nullptr; }

    // Ends the lending, waiting for the accesses in progress on other threads. An access in
    // progress on this thread cannot be waited for: the lending is ended for every later access
    // and the call fails with kEndWhileInUse (InvariantViolation).
    void end();
    // Ends the lending if no access is in progress; otherwise fails with kEndWhileInUse
    // (InvariantViolation) and the lending stays live.
    void try_end();

private:
    friend struct detail::Access;
    explicit OwnedRefGuard(detail::CellPtr cell) noexcept : cell_(std::move(cell)) {}
    void end_quietly() noexcept;
    detail::CellPtr cell_;
};

template <class Handle>
struct Lending {
    OwnedRefGuard guard;
    Handle handle;
};

namespace detail {
struct Access {
    template <class Handle>
    static Lending<Handle> lend(void* referent, const std::type_info& type) {
        CellPtr cell = make_cell(referent, type);
        return Lending<Handle>{OwnedRefGuard(cell), Handle(std::move(cell))};
    }
    template <class T>
    static ReadGuard<T> read(const HandleBase& handle) {
        return ReadGuard<T>(handle.cell_);
    }
    template <class T>
    static WriteGuard<T> write(const OwnedRefMut& handle) {
        return WriteGuard<T>(handle.cell_);
    }
    static OwnedRef as_ref(const OwnedRefMut& handle) { return OwnedRef(handle.cell_); }
    template <class Handle>
    static OwnedRefGuard relend(Handle& handle, void* referent, const std::type_info& type) {
        if (!rearm_cell(handle.cell_, referent, type)) handle.cell_ = make_cell(referent, type);
        return OwnedRefGuard(handle.cell_);
    }
};
}  // namespace detail

inline OwnedRef OwnedRefMut::as_ref() const { return detail::Access::as_ref(*this); }

// Lends `value`, which must outlive the returned guard, for shared access.
template <class T>
Lending<OwnedRef> owned_ref_lend(const T& value) {
    return detail::Access::lend<OwnedRef>(const_cast<T*>(&value), typeid(T));
}
template <class T>
void owned_ref_lend(const T&&) = delete;

// Lends `value`, which must outlive the returned guard, for exclusive access.
template <class T>
Lending<OwnedRefMut> owned_ref_lend_mut(T& value) {
    return detail::Access::lend<OwnedRefMut>(&value, typeid(T));
}

// Lends `value` again through a handle of an earlier lending, for a lender that lends one value
// after another through the same handle: the handle's cell is reused when the handle is the only
// thing that still holds it (its lending ended, no clone, guard or access left), so nothing can
// tell the new lending from a new cell; otherwise the handle is made a handle of a new lending and
// the earlier one's other holders keep the ended cell. `value` must outlive the returned guard.
template <class T>
OwnedRefGuard owned_ref_relend(OwnedRef& handle, const T& value) {
    return detail::Access::relend(handle, const_cast<T*>(&value), typeid(T));
}
template <class T>
void owned_ref_relend(OwnedRef& handle, const T&&) = delete;
template <class T>
OwnedRefGuard owned_ref_relend_mut(OwnedRefMut& handle, T& value) {
    return detail::Access::relend(handle, &value, typeid(T));
}

// Shared access; waits while an exclusive access is held. Refused after the end of the lending.
template <class T>
ReadGuard<T> owned_ref_access(const OwnedRef& handle) {
    return detail::Access::read<T>(handle);
}
template <class T>
ReadGuard<T> owned_ref_access(const OwnedRefMut& handle) {
    return detail::Access::read<T>(handle);
}

// Exclusive access; waits while any access is held. Refused after the end of the lending.
template <class T>
WriteGuard<T> owned_ref_access_mut(const OwnedRefMut& handle) {
    return detail::Access::write<T>(handle);
}

// Ends a lending (see OwnedRefGuard::end).
inline void owned_ref_guard_drop(OwnedRefGuard guard) { guard.end(); }

// Lends `value` for one call `fn(handle)` and ends the lending when the call returns or throws.
template <class Handle, class Fn>
std::invoke_result_t<Fn, Handle> call_with_lending(Lending<Handle> lending, Fn&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, Handle>>) {
        std::invoke(std::forward<Fn>(fn), std::move(lending.handle));
        lending.guard.end();
    } else {
        std::invoke_result_t<Fn, Handle> result = std::invoke(std::forward<Fn>(fn), std::move(lending.handle));
        lending.guard.end();
        return result;
    }
}
template <class T, class Fn>
decltype(auto) with_lent(const T& value, Fn&& fn) {
    return call_with_lending(owned_ref_lend(value), std::forward<Fn>(fn));
}
template <class T, class Fn>
decltype(auto) with_lent_mut(T& value, Fn&& fn) {
    return call_with_lending(owned_ref_lend_mut(value), std::forward<Fn>(fn));
}

}  // namespace kelvara::owned_refs
