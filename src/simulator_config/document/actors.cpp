/*
 * Reads the actors section of a configuration document from value-tree nodes into the config
 * records, and writes actions and events back as maps. Most records go through RecordReader with
 * one handler per field, while actions and events scan map entries by hand: an action picks out
 * its four named keys and keeps every other key as a call argument, and an event is tried as a
 * timestamp-started or a block-started form by record::untagged. Every failure throws
 * record::ReadError, and read_helpers::located prefixes an error with the place it came from, such
 * as an event's name and index.
 */
#include "simulator_config/document/actors.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_config/document/read_helpers.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::config {

namespace {

using read_helpers::fail;
using read_helpers::reject_form;
using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::RecordReader;
using record::Unexpected;

// Returns the node's own text by reference, or throws the reader's type refusal naming "a string".
const std::string& text_value(const Value& node) { return record::read_string(node, "a string"); }

}  // namespace

// ---- custom variables and actions ----

CustomVariableConfig CustomVariableConfig::from_value(const Value& node) {
    // Both members are required, and the value is turned into a generic JSON value located under
    // "value".
    CustomVariableConfig c;
    RecordReader(node, "struct CustomVariableConfig")
        .field("name", [&](const Value& v) { c.name = text_value(v); }, RecordReader::Presence::Required)
        .field("value", [&](const Value& v) { c.value = to_json_value(v, "value"); }, RecordReader::Presence::Required)
        .read();
    return c;
}

// Scans the entries once by hand, because any key other than the four named ones becomes a call
// argument and no fixed field list can catch those.
ActionConfig ActionConfig::from_value(const Value& node) {
    if (!node.is_map()) fail(ReadError::invalid_type(Unexpected::of(node), "struct ActionConfig"), node);
    ActionConfig a;
    // One flag per named key, so a key given twice fails at its second occurrence instead of
    // silently overwriting.
    bool have_name = false, have_condition = false, have_protocol = false, have_vars = false;
    // Pointers into the node's entries, valid only while the node lives; they are read after the
    // scan so that required-key failures come first.
    std::vector<const MapEntry*> rest;
    auto once = [](bool& seen, std::string_view key, const Value& at) {
        if (seen) fail(ReadError::duplicate_field(key), at);
        seen = true;
    };
    for (const MapEntry& e : node.entries()) {
        if (e.key.is_string()) {
            const std::string& k = e.key.as_string();
            if (k == "action_name") {
                once(have_name, k, e.key);
                a.action_name = record::decode<Identifier>(e.value);
                continue;
            }
            if (k == "condition") {
                once(have_condition, k, e.key);
                // A null condition leaves the member empty, the same as leaving the key out.
                if (!e.value.is_null()) a.condition = SharedText(text_value(e.value));
                continue;
            }
            if (k == "protocol_id") {
                once(have_protocol, k, e.key);
                (void)text_value(e.value);  // a string, else the reader's type refusal
                // Decoded only after the check above, so a non-string gets the plain string
                // refusal rather than the refusal of the decoder.
                a.protocol_id = record::decode<IdentifierOrAddr>(e.value);
                continue;
            }
            if (k == "custom_variables") {
                once(have_vars, k, e.key);
                a.custom_variables = record::decode<std::vector<CustomVariableConfig>>(e.value);
                continue;
            }
        } else if (e.key.kind() != Kind::U64) {
            fail(ReadError::invalid_type(Unexpected::of(e.key), "field identifier"), e.key);
        }
        rest.push_back(&e);
    }
    // action_name is checked before protocol_id, so a record missing both reports action_name;
    // condition and custom_variables may be absent.
    if (!have_name) fail(ReadError::missing_field("action_name"), node);
    if (!have_protocol) fail(ReadError::missing_field("protocol_id"), node);
    // A call key given twice keeps its first position and its last value: keys amount=1, to=x,
    // amount=2 give the call [amount: 2, to: x].
    for (const MapEntry* e : rest) {
        const std::string& key = text_value(e->key);
        // The key is passed as the location of the JSON conversion, so a failure there names the
        // argument.
        Value v = to_json_value(e->value, key);
        bool replaced = false;
        for (auto& [k, have] : a.call) {
            if (k == key) {
                have = std::move(v);
                replaced = true;
                break;
            }
        }
        if (!replaced) a.call.emplace_back(key, std::move(v));
    }
    return a;
}

