// UniswapV3: the protocol object of one natively simulated Uniswap V3 pool, registered as
// "UniswapV3Native". The engine keeps its `UniswapV3State` among the protocol states and hands
// each transaction to `execute_tx`, which decodes the payload into a raw pool call and runs it:
// swap (swap.cpp) or mint, burn and collect (liquidity.cpp), with the published contract's checks
// and revert codes ("AS", "LOK", "SPL", "TLU", "TLM", "TUM", "LO", "LS", "LA", "T", "R"). Every
// change to the pool, its metrics collector and the wallets goes through the transaction's
// recording handles, so a failing call is undone exactly by the engine.
//
// Who acts: the action's `from`, else the request's sender. Tokens move between the pool and the
// acting address's wallet: mint and swap pay from it, swap and collect credit it. Acting for an
// address other than the sender, or for an address without a wallet (whose calls move the pool
// but hold no positions and move no tokens), is allowed only for requests marked
// `system_origin` (the replay of chain calls, the arbitrager); any other such request fails with
// "Request from {sender} cannot act for {address}: ...".
//
// The pool is also observable (observable.cpp, metric_observation.hpp): it registers its pool and
// actor metric parsers under its id, routes its actors' total_fees and net_position into their
// totals, and reports the metrics from its collector.
//
// Faults this object refuses instead of reporting as success: a user action that cannot be
// converted into a raw call fails its transaction ("Cannot convert the action into a pool call"
// over the conversion's error); mint and burn of an empty or inverted range revert with "TLU";
// a mint of zero liquidity fails; amounts a wallet cannot hold exactly (2^96 raw units or more)
// fail the transaction instead of depositing NaN.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "support/dyn_error.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::univ3 {

inline constexpr std::string_view kPoolRegisteredName = "UniswapV3Native";
inline constexpr std::string_view kPoolLogTarget = "uniswap_v3_native::protocol";

// The result of a burn as the burn metrics hook receives it.
struct BurnResult {
    TickRange range;
    U128 amount = 0;
    U256 amount0;  // |amount0| freed
    U256 amount1;
    std::optional<EthAddr> owner;
};

// A tick a swap has crossed, with its stored record (valid while the tick's entry stays).
struct CrossedTick {
    I24 tick;
    const Tick* record;
    bool inserted;  // the crossing made the entry
};

class UniswapV3 final : public sim::Protocol, public sim::Observable {
public:
    types::IdentifierOrAddr pool_id;
    Pair<types::TokenSymbol> token;  // token0, token1
    Pair<std::uint8_t> token_decimals;
    U24 fee = 0;  // millionths
    I24 tick_spacing = 1;
    U128 max_liquidity_per_tick = 0;
    UniswapV3State initial;

    UniswapV3(types::IdentifierOrAddr id, Pair<types::TokenSymbol> token, Pair<std::uint8_t> token_decimals, U24 fee,
              I24 tick_spacing, U128 max_liquidity_per_tick, UniswapV3State initial_state);

    // A pool at its start, assembled from a start price, an active liquidity and the initialized
    // ticks: the slot on the tick of `sqrt_price_x96` (error "R" outside the tick-math range), the
    // liquidity as given, no fee growth, no positions, the ticks as given with every tick of
    // non-zero gross liquidity flagged in the bitmap (the bitmap's error for a tick off the
    // spacing), one observation at `start_time` in whole seconds (which must fit 32 bits), the
    // per-tick liquidity bound of the spacing (a spacing of 0 or below fails) and a new metrics
    // collector at `start_block`. Nothing of this is recorded for undo.
    static std::expected<UniswapV3, DynError> build_pool_state(types::IdentifierOrAddr id,
                                                                  Pair<types::TokenSymbol> token,
                                                                  Pair<std::uint8_t> token_decimals, U24 fee,
                                                                  I24 tick_spacing, const U160& sqrt_price_x96,
                                                                  U128 liquidity, TicksMap ticks,
                                                                  const instant::Instant& start_time,
                                                                  types::BlockNumber start_block);

    // ---- Protocol ----
    std::unique_ptr<sim::Protocol> clone_box() const override { return std::make_unique<UniswapV3>(*this); }
    std::string debug_text() const override;
    // {"id", "token", "token_decimals", "fee", "tick_spacing", "max_liquidity_per_tick", "initial_state"}.
    record::Value to_value() const override;
    // Reads the form above (unknown keys ignored); throws record::ReadError.
    static UniswapV3 from_value(const record::Value& node);
    std::string_view registered_name() const override { return kPoolRegisteredName; }
    std::string_view tag() const { return kPoolRegisteredName; }
    const types::IdentifierOrAddr& id() const override { return pool_id; }
    // A copy of the initial state, its metrics collector included.
    std::unique_ptr<sim::ProtocolState> initial_state() const override;
    // A generic payload read as a raw action, else a user action ("data did not match any variant
    // of untagged enum UserOrRaw" under the context "value: {payload JSON}").
    std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> build_tx_payload(
        const sim::GenericPayload& payload) const override;
    // The decimal arguments of the user actions (the raw actions have none).
    bool is_decimal_argument(std::string_view action, std::string_view key) const override;
    std::expected<void, DynError> execute_tx(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                             sim::TxRequest request) const override;

