// Journal: the change records of one revertible root during one transaction, in recording
// order. Appends are serialised by a mutex; a failure during an append leaves the journal
// unusable, and using it afterwards is a broken invariant. A journal ends exactly once: it is
// dropped (commit) or its records are taken and undone (abort).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "revertible/recorder.hpp"
#include "revertible/traits.hpp"

namespace kelvara::revertible {

namespace detail {
[[noreturn]] void journal_unusable();
[[noreturn]] void journal_taken();
}  // namespace detail

template <class Change>
class Journal {
public:
    using change_type = Change;

    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends one record.
    void record(Change change) {
        std::lock_guard lock(mutex_);
        check_usable();
        try {
            records_.push_back(std::move(change));
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // The records in recording order. Ends the journal: any later use is a broken invariant.
    std::vector<Change> take() {
        std::lock_guard lock(mutex_);
        check_usable();
        taken_ = true;
        return std::exchange(records_, {});
    }

    // The root recorder: appends to this journal, which it borrows and must not outlive.
    Recorder<Change> recorder() {
        return Recorder<Change>::from([this](Change&& change) { record(std::move(change)); });
    }

private:
    void check_usable() const {
        if (poisoned_) detail::journal_unusable();
        if (taken_) detail::journal_taken();
    }

    std::mutex mutex_;
    std::vector<Change> records_;
    bool poisoned_ = false;
    bool taken_ = false;
};

// Undoes records on the root they were recorded for, newest first, dropping each once undone.
template <RevertibleValue T>
void undo_records(T& root, std::vector<ChangeOf<T>> records) {
    while (!records.empty()) {
        ChangeOf<T> change = std::move(records.back());
        records.pop_back();
        undo(root, std::move(change));
    }
}

// Abort: takes the journal and undoes every record on its root, newest first.
template <RevertibleValue T>
void undo_journal(T& root, Journal<ChangeOf<T>>& journal) {
    undo_records(root, journal.take());
}

}  // namespace kelvara::revertible
