// Downcasting a polymorphic engine object to its concrete type.
#pragma once

#include <typeinfo>

namespace kelvara::sim {

// Base of the engine's interfaces: `type()` is the concrete type's identity and `as<T>()` the object
// as T, or null when it is of another type. `Self` is the interface deriving from this.
template <class Self>
class Downcast {
public:
    const std::type_info& type() const noexcept { return typeid(self()); }
    template <class T>
    const T* as() const noexcept {
        return type() == typeid(T) ? static_cast<const T*>(&self()) : nullptr;
    }
    template <class T>
    T* as() noexcept {
        return type() == typeid(T) ? static_cast<T*>(&self()) : nullptr;
    }

private:
    const Self& self() const noexcept { return static_cast<const Self&>(*this); }
    Self& self() noexcept { return static_cast<Self&>(*this); }
};

}  // namespace kelvara::sim
