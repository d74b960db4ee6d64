// The Python classes of simulation time: the run's span (`SimulationTime`), the clock lent to
// callbacks (`SimulationClock`) and the view of the lent span (`RefSimulationTime`); and the
// conversions between Python date-times and engine instants.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/python/class_support.hpp"
#include "owned_refs/owned_ref.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"

namespace kelvara::py {

struct PySimulationTime {
    std::optional<sim::SimulationTime> internal;  // none once a simulator builder has taken it
    UseFlag use;
};

// A clock at one block over a lent span; its block stays readable after the lending ends.
struct PySimulationClock {
    std::uint64_t current_block = 0;
    owned_refs::OwnedRef time;
};

struct PyRefSimulationTime {
    owned_refs::OwnedRef inner;
    UseFlag use;
};

// The debug texts of the records in trace events; none reads through a lending.
std::string trace_debug(const PySimulationTime& time);
std::string trace_debug(const PySimulationClock& clock);
std::string trace_debug(const PyRefSimulationTime& view);

// The span held by a `SimulationTime` object; SimulatorBuilderError "Uninitialized SimulationTime"
// when it has been taken. The caller holds a use of the object.
const sim::SimulationTime& held_time(const PySimulationTime& time);
// The argument conversion of a `SimulationTime` parameter.
PySimulationTime& to_simulation_time(nb::handle value);
// The clock's block, read as `SimulationClock.current_block` reads it (in its span, with its event).
std::uint64_t current_block(const PySimulationClock& clock);
// The argument conversion of a `SimulationClock` parameter.
PySimulationClock& to_simulation_clock(nb::handle value);

// datetime.datetime and datetime.timezone.utc, looked up on first use (borrowed: kept for the life
// of the process).
PyObject* datetime_class();
PyObject* utc_timezone();
// The instant of a UTC date-time (a datetime.datetime whose tzinfo equals datetime.timezone.utc).
// TypeError "'{type}' object cannot be converted to 'datetime'" for an object of another type,
// TypeError "expected a datetime with non-None tzinfo" for a datetime without tzinfo, ValueError
// "expected datetime.timezone.utc" for one in another time zone.
instant::Instant to_instant(nb::handle value);
// An instant as a UTC date-time (microseconds, the rest dropped toward the past).
nb::object instant_to_py(const instant::Instant& t);
nb::object delta_to_py(const instant::TimeDelta& d);

// Raises a provider's failure as kelvara.SimulatorError.
[[noreturn]] void throw_simulator_error(const sim::SimulatorError& error);

void register_simulation_time(nb::module_& m);  // SimulationClock, RefSimulationTime, SimulationTime

}  // namespace kelvara::py
