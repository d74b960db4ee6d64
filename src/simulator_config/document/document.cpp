#include "simulator_config/document/document.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "simulator_config/document/read_helpers.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::config {

namespace {

using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::Unexpected;

constexpr std::string_view kConfigFile = "internally tagged enum ConfigFile";
constexpr std::string_view kVersion = "1.0.0";

enum class Road { Json, Yaml };

// ---- keys given twice -------------------------------------------------------------------------

using record::PlaceStep;

bool is_key(const PlaceStep& step, std::string_view key) {
    return step.key != nullptr && step.key->is_string() && step.key->as_string() == key;
}
bool is_index(const PlaceStep& step) { return step.key == nullptr; }
// The member `name` of a record, which a sequence form or a key written as a number names by its
// `position`.
bool is_field(const PlaceStep& step, std::string_view name, std::uint64_t position) {
    if (is_index(step)) return step.index == position;
    return is_key(step, name) || (step.key->kind() == Kind::U64 && step.key->as_u64() == position);
}

// Whether `place` is an entry of the spot list or lies below one. An entry's reader reads it whole:
// its own keys, a kind's parameters, and what it skips unread.
bool in_spot_entry(std::span<const PlaceStep> place) {
    return place.size() >= 3 && is_key(place[0], "spot") && is_field(place[1], "spot_list", 0) && is_index(place[2]);
}

// The declared fields of the record at `place`, or none when the map there is not one of the
// records below. Their readers refuse a field given twice with "duplicate field `{}`".
std::span<const std::string_view> record_fields(std::span<const PlaceStep> place) {
    static constexpr std::array<std::string_view, 14> kCommon = {
        "timestamp_start", "timestamp_end", "block_number_start", "block_number_end", "numeraire",
        "block_step_metrics", "collect_all_observables", "use_arbitrageur", "arbitrage_block_frequency",
        "mandatory_tokens", "plot_output", "save_metrics", "gas_fee_ccy", "gas_fee"};
    static constexpr std::array<std::string_view, 3> kSimulationEnv = {"seed", "tokens_info", "protocols_to_simulate"};
    static constexpr std::array<std::string_view, 2> kBackTestEnv = {"token_addresses", "protocols_to_replay"};
    static constexpr std::array<std::string_view, 1> kTokenDetail = {"decimals"};
    static constexpr std::array<std::string_view, 2> kSpotList = {"spot_list", "correlation"};
    static constexpr std::array<std::string_view, 4> kActor = {"name", "wallet", "strategy", "benchmarks"};
    static constexpr std::array<std::string_view, 3> kStrategy = {"timed_events", "continuous_events", "custom_variables"};
    static constexpr std::array<std::string_view, 2> kBenchmark = {"strategy_name", "params"};
    static constexpr std::array<std::string_view, 1> kBenchmarkParams = {"token"};
    static constexpr std::array<std::string_view, 2> kCustomVariable = {"name", "value"};
    static constexpr std::array<std::string_view, 5> kEvent = {"timestamp", "block_number", "name", "frequency", "actions"};
    static constexpr std::array<std::string_view, 4> kAction = {"action_name", "condition", "protocol_id", "custom_variables"};
    const std::size_t n = place.size();
    if (n == 0) return {};
    if (n == 1) {
        if (is_key(place[0], "common")) return kCommon;
        if (is_key(place[0], "simulation_environment")) return kSimulationEnv;
        if (is_key(place[0], "backtest_environment")) return kBackTestEnv;
        if (is_key(place[0], "spot")) return kSpotList;
        return {};
    }
    if (n == 3 && is_key(place[0], "simulation_environment") && is_key(place[1], "tokens_info") && !is_index(place[2])) {
        return kTokenDetail;
    }
    if (!is_key(place[0], "actors") || !is_index(place[1])) return {};
    // Below one actor: actors[i]...
    const std::span<const PlaceStep> in = place.subspan(2);
    auto custom_variable = [&](std::span<const PlaceStep> rest) {
        return rest.size() == 2 && is_key(rest[0], "custom_variables") && is_index(rest[1]);
    };
    if (in.empty()) return kActor;
    if (in.size() == 2 && is_key(in[0], "benchmarks") && is_index(in[1])) return kBenchmark;
    if (in.size() == 3 && is_key(in[0], "benchmarks") && is_index(in[1]) && is_key(in[2], "params")) return kBenchmarkParams;
    if (!is_key(in[0], "strategy")) return {};
    if (in.size() == 1) return kStrategy;
    if (custom_variable(in.subspan(1))) return kCustomVariable;
    if (in.size() < 3 || !(is_key(in[1], "timed_events") || is_key(in[1], "continuous_events")) || !is_index(in[2])) return {};
    const std::span<const PlaceStep> event = in.subspan(3);  // below one event
    if (event.empty()) return kEvent;
    if (event.size() < 2 || !is_key(event[0], "actions") || !is_index(event[1])) return {};
    if (event.size() == 2) return kAction;
    if (custom_variable(event.subspan(2))) return kCustomVariable;
    return {};
}

// A key given twice in one of these records is left to the record's reader, which refuses a
// declared field given twice ("duplicate field `seed`") and an undeclared key as it does when given
// once. An action's undeclared keys are its call's arguments, a map: only its declared fields are
// left to it. The common section names the key with its line beside its one error; an entry of the
// spot list, whose every fault is its one error, takes every key in it. Every other key given twice
// below the top level (a token of a wallet, an argument of an action, a protocol kind, a key inside
// a protocol's configuration) is refused by the text reader, which names its place: no value given
// in a document is dropped.
bool left_to_reader(std::span<const PlaceStep> place, const Value& key) {
    if (in_spot_entry(place)) return true;
    const std::span<const std::string_view> fields = record_fields(place);
    if (fields.empty()) return false;
    if (fields.front() != "action_name") return true;
    return key.is_string() && std::find(fields.begin(), fields.end(), key.as_string()) != fields.end();
}

const record::RepeatedKeyRule& repeated_keys() {
    static const record::RepeatedKeyRule rule(record::RepeatedKeys::RefusedBelowTop, left_to_reader);
    return rule;
}

// Reads one entry of `actors` under its name ("actor alice: …"), or its index when the name does not
// read ("actor 0: …").
ActorConfig read_actor(const Value& item, std::size_t index) {
    return read_helpers::located(
        [&] { return read_helpers::place("actor", read_helpers::name_of<types::Identifier>(item, "name"), index); },
        [&] { return ActorConfig::from_value(item); });
}

// The tag's value must be the text "1.0.0". JSON takes only a string; YAML compares every scalar
// by its text (a plain 1.0 is the text 1.0).
std::optional<ReadError> read_version_tag(const Value& node, Road road) {
    std::string_view text;
    if (node.is_string()) {
        text = node.as_string();
    } else if (road == Road::Yaml && node.is_plain_scalar()) {
        text = node.raw_text();
    } else {
        return std::move(ReadError::invalid_type(Unexpected::of(node), "variant identifier").at(node));
    }
    if (text != kVersion) {
        const std::string_view expected[] = {kVersion};
        return std::move(ReadError::unknown_variant(text, expected).at(node));
    }
    return std::nullopt;
}

// The tag among the members of the top-level value, taken in document order: the entry keyed
// "version" of a map, or the first item of a sequence. The text reader runs it on each member as
// it reads it (so a refused tag comes before a fault of the text after it), and the first pass
// again on the whole tree (which holds the members of a tree the text reader did not check).
class TagReader {
public:
    explicit TagReader(Road road) : road_(road) {}

