// The pool the Uniswap V3 benchmarks swap in, built the same way for each of them: a USDC/DAI pool
// (6 and 18 decimals, fee 3000, spacing 60) at raw price 1 with no position yet, and the actor
// "alice" holding 2^95 units of both tokens (with `with_empty_wallet`, also "bob", who knows both
// tokens and holds none).
#pragma once

#include <stdexcept>
#include <string_view>

#include "protocols/uniswap_v3/impl/native/protocol/pool.hpp"
#include "simulator/shared_state/execution.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"

namespace kelvara::bench {

// Read once: a request names its protocol by a copy of the identifier, as a generator holds it.
inline const types::IdentifierOrAddr& pool_id() {
    static const types::IdentifierOrAddr id = *types::IdentifierOrAddr::from_str("pool");
    return id;
}
inline types::TokenSymbol sym(std::string_view s) { return types::TokenSymbol::known(s); }

inline sim::SharedState univ3_pool_state(bool with_empty_wallet = false) {
    using namespace univ3;
    auto builder = sim::SharedStateBuilder::create(spot::SpotOracleBuilder(sym("USDC")));
    if (!builder) throw std::runtime_error(builder.error().message());
    sim::Wallet w(types::Identifier::known("alice"));
    w.tokens_metadata.insert_or_assign(sym("USDC"), sim::TokenMetadata{SharedText("USD Coin"), sym("USDC"), 6});
    w.tokens_metadata.insert_or_assign(sym("DAI"), sim::TokenMetadata{SharedText("Dai"), sym("DAI"), 18});
    w.holdings.insert_or_assign(sym("USDC"), *sim::UnscaledAmount::from_text("39614081257132168796771975168"));
    w.holdings.insert_or_assign(sym("DAI"), *sim::UnscaledAmount::from_text("39614081257132168796771975168"));
    sim::Wallet bob(types::Identifier::known("bob"));
    bob.tokens_metadata = w.tokens_metadata;
    (void)builder->address_book.create_wallet(types::Identifier::known("alice"), std::move(w));
    if (with_empty_wallet) (void)builder->address_book.create_wallet(types::Identifier::known("bob"), std::move(bob));
    UniswapV3State s;
    s.slot0.sqrt_price_x96 = U160(Q96);
    s.slot0.observation_cardinality = 1;
    s.slot0.observation_cardinality_next = 1;
    s.observations.map[0] = Observation{1000, 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("USDC"), sym("DAI")}, {6, 18},
                                                            3000, 60, 0, 0, U160(Q96), {},
                                                            types::BlockNumber{0});
    auto pool = std::make_unique<UniswapV3>(pool_id(), Pair<types::TokenSymbol>{sym("USDC"), sym("DAI")},
                                            Pair<std::uint8_t>{6, 18}, 3000, 60, U128_MAX / 29000, std::move(s));
    builder->protocol_states.insert_or_assign(pool->id(), sim::ProtocolStateBox(pool->initial_state()));
    builder->protocols.insert_or_assign(pool_id(), std::move(pool));
    auto state = std::move(*builder).build(fields::MetricRegistry{fields::default_protocol_parsers()});
    if (!state) throw std::runtime_error(state.error().message());
    return std::move(*state);
}

}  // namespace kelvara::bench
