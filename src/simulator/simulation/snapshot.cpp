// The simulator snapshot: the written form of a whole Simulator and its reader.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/random/forms.hpp"
#include "simulator/simulation/simulator.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

using record::ReadError;
using record::RecordReader;
using record::Value;

// Reads and writes the block in progress, which only the snapshot sees.
struct SnapshotAccess {
    // True only while a block is part-way done: step sets the block at a boundary and clears it
    // when the block completes, so a fresh simulator or one between completed steps writes no
    // "progress".
    static bool has_progress(const Simulator& s) { return s.progress_.block.has_value(); }
    static Value write_progress(const Simulator& s);
    static void read_progress(Simulator& s, const Value& node);
};

namespace {

// A hint with no block (never) is written as null; next_block_from_value maps null back to never,
// so the two round-trip.
Value next_block_to_value(const NextBlock& hint) {
    return hint.block() ? Value::integer(*hint.block()) : Value::null();
}

// Any non-null value must decode as an unsigned 64-bit block number.
NextBlock next_block_from_value(const Value& node) {
    if (node.is_null()) return NextBlock::never();
    return NextBlock::block(record::decode<std::uint64_t>(node));
}

// Entries are written in the text order of their ids rather than the hash map's order, so equal
// simulators give equal text; each model becomes {"estimator": tagged, "transformer": tagged}
// through write_registered.
Value write_execution_cost_models(const ExecutionCostModels& models) {
    Value out = Value::map();
    const auto by_text = [](const types::IdentifierOrAddr& id) { return id.view(); };
    for (const auto* e : entries_in_key_order(models, by_text)) {
        Value model = Value::map();
        model.insert("estimator", write_registered(*e->second.estimator));
        model.insert("transformer", write_registered(*e->second.transformer));
        out.insert(e->first.str(), std::move(model));
    }
    return out;
}

// Both parts are required and read back through their registries; if the map yields one id twice,
// insert_or_assign keeps the later entry.
ExecutionCostModels read_execution_cost_models(const Value& node) {
    using Presence = RecordReader::Presence;
    ExecutionCostModels models;
    for (const auto& entry : record::read_map(node, "a map of execution-cost models")) {
        auto id = record::decode<types::IdentifierOrAddr>(entry.key);
        std::unique_ptr<DeviationEstimator> estimator;
        std::unique_ptr<TxTransformer> transformer;
        RecordReader(entry.value, "struct ExecutionCostModel")
            .field("estimator", [&](const Value& v) { estimator = estimator_registry().read(v); }, Presence::Required)
            .field("transformer", [&](const Value& v) { transformer = tx_transformer_registry().read(v); },
                   Presence::Required)
            .read();
        models.insert_or_assign(std::move(id), ExecutionCostModel(std::move(estimator), std::move(transformer)));
    }
    return models;
}

// Same id-text ordering as the execution-cost models, so the written fee models do not depend on
// hash order.
Value write_fee_models(const FeeModels& models) {
    Value out = Value::map();
    const auto by_text = [](const types::IdentifierOrAddr& id) { return id.view(); };
    for (const auto* e : entries_in_key_order(models, by_text)) out.insert(e->first.str(), write_registered(*e->second));
    return out;
}

FeeModels read_fee_models(const Value& node) {
    FeeModels models;
    for (const auto& entry : record::read_map(node, "a map of fee models")) {
        auto id = record::decode<types::IdentifierOrAddr>(entry.key);
        models.insert_or_assign(std::move(id), fee_model_registry().read(entry.value));
    }
    return models;
}

// The insertion order matches read_simulator's field list: the first ten keys are the ones an
// array form of the simulator may hold positionally, and the three that follow are optional on
// reading.
Value write_simulator(const Simulator& s) {
    Value generators = Value::sequence();
    for (const auto& generator : s.generators) generators.push(write_registered(*generator));

    // Requests are written without their system origin; read_simulator derives it again from the
    // generators.
    Value requests = Value::sequence();
    for (const TxRequest& request : s.mem_pool.tx) requests.push(request.to_value());
    Value mem_pool = Value::map();
    mem_pool.insert("tx", std::move(requests));

    Value mapping = Value::map();
    for (const auto& [id, sources] : s.observable_mapping) {
        Value list = Value::sequence();
        for (const auto& source : sources) list.push(source.to_value());
        mapping.insert(id.str(), std::move(list));
    }

    // Aggregations are written as a list of [target, rule] pairs, the target in its Readable form;
    // read_aggregations expects exactly that two-element shape.
    Value aggregations = Value::sequence();
    for (const auto& [target, rule] : s.aggregations) {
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
    out.insert("execution_cost_models", write_execution_cost_models(s.execution_cost_models));
    out.insert("fee_models", write_fee_models(s.fee_models));
    // Written only between a failed step and its retry, so a snapshot taken then resumes the block
    // where it stopped.
    if (SnapshotAccess::has_progress(s)) out.insert("progress", SnapshotAccess::write_progress(s));
    return out;
}

LegacySimulatorMemPool read_mem_pool(const Value& node) {
    LegacySimulatorMemPool pool;
    RecordReader(node, "struct LegacySimulatorMemPool")
        .field(
            "tx",
            [&](const Value& v) {
                // Clearing first makes the pool hold only the requests of this value.
                pool.tx.clear();
                for (const Value& item : record::read_seq(v)) pool.tx.push_back(TxRequest::from_value(item));
            },
            RecordReader::Presence::Required)
        .read();
    return pool;
}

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

// Each item must be a two-element sequence, target first, then rule; a later pair with an equal
// target replaces the earlier one.
Aggregations read_aggregations(const Value& node) {
    Aggregations aggregations;
    for (const Value& item : record::read_seq(node)) {
        record::read_seq(item, "a tuple of size 2");
        record::SeqReader pair(item, "a tuple of size 2", 2);
        auto target = fields::SimulationField::from_value(pair.next());
        auto rule = fields::AggregationRule::from_value(pair.next());
        pair.finish();
        aggregations.insert_or_assign(target, std::move(rule));
    }
    return aggregations;
}

// time, state and rng are optionals filled by their field readers; all three are Required, so the
// dereferences below only run after each has been read.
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
    ExecutionCostModels execution_cost_models;
    FeeModels fee_models;
    // Points into the parsed tree, which outlives this call; a null "progress" counts as absent.
    // It is read only after the simulator is built, because its checks need current_block and the
    // generators.
    const Value* progress = nullptr;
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
        .field("execution_cost_models", [&](const Value& v) { execution_cost_models = read_execution_cost_models(v); },
               Presence::Defaulted)
        .field("fee_models", [&](const Value& v) { fee_models = read_fee_models(v); }, Presence::Defaulted)
        .field("progress", [&](const Value& v) { progress = v.is_null() ? nullptr : &v; }, Presence::Defaulted)
        // The models and the block in progress joined the saved form later: a short array counts the ten.
        .counted_fields(10)
        .read();
    // The written requests carry no origin: a queued request is the system's own when one of the
    // system's generators of the snapshot claims it.
    for (TxRequest& request : mem_pool.tx) {
        // A request counts as the system's own when any generator of the snapshot claims it,
        // matching the flag set per producing generator in run_tx_generators.
        request.system_origin = std::any_of(generators.begin(), generators.end(), [&](const auto& generator) {
            return generator->claims_system_request(request);
        });
    }
    Simulator out(interval, collect_all, std::move(*time), std::move(generators), std::move(mem_pool),
                  std::move(mapping), std::move(*state), current_block, std::move(aggregations),
                  std::move(execution_cost_models), std::move(fee_models), *rng);
    // asked_again is not part of the written form, so after a read it is empty; a block that then
    // repeats too often fails with only the plain head message.
    if (progress) SnapshotAccess::read_progress(out, *progress);
    return out;
}

}  // namespace