    // Whether a member (a sequence's item without a key) is the tag.
    static bool is_tag(const Value* key, std::size_t index) {
        return key == nullptr ? index == 0 : key->is_string() && key->as_string() == "version";
    }

    // The refusal of a member, if it is a tag that is refused.
    std::optional<ReadError> member(const Value* key, std::size_t index, const Value& value) {
        if (!is_tag(key, index)) return std::nullopt;
        if (tagged_) {
            // Only a map's entry can be a second tag: a sequence has one first item.
            ReadError duplicate = ReadError::duplicate_field("version");
            return std::move(key ? duplicate.at_end_of(*key) : duplicate.at(value));
        }
        tagged_ = true;
        return read_version_tag(value, road_);
    }
    bool tagged() const { return tagged_; }

    // Checks that each hold a tag reader of their own: one for each reading of a text.
    static record::TopMemberCheckMaker checks(Road road) {
        return [road]() -> record::TopMemberCheck {
            return [tag = TagReader(road)](const Value* key, std::size_t index, const Value& value) mutable {
                return tag.member(key, index, value);
            };
        };
    }

private:
    Road road_;
    bool tagged_ = false;
};

// First pass: the tag out of the top level; what remains is the body.
Value split_tag(Value& top, Road road) {
    if (top.is_empty_document()) {
        throw std::move(ReadError::invalid_type(Unexpected::option(), kConfigFile).at(top));
    }
    TagReader tag(road);
    if (top.is_map()) {
        Value body = Value::map();
        auto& entries = top.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            MapEntry& e = entries[i];
            if (!TagReader::is_tag(&e.key, i)) {
                body.entries().push_back(std::move(e));
            } else if (auto refusal = tag.member(&e.key, i, e.value)) {
                throw std::move(*refusal);
            }
        }
        if (!tag.tagged()) throw std::move(ReadError::missing_field("version").at_end_of(top));
        return body;
    }
    if (top.is_seq()) {
        auto& items = top.items();
        if (items.empty()) throw std::move(ReadError::missing_field("version").at_end_of(top));
        if (auto refusal = tag.member(nullptr, 0, items.front())) throw std::move(*refusal);
        items.erase(items.begin());
        return Value::sequence(std::move(items));
    }
    throw std::move(ReadError::invalid_type(Unexpected::of(top), kConfigFile).at(top));
}

