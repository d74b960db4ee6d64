// Journal: the change records of one revertible root during one transaction, in recording order.
//
// Records are written into the journal's own buffer, each taking only the bytes of what its undo
// needs: a header (the previous record, the undo function, the path's shape), the path's steps
// with copies of their keys, and the undo's own data (a previous value, a removed element, an
// index). Undo walks the records newest first; for each it descends from the root along the path
// to the changed value and applies the record's undo there.
//
// The buffer is kept for the next transaction: ending a journal (`clear` on commit, `undo` on
// abort) destroys the records and keeps the memory, so a journal that lives as long as its root
// allocates only while it grows.
//
// Appends are serialised by a lock held for one append only (a spin lock: the engine itself never
// contends for it), or by one thread for a run of appends (`Journal::Hold`); a failure during an
// append leaves the journal unusable, and using it afterwards is a broken invariant.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "revertible/recorder.hpp"
#include "revertible/traits.hpp"

namespace kelvara::revertible {

namespace detail {
[[noreturn]] void journal_unusable();
[[noreturn]] void journal_taken();
[[noreturn]] void path_too_deep();

// The lock of one journal, held for one append.
class AppendLock {
public:
    void lock() noexcept {
        while (held_.test_and_set(std::memory_order_acquire)) {
            while (held_.test(std::memory_order_relaxed)) {
            }
        }
    }
    void unlock() noexcept { held_.clear(std::memory_order_release); }

private:
    std::atomic_flag held_;
};

// The first bytes of every record.
struct RecordHeader {
    RecordHeader* prev;
    // Undoes the record's data on `target` (when not null) and destroys the data.
    void (*run)(void* target, void* data);
    std::uint32_t root_offset;
    std::uint32_t data_offset;  // from the header
    std::uint16_t steps;
    bool keys_need_destroy;
    bool data_needs_destroy;
};

// Each step of a record's path; the key follows at kStepKeyOffset: the record's own copy, or the
// address of an older record's copy of the same key (kSharedKey set in `size`). An older record is
// undone and dropped after this one, so the copy it refers to outlives it.
struct StepHeader {
    const StepOps* ops;
    std::uint32_t offset;
    std::uint32_t size;  // of the step with its key, and kSharedKey

    static constexpr std::uint32_t kSharedKey = 0x8000'0000u;
    std::uint32_t step_size() const noexcept { return size & ~kSharedKey; }
    bool shares_key() const noexcept { return (size & kSharedKey) != 0; }
    // The copy of the step's key, this record's own or the older one it refers to.
    const void* key() const noexcept;
};
inline constexpr std::size_t kStepKeyOffset = sizeof(StepHeader);
static_assert(kStepKeyOffset % 8 == 0);

inline const void* StepHeader::key() const noexcept {
    const auto* at = reinterpret_cast<const std::byte*>(this) + kStepKeyOffset;
    return shares_key() ? *reinterpret_cast<const void* const*>(at) : at;
}

// The first step of a record.
inline StepHeader* first_step(RecordHeader* record) noexcept {
    return reinterpret_cast<StepHeader*>(reinterpret_cast<std::byte*>(record) + sizeof(RecordHeader));
}
inline StepHeader* next_step(StepHeader* step) noexcept {
    return reinterpret_cast<StepHeader*>(reinterpret_cast<std::byte*>(step) + step->step_size());
}

// `align` is a power of two (every alignment is): a mask, not a division, when it is not a constant.
constexpr std::size_t align_up(std::size_t n, std::size_t align) noexcept { return (n + align - 1) & ~(align - 1); }

template <class Undo>
void run_record(void* target, void* data) {
    Undo& undo = *static_cast<Undo*>(data);
    if constexpr (std::is_trivially_destructible_v<Undo>) {
        if (target) undo.undo(*static_cast<typename Undo::Target*>(target));
    } else {
        struct Destroy {
            Undo& u;
            ~Destroy() { u.~Undo(); }
        } destroy{undo};
        if (target) undo.undo(*static_cast<typename Undo::Target*>(target));
    }
}

}  // namespace detail

class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // The records and the buffer move; the moved-from journal is empty, without a buffer.
    Journal(Journal&& other) noexcept { steal(other); }
    Journal& operator=(Journal&& other) noexcept {
        if (this != &other) {
            destroy_records();
            steal(other);
        }
        return *this;
    }
    ~Journal() { destroy_records(); }

    // The root recorder: records the changes of the root this journal is undone on. It borrows
    // the journal and must not outlive it.
    Recorder recorder() noexcept { return Recorder(*this); }

    // No record since the journal was created or last ended.
    bool empty() const noexcept { return last_ == nullptr; }
    // Bytes of buffer the journal holds for records (kept across `clear` and `undo`).
    std::size_t capacity() const noexcept;
    // How many records the journal holds now (walks them: for diagnostics and benchmarks only).
    std::size_t record_count() const noexcept {
        std::size_t n = 0;
        for (const detail::RecordHeader* record = last_; record; record = record->prev) ++n;
        return n;
    }