// {"block", "spot_advanced", "generated": [bool per generator], "generator_hint",
//  "transactions_done", "hint"}, hints as a block number or null (never).
Value SnapshotAccess::write_progress(const Simulator& s) {
    // Dereferencing block assumes has_progress, which write_simulator checks before calling.
    const auto& p = s.progress_;
    Value generated = Value::sequence();
    for (bool done : p.generated) generated.push(Value::boolean(done));
    Value out = Value::map();
    out.insert("block", Value::integer(*p.block));
    out.insert("spot_advanced", Value::boolean(p.spot_advanced));
    out.insert("generated", std::move(generated));
    out.insert("generator_hint", next_block_to_value(p.generator_hint));
    out.insert("transactions_done", Value::boolean(p.transactions_done));
    out.insert("hint", next_block_to_value(p.hint));
    return out;
}

// The record is read into a local and only assigned once both checks pass. A generated list
// shorter than the generators is accepted: run_tx_generators pads it with false, so with three
// generators and [true], generators 1 and 2 run again on retry.
void SnapshotAccess::read_progress(Simulator& s, const Value& node) {
    using Presence = RecordReader::Presence;
    Simulator::BlockProgress p;
    std::uint64_t block = 0;
    RecordReader(node, "struct BlockProgress")
        .required("block", block)
        .required("spot_advanced", p.spot_advanced)
        .field(
            "generated",
            [&](const Value& v) {
                p.generated.clear();
                for (const Value& item : record::read_seq(v)) p.generated.push_back(record::read_bool(item));
            },
            Presence::Required)
        .field("generator_hint", [&](const Value& v) { p.generator_hint = next_block_from_value(v); },
               Presence::Required)
        .required("transactions_done", p.transactions_done)
        .field("hint", [&](const Value& v) { p.hint = next_block_from_value(v); }, Presence::Required)
        .read();
    // A progress record belongs to the current block and to these generators; anything else is not
    // a state the simulator can be in.
    if (block != s.current_block) {
        throw std::move(ReadError::custom(fmt::format("the block in progress {} is not the current block {}", block,
                                                      s.current_block))
                            .at(node));
    }
    // A longer list would name generators that do not exist, so it is rejected together with the
    // node's position.
    if (p.generated.size() > s.generators.size()) {
        throw std::move(ReadError::custom(fmt::format("the block in progress names {} generators, the simulator has {}",
                                                      p.generated.size(), s.generators.size()))
                            .at(node));
    }
    // Set only after validation, so block is known to equal current_block.
    p.block = block;
    s.progress_ = std::move(p);
}

// Writer failures from any member surface as a DynError; an InvariantViolation is rethrown rather
// than turned into an ordinary error.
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

// Parse errors come back as they are; ReadErrors thrown by any nested reader become the unexpected
// result, while other exceptions propagate.
std::expected<Simulator, ReadError> Simulator::from_json(std::string_view text) {
    auto tree = record::parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    try {
        std::optional<Simulator> out;
        RecordReader(*tree, "struct PySimulator")
            .field("inner", [&](const Value& v) { out.emplace(read_simulator(v)); }, RecordReader::Presence::Required)
            .read();
        // "inner" is Required, so reaching here means read_simulator ran and out holds a value.
        return std::move(*out);
    } catch (const ReadError& e) {
        return std::unexpected(e);
    }
}

}  // namespace kelvara::sim
