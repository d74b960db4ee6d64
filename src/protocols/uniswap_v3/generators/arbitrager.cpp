/*
 * Turns observed prices into arbitrage swaps for Uniswap V3 pools and registers the generator that
 * makes them. For each pool, initialize or a later consume call resolves three registry fields
 * (the pool's spot price, the market price of its token pair, its liquidity) into metric_cache,
 * together with a request template and the fee band 1 ± fee. wanted_fields and consume_into tell
 * the engine to observe those fields. Each interval blocks, next reads their latest values and
 * asks for one swap per pool whose spot-to-market ratio lies outside the band.
 * claims_system_request recognizes such swaps by sender, source, pool and the absence of `from`.
 */
#include "protocols/uniswap_v3/generators/arbitrager.hpp"

#include <fmt/format.h>

#include <limits>

#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/decode.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/registry.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

using decimal::Decimal;
using record::RecordReader;
using record::Value;

namespace {

// Saturates instead of wrapping: block max−1 with interval 5 gives max, not 3.
sim::NextBlock hint_after(std::uint64_t block, std::uint64_t interval) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return sim::NextBlock::block(interval > max - block ? max : block + interval);
}

// The last entry of a field's series, or null.
const Decimal* latest(const sim::ObserverOutputs& observed, const fields::SimulationField& field) {
    // A field absent from the map and a field with an empty series both give null.
    auto it = observed.series.find(field);
    if (it == observed.series.end() || it->second.empty()) return nullptr;
    return &it->second.back().value;
}

// Chained checked operations: empty after the first failure.
std::optional<Decimal> checked_sqrt(const std::optional<Decimal>& x) {
    if (!x) return std::nullopt;
    // A negative input gives NaN, which is turned into an empty result so the chain stops.
    Decimal r = decimal::sqrt(*x);
    if (r.is_nan()) return std::nullopt;
    return r;
}

// Applies a checked operation only when both inputs are present, passing on its own empty result,
// so one failure empties every later step.
template <class Op>
std::optional<Decimal> then(const std::optional<Decimal>& a, const std::optional<Decimal>& b, Op op) {
    if (!a || !b) return std::nullopt;
    return op(*a, *b);
}

// The amount of the input token that moves √Pd to √Pm at liquidity L; NaN when an operation fails.
Decimal arbitrage_amount(bool zero_for_one, const Decimal& pd, const Decimal& pm, const Decimal& l) {
    // Both roots are taken first; a failed root empties every difference built from it.
    const std::optional<Decimal> root_d = checked_sqrt(pd);
    const std::optional<Decimal> root_m = checked_sqrt(pm);
    std::optional<Decimal> difference;
    if (zero_for_one) {
        // Built once and shared by all calls; it feeds the 1/√P terms below.
        static const std::optional<Decimal> one = Decimal::from_f64(1.0);
        // Selling token0 lowers √P, so the input is L·(1/√Pm − 1/√Pd): pd=4, pm=1, L=10 gives
        // 10·(1 − 0.5) = 5.
        difference = then(then(one, root_m, decimal::checked_div), then(one, root_d, decimal::checked_div),
                          decimal::checked_sub);
    } else {
        // Selling token1 raises √P, so the input is L·(√Pm − √Pd): pd=1, pm=4, L=10 gives 10·(2 −
        // 1) = 10.
        difference = then(root_m, root_d, decimal::checked_sub);
    }
    const std::optional<Decimal> amount = then(std::optional<Decimal>(l), difference, decimal::checked_mul);
    // NaN marks failure for the caller; arbitrage_swap_args then leaves the amount at zero and
    // next requests no swap.
    return amount ? *amount : Decimal::nan();
}

// Indexed by a decimal's scale in approx, so the scale must be at most 28.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
                                   1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28};

// An approximation of a number's value (relative error a few units of 2^-53).
double approx(const Decimal& value) {
    // The 128-bit mantissa is split into its high and low 64-bit halves, recombined as high·2^64 +
    // low in double, then divided by 10^scale.
    const U128 m = value.mantissa();
    const double magnitude = (static_cast<double>(static_cast<std::uint64_t>(m >> 64)) * 18446744073709551616.0 +
                              static_cast<double>(static_cast<std::uint64_t>(m))) /
                             kPowersOfTen[value.scale()];
    return value.is_sign_negative() ? -magnitude : magnitude;
}