std::expected<ConfigFile, ReadError> read_document(std::expected<Value, ReadError> tree, Road road,
                                                   ConfigVersion::PreReadActors* pre_read = nullptr) {
    if (!tree) return std::unexpected(std::move(tree.error()));
    Value body;
    try {
        body = split_tag(*tree, road);
    } catch (const ReadError& e) {
        return std::unexpected(e);
    }
    // Second pass: the sections read from the buffered tree, whose errors carry no position.
    detach_body(body);
    try {
        return ConfigFile{ConfigVersion::visit_map(body, pre_read)};
    } catch (const ReadError& e) {
        return std::unexpected(e.without_position());
    }
}

}  // namespace

void detach_body(Value& body) {
    auto common_keys = [&body](auto&& each) {
        if (!body.is_map()) return;
        for (MapEntry& section : body.entries()) {
            if (!section.key.is_string() || section.key.as_string() != "common" || !section.value.is_map()) continue;
            for (MapEntry& e : section.value.entries()) each(e.key);
        }
    };
    std::vector<std::pair<record::Position, record::Position>> spans;
    common_keys([&spans](const Value& key) { spans.emplace_back(key.begin(), key.end()); });
    body.detach();
    std::size_t i = 0;
    common_keys([&](Value& key) {
        key.set_span(spans[i].first, spans[i].second);
        ++i;
    });
}

// Each entry's reading, or what it threw: thrown when visit_map comes to the entry, so the document
// fails with the same error, in the same order, as when the entries are read from the tree.
struct ConfigVersion::PreReadActors {
    // One `actors` sequence: the entries read, up to the first that failed, and what that one threw.
    struct Sequence {
        std::vector<ActorConfig> actors;
        std::exception_ptr failed;
    };
    std::vector<Sequence> sequences;
    std::size_t taken = 0;
};

ConfigVersion ConfigVersion::visit_map(const Value& body) { return visit_map(body, nullptr); }

