/*
 * Implements the helpers shared by the fee and execution-cost submodules: registering names in a
 * module's `__all__`, making submodules, finishing model classes, and float and bool conversions
 * whose errors name the argument.
 */
#include "bindings/python/fee/model_support.hpp"

#include <string>

namespace kelvara::py::models {

void add_to_all(nb::handle module, const char* name, nb::handle value) {
    // A missing `__all__` reads as None, so the first registration creates the list and sets it on
    // the module before appending.
    nb::object all = nb::getattr(module, "__all__", nb::none());
    if (all.is_none()) {
        all = nb::list();
        nb::setattr(module, "__all__", all);
    }
    // An existing `__all__` that is not a list, such as a tuple, raises instead of being replaced.
    if (!nb::isinstance<nb::list>(all)) throw nb::type_error("__all__ must be a list");
    nb::borrow<nb::list>(all).append(name);
    nb::setattr(module, name, value);
}

nb::module_ add_submodule(nb::module_& parent, const char* name) {
    // PyModule_New gives a new reference, which is stolen; a null result has the Python error
    // already set, and raise_current raises it.
    nb::object module = nb::steal(PyModule_New(name));
    if (!module.is_valid()) raise_current();
    nb::setattr(module, "__doc__", nb::str(""));
    add_to_all(parent, name, module);
    return nb::borrow<nb::module_>(module);
}

void finish_model_class(nb::handle cls, const char* module, const char* class_doc,
                        std::initializer_list<MethodText> methods) {
    finish_class(cls, module, class_doc, methods);
}

double number(const char* name, nb::handle value) {
    return named(name, [&] { return to_f64(value); });
}

bool flag(const char* name, nb::handle value) {
    return named(name, [&] { return to_bool(value); });
}

}  // namespace kelvara::py::models
