// What makes a type a revertible value: `Traits<T>` names its change record type (`Change`)
// and undoes one such record on a value (`undo`). Provided here for plain values; containers
// (containers.hpp) and records (record.hpp) provide their own. A type without `Traits` is not
// a revertible value: a record field of such a type can only be replaced as a whole.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "support/shared_text.hpp"

namespace kelvara::revertible {

// Further plain values (addresses, identifiers, decimal amounts) opt in next to their definition,
// in their own namespace, with KELVARA_REVERTIBLE_PLAIN(Type), which only declares
// `void kelvara_revertible_plain(const Type*);` (found by argument-dependent lookup; a type's
// header can declare it without including this one). Types of other libraries, whose namespace
// is not ours to extend, specialise IsPlain instead.
template <class T>
struct IsPlain : std::false_type {};

namespace detail {
template <class T>
void kelvara_revertible_plain(const T*) = delete;
template <class T>
concept DeclaredPlain = requires { kelvara_revertible_plain(static_cast<const T*>(nullptr)); };
}  // namespace detail

// Plain values: their change record is the previous value itself.
template <class T>
concept PlainValue = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, SharedText> ||
                     std::same_as<T, std::string> || detail::DeclaredPlain<T> || IsPlain<T>::value;

template <class T>
struct Traits {};  // not a revertible value

template <PlainValue T>
struct Traits<T> {
    using Change = T;
    static void undo(T& value, T&& previous) { value = std::move(previous); }
};

template <class T>
concept RevertibleValue = requires { typename Traits<T>::Change; };

template <RevertibleValue T>
using ChangeOf = typename Traits<T>::Change;

// Undoes one change record on the value it was recorded for.
template <RevertibleValue T>
void undo(T& value, ChangeOf<T>&& change) {
    Traits<T>::undo(value, std::move(change));
}

}  // namespace kelvara::revertible

#define KELVARA_REVERTIBLE_PLAIN(Type) void kelvara_revertible_plain(const Type*)
