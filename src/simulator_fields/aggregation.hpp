// Aggregation fields and observable descriptions.
//
// An observable describes itself at simulator build with an ObservableDescription: the protocol ids
// whose fields it answers for, the aggregation targets it owns (fields whose value is the sum of
// other fields) and the outputs that route values into targets. Targets and outputs are written as
// patterns resolved through the field registry:
//
//   target: (*.)?<protocol>.<metric>(:{<options>})?      e.g. "*.all.total_fees"
//   output: <target form> -> <target form>               e.g. "*.all.net_position -> *.all.total_holding"
//
// A leading "*" stands for every actor of the registry. The engine expands targets and outputs into
// concrete SimulationField values (expand, aggregation_routes) and keeps, per target, an
// AggregationRule whose value at an observation is the sum of its sources.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "composed_identifier/parser.hpp"
#include "decimal/decimal.hpp"
#include "record/value.hpp"
#include "simulator_fields/errors.hpp"
#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/registry.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/det_hash.hpp"

namespace kelvara::fields {

// The shape every aggregation text must have, as the error messages quote it.
inline constexpr std::string_view kAggregationFieldForm = "(*.)?<protocol>.<metric>(:{<options>})?";

// One field of an aggregation: with `actor`, the actor-level field of `protocol` for every actor of
// the registry ("*.p.m"); otherwise the protocol-level field itself ("p.m"). Keeps no text.
struct AggregationField {
    bool actor;
    IdentifierOrAddr protocol;
    DynField field;

    friend bool operator==(const AggregationField&, const AggregationField&) = default;

    // The fields the pattern stands for: one ActorProtocolField per actor of the registry, in the
    // registry's actor order (the same order for every call on one registry), or the one
    // ProtocolField. The copies share the field value.
    std::vector<SimulationField> expand(const SimulatorRegistry& registry) const;

    // "AggregationField { actor: true, protocol: Identifier(...), field: DynField(...) }".
    std::string debug() const;
};

// The operation of a target; summing is the only one.
enum class AggregationOp : std::uint8_t { Sum };

// "Sum": the debug text and the written form.
std::string_view aggregation_op_name(AggregationOp op);

// One target owned by the describing observable.
struct AggregationTargetInfo {
    AggregationField field;
    AggregationOp op = AggregationOp::Sum;

    friend bool operator==(const AggregationTargetInfo&, const AggregationTargetInfo&) = default;
    // "AggregationTargetInfo { field: ..., op: Sum }".
    std::string debug() const;
};

// One routing of the describer's values (`from`) into targets (`to`).
struct AggregationOutputInfo {
    AggregationField from;
    AggregationField to;

    friend bool operator==(const AggregationOutputInfo&, const AggregationOutputInfo&) = default;
    // "AggregationOutputInfo { from: ..., to: ... }".
    std::string debug() const;
};

// What one observable describes at simulator build; not kept afterwards.
struct ObservableDescription {
    std::vector<IdentifierOrAddr> protocol_ids;
    std::vector<AggregationTargetInfo> aggregation_targets;
    std::vector<AggregationOutputInfo> aggregation_outputs;

    // An observable may only own targets of its own protocol ids: every target's protocol must be
    // one of `protocol_ids`, else "{debug} is invalid, aggregation targets must be owned by the
    // observable".
    std::expected<void, FieldError> check_owned_targets() const;

