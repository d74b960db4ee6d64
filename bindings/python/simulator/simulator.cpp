// Simulator: drives a built simulation from Python (iteration, runs, protocol lookup), and
// SingleStepObservables, one observation as Python reads it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/error_py.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/simulator/held_sigint.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/traced.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::simulator";
constexpr const char* kObservablesDoc = "mirror of [`simulator::SingleStepObservables`]";

struct PySingleStepObservables {
    std::uint64_t block = 0;
    instant::Instant time;
    // metric text and value (NaN: no value), in the observation's order
    std::vector<std::pair<std::string, decimal::Decimal>> observables;
};

nb::object optional_decimal(const decimal::Decimal& d) {
    if (d.is_nan()) return nb::none();
    return decimal_to_py(d);
}

std::string metric_text(const sim::Simulator& s, const fields::SimulationField& field) {
    auto text = s.shared_state.registry.registry.field_to_string(field);
    if (!text) throw BindingsError::simulator(text.error().message());
    return *std::move(text);
}

// Whether a step of `simulator` calls Python code: one of its protocols or generators is bound here.
bool calls_python(const sim::Simulator& simulator) {
    for (const auto& [id, protocol] : simulator.shared_state.protocols) {
        if (protocol->as<ProtocolBinding>()) return true;
    }
    for (const auto& generator : simulator.generators) {
        if (generator->as<TxGeneratorBinding>()) return true;
    }
    return false;
}

BindingsError step_error(const DynError& e) { return BindingsError::simulator("Generic error: " + e.chain()); }

// Lets a user stop a run: at block boundaries, Python's signal handlers run (Ctrl-C raises
// KeyboardInterrupt there), and an interrupt raised by Python code the engine called during the
// last block (error_py.hpp) ends the step too. The step then stands before a block that has not
// begun: the simulator can go on or be saved; the observation of a block that was completed all
// the same (the interrupt came from code whose failure the block passes over) is kept for the
// next call (checked_step). A Ctrl-C that comes while the block runs Python code
// (a generator's `next`) is held for the boundary (HeldSigint): raised inside that code, it would
// end the block half done, and the block would be taken up again (a second `next` for it).
//
// Signals are looked at every `stride_` blocks: the stride doubles (up to kMaxStride) while that
// many blocks take less than kCheckEvery and falls back to one block when they take longer, so
// that cheap blocks pay a clock read and a signal check once in many blocks (both cost more than
// such a block's bookkeeping), and slow blocks are checked one by one.
class InterruptCheck final : public sim::BlockBoundaryCheck {
public:
    // `python_in_blocks`: whether the blocks call Python code, which a Ctrl-C is then held from.
    explicit InterruptCheck(bool python_in_blocks) : held_(python_in_blocks) {}

    bool stop_here() override {
        if (interrupt_kept()) return true;
        if (held_.deliver_held() && PyErr_CheckSignals() != 0) {
            signalled_ = true;
            return true;
        }
        if (++blocks_ < stride_) return false;
        blocks_ = 0;
        const auto now = std::chrono::steady_clock::now();
        stride_ = now - last_check_ < kCheckEvery ? std::min(stride_ * 2, kMaxStride) : 1;
        last_check_ = now;
        if (PyErr_CheckSignals() == 0) return false;
        signalled_ = true;  // the handler's exception is set
        return true;
    }

    // Whether the step was stopped, or an interrupt was kept during it.
    bool interrupted() const { return signalled_ || interrupt_kept(); }

    // Raises what stopped the step, or the interrupt kept during it (one of them is there).
    [[noreturn]] void raise_interrupt() {
        yield_held();
        if (!restore_interrupt()) signalled_ = false;
        throw nb::python_error();
    }

    // When an interrupt was kept during the step, the call raises it: a Ctrl-C held meanwhile is
    // taken by it, so that the call raises that one interrupt and nothing after it.
    void yield_held() {
        if (interrupt_kept()) held_.yield_to_interrupt();
    }

    // The step is over: ends the hold and runs Python's signal handlers, for a Ctrl-C that came
    // after the step's last boundary. Whether one raised (its exception is set).
    bool signalled_at_end() {
        held_.end();
        return PyErr_CheckSignals() != 0;
    }

private:
    static constexpr auto kCheckEvery = std::chrono::milliseconds(1);
    static constexpr std::uint32_t kMaxStride = 64;
    std::uint32_t stride_ = 1;  // the first block checks at once
    std::uint32_t blocks_ = 0;
    std::chrono::steady_clock::time_point last_check_{};
    bool signalled_ = false;
    HeldSigint held_;
};

