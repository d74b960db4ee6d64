// AnyChange: an owned change record of any type, with that type's identity and its stable
// qualified name; `dyn_revert` undoes it on a value that knows its change type (the `revert` of
// protocol states), and a change of any other type is a broken invariant naming the expected type.
//
// A journal does not box the changes of polymorphic states: a concrete state is changed through
// `handle.project(downcast)`, whose selector undo calls again to reach the state; a selector that
// no longer finds a state of its type reports it as `dyn_revert` does (`detail::wrong_change_type`).
//
// The qualified name of a change type C is `C::qualified_type_name` when C declares one, else
// its demangled C++ name.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "revertible/traits.hpp"

namespace kelvara::revertible {

namespace detail {
std::string demangle(const std::type_info& type);
[[noreturn]] void wrong_change_type(std::string_view expected);
}  // namespace detail

template <class C>
std::string_view change_type_name() {
    if constexpr (requires { { C::qualified_type_name } -> std::convertible_to<std::string_view>; }) {
        return C::qualified_type_name;
    } else {
        static const std::string name = detail::demangle(typeid(C));
        return name;
    }
}

class AnyChange {
public:
    template <class C>
        requires(!std::same_as<std::remove_cvref_t<C>, AnyChange>)
    explicit AnyChange(C change) : box_(std::make_unique<Box<C>>(std::move(change))) {}

    AnyChange(AnyChange&&) noexcept = default;
    AnyChange& operator=(AnyChange&&) noexcept = default;

    // Identity of the boxed change's type (of void once moved from).
    const std::type_info& type() const noexcept { return box_ ? box_->type() : typeid(void); }
    std::string_view type_name() const { return box_ ? box_->type_name() : std::string_view(); }

    template <class C>
    bool holds() const noexcept {
        return box_ && box_->type() == typeid(C);
    }
    template <class C>
    C* get_if() noexcept {
        return holds<C>() ? &static_cast<Box<C>*>(box_.get())->value : nullptr;
    }
    template <class C>
    const C* get_if() const noexcept {
        return holds<C>() ? &static_cast<const Box<C>*>(box_.get())->value : nullptr;
    }

private:
    struct BoxBase {
        virtual ~BoxBase() = default;
        virtual const std::type_info& type() const noexcept = 0;
        virtual std::string_view type_name() const = 0;
    };
    template <class C>
    struct Box final : BoxBase {
        explicit Box(C v) : value(std::move(v)) {}
        const std::type_info& type() const noexcept override { return typeid(C); }
        std::string_view type_name() const override { return change_type_name<C>(); }
        C value;
    };

    std::unique_ptr<BoxBase> box_;
};

// The undo of a type-erased change by a value that knows its own change type: a change of
// that type is undone on the value; any other change is dropped and ends the call as a broken
// invariant naming the expected type.
template <RevertibleValue T>
void dyn_revert(T& value, AnyChange change) {
    if (auto* typed = change.get_if<ChangeOf<T>>()) {
        undo(value, std::move(*typed));
        return;
    }
    { AnyChange dropped = std::move(change); }
    detail::wrong_change_type(change_type_name<ChangeOf<T>>());
}

}  // namespace kelvara::revertible
