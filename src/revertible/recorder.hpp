// Recorder: where the change records of one value go, and how to find that value again.
//
// A recorder is a small value: the journal that receives the records (none for a discarding
// recorder) and the path from the journal's root to the value — for each level below the root a
// step (how to descend: a map entry by key, a list element by index, a projection), and a byte
// offset for the fields of records crossed on the way. A handle of a part copies its parent's
// recorder and extends the path, so it owns everything it needs: no handle depends on the handle
// it was made from, and making one allocates nothing.
//
// A record written through a recorder holds copies of the path's keys and what its undo needs;
// undo walks the path from the root down to the changed value (journal.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kelvara::revertible {

class Journal;

namespace detail {

// One kind of step of a path: how undo descends through it, and how its key is kept in a record.
struct StepOps {
    // The part under `key` (the copy held by the record) inside `parent`; a missing part is a
    // broken invariant.
    void* (*descend)(void* parent, const void* key);
    // Constructs the record's copy of the key at `to` from the step's key word; null when the step
    // has no key.
    void (*copy_key)(void* to, std::uintptr_t word);
    // Destroys the record's copy of the key; null when nothing needs destroying.
    void (*destroy_key)(void* key) noexcept;
    // Bytes of the record's copy of the key (alignment at most 8).
    std::uint32_t key_size;
    // Whether the record's copy of a key at `stored` equals the step's key word; null for keys that
    // are cheaper to copy than to compare. A record whose key equals the previous record's at the
    // same level refers to that copy instead of making its own.
    bool (*same_key)(const void* stored, std::uintptr_t word) = nullptr;
};

// A step of a recorder's path: its kind, its key word (the address of a map entry's key, which
// lives as long as the entry, or a list index) and the offset added after descending.
struct PathStep {
    const StepOps* ops;
    std::uintptr_t key;
    std::uint32_t offset;
};

}  // namespace detail

class Recorder {
public:
    // Levels of nesting below a journal's root that a path can have (crossing fields is free).
    static constexpr std::size_t kMaxDepth = 8;

    // A recorder that drops every record (for changes that need no undo).
    Recorder() noexcept {}
    static Recorder discarding() noexcept { return Recorder(); }

    // Copies only the steps in use, field by field (a handle's recorder is often copied right
    // after it was written: copies of the same widths as the writes keep that cheap).
    Recorder(const Recorder& other) noexcept
        : journal_(other.journal_), root_offset_(other.root_offset_), depth_(other.depth_) {
        copy_steps(other);
    }
    Recorder& operator=(const Recorder& other) noexcept {
        journal_ = other.journal_;
        root_offset_ = other.root_offset_;
        depth_ = other.depth_;
        copy_steps(other);
        return *this;
    }

    // The recorder of the part at `bytes` inside the value (a field of a record).
    Recorder at_offset(std::size_t bytes) const noexcept {
        Recorder out = *this;
        out.add_offset(bytes);
        return out;
    }
    // The recorder of the part reached through a step of kind `ops` with key word `key`.
    Recorder descend(const detail::StepOps& ops, std::uintptr_t key) const;

    // Writes one record whose undo is `Undo` (constructed from `args`), applied to the part at
    // `extra_offset` bytes inside this recorder's value. Defined in journal.hpp.
    template <class Undo, class... Args>
    void record(std::size_t extra_offset, Args&&... args) const;
    // Writes one record of `head` with room for `capacity` items (Journal::append_room) and gives
    // its head; null for a discarding recorder. Defined in journal.hpp.
    template <class Undo>
    Undo* record_room(std::size_t capacity, Undo head) const;

    bool discards() const noexcept { return journal_ == nullptr; }

private:
    friend class Journal;

    explicit Recorder(Journal& journal) noexcept : journal_(&journal) {}

    void add_offset(std::size_t bytes) noexcept {
        if (depth_ == 0) {
            root_offset_ += static_cast<std::uint32_t>(bytes);
        } else {
            steps_[depth_ - 1].offset += static_cast<std::uint32_t>(bytes);
        }
    }

    void copy_steps(const Recorder& other) noexcept {
#pragma GCC unroll 8
        for (std::uint32_t i = 0; i < kMaxDepth; ++i) {
            if (i == depth_) break;
            steps_[i].ops = other.steps_[i].ops;
            steps_[i].key = other.steps_[i].key;
            steps_[i].offset = other.steps_[i].offset;
        }
    }

    Journal* journal_ = nullptr;
    std::uint32_t root_offset_ = 0;
    std::uint32_t depth_ = 0;
    detail::PathStep steps_[kMaxDepth];  // the first depth_ are in use
};

}  // namespace kelvara::revertible
