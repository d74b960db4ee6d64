/*
 * Gathers the metric values of a block, either only the fields that consumers want or every
 * observable's output. The wanted path unions each consumer's fields, adds the sources of wanted
 * aggregation targets, groups the fields by protocol, asks each protocol's mapped sources, and
 * then evaluates the aggregations for wanted targets. The all path asks every protocol in id order
 * and then every generator, merges their maps with a conflict check on duplicates, and evaluates
 * every aggregation. ObservationCache keeps these plans between blocks; collect and outputs_at
 * read the groups that consume's plan builds, so consume runs first for each block. collect_all
 * replays the previous block's name order by position and falls back to the map merge whenever
 * anything differs.
 */
#include "simulator/simulation/observation.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "simulator/shared_state/shared_state.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

using decimal::Decimal;
using fields::ObservableSource;
using fields::SimulationField;

// The first consumer error stops the pass. The next-block hint is the earliest of all consumers'
// hints, and the wanted set is the union of their `now` sets.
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

// Sources are gathered before any is inserted, so the target check sees only the fields originally
// wanted. A target wanted only because it is another aggregation's source does not pull in its own
// sources: expansion goes one level.
void add_aggregation_inputs(const Aggregations& aggregations, FieldSet& wanted) {
    std::vector<const SimulationField*> inputs;
    for (const auto& [target, rule] : aggregations) {
        if (!wanted.contains(target)) continue;
        for (const SimulationField& source : rule.sources()) inputs.push_back(&source);
    }
    for (const SimulationField* input : inputs) wanted.insert(*input);
}

// A field with a protocol goes under that protocol's set, and any other field goes to `base`.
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

namespace {

// The observable behind a source: null for the base-field source; an error when the object has no
// observable side.
std::expected<const Observable*, DynError> source_observable(const ObservationInputs& in,
                                                             const ObservableSource& source) {
    switch (source.variant()) {
        case ObservableSource::Variant::Generator: {
            const std::uint64_t index = source.generator_index();
            // An index past the generators, like a missing protocol below, ends the run through
            // invariant_failure rather than returning an error.
            if (index >= in.generators.size()) invariant_failure("Generator went unexpectedly missing during runtime");
            const TxGenerator& generator = *in.generators[static_cast<std::size_t>(index)];
            const Observable* observable = generator.as_observable();
            if (!observable) {
                return std::unexpected(DynError::fmt("Generator {} is not an observable", generator.id().view()));
            }
            return observable;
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
            return observable;
        }
        // The base-field source has no observable, and callers treat the null as "nothing to
        // report".
        case ObservableSource::Variant::BaseField: return nullptr;
    }
    return nullptr;
}

}  // namespace

// The fields are passed to the observable as its filter. A base-field source yields an empty map
// without being asked.
std::expected<MetricValues, DynError> observe_source(const ObservationInputs& in, const ObservableSource& source,
                                                     const FieldSet& fields, SimulationClock clock) {
    auto observable = source_observable(in, source);
    if (!observable) return std::unexpected(std::move(observable.error()));
    if (!*observable) return MetricValues{};
    return (*observable)->observe(&fields, clock, SharedStateRef(in.shared_state));
}

namespace {

bool grouped_contains(const GroupedFields& grouped, const SimulationField& field) {
    const auto* protocol = field.protocol();
    // A field without a protocol is looked up in `base`; any other is looked up only in its own
    // protocol's set.
    if (!protocol) return grouped.base.contains(field);
    auto it = grouped.by_protocol.find(*protocol);
    return it != grouped.by_protocol.end() && it->second.contains(field);
}

// Evaluates the aggregations (every one, or those whose target is wanted) into `collected`, in map
// order, so that a later aggregation sees an earlier one's value.
void evaluate_aggregations(const Aggregations& aggregations, MetricValues& collected, const GroupedFields* wanted) {
    auto value_of = [&collected](const SimulationField& field) -> const Decimal* {
        auto it = collected.find(field);
        return it == collected.end() ? nullptr : &it->second;
    };
    for (const auto& [target, rule] : aggregations) {
        if (wanted && !grouped_contains(*wanted, target)) continue;
        const Decimal sum = rule.evaluate(value_of);
        MetricNodePool::of_thread().put(collected, target, sum);
    }
}

// Each source's values are put into `collected` through the thread's node pool, and the source's
// own map is then given back to that pool.
std::expected<void, DynError> observe_group(const ObservationInputs& in, const FieldSet& fields,
                                            std::span<const ObservableSource> sources, SimulationClock clock,
                                            MetricValues& collected) {
    for (const ObservableSource& source : sources) {
        auto values = observe_source(in, source, fields, clock);
        if (!values) return std::unexpected(std::move(values.error()));
        MetricNodePool& pool = MetricNodePool::of_thread();
        for (auto& [field, value] : *values) pool.put(collected, field, value);
        pool.give_back(*values);
    }
    return {};
}

}  // namespace

