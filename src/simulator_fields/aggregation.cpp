/*
 * Resolves aggregation field patterns of the form "*.protocol.metric" (one field per actor) or
 * "protocol.metric" (one protocol field) against a SimulatorRegistry, and writes them back as
 * text. description_from_texts builds an ObservableDescription from protocol ids, target patterns
 * and "from -> to" mappings. for_each_aggregation_route expands each mapping into (target, source)
 * pairs using the registry's actor order. AggregationRule gathers each target's distinct sources
 * and sums their values when evaluated.
 */
#include "simulator_fields/aggregation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "record/decode.hpp"

namespace kelvara::fields {

using decimal::Decimal;
using record::Value;

namespace {

// Joins the items' debug texts with ", " inside brackets; an empty list gives "[]".
template <class T>
std::string debug_list(const std::vector<T>& items, auto&& debug_of) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_of(items[i]);
    }
    return out + "]";
}

}  // namespace

// ---- records ----

std::vector<SimulationField> AggregationField::expand(const SimulatorRegistry& registry) const {
    std::vector<SimulationField> out;
    // A protocol-wide field expands to exactly one field. An actor-wide field expands to one field
    // per actor in actors_in_order, so with zero actors the result is empty.
    if (!actor) {
        out.push_back(SimulationField::protocol_field(field, protocol));
        return out;
    }
    out.reserve(registry.actors().size());
    for (const Identifier& name : registry.actors_in_order()) {
        out.push_back(SimulationField::actor_protocol_field(field, protocol, name));
    }
    return out;
}

std::string AggregationField::debug() const {
    return fmt::format("AggregationField {{ actor: {}, protocol: {}, field: {} }}", actor, protocol_debug(protocol),
                       field.debug());
}

// Sum is the only case; any other value also falls through to "Sum".
std::string_view aggregation_op_name(AggregationOp op) {
    switch (op) {
        case AggregationOp::Sum: return "Sum";
    }
    return "Sum";
}

std::string AggregationTargetInfo::debug() const {
    return fmt::format("AggregationTargetInfo {{ field: {}, op: {} }}", field.debug(), aggregation_op_name(op));
}

std::string AggregationOutputInfo::debug() const {
    return fmt::format("AggregationOutputInfo {{ from: {}, to: {} }}", from.debug(), to.debug());
}

// Each target's protocol must appear among protocol_ids. The first one that does not fails with
// the whole description's debug text. No targets means success.
std::expected<void, FieldError> ObservableDescription::check_owned_targets() const {
    for (const AggregationTargetInfo& target : aggregation_targets) {
        if (std::find(protocol_ids.begin(), protocol_ids.end(), target.field.protocol) == protocol_ids.end()) {
            return std::unexpected(FieldError::message_only(
                fmt::format("{} is invalid, aggregation targets must be owned by the observable", debug())));
        }
    }
    return {};
}

std::string ObservableDescription::debug() const {
    return fmt::format(
        "ObservableDescription {{ protocol_ids: {}, aggregation_targets: {}, aggregation_outputs: {} }}",
        debug_list(protocol_ids, [](const IdentifierOrAddr& p) { return protocol_debug(p); }),
        debug_list(aggregation_targets, [](const AggregationTargetInfo& t) { return t.debug(); }),
        debug_list(aggregation_outputs, [](const AggregationOutputInfo& o) { return o.debug(); }));
}

// ---- resolution ----

std::expected<AggregationField, FieldError> parse_aggregation_field(const cid::ComposedIdentifier& pattern,
                                                                    const SimulatorRegistry& registry) {
    const auto& c = pattern.components;
    // The actor form is exactly three components with "*" first; any other form needs exactly two.
    // For example, "*.p.m" gives actor=true, protocol "p" and metric "m", while "p.m" gives
    // actor=false. Three components without "*", or four components, fail here.
    const bool actor = c.size() == 3 && c[0] == "*";
    if (!actor && c.size() != 2) {
        return std::unexpected(FieldError::message_only(fmt::format("{} is not a valid aggregation field: should be {}",
                                                                   pattern.to_string(), kAggregationFieldForm)));
    }
    const std::string_view protocol_text = actor ? c[1] : c[0];
    const std::string_view metric = actor ? c[2] : c[1];

    // Errors come in this order: an unknown protocol, then a metric its parser rejects, then a
    // protocol text that IdentifierOrAddr cannot read. The actor form uses the entry's actor
    // parser, and the other form uses its protocol parser.
    auto found = registry.find_protocol(protocol_text);
    if (!found) return std::unexpected(FieldError(std::move(found.error())));
    const FieldParser& parser = actor ? *found->entry.actor : *found->entry.protocol;
    auto field = parser.parse(metric, pattern);
    if (!field) return std::unexpected(std::move(field.error()));

    auto protocol = IdentifierOrAddr::from_str(protocol_text);
    if (!protocol) return std::unexpected(FieldError(std::move(protocol.error())));
    return AggregationField{actor, *std::move(protocol), *std::move(field)};
}

