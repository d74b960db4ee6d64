// SimulationTime, SimulationClock and RefSimulationTime.
#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/first_use.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/traced.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::py {

namespace {

// The datetime module's objects used by the conversions.
constinit ModuleAttr g_datetime("datetime", "datetime");
// Used by instant_to_py and delta_to_py to build the timedelta that is added to the epoch or
// handed back as a duration.
constinit ModuleAttr g_timedelta("datetime", "timedelta");
// Read only through utc_timezone, which caches its utc attribute.
constinit ModuleAttr g_timezone("datetime", "timezone");

}  // namespace

PyObject* datetime_class() { return g_datetime.get(); }

// Returns a borrowed pointer; the first call reads datetime.timezone.utc and later calls return
// the cached object.
PyObject* utc_timezone() {
    static constinit FirstUse<PyObject*> utc;
    return utc.get([] {
        // A failed attribute read leaves a Python error pending, which is raised here as
        // nb::python_error instead of caching a null.
        PyObject* value = pycode::attr(g_timezone.get(), "utc");
        if (!value) throw nb::python_error();
        return value;
    });
}

namespace {

using owned_refs::owned_ref_access;

constexpr const char* kClockDoc = "mirror of [`simulator::SimulationClock`]";
// Each class traces under its own target; current_block_fast checks kClockTarget to decide whether
// it may skip the traced path.
constexpr std::string_view kClockTarget = "kelvara::simulation_clock";
constexpr std::string_view kRefTarget = "kelvara::simulation_time::r#ref";
constexpr std::string_view kBuilderTarget = "kelvara::simulation_time::builder";
constexpr const char* kRefTimeDoc = "mirror of [`simulator::SimulationTime`]";

// 1970-01-01T00:00:00+00:00
PyObject* unix_epoch() {
    // Built once and kept for the process; release() hands the new reference to the cache.
    static constinit FirstUse<PyObject*> epoch;
    return epoch.get([] {
        const nb::handle utc(utc_timezone());
        // The epoch carries the UTC tzinfo so that subtracting it from, or adding a delta to it,
        // stays an aware UTC date-time; mixing it with a naive datetime would raise TypeError.
        return nb::borrow(datetime_class())(1970, 1, 1, nb::arg("tzinfo").none() = utc).release().ptr();
    });
}

// Raises SimulatorBuilderError with the message and an optional list of cause texts.
[[noreturn]] void throw_builder_error(std::string message, std::vector<std::string> causes = {}) {
    throw BindingsError::simulator_builder(GeneralError{std::move(message), std::move(causes)});
}

// Keeps the error's message as the main text and, when it carries a DynError, appends every
// message after the first as a cause: messages [a, b, c] give causes [b, c].
[[noreturn]] void throw_builder_error(const sim::SimulatorError& error) {
    GeneralError source{error.message(), {}};
    if (const DynError* d = error.dyn_error()) {
        auto messages = d->messages();
        for (std::size_t i = 1; i < messages.size(); ++i) source.causes.push_back(messages[i]);
    }
    throw BindingsError::simulator_builder(source);
}

// Builders raise SimulatorBuilderError, whereas or_raise below raises SimulatorError for queries
// on an existing span.
sim::SimulationTime make_time(std::expected<sim::SimulationTime, sim::SimulatorError> time) {
    if (!time) throw_builder_error(time.error());
    return *std::move(time);
}

// The installed market-data block source, or SimulatorBuilderError.
std::shared_ptr<const sim::BlockSource> block_source() {
    // Fails with SimulatorBuilderError when no block source is installed.
    auto source = sim::installed_block_source();
    if (!source) throw_builder_error(source.error());
    return *source;
}

// Declared ahead so the Python-facing builders can come first and call them.
PySimulationTime make_block_range(std::uint64_t start, std::uint64_t end, bool from_service);
PySimulationTime make_timestamp_range(const instant::Instant& start, const instant::Instant& end, bool from_service);

// The arguments are converted before the traced span opens, so a bad argument raises, named by its
// parameter, without a trace event.
PySimulationTime block_range(nb::handle start_block, nb::handle end_block, nb::handle historical) {
    const auto start = argument("start_block", [&] { return to_u64(start_block); });
    const auto end = argument("end_block", [&] { return to_u64(end_block); });
    const bool from_service = argument("historical", [&] { return to_bool(historical); });
    return traced(kBuilderTarget, "block_range", [&] { return make_block_range(start, end, from_service); });
}

PySimulationTime make_block_range(std::uint64_t start, std::uint64_t end, bool from_service) {
    // Without historical data, the span is made from the block numbers alone and no provider is
    // asked.
    if (!from_service) return PySimulationTime{make_time(sim::SimulationTime::create(start, end)), {}};
    auto source = block_source();
    // The fetch waits on the runtime through its wait hook, which lets other Python threads run;
    // Ctrl-C cancels it with KeyboardInterrupt (nothing is made yet).
    runtime::InterruptibleWaits interruptible;
    // Fails, for example, when the service cannot answer for these blocks; make_time turns that
    // into SimulatorBuilderError.
    auto time = sim::SimulationTime::from_block_range(*source, start, end);
    return PySimulationTime{make_time(std::move(time)), {}};
}

PySimulationTime timestamp_range(nb::handle start_timestamp, nb::handle end_timestamp, nb::handle historical) {
    const auto start = argument("start_timestamp", [&] { return to_instant(start_timestamp); });
    const auto end = argument("end_timestamp", [&] { return to_instant(end_timestamp); });
    const bool from_service = argument("historical", [&] { return to_bool(historical); });
    return traced(kBuilderTarget, "timestamp_range", [&] { return make_timestamp_range(start, end, from_service); });
}

PySimulationTime make_timestamp_range(const instant::Instant& start, const instant::Instant& end, bool from_service) {
    if (!from_service) {
        // Without historical data, a default SimulationBlockProvider maps the two instants to the
        // first and stop blocks.
        return PySimulationTime{
            make_time(sim::SimulationTime::first_and_stop_blocks(start, end, sim::SimulationBlockProvider{})), {}};
    }
    auto source = block_source();
    // The fetch waits on the runtime through its wait hook, which lets other Python threads run;
    // Ctrl-C cancels it with KeyboardInterrupt (nothing is made yet).
    runtime::InterruptibleWaits interruptible;
    // Asks the installed source for the blocks that bound the two instants.
    auto time = sim::SimulationTime::from_timestamp_range(*source, start, end);
    return PySimulationTime{make_time(std::move(time)), {}};
}

// Unwraps a query's result or raises kelvara.SimulatorError with its message.
template <class T>
T or_raise(std::expected<T, sim::SimulatorError> value) {
    if (!value) throw_simulator_error(value.error());
    return *std::move(value);
}

// None for an empty optional, else a Python int; e.g. 7 gives 7.
nb::object optional_int(const std::optional<std::uint64_t>& value) {
    if (!value) return nb::none();
    return nb::int_(*value);
}

// An optional block handed to Python as an int or None, traced in its debug form: Some(3), None.
struct OptionalBlock {
    // The value returned to Python.
    nb::object object;
    // Kept beside the object so the trace shows the engine value without reading the Python
    // object.
    std::optional<std::uint64_t> value;
};

// traced finds this overload for OptionalBlock results, so they log as Some(5) or None rather than
// a repr.
std::string trace_debug(const OptionalBlock& block) {
    return block.value ? fmt::format("Some({})", *block.value) : std::string("None");
}

// Builds both halves from one optional; e.g. 5 gives {int 5, 5}.
OptionalBlock optional_block(const std::optional<std::uint64_t>& value) { return {optional_int(value), value}; }

// SimulationClock.current_block on an instance of the class itself (generators ask for it at every
// block), without the binding library's dispatch; while its calls are traced, the bound function
// makes them.
PyObject* current_block_fast(PyObject* const* args, Py_ssize_t nargs) noexcept {
    // Returning nullptr leaves the call to the bound function, which handles wrong arity and
    // traces the call when TRACE is enabled for the clock.
    if (nargs != 1 || log::enabled(log::Level::Trace, kClockTarget)) return nullptr;
    // Looked up once; the exact type check is enough because the class is final, and inst_ready
    // refuses an instance that is not yet constructed.
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(nb::type<PySimulationClock>().ptr());
    if (Py_TYPE(args[0]) != type || !nb::inst_ready(args[0])) return nullptr;
    PyObject* out = PyLong_FromUnsignedLongLong(nb::inst_ptr<PySimulationClock>(args[0])->current_block);
    // The error is cleared because nullptr already means "not handled here".
    if (!out) PyErr_Clear();  // the bound function makes the call again and reports the error
    return out;
}

}  // namespace