// A protocol with no entry in the observable mapping is skipped, and base fields are never asked
// for. Only aggregations whose targets are in `grouped` are evaluated.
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
    return SingleStepObservables{block, in.time.time_at(block), ObservedValues::from_map(collected)};
}

namespace {

// Every observable, in the order observing everything asks them: protocols in id order (of two
// equal values the first stays, and the first error is the one reported, whatever order the hashed
// map of protocols iterates in), then generators.
void all_sources(const ObservationInputs& in, std::vector<const Observable*>& out) {
    // Clearing first lets the caller reuse one vector from block to block.
    out.clear();
    for (const auto* entry : entries_in_key_order(in.shared_state.protocols, [](const auto& id) { return id.view(); })) {
        if (const Observable* observable = entry->second->as_observable()) out.push_back(observable);
    }
    for (const auto& generator : in.generators) {
        if (const Observable* observable = generator->as_observable()) out.push_back(observable);
    }
}

// Every metric of `sources` merged into one map, then every aggregation. With `orders`, each
// source's names are also kept there in the order its `observe_into` hands them over.
std::expected<MetricValues, DynError> merge_all(const ObservationInputs& in, std::span<const Observable* const> sources,
                                                SimulationClock clock,
                                                std::vector<std::vector<SimulationField>>* orders) {
    const SharedStateRef state(in.shared_state);
    MetricValues collected;
    auto merge = [&collected](MetricValues values) -> std::expected<void, DynError> {
        // Each entry's node moves over as it is (no copy of the name, no allocation); the new names
        // go in in the source's order, as a copy of each would.
        for (auto next = values.begin(); next != values.end();) {
            auto moved = collected.insert(values.extract(next++));
            // On a duplicate, moved.node still holds the new entry and position points at the
            // value already kept. The rules play out as follows: kept 2 and new NaN keeps 2; kept
            // NaN and new 3 takes 3; kept 1 and new 2 is an error.
            if (moved.inserted) continue;
            const SimulationField& field = moved.node.key();
            const Decimal& value = moved.node.mapped();
            Decimal& kept = moved.position->second;
            if (value.is_nan()) continue;  // a source that could not compute it conflicts with no one
            if (kept.is_nan()) {
                kept = value;
                continue;
            }
            if (kept == value) continue;  // 1.5 and 1.50 agree; the first stays
            auto error = DynError::fmt("metric {} is defined twice with values {} and {}", field.debug(),
                                       kept.to_string(), value.to_string());
            // The rest of `values` is handed back before returning; the caller gives back
            // `collected`.
            MetricNodePool::of_thread().give_back(values);
            return std::unexpected(std::move(error));
        }
        MetricNodePool::of_thread().give_back(values);
        return {};
    };
    // Records only each reported name into orders[i]; the values come back in the map that
    // observe_recorded returns.
    struct Recorder final : MetricSink {
        std::vector<SimulationField>* names = nullptr;
        void put(const SimulationField& field, const Decimal&) override { names->push_back(field); }
    } recorder;
    if (orders) orders->assign(sources.size(), {});
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::expected<MetricValues, DynError> values;
        if (orders) {
            recorder.names = &(*orders)[i];
            values = sources[i]->observe_recorded(nullptr, clock, state, recorder);
        } else {
            values = sources[i]->observe(nullptr, clock, state);
        }
        if (!values) {
            MetricNodePool::of_thread().give_back(collected);
            return std::unexpected(std::move(values.error()));
        }
        if (auto done = merge(std::move(*values)); !done) {
            MetricNodePool::of_thread().give_back(collected);
            return std::unexpected(std::move(done.error()));
        }
    }
    // Every aggregation runs once all sources are merged, with no filter on wanted targets.
    evaluate_aggregations(in.aggregations, collected, nullptr);
    return collected;
}

}  // namespace