// condition is left out when absent and custom_variables when empty, which are the same cases a
// read leaves at their defaults.
Value ActionConfig::to_value() const {
    Value out = Value::map();
    out.insert("action_name", Value::string(action_name.str()));
    if (condition) out.insert("condition", Value::string(condition->str()));
    out.insert("protocol_id", Value::string(protocol_id.str()));
    if (!custom_variables.empty()) {
        Value vars = Value::sequence();
        for (const CustomVariableConfig& c : custom_variables) {
            Value v = Value::map();
            v.insert("name", Value::string(c.name));
            v.insert("value", c.value);
            vars.push(std::move(v));
        }
        out.insert("custom_variables", std::move(vars));
    }
    for (const auto& [k, v] : call) out.insert(k, v);
    return out;
}

// ---- events ----

namespace {

// Reads the keys left after the event's start key. reject_form marks the entry as not this form
// rather than failing the event outright, so the untagged reader can try the other form.
template <class Body>
Body read_event_body(const std::vector<const MapEntry*>& entries) {
    // Decides whether "frequency" is a known key: for a timed body it falls through to the
    // unknown-field branch.
    constexpr bool kContinuous = std::is_same_v<Body, ContinuousConfig>;
    Body body;
    bool have_name = false, have_actions = false, have_frequency = false;
    for (const MapEntry* e : entries) {
        if (!e->key.is_string()) reject_form();  // "unexpected map key"
        const std::string& k = e->key.as_string();
        if (k == "name") {
            if (have_name) fail(ReadError::duplicate_field(k), e->key);
            have_name = true;
            body.name = SharedText(text_value(e->value));
        } else if (k == "actions") {
            if (have_actions) fail(ReadError::duplicate_field(k), e->key);
            have_actions = true;
            // Cleared first so that the body holds only the actions of this sequence.
            body.actions.clear();
            const auto& items = record::read_seq(e->value);
            for (std::size_t i = 0; i < items.size(); ++i) {
                // Each action is read under a place built from its action_name and its index, so
                // an error names the action it came from.
                body.actions.push_back(read_helpers::located(
                    [&] {
                        return read_helpers::place(
                            "action", read_helpers::name_of<Identifier>(items[i], "action_name"), i);
                    },
                    [&] { return ActionConfig::from_value(items[i]); }));
            }
        } else if (kContinuous && k == "frequency") {
            if (have_frequency) fail(ReadError::duplicate_field(k), e->key);
            have_frequency = true;
            // Compiled only for ContinuousConfig, since TimedConfig has no frequency member.
            if constexpr (kContinuous) {
                body.frequency = read_helpers::located("frequency", [&] { return UInt64Config::from_value(e->value); });
            }
        } else {
            reject_form();  // "unknown field"
        }
    }
    // name is required, while actions may be absent and stay empty.
    if (!have_name) reject_form();
    if (kContinuous && !have_frequency) reject_form();
    return body;
}

// Finds the start key and reads Start from it as soon as it is met. Every other string or U64 key
// is passed on to the body, which rejects U64 keys.
template <class Body, class Start>
EventConfig<Body> read_event_form(const Value& node, std::string_view start_key) {
    if (!node.is_map()) reject_form();
    std::optional<Start> start;
    std::vector<const MapEntry*> rest;
    for (const MapEntry& e : node.entries()) {
        if (e.key.is_string() && e.key.as_string() == start_key) {
            if (start) fail(ReadError::duplicate_field(start_key), e.key);
            start = Start::from_value(e.value);
            continue;
        }
        if (!e.key.is_string() && e.key.kind() != Kind::U64) reject_form();
        rest.push_back(&e);
    }
    // Without a start key this form does not apply. A map holding both start keys fails both
    // forms, because each body rejects the other start key as unknown.
    if (!start) reject_form();
    return EventConfig<Body>{*start, read_event_body<Body>(rest)};
}

}  // namespace

