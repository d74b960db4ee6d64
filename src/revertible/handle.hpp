// Revertible<T>: the handle through which a revertible value is changed during a transaction.
// It holds exclusive access to one value and the Recorder of that value's change records.
// Reading records nothing; every change records one record, holding what its undo needs, before
// it returns.
//
//   all values   get(), *h, h->...            read access
//                project(select)              handle of a part reached by a stateless selector
//   plain values set(v)                       records the previous value
//   records      set(r)                       records the whole previous record
//                field<&R::f>(), f()          handle of the field
//                set_field<&R::f>(v), set_f(v) records the previous field value
//                set_fields<&R::f, &R::g>(v, w) one record with the previous values of both
//   maps         get_mut(k), insert(k, v), exchange(k, v), erase(k), remove(k),
//                find_entry(k) and entry_mut(e) (a kept entry's handle without a lookup)
//   lists        get_mut(i), insert(i, v), push(v), erase(i), remove(i)
//
// A handle carries its recorder by value: handles of parts stay valid when the handle they were
// made from is gone, and making a handle allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "revertible/containers.hpp"
#include "revertible/journal.hpp"
#include "revertible/record.hpp"
#include "revertible/recorder.hpp"
#include "revertible/traits.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

template <class T>
class Revertible;

namespace detail {

// A value was replaced as a whole: the previous value goes back.
template <class T>
struct AssignPrevious {
    using Target = T;
    T previous;
    void undo(T& value) { value = std::move(previous); }
};

// Several fields of a record were replaced together: their previous values go back.
template <class R, auto... Members>
struct FieldsPrevious {
    using Target = R;
    std::tuple<FieldType<Members>...> previous;
    void undo(R& record) { undo_each(record, std::index_sequence_for<decltype(Members)...>{}); }

private:
    template <std::size_t... I>
    void undo_each(R& record, std::index_sequence<I...>) {
        ((record.*Members = std::move(std::get<I>(previous))), ...);
    }
};

// A part reached from its parent by a stateless selector.
template <class Parent, class Select>
struct ProjectStep {
    static void* descend(void* parent, const void*) {
        return std::addressof(std::invoke(Select{}, *static_cast<Parent*>(parent)));
    }
    static constexpr StepOps ops{&descend, nullptr, nullptr, 0};
};

template <class T, class Part>
std::size_t offset_within(const T& whole, const Part& part) noexcept {
    return static_cast<std::size_t>(reinterpret_cast<const std::byte*>(std::addressof(part)) -
                                    reinterpret_cast<const std::byte*>(std::addressof(whole)));
}

template <class T>
class HandleCore {
public:
    using value_type = T;

    HandleCore(T& value, Recorder recorder) noexcept : value_(&value), recorder_(recorder) {}
    HandleCore(HandleCore&&) noexcept = default;
    HandleCore& operator=(HandleCore&&) noexcept = default;
    HandleCore(const HandleCore&) = delete;
    HandleCore& operator=(const HandleCore&) = delete;

    const T& get() const noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    const Recorder& recorder() const noexcept { return recorder_; }

    // The handle of a part of this value: `select(value)` gives the part. The selector must be
    // stateless (a lambda without captures): undo calls it again to find the part.
    template <class Select>
    auto project(Select select) {
        static_assert(std::is_empty_v<Select> && std::is_default_constructible_v<Select>,
                      "a projection's selector must be stateless");
        using Part = std::remove_reference_t<std::invoke_result_t<Select&, T&>>;
        Part& part = std::invoke(select, *value_);
        return Revertible<Part>(part, recorder_.descend(ProjectStep<T, Select>::ops, 0));
    }

protected:
    T& mut() noexcept { return *value_; }
    // Records the change undone by `Undo` (built from `args`), applied to this value.
    template <class Undo, class... Args>
    void record(Args&&... args) const {
        recorder_.template record<Undo>(0, std::forward<Args>(args)...);
    }
    // The same, applied to the part at `offset` bytes inside this value.
    template <class Undo, class... Args>
    void record_at(std::size_t offset, Args&&... args) const {
        recorder_.template record<Undo>(offset, std::forward<Args>(args)...);
    }

private:
    T* value_;
    Recorder recorder_;
};

struct NoAccessors {};

template <class T, class Handle>
struct AccessorsOf {
    using type = NoAccessors;
};
template <RecordType T, class Handle>
struct AccessorsOf<T, Handle> {
    using type = typename ChangeOf<T>::template Accessors<Handle>;
};

}  // namespace detail

