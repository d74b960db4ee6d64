// Observation and metric collection: how the metrics the consumers want are gathered, routed to
// the observables that compute them, summed into aggregated metrics, and how an observation of
// everything is merged.
//
// Metric values are decimals; NaN means the observable could not give a number. A value that
// cannot be computed (NaN, or a source that reports nothing) never fails a collection: an
// aggregation with such an input is NaN.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/observed_values.hpp"
#include "instant/instant.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/simulation/ordered_map.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

using instant::Instant;


struct SharedState;

// For each protocol id, the observables that report its metrics, in the order they declared it.
using ObservableMapping = InsertionOrderedMap<types::IdentifierOrAddr, std::vector<fields::ObservableSource>>;
// Each aggregated metric with the rule that sums its sources.
using Aggregations = InsertionOrderedMap<fields::SimulationField, fields::AggregationRule>;

// The metric values collected at one block: the observation one step returns.
struct SingleStepObservables {
    std::uint64_t block = 0;
    Instant time;  // SimulationTime::time_at(block)
    ObservedValues observables;
};

// What the observation reads of a simulator; it changes none of it.
struct ObservationInputs {
    std::span<const std::unique_ptr<TxGenerator>> generators;
    const ObservableMapping& observable_mapping;
    const Aggregations& aggregations;
    const SharedState& shared_state;
    const SimulationTime& time;
};

// The wanted fields, by the protocol they name; base fields have no protocol.
struct GroupedFields {
    FieldSet base;
    DetHashMap<types::IdentifierOrAddr, FieldSet> by_protocol;
};

// Asks every consumer (generator list order) for the fields it wants and the block it needs: the
// union of the fields and the earliest hint (Never without consumers). The first error is returned.
std::expected<WithNextBlock<FieldSet>, DynError> consumer_pass(const ObservationInputs& in, SimulationClock clock);

// Adds the sources of every aggregation whose target is wanted (one level deep: the added sources
// do not add their own).
void add_aggregation_inputs(const Aggregations& aggregations, FieldSet& wanted);

GroupedFields group_fields_by_protocol(const FieldSet& wanted);

// The values one source reports for `fields`. A generator source whose position is not in the list
// is a broken invariant; a protocol source missing from the shared state too. A source without an
// observable side fails with "Generator {id} is not an observable" / "Protocol {id} is not an
// observable"; the base-field source reports nothing.
std::expected<MetricValues, DynError> observe_source(const ObservationInputs& in, const fields::ObservableSource& source,
                                                     const FieldSet& fields, SimulationClock clock);

// The values of the grouped fields at `block`: every source of every group (a later source's value
// replaces an earlier one), then every aggregation whose target is among the grouped fields.
std::expected<SingleStepObservables, DynError> collect_observed_values(const ObservationInputs& in,
                                                                       const GroupedFields& grouped, std::uint64_t block);

// Every metric every observable offers at `block` (protocols, then generators), then every
// aggregation. A metric reported twice must agree: two numbers that differ fail with "metric
// {field debug} is defined twice with values {} and {}"; a NaN (a source that could not compute
// it) yields to a number, and two NaN stay NaN.
std::expected<SingleStepObservables, DynError> collect_all_observables(const ObservationInputs& in,
                                                                       std::uint64_t block);

// The observation of an observation block: everything (collect_all) or only what the consumers
// want, asked again at `block`.
std::expected<SingleStepObservables, DynError> observe_block(const ObservationInputs& in, bool collect_all,
                                                             std::uint64_t block);

// What the generators receive: one entry (block, value) per collected field.
ObserverOutputs observer_outputs(const SingleStepObservables& values);

// The step loop's observation road, kept across blocks so that a block repeats no work that
// nothing has changed: each consumer's wanted fields (`ObservableConsumer::consume_into`), the plan
// made from them (the wanted fields with the aggregation inputs, grouped by protocol, each group's
// sources in `observable_mapping` and the wanted aggregations in map order), and the values handed
// to the generators, whose map and series are reused. The plan is made again when a consumer
// reports other fields (or another order), the generator list changes, or `aggregations` or
// `observable_mapping` has a new revision. Its results are those of `consumer_pass`,
// `add_aggregation_inputs`, `group_fields_by_protocol`, `collect_observed_values` and
// `observer_outputs` above, in the same order.
//
// It points into the simulator whose members it is given: a copy or a move starts empty, and so
// does the cache moved from.
class ObservationCache {
public:
    ObservationCache() = default;
    ObservationCache(const ObservationCache&) {}
    ObservationCache& operator=(const ObservationCache& other) {
        if (this != &other) reset();
        return *this;
    }
    ObservationCache(ObservationCache&& other) noexcept { other.reset(); }
    ObservationCache& operator=(ObservationCache&& other) noexcept {
        if (this != &other) {
            reset();
            other.reset();
        }
        return *this;
    }
    ~ObservationCache() = default;