// Whether Pd / Pm certainly lies strictly inside (1 − fee, 1 + fee), judged in floating point with
// a margin far above its rounding error: the exact decimal ratio then needs no computing.
bool surely_in_band(const Decimal& pd, const Decimal& pm, double fee) {
    // Ratios within the margin of either band edge fall through to the exact decimal comparison in
    // next.
    constexpr double kMargin = 1e-9;
    const double d = approx(pd);
    const double m = approx(pm);
    // Written with negation so that NaN or non-positive prices report "not surely in band" and go
    // to the exact path.
    if (!(m > 0.0) || !(d > 0.0)) return false;
    const double ratio = d / m;
    return ratio < 1.0 + fee - kMargin && ratio > 1.0 - fee + kMargin;
}

// 10^n for n ≤ 38 as a 128-bit integer.
U128 pow10_u128(std::uint32_t n) {
    // Repeated multiplication; no overflow check, so callers must keep n within the bound above.
    U128 out = 1;
    for (std::uint32_t i = 0; i < n; ++i) out *= 10;
    return out;
}

I256 truncated_integer(const Decimal& value) {
    const U128 magnitude = value.mantissa() / pow10_u128(value.scale());
    const I256 out(magnitude);
    return value.is_sign_negative() ? -out : out;
}

}  // namespace

// Parsed from kArbitragerSender on the first call and shared by every later one.
const EthAddr& arbitrager_sender() {
    static const EthAddr sender = *EthAddr::from_hex(kArbitragerSender);
    return sender;
}

// Debug-log text for each failure of arbitrage_swap_args.
std::string_view swap_args_failure_text(SwapArgsFailure failure) {
    switch (failure) {
        case SwapArgsFailure::NegativePrice: return "the scaled market price has no square root";
        case SwapArgsFailure::PowerOutOfRange: return "the power of ten of the decimals difference is out of range";
        case SwapArgsFailure::ScaledOverflow: return "the market price scaled by the decimals difference overflows";
    }
    return "";
}

// Builds the raw swap of one arbitrage: the price limit is the market price converted to raw units
// and written as a square root with 96 fraction bits; the amount is the token amount in raw units.
std::expected<RawUniswapV3Action, SwapArgsFailure> arbitrage_swap_args(const Decimal& amount, bool zero_for_one,
                                                                       std::uint8_t decimals0, std::uint8_t decimals1,
                                                                       const Decimal& price_limit) {
    // A NaN limit is a caller error, not a reportable failure, so it stops the run.
    if (price_limit.is_nan()) invariant_failure("price_limit must be a valid decimal");

    // Raw price = price · 10^(decimals1 − decimals0): decimals0=18, decimals1=6 gives exponent
    // −12, so the price is divided by 10^12.
    const int exponent = int{decimals1} - int{decimals0};
    const auto power = decimal::checked_powi(Decimal::from_u64(10), exponent < 0 ? -exponent : exponent);
    if (!power) return std::unexpected(SwapArgsFailure::PowerOutOfRange);
    const auto scaled =
        exponent < 0 ? decimal::checked_div(price_limit, *power) : decimal::checked_mul(price_limit, *power);
    if (!scaled) return std::unexpected(SwapArgsFailure::ScaledOverflow);
    const Decimal root = decimal::sqrt(*scaled);
    // Reached for a negative scaled price, the only case among these three where the root is NaN.
    if (root.is_nan()) return std::unexpected(SwapArgsFailure::NegativePrice);

    // m < 2^96, so m · 2^96 < 2^192 and the quotient is below 2^160.
    const U256 limit = (U256(root.mantissa()) << 96) / U256(pow10_u128(root.scale()));

    // Stays zero when the amount is NaN or its scaling overflows; next drops such a swap.
    I256 amount_specified = 0;
    if (amount.is_number()) {
        // The amount is in the input token, so its decimals decide the unit: 1.5 of a 6-decimal
        // token gives 1500000.
        const std::uint8_t d = zero_for_one ? decimals0 : decimals1;
        if (const auto unit = decimal::checked_powi(Decimal::from_u64(10), d)) {
            if (const auto raw = decimal::checked_mul(amount, *unit)) amount_specified = truncated_integer(*raw);
        }
    }
    return RawUniswapV3Action(RawSwap{std::nullopt, zero_for_one, amount_specified, U160(limit)});
}

// ---- metric resolution --------------------------------------------------------------------------------

