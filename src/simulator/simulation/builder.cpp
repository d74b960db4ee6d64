/*
 * Collects protocols, generators, actors and per-protocol execution-cost and fee models, then
 * assembles a Simulator in a consuming build. build works in a fixed order: protocols move into
 * the shared state with their initial states, and a metric registry is built from base tokens plus
 * every observable's registration. Then the shared state and its spot oracle are built, consumers
 * are initialized, and observables are described twice, once to map protocol ids to sources and
 * once to collect descriptions. Last, aggregation targets and routes are installed. Actors are
 * gathered into a single CoreObservables generator whose index the builder remembers. clone
 * deep-copies the owned protocols, generators and fee models.
 */
#include "simulator/simulation/builder.hpp"

#include <optional>

#include "simulator/core_observables/core_observables.hpp"
#include "simulator/random/pcg64.hpp"
#include "simulator/wallet/token_info.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"

namespace kelvara::sim {

using fields::AggregationRule;
using fields::ObservableDescription;
using fields::ObservableRegistration;
using fields::ObservableSource;

SimulatorBuilder& SimulatorBuilder::add_protocol(std::unique_ptr<Protocol> protocol) {
    // Duplicate ids are not checked here; build refuses the second protocol with an id already
    // present.
    protocols_.push_back(std::move(protocol));
    return *this;
}

SimulatorBuilder& SimulatorBuilder::add_generator(std::unique_ptr<TxGenerator> generator) {
    generators_.push_back(std::move(generator));
    return *this;
}

SimulatorBuilder& SimulatorBuilder::set_execution_cost(types::IdentifierOrAddr protocol, ExecutionCostModel model) {
    // A later call for the same id replaces the earlier model; the protocol does not have to be
    // added first.
    execution_cost_models_.insert_or_assign(std::move(protocol), std::move(model));
    return *this;
}

SimulatorBuilder& SimulatorBuilder::add_protocol_with_cost_model(std::unique_ptr<Protocol> protocol,
                                                                ExecutionCostModel model) {
    // The id is read before the pointer is moved into protocols_.
    types::IdentifierOrAddr id = protocol->id();
    protocols_.push_back(std::move(protocol));
    execution_cost_models_.insert_or_assign(std::move(id), std::move(model));
    return *this;
}

SimulatorBuilder& SimulatorBuilder::set_fee_model(types::IdentifierOrAddr protocol, std::unique_ptr<FeeModel> model) {
    fee_models_.insert_or_assign(std::move(protocol), std::move(model));
    return *this;
}

SimulatorBuilder SimulatorBuilder::clone() const {
    SimulatorBuilder out(time_, shared_state_.clone());
    out.rng_seed_ = rng_seed_;
    out.protocols_.reserve(protocols_.size());
    // Generators are cloned in order, so core_observables_ still indexes the CoreObservables
    // clone.
    for (const auto& p : protocols_) out.protocols_.push_back(p->clone_box());
    out.generators_.reserve(generators_.size());
    for (const auto& g : generators_) out.generators_.push_back(g->clone_box());
    out.collect_all_observables_ = collect_all_observables_;
    out.execution_cost_models_ = execution_cost_models_;
    for (const auto& [id, model] : fee_models_) out.fee_models_.insert_or_assign(id, model->clone_box());
    out.observe_all_interval_ = observe_all_interval_;
    out.core_observables_ = core_observables_;
    return out;
}

SimulatorBuilder& SimulatorBuilder::with_rng_seed(std::uint64_t seed) {
    // If no seed is set, build uses 0.
    rng_seed_ = seed;
    return *this;
}

SimulatorBuilder& SimulatorBuilder::set_observe_all_interval(std::uint64_t blocks) {
    observe_all_interval_ = blocks;
    return *this;
}

SimulatorBuilder& SimulatorBuilder::set_collect_all_observables(bool flag) {
    collect_all_observables_ = flag;
    return *this;
}

std::expected<ActorHandle, DynError> SimulatorBuilder::add_actor(ActorBuilder actor, const TokenInfoSource* token_info) {
    // Without a source of its own the actor's wallet asks the process-wide one.
    const auto installed = token_info ? nullptr : installed_token_info_source();
    auto metadata = ensure_tokens_metadata(actor.initial_balances, token_info ? token_info : installed.get());
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    auto wallet = Wallet::build(actor.initial_balances, std::move(*metadata), {}, actor.name);
    // Wallet and address-book errors are kept only as message text.
    if (!wallet) return std::unexpected(DynError(wallet.error().message()));
    auto address = shared_state_.address_book.create_wallet(actor.name, std::move(*wallet));
    if (!address) return std::unexpected(DynError(address.error().message()));

    Actor created(actor.name, *address, std::move(actor.metrics));
    // The handle shares the actor's queue, so it still reaches the actor after the actor is moved
    // into the generator.
    ActorHandle handle(actor.name, *address, created.queue());
    if (core_observables_) {
        // Every actor after the first joins the existing CoreObservables; the index stays valid
        // because generators_ is only appended to.
        generators_[*core_observables_]->as<CoreObservables>()->actors.push_back(std::move(created));
    } else {
        // The first actor puts CoreObservables at the end of generators_ and records its index.
        core_observables_ = generators_.size();
        std::vector<Actor> actors;
        actors.push_back(std::move(created));
        generators_.push_back(std::make_unique<CoreObservables>(std::move(actors)));
    }
    return handle;
}

namespace {

// Installs the targets and attaches the outputs of the descriptions, in order.
std::expected<Aggregations, DynError> install_aggregations(const std::vector<ObservableDescription>& descriptions,
                                                           const fields::SimulatorRegistry& registry) {
    Aggregations aggregations;
    // A target for every actor expands to one per actor: room for all of them at once.
    std::size_t targets = 0;
    for (const ObservableDescription& description : descriptions) {
        for (const auto& target : description.aggregation_targets) {
            // For example, with 3 actors, one per-actor target and one plain target give room for
            // 4 entries.
            targets += target.field.actor ? registry.actors().size() : 1;
        }
    }
    // Reserved so that all targets fit at once.
    aggregations.reserve(targets);
    // A target for every actor whose expansion appended one new entry per actor: where the first
    // one stands. The entry of the actor at place i in the registry's actor order is then at
    // `first + i` (entries keep their places), so routes into it need no lookup.
    struct Appended {
        const fields::AggregationField* field;
        std::size_t first;
    };
    std::vector<Appended> appended;
    for (const ObservableDescription& description : descriptions) {
        // A description whose targets fail its ownership check stops the build before anything of
        // it is inserted.
        if (auto owned = description.check_owned_targets(); !owned) {
            return std::unexpected(owned.error().to_dyn_error());
        }
        for (const auto& target : description.aggregation_targets) {
            const std::size_t first = aggregations.size();
            fields::for_each_expanded(target.field, registry, [&aggregations](fields::SimulationField field) {
                // A target already present gets a fresh empty rule and does not grow the
                // container.
                aggregations.insert_or_assign(std::move(field), AggregationRule{});
            });
            // Recorded only when the expansion added exactly one new entry per actor. For example,
            // with 3 actors and 5 entries before, 8 entries after gives first = 5. If any entry
            // existed already, routes into this field take the lookup path below.
            if (target.field.actor && aggregations.size() - first == registry.actors().size()) {
                appended.push_back({&target.field, first});
            }
        }
    }
    // A linear search that returns the first recorded expansion equal to the field.
    auto appended_at = [&appended](const fields::AggregationField& field) -> std::optional<std::size_t> {
        for (const Appended& a : appended) {
            if (*a.field == field) return a.first;
        }
        return std::nullopt;
    };
    auto missing_target = [](const fields::SimulationField& field) {
        return DynError::fmt("expected {} to exist as aggregation target", field.debug());
    };
    for (const ObservableDescription& description : descriptions) {
        for (const auto& output : description.aggregation_outputs) {
            // A single `to` field must be a target even when `from` expands to nothing (a field
            // for every actor is expanded only when there is one actor).
            const std::size_t to_count = output.to.actor ? registry.actors().size() : 1;
            // With one actor or a plain field, the single target is checked here even if the
            // routes below produce no pair.
            if (to_count == 1) {
                const auto to = output.to.expand(registry);
                if (!aggregations.contains(to.front())) return std::unexpected(missing_target(to.front()));
            }
            // With one actor, to_count is 1, so the fast path is skipped and the generic route
            // walk is used.
            if (output.to.actor && to_count > 1) {
                if (const auto first = appended_at(output.to)) {
                    // Every target exists, at its known place; the sources go in as the routes list them.
                    auto entry = aggregations.begin() + static_cast<std::ptrdiff_t>(*first);
                    if (output.from.actor) {
                        // The actor at position i feeds entry first + i, matching the order the
                        // expansion used.
                        for (const fields::Identifier& name : registry.actors_in_order()) {
                            (entry++)->second.add_source(fields::SimulationField::actor_protocol_field(
                                output.from.field, output.from.protocol, name));
                        }
                    } else {
                        const auto source = fields::SimulationField::protocol_field(output.from.field, output.from.protocol);
                        // The same protocol field feeds every actor's target.
                        for (std::size_t i = 0; i < to_count; ++i) (entry++)->second.add_source(source);
                    }
                    continue;
                }
            }
            std::optional<fields::SimulationField> missing;  // the first target that is not one
            fields::for_each_aggregation_route(
                output, registry, [&](fields::SimulationField target, fields::SimulationField source) {
                    // After the first missing target, the remaining routes are ignored, so no
                    // further sources are added.
                    if (missing) return;
                    AggregationRule* rule = aggregations.find(target);
                    if (!rule) {
                        missing = std::move(target);
                        return;
                    }
                    rule->add_source(std::move(source));  // a source listed already counts once
                });
            if (missing) return std::unexpected(missing_target(*missing));
        }
    }
    return aggregations;
}

}  // namespace

std::expected<Simulator, DynError> SimulatorBuilder::build() && {
    // 1. Protocols and their initial states.
    for (auto& protocol : protocols_) {
        // Ids already in shared_state_ (put there by the shared-state builder) also count as
        // duplicates.
        const types::IdentifierOrAddr id = protocol->id();
        if (shared_state_.protocols.contains(id)) {
            return std::unexpected(DynError::fmt("Protocol {} already exists", id.view()));
        }
        // The initial state is taken before the protocol pointer is moved into the map.
        shared_state_.protocol_states.insert_or_assign(id, ProtocolStateBox(protocol->initial_state()));
        shared_state_.protocols.insert_or_assign(id, std::move(protocol));
    }
    // Drops the moved-from pointers.
    protocols_.clear();

    // 2, 3. The metric registry: the base registration, then every observable's.
    ObservableRegistration base;
    // The numeraire comes first, then the base and quote of every spot process; repeats are not
    // removed here.
    base.common_tokens.push_back(shared_state_.spot_oracle_builder.numeraire().str());
    for (const auto& process : shared_state_.spot_oracle_builder.processes()) {
        base.common_tokens.push_back(process.pair().base.str());
        base.common_tokens.push_back(process.pair().quote.str());
    }
    std::vector<fields::RegistrationStep> steps;
    // The step captures base by reference and moves out of it, so it must run, once, before build
    // returns.
    steps.emplace_back([&base]() -> std::expected<ObservableRegistration, DynError> { return std::move(base); });
    // These raw pointers are used at the registry build below, while shared_state_ and generators_
    // still own the observables.
    auto register_observable = [&steps](const Observable* observable) {
        if (!observable) return;
        steps.emplace_back(
            [observable]() -> std::expected<ObservableRegistration, DynError> { return observable->registration(); });
    };
    // Registration order is base, then protocols in map order, then generators in vector order.
    for (const auto& [id, protocol] : shared_state_.protocols) register_observable(protocol->as_observable());
    for (const auto& generator : generators_) register_observable(generator->as_observable());
    auto registry = fields::SimulatorRegistry::build(steps);
    if (!registry) return std::unexpected(registry.error().to_dyn_error());

    // 4. The shared state with its spot oracle.
    auto state = std::move(shared_state_).build(fields::MetricRegistry{std::move(*registry)});
    if (!state) return std::unexpected(DynError(state.error().message()));

    // 5. Consumers.
    for (auto& generator : generators_) {
        if (ObservableConsumer* consumer = generator->as_observable_consumer_mut()) {
            // Consumers see the final registry and the time of the start block.
            if (auto done = consumer->initialize(state->registry, time_.time_at(time_.start_block())); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
    }

    // 6. Which observables answer for which protocol ids; 7. their descriptions again.
    ObservableMapping mapping;
    std::vector<ObservableDescription> descriptions;
    // describe runs twice per observable: pass 0 fills the id-to-source mapping, and pass 1
    // collects the descriptions.
    for (int pass = 0; pass < 2; ++pass) {
        auto describe = [&](const Observable& observable, const ObservableSource& source) -> std::expected<void, DynError> {
            auto description = observable.describe(state->registry);
            if (!description) return std::unexpected(std::move(description.error()));
            if (pass == 0) {
                for (const auto& id : description->protocol_ids) mapping[id].push_back(source);
            } else {
                descriptions.push_back(std::move(*description));
            }
            return {};
        };
        for (const auto& [id, protocol] : state->protocols) {
            if (const Observable* observable = protocol->as_observable()) {
                if (auto done = describe(*observable, ObservableSource::protocol(id)); !done) {
                    return std::unexpected(std::move(done.error()));
                }
            }
        }
        // The generator index is the source's identity, which stays valid because generators_ is
        // moved whole into the Simulator.
        for (std::size_t index = 0; index < generators_.size(); ++index) {
            if (const Observable* observable = generators_[index]->as_observable()) {
                if (auto done = describe(*observable, ObservableSource::generator(index)); !done) {
                    return std::unexpected(std::move(done.error()));
                }
            }
        }
    }

    // 8, 9. Aggregations.
    auto aggregations = install_aggregations(descriptions, state->registry.registry);
    if (!aggregations) return std::unexpected(std::move(aggregations.error()));

    // 10, 11.
    const std::uint64_t start = time_.start_block();
    return Simulator(observe_all_interval_, collect_all_observables_, std::move(time_), std::move(generators_),
                     LegacySimulatorMemPool{}, std::move(mapping), std::move(*state), start, std::move(*aggregations),
                     std::move(execution_cost_models_), std::move(fee_models_),
                     random::Pcg64::from_seed(rng_seed_.value_or(0)));
}

void register_simulator_components() { register_core_generators(); }

}  // namespace kelvara::sim