    // The consumer pass at `clock` into the kept sets (its hint), then the plan brought up to date.
    // The first consumer error is returned; later consumers are not asked.
    std::expected<NextBlock, DynError> consume(const ObservationInputs& in, SimulationClock clock);
    // The values of the planned fields at `block` as the generators receive them (valid until the
    // next call). Needs `consume` first.
    std::expected<const ObserverOutputs*, DynError> outputs_at(const ObservationInputs& in, std::uint64_t block);
    // The values of the planned fields at `block`, as `collect_observed_values` gives them. Needs
    // `consume` first.
    std::expected<SingleStepObservables, DynError> collect(const ObservationInputs& in, std::uint64_t block);
    // Every metric at `block`, as `collect_all_observables` gives it. While the observables report
    // the same names in the same order as at the block before (and the aggregations and the list
    // of observables are unchanged), the values go straight into an array in the kept plan's order:
    // no map and no node per value. Any other block is collected as `collect_all_observables`
    // does, and its names make the plan for the next.
    std::expected<SingleStepObservables, DynError> collect_all(const ObservationInputs& in, std::uint64_t block);

    void reset() noexcept;

private:
    struct Slot {
        const ObservableConsumer* consumer = nullptr;
        FieldSet wanted;
    };
    struct Group {
        const FieldSet* fields;
        const std::vector<fields::ObservableSource>* sources;
    };
    using AggregationEntry = std::pair<fields::SimulationField, fields::AggregationRule>;
    // A metric name object of the plan (by its address) and its series in `outputs_` once reported.
    struct AddressSlot {
        const fields::SimulationField* field = nullptr;
        std::vector<ObservedPoint>* series = nullptr;
    };

    void plan(const ObservationInputs& in);
    // The slot of a name object of the plan; null for any other object.
    AddressSlot* address_slot(const fields::SimulationField* field);

    std::vector<Slot> slots_;  // per generator position
    bool planned_ = false;
    std::uint64_t aggregations_revision_ = 0;
    std::uint64_t mapping_revision_ = 0;
    GroupedFields grouped_;
    std::vector<Group> groups_;                          // grouped_ in map order, those with sources
    std::vector<const AggregationEntry*> aggregations_;  // whose target is grouped, in map order
    ObserverOutputs outputs_;
    // Open addressing over the addresses of the plan's names (the grouped fields and the wanted
    // aggregations' targets): most values arrive under those very objects, whose series is then
    // found without hashing or comparing names.
    std::vector<AddressSlot> by_address_;
    // The plan of the last observation of the wanted fields.
    std::shared_ptr<const ObservationPlan> wanted_plan_;

    // Observing everything: the plan of the last observation, and how its values arrived.
    struct AggregationSlots {
        const fields::AggregationRule* rule = nullptr;
        std::size_t target = 0;            // position in the plan
        std::vector<std::size_t> sources;  // per source of the rule, its position (npos: none)
    };
    struct AllPlan {
        std::shared_ptr<const ObservationPlan> plan;
        std::vector<const Observable*> sources;           // protocols in id order, then generators
        std::vector<std::vector<std::uint32_t>> orders;   // per source, the positions it reported, in order
        std::vector<std::vector<fields::SimulationField>> names;  // and their names side by side
        std::vector<AggregationSlots> aggregations;       // in map order
        std::uint64_t aggregations_revision = 0;
    };
    // The values of a block whose observables report what `all_` expects; none when one of them
    // reports another name, another order or a name twice (the block is then collected anew). The
    // failure of a source is the observation's, as on the map's road (put into `failed`, with none
    // returned): the source is not asked twice for the block.
    std::optional<SingleStepObservables> collect_all_planned(const ObservationInputs& in, std::uint64_t block,
                                                             std::optional<DynError>& failed);
    std::expected<SingleStepObservables, DynError> collect_all_anew(const ObservationInputs& in, std::uint64_t block);

    AllPlan all_;
    std::vector<const Observable*> sources_now_;
    std::vector<std::uint32_t> writer_;  // per position, this block: 0 none, else who wrote it
};

// The observation of an observation block through the step's cache: everything (collect_all) or
// what the consumers want, asked again at `block`.
std::expected<SingleStepObservables, DynError> observe_block(const ObservationInputs& in, ObservationCache& cache,
                                                             bool collect_all, std::uint64_t block);

// The value of a metric's recorded series for a condition evaluated at `current_block`: it must
// exist ("Metric name {text} does not exist in simulation") and its last entry must be at the
// block before (block 0 at block 0) ("No metric {text} available in block BlockNumber({}), last
// available in block BlockNumber({})").
std::expected<decimal::Decimal, DynError> metric_at_block(const fields::SimulationField& field,
                                                          const std::vector<ObservedPoint>* series,
                                                          std::uint64_t current_block,
                                                          const fields::SimulatorRegistry& registry);

}  // namespace kelvara::sim