std::expected<ArbitrageMetrics, DynError> resolve_arbitrage_metrics(const UniswapV3Pool& pool,
                                                                    const fields::SimulatorRegistry& registry) {
    // All three field names derive from the pool's protocol id; any that fails to parse ends the
    // resolution with that error.
    const std::string protocol = uniswap_v3_pool_protocol_id(pool);
    const std::string spot_name = protocol + ".dex_spot";
    // Doubled braces emit literal braces, giving common.market_spot:{pair="T0/T1"} from the pool's
    // two token symbols.
    std::string market_name =
        fmt::format("common.market_spot:{{pair=\"{}/{}\"}}", pool.token0.view(), pool.token1.view());
    const std::string liquidity_name = protocol + ".liquidity";
    auto spot = registry.parse_field(spot_name);
    if (!spot) return std::unexpected(spot.error().to_dyn_error());
    auto market = registry.parse_field(market_name);
    if (!market) return std::unexpected(market.error().to_dyn_error());
    auto liquidity = registry.parse_field(liquidity_name);
    if (!liquidity) return std::unexpected(liquidity.error().to_dyn_error());
    // Valid whenever the pool's own names resolved: they only resolve under a registered protocol.
    auto id = types::IdentifierOrAddr::from_str(protocol);
    if (!id) return std::unexpected(DynError(id.error().message()));

    TxRequestTemplate request = tx_request_template_new(std::move(*id), SharedText(kArbitragerSource));
    request.sender = arbitrager_sender();
    request.order = kArbitragerOrder;
    // The fee tier is in millionths: 3000 gives 0.003, so the band is 0.997 to 1.003.
    const double fee = static_cast<double>(pool.fee_tier.value) / 1'000'000.0;
    return ArbitrageMetrics{std::move(*spot),          std::move(*market),          std::move(*liquidity),
                            std::move(market_name),    std::move(request),          Decimal::from_f64(1.0 + fee),
                            Decimal::from_f64(1.0 - fee), false};
}

// ---- UniswapV3Arbitrager ------------------------------------------------------------------------------

UniswapV3Arbitrager::UniswapV3Arbitrager(types::Identifier id, std::vector<UniswapV3Pool> pools,
                                         std::uint64_t interval)
    : id_value(std::move(id)), pools(std::move(pools)), interval(interval), id_text_(id_value.view()) {}

// The metric part lists the debug forms of the resolved fields only, one triple per cached pool.
std::string UniswapV3Arbitrager::debug_text() const {
    std::string out = fmt::format("UniswapV3Arbitrager {{ id: {}, pools: [", id_value.debug());
    for (std::size_t i = 0; i < pools.size(); ++i) {
        if (i) out += ", ";
        out += pools[i].debug_text();
    }
    out += fmt::format("], interval: {}, metric_cache: [", interval);
    for (std::size_t i = 0; i < metric_cache.size(); ++i) {
        if (i) out += ", ";
        const ArbitrageMetrics& m = metric_cache[i];
        out += fmt::format("({}, {}, {})", m.spot.debug(), m.market.debug(), m.liquidity.debug());
    }
    return out + "] }";
}

// Carries id, pools and interval, the fields from_value reads back; the metric cache is rebuilt by
// initialize or consume.
Value UniswapV3Arbitrager::to_value() const {
    Value list = Value::sequence();
    for (const UniswapV3Pool& pool : pools) list.push(pool.to_value());
    Value out = Value::map();
    out.insert("id", types::to_value(id_value));
    out.insert("pools", std::move(list));
    out.insert("interval", Value::integer(interval));
    return out;
}

// Each field handler decodes its value; any decoding failure throws a ReadError out of read().
UniswapV3Arbitrager UniswapV3Arbitrager::from_value(const Value& node) {
    std::optional<types::Identifier> id;
    std::vector<UniswapV3Pool> pools;
    std::uint64_t interval = 0;
    using Presence = RecordReader::Presence;
    RecordReader(node, "struct UniswapV3Arbitrager")
        .field("id", [&](const Value& v) { id = record::decode<types::Identifier>(v); }, Presence::Required)
        .field(
            "pools",
            [&](const Value& v) {
                // Clears first so the vector holds only the items of this value.
                pools.clear();
                for (const Value& item : record::read_seq(v)) pools.push_back(UniswapV3Pool::from_value(item));
            },
            Presence::Required)
        .field(
            "interval",
            [&](const Value& v) {
                // Zero is refused because hint_after would then name the current block as the next
                // one.
                interval = record::decode<std::uint64_t>(v);
                // An arbitrager asking for the block it is in would hold the run on that block.
                if (interval == 0) {
                    // The error is placed at the interval's value so the report points at that
                    // key.
                    throw std::move(record::ReadError(std::string(kIntervalTooSmall),
                                                      record::ReadError::Category::InvalidValue)
                                        .at(v));
                }
            },
            Presence::Required)
        .read();
    // Reached only after read() succeeds with all three required fields.
    return UniswapV3Arbitrager(std::move(*id), std::move(pools), interval);
}