template <class Body>
EventConfig<Body> EventConfig<Body>::from_value(const Value& node) {
    // untagged reports only a generic no-variant failure, so the handler below looks for a more
    // precise reason.
    try {
        auto by_timestamp = [](const Value& n) { return read_event_form<Body, TimestampConfig>(n, "timestamp"); };
        auto by_block = [](const Value& n) { return read_event_form<Body, UInt64Config>(n, "block_number"); };
        // The timestamp form reads only a map holding "timestamp": without one it is not tried (it
        // would only fail), so that the usual event, started at a block, reads without a failure.
        if (!(node.is_map() && node.find("timestamp"))) {
            return record::untagged<EventConfig<Body>>(node, "EventConfig", by_block);
        }
        return record::untagged<EventConfig<Body>>(node, "EventConfig", by_timestamp, by_block);
    } catch (const ReadError& e) {
        // The form whose start key the event has tells why it did not read.
        const bool timestamp = node.is_map() && node.find("timestamp");
        if (!timestamp && !(node.is_map() && node.find("block_number"))) throw;
        try {
            if (timestamp) {
                (void)read_event_form<Body, TimestampConfig>(node, "timestamp");
            } else {
                (void)read_event_form<Body, UInt64Config>(node, "block_number");
            }
        } catch (const ReadError& reason) {
            // A real fault, such as a block_number that is no integer, has its text appended in
            // parentheses to the generic error; a plain form mismatch (a missing name, an unknown
            // key) adds nothing.
            if (reason.text() != read_helpers::kFormMismatch) throw e.with_text("", " (" + reason.text() + ")");
        }
        throw;
    }
}

template <class Body>
Value EventConfig<Body>::to_value() const {
    Value out = Value::map();
    // The start key goes first, followed by the body in its reading order.
    if (const auto* b = block_number()) {
        out.insert("block_number", Value::integer(b->value));
    } else {
        out.insert("timestamp", Value::integer(timestamp()->seconds));
    }
    out.insert("name", Value::string(event.name.str()));
    if constexpr (std::is_same_v<Body, ContinuousConfig>) out.insert("frequency", Value::integer(event.frequency.value));
    if (!event.actions.empty()) {
        Value actions = Value::sequence();
        for (const ActionConfig& a : event.actions) actions.push(a.to_value());
        out.insert("actions", std::move(actions));
    }
    return out;
}

// Explicit instantiations, so that from_value and to_value, defined only here, exist for both
// bodies.
template struct EventConfig<TimedConfig>;
template struct EventConfig<ContinuousConfig>;

// ---- strategy, benchmarks, actor ----

StrategyConfig StrategyConfig::from_value(const Value& node) {
    StrategyConfig s;
    // Each event is read under its name ("event rebalance: …").
    auto events = [](auto& out) {
        return [&out](const Value& v) {
            out.clear();
            const auto& items = record::read_seq(v);
            for (std::size_t i = 0; i < items.size(); ++i) {
                out.push_back(read_helpers::located(
                    [&] { return read_helpers::place("event", read_helpers::name_of(items[i], "name"), i); },
                    [&] { return record::decode<std::decay_t<decltype(out.front())>>(items[i]); }));
            }
        };
    };
    // Unknown keys fail, and each of the three fields may be left out.
    RecordReader(node, "struct StrategyConfig")
        .deny_unknown()
        .field("timed_events", events(s.timed_events), RecordReader::Presence::Defaulted)
        .field("continuous_events", events(s.continuous_events), RecordReader::Presence::Defaulted)
        .defaulted("custom_variables", s.custom_variables)
        .read();
    return s;
}

