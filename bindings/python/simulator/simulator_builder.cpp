// SimulatorBuilder: the first road to a simulation. Every call converts its arguments first and
// changes the builder only when it succeeds, so a failed call can be corrected and retried.
#include <fmt/format.h>

#include "bindings/python/error_py.hpp"
#include "bindings/python/execution_cost/execution_cost_py.hpp"
#include "bindings/python/fee/fee_py.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/spot/builders_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/traced.hpp"
#include "bindings/python/utf8_text.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::simulator_builder";
// Names the builder type in the thread-ownership checks: check_owner_thread uses it when a call
// comes from another thread, and released_on_owner_thread uses it in the destructor.
constexpr std::string_view kBuilderPath = "kelvara::simulator_builder::PySimulatorBuilder";
// The docstring opens with the constructor's signature, then "--" and a blank line, the CPython
// convention that lets inspect read a text signature from `__doc__`.
constexpr const char* kDoc = "SimulatorBuilder(simulation_time, builder_shared_state)\n--\n\n";

// Every refusal by the builder itself goes through here, as a simulator_builder error carrying
// only the message; it never returns, so callers need no value after it.
[[noreturn]] void builder_error(std::string message) {
    throw BindingsError::simulator_builder(GeneralError{std::move(message), {}});
}

// The exclusive use of a builder, on the thread that created it only.
struct BuilderUse {
    // check_thread runs in the member initializer, before `use` is built, so a call from a foreign
    // thread fails without ever marking the builder as in use.
    explicit BuilderUse(PySimulatorBuilder& self) : use(check_thread(self).use) {}
    static PySimulatorBuilder& check_thread(PySimulatorBuilder& self) {
        check_owner_thread(self.owner, kBuilderPath);
        return self;
    }
    ExclusiveUse use;
};

// `builder` is emptied by a successful build, so every method called afterwards fails here with
// this message instead of touching a moved-from builder.
sim::SimulatorBuilder& held(PySimulatorBuilder& self) {
    if (!self.builder) builder_error("Builder not properly initialized.");
    return *self.builder;
}

// A NumPy boolean scalar is a bool too; an int is not.
bool to_flag(nb::handle value) {
    // Python's own bool is read by identity against Py_True; an int such as 1 or 0 fails
    // PyBool_Check and falls through to the NumPy test and then the wrong-type error.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    nb::handle type = value.type();
    // Compared as Python texts: a module name may hold characters without a UTF-8 form.
    const auto is = [](const nb::object& text, const char* expected) {
        return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
    };
    // A type without `__module__` or `__name__` yields the empty str default, which matches
    // neither expected name and ends in the wrong-type error rather than an AttributeError.
    const nb::object module = nb::getattr(type, "__module__", nb::str(""));
    const nb::object name = nb::getattr(type, "__name__", nb::str(""));
    if (is(module, "numpy") && (is(name, "bool_") || is(name, "bool"))) {
        // PyObject_IsTrue returns -1 when the object's truth test raised, so that pending Python
        // error is raised instead of a flag.
        const int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) raise_current();
        return truth == 1;
    }
    // Every value that reached here is neither a Python bool nor a NumPy boolean scalar, and is
    // refused as not a "bool".
    raise_wrong_type(value, "bool");
}

// Converts every element before returning, so a failure on any element throws before the caller
// adds anything: add_protocols and add_tx_generators then leave the builder unchanged. Only the
// sequence conversion is reported against `name`; errors from `convert` pass through as thrown.
template <class T, class F>
std::vector<std::unique_ptr<T>> collect(nb::handle sequence, const char* name, F&& convert) {
    nb::object items = argument(name, [&] { return sequence_items(sequence); });
    std::vector<std::unique_ptr<T>> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    out.reserve(static_cast<std::size_t>(n));
    // The items come from sequence_items as a list or tuple, read with the fast accessors, which
    // hand out borrowed references that `convert` must not steal.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

// The Python objects inside the builder, for the cyclic garbage collector.
int builder_traverse(PyObject* self, visitproc visit, void* arg) {
    // The type is visited as well, as CPython expects of a heap type's traverse. An instance whose
    // construction has not finished holds no references yet, so nothing else is visited.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const PySimulatorBuilder& b = *nb::inst_ptr<PySimulatorBuilder>(self);
    // A nonzero result from `visit` must stop the traversal and be returned unchanged, hence each
    // early return.
    if (int r = visit_all(b.keepers, visit, arg)) return r;
    // After a successful build, `builder` is empty and `keepers` has been cleared, so the
    // traversal finds nothing more to visit.
    if (!b.builder) return 0;
    for (const auto& protocol : b.builder->protocols()) {
        if (int r = visit_bound_objects(*protocol, visit, arg)) return r;
    }
    for (const auto& generator : b.builder->generators()) {
        if (int r = visit_bound_objects(*generator, visit, arg)) return r;
    }
    return 0;
}

// The slot list ends with the {0, nullptr} entry CPython requires; the traverse slot lets the
// collector find cycles running through Python protocols and generators.
PyType_Slot g_builder_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(builder_traverse)}, {0, nullptr}};