std::expected<void, DynError> UniswapV3Arbitrager::initialize(const fields::MetricRegistry& registry,
                                                              const instant::Instant&) {
    // Starts from empty; a failure part way leaves the pools resolved before it in the cache.
    metric_cache.clear();
    metric_cache.reserve(pools.size());
    for (const UniswapV3Pool& pool : pools) {
        auto resolved = resolve_arbitrage_metrics(pool, registry.registry);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        metric_cache.push_back(std::move(*resolved));
    }
    return {};
}

std::expected<void, DynError> UniswapV3Arbitrager::resolve_short_cache(const fields::MetricRegistry& registry) const {
    // Runs only while fewer pools are resolved than configured; a full cache costs no registry
    // lookups.
    if (metric_cache.size() >= pools.size()) return {};
    // Resolves into a fresh vector and replaces the cache only when every pool resolves, so a
    // failure leaves the cache as it was.
    std::vector<ArbitrageMetrics> resolved;
    resolved.reserve(pools.size());
    for (const UniswapV3Pool& pool : pools) {
        auto metrics = resolve_arbitrage_metrics(pool, registry.registry);
        if (!metrics) return std::unexpected(std::move(metrics.error()));
        resolved.push_back(std::move(*metrics));
    }
    // The method is const yet writes the cache, which therefore must be declared mutable.
    metric_cache = std::move(resolved);
    return {};
}

// Three fields per cached pool; pools not yet resolved ask for nothing.
sim::FieldSet UniswapV3Arbitrager::wanted_fields() const {
    sim::FieldSet out;
    out.reserve(3 * metric_cache.size());
    for (const ArbitrageMetrics& m : metric_cache) {
        out.insert(m.spot);
        out.insert(m.market);
        out.insert(m.liquidity);
    }
    return out;
}

std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> UniswapV3Arbitrager::consume(
    const fields::MetricRegistry& registry, sim::SimulationClock clock) const {
    // Completing the cache first makes the set cover every configured pool.
    if (auto done = resolve_short_cache(registry); !done) return std::unexpected(std::move(done.error()));
    return sim::WithNextBlock<sim::FieldSet>{wanted_fields(), hint_after(clock.current_block(), interval)};
}

std::expected<sim::ObservableConsumer::Consumed, DynError> UniswapV3Arbitrager::consume_into(
    const fields::MetricRegistry& registry, sim::SimulationClock clock, sim::FieldSet& wanted) const {
    if (auto done = resolve_short_cache(registry); !done) return std::unexpected(std::move(done.error()));
    // `wanted` holds the set this consumer built last time; it stands while it has as many fields
    // as that set and holds every cached one (the cache only grows from short to full).
    bool same = wanted.size() == wanted_size_ && wanted_pools_ == metric_cache.size();
    for (std::size_t i = 0; same && i < metric_cache.size(); ++i) {
        const ArbitrageMetrics& m = metric_cache[i];
        same = wanted.contains(m.spot) && wanted.contains(m.market) && wanted.contains(m.liquidity);
    }
    if (!same) {
        wanted = wanted_fields();
        wanted_size_ = wanted.size();
        wanted_pools_ = metric_cache.size();
    }
    // The flag is true exactly when `wanted` was rebuilt.
    return Consumed{hint_after(clock.current_block(), interval), !same};
}