std::uint64_t current_block(const PySimulationClock& clock) {
    // Traced under the clock target as current_block, the same name the Python method uses.
    return traced(kClockTarget, "current_block", [&] { return clock.current_block; });
}

// ---- debug texts ---------------------------------------------------------------------------------

std::string trace_debug(const PySimulationTime& time) {
    // Shows the held span's debug form, or None once a builder has taken it.
    return fmt::format("PySimulationTime {{ internal: {} }}",
                       time.internal ? "Some(" + time.internal->debug() + ")" : std::string("None"));
}

std::string trace_debug(const PySimulationClock& clock) {
    // The lent span is shown only as OwnedRef, so writing a trace never reads through the lending.
    return fmt::format("PySimulationClock {{ current_block: {}, time: OwnedRef }}", clock.current_block);
}

std::string trace_debug(const PyRefSimulationTime&) { return "PyRefSimulationTime { inner: OwnedRef }"; }

// ---- conversions ---------------------------------------------------------------------------------

const sim::SimulationTime& held_time(const PySimulationTime& time) {
    // The span is empty after a simulator builder has taken it.
    if (!time.internal) throw_builder_error("Uninitialized SimulationTime");
    return *time.internal;
}

PySimulationTime& to_simulation_time(nb::handle value) {
    // The type name is the one a wrong-type error message shows.
    return record_of<PySimulationTime>(value, "SimulationTime");
}

