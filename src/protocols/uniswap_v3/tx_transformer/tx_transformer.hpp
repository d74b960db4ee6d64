// UniswapV3NativeTxTransformer: the half of an execution-cost model that acts on transactions.
// For a swap on a native pool it writes a square-root price limit at the drawn deviation from the
// pool's current price (as the per-transaction view shows it, so a second swap in the same block
// is limited against the price the first one left); the pool then stops the swap where its price
// would pass that limit.
//
// Which requests it rewrites: swaps (swap_direction_of_payload) on a protocol whose state is a
// native pool state, and of those only the unprotected ones (no price limit yet) while
// `apply_to_unprotected_only` is set. Everything else passes unchanged: `applies` declines it, so
// no deviation is drawn for it. It reports no trade size, so size-dependent impact terms of the
// estimator are 0.
//
// A NaN deviation (a constant estimator set to NaN) gives no meaningful limit: the request is
// left unchanged and a WARN event is logged.
//
// Written form (registry "TxTransformer"):
//   {"UniswapV3NativeTxTransformer": {"apply_to_unprotected_only": bool}}
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "protocols/uniswap_v3/actions/recognition.hpp"
#include "wide_int/u256.hpp"
#include "simulator/engine/interfaces.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

inline constexpr std::string_view kTxTransformerLogTarget = "uniswap_v3_native::tx_transformer";

// The swap a payload carries, by its concrete kind: a user-level action, a raw action, or a generic
// payload named "raw_swap" whose "zero_for_one" is a boolean (protected when it has the argument
// "sqrt_price_limit_x96", whatever its value). Every other payload, a generic "swap" included, is
// not a swap.
SwapRecognition swap_direction_of_payload(const sim::TxRequestPayload& payload);

// The square-root price limit at `deviation` from `sqrt_price_x96`: with d = |deviation| capped at
// 0.9999, the price moves by the factor 1 − d (zero_for_one: the price falls) or 1 + d, so the
// square-root price by its square root, computed in 64-bit floats and floored; the result is kept
// inside the pool's open price range: 4295128740 at the lower end, MAX_SQRT_RATIO − 1 at the upper.
// `deviation` must not be NaN.
U160 sqrt_price_limit_from_deviation(double deviation, const U160& sqrt_price_x96, bool zero_for_one);

class UniswapV3NativeTxTransformer final : public sim::TxTransformer {
public:
    static constexpr std::string_view kRegisteredName = "UniswapV3NativeTxTransformer";

    explicit UniswapV3NativeTxTransformer(bool apply_to_unprotected_only = true)
        : apply_to_unprotected_only(apply_to_unprotected_only) {}

    bool apply_to_unprotected_only;

    std::unique_ptr<sim::TxTransformer> clone_box() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct UniswapV3NativeTxTransformer").
    static UniswapV3NativeTxTransformer from_value(const record::Value& node);
    // The swap's direction and no size, or none when `apply` would leave the request unchanged
    // for every deviation.
    std::optional<sim::TradeDescription> applies(const sim::TxRequest& request,
                                                 const sim::SharedStateRef& state) const override;
    // The request with the limit written into its swap; protocol, source, sender and order kept.
    sim::TxRequest apply(sim::TxRequest request, sim::SimulationClock clock, const sim::SharedStateRef& state,
                         double deviation) const override;
};

// Registers the transformer in the registry "TxTransformer". Further calls do nothing.
void register_univ3_tx_transformer();

}  // namespace kelvara::univ3
