/*
 * Rewrites swap requests on native Uniswap V3 pools so that they carry a square-root price limit
 * at a drawn deviation from the pool's current price. swap_direction_of_payload recognises the
 * swap from the payload's concrete kind. `applies` combines that with the pool lookup to decide
 * whether a deviation is drawn at all. `apply` runs the same checks, computes the limit with
 * sqrt_price_limit_from_deviation, and writes it into whichever payload kind carries the swap. The
 * limit is computed in doubles: the U160 price is converted with round-to-nearest and the result
 * is floored back.
 */
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/decode.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

namespace {

// The argument under which a generic raw_swap payload carries its limit; if the argument is
// present at all, the swap counts as protected.
constexpr std::string_view kLimitArg = "sqrt_price_limit_x96";
// Caps |deviation| so that the falling factor 1 − d stays at least 0.0001 and never reaches zero.
constexpr double kMaxDeviation = 0.9999;

// The number of significant bits of a 128-bit value, taken from the high half when that half is
// non-zero; 0 gives 0.
unsigned bit_width_u128(U128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return hi != 0 ? 64U + static_cast<unsigned>(std::bit_width(hi))
                   : static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(v)));
}

// The double nearest to v (ties to even).
double to_f64_nearest(const U160& v) {
    const U256 w(v);
    const U128 hi = low_u128(w >> 128);
    // Width of v in bits, measured across the two 128-bit halves of the widened value.
    const unsigned width = hi != 0 ? 128U + bit_width_u128(hi) : bit_width_u128(low_u128(w));
    // Up to 64 bits, the value converts through uint64 with a single rounding.
    if (width <= 64) return static_cast<double>(static_cast<std::uint64_t>(low_u128(w)));
    // The top 64 bits with the bits below folded into the lowest one (round to odd): converting
    // that 64-bit value rounds once, exactly as rounding v itself.
    const unsigned shift = width - 64;
    auto top = static_cast<std::uint64_t>(low_u128(w >> shift));
    // Example: width 70 gives shift 6, so top takes bits 6..69 and any set bit among the six below
    // forces its lowest bit to 1.
    if (((w >> shift) << shift) != w) top |= 1U;
    // Scaling by 2^shift is exact, so the only rounding is the conversion of top.
    return std::ldexp(static_cast<double>(top), static_cast<int>(shift));
}

// ⌊x⌋ for 1 ≤ x < 2^160.
U160 floor_to_u160(double x) {
    int exponent = 0;
    // A double has 53 significant bits, so ldexp(fraction, 53) below is the exact integer
    // mantissa.
    const double fraction = std::frexp(x, &exponent);  // x = fraction × 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    if (shift >= 0) return static_cast<U160>(U256(mantissa) << static_cast<unsigned>(shift));
    // Example: x = 5.5 gives fraction 0.6875 and exponent 3, so mantissa = 0.6875·2^53 and shift =
    // −50; mantissa >> 50 = 5.
    return U160(mantissa >> static_cast<unsigned>(-shift));
}

// Null when the view holds no state for the protocol; otherwise whatever as<UniswapV3State>()
// gives.
const UniswapV3State* native_pool_state(const sim::SharedStateRef& state, const types::IdentifierOrAddr& protocol) {
    const auto it = state.protocol_states.find(protocol);
    if (it == state.protocol_states.end()) return nullptr;
    return it->second.template as<UniswapV3State>();
}

}  // namespace

SwapRecognition swap_direction_of_payload(const sim::TxRequestPayload& payload) {
    // Payload kinds are tried in turn, and the first kind the payload has decides.
    if (const auto* user = payload.as<UserActionPayload>()) return recognise_swap(user->action);
    if (const auto* raw = payload.as<RawActionPayload>()) return recognise_swap(raw->action);
    if (const auto* generic = payload.as<sim::GenericPayload>()) {
        // A generic payload with any other name, or without a boolean zero_for_one, is not a swap.
        if (generic->name.view() != "raw_swap") return {};
        const record::Value* zero_for_one = generic->args.find("zero_for_one");
        if (zero_for_one == nullptr || zero_for_one->kind() != record::Kind::Bool) return {};
        return {zero_for_one->as_bool() ? SwapDirection::ZeroForOne : SwapDirection::OneForZero,
                generic->args.find(kLimitArg) != nullptr};
    }
    return {};
}

