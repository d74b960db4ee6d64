// ProtocolState: one protocol's state inside the shared state, behind an interface the engine
// knows nothing else of. Inside a transaction a state is changed through a handle projected from
// its box to its own type (SharedStateCtx::protocol_state_mut_as); its type-erased changes
// (revertible::AnyChange) are undone by the state itself (`revert`).
//
// A state type T of the system's own (a value with `registered_name`, `debug_text`, `revert` or
// revertible Traits, and a written form) plugs in as ProtocolStateOf<T> without deriving from the
// interface; `state_as<T>` reaches T in either case. ProtocolStateBox is the copyable, revertible
// value the map of protocol states holds.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "simulator/engine/downcast.hpp"
#include "record/value.hpp"
#include "revertible/any_change.hpp"
#include "revertible/containers.hpp"
#include "revertible/empty_state.hpp"
#include "revertible/traits.hpp"
#include "simulator_types/eth_address.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

class ProtocolState : public Downcast<ProtocolState> {
public:
    virtual ~ProtocolState() = default;

    virtual std::unique_ptr<ProtocolState> clone_box() const = 0;
    // Undoes one change that this state recorded; a change of another type is a broken
    // invariant (InvariantViolation naming the expected change type).
    virtual void revert(revertible::AnyChange change) = 0;
    virtual std::string debug_text() const = 0;
    // The state's own written form (without its registered name).
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;
};

// The written form of a state type: its `to_value` / `from_value` unless specialised.
template <class T>
struct StateForm {
    static record::Value to_value(const T& state) { return state.to_value(); }
    static T from_value(const record::Value& node) { return T::from_value(node); }
};

// EmptyState is a unit value: null.
template <>
struct StateForm<revertible::EmptyState> {
    static record::Value to_value(const revertible::EmptyState&) { return record::Value::null(); }
    // Only null ("invalid type: …, expected unit struct EmptyState").
    static revertible::EmptyState from_value(const record::Value& node);
};

// A value state type T as a ProtocolState.
template <class T>
class ProtocolStateOf final : public ProtocolState {
public:
    explicit ProtocolStateOf(T state) : value(std::move(state)) {}

    T value;

    std::unique_ptr<ProtocolState> clone_box() const override {
        if constexpr (requires { { value.clone() } -> std::convertible_to<T>; }) {
            return std::make_unique<ProtocolStateOf>(value.clone());
        } else {
            return std::make_unique<ProtocolStateOf>(value);
        }
    }
    void revert(revertible::AnyChange change) override {
        if constexpr (requires { value.revert(std::move(change)); }) {
            value.revert(std::move(change));
        } else {
            revertible::dyn_revert(value, std::move(change));
        }
    }
    std::string debug_text() const override { return value.debug_text(); }
    record::Value to_value() const override { return StateForm<T>::to_value(value); }
    std::string_view registered_name() const override { return T::registered_name; }
};

// The state as type T: the state itself when T derives from ProtocolState, the value inside
// ProtocolStateOf<T> otherwise; null when the state is of another type.
template <class T>
const T* state_as(const ProtocolState& state) noexcept {
    if constexpr (std::is_base_of_v<ProtocolState, T>) {
        return state.type() == typeid(T) ? static_cast<const T*>(&state) : nullptr;
    } else {
        return state.type() == typeid(ProtocolStateOf<T>) ? &static_cast<const ProtocolStateOf<T>&>(state).value
                                                           : nullptr;
    }
}
template <class T>
T* state_as(ProtocolState& state) noexcept {
    return const_cast<T*>(state_as<T>(static_cast<const ProtocolState&>(state)));
}

// An owned state with value semantics: copies clone the state.
class ProtocolStateBox {
public:
    // `state` must not be null.
    explicit ProtocolStateBox(std::unique_ptr<ProtocolState> state) : state_(std::move(state)) {
        if (!state_) invariant_failure("a protocol state box needs a state");
    }
    template <class T>
        requires(!std::is_base_of_v<ProtocolState, T>)
    static ProtocolStateBox of(T state) {
        return ProtocolStateBox(std::make_unique<ProtocolStateOf<T>>(std::move(state)));
    }

    ProtocolStateBox(const ProtocolStateBox& other) : state_(other.state_->clone_box()) {}
    ProtocolStateBox& operator=(const ProtocolStateBox& other) {
        if (this != &other) state_ = other.state_->clone_box();
        return *this;
    }
    ProtocolStateBox(ProtocolStateBox&&) noexcept = default;
    ProtocolStateBox& operator=(ProtocolStateBox&&) noexcept = default;

    ProtocolState& get() { return *state_; }
    const ProtocolState& get() const { return *state_; }
    ProtocolState* operator->() { return state_.get(); }
    const ProtocolState* operator->() const { return state_.get(); }

    template <class T>
    const T* as() const noexcept {
        return state_as<T>(*state_);
    }
    template <class T>
    T* as() noexcept {
        return state_as<T>(*state_);
    }

private:
    std::unique_ptr<ProtocolState> state_;
};

// The map of protocol states: protocol id to state.
using ProtocolStates = revertible::RevertibleMap<types::IdentifierOrAddr, ProtocolStateBox>;

}  // namespace kelvara::sim

// A boxed state's type-erased change is undone through the state's own `revert`.
template <>
struct kelvara::revertible::Traits<kelvara::sim::ProtocolStateBox> {
    using Change = AnyChange;
    static void undo(kelvara::sim::ProtocolStateBox& box, AnyChange&& change) { box->revert(std::move(change)); }
};