    // ---- Observable (observable.cpp) ----
    const sim::Observable* as_observable() const override { return this; }
    sim::Observable* as_observable_mut() override { return this; }
    // One entry named by the pool's id: a UniswapV3Parser and an ActorUniswapV3Parser over the
    // pool's two tokens, which are also its common tokens.
    std::expected<fields::ObservableRegistration, DynError> registration() const override;
    // The pool's id, and the outputs "*.{id}.total_fees -> *.all.total_fees" and
    // "*.{id}.net_position -> *.all.total_holding".
    std::expected<fields::ObservableDescription, DynError> describe(
        const fields::MetricRegistry& registry) const override;
    // The requested pool and actor metrics of this pool (with their companions), or every metric
    // when `requested` is null; any other field fails with "Metric {field} is not supported by
    // observer".
    std::expected<sim::MetricValues, DynError> observe(const sim::FieldSet* requested, sim::SimulationClock clock,
                                                       const sim::SharedStateRef& state) const override;
    // The same values handed to `sink`, without a map.
    std::expected<void, DynError> observe_into(const sim::FieldSet* requested, sim::SimulationClock clock,
                                               const sim::SharedStateRef& state, sim::MetricSink& sink) const override;
    std::expected<sim::MetricValues, DynError> observe_recorded(const sim::FieldSet* requested,
                                                                sim::SimulationClock clock,
                                                                const sim::SharedStateRef& state,
                                                                sim::MetricSink& order) const override;

    // ---- execution (internal; public for the pool's own tests) ----
    // The request's payload as a raw pool call: a raw action as it is, a user action converted
    // against the pool's current state, any other payload read through its JSON form.
    std::expected<RawUniswapV3Action, DynError> decode_action(const sim::TxRequest& request,
                                                              const UniswapV3State& state) const;
    // The entry of an address's wallet in the address book (its node stays in place while the
    // wallet stays there); null when the address has no wallet.
    using WalletEntry = revertible::RevertibleMap<EthAddr, sim::Wallet>::value_type;
    // Runs one raw call for `acting` (already authorised), whose wallet entry is `wallet` (found
    // once per transaction: nothing during a call adds or removes a wallet).
    std::expected<void, DynError> execute_action(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                    const EthAddr& acting, WalletEntry* wallet,
                                                    const RawUniswapV3Action& action) const;

    using StateHandle = revertible::Revertible<UniswapV3State>;
    // The published position update; (amount0, amount1) owed to (> 0) or paid by (< 0) the pool.
    std::expected<std::pair<I256, I256>, DynError> modify_position(StateHandle& state,
                                                                      const std::optional<EthAddr>& owner,
                                                                      I24 tick_lower, I24 tick_upper,
                                                                      I128 liquidity_delta,
                                                                      std::uint32_t block_timestamp) const;
    std::expected<BurnResult, DynError> burn(StateHandle& state, const std::optional<EthAddr>& owner,
                                                const TickRange& range, U128 amount,
                                                std::uint32_t block_timestamp) const;

    // The zero-liquidity updates of the positions a swap moved through (`touched`, from the
    // metrics hook): for each, the burn of nothing from it (the position made if missing) and the
    // collector's update of its metrics. The records of the ticks in `crossed` are taken from
    // there, the others from the state; positions whose `TouchMark` holds their entries are
    // updated without looking them up, and the marks of the others are filled when the updates
    // made no entry. Each owner's wallet is looked up once per swap (`acting`, whose wallet entry
    // is `acting_wallet`, not at all).
    std::expected<void, DynError> update_touched_positions(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                              StateHandle& state,
                                                              const std::vector<TouchedPosition>& touched,
                                                              std::span<const CrossedTick> crossed,
                                                              const EthAddr& acting,
                                                              const WalletEntry* acting_wallet) const;

    // Wallet moves of the acting address on its wallet (a swap credits and pays one wallet).
    // `held`, when given, holds the entries of the pool's two tokens in the wallet's holdings (null
    // for a token not held), looked up by the caller, and is kept up to date when a move adds a
    // token; else they are looked up here.
    using HeldEntries = Pair<sim::Holdings::value_type*>;
    std::expected<void, DynError> pay_from(revertible::Revertible<sim::Wallet>& wallet, const EthAddr& acting,
                                              const U256& amount0, const U256& amount1,
                                              HeldEntries* held = nullptr) const;
    std::expected<void, DynError> credit_to(revertible::Revertible<sim::Wallet>& wallet, const Pair<U256>& amounts,
                                               HeldEntries* held = nullptr) const;

private:
    std::expected<void, DynError> execute_swap(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                  const EthAddr& acting, WalletEntry* wallet, const RawSwap& swap) const;
    std::expected<void, DynError> execute_mint(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                  const EthAddr& acting, WalletEntry* wallet, const RawMint& mint) const;
    std::expected<void, DynError> execute_burn(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                  const EthAddr& acting, WalletEntry* wallet, const RawBurn& burn) const;
    std::expected<void, DynError> execute_collect(sim::SharedStateCtx& ctx, const EthAddr& acting,
                                                     WalletEntry* wallet, const RawCollect& collect) const;
    std::expected<StateHandle, DynError> state_mut(sim::SharedStateCtx& ctx) const;
};

// The block's time as the oracle stores it: whole Unix seconds; a time before 1970 or at or after
// 2^32 seconds fails ("Block time {} is outside the oracle's 32-bit range").
std::expected<std::uint32_t, DynError> block_timestamp(sim::SimulationClock clock);

// The contract's per-tick liquidity bound: the u128 maximum shared by every usable tick of the
// spacing, 2 * floor(887272 / spacing) + 1 of them; none for a spacing of 0 or below.
std::optional<U128> max_liquidity_per_tick_for(I24 tick_spacing);

// The position owner of a mint or burn: the acting address when it has a wallet.
std::optional<EthAddr> owner_with_wallet(const sim::AddressBook& book, const EthAddr& acting);

// Registers the protocol "UniswapV3Native", the state "UniswapV3State" and the two action
// payloads. Further calls do nothing.
void register_univ3_pool();

}  // namespace kelvara::univ3