// Accepts the name alone ("hodl"), or a map of exactly one entry whose key is a name or an index
// and whose value is a unit: {"long_token": null} and {1: {}} both give LongToken, and {2: null}
// fails as "variant index 0 <= i < 2".
BenchmarkStrategyConfig read_benchmark_strategy(const Value& node) {
    // The order must match the enum, since the index found here is cast straight to it.
    static constexpr std::string_view kNames[] = {"hodl", "long_token"};
    auto by_name = [&](std::string_view name, const Value& at) {
        return static_cast<BenchmarkStrategyConfig>(record::variant_index(name, kNames, at));
    };
    if (node.is_string()) return by_name(node.as_string(), node);
    if (!node.is_map()) fail(ReadError::invalid_type(Unexpected::of(node), "string or map"), node);
    // Maps with no entry or with several entries fail; record::place_at_extra_entry sets where the
    // error points.
    if (node.entries().size() != 1) {
        ReadError e = ReadError::invalid_value(Unexpected::map(), "map with a single key");
        throw std::move(record::place_at_extra_entry(e, node));
    }
    const MapEntry& e = node.entries().front();
    BenchmarkStrategyConfig out{};
    if (e.key.is_string()) {
        out = by_name(e.key.as_string(), e.key);
    } else if (e.key.kind() == Kind::U64) {
        if (e.key.as_u64() > 1) fail(ReadError::invalid_value(Unexpected::of(e.key), "variant index 0 <= i < 2"), e.key);
        out = static_cast<BenchmarkStrategyConfig>(e.key.as_u64());
    } else {
        fail(ReadError::invalid_type(Unexpected::of(e.key), "variant identifier"), e.key);
    }
    // A unit is written as null or as an empty map.
    const bool unit = e.value.is_null() || (e.value.is_map() && e.value.entries().empty());
    if (!unit) fail(ReadError::invalid_type(Unexpected::of(e.value), "unit"), e.value);
    return out;
}

BenchmarkParamsConfig BenchmarkParamsConfig::from_value(const Value& node) {
    BenchmarkParamsConfig p;
    // Unknown keys fail, and token is required and must decode as an Identifier.
    RecordReader(node, "struct BenchmarkParamsConfig")
        .deny_unknown()
        .field("token", [&p](const Value& v) { p.token = record::decode<Identifier>(v); },
               RecordReader::Presence::Required)
        .read();
    return p;
}

BenchmarkConfig BenchmarkConfig::from_value(const Value& node) {
    BenchmarkConfig b;
    // strategy_name is required, while params may be left out and stays empty.
    RecordReader(node, "struct BenchmarkConfig")
        .deny_unknown()
        .field("strategy_name", [&](const Value& v) { b.strategy_name = read_benchmark_strategy(v); },
               RecordReader::Presence::Required)
        .field("params", [&](const Value& v) { b.params = record::decode<std::optional<BenchmarkParamsConfig>>(v); },
               RecordReader::Presence::Defaulted)
        .read();
    return b;
}

ActorConfig ActorConfig::from_value(const Value& node) {
    ActorConfig a;
    // Only name is required; wallet, strategy and benchmarks fall back to their defaults.
    RecordReader(node, "struct ActorConfig")
        .deny_unknown()
        .field("name", [&](const Value& v) { a.name = record::decode<Identifier>(v); },
               RecordReader::Presence::Required)
        .field(
            "wallet",
            [&](const Value& v) {
                a.wallet.clear();
                for (const MapEntry& e : record::read_map(v, "a map")) {
                    // Each key is decoded as a token symbol under "wallet", and its balance under
                    // "wallet token <symbol>".
                    TokenSymbol token = read_helpers::located("wallet", [&] { return record::decode<TokenSymbol>(e.key); });
                    WalletBalanceConfig balance = read_helpers::located(
                        "wallet token " + std::string(token.view()), [&] { return WalletBalanceConfig::from_value(e.value); });
                    // Checks by linear search whether the token was already given: {ETH: a, USDC:
                    // b, ETH: c} gives [(ETH, c), (USDC, b)].
                    bool replaced = false;
                    for (auto& [t, have] : a.wallet) {
                        if (t == token) {
                            have = balance;
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced) a.wallet.emplace_back(std::move(token), balance);
                }
            },
            RecordReader::Presence::Defaulted)
        .defaulted("strategy", a.strategy)
        .defaulted("benchmarks", a.benchmarks)
        .read();
    return a;
}

}  // namespace kelvara::config
