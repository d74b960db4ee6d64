// Revertible containers and the undo of their changes.
//
// RevertibleMap (hashed, deterministic order), RevertibleOrderedMap (key order) and RevertibleVec
// are the standard containers with change records attached: outside a transaction they are used
// like the containers they extend; inside one they are changed through a `Revertible` handle
// (handle.hpp), which records one change record per change:
//
//   map   a change inside an entry      the change's record, reached through the entry's key
//         insert, replace, remove       the key and the previous value or none; undo puts the
//                                       previous value back under the key, or removes the key
//   list  a change inside an element   the change's record, reached through the element's index
//         insert, push                 the index; undo removes the element there
//         remove                       the index and the element; undo inserts it back there
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "revertible/journal.hpp"
#include "revertible/traits.hpp"
#include "support/det_hash.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

// The shape of a map: which entries it holds, not what they hold. A map's shape changes with every
// insertion, removal, clear, swap or assignment, and it is never the shape of another map (each map
// takes its own number when made), so a reader may keep pointers to entries, or the absence of a
// key, while the shape is unchanged. (Changing a value in place leaves the shape as it is.)
struct MapShape {
    std::uint64_t map = 0;
    std::uint64_t changes = 0;
    friend bool operator==(const MapShape&, const MapShape&) = default;
};

namespace detail {
inline std::uint64_t next_map_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

template <class K, class V>
class RevertibleMap : public DetHashMap<K, V> {
    using Base = DetHashMap<K, V>;

public:
    using Base::Base;
    using typename Base::value_type;

    RevertibleMap() = default;
    RevertibleMap(const RevertibleMap& other) : Base(other) {}
    RevertibleMap(RevertibleMap&& other) noexcept : Base(std::move(other)) { other.touch(); }
    RevertibleMap& operator=(const RevertibleMap& other) {
        Base::operator=(other);
        touch();
        return *this;
    }
    RevertibleMap& operator=(RevertibleMap&& other) noexcept {
        Base::operator=(std::move(other));
        touch();
        other.touch();
        return *this;
    }
    ~RevertibleMap() = default;

    MapShape shape() const noexcept { return {number_, changes_}; }

    // The changes of shape, each counted before it is made.
    template <class... A>
    decltype(auto) insert(A&&... a) {
        touch();
        return Base::insert(std::forward<A>(a)...);
    }
    auto insert(value_type&& v) {
        touch();
        return Base::insert(std::move(v));
    }
    auto insert(const value_type& v) {
        touch();
        return Base::insert(v);
    }
    void insert(std::initializer_list<value_type> list) {
        touch();
        Base::insert(list);
    }
    template <class... A>
    decltype(auto) emplace(A&&... a) {
        touch();
        return Base::emplace(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) emplace_hint(A&&... a) {
        touch();
        return Base::emplace_hint(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) try_emplace(A&&... a) {
        touch();
        return Base::try_emplace(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) insert_or_assign(A&&... a) {
        touch();
        return Base::insert_or_assign(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) erase(A&&... a) {
        touch();
        return Base::erase(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) extract(A&&... a) {
        touch();
        return Base::extract(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) merge(A&&... a) {
        touch();
        return Base::merge(std::forward<A>(a)...);
    }
    template <class Key>
    decltype(auto) operator[](Key&& key) {
        touch();
        return Base::operator[](std::forward<Key>(key));
    }
    void clear() noexcept {
        touch();
        Base::clear();
    }
    void swap(RevertibleMap& other) noexcept {
        touch();
        other.touch();
        Base::swap(other);
    }

private:
    void touch() noexcept { ++changes_; }

    std::uint64_t number_ = detail::next_map_number();
    std::uint64_t changes_ = 0;
};

template <class K, class V>
class RevertibleOrderedMap : public std::map<K, V> {
public:
    using std::map<K, V>::map;
};

template <class T>
class RevertibleVec : public std::vector<T> {
public:
    using std::vector<T>::vector;
};

// The change record type of the containers: their changes detached from a journal.
template <class K, class V>
struct Traits<RevertibleMap<K, V>> {
    using Change = Changes<RevertibleMap<K, V>>;
    static void undo(RevertibleMap<K, V>& map, Change&& change) { change.undo(map); }
};

template <class K, class V>
struct Traits<RevertibleOrderedMap<K, V>> {
    using Change = Changes<RevertibleOrderedMap<K, V>>;
    static void undo(RevertibleOrderedMap<K, V>& map, Change&& change) { change.undo(map); }
};

template <class T>
struct Traits<RevertibleVec<T>> {
    using Change = Changes<RevertibleVec<T>>;
    static void undo(RevertibleVec<T>& vec, Change&& change) { change.undo(vec); }
};

namespace detail {

// ---- path steps ----------------------------------------------------------------------------

// A map entry, by a copy of its key.
template <class Map>
struct MapEntryStep {
    using K = typename Map::key_type;
    static_assert(alignof(K) <= 8, "map keys of a revertible path are aligned to at most 8 bytes");

    static void* descend(void* parent, const void* key) {
        auto& map = *static_cast<Map*>(parent);
        auto it = map.find(*static_cast<const K*>(key));
        if (it == map.end()) invariant_failure("undo of a map entry change: the key is missing");
        return &it->second;
    }
    static void copy_key(void* to, std::uintptr_t word) { ::new (to) K(*reinterpret_cast<const K*>(word)); }
    static void destroy_key(void* key) noexcept { static_cast<K*>(key)->~K(); }
    static bool same_key(const void* stored, std::uintptr_t word) {
        return *static_cast<const K*>(stored) == *reinterpret_cast<const K*>(word);
    }

    // Keys that own something (shared or owned text) are shared between consecutive records.
    static constexpr StepOps ops{&descend, &copy_key,
                                 std::is_trivially_destructible_v<K> ? nullptr : &destroy_key,
                                 static_cast<std::uint32_t>(sizeof(K)),
                                 std::is_trivially_copyable_v<K> ? nullptr : &same_key};
};

// A list element, by its index.
template <class Vec>
struct VecElementStep {
    static void* descend(void* parent, const void* key) {
        auto& vec = *static_cast<Vec*>(parent);
        const std::size_t index = *static_cast<const std::size_t*>(key);
        if (index >= vec.size()) invariant_failure("undo of a list element change: index out of range");
        return &vec[index];
    }
    static void copy_key(void* to, std::uintptr_t word) { ::new (to) std::size_t(word); }

    static constexpr StepOps ops{&descend, &copy_key, nullptr, static_cast<std::uint32_t>(sizeof(std::size_t))};
};

// ---- undo of container changes -------------------------------------------------------------

// A value was put under the key or taken away: the previous value goes back, or the key goes.
template <class Map>
struct MapPut {
    using Target = Map;
    typename Map::key_type key;
    std::optional<typename Map::mapped_type> previous;

    void undo(Map& map) {
        if (previous) {
            map.insert_or_assign(std::move(key), std::move(*previous));
        } else {
            map.erase(key);
        }
    }
};

// An element was inserted at the index.
template <class Vec>
struct VecInserted {
    using Target = Vec;
    std::size_t index;

    void undo(Vec& vec) {
        if (index >= vec.size()) invariant_failure("undo of a list insertion: index out of range");
        vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(index));
    }
};

// The element at the index was removed.
template <class Vec>
struct VecRemoved {
    using Target = Vec;
    std::size_t index;
    typename Vec::value_type element;

    void undo(Vec& vec) {
        if (index > vec.size()) invariant_failure("undo of a list removal: index out of range");
        vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(index), std::move(element));
    }
};

}  // namespace detail

}  // namespace kelvara::revertible