std::expected<AggregationTargetInfo, FieldError> parse_aggregation_target(std::string_view text,
                                                                          const SimulatorRegistry& registry) {
    // A syntax failure keeps the parser's error and adds the expected form as context. A parsed
    // target is always summed.
    auto pattern = cid::parse_composed_identifier_pattern(text);
    if (!pattern) {
        return std::unexpected(FieldError(std::move(pattern.error()))
                                   .with_context(fmt::format("{} is not a valid aggregation field, should be {}", text,
                                                             kAggregationFieldForm)));
    }
    auto field = parse_aggregation_field(*pattern, registry);
    if (!field) return std::unexpected(std::move(field.error()));
    return AggregationTargetInfo{*std::move(field), AggregationOp::Sum};
}

std::expected<AggregationOutputInfo, FieldError> parse_aggregation_mapping(std::string_view text,
                                                                           const SimulatorRegistry& registry) {
    // The mapping splits into two patterns. The "from" side is resolved first, so its error is the
    // one reported when both sides are bad.
    auto mapping = cid::parse_composed_identifier_mapping(text);
    if (!mapping) {
        return std::unexpected(
            FieldError(std::move(mapping.error()))
                .with_context(fmt::format("{} is not a valid aggregation field mapping, should be {} -> {}", text,
                                          kAggregationFieldForm, kAggregationFieldForm)));
    }
    auto from = parse_aggregation_field(mapping->first, registry);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = parse_aggregation_field(mapping->second, registry);
    if (!to) return std::unexpected(std::move(to.error()));
    return AggregationOutputInfo{*std::move(from), *std::move(to)};
}

// ---- texts ----

std::expected<std::string, FieldError> aggregation_field_to_string(const AggregationField& field,
                                                                   const SimulatorRegistry& registry) {
    // Inverts parse_aggregation_field: an optional "*." prefix, then the protocol text and a '.',
    // then the metric as the matching parser formats it. A protocol absent from the registry's
    // parsers gives unknown_protocol.
    auto it = registry.parsers().find(field.protocol);
    if (it == registry.parsers().end()) {
        return std::unexpected(FieldError(RegistryError::unknown_protocol(field.protocol.view())));
    }
    std::string out = field.actor ? "*." : "";
    out += field.protocol.view();
    out += '.';
    const FieldParser& parser = field.actor ? *it->second.actor : *it->second.protocol;
    if (auto written = parser.fmt_field(out, field.field); !written) return std::unexpected(std::move(written.error()));
    return out;
}

std::expected<std::string, FieldError> aggregation_output_to_string(const AggregationOutputInfo& output,
                                                                    const SimulatorRegistry& registry) {
    auto from = aggregation_field_to_string(output.from, registry);
    // Either side's error is returned unchanged; otherwise the text is "from -> to".
    if (!from) return from;
    auto to = aggregation_field_to_string(output.to, registry);
    if (!to) return to;
    return *from + " -> " + *to;
}

// ---- routing and summing ----

void for_each_expanded(const AggregationField& field, const SimulatorRegistry& registry,
                       const std::function<void(SimulationField field)>& put) {
    // Yields the same fields as expand, in the same order, without building a vector.
    if (!field.actor) {
        put(SimulationField::protocol_field(field.field, field.protocol));
        return;
    }
    for (const Identifier& name : registry.actors_in_order()) {
        put(SimulationField::actor_protocol_field(field.field, field.protocol, name));
    }
}

void for_each_aggregation_route(const AggregationOutputInfo& output, const SimulatorRegistry& registry,
                                const std::function<void(SimulationField target, SimulationField source)>& route) {
    // A side for every actor gives one field per actor (in the registry's order), another side one.
    const std::size_t actors = registry.actors().size();
    // These counts choose the pairing. With three actors: a single target takes three sources; an
    // actor-wide target with a single source gives three routes sharing that source; both sides
    // actor-wide give three routes, each pairing one actor with itself. With exactly one actor, an
    // actor-wide target counts 1 and takes the first branch.
    const std::size_t to_count = output.to.actor ? actors : 1;
    const std::size_t from_count = output.from.actor ? actors : 1;
    if (to_count == 1) {
        // front() needs the expansion to be non-empty; a single-count side expands to exactly one
        // field here.
        const SimulationField target = output.to.expand(registry).front();
        for_each_expanded(output.from, registry, [&](SimulationField source) { route(target, std::move(source)); });
    } else if (from_count == 1) {
        const SimulationField source = output.from.expand(registry).front();
        for_each_expanded(output.to, registry, [&](SimulationField target) { route(std::move(target), source); });
    } else {
        // Both sides for every actor: the i-th fields of both are the same actor's.
        for (const Identifier& name : registry.actors_in_order()) {
            route(SimulationField::actor_protocol_field(output.to.field, output.to.protocol, name),
                  SimulationField::actor_protocol_field(output.from.field, output.from.protocol, name));
        }
    }
}

