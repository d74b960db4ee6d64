// UniswapV3Arbitrager: a transaction generator that keeps native Uniswap V3 pools in line with
// the market price. Registered as "UniswapV3Arbitrager" in the generator registry; it comes into
// being by reading that written form (a snapshot's "generators" list, for example).
//
// Per pool it watches three metrics: "{pool}.dex_spot", "common.market_spot:{pair=\"T0/T1\"}" and
// "{pool}.liquidity", {pool} being the pool's protocol id "univ3_{token0}_{token1}_{fee_tier}".
// At every block it runs, for each pool in order with the latest values Pd, Pm, L: when Pd / Pm is
// above 1 + fee (strictly) it sells token 0 (amount L × (1/√Pm − 1/√Pd)), when below 1 − fee it
// sells token 1 (amount L × (√Pm − √Pd)), each time one raw exact-input swap whose price limit is
// √Pm, so that the pool price lands on the market price. Liquidity that is not a positive
// number, or an amount under one raw unit of the input token, gives none.
//
// Requests: protocol = the pool's id, source "Arb", sender 0xABA8888888888888888888888888888888888888
// (an address without a wallet: the pool moves, no tokens do), order 2.0 (after replayed chain
// calls at 0.0). They are system-originated: `claims_system_request` claims exactly the requests
// of this form — source "Arb", that sender, the protocol id of one of its pools and a raw swap
// payload without `from` (acting for its own sender only) — so the engine marks them (also when
// it reads them back queued in a snapshot), while no other generator, actor or document can make
// a request that acts for another address through this claim.
//
// Metric resolution: `initialize` resolves every pool's three names (the first failure is
// returned, the earlier pools' triples stay). A simulator read from a snapshot does not initialise
// its consumers, so `consume` resolves them itself whenever the cache holds fewer triples than
// there are pools, with the registry it is given, keeping them only when every name resolved (a
// failure is returned and leaves the cache as it was). Names are never parsed again once resolved.
//
// Missing market values: a simulation without actors observes no "common.market_spot" (nobody
// answers for "common"); the arbitrager then cannot trade that pool and logs one WARN per pool
// the first time the market value is missing. Left-over failures (a negative market price, a
// power of ten beyond the decimal range, an overflow of the scaled price) give no request for the
// pool and a DEBUG event.
//
// Written form: {"id", "pools", "interval"} (see pool_record.hpp for a pool); the metric cache is
// never written and any "metric_cache" key is ignored when reading. An interval of 0 is refused
// when read ("interval must be at least 1 block"): it would ask for the block being processed.
//
// A swap whose amount truncates to 0 raw units (a pool a hair off the market price, a fee-0 pool
// in a quiet market, or an amount that could not be computed) is not requested: the pool would
// refuse it ("AS"). A DEBUG event says so. Log target: uniswap_v3::arbitrager.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/generators/pool_record.hpp"
#include "protocols/uniswap_v3/generators/tx_request_template.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator_fields/simulation_field.hpp"

namespace kelvara::fields {
class SimulatorRegistry;
}

namespace kelvara::univ3 {

inline constexpr std::string_view kArbitragerRegisteredName = "UniswapV3Arbitrager";
inline constexpr std::string_view kArbitragerSource = "Arb";
inline constexpr std::string_view kArbitragerSender = "0xABA8888888888888888888888888888888888888";
inline constexpr double kArbitragerOrder = 2.0;
inline constexpr std::string_view kArbitragerLogTarget = "uniswap_v3::arbitrager";
// Why a written arbitrager with "interval": 0 is refused.
inline constexpr std::string_view kIntervalTooSmall = "interval must be at least 1 block";

// The sender of every arbitrage request.
const EthAddr& arbitrager_sender();

// The three metrics of one pool, in pool order, with what `next` needs of the pool without
// recomputing it per block: the request template and the fee bounds 1 ± fee as decimals (none
// when the float does not convert).
struct ArbitrageMetrics {
    fields::SimulationField spot;
    fields::SimulationField market;
    fields::SimulationField liquidity;
    std::string market_name;  // the market metric's text, for the missing-value warning
    TxRequestTemplate request_template;
    std::optional<decimal::Decimal> upper;
    std::optional<decimal::Decimal> lower;
    bool warned_missing_market = false;
};

class UniswapV3Arbitrager final : public sim::TxGenerator, public sim::ObservableConsumer {
public:
    UniswapV3Arbitrager(types::Identifier id, std::vector<UniswapV3Pool> pools, std::uint64_t interval);

