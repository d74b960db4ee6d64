// The pool the Uniswap V3 benchmarks swap in, built the same way for each of them: a USDC/DAI pool
// (6 and 18 decimals, fee 3000, spacing 60) at raw price 1 with no position yet, and the actor
// "alice" holding 2^95 units of both tokens (with `with_empty_wallet`, also "bob", who knows both
// tokens and holds none).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "revertible/journal.hpp"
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

// That pool with its calls made as the engine makes them (`execute_tx_request`, journal and wallet
// moves), by "alice" unless another actor is named.
struct PoolBench {
    sim::SharedState state;
    univ3::EthAddr actor;
    univ3::EthAddr poor;  // "bob", in a state made `with_empty_wallet`

    explicit PoolBench(bool with_empty_wallet = false) : state(univ3_pool_state(with_empty_wallet)) {
        univ3::register_univ3_pool();
        actor = *state.address_book.actor_address(types::Identifier::known("alice"));
        if (with_empty_wallet) poor = *state.address_book.actor_address(types::Identifier::known("bob"));
    }
    // Liquidity 10^18 on [−60·k, 60·k) for k = 1 … 30 (twenty initialised ticks between −600 and
    // +600), or 10^21 on [−60000, 60000) (one range for every swap).
    void mint_positions(bool crossing) {
        if (crossing) {
            for (int k = 1; k <= 30; ++k) must(mint(-60 * k, 60 * k, wide_int::U128{1000000000000000000ULL}));
        } else {
            must(mint(-60000, 60000, wide_int::U128{1000000000000000000ULL} * 1000));
        }
    }
    static void must(const std::expected<void, DynError>& r) {
        if (!r) throw std::runtime_error(r.error().chain());
    }
    static const sim::SimulationTime& time() {
        static const sim::SimulationTime t = *sim::SimulationTime::create(0, std::nullopt);
        return t;
    }
    sim::TxRequest request(std::unique_ptr<sim::TxRequestPayload> payload, const univ3::EthAddr& who,
                           const char* name) const {
        return sim::TxRequest(pool_id(), SharedText(name), who, 0.0, std::move(payload));
    }
    std::expected<void, DynError> run_as(const univ3::EthAddr& who, const char* name,
                                         std::unique_ptr<sim::TxRequestPayload> payload, std::uint64_t block = 5) {
        return sim::execute_tx_request(state, request(std::move(payload), who, name),
                                       sim::SimulationClock(time(), block), who, pool_id());
    }
    std::expected<void, DynError> run(std::unique_ptr<sim::TxRequestPayload> payload, std::uint64_t block = 5) {
        return run_as(actor, "alice", std::move(payload), block);
    }
    std::expected<void, DynError> call(univ3::RawUniswapV3Action action, std::uint64_t block = 5) {
        return run(std::make_unique<univ3::RawActionPayload>(std::move(action)), block);
    }
    // The undo records of one call, run by hand as the engine runs a transaction, and committed.
    std::size_t records_of(univ3::RawUniswapV3Action action, std::uint64_t block = 5) {
        revertible::Journal book;
        revertible::Journal states;
        sim::SharedStateCtx ctx(state, book.recorder(), states.recorder());
        must(state.protocols.at(pool_id())->execute_tx(
            sim::SimulationClock(time(), block), ctx,
            request(std::make_unique<univ3::RawActionPayload>(std::move(action)), actor, "alice")));
        return book.record_count() + states.record_count();
    }
    std::expected<void, DynError> mint(int lower, int upper, wide_int::U128 amount) {
        return call(univ3::RawMint{std::nullopt, {lower, upper}, amount, std::nullopt});
    }
};

}  // namespace kelvara::bench
