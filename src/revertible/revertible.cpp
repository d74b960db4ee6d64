/*
 * Implements the journal that keeps undo data for revertible values. Records sit in a chain of
 * byte chunks, linked newest to oldest through last_ and each record's prev. undo_on walks that
 * chain, finds each record's target under a root by following its steps, and runs the record on
 * it. Records whose data or keys need destroying are also listed in owning_, so clear can destroy
 * them without undoing anything. After an undo or a clear the chunk buffer is kept and rewound for
 * reuse, and take moves every record into a new journal and marks this one taken.
 */
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "revertible/any_change.hpp"
#include "revertible/empty_state.hpp"
#include "revertible/journal.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

namespace detail {

void journal_unusable() {
    invariant_failure("journal is unusable: a failure happened while a record was being appended");
}

void journal_taken() { invariant_failure("journal used after its records were taken"); }

void path_too_deep() { invariant_failure("revertible value nested deeper than a recorder's path can follow"); }

// Falls back to the mangled name when demangling fails; the demangled buffer is allocated with
// malloc, hence std::free as the deleter.
std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void wrong_change_type(std::string_view expected) {
    invariant_failure(fmt::format("internal error: entered unreachable code: failed to revert, expected change of "
                                  "type {}, this should be unreachable, there is a big problem somewhere",
                                  expected));
}

}  // namespace detail

// ---- journal -------------------------------------------------------------------------------

namespace {
// The first chunk; later ones double the buffer.
constexpr std::size_t kFirstChunk = 16 * 1024;
}  // namespace

// Total bytes over all chunks; next_chunk uses it to double the buffer and reset_buffer to size
// the merged chunk.
std::size_t Journal::capacity() const noexcept {
    std::size_t total = 0;
    for (const Chunk& chunk : chunks_) total += chunk.size;
    return total;
}

Journal::Chunk Journal::new_chunk(std::size_t size) {
    return Chunk{std::unique_ptr<std::byte[], ChunkFree>(
                     static_cast<std::byte*>(::operator new[](size, std::align_val_t{kChunkAlign}))),
                 size};
}

// Bumps used_ within the current chunk after aligning it; a record that does not fit goes at
// offset 0 of another chunk. E.g. used_ 100, align 16, size 40 places the record at 112 and leaves
// used_ at 152.
std::byte* Journal::allocate(std::size_t size, std::size_t align) {
    std::size_t at = detail::align_up(used_, align);
    if (chunks_.empty() || at + size > chunks_[chunk_].size) {
        next_chunk(size);
        at = 0;
    }
    used_ = at + size;
    return chunks_[chunk_].data.get() + at;
}

void Journal::next_chunk(std::size_t size) {
    // Chunks kept from earlier transactions first; a chunk too small for this record is skipped.
    while (!chunks_.empty() && chunk_ + 1 < chunks_.size()) {
        ++chunk_;
        used_ = 0;
        if (size <= chunks_[chunk_].size) return;
    }
    // Taking capacity() as a floor doubles the total: with one full 16 KiB chunk the next is 16
    // KiB (32 KiB in all), then 32 KiB (64 KiB in all); a record larger than that gets a chunk of
    // its own size.
    const std::size_t grown = std::max({kFirstChunk, size, capacity()});
    chunks_.push_back(new_chunk(grown));
    chunk_ = chunks_.size() - 1;
    used_ = 0;
}

void Journal::destroy_keys(detail::RecordHeader* record) noexcept {
    if (!record->keys_need_destroy) return;
    detail::StepHeader* step = detail::first_step(record);
    for (std::uint16_t i = 0; i < record->steps; ++i, step = detail::next_step(step)) {
        if (!step->shares_key() && step->ops->destroy_key) {
            step->ops->destroy_key(reinterpret_cast<std::byte*>(step) + detail::kStepKeyOffset);
        }
    }
}

void Journal::destroy_records() noexcept {
    // Newest first, as undo would drop them; an entry left null by a failed append owns nothing yet.
    for (auto it = owning_.rbegin(); it != owning_.rend(); ++it) {
        detail::RecordHeader* record = *it;
        if (record == nullptr) continue;
        // run with a null target destroys the record's data without undoing anything.
        if (record->data_needs_destroy) record->run(nullptr, reinterpret_cast<std::byte*>(record) + record->data_offset);
        destroy_keys(record);
    }
    owning_.clear();
    last_ = nullptr;
}

void Journal::reset_buffer() noexcept {
    // A buffer that grew into several chunks becomes one chunk of the same size, so the next
    // transactions write into one block.
    if (chunks_.size() > 1) {
        const std::size_t total = capacity();
        // The old chunks are released before the merged one is allocated, so if that allocation
        // fails chunks_ is left empty and the next allocate starts a fresh chunk.
        chunks_.clear();
        try {
            chunks_.push_back(new_chunk(total));
        } catch (...) {
            // Out of memory: start again from nothing.
        }
    }
    chunk_ = 0;
    used_ = 0;
}

void Journal::clear() noexcept {
    destroy_records();
    reset_buffer();
}

void Journal::undo_on(void* root) {
    check_usable();
    // Records are taken newest first, and last_ moves past each one before it runs, so a throw
    // leaves only the older records in the chain.
    while (detail::RecordHeader* record = last_) {
        last_ = record->prev;
        void* data = reinterpret_cast<std::byte*>(record) + record->data_offset;
        // If finding the target throws, this guard still destroys the record's data; in every case
        // it destroys the keys and drops the record from owning_.
        struct Drop {
            detail::RecordHeader* record;
            void* data;
            std::vector<detail::RecordHeader*>& owning;
            bool done = false;
            ~Drop() {
                if (!done && record->data_needs_destroy) record->run(nullptr, data);
                destroy_keys(record);
                // The newest owning record is the last listed.
                if (!owning.empty() && owning.back() == record) owning.pop_back();
            }
        } drop{record, data, owning_};
        // The target starts at the record's offset within root; each step descends by its key and
        // then adds its field offset.
        void* target = static_cast<std::byte*>(root) + record->root_offset;
        detail::StepHeader* step = detail::first_step(record);
        for (std::uint16_t i = 0; i < record->steps; ++i, step = detail::next_step(step)) {
            target = static_cast<std::byte*>(step->ops->descend(target, step->key())) + step->offset;
        }
        drop.done = true;  // run destroys the data, also when the undo throws
        record->run(target, data);
    }
    // Every record has run and been destroyed, so nothing is left to own; the buffer is then
    // rewound for the next transaction.
    owning_.clear();
    reset_buffer();
}

// Locked so that no append runs while the records move; the new journal owns them afterwards and
// this one is marked taken.
Journal Journal::take() {
    std::lock_guard<detail::AppendLock> lock(lock_);
    check_usable();
    Journal out;
    out.steal(*this);
    taken_ = true;
    return out;
}

// other.owning_ is cleared explicitly because a moved-from vector's contents are unspecified;
// other ends with no chunks, no records and offsets of zero.
void Journal::steal(Journal& other) noexcept {
    chunks_ = std::move(other.chunks_);
    chunk_ = std::exchange(other.chunk_, 0);
    used_ = std::exchange(other.used_, 0);
    last_ = std::exchange(other.last_, nullptr);
    owning_ = std::move(other.owning_);
    other.owning_.clear();
    poisoned_ = other.poisoned_;
    other.chunks_.clear();
}

void EmptyState::revert(AnyChange change) { dyn_revert(*this, std::move(change)); }

}  // namespace kelvara::revertible
