// kelvara._testing: lends engine values to a Python function the way the engine's callbacks do, so
// that the lent views can be exercised before a simulation calls them. Not part of the public API.
#include "bindings/python/testing/lender.hpp"

#include <string_view>

#include "bindings/python/error.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/observable/py_observable.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "bindings/python/spot/builders_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/wallet/wallet_py.hpp"
#include "revertible/journal.hpp"
#include "simulator_fields/aggregation.hpp"
#include "support/invariant.hpp"

namespace kelvara::py {

namespace {

using owned_refs::owned_ref_lend;
using owned_refs::owned_ref_lend_mut;

// Ends every lending it was given when it goes, also when the Python function raised. No access
// is in progress by then (the function has returned), so the guards end without waiting.
struct Lendings {
    std::vector<owned_refs::OwnedRefGuard> guards;
    ~Lendings() {
        for (auto& g : guards) {
            try {
                g.end();
            } catch (const InvariantViolation&) {
                // the lending has ended anyway; the refusal concerns an access that cannot exist here
            }
        }
    }
};

sim::SimulationTime copy_time(nb::handle time) {
    if (time.is_none()) return *sim::SimulationTime::create(0, 10);
    PySimulationTime& holder = to_simulation_time(time);
    SharedUse use(holder.use);
    return held_time(holder);
}

std::vector<std::string> texts(nb::handle sequence) {
    std::vector<std::string> out;
    for (nb::handle item : nb::iter(sequence)) out.push_back(to_text(item));
    return out;
}

// A shared state: the given builder's (taken), or one over a USDC-only oracle; a wallet for each
// actor, and `registry`.
sim::SharedState small_state(nb::handle builder, const std::vector<std::string>& actors,
                             fields::MetricRegistry registry);

// The same with a registry knowing the actors.
sim::SharedState small_state(nb::handle builder, const std::vector<std::string>& actors) {
    fields::MetricRegistry registry{fields::default_protocol_parsers()};
    for (const auto& actor : actors) {
        if (auto added = registry.registry.insert_actor(actor); !added) throw InternalFailure(added.error().chain());
    }
    return small_state(builder, actors, std::move(registry));
}

sim::SharedState small_state(nb::handle builder, const std::vector<std::string>& actors,
                             fields::MetricRegistry registry) {
    std::optional<sim::SharedStateBuilder> engine_builder;
    if (builder.is_none()) {
        auto created = sim::SharedStateBuilder::create(spot::SpotOracleBuilder(*types::TokenSymbol::create("USDC")));
        if (!created) throw InternalFailure(created.error().chain());
        engine_builder = *std::move(created);
    } else {
        auto& holder = record_of<PySharedStateBuilder>(builder, "SharedStateBuilder");
        ExclusiveUse use(holder.use);
        if (!holder.internal) raise(PyExc_ValueError, "Uninitialized or already taken BuilderSharedState");
        engine_builder = std::move(holder.internal);
        holder.internal.reset();
    }
    auto state = std::move(*engine_builder).build(std::move(registry));
    if (!state) throw BindingsError::simulator_builder(GeneralError{state.error().message(), {}});
    for (const auto& actor : actors) {
        auto id = types::Identifier::create(actor);
        if (!id) raise(PyExc_ValueError, "actor names must be identifiers");
        if (auto made = state->address_book.create_wallet(*id, sim::Wallet(*id)); !made) {
            throw InternalFailure(made.error().message());
        }
    }
    return *std::move(state);
}

// A registry assembled from a first registration of `actors` and `common_tokens`, then `registration`.
std::expected<fields::SimulatorRegistry, fields::FieldError> assemble(const std::vector<std::string>& actors,
                                                                      const std::vector<std::string>& common_tokens,
                                                                      fields::ObservableRegistration registration) {
    std::vector<fields::RegistrationStep> steps;
    steps.emplace_back([&]() -> std::expected<fields::ObservableRegistration, DynError> {
        fields::ObservableRegistration base;
        base.agent_ids = actors;
        base.common_tokens = common_tokens;
        return base;
    });
    steps.emplace_back([&]() -> std::expected<fields::ObservableRegistration, DynError> { return std::move(registration); });
    return fields::SimulatorRegistry::build(steps);
}

// The metric text of a field, or its debug text when the registry cannot write it.
std::string field_text(const fields::SimulatorRegistry& registry, const fields::SimulationField& field) {
    auto text = registry.field_to_string(field);
    return text ? *text : field.debug();
}

[[noreturn]] void stage_failed(std::string_view stage, const std::string& message) {
    raise(PyExc_RuntimeError, std::string(stage) + ": " + message);
}

nb::dict wallets_of(const sim::SharedState& state) {
    nb::dict out;
    for (const auto& [address, wallet] : state.address_book.wallets) {
        out[text_to_py(address.checksummed())] = wallet_to_python(wallet);
    }
    return out;
}

}  // namespace

void register_testing(nb::module_& m) {

    // fn(clock) with a clock at `block` over a copy of the span of `time`.
    m.def("lend_clock", [](nb::handle time, nb::handle block, nb::handle fn) {
        sim::SimulationTime span = copy_time(time);
        const std::uint64_t at = to_u64(block);
        Lendings lendings;
        auto lent = owned_ref_lend(span);
        lendings.guards.push_back(std::move(lent.guard));
        return nb::borrow(fn)(PySimulationClock{at, lent.handle});
    }, nb::arg("time"), nb::arg("block"), nb::arg("fn"));

    // fn(view, clock) with a view of `kind` ("mut", "ref" or "revertible") over a small shared state,
    // and a clock at `block` over `time` (blocks 0 to 10 by default). A "revertible" call is one
    // transaction: when fn raises, its recorded changes are undone and the exception is returned in
    // place of fn's result. Returns (result, {address: Wallet}) with the wallets after the call.
    m.def("lend_shared_state", [](const std::string& kind, nb::handle fn, nb::handle actors, nb::handle builder,
                                  nb::handle time, nb::handle block) {
        sim::SharedState state = small_state(builder, texts(actors));
        sim::SimulationTime span = copy_time(time);
        nb::object result;
        {
            Lendings lendings;
            auto lent_time = owned_ref_lend(span);
            lendings.guards.push_back(std::move(lent_time.guard));
            nb::object clock = nb::cast(PySimulationClock{to_u64(block), lent_time.handle});
            if (kind == "mut") {
                auto lent = owned_ref_lend_mut(state);
                lendings.guards.push_back(std::move(lent.guard));
                result = nb::borrow(fn)(PyMutSharedState{lent.handle, {}}, clock);
            } else if (kind == "ref") {
                const sim::SharedStateRef view(state);
                auto lent = owned_ref_lend(view);
                lendings.guards.push_back(std::move(lent.guard));
                result = nb::borrow(fn)(PyRefSharedState{lent.handle, {}}, clock);
            } else if (kind == "revertible") {
                revertible::Journal book_journal;
                revertible::Journal states_journal;
                {
                    sim::SharedStateCtx ctx(state, book_journal.recorder(), states_journal.recorder());
                    auto lent = owned_ref_lend_mut(ctx);
                    lendings.guards.push_back(std::move(lent.guard));
                    try {
                        result = nb::borrow(fn)(PyRevertibleSharedState{lent.handle, {}}, clock);
                    } catch (nb::python_error& e) {
                        result = nb::borrow(e.value());
                    }
                    for (auto& g : lendings.guards) g.end();
                }
                if (PyExceptionInstance_Check(result.ptr())) {
                    book_journal.undo(state.address_book);
                    states_journal.undo(state.protocol_states);
                } else {
                    book_journal.clear();
                    states_journal.clear();
                }
            } else {
                raise(PyExc_ValueError, "kind must be \"mut\", \"ref\" or \"revertible\"");
            }
        }
        return nb::make_tuple(result, wallets_of(state));
    }, nb::arg("kind"), nb::arg("fn"), nb::arg("actors") = nb::tuple(), nb::arg("builder") = nb::none(),
       nb::arg("time") = nb::none(), nb::arg("block") = 1);

    // fn(registry) with the registry of a simulator whose one observable registered `common_tokens`
    // and `actors`.
    m.def("lend_registry", [](nb::handle fn, nb::handle common_tokens, nb::handle actors) {
        fields::ObservableRegistration registration;
        registration.common_tokens = texts(common_tokens);
        registration.agent_ids = texts(actors);
        std::vector<fields::RegistrationStep> steps{[&]() -> std::expected<fields::ObservableRegistration, DynError> {
            fields::ObservableRegistration copy;
            copy.common_tokens = registration.common_tokens;
            copy.agent_ids = registration.agent_ids;
            return copy;
        }};
        auto built = fields::SimulatorRegistry::build(steps);
        if (!built) throw InternalFailure(built.error().chain());
        fields::MetricRegistry registry{*std::move(built)};
        Lendings lendings;
        auto lent = owned_ref_lend(registry);
        lendings.guards.push_back(std::move(lent.guard));
        return nb::borrow(fn)(PyMetricRegistry{RegistryRef{RegistryRef::Kind::Registry, lent.handle}, {}});
    }, nb::arg("fn"), nb::arg("common_tokens") = nb::tuple(), nb::arg("actors") = nb::tuple());

    // fn(metrics) with observed values {MetricName: [value text or None, ...]} (oldest first).
    m.def("lend_metrics", [](nb::handle fn, nb::dict values) {
        sim::ObserverOutputs outputs;
        for (auto [key, series] : values) {
            auto& points = outputs.series[record_of<PyMetricName>(key, "MetricName").field];
            std::uint64_t block = 0;
            for (nb::handle item : nb::iter(series)) {
                points.push_back({block++, item.is_none() ? decimal::Decimal::nan() : to_amount(item)});
            }
        }
        Lendings lendings;
        auto lent = owned_ref_lend(outputs);
        lendings.guards.push_back(std::move(lent.guard));
        return nb::borrow(fn)(PyMetrics{lent.handle, {}});
    }, nb::arg("fn"), nb::arg("values"));

    // The oracle built from `builder` (taken), advanced block by block over `blocks`: for each block,
    // the price of every pair "BASE/QUOTE" of `pairs`.
    m.def("spot_path", [](nb::handle builder, nb::handle time, nb::handle pairs, nb::handle blocks) {
        sim::SharedState state = small_state(builder, {});
        const sim::SimulationTime span = copy_time(time);
        std::vector<types::TokenSymbolPair> wanted;
        for (const auto& text : texts(pairs)) {
            auto pair = types::TokenSymbolPair::from_str(text);
            if (!pair) raise(PyExc_ValueError, pair.error().message());
            wanted.push_back(*std::move(pair));
        }
        nb::list out;
        for (nb::handle item : nb::iter(blocks)) {
            const types::BlockNumber block{to_u64(item)};
            auto advanced = state.spot_oracle.advance_to_block(span.spot_view(), block);
            if (!advanced) throw BindingsError::simulator(sim::SimulatorError::from_spot(advanced.error()).message());
            nb::list row;
            for (const auto& pair : wanted) {
                auto price = state.spot_oracle.get_spot(pair.base, pair.quote, span.spot_view(), block);
                if (!price) throw BindingsError::simulator(sim::SimulatorError::from_spot(price.error()).message());
                row.append(*price);
            }
            out.append(row);
        }
        return out;
    }, nb::arg("builder"), nb::arg("time"), nb::arg("pairs"), nb::arg("blocks"));

    // fn(registration); returns (fn's result, the common tokens registered).
    m.def("lend_registration", [](nb::handle fn) {
        fields::ObservableRegistration registration;
        nb::object result;
        {
            Lendings lendings;
            auto lent = owned_ref_lend_mut(registration);
            lendings.guards.push_back(std::move(lent.guard));
            result = nb::borrow(fn)(PyObservableRegistration{lent.handle, {}});
        }
        nb::list tokens;
        for (const auto& t : registration.common_tokens) tokens.append(text_to_py(t));
        return nb::make_tuple(result, tokens);
    }, nb::arg("fn"));

    // fn(registration), then the registry assembled from the actors and the registration. Returns
    // {"result": fn's result, "entries": entry names, "common_tokens": [...], "assembly": None or
    // the assembly's error, "metrics": {text: the field's text read back, or "error: ..."}}.
    m.def("registered", [](nb::handle fn, nb::handle actors, nb::handle metrics) {
        fields::ObservableRegistration registration;
        nb::object result;
        {
            Lendings lendings;
            auto lent = owned_ref_lend_mut(registration);
            lendings.guards.push_back(std::move(lent.guard));
            result = nb::borrow(fn)(PyObservableRegistration{lent.handle, {}});
        }
        nb::dict out;
        out["result"] = result;
        nb::list entries;
        for (const auto& e : registration.protocol_entries) entries.append(text_to_py(e.name));
        out["entries"] = entries;
        nb::list tokens;
        for (const auto& t : registration.common_tokens) tokens.append(text_to_py(t));
        out["common_tokens"] = tokens;
        auto registry = assemble(texts(actors), {}, std::move(registration));
        out["assembly"] = registry ? nb::none() : text_to_py(registry.error().message());
        nb::dict parsed;
        if (registry) {
            for (const auto& text : texts(metrics)) {
                auto field = registry->parse_field(text);
                parsed[text_to_py(text)] =
                    text_to_py(field ? field_text(*registry, *field) : "error: " + field.error().message());
            }
        }
        out["metrics"] = parsed;
        return out;
    }, nb::arg("fn"), nb::arg("actors") = nb::tuple(), nb::arg("metrics") = nb::tuple());

    // Whether the object would be bound as observable.
    m.def("is_observable", [](nb::handle obj) { return is_observable_object(obj); }, nb::arg("obj"));

    // Drives `obj` as the engine drives an observable: registration (assembled after a registration
    // of `actors` and `common_tokens`), description, then one observation at `block` of `metrics`
    // (None: all), made `observations` times (for timing). Returns (the description's debug text,
    // {metric text: value text or None}) of the last one; a failing step raises RuntimeError
    // "{step}: {error}".
    m.def("drive_observable", [](nb::handle obj, nb::handle actors, nb::handle common_tokens, nb::handle metrics,
                                 nb::handle block, nb::handle observations) {
        const PyObservable observable(nb::borrow(obj), "kelvara::object_binding::protocol_binding");
        const auto actor_names = texts(actors);
        auto registration = observable.registration();
        if (!registration) stage_failed("registration", registration.error().chain());
        auto registry = assemble(actor_names, texts(common_tokens), *std::move(registration));
        if (!registry) stage_failed("assembly", registry.error().message());
        sim::SharedState state = small_state(nb::none(), actor_names, fields::MetricRegistry{*std::move(registry)});
        auto description = observable.describe(state.registry);
        if (!description) stage_failed("describe", description.error().chain());
        std::optional<sim::FieldSet> requested;
        if (!metrics.is_none()) {
            requested.emplace();
            for (const auto& text : texts(metrics)) {
                auto field = state.registry.registry.parse_field(text);
                if (!field) raise(PyExc_ValueError, field.error().message());
                requested->insert(*std::move(field));
            }
        }
        const sim::SimulationTime span = copy_time(nb::none());
        const sim::SharedStateRef view(state);
        const std::uint64_t repeats = to_u64(observations);
        if (repeats == 0) raise(PyExc_ValueError, "observations must be at least 1");
        std::expected<sim::MetricValues, DynError> values;
        for (std::uint64_t i = 0; i < repeats; ++i) {
            values = observable.observe(requested ? &*requested : nullptr, sim::SimulationClock(span, to_u64(block)),
                                        view);
            if (!values) stage_failed("observe", values.error().chain());
        }
        nb::dict out;
        for (const auto& [field, value] : *values) {
            out[text_to_py(field_text(state.registry.registry, field))] =
                value.is_nan() ? nb::none() : text_to_py(value.to_string());
        }
        return nb::make_tuple(text_to_py(description->debug()), out);
    }, nb::arg("obj"), nb::arg("actors") = nb::tuple(), nb::arg("common_tokens") = nb::tuple(),
       nb::arg("metrics") = nb::none(), nb::arg("block") = 1, nb::arg("observations") = 1);
}

}  // namespace kelvara::py