    // Commit: drops every record (destroying what the records own) and keeps the buffer.
    void clear() noexcept;

    // Abort: undoes every record on `root` (the value the root recorder was made for), newest
    // first, dropping each once undone; the journal is then empty and keeps its buffer.
    template <class T>
    void undo(T& root) {
        undo_on(static_cast<void*>(std::addressof(root)));
    }

    // The records in recording order, as a journal of their own. Ends this journal: any later
    // use is a broken invariant.
    Journal take();

    // Appends one record (through a recorder).
    template <class Undo, class... Args>
    void append(const Recorder& path, std::size_t extra_offset, Args&&... args);
    // Appends one record whose undo data is `head` followed by room for `capacity` items of
    // `Undo::Item` (trivially destructible), and gives the record's `Undo`: a change of many like
    // parts costs one record. The caller writes the items (`record_items(undo)`) as it makes the
    // changes, before anything else is appended, and keeps in the `Undo` how many it wrote: the
    // room past them is never read.
    template <class Undo>
    Undo* append_room(const Recorder& path, std::size_t capacity, Undo head);

    // Holds the append lock of a recorder's journal (none for a discarding recorder) for this
    // thread while it lives, so that a run of appends takes it once: the thread's appends pass,
    // other threads' appends wait. A hold inside a hold of the same journal does nothing. Nothing
    // but appends may use the journal while it is held.
    class Hold {
    public:
        explicit Hold(const Recorder& recorder) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        Journal* journal_ = nullptr;
    };

private:
    // Writes one record whose undo data (`Undo`, then `trailing` bytes) `build(at)` constructs.
    template <class Undo, class Build>
    void emplace_record(const Recorder& path, std::size_t extra_offset, std::size_t trailing, Build&& build);
    void steal(Journal& other) noexcept;
    void check_usable() const {
        if (poisoned_) detail::journal_unusable();
        if (taken_) detail::journal_taken();
    }
    // `size` bytes at an address aligned to `align` (a power of two, at most kChunkAlign).
    std::byte* allocate(std::size_t size, std::size_t align);
    void next_chunk(std::size_t size);
    void undo_on(void* root);
    void destroy_records() noexcept;
    static void destroy_keys(detail::RecordHeader* record) noexcept;
    void reset_buffer() noexcept;

    // Blocks of the buffer, aligned to kChunkAlign; records never move once written.
    static constexpr std::size_t kChunkAlign = 64;
    struct ChunkFree {
        void operator()(std::byte* p) const noexcept { ::operator delete[](p, std::align_val_t{kChunkAlign}); }
    };
    struct Chunk {
        std::unique_ptr<std::byte[], ChunkFree> data;
        std::size_t size = 0;
    };
    static Chunk new_chunk(std::size_t size);

    detail::AppendLock lock_;
    // The thread holding the lock for a run of appends (none: the default id).
    std::atomic<std::thread::id> holder_{};
    std::vector<Chunk> chunks_;
    std::size_t chunk_ = 0;  // the chunk being filled
    std::size_t used_ = 0;   // bytes used in it
    detail::RecordHeader* last_ = nullptr;
    // The records that own something (a key copy or data to destroy), oldest first, so that ending
    // a journal visits only them; an entry is null while its record is being written. Cleared,
    // not freed, when the journal ends.
    std::vector<detail::RecordHeader*> owning_;
    bool poisoned_ = false;
    bool taken_ = false;
};

// ---- definitions ---------------------------------------------------------------------------

inline Recorder Recorder::descend(const detail::StepOps& ops, std::uintptr_t key) const {
    if (depth_ >= kMaxDepth) detail::path_too_deep();
    Recorder out = *this;
    out.steps_[out.depth_++] = detail::PathStep{&ops, key, 0};
    return out;
}

template <class Undo, class... Args>
void Recorder::record(std::size_t extra_offset, Args&&... args) const {
    if (journal_) journal_->append<Undo>(*this, extra_offset, std::forward<Args>(args)...);
}

template <class Undo>
Undo* Recorder::record_room(std::size_t capacity, Undo head) const {
    return journal_ ? journal_->append_room<Undo>(*this, capacity, std::move(head)) : nullptr;
}

// The items of a record written by `append_room`, right after its `Undo`.
template <class Undo>
typename Undo::Item* record_items(Undo* undo) noexcept {
    using Item = typename Undo::Item;
    return reinterpret_cast<Item*>(reinterpret_cast<std::byte*>(undo) + detail::align_up(sizeof(Undo), alignof(Item)));
}

