// PairMap: a map keyed by token pair whose entries keep their insertion order, so that the same
// entries given in the same order are iterated and written in the same order in every run and
// after being read back. Lookups go through a hash index with a fixed seed.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "simulator_types/token_symbol.hpp"
#include "support/det_hash.hpp"

namespace kelvara::spot {

template <class V>
class PairMap {
public:
    using Key = types::TokenSymbolPair;
    using value_type = std::pair<Key, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    // Inserts the entry at the end, or replaces the value of an existing key in its place.
    void insert_or_assign(Key key, V value) {
        if (V* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }
    // Inserts the entry at the end unless the key is present; true when inserted.
    bool emplace(Key key, V value) {
        if (contains(key)) return false;
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
        return true;
    }

    const V* find(const Key& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    V* find(const Key& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const Key& key) const { return index_.contains(key); }
    const V& at(const Key& key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("no entry for pair " + key.str());
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }

private:
    std::vector<value_type> entries_;
    DetHashMap<Key, std::size_t> index_;
};

}  // namespace kelvara::spot