std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> UniswapV3Arbitrager::next(
    sim::SimulationClock clock, sim::SharedState&, std::span<const sim::TxRequest>,
    const sim::ObserverOutputs& observed) {
    // The next-block hint is set before any early return, so even a block without swaps keeps the
    // generator scheduled.
    sim::WithNextBlock<std::vector<sim::TxRequest>> out;
    out.next_block = hint_after(clock.current_block(), interval);
    // Only the resolved pools can be judged; the cache is pool by pool in the order of `pools`.
    const std::size_t n = std::min(pools.size(), metric_cache.size());
    if (n == 0 || observed.series.empty()) return out;

    for (std::size_t i = 0; i < n; ++i) {
        const UniswapV3Pool& pool = pools[i];
        ArbitrageMetrics& m = metric_cache[i];
        const Decimal* pd = latest(observed, m.spot);
        const Decimal* pm = latest(observed, m.market);
        const Decimal* l = latest(observed, m.liquidity);
        // The warning is given once per pool; the flag lives in the cached metrics, so a
        // re-resolved cache warns again.
        if (!pm && !m.warned_missing_market) {
            m.warned_missing_market = true;
            log::warn(kArbitragerLogTarget,
                      "Arbitrager {}: no value of {} for pool {}; the market price is not observed (a simulation "
                      "without actors does not observe it) and the pool is not arbitraged",
                      id_text_.view(), m.market_name, m.request_template.protocol.view());
        }
        if (!pd || !pm || !l) continue;

        // Most blocks find the pool inside its band: decided without the decimal division.
        const double fee = static_cast<double>(pool.fee_tier.value) / 1'000'000.0;
        // The cheap check skips only pools certainly inside the band; any doubt goes to the exact
        // ratio below.
        if (pd->is_number() && pm->is_number() && surely_in_band(*pd, *pm, fee)) continue;
        std::optional<Decimal> ratio;
        if (pd->is_number() && pm->is_number()) ratio = decimal::checked_div(*pd, *pm);
        // Zero, negative or NaN liquidity counts as illiquid and gives no swap.
        const bool liquid = l->is_number() && *l > Decimal::zero();

        bool zero_for_one = false;
        // Spot above market: token0 is sold to bring the pool price down.
        if (ratio && m.upper && *ratio > *m.upper) {
            if (!liquid) continue;
            zero_for_one = true;
        } else if (ratio && m.lower && *ratio < *m.lower && liquid) {
            zero_for_one = false;
        } else {
            continue;
        }

        const Decimal amount = arbitrage_amount(zero_for_one, *pd, *pm, *l);
        // The market price is the limit, so the swap stops at the market price even if the
        // computed amount would carry it further.
        auto action = arbitrage_swap_args(amount, zero_for_one, pool.decimals0, pool.decimals1, *pm);
        if (!action) {
            if (log::enabled(log::Level::Debug, kArbitragerLogTarget)) {
                log::debug(kArbitragerLogTarget, "Arbitrager {}: no swap for pool {} at market price {}: {}",
                           id_text_.view(), m.request_template.protocol.view(), pm->to_string(),
                           swap_args_failure_text(action.error()));
            }
            continue;
        }
        // Less than one raw unit (or an amount that could not be computed): the pool would refuse
        // the swap ("AS"), so none is requested.
        if (std::get<RawSwap>(*action).amount_specified == 0) {
            if (log::enabled(log::Level::Debug, kArbitragerLogTarget)) {
                log::debug(kArbitragerLogTarget,
                           "Arbitrager {}: no swap for pool {}: the amount {} of token {} is less than one raw unit",
                           id_text_.view(), m.request_template.protocol.view(), amount.to_string(),
                           zero_for_one ? pool.token0.view() : pool.token1.view());
            }
            continue;
        }
        out.now.push_back(tx_request_from_template(m.request_template, std::move(*action)));
    }
    return out;
}

// All four checks must hold: the arbitrager's sender and source, a raw swap payload without
// `from`, and one of this arbitrager's pools.
bool UniswapV3Arbitrager::claims_system_request(const sim::TxRequest& request) const {
    if (request.sender != arbitrager_sender() || request.source.view() != kArbitragerSource) return false;
    const auto* payload = request.payload->as<RawActionPayload>();
    // A swap acting for another address (`from` set) is never the arbitrager's: it would spend
    // that address's funds.
    const auto* swap = payload ? std::get_if<RawSwap>(&payload->action) : nullptr;
    if (!swap || swap->from) return false;
    // The resolved pools' ids are at hand; a pool not resolved yet (a snapshot being read) has its
    // id built.
    for (std::size_t i = 0; i < pools.size(); ++i) {
        // Resolved pools compare by the template's id; the rest rebuild the id from the pool.
        if (i < metric_cache.size() ? request.protocol == metric_cache[i].request_template.protocol
                                    : request.protocol.view() == uniswap_v3_pool_protocol_id(pools[i])) {
            return true;
        }
    }
    return false;
}

void register_univ3_generators() {
    // A function-local static's initializer runs once, so repeated calls add the registry entry
    // only once.
    static const bool done = [] {
        sim::generator_registry().add(std::string(kArbitragerRegisteredName), [](const Value& node) {
            return std::unique_ptr<sim::TxGenerator>(
                std::make_unique<UniswapV3Arbitrager>(UniswapV3Arbitrager::from_value(node)));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::univ3