// A protocol id text: "Invalid protocol id '{text}': {error}" when it is neither an identifier nor
// an address. The refusal's context names the text, so the rule's message is not followed by it again.
types::IdentifierOrAddr parse_protocol_id(const std::string& text) {
    auto id = types::IdentifierOrAddr::from_str(text);
    // The quoted text is already in the message, so the rule's message is taken in the form that
    // leaves out the found value.
    if (!id) builder_error(fmt::format("Invalid protocol id '{}': {}", text, id.error().message_without_found()));
    return *std::move(id);
}

}  // namespace

PySimulatorBuilder::~PySimulatorBuilder() {
    // On the owner thread the normal release has run and nothing more is needed here.
    if (released_on_owner_thread(owner, kBuilderPath)) return;
    // The content stays, never released: only the instance's memory is returned.
    if (builder) static_cast<void>(new sim::SimulatorBuilder(*std::move(builder)));
    // release() gives up each keeper's reference without decrementing it, for the same reason.
    for (nb::object& keeper : keepers) keeper.release();
}

std::string trace_debug(const PySimulatorBuilder& builder) {
    // Only whether a builder is held is traced, so logging reads none of its content and calls no
    // Python code.
    return builder.builder ? "PySimulatorBuilder { builder: true }" : "PySimulatorBuilder { builder: false }";
}