// Plain values, records, and values with their own Traits.
template <class T>
class Revertible : public detail::HandleCore<T>, public detail::AccessorsOf<T, Revertible<T>>::type {
    using Core = detail::HandleCore<T>;

public:
    Revertible(T& value, Recorder recorder) noexcept : Core(value, recorder) {}

    // Replaces the value; records the previous value (the whole previous record for a record).
    void set(T value)
        requires PlainValue<T> || RecordType<T>
    {
        T previous = std::exchange(this->mut(), std::move(value));
        this->template record<detail::AssignPrevious<T>>(std::move(previous));
    }

    // Handle of a field.
    template <auto Member>
        requires RecordType<T> && std::is_same_v<RecordOf<Member>, T> && RevertibleValue<FieldType<Member>>
    Revertible<FieldType<Member>> field() {
        FieldType<Member>& part = this->mut().*Member;
        const std::size_t offset = detail::offset_within(this->get(), part);
        return Revertible<FieldType<Member>>(part, this->recorder().at_offset(offset));
    }

    // Replaces a field; records the previous field value.
    template <auto Member>
        requires RecordType<T> && std::is_same_v<RecordOf<Member>, T>
    void set_field(FieldType<Member> value) {
        FieldType<Member>& part = this->mut().*Member;
        auto previous = std::exchange(part, std::move(value));
        this->template record_at<detail::AssignPrevious<FieldType<Member>>>(detail::offset_within(this->get(), part),
                                                                            std::move(previous));
    }

    // Replaces several distinct fields at once; one record holds all their previous values (a
    // change of several fields costs one record instead of one per field).
    template <auto... Members>
        requires RecordType<T> && (sizeof...(Members) > 0) && (std::is_same_v<RecordOf<Members>, T> && ...)
    void set_fields(FieldType<Members>... values) {
        T& record = this->mut();
        std::tuple<FieldType<Members>...> previous{std::exchange(record.*Members, std::move(values))...};
        this->template record<detail::FieldsPrevious<T, Members...>>(std::move(previous));
    }
};

namespace detail {

template <class Map>
class MapHandle : public HandleCore<Map> {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;

    using HandleCore<Map>::HandleCore;

    // Handle of the value under `key`; none if absent (nothing recorded).
    std::optional<Revertible<mapped_type>> get_mut(const key_type& key) {
        auto it = this->mut().find(key);
        if (it == this->mut().end()) return std::nullopt;
        // Made in place: a handle moved is a recorder copied.
        return std::optional<Revertible<mapped_type>>(
            std::in_place, it->second,
            this->recorder().descend(MapEntryStep<Map>::ops, reinterpret_cast<std::uintptr_t>(std::addressof(it->first))));
    }

    // The entry under `key` (its node, which stays in place while the entry stays), or null; for a
    // caller that keeps it and later makes its handle with `entry_mut` (nothing recorded).
    typename Map::value_type* find_entry(const key_type& key) {
        auto it = this->mut().find(key);
        return it == this->mut().end() ? nullptr : std::addressof(*it);
    }

    // Handle of `entry`, an entry of this map kept from `find_entry`: the handle `get_mut` of its
    // key gives, without the lookup.
    Revertible<mapped_type> entry_mut(typename Map::value_type& entry) {
        return Revertible<mapped_type>(entry.second, this->recorder().descend(MapEntryStep<Map>::ops,
                                                                              reinterpret_cast<std::uintptr_t>(
                                                                                  std::addressof(entry.first))));
    }