    // "ObservableDescription { protocol_ids: [...], aggregation_targets: [...], aggregation_outputs: [...] }".
    std::string debug() const;
};

// ---- resolution ----

// A pattern of two components (protocol, metric) or three whose first is "*" (actor-level). The
// protocol must be registered (UnknownProtocol otherwise); the metric is parsed, with the pattern's
// options, by the protocol's parser of that level, whose error is returned unchanged. Any other
// shape fails with "{pattern} is not a valid aggregation field: should be (*.)?<protocol>...".
std::expected<AggregationField, FieldError> parse_aggregation_field(const cid::ComposedIdentifier& pattern,
                                                                    const SimulatorRegistry& registry);

// A target text; a syntax error fails with "{text} is not a valid aggregation field, should be
// (*.)?<protocol>.<metric>(:{<options>})?" with the pattern parser's error as cause.
std::expected<AggregationTargetInfo, FieldError> parse_aggregation_target(std::string_view text,
                                                                          const SimulatorRegistry& registry);

// An output text, two patterns joined by "->" (from, then to); a syntax error fails with "{text}
// is not a valid aggregation field mapping, should be ... -> ..." with the mapping parser's error
// as cause; otherwise the first side's error is returned.
std::expected<AggregationOutputInfo, FieldError> parse_aggregation_mapping(std::string_view text,
                                                                           const SimulatorRegistry& registry);

// A description given as three lists of texts (as a Python observable gives it): each protocol id
// read as an IdentifierOrAddr, each target with parse_aggregation_target and each output with
// parse_aggregation_mapping, in this order of lists and in list order. The first failure is
// returned as it is.
std::expected<ObservableDescription, FieldError> description_from_texts(std::span<const std::string> protocol_ids,
                                                                        std::span<const std::string> targets,
                                                                        std::span<const std::string> outputs,
                                                                        const SimulatorRegistry& registry);

// ---- texts ----

// The target form of a field: "*." for an actor-level field, the protocol, "." and the metric with
// its options as the protocol's parser writes it. Fails like SimulatorRegistry::field_to_string for
// a protocol the registry does not hold or a field its parser does not make.
std::expected<std::string, FieldError> aggregation_field_to_string(const AggregationField& field,
                                                                   const SimulatorRegistry& registry);
// "{from} -> {to}".
std::expected<std::string, FieldError> aggregation_output_to_string(const AggregationOutputInfo& output,
                                                                    const SimulatorRegistry& registry);

// ---- routing and summing (for the engine's aggregation table) ----

// One source attached to one target.
struct AggregationRoute {
    SimulationField target;
    SimulationField source;
};

// The sources an output attaches, in attachment order, with both sides expanded: when `to` gives
// one field, every `from` field goes into it; otherwise, when `from` gives one field, it goes into
// every `to` field; otherwise the i-th `from` field goes into the i-th `to` field, as far as the
// shorter list goes. Whether each target exists is the caller's check.
std::vector<AggregationRoute> aggregation_routes(const AggregationOutputInfo& output,
                                                 const SimulatorRegistry& registry);
// The same routes handed one at a time to `route(target, source)`, no list made.
void for_each_aggregation_route(const AggregationOutputInfo& output, const SimulatorRegistry& registry,
                                const std::function<void(SimulationField target, SimulationField source)>& route);
// The fields of `field` handed one at a time to `put(field)`, in the order `expand` lists them.
void for_each_expanded(const AggregationField& field, const SimulatorRegistry& registry,
                       const std::function<void(SimulationField field)>& put);

// The rule of one target: its operation and its sources, each listed once.
class AggregationRule {
public:
    // The value of one source: none when the source was not observed.
    using ValueOf = std::function<const decimal::Decimal*(const SimulationField&)>;

    AggregationRule() = default;
    AggregationRule(const AggregationRule& other)
        : op_(other.op_), sources_(other.sources_),
          listed_(other.listed_ ? std::make_unique<DetHashSet<SimulationField>>(*other.listed_) : nullptr) {}
    AggregationRule(AggregationRule&&) noexcept = default;
    AggregationRule& operator=(const AggregationRule& other) {
        if (this != &other) *this = AggregationRule(other);
        return *this;
    }
    AggregationRule& operator=(AggregationRule&&) noexcept = default;
    ~AggregationRule() = default;

    AggregationOp op() const { return op_; }
    // In attachment order.
    const std::vector<SimulationField>& sources() const { return sources_; }

    // Appends a source; one listed already is not added again (it would be counted twice) and
    // gives false.
    bool add_source(SimulationField source);

    // The decimal sum of the sources' values, starting from 0 (no source: 0). A source without a
    // value (not observed, or NaN), or a sum that overflows, makes the result NaN: a value an
    // observable cannot compute never fails the observation.
    decimal::Decimal evaluate(const ValueOf& value_of) const;

    // The written form ["Sum", [source, ...]], sources in their JSON form.
    record::Value to_value() const;
    // Reads the written form (sources in either field form); a source listed twice is kept once.
    // Throws record::ReadError.
    static AggregationRule from_value(const record::Value& node);

    friend bool operator==(const AggregationRule& a, const AggregationRule& b) {
        return a.op_ == b.op_ && a.sources_ == b.sources_;
    }

private:
    // Up to this many sources are checked for a repeat one by one; a longer list keeps a set.
    static constexpr std::size_t kListedBySet = 16;

    AggregationOp op_ = AggregationOp::Sum;
    std::vector<SimulationField> sources_;
    // The sources, made once there are more than kListedBySet (most rules never need it).
    std::unique_ptr<DetHashSet<SimulationField>> listed_;
};

}  // namespace kelvara::fields
