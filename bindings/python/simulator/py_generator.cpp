/*
 * Adapts a bound Python object into the engine's transaction generator and observable consumer,
 * passing each engine call to the object and converting in both directions. `next` and `consume`
 * both expect a 2-tuple of (items, next block or None), which pair_item and to_next_block check
 * and decode. Every failure, whether raised by Python or by conversion, becomes a SimulatorError
 * or DynError carrying its message, and each operation is traced under one log target.
 * consume_into keeps the fields named at the previous call in `last_consumed_`, so an unchanged
 * answer leaves the caller's set untouched. tx_generator_from_py creates the binding and probes
 * which optional method groups the object has.
 */
#include "bindings/python/simulator/py_generator.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/persistence/pickle_form.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "support/debug_join.hpp"
#include "support/log.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/utf8_text.hpp"

namespace kelvara::py {

namespace {

// Log target for every CallTrace in this file; id() checks it before it builds a trace.
constexpr std::string_view kTarget = "kelvara::object_binding::tx_generator_binding";

// A pair (first, next block) returned by `next` or `consume`; Python errors are raised.
nb::object pair_item(nb::handle result, Py_ssize_t i) {
    // The type is checked before PyTuple_GET_SIZE, which is an unchecked macro, so a two-element
    // list is refused with a wrong-type error rather than misread.
    if (!PyTuple_Check(result.ptr())) raise_wrong_type(result, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(result.ptr());
    // Each call checks the length again, so reading index 0 and then index 1 both verify it; a
    // 3-tuple fails with "expected tuple of length 2, but got tuple of length 3".
    if (n != 2) raise(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", n));
    // PyTuple_GET_ITEM yields a borrowed reference; nb::borrow adds a reference, so the item stays
    // alive on its own.
    return nb::borrow(PyTuple_GET_ITEM(result.ptr(), i));
}

sim::NextBlock to_next_block(nb::handle value) {
    // None maps to `never`; any other value is read by to_u64 as a block number.
    if (value.is_none()) return sim::NextBlock::never();
    return sim::NextBlock::block(to_u64(value));
}

// Runs `body` (with the GIL held); a BindingsError or a Python error becomes the DynError of its
// message, traced as "Err(…)".
template <class T, class Body>
std::expected<T, DynError> dyn_errors(const CallTrace& trace, Body&& body) {
    // `if constexpr` lets one wrapper serve both initialize (void result) and consume (valued
    // result).
    try {
        if constexpr (std::is_void_v<T>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const BindingsError& e) {
        trace.returns([&] { return fmt::format("Err({})", e.message()); });
        return std::unexpected(DynError(e.message()));
    } catch (nb::python_error& e) {
        // binding_error turns the Python exception into a BindingsError, so both branches trace
        // and return the same kind of message.
        auto error = binding_error(e);
        trace.returns([&] { return fmt::format("Err({})", error.message()); });
        return std::unexpected(DynError(error.message()));
    }
}

// "{field, …}" of the metrics a consumer wants.
std::string fields_debug(const sim::FieldSet& set) {
    // The doubled braces are literal braces around the fields' debug texts, joined by debug_join.
    return fmt::format("{{{}}}", debug_join(set, [](const fields::SimulationField& field) { return field.debug(); }));
}

}  // namespace

std::string TxGeneratorBinding::debug_text() const {
    return fmt::format(
        "TxGeneratorBinding {{ inner: AnyPyClass {{ object: {} }}, id: {}, is_observable: {}, is_observable_consumer: {} }}",
        py_debug(py_object()), id_.debug(), is_observable_, is_observable_consumer_);
}

record::Value TxGeneratorBinding::to_value() const {
    record::Value out = record::Value::map();
    out.insert("inner", pickle_to_value(py_object()));
    out.insert("id", record::Value::string(id_.str()));
    out.insert("is_observable", record::Value::boolean(is_observable_));
    out.insert("is_observable_consumer", record::Value::boolean(is_observable_consumer_));
    return out;
}

// The groups are checked in order (required, observable, consumer) and the first failure is
// returned, so an object lacking both `next` and `consume` reports only the required method.
std::optional<BindingsError> TxGeneratorBinding::methods_error(nb::handle object, bool is_observable,
                                                               bool is_observable_consumer) {
    if (auto failed = check_callable_attrs(object, kGeneratorRequired)) return failed;
    if (is_observable) {
        if (auto failed = check_callable_attrs(object, kObservableMethods)) return failed;
    }
    if (is_observable_consumer) return check_callable_attrs(object, kConsumerMethods);
    return std::nullopt;
}

// deep_copy runs Python code, so the GIL is taken first. The copy is checked again because a deep
// copy need not keep the callable methods the copied flags promise.
std::unique_ptr<sim::TxGenerator> TxGeneratorBinding::clone_independent() const {
    GilAcquire gil;
    nb::object copy = deep_copy(py_object());
    if (auto failed = methods_error(copy, is_observable_, is_observable_consumer_)) {
        throw refused_copy(*failed, fmt::format("generator `{}`", id_.view()));
    }
    return std::make_unique<TxGeneratorBinding>(std::move(copy), id_, is_observable_, is_observable_consumer_);
}

const SharedText& TxGeneratorBinding::id() const {
    // The trace is built only when trace logging is on for this target; the stored id is returned
    // either way, with no Python call.
    if (log::enabled(log::Level::Trace, kTarget)) [[unlikely]] {
        CallTrace trace(kTarget, "id");
        trace.returns([&] { return id_.debug(); });
    }
    return id_.text();
}

std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> TxGeneratorBinding::next(
    sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest>,
    const sim::ObserverOutputs& observed) {
    CallTrace trace(kTarget, "next");
    GilAcquire gil;
    try {
        // Python-side requests are collected here and converted to engine requests only after the
        // lending scope below has closed.
        std::vector<ReadTxRequest> read;
        sim::NextBlock next_block = sim::NextBlock::never();
        {
            // The three objects are reused from the previous call when it kept none of them.
            CallLendings lendings;
            // The clock, mutable state view and metrics view are lent only for this call; the
            // inner block ends `lendings` before conversion starts.
            auto py_clock = lent_clock<PySimulationClock>(lendings, clock);
            auto py_state = lent_view_mut<PyMutSharedState>(lendings, state);
            auto py_metrics = lent_view<PyMetrics>(lendings, observed);
            // `pending` is not forwarded. A null result means Python raised, and take_stack_error
            // turns that pending exception into a thrown error.
            PyObject* result = call_method(py_object(), Method::Next, {py_clock.ptr(), py_state.ptr(), py_metrics.ptr()});
            if (!result) throw take_stack_error();
            // The result is stolen so its reference is released on every exit, including the
            // throws below.
            nb::object owned = nb::steal(result);
            try {
                // The PySequence_Fast_* macros below require the fast sequence that sequence_items
                // returns for the first tuple element.
                nb::object items = sequence_items(pair_item(owned, 0));
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
                read.reserve(static_cast<std::size_t>(n));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    read.push_back(read_tx_request(PySequence_Fast_GET_ITEM(items.ptr(), i)));
                }
                // The next block is read only after all requests, so a bad request fails before
                // the block value is examined.
                next_block = to_next_block(pair_item(owned, 1));
            } catch (nb::python_error& e) {
                // Python errors raised while parsing are rethrown as BindingsError while the
                // result and lent objects are still in scope.
                throw binding_error(e);
            }
        }
        sim::WithNextBlock<std::vector<sim::TxRequest>> out{{}, next_block};
        out.now.reserve(read.size());
        // Requests read from Python become engine TxRequests in their original order.
        for (const auto& r : read) out.now.push_back(tx_request_into_engine(r.get()));
        trace.returns([&] {
            const auto request_debug = [](const sim::TxRequest& r) { return r.debug_text(); };
            return fmt::format("Ok({})",
                               with_next_block_debug(fmt::format("[{}]", debug_join(out.now, request_debug)), next_block));
        });
        return out;
    } catch (const BindingsError& e) {
        // Failures of either kind become a generic SimulatorError carrying the message, traced as
        // "Err(…)".
        auto error = sim::SimulatorError::generic(DynError(e.message()));
        trace.returns([&] { return "Err(" + error.debug() + ")"; });
        return std::unexpected(std::move(error));
    } catch (nb::python_error& e) {
        auto error = sim::SimulatorError::generic(DynError(binding_error(e).message()));
        trace.returns([&] { return "Err(" + error.debug() + ")"; });
        return std::unexpected(std::move(error));
    }
}

// The start instant is not passed to Python; only the registry is.
std::expected<void, DynError> TxGeneratorBinding::initialize(const fields::MetricRegistry& registry,
                                                             const instant::Instant&) {
    CallTrace trace(kTarget, "initialize");
    GilAcquire gil;
    return dyn_errors<void>(trace, [&] {
        CallLendings lendings;
        // A new PyMetricRegistry is built each call over a handle lent for the call; consume
        // instead refills a spare one.
        nb::object py_registry =
            make_instance(PyMetricRegistry{RegistryRef{RegistryRef::Kind::Registry, lendings.lend(registry)}, {}});
        PyObject* result = call_method(py_object(), Method::Initialize, {py_registry.ptr()});
        if (!result) throw take_stack_error();
        // Any return value of `initialize` is dropped at once.
        Py_DECREF(result);
        trace.returns([] { return "Ok(())"; });
    });
}

template <class Take>
sim::NextBlock TxGeneratorBinding::call_consume(const fields::MetricRegistry& registry, sim::SimulationClock clock,
                                                Take&& take) const {
    // Both objects are reused from the previous call when it kept neither.
    CallLendings lendings;
    // CallObject gets a refill callback for a spare wrapper and a factory for a new one. The
    // refill resets the kind, re-lends the handle and clears `use`, so a reused wrapper looks like
    // a new one.
    CallObject<PyMetricRegistry> py_registry(
        [&](PyMetricRegistry& spare) {
            spare.inner.kind = RegistryRef::Kind::Registry;
            lendings.relend(spare.inner.handle, registry);
            spare.use = {};
        },
        [&] { return PyMetricRegistry{RegistryRef{RegistryRef::Kind::Registry, lendings.lend(registry)}, {}}; });
    auto py_clock = lent_clock<PySimulationClock>(lendings, clock);
    // Python receives (registry, clock) in that order.
    PyObject* result = call_method(py_object(), Method::Consume, {py_registry.ptr(), py_clock.ptr()});
    if (!result) throw take_stack_error();
    nb::object owned = nb::steal(result);
    try {
        nb::object items = sequence_items(pair_item(owned, 0));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
            // record_if returns null unless the item is a MetricName wrapper; a plain string, for
            // example, raises a wrong-type error.
            const auto* name = record_if<PyMetricName>(item, "MetricName");
            if (!name) raise_wrong_type(item, "MetricName");
            // The position is passed along so consume_into can compare this answer with the last
            // one index by index.
            take(static_cast<std::size_t>(i), name->field);
        }
        return to_next_block(pair_item(owned, 1));
    } catch (nb::python_error& e) {
        throw binding_error(e);
    }
}

std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> TxGeneratorBinding::consume(
    const fields::MetricRegistry& registry, sim::SimulationClock clock) const {
    CallTrace trace(kTarget, "required_observables");
    GilAcquire gil;
    return dyn_errors<sim::WithNextBlock<sim::FieldSet>>(trace, [&] {
        // The next block starts as never and is overwritten by call_consume's result.
        sim::WithNextBlock<sim::FieldSet> out{{}, sim::NextBlock::never()};
        out.next_block = call_consume(registry, clock, [&](std::size_t, const fields::SimulationField& field) {
            // Each named field is inserted directly; the position argument is not used here.
            out.now.insert(field);
        });
        trace.returns([&] { return "Ok(" + with_next_block_debug(fields_debug(out.now), out.next_block) + ")"; });
        return out;
    });
}

std::expected<sim::ObservableConsumer::Consumed, DynError> TxGeneratorBinding::consume_into(
    const fields::MetricRegistry& registry, sim::SimulationClock clock, sim::FieldSet& wanted) const {
    CallTrace trace(kTarget, "required_observables");
    GilAcquire gil;
    // The address of the first element identifies the set's storage, and an empty set gives null.
    // consume_into records it to notice whether `wanted` was replaced or refilled since its last
    // call.
    const auto first_node = [](const sim::FieldSet& set) -> const void* {
        return set.empty() ? nullptr : static_cast<const void*>(&*set.begin());
    };
    return dyn_errors<Consumed>(trace, [&]() -> Consumed {
        LastConsumed& last = last_consumed_;
        // The set is built only once a field differs from the previous call's (or `wanted` is not the
        // set that call left): a set built from the same fields in the same order iterates alike.
        const bool kept = last.known && last.size == wanted.size() && last.first == first_node(wanted);
        std::size_t count = 0;
        std::optional<sim::FieldSet> built;
        std::vector<fields::SimulationField> named;  // this call's fields, once they differ
        // Seeds a new set and `named` with the first `upto` fields of the last call, which matched
        // position by position up to that point.
        auto start_building = [&](std::size_t upto) {
            built.emplace();
            named.assign(last.fields.begin(), last.fields.begin() + static_cast<std::ptrdiff_t>(upto));
            for (const fields::SimulationField& field : named) built->insert(field);
        };
        if (!kept) start_building(0);
        const sim::NextBlock next_block =
            call_consume(registry, clock, [&](std::size_t i, const fields::SimulationField& field) {
                count = i + 1;
                // Building starts at the first mismatch. With last [a, b, c] and now a, b, d,
                // indexes 0 and 1 match, so at i = 2 it seeds {a, b} and then adds d.
                if (!built && (i >= last.fields.size() || !(last.fields[i] == field))) start_building(i);
                if (built) {
                    built->insert(field);
                    named.push_back(field);
                }
            });
        // This catches a matching but shorter or longer answer. With last [a, b, c] and now a, b,
        // count is 2, not 3, so the set is built from [a, b]. An empty answer after a non-empty
        // one builds an empty set.
        if (!built && count != last.fields.size()) start_building(count);
        bool changed = false;
        if (built) {
            // `wanted` is replaced only when the built set iterates differently; `last.fields`
            // takes this call's fields either way.
            changed = !same_iteration(wanted, *built);
            if (changed) wanted = std::move(*built);
            last.fields = std::move(named);
        }
        // The size and first node are recorded after any move, so the next call's `kept` test sees
        // `wanted` as it is now left.
        last.size = wanted.size();
        last.first = first_node(wanted);
        last.known = true;
        // The set now wanted is the one the object named.
        trace.returns([&] { return "Ok(" + with_next_block_debug(fields_debug(wanted), next_block) + ")"; });
        // `changed` tells the caller whether `wanted` was replaced.
        return Consumed{next_block, changed};
    });
}

std::unique_ptr<sim::TxGenerator> tx_generator_from_py(nb::handle object) {
    // A TxGeneratorAdapter yields a copy of the native generator it holds, and no Python method is
    // checked.
    if (auto inner = clone_of_adapter<PyTxGeneratorAdapter>(object)) return inner;
    // Only the required methods must be callable; a missing one is thrown as the BindingsError
    // check_callable_attrs produced.
    if (auto failed = check_callable_attrs(object, kGeneratorRequired)) throw *failed;
    // `id` is called only here; id() later returns the stored value.
    const std::string text = call_id(object);
    auto id = types::Identifier::create(text);
    // Text that Identifier::create rejects becomes a SimulatorBuild error with the trimmed reason.
    if (!id) throw BindingsError::simulator_build(GeneralError{trimmed(id.error().text()), {}});
    // The optional groups are probed, not required: a missing group only leaves its flag false.
    const bool observable = !check_callable_attrs(object, kObservableMethods).has_value();
    const bool consumer = !check_callable_attrs(object, kConsumerMethods).has_value();
    // nb::borrow adds a reference, so the binding shares the caller's object instead of copying
    // it.
    return std::make_unique<TxGeneratorBinding>(nb::borrow(object), *std::move(id), observable, consumer);
}

}  // namespace kelvara::py