void register_simulator_builder(nb::module_& m) {
    auto cls = nb::class_<PySimulatorBuilder>(m, "SimulatorBuilder", kDoc, nb::is_final(),
                                                    nb::type_slots(g_builder_slots));
    cls.def("__init__", [](PySimulatorBuilder* self, nb::handle simulation_time, nb::handle builder_shared_state) {
        // Both arguments are converted and checked before either is locked, so a wrong type fails
        // with its parameter named and changes nothing.
        PySimulationTime& time = *argument("simulation_time", [&] { return &to_simulation_time(simulation_time); });
        PySharedStateBuilder& shared = *argument("builder_shared_state", [&] {
            return &record_of<PySharedStateBuilder>(builder_shared_state, "SharedStateBuilder");
        });
        ExclusiveUse time_use(time.use);
        ExclusiveUse shared_use(shared.use);
        // The new instance is built in place in `self`, as nanobind's `__init__` requires. If the
        // traced lambda throws, `self` stays unconstructed.
        new (self) PySimulatorBuilder(traced(kTarget, "new", [&] {
            // The time is taken first, and stays taken when the shared-state builder is refused.
            if (!time.internal) builder_error("Uninitialized SimulationTime");
            sim::SimulationTime span = std::move(*time.internal);
            // Resetting after the move marks the time as consumed. A second builder made from the
            // same SimulationTime fails with "Uninitialized SimulationTime".
            time.internal.reset();
            if (!shared.internal) builder_error("Uninitialized or already taken BuilderSharedState");
            sim::SharedStateBuilder state = std::move(*shared.internal);
            // The shared-state builder is consumed the same way, so one SharedStateBuilder can
            // feed only one simulator builder.
            shared.internal.reset();
            return PySimulatorBuilder(sim::SimulatorBuilder(std::move(span), std::move(state)));
        }));
    }, nb::arg("simulation_time").none(), nb::arg("builder_shared_state").none(),
       nb::sig("def __init__(self, simulation_time: SimulationTime, builder_shared_state: SharedStateBuilder) -> None"));

    cls.def("add_actor", [](PySimulatorBuilder& self, nb::handle actor) {
        // The ActorBuilder is copied under shared use, so the Python object keeps its content and
        // can be added to other builders.
        sim::ActorBuilder copy = argument("actor", [&] {
            auto& source = record_of<PyActorBuilder>(actor, "ActorBuilder");
            SharedUse use(source.use);
            return source.inner;
        });
        BuilderUse use(self);
        sim::SimulatorBuilder& builder = held(self);
        // Duplicate names are refused by looking them up in the address book before add_actor
        // runs, so a second actor with the same name leaves the builder unchanged.
        if (builder.shared_state().address_book.actor_address(copy.name)) {
            builder_error(fmt::format("Actor already exists {}", copy.name.view()));
        }
        auto added = builder.add_actor(std::move(copy));
        if (!added) builder_error(added.error().chain());
        // The keeper is stored only after the actor was added. It sits both in `keepers`, which
        // builder_traverse visits, and in the returned handle.
        nb::object keeper = queue_keeper(added->queue());
        self.keepers.push_back(keeper);
        return PyActorHandle{added->get_name(), added->wallet(), added->queue(), std::move(keeper)};
    }, nb::arg("actor").none(), nb::sig("def add_actor(self, actor: ActorBuilder) -> ActorHandle"));

    cls.def("add_protocol", [](PySimulatorBuilder& self, nb::handle protocol) {
        // Unlike set_fee_model, the builder is locked before conversion, because protocol_from_py
        // runs inside the traced span.
        BuilderUse use(self);
        traced(kTarget, "add_protocol", [&] {
            auto converted = protocol_from_py(protocol);
            held(self).add_protocol(std::move(converted));
        });
    }, nb::arg("protocol").none(), nb::sig("def add_protocol(self, protocol: _PyProtocol | _NativeProtocol) -> None"));
    cls.def("add_protocols", [](PySimulatorBuilder& self, nb::handle protocols) {
        BuilderUse use(self);
        traced(kTarget, "add_protocols", [&] {
            // All protocols are converted before the first is added, so one bad element adds none
            // of them.
            auto converted = collect<sim::Protocol>(protocols, "protocols", protocol_from_py);
            sim::SimulatorBuilder& builder = held(self);
            for (auto& p : converted) builder.add_protocol(std::move(p));
        });
    }, nb::arg("protocols").none(), nb::sig("def add_protocols(self, protocols: "
               "collections.abc.Sequence[_PyProtocol | _NativeProtocol]) -> None"));
    cls.def("add_tx_generator", [](PySimulatorBuilder& self, nb::handle tx_gen) {
        BuilderUse use(self);
        traced(kTarget, "add_tx_generator", [&] {
            auto converted = tx_generator_from_py(tx_gen);
            held(self).add_generator(std::move(converted));
        });
    }, nb::arg("tx_gen").none(), nb::sig("def add_tx_generator(self, tx_gen: _PyTxGenerator | _NativeTxGenerator) -> None"));
    cls.def("add_tx_generators", [](PySimulatorBuilder& self, nb::handle tx_gens) {
        BuilderUse use(self);
        traced(kTarget, "add_tx_generators", [&] {
            // All generators are converted before any is added, the same as in add_protocols.
            auto converted = collect<sim::TxGenerator>(tx_gens, "tx_gens", tx_generator_from_py);
            sim::SimulatorBuilder& builder = held(self);
            for (auto& g : converted) builder.add_generator(std::move(g));
        });
    }, nb::arg("tx_gens").none(), nb::sig("def add_tx_generators(self, tx_gens: "
               "collections.abc.Sequence[_PyTxGenerator | _NativeTxGenerator]) -> None"));

    cls.def("set_fee_model", [](PySimulatorBuilder& self, nb::handle protocol_id, nb::handle model) {
        // Both arguments are converted before the builder is locked. The id text is only parsed
        // inside the trace, so a malformed id is reported as a builder error, not an argument
        // error.
        const std::string id_text = argument("protocol_id", [&] { return to_text(protocol_id); });
        auto copy = argument("model", [&] { return fee_model_from_py(model); });
        BuilderUse use(self);
        traced(kTarget, "set_fee_model", [&] {
            auto id = parse_protocol_id(id_text);
            held(self).set_fee_model(std::move(id), std::move(copy));
        });
    }, nb::arg("protocol_id").none(), nb::arg("model").none(),
       nb::sig("def set_fee_model(self, protocol_id: str, model: kelvara.fee.FeeModel) -> None"));
    cls.def("set_execution_cost", [](PySimulatorBuilder& self, nb::handle protocol_id, nb::handle model) {
        const std::string id_text = argument("protocol_id", [&] { return to_text(protocol_id); });
        auto copy = argument("model", [&] { return execution_cost_model_from_py(model); });
        BuilderUse use(self);
        traced(kTarget, "set_execution_cost", [&] {
            auto id = parse_protocol_id(id_text);
            held(self).set_execution_cost(std::move(id), std::move(copy));
        });
    }, nb::arg("protocol_id").none(), nb::arg("model").none(),
       nb::sig("def set_execution_cost(self, protocol_id: str, model: kelvara.execution_cost.ExecutionCostModel) -> None"));
    cls.def("add_protocol_with_cost_model", [](PySimulatorBuilder& self, nb::handle protocol, nb::handle model) {
        // The model first: an unsuitable one fails before the protocol's `id` is called.
        auto copy = argument("model", [&] { return execution_cost_model_from_py(model); });
        BuilderUse use(self);
        traced(kTarget, "add_protocol_with_cost_model", [&] {
            auto converted = protocol_from_py(protocol);
            held(self).add_protocol_with_cost_model(std::move(converted), std::move(copy));
        });
    }, nb::arg("protocol").none(), nb::arg("model").none(),
       nb::sig("def add_protocol_with_cost_model(self, protocol: _PyProtocol | _NativeProtocol, "
               "model: kelvara.execution_cost.ExecutionCostModel) -> None"));

    cls.def("with_rng_seed", [](PySimulatorBuilder& self, nb::handle seed) {
        // argument_in_range refuses a negative seed or one wider than 64 bits before the builder
        // is touched.
        const std::uint64_t value = argument_in_range("seed", [&] { return to_u64(seed); });
        BuilderUse use(self);
        traced(kTarget, "with_rng_seed", [&] { held(self).with_rng_seed(value); });
    }, nb::arg("seed").none(), nb::sig("def with_rng_seed(self, seed: int) -> None"));
    cls.def("set_observe_all_interval", [](PySimulatorBuilder& self, nb::handle interval) {
        // The interval passes the same unsigned 64-bit range check before the builder is touched.
        const std::uint64_t value = argument_in_range("interval", [&] { return to_u64(interval); });
        BuilderUse use(self);
        traced(kTarget, "set_observe_all_interval", [&] { held(self).set_observe_all_interval(value); });
    }, nb::arg("interval").none(), nb::sig("def set_observe_all_interval(self, interval: int) -> None"));
    cls.def("set_collect_all_observables", [](PySimulatorBuilder& self, nb::handle collect) {
        // to_flag refuses an int, so `1` fails while True or numpy.bool_(True) passes.
        const bool value = argument("collect", [&] { return to_flag(collect); });
        BuilderUse use(self);
        traced(kTarget, "set_collect_all_observables", [&] { held(self).set_collect_all_observables(value); });
    }, nb::arg("collect").none(), nb::sig("def set_collect_all_observables(self, collect: bool) -> None"));

    cls.def("build", [](PySimulatorBuilder& self) {
        BuilderUse use(self);
        sim::Simulator built = traced(kTarget, "build", [&] {
            // Built from a copy: a refused build leaves the builder as it was, to be corrected.
            auto result = held(self).clone().build();
            if (!result) throw BindingsError::simulator_build(general_error(result.error()));
            return *std::move(result);
        });
        // An interrupt raised by Python code the build called, then passed over, still stops it.
        if (restore_interrupt()) throw nb::python_error();
        // Only a build that was neither refused nor interrupted empties the builder, after which
        // every other method fails in held.
        self.builder.reset();
        self.keepers.clear();
        return PySimulator(std::move(built));
    }, nb::sig("def build(self) -> Simulator"));

    // Entries with a third element get that text as their docstring; the others get only a text
    // signature.
    finish_class(cls, "kelvara", kDoc,
                 {{"__init__", "($self, /, simulation_time, builder_shared_state)"},
                  {"add_actor", "($self, actor)"},
                  {"build", "($self)", "Build the simulator"},
                  {"add_protocol", "($self, protocol)", "Add one protocol"},
                  {"add_protocols", "($self, protocols)", "Add many protocols"},
                  {"add_tx_generator", "($self, tx_gen)", "Add one transaction generator"},
                  {"add_tx_generators", "($self, tx_gens)", "Add many transaction generators"},
                  {"set_observe_all_interval", "($self, interval)", "Set the observe all interval"},
                  {"set_collect_all_observables", "($self, collect)", "Set whether to collect all observables"},
                  {"add_protocol_with_cost_model", "($self, protocol, model)",
                   "Add a protocol together with an execution cost model.\n\nEquivalent to calling `add_protocol` "
                   "followed by `set_execution_cost`."},
                  {"set_execution_cost", "($self, protocol_id, model)",
                   "Attach an execution cost model to an already-registered protocol.\n\n`protocol_id` is the string "
                   "identifier used when the protocol was registered."},
                  {"set_fee_model", "($self, protocol_id, model)",
                   "Attach a fee model to an already-registered protocol.\n\nFees are deducted from the actor's wallet "
                   "after each transaction\nthat succeeds; a failed transaction pays nothing. A fee is charged in "
                   "whole raw units\nof its token, rounded up (a fee of 0.1234567 USDC, 6 decimals, withdraws "
                   "123457 raw\nunits): the payer never pays less than the model's fee, and a wallet never "
                   "holds\na fraction of a raw unit. A fee the wallet cannot pay is skipped (a WARN event)."},
                  {"with_rng_seed", "($self, seed)",
                   "Fix the RNG seed used for stochastic execution cost models.\n\nCalling this with the same seed "
                   "guarantees the same sequence of noise samples\nacross runs"}});
}

}  // namespace kelvara::py
