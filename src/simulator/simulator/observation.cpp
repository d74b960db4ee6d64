/*
 * Gathers the metric values observed at one block, either everything that every protocol and
 * generator reports or only the fields that consumers ask for. In the consumer path, observe_block
 * asks each consuming generator for the fields it wants now, adds the sources of wanted
 * aggregations, groups the fields by protocol and observes each group through the sources that
 * observable_mapping lists for its protocol. Both paths finish by evaluating aggregations over the
 * collected values and stamping the result with the block and its instant from time_at, which
 * falls back rather than fails. metric_at_block then reads one metric's series as of the block
 * before the current one.
 */
#include "simulator/simulator/observation.hpp"

#include <fmt/format.h>

#include "simulator/shared_state/shared_state.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

using decimal::Decimal;
using fields::ObservableSource;
using fields::SimulationField;

// Unions the fields every consumer wants at this block and keeps the earliest next-block hint
// among them; generators that are not consumers are skipped, and the first consumer error ends the
// pass with that error alone.
std::expected<WithNextBlock<FieldSet>, DynError> consumer_pass(const ObservationInputs& in, SimulationClock clock) {
    WithNextBlock<FieldSet> out;
    for (const auto& generator : in.generators) {
        const ObservableConsumer* consumer = generator->as_observable_consumer();
        if (!consumer) continue;
        auto wanted = consumer->consume(in.shared_state.registry, clock);
        if (!wanted) return std::unexpected(std::move(wanted.error()));
        out.next_block = out.next_block.min(wanted->next_block);
        out.now.insert(wanted->now.begin(), wanted->now.end());
    }
    return out;
}

// Adds the sources of each aggregation whose target is wanted. Targets are tested against the set
// as it was on entry, since sources are gathered first and inserted only after the loop, so a
// source that is itself an aggregation target does not bring in its own sources.
void add_aggregation_inputs(const Aggregations& aggregations, FieldSet& wanted) {
    std::vector<const SimulationField*> inputs;
    for (const auto& [target, rule] : aggregations) {
        if (!wanted.contains(target)) continue;
        for (const SimulationField& source : rule.sources()) inputs.push_back(&source);
    }
    for (const SimulationField* input : inputs) wanted.insert(*input);
}

// Fields with a protocol go under it; the rest go to base, which collect_observed_values never
// observes.
GroupedFields group_fields_by_protocol(const FieldSet& wanted) {
    GroupedFields out;
    for (const SimulationField& field : wanted) {
        if (const auto* protocol = field.protocol()) {
            out.by_protocol[*protocol].insert(field);
        } else {
            out.base.insert(field);
        }
    }
    return out;
}

// Asks one source for `fields` only. A generator index past the list or a protocol id absent from
// the shared state is an invariant failure, while a source that is present but not observable is
// an ordinary error; a BaseField source yields no values.
std::expected<MetricValues, DynError> observe_source(const ObservationInputs& in, const ObservableSource& source,
                                                     const FieldSet& fields, SimulationClock clock) {
    switch (source.variant()) {
        case ObservableSource::Variant::Generator: {
            const std::uint64_t index = source.generator_index();
            if (index >= in.generators.size()) invariant_failure("Generator went unexpectedly missing during runtime");
            const TxGenerator& generator = *in.generators[static_cast<std::size_t>(index)];
            const Observable* observable = generator.as_observable();
            if (!observable) {
                return std::unexpected(DynError::fmt("Generator {} is not an observable", generator.id().view()));
            }
            return observable->observe(&fields, clock, SharedStateRef(in.shared_state));
        }
        case ObservableSource::Variant::Protocol: {
            const auto& id = *source.protocol_id();
            auto found = in.shared_state.protocols.find(id);
            if (found == in.shared_state.protocols.end()) {
                invariant_failure(fmt::format("Protocol {} went unexpectedly missing during runtime", id.view()));
            }
            const Observable* observable = found->second->as_observable();
            if (!observable) {
                return std::unexpected(DynError::fmt("Protocol {} is not an observable", found->second->id().view()));
            }
            return observable->observe(&fields, clock, SharedStateRef(in.shared_state));
        }
        case ObservableSource::Variant::BaseField: return MetricValues{};
    }
    return MetricValues{};
}

namespace {

bool grouped_contains(const GroupedFields& grouped, const SimulationField& field) {
    const auto* protocol = field.protocol();
    if (!protocol) return grouped.base.contains(field);
    auto it = grouped.by_protocol.find(*protocol);
    return it != grouped.by_protocol.end() && it->second.contains(field);
}

// Evaluates the aggregations (every one, or those whose target is wanted) into `collected`, in map
// order, so that a later aggregation sees an earlier one's value.
void evaluate_aggregations(const Aggregations& aggregations, MetricValues& collected, const GroupedFields* wanted) {
    // Gives null for a field that no source reported and no earlier aggregation set.
    auto value_of = [&collected](const SimulationField& field) -> const Decimal* {
        auto it = collected.find(field);
        return it == collected.end() ? nullptr : &it->second;
    };
    for (const auto& [target, rule] : aggregations) {
        if (wanted && !grouped_contains(*wanted, target)) continue;
        const Decimal sum = rule.evaluate(value_of);
        // Overwrites any value a source reported under the target's field.
        collected.insert_or_assign(target, sum);
    }
}

// Observes one protocol's fields through each of its sources in turn; when two sources report the
// same field, the later one's value wins, with no conflict check as in collect_all_observables.
std::expected<void, DynError> observe_group(const ObservationInputs& in, const FieldSet& fields,
                                            std::span<const ObservableSource> sources, SimulationClock clock,
                                            MetricValues& collected) {
    for (const ObservableSource& source : sources) {
        auto values = observe_source(in, source, fields, clock);
        if (!values) return std::unexpected(std::move(values.error()));
        for (auto& [field, value] : *values) collected.insert_or_assign(field, value);
    }
    return {};
}

}  // namespace

