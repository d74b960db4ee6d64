// What the fee and execution-cost classes share: their submodules, static methods with text
// signatures, and argument conversions whose failures name the argument.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "bindings/python/class_support.hpp"

namespace kelvara::py::models {

// A new module named `name` (its __name__ is the short name, its doc ""), appended to the __all__
// of `parent` and set as its attribute; it does not enter sys.modules.
nb::module_ add_submodule(nb::module_& parent, const char* name);
// Appends `name` to the __all__ of `module` (creating it) and sets the attribute.
void add_to_all(nb::handle module, const char* name, nb::handle value);

// finish_class for a class of `module` (its static methods are those without `$self`).
void finish_model_class(nb::handle cls, const char* module, const char* class_doc,
                        std::initializer_list<MethodText> methods);

// Runs `convert`, the conversion of the argument `name`: a TypeError or OverflowError it raises is
// raised again, of the same class, as "argument '{name}': {message}" with the first error as its
// cause (argument_in_range).
template <class F>
auto named(const char* name, F&& convert) -> decltype(convert()) {
    return argument_in_range(name, std::forward<F>(convert));
}

// A float argument (any real number, an int included).
double number(const char* name, nb::handle value);
// A bool argument (a Python bool only).
bool flag(const char* name, nb::handle value);
// The instance of T behind `value` when it is one, else a TypeError naming `name` and `type_name`.
template <class T>
T& instance(const char* name, nb::handle value, const char* type_name) {
    return *named(name, [&] { return &record_of<T>(value, type_name); });
}

}  // namespace kelvara::py::models