inline Journal::Hold::Hold(const Recorder& recorder) noexcept {
    Journal* journal = recorder.journal_;
    if (journal == nullptr || journal->holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    journal->lock_.lock();
    journal->holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    journal_ = journal;
}

inline Journal::Hold::~Hold() {
    if (journal_ == nullptr) return;
    journal_->holder_.store(std::thread::id{}, std::memory_order_relaxed);
    journal_->lock_.unlock();
}

template <class Undo, class Build>
void Journal::emplace_record(const Recorder& path, std::size_t extra_offset, std::size_t trailing, Build&& build) {
    static_assert(alignof(Undo) <= kChunkAlign);
    using detail::align_up;
    // Taken unless this thread holds it already.
    std::unique_lock<detail::AppendLock> lock(lock_, std::defer_lock);
    if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) lock.lock();
    check_usable();
    try {
        // Keys equal to the previous record's at the same level are shared with it.
        const void* shared[Recorder::kMaxDepth];
        std::size_t size = sizeof(detail::RecordHeader);
        bool owns_keys = false;
        detail::StepHeader* previous = last_ ? detail::first_step(last_) : nullptr;
        std::uint32_t previous_steps = last_ ? last_->steps : 0;
        for (std::uint32_t i = 0; i < path.depth_; ++i) {
            const detail::PathStep& step = path.steps_[i];
            shared[i] = nullptr;
            if (i < previous_steps) {
                if (step.ops->same_key && previous->ops == step.ops && step.ops->same_key(previous->key(), step.key)) {
                    shared[i] = previous->key();
                }
                previous = detail::next_step(previous);
            }
            const std::size_t key_bytes = shared[i] ? sizeof(void*) : step.ops->key_size;
            size += align_up(detail::kStepKeyOffset + key_bytes, 8);
            owns_keys = owns_keys || (!shared[i] && step.ops->destroy_key != nullptr);
        }
        constexpr bool owns_data = !std::is_trivially_destructible_v<Undo>;
        // Listed before anything is written: a failure to list it leaves nothing to destroy.
        if (owns_keys || owns_data) owning_.push_back(nullptr);
        size = align_up(size, alignof(Undo));
        const std::size_t data_offset = size;
        size += sizeof(Undo) + trailing;
        std::byte* base = allocate(size, std::max(alignof(Undo), alignof(detail::RecordHeader)));

        auto* header = ::new (base) detail::RecordHeader{
            nullptr,
            &detail::run_record<Undo>,
            path.root_offset_ + (path.depth_ == 0 ? static_cast<std::uint32_t>(extra_offset) : 0),
            static_cast<std::uint32_t>(data_offset),
            static_cast<std::uint16_t>(path.depth_),
            false,
            owns_data};
        std::byte* at = base + sizeof(detail::RecordHeader);
        for (std::uint32_t i = 0; i < path.depth_; ++i) {
            const detail::PathStep& step = path.steps_[i];
            const std::size_t key_bytes = shared[i] ? sizeof(void*) : step.ops->key_size;
            const auto step_size = static_cast<std::uint32_t>(align_up(detail::kStepKeyOffset + key_bytes, 8));
            const bool last = i + 1 == path.depth_;
            ::new (at) detail::StepHeader{step.ops,
                                          step.offset + (last ? static_cast<std::uint32_t>(extra_offset) : 0),
                                          step_size | (shared[i] ? detail::StepHeader::kSharedKey : 0)};
            if (shared[i]) {
                ::new (at + detail::kStepKeyOffset) const void*(shared[i]);
            } else {
                if (step.ops->copy_key) step.ops->copy_key(at + detail::kStepKeyOffset, step.key);
                if (step.ops->destroy_key) header->keys_need_destroy = true;
            }
            at += step_size;
        }
        build(base + data_offset);
        header->prev = last_;
        last_ = header;
        if (owns_keys || owns_data) owning_.back() = header;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

template <class Undo, class... Args>
void Journal::append(const Recorder& path, std::size_t extra_offset, Args&&... args) {
    emplace_record<Undo>(path, extra_offset, 0, [&](std::byte* at) { ::new (at) Undo{std::forward<Args>(args)...}; });
}

template <class Undo>
Undo* Journal::append_room(const Recorder& path, std::size_t capacity, Undo head) {
    using Item = typename Undo::Item;
    static_assert(std::is_trivially_destructible_v<Item> && alignof(Item) <= alignof(Undo),
                  "the items of a record are trivially destructible, aligned no more than its head");
    const std::size_t trailing = detail::align_up(sizeof(Undo), alignof(Item)) - sizeof(Undo) + capacity * sizeof(Item);
    Undo* out = nullptr;
    emplace_record<Undo>(path, 0, trailing, [&](std::byte* at) { out = ::new (at) Undo(std::move(head)); });
    return out;
}

// The changes made to one value of type T, detached from their journal: undone on a T newest
// first. The change record type of records and containers (ChangeOf<T>).
template <class T>
class Changes {
public:
    Changes() = default;
    explicit Changes(Journal records) noexcept : records_(std::move(records)) {}

    bool empty() const noexcept { return records_.empty(); }
    // Undoes every change on `value` (the value they were recorded for), newest first.
    void undo(T& value) { records_.undo(value); }

private:
    Journal records_;
};

// Undoes records on the root they were recorded for, newest first, dropping each once undone.
template <class T>
void undo_records(T& root, Journal records) {
    records.undo(root);
}

// Abort: undoes every record of the journal on its root, newest first; the journal keeps its
// buffer for the next transaction.
template <class T>
void undo_journal(T& root, Journal& journal) {
    journal.undo(root);
}

}  // namespace kelvara::revertible