// One step under the interrupt check: its observation, or none at the end of the run. An
// interrupt kept during a step that still observed its block (raised by a protocol's `execute_tx`:
// its transaction was undone and the block went on) is raised in place of the observation, which
// is kept, as after a Ctrl-C at the end of `__next__`: the block is over and is not run again.
std::optional<sim::SingleStepObservables> checked_step(PySimulator& self, InterruptCheck& check,
                                                       BindingsError (*on_error)(const DynError&)) {
    auto step = self.inner.step(&check);
    if (!step) {
        check.yield_held();
        throw on_error(step.error());  // a kept interrupt is raised in its place
    }
    if (check.interrupted()) [[unlikely]] {
        if (*step) self.pending = std::move(*step);
        check.raise_interrupt();
    }
    return std::move(*step);
}

BindingsError run_error(const DynError& e) { return BindingsError::simulator_run(general_error(e)); }

// The Python object of an observation of `simulator`.
nb::object observation_object(const PySimulator& simulator, const sim::SingleStepObservables& observed) {
    PySingleStepObservables out{observed.block, observed.time, {}};
    out.observables.reserve(observed.observables.size());
    for (const auto& [field, value] : observed.observables) {
        out.observables.emplace_back(metric_text(simulator.inner, field), value);
    }
    return nb::cast(std::move(out));
}

// Steps until the end, dropping the observations (their arrays go back to the thread for the next).
void run_all(PySimulator& self) {
    ExclusiveUse use(self.use);
    self.pending.reset();
    InterruptCheck check(calls_python(self.inner));
    while (auto step = checked_step(self, check, step_error)) step->observables.recycle();
}

// The Python objects inside the simulator, for the cyclic garbage collector.
int simulator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const PySimulator& s = *nb::inst_ptr<PySimulator>(self);
    if (int r = visit_all(s.keepers, visit, arg)) return r;
    for (const sim::TxRequest& request : s.inner.mem_pool.tx) {
        if (int r = visit_payload(request, visit, arg)) return r;
    }
    for (const auto& [id, protocol] : s.inner.shared_state.protocols) {
        if (int r = visit_bound_objects(*protocol, visit, arg)) return r;
    }
    for (const auto& generator : s.inner.generators) {
        if (int r = visit_bound_objects(*generator, visit, arg)) return r;
    }
    return 0;
}

PyType_Slot g_simulator_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(simulator_traverse)}, {0, nullptr}};

// The protocol object get_py_protocol returns, or None; traced as "Some(Py(0x…))" or "None", so that
// logging runs none of its code.
struct FoundProtocol {
    nb::object object;
};

std::string trace_debug(const FoundProtocol& found) {
    return found.object.is_none() ? std::string("None") : "Some(" + py_debug(found.object) + ")";
}

}  // namespace

PySimulator& to_simulator(nb::handle value) {
    return record_of<PySimulator>(value, "Simulator");
}

std::string trace_debug(const PySimulator& simulator) { return "PySimulator { inner: " + simulator.inner.debug() + " }"; }