std::vector<AggregationRoute> aggregation_routes(const AggregationOutputInfo& output,
                                                 const SimulatorRegistry& registry) {
    std::vector<AggregationRoute> routes;
    // Routes keep the visiting order of for_each_aggregation_route.
    for_each_aggregation_route(output, registry, [&routes](SimulationField target, SimulationField source) {
        routes.push_back({std::move(target), std::move(source)});
    });
    return routes;
}

bool AggregationRule::add_source(SimulationField source) {
    // Returns false when the source is already present. Below kListedBySet sources, duplicates are
    // found by a linear search. At the threshold, a hash set is built once from the current list
    // and used from then on. sources_ keeps insertion order in both regimes, and evaluate sums in
    // that order.
    if (sources_.size() < kListedBySet) {
        // Most targets sum a few sources (an actor's value over the protocols): no set to fill.
        if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return false;
        sources_.push_back(std::move(source));
        return true;
    }
    if (!listed_) listed_ = std::make_unique<DetHashSet<SimulationField>>(sources_.begin(), sources_.end());
    if (!listed_->insert(source).second) return false;
    sources_.push_back(std::move(source));
    return true;
}

Decimal AggregationRule::evaluate(const ValueOf& value_of) const {
    // An empty rule sums to zero. A source for which value_of returns null makes the whole result
    // NaN, and the loop stops at the first NaN.
    Decimal sum = Decimal::zero();
    for (const SimulationField& source : sources_) {
        const Decimal* value = value_of(source);
        if (value == nullptr) return Decimal::nan();
        sum = sum + *value;  // NaN stays NaN; an overflow gives NaN
        if (sum.is_nan()) return sum;
    }
    return sum;
}

Value AggregationRule::to_value() const {
    // Writes a pair: the op's name and the sources in the Readable form, in insertion order.
    Value sources = Value::sequence();
    for (const SimulationField& source : sources_) sources.push(source.to_value(Form::Readable));
    return Value::sequence({Value::string(std::string(aggregation_op_name(op_))), std::move(sources)});
}

AggregationRule AggregationRule::from_value(const Value& node) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    record::read_seq(node, kExpected);
    // The node must be a two-element sequence: the op variant (only "Sum", as a unit) and the list
    // of sources.
    record::SeqReader seq(node, std::string(kExpected), 2);
    AggregationRule rule;
    record::read_variant(seq.next(), "enum AggregationOp", {"Sum"}).unit();
    // Sources go through add_source, so duplicates in the record are dropped and the first
    // occurrence keeps its position.
    for (const Value& source : record::read_seq(seq.next())) rule.add_source(record::decode<SimulationField>(source));
    seq.finish();
    return rule;
}

std::expected<ObservableDescription, FieldError> description_from_texts(std::span<const std::string> protocol_ids,
                                                                        std::span<const std::string> targets,
                                                                        std::span<const std::string> outputs,
                                                                        const SimulatorRegistry& registry) {
    // Reads ids, then targets, then mappings, and returns the first failure. check_owned_targets
    // is not applied here.
    ObservableDescription out;
    out.protocol_ids.reserve(protocol_ids.size());
    for (const std::string& text : protocol_ids) {
        auto id = IdentifierOrAddr::from_str(text);
        if (!id) return std::unexpected(FieldError(id.error()));
        out.protocol_ids.push_back(*std::move(id));
    }
    out.aggregation_targets.reserve(targets.size());
    for (const std::string& text : targets) {
        auto target = parse_aggregation_target(text, registry);
        if (!target) return std::unexpected(std::move(target.error()));
        out.aggregation_targets.push_back(*std::move(target));
    }
    out.aggregation_outputs.reserve(outputs.size());
    for (const std::string& text : outputs) {
        auto output = parse_aggregation_mapping(text, registry);
        if (!output) return std::unexpected(std::move(output.error()));
        out.aggregation_outputs.push_back(*std::move(output));
    }
    return out;
}

}  // namespace kelvara::fields
