// Revertible containers and their change records.
//
// RevertibleMap (hashed, deterministic order), RevertibleOrderedMap (key order) and RevertibleVec
// are the standard containers with change records attached: outside a transaction they are used
// like the containers they extend; inside one they are changed through a `Revertible` handle
// (handle.hpp), which records one change record per change.
//
//   MapChange<K, V>  Modify {key, record of the value's change} | Set {key, previous value or none}
//   VecChange<T>     Modify {index, record of the element's change} | Remove {index, element}
//                    | Insert {index}
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "revertible/traits.hpp"
#include "support/det_hash.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

template <class K, class V>
class RevertibleMap : public DetHashMap<K, V> {
public:
    using DetHashMap<K, V>::DetHashMap;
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

// ---- map records -------------------------------------------------------------------------

template <class K, RevertibleValue V>
struct MapModify {
    K key;
    ChangeOf<V> change;
    bool operator==(const MapModify&) const = default;
};

template <class K, class V>
struct MapSet {
    K key;
    std::optional<V> previous;
    bool operator==(const MapSet&) const = default;
};

// The same records serve both map flavours.
template <class K, RevertibleValue V>
struct MapChange : std::variant<MapModify<K, V>, MapSet<K, V>> {
    using Modify = MapModify<K, V>;
    using Set = MapSet<K, V>;
    using Variant = std::variant<Modify, Set>;
    using Variant::Variant;
};

// ---- list records ------------------------------------------------------------------------

template <RevertibleValue T>
struct VecModify {
    std::size_t index;
    ChangeOf<T> change;
    bool operator==(const VecModify&) const = default;
};

template <class T>
struct VecRemove {
    std::size_t index;
    T element;
    bool operator==(const VecRemove&) const = default;
};

struct VecInsert {
    std::size_t index;
    bool operator==(const VecInsert&) const = default;
};

template <RevertibleValue T>
struct VecChange : std::variant<VecModify<T>, VecRemove<T>, VecInsert> {
    using Modify = VecModify<T>;
    using Remove = VecRemove<T>;
    using Insert = VecInsert;
    using Variant = std::variant<Modify, Remove, Insert>;
    using Variant::Variant;
};

// ---- undo --------------------------------------------------------------------------------

namespace detail {

template <class Map>
void undo_map(Map& map, MapChange<typename Map::key_type, typename Map::mapped_type>&& change) {
    using K = typename Map::key_type;
    using V = typename Map::mapped_type;
    if (auto* modify = std::get_if<MapModify<K, V>>(&change)) {
        auto it = map.find(modify->key);
        if (it == map.end()) invariant_failure("undo of a map entry change: the key is missing");
        undo(it->second, std::move(modify->change));
        return;
    }
    auto& set = std::get<MapSet<K, V>>(change);
    if (set.previous) {
        map.insert_or_assign(std::move(set.key), std::move(*set.previous));
    } else {
        map.erase(set.key);
    }
}

}  // namespace detail

template <class K, class V>
struct Traits<RevertibleMap<K, V>> {
    using Change = MapChange<K, V>;
    static void undo(RevertibleMap<K, V>& map, Change&& change) { detail::undo_map(map, std::move(change)); }
};

template <class K, class V>
struct Traits<RevertibleOrderedMap<K, V>> {
    using Change = MapChange<K, V>;
    static void undo(RevertibleOrderedMap<K, V>& map, Change&& change) {
        detail::undo_map(map, std::move(change));
    }
};

template <class T>
struct Traits<RevertibleVec<T>> {
    using Change = VecChange<T>;
    static void undo(RevertibleVec<T>& vec, Change&& change) {
        if (auto* modify = std::get_if<VecModify<T>>(&change)) {
            if (modify->index >= vec.size()) invariant_failure("undo of a list element change: index out of range");
            revertible::undo(vec[modify->index], std::move(modify->change));
        } else if (auto* remove = std::get_if<VecRemove<T>>(&change)) {
            if (remove->index > vec.size()) invariant_failure("undo of a list removal: index out of range");
            vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(remove->index), std::move(remove->element));
        } else {
            auto index = std::get<VecInsert>(change).index;
            if (index >= vec.size()) invariant_failure("undo of a list insertion: index out of range");
            vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
};

}  // namespace kelvara::revertible