U160 sqrt_price_limit_from_deviation(double deviation, const U160& sqrt_price_x96, bool zero_for_one) {
    // Static, so the two bounds are converted once, on the first call.
    static const double max_ratio = to_f64_nearest(MAX_SQRT_RATIO);
    static const double min_ratio = to_f64_nearest(MIN_SQRT_RATIO);
    // fabs makes the sign of the deviation irrelevant; the direction alone decides whether the
    // price falls or rises.
    const double d = std::min(std::fabs(deviation), kMaxDeviation);
    const double factor = zero_for_one ? 1.0 - d : 1.0 + d;
    // Example: sqrt price 2^96 with deviation 0.21 and zero_for_one gives factor 0.79, so x ≈
    // 0.8888·2^96.
    double x = to_f64_nearest(sqrt_price_x96) * std::sqrt(factor);
    // A NaN or non-positive product fails the test (NaN compares false) and becomes 0, which the
    // lower clamp then raises.
    if (!(x > 0.0)) x = 0.0;
    // The limit stays strictly inside the bounds, one unit in from either end.
    if (x >= max_ratio) return U160(MAX_SQRT_RATIO - 1);
    if (x <= min_ratio) return U160(MIN_SQRT_RATIO + 1);
    return floor_to_u160(x);
}

std::unique_ptr<sim::TxTransformer> UniswapV3NativeTxTransformer::clone_box() const {
    return std::make_unique<UniswapV3NativeTxTransformer>(*this);
}

record::Value UniswapV3NativeTxTransformer::to_value() const {
    record::Value out = record::Value::map();
    out.insert("apply_to_unprotected_only", record::Value::boolean(apply_to_unprotected_only));
    return out;
}

UniswapV3NativeTxTransformer UniswapV3NativeTxTransformer::from_value(const record::Value& node) {
    bool unprotected_only = true;
    record::RecordReader(node, "struct UniswapV3NativeTxTransformer")
        .required("apply_to_unprotected_only", unprotected_only)
        .read();
    return UniswapV3NativeTxTransformer(unprotected_only);
}

// call_once registers the factory once, even with concurrent callers; the factory decodes the node
// and boxes the transformer.
void register_univ3_tx_transformer() {
    static std::once_flag once;
    std::call_once(once, [] {
        sim::tx_transformer_registry().add(std::string(UniswapV3NativeTxTransformer::kRegisteredName), [](const record::Value& node) {
            return std::unique_ptr<sim::TxTransformer>(
                std::make_unique<UniswapV3NativeTxTransformer>(UniswapV3NativeTxTransformer::from_value(node)));
        });
    });
}

std::optional<sim::TradeDescription> UniswapV3NativeTxTransformer::applies(const sim::TxRequest& request,
                                                                           const sim::SharedStateRef& state) const {
    const SwapRecognition swap = swap_direction_of_payload(*request.payload);
    if (swap.direction == SwapDirection::NotASwap) return std::nullopt;
    const auto zero_for_one =
        transformer_applies(swap, apply_to_unprotected_only, native_pool_state(state, request.protocol) != nullptr);
    if (!zero_for_one) return std::nullopt;
    // Only the direction is reported; the size stays empty.
    return sim::TradeDescription{std::nullopt, *zero_for_one};
}

sim::TxRequest UniswapV3NativeTxTransformer::apply(sim::TxRequest request, sim::SimulationClock,
                                                   const sim::SharedStateRef& state, double deviation) const {
    const SwapRecognition swap = swap_direction_of_payload(*request.payload);
    // The same gate as `applies`: non-swaps, and protected swaps while only unprotected ones are
    // rewritten, pass through unchanged.
    if (swap.direction == SwapDirection::NotASwap || (swap.has_limit && apply_to_unprotected_only)) return request;
    const UniswapV3State* pool = native_pool_state(state, request.protocol);
    if (pool == nullptr) return request;
    // NaN is caught here because sqrt_price_limit_from_deviation requires a non-NaN deviation.
    if (std::isnan(deviation)) {
        if (log::enabled(log::Level::Warn, kTxTransformerLogTarget)) {
            log::warn(kTxTransformerLogTarget, "Deviation is NaN: no price limit written, the request goes on unchanged: {}",
                      request.debug_text());
        }
        return request;
    }
    const U160 limit = sqrt_price_limit_from_deviation(deviation, pool->slot0.sqrt_price_x96,
                                                       swap.direction == SwapDirection::ZeroForOne);
    // Payload kinds are tried in the same order recognition used, so the action found here is the
    // swap alternative that std::get asks for.
    if (auto* user = request.payload->as<UserActionPayload>()) {
        std::get<Swap>(user->action).limit.value = PyUniswapV3SwapLimit::SqrtPriceLimitX96{limit};
    } else if (auto* raw = request.payload->as<RawActionPayload>()) {
        std::get<RawSwap>(raw->action).sqrt_price_limit_x96 = limit;
    } else if (auto* generic = request.payload->as<sim::GenericPayload>()) {
        // The limit is stored as decimal text under the key recognition looks for, so a rewritten
        // generic request counts as protected afterwards.
        static const types::Identifier key = types::Identifier::known(kLimitArg);
        generic->args.insert(key, record::Value::string(decimal_text(limit)));
    }
    return request;
}

}  // namespace kelvara::univ3