PySimulationClock& to_simulation_clock(nb::handle value) {
    return record_of<PySimulationClock>(value, "SimulationClock");
}

instant::Instant to_instant(nb::handle value) {
    const int is = pycode::is_instance(value.ptr(), datetime_class());
    // A negative result means isinstance itself raised; that error is passed on.
    if (is < 0) raise_current();
    if (!is) raise_wrong_type(value, "datetime");
    nb::object tz = nb::steal(pycode::attr(value.ptr(), "tzinfo"));
    if (!tz.is_valid()) raise_current();
    if (tz.is_none()) raise(PyExc_TypeError, "expected a datetime with non-None tzinfo");
    // Equality, not identity: timezone(timedelta(0)) compares equal to timezone.utc and is
    // accepted, while any other offset is rejected.
    const int utc = parked_at_exit([&] { return PyObject_RichCompareBool(tz.ptr(), utc_timezone(), Py_EQ); });
    if (utc < 0) raise_current();
    if (!utc) raise(PyExc_ValueError, "expected datetime.timezone.utc");
    // The difference is a timedelta normalised by Python: days may be negative, seconds lie in
    // 0..86399 and microseconds in 0..999999.
    nb::object delta = nb::steal(parked_at_exit([&] { return PyNumber_Subtract(value.ptr(), unix_epoch()); }));
    if (!delta.is_valid()) raise_current();
    const std::int64_t days = nb::cast<std::int64_t>(nb::getattr(delta, "days"));
    const std::int64_t seconds = nb::cast<std::int64_t>(nb::getattr(delta, "seconds"));
    const std::int64_t micros = nb::cast<std::int64_t>(nb::getattr(delta, "microseconds"));
    // E.g. 1969-12-31T23:59:59.5 UTC gives days -1, seconds 86399, microseconds 500000, so
    // -86400+86399 = -1 second and 500000000 nanoseconds; micros*1000 stays below 10^9 and fits
    // the unsigned field.
    return instant::Instant::from_unix(days * 86400 + seconds, static_cast<std::uint32_t>(micros * 1000));
}

