// Values the module looks up from Python once, on first use, and keeps for the life of the process.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

#include "bindings/python/gil.hpp"

namespace kelvara::py {

// A value made from Python on its first use and kept for the life of the process (an object is never
// released: the interpreter may be gone when the process's statics are destroyed). Read and made with
// the GIL held. Declare it `static constinit` (or at namespace scope): it is then set up before any
// code runs, with no guard.
//
// Not a function-local static initialised by the Python code itself: making the value imports a
// module or calls Python, which lets other threads take the GIL meanwhile; one of them asking for the
// same static would wait on the C++ initialisation guard while holding the GIL the first one waits
// for, and neither would go on (nor would a child forked meanwhile, finding the guard taken for good).
// Here no C++ lock is held while the value is made: threads asking at the same moment may each make
// it; the first one stored is kept and every other made one dropped.
template <class T>
class FirstUse {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    constexpr FirstUse() = default;

    // The value: made by `make` on the first call (a new reference for an object; `make` throws
    // when it cannot be made, and a later call tries again).
    template <class Make>
    T get(Make&& make) {
        if (made_) [[likely]] return value_;
        return keep(std::forward<Make>(make)());
    }

private:
    T keep(T value) noexcept {
        if (made_) {  // made by another thread while this one waited for the GIL
            if constexpr (std::is_same_v<T, PyObject*>) Py_DECREF(value);
            return value_;
        }
        value_ = value;
        made_ = true;
        return value_;
    }

    T value_{};
    bool made_ = false;
};

// `module`.`name`, imported and looked up on first use (borrowed: kept for the life of the process).
// Declared `constinit`, as a FirstUse; `get` throws the Python error when the import or the lookup
// fails.
class ModuleAttr {
public:
    constexpr ModuleAttr(const char* module, const char* name) noexcept : module_(module), name_(name) {}

    PyObject* get() {
        return object_.get([this] {
            PyObject* value = pycode::module_attr(module_, name_);  // the first import runs the module's code
            if (!value) throw nanobind::python_error();
            return value;
        });
    }

private:
    const char* module_;
    const char* name_;
    FirstUse<PyObject*> object_;
};

}  // namespace kelvara::py