void register_simulator(nb::module_& m) {
    auto obs = nb::class_<PySingleStepObservables>(m, "SingleStepObservables", kObservablesDoc, nb::is_final());
    obs.def_prop_ro("block", [](PySingleStepObservables& self) { return self.block; },
                    nb::for_getter(nb::sig("def block(self) -> int")));
    obs.def_prop_ro("time", [](PySingleStepObservables& self) { return instant_to_py(self.time); },
                    nb::for_getter(nb::sig("def time(self) -> datetime.datetime")));
    obs.def_prop_ro("observables", [](PySingleStepObservables& self) {
        nb::dict out;
        for (const auto& [name, value] : self.observables) out[text_to_py(name)] = optional_decimal(value);
        return out;
    }, nb::for_getter(nb::sig("def observables(self) -> dict[str, decimal.Decimal | None]")));
    obs.def("__repr__", [](PySingleStepObservables& self) {
        std::string entries;
        for (const auto& [name, value] : self.observables) {
            if (!entries.empty()) entries += ", ";
            entries += fmt::format("'{}': {}", name, value.is_nan() ? std::string("None") : value.to_string());
        }
        return fmt::format("SingleStepObservables(block={}, time={}, observables={{{}}})", self.block,
                           self.time.rfc3339(), entries);
    });
    finish_class(obs, "kelvara", kObservablesDoc, {});

    auto cls = nb::class_<PySimulator>(m, "Simulator", "", nb::is_final(), nb::type_slots(g_simulator_slots));
    cls.def("__iter__", [](nb::handle self) {
        SharedUse use(self_record<PySimulator>(self).use);
        return nb::borrow(self);
    }, nb::sig("def __iter__(self) -> Simulator"));
    cls.def("__next__", [](PySimulator& self) {
        ExclusiveUse use(self.use);
        if (self.pending) {
            sim::SingleStepObservables observed = *std::exchange(self.pending, std::nullopt);
            nb::object result = observation_object(self, observed);
            observed.observables.recycle();
            return result;
        }
        InterruptCheck check(calls_python(self.inner));
        std::optional<sim::SingleStepObservables> observed = checked_step(self, check, step_error);
        if (!observed) {
            if (check.signalled_at_end()) throw nb::python_error();  // the end stays: it comes again
            throw nb::stop_iteration();
        }
        nb::object result = observation_object(self, *observed);
        if (check.signalled_at_end()) {
            // Raised at once, in place of the result: the next call hands the observation over.
            self.pending = std::move(observed);
            throw nb::python_error();
        }
        observed->observables.recycle();
        return result;
    }, nb::sig("def __next__(self) -> SingleStepObservables"));
    cls.def("run", [](PySimulator& self) { traced(kTarget, "run", [&] { run_all(self); }); },
            nb::sig("def run(self) -> None"));
    cls.def("run_with_gil", [](PySimulator& self) {
        traced(kTarget, "run_with_gil", [&] { traced(kTarget, "run", [&] { run_all(self); }); });
    }, nb::sig("def run_with_gil(self) -> None"));
    cls.def("run_to_dict", [](PySimulator& self) {
        ExclusiveUse use(self.use);
        // Samples in native form for the whole run (each with the position of its observation);
        // Python objects are made once at the end.
        struct Sample {
            std::uint32_t observation;
            decimal::Decimal value;
        };
        std::vector<std::pair<fields::SimulationField, std::vector<Sample>>> series;
        std::vector<std::uint64_t> blocks;  // per observation
        DetHashMap<fields::SimulationField, std::size_t> index;
        // The series of each position of the observations' plan: observations usually share one
        // plan, so names are looked up only when it changes.
        std::shared_ptr<const sim::ObservationPlan> plan;
        std::vector<std::size_t> series_of;
        InterruptCheck check(calls_python(self.inner));
        // The observation an interrupted call kept comes first; it is dropped with the others when
        // this call fails.
        std::optional<sim::SingleStepObservables> pending = std::exchange(self.pending, std::nullopt);
        for (;;) {
            auto step = pending ? std::exchange(pending, std::nullopt) : checked_step(self, check, run_error);
            if (!step) break;
            const sim::SingleStepObservables& observed = *step;
            const auto observation = static_cast<std::uint32_t>(blocks.size());
            blocks.push_back(observed.block);
            if (observed.observables.empty()) continue;
            if (observed.observables.plan() != plan) {
                plan = observed.observables.plan();
                series_of.clear();
                for (const fields::SimulationField& field : plan->names()) {
                    auto [it, added] = index.try_emplace(field, series.size());
                    if (added) series.emplace_back(field, std::vector<Sample>{});
                    series_of.push_back(it->second);
                }
            }
            const std::span<const decimal::Decimal> values = observed.observables.values();
            for (std::size_t i = 0; i < values.size(); ++i) {
                series[series_of[i]].second.push_back(Sample{observation, values[i]});
            }
            step->observables.recycle();
        }
        const sim::SimulationTime& time = self.inner.time;
        // The result is lists of numbers in dicts, which make no cycle: the cyclic collector is
        // held off while they are made, as each of its passes would walk every list made so far
        // (a cost that grows with the run's length, not with its values).
        GcPause pause;
        // One time stamp object per observation, made when first needed (in the order the samples
        // are read, so that a block without a time fails at the same sample as ever).
        std::vector<nb::object> stamp_of(blocks.size());
        nb::dict out;
        for (const auto& [field, samples] : series) {
            auto name = self.inner.shared_state.registry.registry.field_to_string(field);
            if (!name) throw BindingsError::simulator_run(GeneralError{name.error().message(), {}});
            nb::list stamps = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(samples.size())));
            nb::list values = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(samples.size())));
            if (!stamps.is_valid() || !values.is_valid()) throw nb::python_error();
            const decimal::Decimal* last = nullptr;  // a value equal in every bit to the one before shares its float
            nb::object last_float;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const Sample& sample = samples[i];
                nb::object& stamp = stamp_of[sample.observation];
                if (!stamp.is_valid()) {
                    // A sample is never dropped: a block without a time fails the call.
                    auto at = time.try_time_at(blocks[sample.observation]);
                    if (!at) throw BindingsError::simulator_run(GeneralError{at.error().message(), {}});
                    stamp = nb::int_(at->unix_seconds());
                }
                if (!last || !identical(*last, sample.value)) last_float = nb::float_(sample.value.to_f64());
                last = &sample.value;
                PyList_SET_ITEM(stamps.ptr(), static_cast<Py_ssize_t>(i), stamp.inc_ref().ptr());
                PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), last_float.inc_ref().ptr());
            }
            nb::dict entry;
            entry["block_timestamps"] = stamps;
            entry["values"] = values;
            out[text_to_py(*name)] = entry;
        }
        return out;
    }, nb::sig("def run_to_dict(self) -> dict[str, _Series]"));
    cls.def("list_protocols", [](PySimulator& self) {
        const std::vector<std::string> ids = traced(kTarget, "list_protocols", [&] {
            SharedUse use(self.use);
            std::vector<std::string> out;
            // In id order, whatever order the hashed map iterates in.
            for (const auto* entry : entries_in_key_order(self.inner.shared_state.protocols,
                                                          [](const auto& id) { return id.view(); })) {
                out.push_back(entry->first.str());
            }
            return out;
        });
        nb::list out;
        for (const std::string& id : ids) out.append(text_to_py(id));
        return out;
    }, nb::sig("def list_protocols(self) -> list[str]"));
    cls.def("get_py_protocol", [](PySimulator& self, nb::handle id) {
        const std::string text = argument("id", [&] { return to_text(id); });
        return traced(kTarget, "get_py_protocol", [&]() -> FoundProtocol {
            SharedUse use(self.use);
            auto parsed = types::IdentifierOrAddr::from_str(text);
            if (!parsed) throw BindingsError::parse(parsed.error().message());
            const auto& protocols = self.inner.shared_state.protocols;
            auto it = protocols.find(*parsed);
            if (it == protocols.end()) return {nb::none()};
            const auto* binding = it->second->as<ProtocolBinding>();
            if (!binding) throw BindingsError::downcast_protocol();
            return {binding->py_object()};
        }).object;
    }, nb::arg("id").none(), nb::sig("def get_py_protocol(self, id: str) -> object | None"));
    cls.def("collect_observables", [](PySimulator& self, nb::handle metrics, nb::handle block) {
        SharedUse use(self.use);
        argument("_metrics", [&] {
            nb::object items = sequence_items(metrics);
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
                record_of<PyMetricName>(item, "MetricName");
            }
            return 0;
        });
        (void)argument_in_range("_block", [&] { return to_u64(block); });
        log::Span span(log::Level::Trace, kTarget, "collect_observables");
        raise(PyExc_NotImplementedError, "not implemented");
    }, nb::arg("_metrics").none(), nb::arg("_block").none(),
       nb::sig("def collect_observables(self, _metrics: collections.abc.Sequence[MetricName], _block: int) -> None"));
    cls.def("to_json", [](PySimulator& self) {
        SharedUse use(self.use);
        return traced(kTarget, "to_json", [&] {
            auto text = self.inner.to_json();
            if (!text) throw BindingsError::json(text.error().chain());
            return *std::move(text);
        });
    }, nb::sig("def to_json(self) -> str"));
    cls.def_static("from_json", [](nb::handle json) {
        const std::string text = argument("json", [&] { return to_text(json); });
        return traced(kTarget, "from_json", [&] {
            auto read = sim::Simulator::from_json(text);
            if (!read) throw BindingsError::json(read.error().message());
            return PySimulator(*std::move(read));
        });
    }, nb::arg("json").none(), nb::sig("def from_json(json: str) -> Simulator"));
    cls.def("__deepcopy__", [](PySimulator& self, nb::handle memo) {
        argument("_memo", [&] {
            if (!PyDict_Check(memo.ptr())) raise_wrong_type(memo, "dict");
            return 0;
        });
        SharedUse use(self.use);
        DeepCopyScope scope(memo);
        PySimulator copy(self.inner.copy());
        copy.pending = self.pending;
        return copy;
    }, nb::arg("_memo").none(), nb::sig("def __deepcopy__(self, _memo: dict[int, object]) -> Simulator"));

    // `from_json`, like `to_json` and `__deepcopy__`, has no doc: docs/python-guide.md says that
    // reading a snapshot runs the code it names.
    finish_class(cls, "kelvara", "",
                 {{"run", "($self)", "Will run all events of the simulation"},
                  {"run_with_gil", "($self)", "Will run all events of the simulation"},
                  {"get_py_protocol", "($self, id)"},
                  {"__deepcopy__", "($self, _memo)"},
                  {"collect_observables", "($self, _metrics, _block)"},
                  {"list_protocols", "($self)"},
                  {"to_json", "($self)"},
                  {"run_to_dict", "($self)"},
                  {"from_json", "(json)"}});
}

}  // namespace kelvara::py
