// The observable side of the native pool: its metric parsers, its aggregations and its metric
// values (metric_observation.hpp).
#include <fmt/format.h>

#include "protocols/uniswap_v3/pool/metric_observation.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"
#include "support/invariant.hpp"

namespace kelvara::univ3 {

// One registration entry keyed by the pool's id; each parser receives its own whitelist built from
// the same two token symbols, since each is handed over as a separate owned object.
std::expected<fields::ObservableRegistration, DynError> UniswapV3::registration() const {
    fields::ObservableRegistration out;
    out.common_tokens = {token.token0.str(), token.token1.str()};
    const types::TokenSymbol symbols[] = {token.token0, token.token1};
    out.push_entry(pool_id.view(), std::make_unique<fields::UniswapV3Parser>(fields::Whitelist::from_symbols(symbols)),
                   std::make_unique<fields::ActorUniswapV3Parser>(fields::Whitelist::from_symbols(symbols)));
    return out;
}

std::expected<fields::ObservableDescription, DynError> UniswapV3::describe(
    const fields::MetricRegistry& registry) const {
    fields::ObservableDescription out;
    out.protocol_ids.push_back(pool_id);
    // Both mappings are parsed against the registry in turn. The first that fails to parse ends
    // describe with its error, and any outputs gathered so far are dropped. For a pool id p the
    // first reads "*.p.total_fees -> *.all.total_fees".
    for (const std::string& mapping : {fmt::format("*.{}.total_fees -> *.all.total_fees", pool_id.view()),
                                       fmt::format("*.{}.net_position -> *.all.total_holding", pool_id.view())}) {
        auto output = fields::parse_aggregation_mapping(mapping, registry.registry);
        if (!output) return std::unexpected(output.error().to_dyn_error());
        out.aggregation_outputs.push_back(std::move(*output));
    }
    return out;
}

namespace {

// Each requested field as the pool's request, with the field as its name; a field of another
// protocol or kind fails with "Metric {} is not supported by observer".
std::expected<std::vector<NamedMetricRequest>, DynError> pool_requests(const sim::FieldSet& requested,
                                                                       const types::IdentifierOrAddr& pool_id,
                                                                       const sim::SharedStateRef& state) {
    std::vector<NamedMetricRequest> items;
    items.reserve(requested.size());
    for (const fields::SimulationField& field : requested) {
        // A field belongs to this pool when its protocol compares equal to the pool id; a field
        // with no protocol never does.
        const bool ours = field.protocol() != nullptr && *field.protocol() == pool_id;
        // The field is the value's name only when it spells the pool id as the pool does.
        const fields::SimulationField* name = ours && field.protocol()->view() == pool_id.view() ? &field : nullptr;
        // Both casts are tried up front; each is null unless the field's inner kind is that type,
        // and the variant check below decides which one is used.
        const auto* pool_field = field.field().as<fields::FieldUniswapV3>();
        const auto* actor_field = field.field().as<fields::FieldActorUniswapV3>();
        // Only a protocol field of the pool kind or an actor field of the actor kind is accepted.
        // Anything else, including a field of this pool whose kind does not match its variant,
        // ends the whole request at the first such field.
        if (ours && field.variant() == fields::SimulationField::Variant::ProtocolField && pool_field) {
            items.push_back(NamedMetricRequest{*pool_field, name});
        } else if (ours && field.variant() == fields::SimulationField::Variant::ActorProtocolField && actor_field) {
            items.push_back(NamedMetricRequest{ActorMetric{*actor_field, *field.actor()}, name});
        } else {
            // The error names the field in the registry's text form, falling back to its debug
            // form when the registry cannot render it.
            auto text = state.registry.registry.field_to_string(field);
            return std::unexpected(DynError::fmt("Metric {} is not supported by observer", text ? *text : field.debug()));
        }
    }
    return items;
}

}  // namespace

std::expected<sim::MetricValues, DynError> UniswapV3::observe(const sim::FieldSet* requested,
                                                              sim::SimulationClock clock,
                                                              const sim::SharedStateRef& state) const {
    auto pool_state = state.protocol_state_as<UniswapV3State>(*this);
    if (!pool_state) invariant_failure("protocols should always exist in shared state if they exist in the simulator");
    // Left empty when nothing was requested, so the collector is handed null and reports every
    // metric.
    std::optional<std::vector<NamedMetricRequest>> items;
    if (requested) {
        // Every requested field is validated before any value is computed, so one unsupported
        // field fails the observation with nothing reported.
        auto made = pool_requests(*requested, pool_id, state);
        if (!made) return std::unexpected(std::move(made.error()));
        items = std::move(*made);
    }
    auto values = observe_uniswap_v3((*pool_state)->metrics_collector, pool_id, items ? &*items : nullptr, clock, state);
    if (!values) return std::unexpected(values.error());
    return std::move(*values);
}

std::expected<void, DynError> UniswapV3::observe_into(const sim::FieldSet* requested, sim::SimulationClock clock,
                                                      const sim::SharedStateRef& state, sim::MetricSink& sink) const {
    auto pool_state = state.protocol_state_as<UniswapV3State>(*this);
    if (!pool_state) invariant_failure("protocols should always exist in shared state if they exist in the simulator");
    if (requested) {
        // The usual few pool values wanted every block: straight from the requested set.
        if (auto lone = observe_lone_pool_values((*pool_state)->metrics_collector, pool_id, *requested, clock, state,
                                                 sink)) {
            if (!*lone) return std::unexpected(lone->error());
            return {};
        }
    }
    std::optional<std::vector<NamedMetricRequest>> items;
    if (requested) {
        auto made = pool_requests(*requested, pool_id, state);
        if (!made) return std::unexpected(std::move(made.error()));
        items = std::move(*made);
    }
    auto done = observe_uniswap_v3_into((*pool_state)->metrics_collector, pool_id, items ? &*items : nullptr, clock,
                                        state, sink);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<sim::MetricValues, DynError> UniswapV3::observe_recorded(const sim::FieldSet* requested,
                                                                       sim::SimulationClock clock,
                                                                       const sim::SharedStateRef& state,
                                                                       sim::MetricSink& order) const {
    // With a request the values are computed twice: once into the sink in the sink's order, then
    // again into the returned map. Without one, the recorded variant of the collector fills the
    // sink and the map in one pass.
    if (requested) {
        // Requested values may go to a sink in another order than the map's: both are asked for.
        if (auto done = observe_into(requested, clock, state, order); !done) return std::unexpected(done.error());
        return observe(requested, clock, state);
    }
    auto pool_state = state.protocol_state_as<UniswapV3State>(*this);
    if (!pool_state) invariant_failure("protocols should always exist in shared state if they exist in the simulator");
    return observe_uniswap_v3_recorded((*pool_state)->metrics_collector, pool_id, clock, state, order);
}

}  // namespace kelvara::univ3
