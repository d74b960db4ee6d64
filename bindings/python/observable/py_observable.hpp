// The observable side of a Python object bound as a protocol or a transaction generator: an object
// is observable when its `register`, `describe` and `observe` attributes are all callable, and the
// binding then answers the engine's registration, description and observation by calling them.
#pragma once

#include <nanobind/nanobind.h>

#include <expected>
#include <string_view>

#include "simulator/engine/interfaces.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// Whether `register`, `describe` and `observe` are callable attributes of `obj`, looked up in this
// order; a lookup that raises makes the object not observable (the error is dropped).
bool is_observable_object(nb::handle obj);

// Calls into the Python object with the GIL taken, lending the engine values for the call only
// (a view kept past it fails with GuardDroppedError); an exception raised by the Python method
// becomes StackBindingError's text with the traceback, a result of the wrong shape BindingError's.
// Copies share the Python object and are made with the GIL held.
class PyObservable final : public sim::Observable {
public:
    // `target`: the log target of the binding holding it (a text that lives for the whole process).
    PyObservable(nb::object inner, std::string_view target) : inner_(std::move(inner)), target_(target) {}

    const nb::object& inner() const { return inner_; }

    // register(registration): what the Python code registered, in call order.
    std::expected<fields::ObservableRegistration, DynError> registration() const override;
    // describe(registry) must give an ObservableDescription; its texts are read through the registry.
    std::expected<fields::ObservableDescription, DynError> describe(
        const fields::MetricRegistry& registry) const override;
    // observe(requested, clock, state) must give a dict {MetricName: number}. None, a float that is
    // no finite number, or a number beyond the decimal's range is an absent value; another value
    // is read through its text as a plain or scientific decimal.
    std::expected<sim::MetricValues, DynError> observe(const sim::FieldSet* requested, sim::SimulationClock clock,
                                                       const sim::SharedStateRef& state) const override;

private:
    nb::object inner_;
    std::string_view target_;
};

}  // namespace kelvara::py
