// A map that iterates in insertion order, with hashed lookup. Used for the simulator's maps whose
// written order must survive a snapshot round trip.
//
// The lookup table holds positions in the entry list, not keys: an open-addressed table of 64-bit
// slots (position + 1 in the low half, 0 for empty; the key's hash in the high half, so that a probe
// reads an entry only when the hashes agree) probed linearly, at most half full. A map of many
// entries (one aggregation target per actor) thus costs 16 to 32 bytes per entry beyond the entry.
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
#include <limits>
#include <stdexcept>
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
        : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)), revision_(other.revision_) {
        other.entries_.clear();
        other.slots_.clear();
        other.touch();
    }
    InsertionOrderedMap& operator=(InsertionOrderedMap&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            slots_ = std::move(other.slots_);
            revision_ = other.revision_;
            other.entries_.clear();
            other.slots_.clear();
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
        if (table_size_for(n) > slots_.size()) rehash(table_size_for(n));
    }

    V* find(const K& key) {
        touch();
        return const_cast<V*>(std::as_const(*this).find(key));
    }
    const V* find(const K& key) const {
        if (slots_.empty()) return nullptr;
        const std::size_t at = position(slots_[probe(key, DetHash<K>{}(key))]);
        return at == 0 ? nullptr : &entries_[at - 1].second;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }
    std::uint64_t revision() const { return revision_; }

    // The value under `key`, appended default-constructed when absent.
    V& operator[](const K& key) {
        if (V* found = find(key)) return *found;
        return append(key, V{});
    }
    // Sets the value; a key already present keeps its place.
    V& insert_or_assign(const K& key, V value) {
        if (V* found = find(key)) return *found = std::move(value);
        return append(key, std::move(value));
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

    // A power of two at least twice `n` (and at least 8).
    static std::size_t table_size_for(std::size_t n) {
        std::size_t size = 8;
        while (size < 2 * n) size *= 2;
        return size;
    }
    static std::size_t position(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
    static std::uint64_t tag(std::uint64_t hash_or_slot) { return hash_or_slot & ~std::uint64_t{0xffffffff}; }
    // The slot holding `key`, or the empty slot where it would go. The table is never full.
    std::size_t probe(const K& key, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0 || (tag(slot) == tag(hash) && entries_[position(slot) - 1].first == key)) return i;
        }
    }
    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            const std::size_t hash = DetHash<K>{}(entries_[e].first);
            slots_[probe(entries_[e].first, hash)] = tag(hash) | (e + 1);
        }
    }
    // Appends an entry for a key not present.
    V& append(const K& key, V value) {
        if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
            throw std::length_error("InsertionOrderedMap");
        }
        if (2 * (entries_.size() + 1) > slots_.size()) rehash(table_size_for(entries_.size() + 1));
        const std::size_t hash = DetHash<K>{}(key);
        const std::size_t slot = probe(key, hash);
        V& added = entries_.emplace_back(key, std::move(value)).second;
        slots_[slot] = tag(hash) | entries_.size();
        return added;
    }

    std::vector<value_type> entries_;
    std::vector<std::uint64_t> slots_;  // hash tag | position + 1 of an entry; 0: empty
    std::uint64_t revision_ = next_revision();
};

}  // namespace kelvara::sim
