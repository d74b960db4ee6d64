// A map that iterates in insertion order, with hashed lookup. Used for the simulator's maps whose
// written order must survive a snapshot round trip.
//
// Every access that can change the map (the non-const accessors) gives it a new revision, a number
// no other map in the process has had; a copy takes its source's revision along with its
// content. A caller that keeps something derived from the map knows it still holds while the
// revision is the one it derived it from. (Revisions are unique among the maps of one type; a map
// moved from has a new one.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/det_hash.hpp"

namespace kelvara::sim {

template <class K, class V>
class InsertionOrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    InsertionOrderedMap() = default;
    InsertionOrderedMap(const InsertionOrderedMap&) = default;
    InsertionOrderedMap& operator=(const InsertionOrderedMap&) = default;
    InsertionOrderedMap(InsertionOrderedMap&& other) noexcept
        : entries_(std::move(other.entries_)), index_(std::move(other.index_)), revision_(other.revision_) {
        other.entries_.clear();
        other.index_.clear();
        other.touch();
    }
    InsertionOrderedMap& operator=(InsertionOrderedMap&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            index_ = std::move(other.index_);
            revision_ = other.revision_;
            other.entries_.clear();
            other.index_.clear();
            other.touch();
        }
        return *this;
    }

    iterator begin() {
        touch();
        return entries_.begin();
    }
    iterator end() {
        touch();
        return entries_.end();
    }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Room for `n` entries in all, so that filling it moves no entry and rehashes nothing.
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }

    V* find(const K& key) {
        touch();
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const K& key) const { return index_.contains(key); }
    std::uint64_t revision() const { return revision_; }

    // The value under `key`, appended default-constructed when absent.
    V& operator[](const K& key) {
        if (V* found = find(key)) return *found;
        index_.emplace(key, entries_.size());
        return entries_.emplace_back(key, V{}).second;
    }
    // Sets the value; a key already present keeps its place.
    V& insert_or_assign(const K& key, V value) {
        if (V* found = find(key)) return *found = std::move(value);
        index_.emplace(key, entries_.size());
        return entries_.emplace_back(key, std::move(value)).second;
    }

    friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) {
        return a.entries_ == b.entries_;
    }

private:
    static std::uint64_t next_revision() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    void touch() { revision_ = next_revision(); }

    std::vector<value_type> entries_;
    DetHashMap<K, std::size_t> index_;
    std::uint64_t revision_ = next_revision();
};

}  // namespace kelvara::sim