nb::object instant_to_py(const instant::Instant& t) {
    // Sub-microsecond nanoseconds are truncated: 1234567 ns becomes 1234 µs.
    nb::object delta = nb::borrow(g_timedelta.get())(nb::arg("seconds").none() = t.unix_seconds(),
                                                     nb::arg("microseconds").none() = t.subsec_nanos() / 1000);
    // The addition fails with a pending Python error when the result is outside datetime's range,
    // and that error is raised here.
    nb::object out = nb::steal(PyNumber_Add(unix_epoch(), delta.ptr()));
    if (!out.is_valid()) raise_current();
    return out;
}

nb::object delta_to_py(const instant::TimeDelta& d) {
    // Built the same way as instant_to_py, with nanoseconds truncated to microseconds.
    return nb::borrow(g_timedelta.get())(nb::arg("seconds").none() = d.seconds(),
                                         nb::arg("microseconds").none() = d.subsec_nanos() / 1000);
}

void throw_simulator_error(const sim::SimulatorError& error) { throw BindingsError::simulator(error.message()); }

// ---- registration --------------------------------------------------------------------------------

void register_simulation_time(nb::module_& m) {
    auto clock = nb::class_<PySimulationClock>(m, "SimulationClock", kClockDoc, nb::is_final());
    clock.def("elapsed_time", [](PySimulationClock& self) {
        return traced(kClockTarget, "elapsed_time", [&] {
            // Declared outside the block so the lent span's access ends before the delta is
            // converted to Python.
            instant::TimeDelta elapsed;
            {
                // Logs an inner current_time span inside elapsed_time's span.
                log::Span inner(log::Level::Trace, kClockTarget, "current_time");
                auto time = owned_ref_access<sim::SimulationTime>(self.time);
                elapsed = or_raise(sim::SimulationClock(*time, self.current_block).checked_elapsed_time());
            }
            return delta_to_py(elapsed);
        });
    }, nb::sig("def elapsed_time(self) -> datetime.timedelta"));
    clock.def("current_block", [](PySimulationClock& self) { return current_block(self); },
              nb::sig("def current_block(self) -> int"));
    clock.def("previous_observable_block", [](PySimulationClock& self) {
        // Stops at zero: block 0 gives 0 and block 5 gives 4.
        return traced(kClockTarget, "previous_observable_block",
                      [&] { return self.current_block == 0 ? std::uint64_t{0} : self.current_block - 1; });
    }, nb::sig("def previous_observable_block(self) -> int"));
    clock.def("current_time", [](PySimulationClock& self) {
        return traced(kClockTarget, "current_time", [&] {
            instant::Instant now;
            {
                auto time = owned_ref_access<sim::SimulationTime>(self.time);
                // The access is held only while the clock computes; instant_to_py runs after it is
                // released.
                now = or_raise(sim::SimulationClock(*time, self.current_block).checked_current_time());
            }
            return instant_to_py(now);
        });
    }, nb::sig("def current_time(self) -> datetime.datetime"));
    clock.def("simulation_time", [](PySimulationClock& self) {
        // Clones the reference so the new view shares the clock's lent span; the trace name is
        // py_simulation_time.
        return traced(kClockTarget, "py_simulation_time", [&] { return PyRefSimulationTime{self.time.clone(), {}}; });
    }, nb::sig("def simulation_time(self) -> RefSimulationTime"));
    clock.def("__repr__", [](PySimulationClock& self) {
        // Not traced, and it reads only the stored block, never the lent span.
        return fmt::format("SimulationClock {{ current_block: {} }}", self.current_block);
    });
    // Registers text signatures for the methods, and gives current_block the untraced fast path
    // above.
    finish_class(clock, "kelvara", kClockDoc,
                 {{"elapsed_time", "($self)"},
                  {"current_block", "($self)", "", current_block_fast},
                  {"previous_observable_block", "($self)"},
                  {"current_time", "($self)"},
                  {"simulation_time", "($self)"}});

    auto ref = nb::class_<PyRefSimulationTime>(m, "RefSimulationTime", kRefTimeDoc, nb::is_final());
    // Reads the lent span inside the method's span, under a use of the view and a shared access to
    // the span; `convert` turns the engine answer into the Python result once the access is released.
    auto read = [](PyRefSimulationTime& self, std::string_view name, auto&& fn, auto&& convert) {
        return traced(kRefTarget, name, [&] {
            // The use of the view is held across both reading and converting.
            SharedUse use(self.use);
            // Calling the lambda at once limits the access to the span to this read, so convert
            // runs after it is released.
            auto answer = [&] {
                auto time = owned_ref_access<sim::SimulationTime>(self.inner);
                return fn(*time);
            }();
            return convert(answer);
        });
    };
    // Returns the engine value unchanged, leaving nanobind to convert it.
    auto as_is = [](auto value) { return value; };
    ref.def("start_block", [read, as_is](PyRefSimulationTime& self) {
        return read(self, "start_block", [](const sim::SimulationTime& t) { return t.start_block(); }, as_is);
    }, nb::sig("def start_block(self) -> int"));
    ref.def("start_time", [read](PyRefSimulationTime& self) {
        return read(self, "start_time", [](const sim::SimulationTime& t) { return or_raise(t.checked_start_time()); },
                    instant_to_py);
    }, nb::sig("def start_time(self) -> datetime.datetime"));
    ref.def("stop_block", [read](PyRefSimulationTime& self) {
        // The trace used the optional's value; .object is what Python receives.
        return read(self, "stop_block", [](const sim::SimulationTime& t) { return t.stop_block(); }, optional_block).object;
    }, nb::sig("def stop_block(self) -> int | None"));
    ref.def("block_at", [read, as_is](PyRefSimulationTime& self, nb::handle time) {
        // Converted before the span opens, like the builders' arguments.
        const auto t = argument("time", [&] { return to_instant(time); });
        return read(self, "block_at", [&](const sim::SimulationTime& span) { return or_raise(span.block_at(t)); }, as_is);
    }, nb::arg("time").none(), nb::sig("def block_at(self, time: datetime.datetime) -> int"));
    ref.def("block_at_timestamp", [read, as_is](PyRefSimulationTime& self, nb::handle timestamp) {
        const auto seconds = argument("timestamp", [&] { return to_i64(timestamp); });
        return read(self, "block_at_timestamp", [&](const sim::SimulationTime& span) {
            const instant::Instant t = instant::Instant::from_unix(seconds);
            // Seconds that no date can represent are refused as an invalid timestamp before
            // block_at is asked.
            if (!t.within_dates()) throw_simulator_error(sim::SimulatorError::invalid_timestamp(seconds));
            return or_raise(span.block_at(t));
        }, as_is);
    }, nb::arg("timestamp").none(), nb::sig("def block_at_timestamp(self, timestamp: int) -> int"));
    ref.def("first_block", [read](PyRefSimulationTime& self) {
        return read(self, "first_block", [](const sim::SimulationTime& t) { return t.first_block(); }, optional_block)
            .object;
    }, nb::sig("def first_block(self) -> int | None"));
    ref.def("first_time", [read](PyRefSimulationTime& self) {
        return read(self, "first_time", [](const sim::SimulationTime& t) { return t.first_time(); },
                    [](const std::optional<instant::Instant>& first) { return first ? instant_to_py(*first) : nb::none(); });
    }, nb::sig("def first_time(self) -> datetime.datetime | None"));
    ref.def("time_at", [read](PyRefSimulationTime& self, nb::handle block) {
        const auto n = argument("block", [&] { return to_u64(block); });
        return read(self, "time_at", [&](const sim::SimulationTime& t) { return or_raise(t.try_time_at(n)); },
                    instant_to_py);
    }, nb::arg("block").none(), nb::sig("def time_at(self, block: int) -> datetime.datetime"));
    ref.def("timestamp_at", [read, as_is](PyRefSimulationTime& self, nb::handle block) {
        const auto n = argument("block", [&] { return to_u64(block); });
        return read(self, "timestamp_at",
                    [&](const sim::SimulationTime& t) { return or_raise(t.try_time_at(n)).unix_seconds(); }, as_is);
    }, nb::arg("block").none(), nb::sig("def timestamp_at(self, block: int) -> int"));
    ref.def("clock_at", [](PyRefSimulationTime& self, nb::handle block) {
        const auto n = argument("block", [&] { return to_u64(block); });
        return traced(kRefTarget, "clock_at", [&] {
            SharedUse use(self.use);
            // Gives the new clock its own clone of the lent span's reference; the block is stored
            // exactly as given.
            return PySimulationClock{n, self.inner.clone()};
        });
    }, nb::arg("block").none(), nb::sig("def clock_at(self, block: int) -> SimulationClock"));
    ref.def("__repr__", [read, as_is](PyRefSimulationTime& self) {
        // Each field is read through read, so the repr logs separate start_block and stop_block
        // spans.
        const auto start = read(self, "start_block", [](const sim::SimulationTime& t) { return t.start_block(); }, as_is);
        const auto stop = read(self, "stop_block", [](const sim::SimulationTime& t) { return t.stop_block(); }, as_is);
        // The optional stop block is rendered here in debug form, e.g. Some(120) or None.
        return fmt::format("SimulationTime {{ start_block: {}, stop_block: {} }}", start,
                           stop ? fmt::format("Some({})", *stop) : std::string("None"));
    });
    finish_class(ref, "kelvara", kRefTimeDoc,
                 {{"start_block", "($self)"},
                  {"start_time", "($self)"},
                  {"stop_block", "($self)"},
                  {"block_at", "($self, time)"},
                  {"block_at_timestamp", "($self, timestamp)"},
                  {"first_block", "($self)"},
                  {"first_time", "($self)"},
                  {"time_at", "($self, block)"},
                  {"timestamp_at", "($self, block)"},
                  {"clock_at", "($self, block)"}});

    // Holds the span itself rather than a lent reference, so its methods go through held_time.
    auto time = nb::class_<PySimulationTime>(m, "SimulationTime", "", nb::is_final());
    time.def("start_block", [](PySimulationTime& self) {
        return traced(kBuilderTarget, "start_block", [&] {
            // The use is taken before held_time, which raises SimulatorBuilderError if a builder
            // has already taken the span.
            SharedUse use(self.use);
            return held_time(self).start_block();
        });
    }, nb::sig("def start_block(self) -> int"));
    time.def("stop_block", [](PySimulationTime& self) {
        return traced(kBuilderTarget, "stop_block", [&] {
            SharedUse use(self.use);
            return optional_block(held_time(self).stop_block());
        }).object;
    }, nb::sig("def stop_block(self) -> int | None"));
    // Allowing None lets it reach the conversions, which report it under the parameter's name.
    time.def_static("timestamp_range", timestamp_range, nb::arg("start_timestamp").none(), nb::arg("end_timestamp").none(),
                    nb::arg("historical").none(),
                    nb::sig("def timestamp_range(start_timestamp: datetime.datetime, end_timestamp: datetime.datetime, "
                            "historical: bool) -> SimulationTime"));
    time.def_static("block_range", block_range, nb::arg("start_block").none(), nb::arg("end_block").none(), nb::arg("historical").none(),
                    nb::sig("def block_range(start_block: int, end_block: int, historical: bool) -> SimulationTime"));
    // Static builders get signatures without $self.
    finish_class(time, "kelvara", "",
                 {{"start_block", "($self)"},
                  {"stop_block", "($self)"},
                  {"timestamp_range", "(start_timestamp, end_timestamp, historical)"},
                  {"block_range", "(start_block, end_block, historical)"}});
}

}  // namespace kelvara::py