std::expected<SingleStepObservables, DynError> collect_all_observables(const ObservationInputs& in,
                                                                       std::uint64_t block) {
    std::vector<const Observable*> sources;
    all_sources(in, sources);
    auto collected = merge_all(in, sources, SimulationClock(in.time, block), nullptr);
    if (!collected) return std::unexpected(std::move(collected.error()));
    return SingleStepObservables{block, in.time.time_at(block), ObservedValues::from_map(*collected)};
}

std::expected<SingleStepObservables, DynError> observe_block(const ObservationInputs& in, bool collect_all,
                                                             std::uint64_t block) {
    // With collect_all the consumers are not asked at all, so their wanted sets and hints are
    // ignored for this block.
    if (collect_all) return collect_all_observables(in, block);
    auto wanted = consumer_pass(in, SimulationClock(in.time, block));
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    add_aggregation_inputs(in.aggregations, wanted->now);
    return collect_observed_values(in, group_fields_by_protocol(wanted->now), block);
}

// Clearing slots_ and planned_ forces the next consume to rebuild every slot and the plan.
void ObservationCache::reset() noexcept {
    slots_.clear();
    planned_ = false;
    grouped_.base.clear();
    grouped_.by_protocol.clear();
    groups_.clear();
    aggregations_.clear();
    outputs_.series.clear();
    by_address_.clear();
    wanted_plan_.reset();
    all_ = AllPlan{};
    sources_now_.clear();
    writer_.clear();
}

namespace {

// Drops the low 4 bits of the address, multiplies by a fixed odd constant and keeps the upper bits
// of the product.
std::size_t address_hash(const void* p) {
    return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9e3779b97f4a7c15ULL) >> 32);
}

}  // namespace

// This is linear probing over a power-of-two table keyed by address, not by value. Only the exact
// objects placed by plan are found, and an equal field at another address reads as null. The table
// is always more than half empty, so the probe meets an empty slot and ends.
ObservationCache::AddressSlot* ObservationCache::address_slot(const SimulationField* field) {
    if (by_address_.empty()) return nullptr;
    const std::size_t mask = by_address_.size() - 1;
    for (std::size_t i = address_hash(field) & mask;; i = (i + 1) & mask) {
        AddressSlot& slot = by_address_[i];
        if (slot.field == field) return &slot;
        if (slot.field == nullptr) return nullptr;
    }
}

std::expected<NextBlock, DynError> ObservationCache::consume(const ObservationInputs& in, SimulationClock clock) {
    // When the number of generators changes, the slots are rebuilt and the plan is marked stale.
    if (slots_.size() != in.generators.size()) {
        slots_.clear();
        slots_.resize(in.generators.size());
        planned_ = false;
    }
    NextBlock hint = NextBlock::never();
    for (std::size_t i = 0; i < in.generators.size(); ++i) {
        Slot& slot = slots_[i];
        const ObservableConsumer* consumer = in.generators[i]->as_observable_consumer();
        // A generator whose consumer side changed starts from an empty wanted set and forces a new
        // plan.
        if (consumer != slot.consumer) {
            slot.consumer = consumer;
            slot.wanted = FieldSet{};
            planned_ = false;
        }
        if (!consumer) continue;
        // consume_into updates slot.wanted in place and reports whether it changed. A change marks
        // the plan stale.
        auto consumed = consumer->consume_into(in.shared_state.registry, clock, slot.wanted);
        if (!consumed) return std::unexpected(std::move(consumed.error()));
        if (consumed->changed) planned_ = false;
        // Each consumer's hint is first raised to at least the current block before taking the
        // minimum.
        hint = hint.min(consumed->next_block.not_before(clock.current_block()));
    }
    // The plan is also rebuilt when the aggregations or the observable mapping carry a new
    // revision, since groups_ and aggregations_ point into both.
    if (!planned_ || aggregations_revision_ != in.aggregations.revision() ||
        mapping_revision_ != in.observable_mapping.revision()) {
        plan(in);
    }
    return hint;
}

