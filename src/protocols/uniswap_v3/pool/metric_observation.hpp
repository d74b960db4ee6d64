// The metric values of a native pool at an observation block: the pool's own values
// (`FieldUniswapV3`) and the values of the actors' liquidity positions (`FieldActorUniswapV3`),
// all read from the pool's metrics collector and valued in the numeraire through the spot oracle.
//
// One observation computes each value once through a private cache; some values also leave
// companions in it (the per-token volumes of the volume in the numeraire, the per-label values of
// an actor's sum over its positions, ...), and every cached value is reported. A value that needs
// a spot price the oracle cannot give is reported without value (NaN); it never fails the
// observation. With requested fields, a label an actor does not have only drops that field; every
// other failure (an unknown actor, an unreadable tick text, a token position other than 0 or 1)
// fails the observation.
//
// An actor's values without a label cover all of its positions, visited once per kind: the
// owner's address and position maps are looked up once per observation, never by walking the
// positions of every owner.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/observed_values.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"
#include "simulator_types/identifier.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::univ3 {

// A label that does not lead to a position of the actor.
struct UnknownPosition {
    SharedText label;
    // "Unknown Position {label}".
    std::string message() const { return "Unknown Position " + label.str(); }
};

// One requested value: a pool value, or an actor's value.
struct ActorMetric {
    fields::FieldActorUniswapV3 field;
    types::Identifier actor;
};
using UniswapV3MetricRequest = std::variant<fields::FieldUniswapV3, ActorMetric>;

// One requested value with the metric name it was asked for by (null: a name is made for it).
struct NamedMetricRequest {
    UniswapV3MetricRequest request;
    const fields::SimulationField* name = nullptr;
};

// The values of `requested` (with their companions), or with `requested` null the full set: per
// actor of the registry its labelled positions' liquidity and bounds and its values over all
// positions, the pool's values and the net liquidity of every tick of the collector's map.
// Outputs are keyed by `pool_id`: a requested value under its request's name (which must name it
// with `pool_id`), any other under a name made for it.
std::expected<sim::MetricValues, DynError> observe_uniswap_v3(const UniswapV3MetricsCollector& collector,
                                                                 const types::IdentifierOrAddr& pool_id,
                                                                 const std::vector<NamedMetricRequest>* requested,
                                                                 sim::SimulationClock clock,
                                                                 const sim::SharedStateRef& state);
// When every requested field is a value of this pool that stands alone (no companion: not a sum
// over the tokens in the numeraire), those values handed to `sink` under the requested names, in
// the set's order; none otherwise (nothing computed).
std::optional<std::expected<void, DynError>> observe_lone_pool_values(const UniswapV3MetricsCollector& collector,
                                                                         const types::IdentifierOrAddr& pool_id,
                                                                         const sim::FieldSet& requested,
                                                                         sim::SimulationClock clock,
                                                                         const sim::SharedStateRef& state,
                                                                         sim::MetricSink& sink);
// The full set as `observe_uniswap_v3` gives it, each value also handed to `order` in the order
// `observe_uniswap_v3_into` hands it over.
std::expected<sim::MetricValues, DynError> observe_uniswap_v3_recorded(const UniswapV3MetricsCollector& collector,
                                                                          const types::IdentifierOrAddr& pool_id,
                                                                          sim::SimulationClock clock,
                                                                          const sim::SharedStateRef& state,
                                                                          sim::MetricSink& order);
// The same values handed to `sink` one by one (no map built).
std::expected<void, DynError> observe_uniswap_v3_into(const UniswapV3MetricsCollector& collector,
                                                         const types::IdentifierOrAddr& pool_id,
                                                         const std::vector<NamedMetricRequest>* requested,
                                                         sim::SimulationClock clock, const sim::SharedStateRef& state,
                                                         sim::MetricSink& sink);

// The tokens held by the liquidity between consecutive ticks of `ticks_liquidity_net` at the
// square-root price (amount0, amount1), in whole tokens.
Pair<double> pool_token_holdings(const U160& sqrt_price_x96,
                                 const revertible::RevertibleOrderedMap<I24, NetLiquidity>& ticks_liquidity_net,
                                 std::uint8_t d0, std::uint8_t d1);

// A tick text read as a signed 32-bit decimal ("+" or "-" then digits) within the 24-bit range:
// "Invalid tick index: {reason}" or "Tick out of I24 range: output of range integer conversion
// attempted".
std::expected<I24, DynError> parse_tick_text(std::string_view text);

}  // namespace kelvara::univ3