ConfigVersion ConfigVersion::visit_map(const Value& body, PreReadActors* pre_read) {
    if (!body.is_map()) throw std::move(ReadError::invalid_type(Unexpected::of(body), "struct ConfigVersion").at(body));
    std::optional<CommonConfig> common;
    std::optional<std::vector<ActorConfig>> actors;
    bool spot_seen = false;
    std::optional<SpotList> spot;
    std::vector<const MapEntry*> rest;
    for (const MapEntry& e : body.entries()) {
        if (e.key.is_string()) {
            const std::string& k = e.key.as_string();
            if (k == "common") {
                if (common) throw std::move(ReadError::duplicate_field(k).at(e.key));
                common = read_helpers::located("common", [&] { return CommonConfig::from_value(e.value); });
                continue;
            }
            if (k == "actors") {
                if (actors) throw std::move(ReadError::duplicate_field(k).at(e.key));
                actors.emplace();
                if (pre_read != nullptr && e.value.is_seq()) {
                    auto& sequence = pre_read->sequences.at(pre_read->taken++);
                    if (sequence.failed) std::rethrow_exception(sequence.failed);
                    actors = std::move(sequence.actors);
                    continue;
                }
                const auto& items = record::read_seq(e.value);
                actors->reserve(items.size());
                for (std::size_t i = 0; i < items.size(); ++i) actors->push_back(read_actor(items[i], i));
                continue;
            }
            if (k == "spot") {
                if (spot_seen) throw std::move(ReadError::duplicate_field(k).at(e.key));
                spot_seen = true;
                spot = record::decode<std::optional<SpotList>>(e.value);
                continue;
            }
        } else if (e.key.kind() != Kind::U64) {
            throw std::move(ReadError::invalid_type(Unexpected::of(e.key), "field identifier").at(e.key));
        }
        rest.push_back(&e);
    }
    if (!common) throw std::move(ReadError::missing_field("common").at_end_of(body));
    std::optional<SimulationOrBacktestEnvironment> env;
    for (auto it = rest.begin(); it != rest.end(); ++it) {
        const MapEntry& e = **it;
        if (e.key.is_string() &&
            (e.key.as_string() == "simulation_environment" || e.key.as_string() == "backtest_environment")) {
            env = SimulationOrBacktestEnvironment::deserialize(e.key.as_string(), e.value);
            rest.erase(it);
            break;
        }
    }
    if (!env) throw ReadError::custom("no variant of enum SimulationOrBacktestEnvironment found in flattened data");
    if (!rest.empty()) {
        const Value& key = rest.front()->key;
        if (key.is_string()) throw std::move(ReadError::custom("unknown field `" + key.as_string() + "`").at(key));
        throw std::move(ReadError::custom("unexpected map key").at(key));
    }
    return ConfigVersion{*std::move(common), actors ? *std::move(actors) : std::vector<ActorConfig>{}, *std::move(env),
                         std::move(spot)};
}

std::expected<sim::SimulationTime, sim::SimulatorError> ConfigVersion::simulation_time() const {
    const bool simulated = simulation_or_backtest_environment.simulation() != nullptr;
    if (const CommonBlockNumber* b = common.block_number()) {
        if (simulated) return sim::SimulationTime::create(b->block_number_start.value, b->block_number_end.value);
        auto source = sim::installed_block_source();
        if (!source) return std::unexpected(std::move(source.error()));
        return sim::SimulationTime::from_block_range(**source, b->block_number_start.value, b->block_number_end.value);
    }
    const CommonTimestamp& t = *common.timestamp();
    if (simulated) {
        return sim::SimulationTime::first_and_stop_blocks(t.timestamp_start.instant(), t.timestamp_end.instant(),
                                                          sim::SimulationBlockProvider{});
    }
    auto source = sim::installed_block_source();
    if (!source) return std::unexpected(std::move(source.error()));
    return sim::SimulationTime::from_timestamp_range(**source, t.timestamp_start.instant(), t.timestamp_end.instant());
}

std::expected<ConfigFile, ReadError> ConfigFile::deserialize_json(std::string_view text) {
    // The actors are read one by one as the parser completes them, each from its own small tree
    // (detached, as the second pass reads the body): a document of many actors never holds all
    // their trees at once.
    ConfigVersion::PreReadActors pre_read;
    record::StreamedItems streamed{
        "actors", [&] { pre_read.sequences.emplace_back(); },
        [&](Value&& item) {
            auto& sequence = pre_read.sequences.back();
            // Only the first failure is reported: the entries after it need not be read.
            if (sequence.failed) return;
            item.detach();
            try {
                sequence.actors.push_back(read_actor(item, sequence.actors.size()));
            } catch (...) {
                sequence.failed = std::current_exception();
            }
        }};
    return read_document(record::parse_json(text, streamed, repeated_keys(), TagReader::checks(Road::Json)()),
                         Road::Json, &pre_read);
}

std::expected<ConfigFile, ReadError> ConfigFile::deserialize_yaml(std::string_view text) {
    auto document = record::parse_yaml_document(text, repeated_keys(), TagReader::checks(Road::Yaml));
    if (!document) return std::unexpected(std::move(document.error()));
    return std::move(*document).after(read_document(std::move(document->root), Road::Yaml));
}

}  // namespace kelvara::config