// Protocols with no entry in observable_mapping are skipped, so their wanted fields are simply
// absent from the result; aggregations run only for targets present in `grouped`.
std::expected<SingleStepObservables, DynError> collect_observed_values(const ObservationInputs& in,
                                                                       const GroupedFields& grouped, std::uint64_t block) {
    const SimulationClock clock(in.time, block);
    MetricValues collected;
    // Base fields have the one source BaseField, which reports nothing.
    for (const auto& [protocol, fields] : grouped.by_protocol) {
        const auto* sources = in.observable_mapping.find(protocol);
        if (!sources) continue;
        if (auto done = observe_group(in, fields, *sources, clock, collected); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    evaluate_aggregations(in.aggregations, collected, &grouped);
    return SingleStepObservables{block, in.time.time_at(block), std::move(collected)};
}

std::expected<SingleStepObservables, DynError> collect_all_observables(const ObservationInputs& in,
                                                                       std::uint64_t block) {
    const SimulationClock clock(in.time, block);
    const SharedStateRef state(in.shared_state);
    MetricValues collected;
    // Merges one source's values: the first value for a field is kept unless it is NaN, a NaN
    // newcomer is ignored, and two differing non-NaN values fail the whole collection. For example
    // 2 then NaN keeps 2, NaN then 3 keeps 3, and 2 then 3 fails.
    auto merge = [&collected](MetricValues values) -> std::expected<void, DynError> {
        for (auto& [field, value] : values) {
            auto [it, inserted] = collected.try_emplace(field, value);
            if (inserted) continue;
            Decimal& kept = it->second;
            if (value.is_nan()) continue;  // a source that could not compute it conflicts with no one
            if (kept.is_nan()) {
                kept = value;
                continue;
            }
            if (kept == value) continue;  // 1.5 and 1.50 agree; the first stays
            return std::unexpected(DynError::fmt("metric {} is defined twice with values {} and {}", field.debug(),
                                                 kept.to_string(), value.to_string()));
        }
        return {};
    };
    auto observe_with = [&](const Observable* observable) -> std::expected<void, DynError> {
        if (!observable) return {};
        // A null field set asks the observable for everything it reports.
        auto values = observable->observe(nullptr, clock, state);
        if (!values) return std::unexpected(std::move(values.error()));
        return merge(std::move(*values));
    };
    // Protocols are observed before generators, each in its container's order, so in a conflict
    // error the kept value comes from the earlier source.
    for (const auto& [id, protocol] : in.shared_state.protocols) {
        if (auto done = observe_with(protocol->as_observable()); !done) return std::unexpected(std::move(done.error()));
    }
    for (const auto& generator : in.generators) {
        if (auto done = observe_with(generator->as_observable()); !done) return std::unexpected(std::move(done.error()));
    }
    evaluate_aggregations(in.aggregations, collected, nullptr);
    return SingleStepObservables{block, in.time.time_at(block), std::move(collected)};
}

std::expected<SingleStepObservables, DynError> observe_block(const ObservationInputs& in, bool collect_all,
                                                             std::uint64_t block) {
    if (collect_all) return collect_all_observables(in, block);
    // The consumers' next-block hint is dropped here; only their wanted fields are used.
    auto wanted = consumer_pass(in, SimulationClock(in.time, block));
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    add_aggregation_inputs(in.aggregations, wanted->now);
    return collect_observed_values(in, group_fields_by_protocol(wanted->now), block);
}

// Wraps each value as a one-point series at the observed block.
ObserverOutputs observer_outputs(const SingleStepObservables& values) {
    ObserverOutputs out;
    out.series.reserve(values.observables.size());
    for (const auto& [field, value] : values.observables) {
        out.series.emplace(field, std::vector<ObservedPoint>{ObservedPoint{values.block, value}});
    }
    return out;
}

std::expected<Decimal, DynError> metric_at_block(const SimulationField& field, const std::vector<ObservedPoint>* series,
                                                 std::uint64_t current_block, const fields::SimulatorRegistry& registry) {
    // The metric's text is built for the error messages only.
    auto name = [&] {
        auto text = registry.field_to_string(field);
        return text ? std::move(*text) : field.debug();
    };
    // No series and an empty series both read as an unknown metric.
    if (!series || series->empty()) {
        return std::unexpected(DynError::fmt("Metric name {} does not exist in simulation", name()));
    }
    // The series must end exactly at the block before the current one: at block 8 the last point
    // must be at block 7, and block 0, having no previous block, expects block 0.
    const std::uint64_t expected = current_block == 0 ? 0 : current_block - 1;
    const ObservedPoint& last = series->back();
    if (last.block != expected) {
        return std::unexpected(DynError::fmt("No metric {} available in block BlockNumber({}), last available in block "
                                             "BlockNumber({})",
                                             name(), expected, last.block));
    }
    return last.value;
}

}  // namespace kelvara::sim
