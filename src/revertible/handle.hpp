// Revertible<T>: the handle through which a revertible value is changed during a transaction.
// It holds exclusive access to one value and the Recorder of that value's change records.
// Reading records nothing; every change records exactly one record before it returns.
//
//   all values   get(), *h, h->...            read access
//                project(select, wrap)        handle of a part with a derived recorder
//   plain values set(v)                       records the previous value
//   records      set(r)                       records RChange::Set {previous record}
//                field<&R::f>(), f()          handle of the field (records RChange::F {...})
//                set_field<&R::f>(v), set_f(v) records RChange::FSet {previous field value}
//   maps         get_mut(k), insert(k, v), exchange(k, v), erase(k), remove(k)
//   lists        get_mut(i), insert(i, v), push(v), erase(i), remove(i)
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "revertible/recorder.hpp"
#include "revertible/traits.hpp"
#include "support/invariant.hpp"

namespace kelvara::revertible {

template <class T>
class Revertible;

namespace detail {

template <class T>
class HandleCore {
public:
    using value_type = T;
    using change_type = ChangeOf<T>;

    HandleCore(T& value, Recorder<change_type> recorder) noexcept
        : value_(&value), recorder_(std::move(recorder)) {}
    HandleCore(HandleCore&&) noexcept = default;
    HandleCore& operator=(HandleCore&&) noexcept = default;
    HandleCore(const HandleCore&) = delete;
    HandleCore& operator=(const HandleCore&) = delete;

    const T& get() const noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    const Recorder<change_type>& recorder() const noexcept { return recorder_; }

    // The handle of a part of this value: `select(value)` gives the part, and `wrap(change of
    // the part)` gives the change of this value under which the part's records are recorded.
    template <class Select, class Wrap>
    auto project(Select select, Wrap wrap) {
        using Part = std::remove_reference_t<std::invoke_result_t<Select&, T&>>;
        return Revertible<Part>(std::invoke(select, *value_),
                                Recorder<ChangeOf<Part>>::wrapping(recorder_, std::move(wrap)));
    }

protected:
    T& mut() noexcept { return *value_; }
    void record(change_type change) const { recorder_(std::move(change)); }

private:
    T* value_;
    Recorder<change_type> recorder_;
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
    Revertible(T& value, Recorder<ChangeOf<T>> recorder) noexcept : Core(value, std::move(recorder)) {}

    // Replaces the value; records the previous value (plain) or Set {previous record}.
    void set(T value)
        requires PlainValue<T> || RecordType<T>
    {
        T previous = std::exchange(this->mut(), std::move(value));
        if constexpr (RecordType<T>) {
            this->record(ChangeOf<T>(RecordSet<T>{std::move(previous)}));
        } else {
            this->record(std::move(previous));
        }
    }

    // Handle of a field; its records reach this record as the field-change kind.
    template <auto Member>
        requires RecordType<T> && std::is_same_v<RecordOf<Member>, T> && RevertibleValue<FieldType<Member>>
    Revertible<FieldType<Member>> field() {
        return this->project([](T& record) -> FieldType<Member>& { return record.*Member; },
                             [](ChangeOf<FieldType<Member>>&& change) {
                                 return ChangeOf<T>(FieldChange<Member>{std::move(change)});
                             });
    }

    // Replaces a field; records the field-set kind with the previous field value.
    template <auto Member>
        requires RecordType<T> && std::is_same_v<RecordOf<Member>, T>
    void set_field(FieldType<Member> value) {
        auto previous = std::exchange(this->mut().*Member, std::move(value));
        this->record(ChangeOf<T>(FieldSet<Member>{std::move(previous)}));
    }
};

namespace detail {

template <class Map>
class MapHandle : public HandleCore<Map> {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using Change = MapChange<key_type, mapped_type>;

    using HandleCore<Map>::HandleCore;

    // Handle of the value under `key`, recording MapChange::Modify {key, record}; none if absent.
    std::optional<Revertible<mapped_type>> get_mut(const key_type& key) {
        auto it = this->mut().find(key);
        if (it == this->mut().end()) return std::nullopt;
        return Revertible<mapped_type>(
            it->second, Recorder<ChangeOf<mapped_type>>::wrapping(
                            this->recorder(), [key = it->first](ChangeOf<mapped_type>&& change) {
                                return Change(typename Change::Modify{key, std::move(change)});
                            }));
    }

    // Puts `value` under `key`; records MapChange::Set {key, previous value or none}.
    void insert(key_type key, mapped_type value) { this->record(Change(put(std::move(key), std::move(value)))); }

    // As insert, and hands back the previous value; the record holds a copy of it.
    std::optional<mapped_type> exchange(key_type key, mapped_type value) {
        auto set = put(std::move(key), std::move(value));
        std::optional<mapped_type> previous = set.previous;
        this->record(Change(std::move(set)));
        return previous;
    }

    // Removes the value under `key`; records MapChange::Set {key, removed value}. False if absent.
    bool erase(const key_type& key) {
        auto node = this->mut().extract(key);
        if (node.empty()) return false;
        this->record(Change(typename Change::Set{std::move(node.key()), std::move(node.mapped())}));
        return true;
    }

    // As erase, and hands back the removed value; the record holds a copy of it.
    std::optional<mapped_type> remove(const key_type& key) {
        auto node = this->mut().extract(key);
        if (node.empty()) return std::nullopt;
        std::optional<mapped_type> removed = node.mapped();
        this->record(Change(typename Change::Set{std::move(node.key()), std::move(node.mapped())}));
        return removed;
    }

private:
    typename Change::Set put(key_type key, mapped_type value) {
        auto [it, inserted] = this->mut().try_emplace(key, std::move(value));
        typename Change::Set set{std::move(key), std::nullopt};
        if (!inserted) set.previous = std::exchange(it->second, std::move(value));
        return set;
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
public:
    using Change = VecChange<T>;
    using detail::HandleCore<RevertibleVec<T>>::HandleCore;

    // Handle of the element at `index`, recording VecChange::Modify {index, record}; none if out of range.
    std::optional<Revertible<T>> get_mut(std::size_t index) {
        if (index >= this->get().size()) return std::nullopt;
        return Revertible<T>(this->mut()[index],
                             Recorder<ChangeOf<T>>::wrapping(this->recorder(), [index](ChangeOf<T>&& change) {
                                 return Change(typename Change::Modify{index, std::move(change)});
                             }));
    }

    // Inserts before `index` (at most the length); records VecChange::Insert {index}.
    void insert(std::size_t index, T element) {
        if (index > this->get().size()) invariant_failure("list insertion index out of range");
        auto& vec = this->mut();
        vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(index), std::move(element));
        this->record(Change(VecInsert{index}));
    }

    // Appends; records VecChange::Insert {old length}.
    void push(T element) {
        this->mut().push_back(std::move(element));
        this->record(Change(VecInsert{this->get().size() - 1}));
    }

    // Removes the element at `index`; records VecChange::Remove {index, element}.
    void erase(std::size_t index) { this->record(Change(take(index))); }

    // As erase, and hands back the removed element; the record holds a copy of it.
    T remove(std::size_t index) {
        auto removed = take(index);
        T element = removed.element;
        this->record(Change(std::move(removed)));
        return element;
    }

private:
    typename Change::Remove take(std::size_t index) {
        if (index >= this->get().size()) invariant_failure("list removal index out of range");
        auto& vec = this->mut();
        auto at = vec.begin() + static_cast<std::ptrdiff_t>(index);
        typename Change::Remove removed{index, std::move(*at)};
        vec.erase(at);
        return removed;
    }
};

}  // namespace kelvara::revertible