    types::Identifier id_value;
    std::vector<UniswapV3Pool> pools;
    std::uint64_t interval = 0;
    // One entry per pool resolved so far; filled by `initialize`, or by `consume` after a read.
    mutable std::vector<ArbitrageMetrics> metric_cache;

    // ---- TxGenerator ----
    std::unique_ptr<sim::TxGenerator> clone_box() const override {
        return std::make_unique<UniswapV3Arbitrager>(*this);
    }
    const sim::ObservableConsumer* as_observable_consumer() const override { return this; }
    sim::ObservableConsumer* as_observable_consumer_mut() override { return this; }
    // "UniswapV3Arbitrager { id: Identifier(…), pools: [UniswapV3Pool { … }], interval: 1,
    // metric_cache: [(spot, market, liquidity), …] }" (fields in their debug form).
    std::string debug_text() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kArbitragerRegisteredName; }
    const SharedText& id() const override { return id_text_; }
    // The swaps of this block, at most one per pool in pool order, and Block(b + interval),
    // saturating. Never fails.
    std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> next(
        sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest> pending,
        const sim::ObserverOutputs& observed) override;
    bool claims_system_request(const sim::TxRequest& request) const override;

    // ---- ObservableConsumer ----
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const instant::Instant& start_time) override;
    // Resolves the cache first when it is short (see above); then every cached field and
    // Block(b + interval), saturating.
    std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                       sim::SimulationClock clock) const override;
    // The same, leaving `wanted` untouched while it is the set built from the cache last time.
    std::expected<Consumed, DynError> consume_into(const fields::MetricRegistry& registry, sim::SimulationClock clock,
                                                   sim::FieldSet& wanted) const override;

    // Throws record::ReadError ("struct UniswapV3Arbitrager").
    static UniswapV3Arbitrager from_value(const record::Value& node);

private:
    // Resolves every pool when the cache is short (the cache changes only when all resolved).
    std::expected<void, DynError> resolve_short_cache(const fields::MetricRegistry& registry) const;
    // Every cached field, in pool order (spot, market, liquidity).
    sim::FieldSet wanted_fields() const;

    SharedText id_text_;
    // The size of the set `consume_into` built last, and the number of cached pools it covered.
    mutable std::size_t wanted_size_ = 0;
    mutable std::size_t wanted_pools_ = 0;
};

// One pool's metrics resolved with `registry`.
std::expected<ArbitrageMetrics, DynError> resolve_arbitrage_metrics(const UniswapV3Pool& pool,
                                                                    const fields::SimulatorRegistry& registry);

// Why `arbitrage_swap_args` gives no swap.
enum class SwapArgsFailure : std::uint8_t {
    NegativePrice,      // the scaled price has no square root
    PowerOutOfRange,    // 10^|decimals1 − decimals0| does not fit the decimal type
    ScaledOverflow,     // price × 10^(decimals1 − decimals0) overflows
};
std::string_view swap_args_failure_text(SwapArgsFailure failure);

// The raw exact-input swap for `amount` whole tokens of the input token (token 0 when
// zero_for_one) with the price limit √(price_limit × 10^(decimals1 − decimals0)) in Q64.96,
// computed exactly from the decimal root m / 10^e as ⌊m · 2^96 / 10^e⌋. amount_specified is
// amount × 10^decimals truncated toward zero, 0 when the amount is NaN, 10^decimals does not fit
// or the product overflows. A NaN price limit is a broken invariant ("price_limit must be a valid
// decimal").
std::expected<RawUniswapV3Action, SwapArgsFailure> arbitrage_swap_args(const decimal::Decimal& amount,
                                                                       bool zero_for_one, std::uint8_t decimals0,
                                                                       std::uint8_t decimals1,
                                                                       const decimal::Decimal& price_limit);

// Registers "UniswapV3Arbitrager" in the generator registry. Further calls do nothing.
void register_univ3_generators();

}  // namespace kelvara::univ3