void ObservationCache::plan(const ObservationInputs& in) {
    // Built as consumer_pass, add_aggregation_inputs and group_fields_by_protocol build it, so that
    // the sets iterate in the same order.
    FieldSet wanted;
    for (const Slot& slot : slots_) {
        if (slot.consumer) wanted.insert(slot.wanted.begin(), slot.wanted.end());
    }
    add_aggregation_inputs(in.aggregations, wanted);
    grouped_ = group_fields_by_protocol(wanted);
    // groups_ points into grouped_'s sets and into the mapping's source lists, so it is rebuilt
    // together with grouped_.
    groups_.clear();
    for (const auto& [protocol, fields] : grouped_.by_protocol) {
        if (const auto* sources = in.observable_mapping.find(protocol)) groups_.push_back(Group{&fields, sources});
    }
    aggregations_.clear();
    for (const AggregationEntry& entry : in.aggregations) {
        if (grouped_contains(grouped_, entry.first)) aggregations_.push_back(&entry);
    }
    // The table size is the next power of two of 2n + 2, e.g. 3 names give 8 slots and 5 names
    // give 16. A target is counted apart from any equal group field, because its address differs.
    std::size_t names = aggregations_.size();
    for (const Group& group : groups_) names += group.fields->size();
    by_address_.assign(std::bit_ceil(2 * names + 2), AddressSlot{});
    auto place = [this](const SimulationField* field) {
        const std::size_t mask = by_address_.size() - 1;
        std::size_t i = address_hash(field) & mask;
        while (by_address_[i].field != nullptr) i = (i + 1) & mask;
        by_address_[i].field = field;
    };
    for (const Group& group : groups_) {
        for (const SimulationField& field : *group.fields) place(&field);
    }
    for (const AggregationEntry* entry : aggregations_) place(&entry->first);
    aggregations_revision_ = in.aggregations.revision();
    mapping_revision_ = in.observable_mapping.revision();
    planned_ = true;
}

