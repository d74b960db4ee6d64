// A map that iterates in insertion order, with hashed lookup. Used for the simulator's maps whose
// written order must survive a snapshot round trip.
#pragma once

#include <cstddef>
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

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const K& key) const { return index_.contains(key); }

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
    std::vector<value_type> entries_;
    DetHashMap<K, std::size_t> index_;
};

}  // namespace kelvara::sim
