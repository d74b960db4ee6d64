// The simulator snapshot: the written form of a whole Simulator and its reader.
#include <algorithm>
#include <optional>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/random/forms.hpp"
#include "simulator/simulator/simulator.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

using record::ReadError;
using record::RecordReader;
using record::Value;

namespace {

// Builds the record map with its keys in a fixed order. Each generator is written through
// `write_registered`, so `read_simulator` can rebuild it through `generator_registry()`.
// Observable-mapping keys are written as `id.str()` strings. Aggregations are written as a
// sequence of two-element [target, rule] sequences because their keys are structured fields.
Value write_simulator(const Simulator& s) {
    Value generators = Value::sequence();
    for (const auto& generator : s.generators) generators.push(write_registered(*generator));

    Value requests = Value::sequence();
    // Requests are written without their `system_origin`; `read_simulator` derives it again from
    // the generators.
    for (const TxRequest& request : s.mem_pool.tx) requests.push(request.to_value());
    Value mem_pool = Value::map();
    mem_pool.insert("tx", std::move(requests));

    Value mapping = Value::map();
    for (const auto& [id, sources] : s.observable_mapping) {
        Value list = Value::sequence();
        for (const auto& source : sources) list.push(source.to_value());
        mapping.insert(id.str(), std::move(list));
    }

    Value aggregations = Value::sequence();
    for (const auto& [target, rule] : s.aggregations) {
        // The target uses the Readable field form; `read_aggregations` reads it back with
        // `SimulationField::from_value`.
        aggregations.push(Value::sequence({target.to_value(fields::Form::Readable), rule.to_value()}));
    }

    Value out = Value::map();
    out.insert("observe_all_interval", Value::integer(s.observe_all_interval));
    out.insert("collect_all_observables", Value::boolean(s.collect_all_observables));
    out.insert("time", s.time.to_value());
    out.insert("generators", std::move(generators));
    out.insert("mem_pool", std::move(mem_pool));
    out.insert("observable_mapping", std::move(mapping));
    out.insert("shared_state", s.shared_state.to_value());
    out.insert("current_block", Value::integer(s.current_block));
    out.insert("aggregations", std::move(aggregations));
    out.insert("rng", random::to_value(s.rng));
    return out;
}

// "tx" is Required. Clearing before filling makes the callback replace the list instead of
// appending to a default one.
LegacySimulatorMemPool read_mem_pool(const Value& node) {
    LegacySimulatorMemPool pool;
    RecordReader(node, "struct LegacySimulatorMemPool")
        .field(
            "tx",
            [&](const Value& v) {
                pool.tx.clear();
                for (const Value& item : record::read_seq(v)) pool.tx.push_back(TxRequest::from_value(item));
            },
            RecordReader::Presence::Required)
        .read();
    return pool;
}

// Each key is decoded as an `IdentifierOrAddr`. Because of `insert_or_assign`, a key that appears
// twice keeps its first position and takes the later list of sources.
ObservableMapping read_observable_mapping(const Value& node) {
    ObservableMapping mapping;
    for (const auto& entry : record::read_map(node)) {
        auto id = record::decode<types::IdentifierOrAddr>(entry.key);
        std::vector<fields::ObservableSource> sources;
        for (const Value& item : record::read_seq(entry.value)) {
            sources.push_back(fields::ObservableSource::from_value(item));
        }
        mapping.insert_or_assign(id, std::move(sources));
    }
    return mapping;
}

Aggregations read_aggregations(const Value& node) {
    Aggregations aggregations;
    for (const Value& item : record::read_seq(node)) {
        // This first checks that the item is a sequence, reporting "a tuple of size 2" on failure.
        // The `SeqReader` then takes exactly two elements, and `finish()` closes it.
        record::read_seq(item, "a tuple of size 2");
        record::SeqReader pair(item, "a tuple of size 2", 2);
        auto target = fields::SimulationField::from_value(pair.next());
        auto rule = fields::AggregationRule::from_value(pair.next());
        pair.finish();
        aggregations.insert_or_assign(target, std::move(rule));
    }
    return aggregations;
}

// Types without a usable default are held in optionals. Every field is Required, so whenever
// `read()` returns, the optionals are set and the dereferences at the end find values.
Simulator read_simulator(const Value& node) {
    std::uint64_t interval = 0;
    bool collect_all = false;
    std::optional<SimulationTime> time;
    std::vector<std::unique_ptr<TxGenerator>> generators;
    LegacySimulatorMemPool mem_pool;
    ObservableMapping mapping;
    std::optional<SharedState> state;
    std::uint64_t current_block = 0;
    Aggregations aggregations;
    std::optional<random::Pcg64> rng;
    using Presence = RecordReader::Presence;
    RecordReader(node, "struct Simulator")
        .required("observe_all_interval", interval)
        .required("collect_all_observables", collect_all)
        .field("time", [&](const Value& v) { time = SimulationTime::from_value(v); }, Presence::Required)
        .field(
            "generators",
            [&](const Value& v) {
                generators.clear();
                for (const Value& item : record::read_seq(v)) generators.push_back(generator_registry().read(item));
            },
            Presence::Required)
        .field("mem_pool", [&](const Value& v) { mem_pool = read_mem_pool(v); }, Presence::Required)
        .field("observable_mapping", [&](const Value& v) { mapping = read_observable_mapping(v); }, Presence::Required)
        .field("shared_state", [&](const Value& v) { state = SharedState::from_value(v); }, Presence::Required)
        .required("current_block", current_block)
        .field("aggregations", [&](const Value& v) { aggregations = read_aggregations(v); }, Presence::Required)
        .field("rng", [&](const Value& v) { rng = record::decode<random::Pcg64>(v); }, Presence::Required)
        .read();
    // The written requests carry no origin: a queued request is the system's own when one of the
    // system's generators of the snapshot claims it.
    for (TxRequest& request : mem_pool.tx) {
        // A request gets `system_origin` true only when at least one generator claims it. With no
        // generators, `any_of` yields false.
        request.system_origin = std::any_of(generators.begin(), generators.end(), [&](const auto& generator) {
            return generator->claims_system_request(request);
        });
    }
    return Simulator(interval, collect_all, std::move(*time), std::move(generators), std::move(mem_pool),
                     std::move(mapping), std::move(*state), current_block, std::move(aggregations), {}, {}, *rng);
}

}  // namespace

// The tree is wrapped under "inner". `InvariantViolation` is rethrown so that internal breaches
// still propagate. Any other standard exception becomes a `DynError` result.
std::expected<std::string, DynError> Simulator::to_json() const {
    try {
        Value top = Value::map();
        top.insert("inner", write_simulator(*this));
        return record::to_json_string(top);
    } catch (const InvariantViolation&) {
        throw;
    } catch (const std::exception& e) {
        return std::unexpected(DynError::from(e));
    }
}

// A JSON parse error is returned unchanged. Only `ReadError` is caught: any other exception thrown
// by the readers propagates to the caller.
std::expected<Simulator, ReadError> Simulator::from_json(std::string_view text) {
    auto tree = record::parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    try {
        std::optional<Simulator> out;
        RecordReader(*tree, "struct PySimulator")
            .field("inner", [&](const Value& v) { out.emplace(read_simulator(v)); }, RecordReader::Presence::Required)
            .read();
        return std::move(*out);
    } catch (const ReadError& e) {
        return std::unexpected(e);
    }
}

}  // namespace kelvara::sim