std::expected<const ObserverOutputs*, DynError> ObservationCache::outputs_at(const ObservationInputs& in,
                                                                              std::uint64_t block) {
    const SimulationClock clock(in.time, block);
    // Every kept series is emptied and refilled; those left empty are dropped at the end.
    for (auto& [field, series] : outputs_.series) series.clear();
    std::size_t filled = 0;
    auto fill = [&](const SimulationField& field, const Decimal& value) {
        // The slot caches the series pointer, so later blocks skip the map lookup for planned
        // addresses. A field reported at any other address goes through try_emplace each time.
        AddressSlot* slot = address_slot(&field);
        std::vector<ObservedPoint>* found = slot ? slot->series : nullptr;
        if (!found) {
            found = &outputs_.series.try_emplace(field).first->second;
            if (slot) slot->series = found;
        }
        std::vector<ObservedPoint>& series = *found;
        if (series.empty()) {
            ++filled;
            series.push_back(ObservedPoint{block, value});
        } else {
            series.front().value = value;  // a later source's value replaces an earlier one
        }
    };
    struct Sink final : MetricSink {
        decltype(fill)& to;
        explicit Sink(decltype(fill)& f) : to(f) {}
        void put(const SimulationField& field, const Decimal& value) override { to(field, value); }
    } sink(fill);
    const SharedStateRef state(in.shared_state);
    for (const Group& group : groups_) {
        for (const ObservableSource& source : *group.sources) {
            auto observable = source_observable(in, source);
            if (!observable) return std::unexpected(std::move(observable.error()));
            if (!*observable) continue;
            if (auto done = (*observable)->observe_into(group.fields, clock, state, sink); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
    }
    // A series still empty this block reads as absent.
    auto value_of = [this](const SimulationField& field) -> const Decimal* {
        auto it = outputs_.series.find(field);
        return it == outputs_.series.end() || it->second.empty() ? nullptr : &it->second.front().value;
    };
    // Targets are filled through the same path, so a later aggregation reads an earlier target's
    // sum through value_of.
    for (const AggregationEntry* entry : aggregations_) fill(entry->first, entry->second.evaluate(value_of));
    // When some kept series got no point this block, they are erased and every cached pointer is
    // cleared, so no slot points at an erased series.
    if (filled != outputs_.series.size()) {
        std::erase_if(outputs_.series, [](const auto& entry) { return entry.second.empty(); });
        for (AddressSlot& slot : by_address_) slot.series = nullptr;
    }
    return &outputs_;
}

// Uses the groups and aggregations that consume last planned, so a consume for this block must
// come first.
std::expected<SingleStepObservables, DynError> ObservationCache::collect(const ObservationInputs& in,
                                                                         std::uint64_t block) {
    const SimulationClock clock(in.time, block);
    MetricValues collected;
    for (const Group& group : groups_) {
        if (auto done = observe_group(in, *group.fields, *group.sources, clock, collected); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    auto value_of = [&collected](const SimulationField& field) -> const Decimal* {
        auto it = collected.find(field);
        return it == collected.end() ? nullptr : &it->second;
    };
    for (const AggregationEntry* entry : aggregations_) {
        const Decimal sum = entry->second.evaluate(value_of);
        MetricNodePool::of_thread().put(collected, entry->first, sum);
    }
    return SingleStepObservables{block, in.time.time_at(block), ObservedValues::from_map(collected, &wanted_plan_)};
}

std::expected<SingleStepObservables, DynError> ObservationCache::collect_all(const ObservationInputs& in,
                                                                             std::uint64_t block) {
    all_sources(in, sources_now_);
    // The plan is reused only when the same observables are asked in the same order and the
    // aggregations' revision is unchanged.
    if (all_.plan && all_.sources == sources_now_ && all_.aggregations_revision == in.aggregations.revision()) {
        std::optional<DynError> failed;
        auto planned = collect_all_planned(in, block, failed);
        // A nullopt without an error means this block's reports did not fit the plan. The map path
        // then asks every source again and reports any real conflict itself.
        if (planned) return std::move(*planned);
        if (failed) [[unlikely]] return std::unexpected(std::move(*failed));
    }
    return collect_all_anew(in, block);
}

std::expected<SingleStepObservables, DynError> ObservationCache::collect_all_anew(const ObservationInputs& in,
                                                                                  std::uint64_t block) {
    // Dropping the old plan first means a failure, or a block that cannot be planned, leaves no
    // plan in place.
    all_ = AllPlan{};
    std::vector<std::vector<SimulationField>> orders;
    auto collected = merge_all(in, sources_now_, SimulationClock(in.time, block), &orders);
    if (!collected) return std::unexpected(std::move(collected.error()));
    ObservedValues values = ObservedValues::from_map(*collected);
    // The next block is planned from this one's names: each source's order as positions (a name
    // reported twice by one source is left to the map), each aggregation's target and sources.
    AllPlan next;
    next.plan = values.plan();
    const ObservationPlan& plan = *next.plan;
    std::vector<std::uint32_t> seen(plan.size(), 0);
    next.orders.resize(orders.size());
    for (std::size_t s = 0; s < orders.size(); ++s) {
        std::vector<std::uint32_t>& order = next.orders[s];
        order.reserve(orders[s].size());
        for (const SimulationField& name : orders[s]) {
            const std::size_t at = plan.position(name);
            // A name missing from the plan, or reported twice by one source, leaves the block
            // unplanned: the values are returned and all_ stays empty. The same name from two
            // different sources is allowed, since seen marks per source.
            if (at == ObservationPlan::npos || seen[at] == s + 1) return SingleStepObservables{block, in.time.time_at(block), std::move(values)};
            seen[at] = static_cast<std::uint32_t>(s + 1);
            order.push_back(static_cast<std::uint32_t>(at));
        }
    }
    for (const AggregationEntry& entry : in.aggregations) {
        AggregationSlots slots;
        slots.rule = &entry.second;
        slots.target = plan.position(entry.first);
        // A target must have a position, but an aggregation source may be npos; such a source
        // later reads as absent.
        if (slots.target == ObservationPlan::npos) return SingleStepObservables{block, in.time.time_at(block), std::move(values)};
        for (const SimulationField& source : entry.second.sources()) slots.sources.push_back(plan.position(source));
        next.aggregations.push_back(std::move(slots));
    }
    next.names = std::move(orders);
    next.sources = sources_now_;
    next.aggregations_revision = in.aggregations.revision();
    all_ = std::move(next);
    return SingleStepObservables{block, in.time.time_at(block), std::move(values)};
}

std::optional<SingleStepObservables> ObservationCache::collect_all_planned(const ObservationInputs& in,
                                                                           std::uint64_t block,
                                                                           std::optional<DynError>& failed) {
    const ObservationPlan& plan = *all_.plan;
    const std::size_t n = plan.size();
    // writer_ records which source (counting from 1) first wrote each position, with 0 meaning
    // unwritten and kAggregated marking a target's sum.
    std::vector<Decimal> values = ObservedValues::room(n);
    values.resize(n);
    writer_.assign(n, 0);
    // Each value goes to the position its source reported it at the block before, once its name
    // is checked against the one reported at its turn (names side by side, read in turn); a value
    // also reported by an earlier source is merged as the map merges it.
    struct Sink final : MetricSink {
        Decimal* values;
        std::uint32_t* writer;
        const std::vector<std::uint32_t>* order = nullptr;
        const std::vector<SimulationField>* names = nullptr;
        std::size_t next = 0;
        std::uint32_t source = 0;  // from 1
        std::size_t filled = 0;
        bool off = false;  // another name, order or value than the plan allows
        void put(const SimulationField& field, const Decimal& value) override {
            if (off) return;
            if (next >= order->size()) {
                off = true;
                return;
            }
            const std::uint32_t at = (*order)[next];
            if (!((*names)[next++] == field)) {
                off = true;
                return;
            }
            std::uint32_t& by = writer[at];
            Decimal& kept = values[at];
            if (by == 0) {
                by = source;
                kept = value;
                ++filled;
                return;
            }
            // The same source writing one position twice breaks the plan, as a name it reports
            // twice would.
            if (by == source) {
                off = true;
                return;
            }
            if (value.is_nan()) return;
            if (kept.is_nan()) {
                kept = value;
                return;
            }
            if (!(kept == value)) off = true;  // the conflict is reported by the map's road
        }
    } sink;
    sink.values = values.data();
    sink.writer = writer_.data();
    const SimulationClock clock(in.time, block);
    const SharedStateRef state(in.shared_state);
    for (std::size_t s = 0; s < all_.sources.size(); ++s) {
        sink.order = &all_.orders[s];
        sink.names = &all_.names[s];
        sink.next = 0;
        sink.source = static_cast<std::uint32_t>(s + 1);
        auto done = all_.sources[s]->observe_into(nullptr, clock, state, sink);
        if (!done) {
            failed = std::move(done.error());
            return std::nullopt;
        }
        // A source that reported fewer names than planned also breaks the plan.
        if (sink.off || sink.next != sink.order->size()) return std::nullopt;
    }
    // The aggregations in map order, each seeing the values so far (an earlier target's sum too).
    constexpr std::uint32_t kAggregated = std::numeric_limits<std::uint32_t>::max();
    struct Reading {
        const AggregationSlots* slots = nullptr;
        const Decimal* values = nullptr;
        const std::uint32_t* writer = nullptr;
    } reading{nullptr, values.data(), writer_.data()};
    const fields::AggregationRule::ValueOf value_of = [r = &reading](const SimulationField& source) -> const Decimal* {
        const std::vector<SimulationField>& sources = r->slots->rule->sources();
        // Finds the source's index from its address inside the rule's own sources() vector. An
        // index at or past its size reads as absent.
        const std::size_t i = static_cast<std::size_t>(&source - sources.data());
        if (i >= sources.size()) return nullptr;
        const std::size_t at = r->slots->sources[i];
        // An unwritten position reads as absent, as a missing key does on the map path.
        if (at == ObservationPlan::npos || r->writer[at] == 0) return nullptr;
        return &r->values[at];
    };
    for (const AggregationSlots& slots : all_.aggregations) {
        reading.slots = &slots;
        const Decimal sum = slots.rule->evaluate(value_of);
        // A target that no source wrote counts as filled now. The sum then replaces whatever a
        // source wrote there.
        if (writer_[slots.target] == 0) ++sink.filled;
        writer_[slots.target] = kAggregated;
        values[slots.target] = sum;
    }
    if (sink.filled != n) return std::nullopt;  // a name of the plan went unreported
    return SingleStepObservables{block, in.time.time_at(block), ObservedValues(all_.plan, std::move(values))};
}

std::expected<SingleStepObservables, DynError> observe_block(const ObservationInputs& in, ObservationCache& cache,
                                                             bool collect_all, std::uint64_t block) {
    if (collect_all) return cache.collect_all(in, block);
    // Only consume's error matters here; its next-block hint is dropped.
    if (auto hint = cache.consume(in, SimulationClock(in.time, block)); !hint) {
        return std::unexpected(std::move(hint.error()));
    }
    return cache.collect(in, block);
}

// Turns each observed value into a one-point series at the block.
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
    if (!series || series->empty()) {
        return std::unexpected(DynError::fmt("Metric name {} does not exist in simulation", name()));
    }
    // E.g. at current block 10 the last point must be at block 9; a last point at 7 gives the
    // error naming 9 and 7.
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