    // Puts `value` under `key`; records the key and the previous value or none.
    void insert(key_type key, mapped_type value) {
        auto previous = put(key, std::move(value));
        this->template record<MapPut<Map>>(std::move(key), std::move(previous));
    }

    // As insert, and hands back the previous value; the record holds a copy of it.
    std::optional<mapped_type> exchange(key_type key, mapped_type value) {
        auto previous = put(key, std::move(value));
        this->template record<MapPut<Map>>(std::move(key), previous);
        return previous;
    }

    // Removes the value under `key`; records the key and the removed value. False if absent.
    bool erase(const key_type& key) {
        auto node = this->mut().extract(key);
        if (node.empty()) return false;
        this->template record<MapPut<Map>>(std::move(node.key()),
                                           std::optional<mapped_type>(std::move(node.mapped())));
        return true;
    }

    // As erase, and hands back the removed value; the record holds a copy of it.
    std::optional<mapped_type> remove(const key_type& key) {
        auto node = this->mut().extract(key);
        if (node.empty()) return std::nullopt;
        std::optional<mapped_type> removed = node.mapped();
        this->template record<MapPut<Map>>(std::move(node.key()),
                                           std::optional<mapped_type>(std::move(node.mapped())));
        return removed;
    }

private:
    // Puts the value; the previous value, or none when the key was absent.
    std::optional<mapped_type> put(const key_type& key, mapped_type value) {
        auto [it, inserted] = this->mut().try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        return std::exchange(it->second, std::move(value));  // not moved from: the key was present
    }
};

}  // namespace detail

template <class K, class V>
class Revertible<RevertibleMap<K, V>> : public detail::MapHandle<RevertibleMap<K, V>> {
public:
    using detail::MapHandle<RevertibleMap<K, V>>::MapHandle;
};

template <class K, class V>
class Revertible<RevertibleOrderedMap<K, V>> : public detail::MapHandle<RevertibleOrderedMap<K, V>> {
public:
    using detail::MapHandle<RevertibleOrderedMap<K, V>>::MapHandle;
};

template <class T>
class Revertible<RevertibleVec<T>> : public detail::HandleCore<RevertibleVec<T>> {
    using Vec = RevertibleVec<T>;

public:
    using detail::HandleCore<Vec>::HandleCore;

    // Handle of the element at `index`; none if out of range (nothing recorded).
    std::optional<Revertible<T>> get_mut(std::size_t index) {
        if (index >= this->get().size()) return std::nullopt;
        return std::optional<Revertible<T>>(std::in_place, this->mut()[index],
                                            this->recorder().descend(detail::VecElementStep<Vec>::ops, index));
    }

    // Inserts before `index` (at most the length); records the index.
    void insert(std::size_t index, T element) {
        if (index > this->get().size()) invariant_failure("list insertion index out of range");
        auto& vec = this->mut();
        vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(index), std::move(element));
        this->template record<detail::VecInserted<Vec>>(index);
    }

    // Appends; records the old length.
    void push(T element) {
        this->mut().push_back(std::move(element));
        this->template record<detail::VecInserted<Vec>>(this->get().size() - 1);
    }

    // Removes the element at `index`; records the index and the element.
    void erase(std::size_t index) {
        T element = take(index);
        this->template record<detail::VecRemoved<Vec>>(index, std::move(element));
    }

    // As erase, and hands back the removed element; the record holds a copy of it.
    T remove(std::size_t index) {
        T element = take(index);
        this->template record<detail::VecRemoved<Vec>>(index, element);
        return element;
    }

private:
    T take(std::size_t index) {
        if (index >= this->get().size()) invariant_failure("list removal index out of range");
        auto& vec = this->mut();
        auto at = vec.begin() + static_cast<std::ptrdiff_t>(index);
        T element = std::move(*at);
        vec.erase(at);
        return element;
    }
};

}  // namespace kelvara::revertible
