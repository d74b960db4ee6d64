/*
 * Builds Uniswap V3 pool states for the simulator, either computed from a custom entry (fee tier,
 * token decimals, a start balance and an oracle spot price) or loaded from chain data at the block
 * before the start block. Chain data comes through a HistoricalPoolSource kept in one process-wide
 * slot behind a mutex, so a source must be installed before any historical pool is built or that
 * build fails. build chooses by the InitialState variant. build_from_config walks a whole section:
 * the simulation form builds custom and then historical pools without generators, and the backtest
 * form gives each historical pool a replay generator.
 */
#include "protocols/uniswap_v3/factory/factory.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "runtime/runtime.hpp"
#include "simulator/spot/spot_error.hpp"
#include "support/invariant.hpp"

namespace kelvara::univ3 {

namespace {

// The failure of a value converted to a narrower integer type it does not fit.
constexpr char kIntegerConversion[] = "out of range integral type conversion attempted";

// The one error returned whenever no historical pool source is installed, so every historical path
// fails with the same text.
DynError historical_unavailable(const types::IdentifierOrAddr& pool_name) {
    return DynError::fmt("Cannot build pool {}: historical pools need the market-data layer", pool_name.view());
}

// A function-local static, made on first use; it guards every read and write of the slot below.
std::mutex& pool_source_mutex() {
    static std::mutex m;
    return m;
}
// Holds the installed source; it stays empty until install_historical_pool_source is called with
// one.
std::shared_ptr<const HistoricalPoolSource>& pool_source_slot() {
    static std::shared_ptr<const HistoricalPoolSource> source;
    return source;
}

// The pool of a historical entry with its replay generator.
std::expected<FactoryPool, DynError> historical_with_replay(const types::IdentifierOrAddr& pool_name,
                                                            const EthAddr& address, const sim::SimulationTime& time,
                                                            const sim::SharedStateBuilder& builder) {
    // Fails first when no source or no client is present, so the client check below only guards
    // that rule.
    auto pool = from_data_service(pool_name, address, time, builder);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // from_data_service has refused a builder without client.
    if (!builder.tarvix_client) invariant_failure("missing tarvix client");
    // The source is read again here; if it was removed after the pool was loaded, the same
    // unavailable error comes back.
    const auto source = installed_historical_pool_source();
    if (!source) return std::unexpected(historical_unavailable(pool_name));
    auto generator = source->replay_generator(pool_name, address, time, builder.runtime, builder.tarvix_client);
    if (!generator) return std::unexpected(std::move(generator.error()));
    // The pool starts with no generators; the single replay generator is added next.
    FactoryPool out{std::make_unique<UniswapV3>(*std::move(pool)), {}};
    out.generators.push_back(std::move(*generator));
    return out;
}

// x^n by repeated squaring; a negative n gives 1 / x^|n|.
double power_of(double x, int n) {
    // Example: power_of(10, -3) sets k = 3; the loop gives result 10 then 1000, and the final step
    // returns 1/1000.
    unsigned k = n < 0 ? static_cast<unsigned>(-n) : static_cast<unsigned>(n);
    double result = 1.0;
    double base = x;
    while (k != 0) {
        if (k & 1U) result *= base;
        base *= base;
        k >>= 1U;
    }
    return n < 0 ? 1.0 / result : result;
}

// The fee in millionths: fee_tier × 10^6 rounded half away from zero. A tier that is negative, NaN
// or rounds to 10^6 or more is refused.
std::expected<U24, DynError> fee_of(const types::IdentifierOrAddr& pool_name, const decimal::Decimal& fee_tier) {
    // Example: 0.003 gives 3000 pips; 0.9999996 rounds to 1000000 and is refused.
    const double tier = fee_tier.to_f64();
    const double pips = std::round(tier * 1'000'000.0);
    // Written as negated comparisons so that a NaN tier or NaN pips also fails.
    if (!(tier >= 0.0) || !(pips < 1'000'000.0)) {
        return std::unexpected(DynError::fmt("Pool {} has the fee tier {}, which is not a fraction from 0 to below 1",
                                             pool_name.view(), fee_tier.to_string()));
    }
    return static_cast<U24>(pips);
}

std::expected<std::uint8_t, DynError> decimals_of(const std::optional<std::uint8_t>& given,
                                                  const types::TokenSymbol& symbol) {
    // A decimals value given in the configuration wins, and no token lookup is made.
    if (given) return *given;
    auto info = lookup_pool_token(symbol);
    if (!info) return std::unexpected(std::move(info.error()));
    return info->decimals;
}

// The price of one token0 in token1 at the block before the start block, from a private oracle.
std::expected<double, DynError> start_price(const UniswapV3CustomState& state, const sim::SimulationTime& time,
                                            const sim::SharedStateBuilder& builder) {
    // The oracle builder is copied because build consumes it, so the shared builder stays usable
    // for later pools.
    spot::SpotOracleBuilder copy = builder.spot_oracle_builder;
    auto oracle = std::move(copy).build();
    if (!oracle) return std::unexpected(DynError(spot::SpotError(std::move(oracle.error())).message()));
    const auto view = time.spot_view();
    // A start block of 0 stays 0 rather than wrapping below zero.
    const types::BlockNumber block{time.start_block() == 0 ? 0 : time.start_block() - 1};
    if (auto advanced = oracle->advance_to_block(view, block); !advanced) {
        return std::unexpected(DynError(advanced.error().message()));
    }
    auto price = oracle->get_spot(state.symbol_token0, state.symbol_token1, view, block);
    if (!price) return std::unexpected(DynError(price.error().message()));
    return *price;
}

// Rounds to the nearest integer, halves to even, except that every value from 0.5 up to 1 counts
// as 1 (a pool with a balance never starts without liquidity).
double round_liquidity(double x) {
    // Example: 0.7 gives 1 and 0.4 gives 0; above 1, nearbyint under the default rounding mode
    // sends 2.5 to 2.
    if (x >= 0.5 && x < 1.0) return 1.0;
    return std::nearbyint(x);
}

}  // namespace

// Replaces whatever source was there; passing an empty pointer clears it, and later historical
// builds then fail.
void install_historical_pool_source(std::shared_ptr<const HistoricalPoolSource> source) {
    std::lock_guard lock(pool_source_mutex());
    pool_source_slot() = std::move(source);
}

std::shared_ptr<const HistoricalPoolSource> installed_historical_pool_source() {
    std::lock_guard lock(pool_source_mutex());
    // Returns a copy of the shared pointer, so a caller keeps the source alive even if another
    // thread replaces it.
    return pool_source_slot();
}

std::expected<UniswapV3, DynError> from_data_service(const types::IdentifierOrAddr& pool_name, const EthAddr& address,
                                                     const sim::SimulationTime& time,
                                                     const sim::SharedStateBuilder& builder) {
    const auto source = installed_historical_pool_source();
    if (!source) return std::unexpected(historical_unavailable(pool_name));
    if (!builder.tarvix_client) return std::unexpected(DynError("Tarvix client is unavailable"));
    // The pool is read as of the block before the start block, the same block start_price uses.
    const std::uint64_t block = time.start_block() == 0 ? 0 : time.start_block() - 1;
    // Exceptions thrown by the loader are turned into errors, so block_on always returns an
    // expected.
    auto data = builder.runtime.block_on([&]() -> std::expected<ChainPoolData, DynError> {
        try {
            return source->load_pool_data(builder.tarvix_client, address, block);
        } catch (const std::exception& e) {
            return std::unexpected(DynError::from(e));
        }
    });
    if (!data) return std::unexpected(std::move(data.error()));
    // A missing or unparsable symbol is refused with the protocol name and which side failed.
    auto symbol = [&](const std::optional<std::string>& text, std::string_view which) -> std::expected<types::TokenSymbol, DynError> {
        if (!text) return std::unexpected(DynError::fmt("Protocol {} info has no {} symbol", pool_name.view(), which));
        auto parsed = types::TokenSymbol::create(*text);
        if (!parsed) return std::unexpected(DynError(parsed.error().text()));
        return *std::move(parsed);
    };
    auto token0 = symbol(data->token0_symbol, "token0");
    if (!token0) return std::unexpected(std::move(token0.error()));
    auto token1 = symbol(data->token1_symbol, "token1");
    if (!token1) return std::unexpected(std::move(token1.error()));
    // The fee must fit 24 unsigned bits, below 16777216, before the narrowing cast further down.
    if (data->fee_tier >= (1U << 24)) return std::unexpected(DynError(kIntegerConversion));
    // The spacing must fit a signed 24-bit value, -8388608 to 8388607, and then be positive.
    if (data->tick_spacing < -(1 << 23) || data->tick_spacing >= (1 << 23)) {
        return std::unexpected(DynError(kIntegerConversion));
    }
    if (data->tick_spacing <= 0) {
        return std::unexpected(DynError::fmt("Protocol {} has the tick spacing {}: a pool needs a positive one",
                                             pool_name.view(), data->tick_spacing));
    }
    TicksMap ticks;
    for (const ChainTick& t : data->ticks) {
        // Each chain tick becomes an initialized Tick holding its gross and net liquidity with the
        // other fields zeroed; a repeated tick index keeps the last entry.
        ticks.map[static_cast<I24>(t.tick)] = Tick{t.liquidity_gross, t.liquidity_net, {}, 0, 0, 0, true};
    }
    // The pool is stamped with the start block and its time, though its data comes from the block
    // before.
    auto pool = UniswapV3::build_pool_state(pool_name, {*std::move(token0), *std::move(token1)},
                                            {data->token0_decimals, data->token1_decimals}, static_cast<U24>(data->fee_tier),
                                            static_cast<I24>(data->tick_spacing), data->sqrt_price_x96, data->liquidity,
                                            std::move(ticks), time.time_at(time.start_block()),
                                            types::BlockNumber{time.start_block()});
    if (!pool) return std::unexpected(pool.error());
    return *std::move(pool);
}

std::expected<sim::TokenDescription, DynError> lookup_pool_token(const types::TokenSymbol& symbol) {
    const auto source = sim::installed_token_info_source();
    if (!source) return std::unexpected(DynError::fmt("Token {} not found", symbol.view()));
    auto runtime = runtime::global_runtime();
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // A context that cannot be had is the answer, not a token it does not know.
    if (auto failure = source->context_failure()) return std::unexpected(std::move(*failure));
    auto answer = runtime->block_on(
        [&source, &symbol]() -> std::expected<std::optional<sim::TokenDescription>, DynError> {
            try {
                return source->token_info(symbol);
            } catch (const std::exception& e) {
                return std::unexpected(DynError::from(e));
            }
        });
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::unexpected(DynError::fmt("Token {} not found", symbol.view()));
    return **answer;
}

std::expected<UniswapV3, DynError> build_custom_pool(const types::IdentifierOrAddr& pool_name,
                                                     const UniswapV3CustomState& state,
                                                     const sim::SimulationTime& time,
                                                     const sim::SharedStateBuilder& builder) {
    const std::string_view name = pool_name.view();
    const std::string_view token0 = state.symbol_token0.view();
    const std::string_view token1 = state.symbol_token1.view();
    // What the document alone decides first: refused without a lookup or an oracle.
    if (token0 == token1) {
        return std::unexpected(
            DynError::fmt("Pool {} has the same token {} on both sides: a pool trades two different tokens", name,
                          token0));
    }
    // Negative zero passes because of the is_zero test, and an amount that is not a number skips
    // this check.
    if (const decimal::Decimal& amount = state.initial_balance.amount;
        amount.is_number() && amount.is_sign_negative() && !amount.is_zero()) {
        return std::unexpected(
            DynError::fmt("Pool {} has the initial amount {}, which is negative", name, amount.to_string()));
    }
    auto fee = fee_of(pool_name, state.fee_tier);
    if (!fee) return std::unexpected(std::move(fee.error()));

    auto decimals0 = decimals_of(state.decimals0, state.symbol_token0);
    if (!decimals0) return std::unexpected(std::move(decimals0.error()));
    auto decimals1 = decimals_of(state.decimals1, state.symbol_token1);
    if (!decimals1) return std::unexpected(std::move(decimals1.error()));

    auto price = start_price(state, time, builder);
    if (!price) return std::unexpected(std::move(price.error()));
    const double p = *price;
    // NaN fails the negated comparison, and infinity fails the finiteness test.
    if (!(p > 0.0) || !std::isfinite(p)) {
        return std::unexpected(DynError::fmt("Pool {} cannot start at the spot price {} of {} in {}: it must be a "
                                             "positive finite number",
                                             name, p, state.symbol_token0.view(), state.symbol_token1.view()));
    }

    // The full-range liquidity holding `amount` of the named token at price p, in pool units.
    const double amount = state.initial_balance.amount.to_f64();
    const double root = std::sqrt(p);
    // For a full-range position, token0 = L/√p and token1 = L·√p, so L = amount·√p or amount/√p.
    // Example: p = 4 and 100 token0 give L = 200.
    const double liquidity = state.initial_balance.unit == BalanceUnit::Token1 ? amount / root : root * amount;
    // Moves L into raw units by 10^((d0+d1)/2). Example: d0 = 18 and d1 = 6 scale by 10^12, so L =
    // 200 becomes 2e14.
    const double scaled = std::pow(10.0, (static_cast<int>(*decimals0) + static_cast<int>(*decimals1)) * 0.5) *
                          liquidity;
    const double rounded = round_liquidity(scaled);
    constexpr double kI128Bound = 0x1p127;
    // The bounds are ±2^127, the signed 128-bit range, checked before the cast so that it cannot
    // overflow.
    if (!std::isfinite(rounded) || !(rounded < kI128Bound) || !(rounded >= -kI128Bound)) {
        return std::unexpected(DynError::fmt("Pool {} cannot hold the liquidity {}: it does not fit a signed 128-bit "
                                             "integer",
                                             name, scaled));
    }
    const auto liquidity_raw = static_cast<I128>(rounded);
    // Both edge ticks carry the whole liquidity: more than a tick may hold would make every later
    // mint at those ticks fail.
    const U128 max_per_tick = *max_liquidity_per_tick_for(kCustomPoolTickSpacing);
    // Only a positive liquidity is compared, because the cast to unsigned would misread a negative
    // one.
    if (liquidity_raw > 0 && static_cast<U128>(liquidity_raw) > max_per_tick) {
        return std::unexpected(DynError::fmt("Pool {} cannot hold the liquidity {}: it is above {}, the most one tick "
                                             "may hold at tick spacing {}",
                                             name, static_cast<U128>(liquidity_raw), max_per_tick,
                                             kCustomPoolTickSpacing));
    }

    // The start tick: the tick holding the spot price in raw units.
    const double raw_price = p / power_of(10.0, static_cast<int>(*decimals0) - static_cast<int>(*decimals1));
    const double tick_value = std::floor(std::log(raw_price) / kLnTickBase);
    // The floored value as a 32-bit integer (saturating), as the texts below show it.
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    const std::int32_t shown = tick_value >= kMax   ? std::numeric_limits<std::int32_t>::max()
                               : tick_value <= kMin ? std::numeric_limits<std::int32_t>::min()
                                                    : static_cast<std::int32_t>(tick_value);
    // That integer becomes a 24-bit tick: one beyond the 24-bit range on the positive side fails the
    // conversion, before the tick math is asked.
    if (tick_value >= 0x1p23) {
        return std::unexpected(DynError::fmt(
            "Pool {} cannot start at the spot price {} of {} in {}: its tick {} does not fit a 24-bit tick: {}", name,
            p, token0, token1, shown, kIntegerConversion));
    }
    // A pool starts strictly below the largest tick: its square-root price must stay under the
    // largest one (the contract's "R").
    if (!(tick_value >= MIN_TICK && tick_value < MAX_TICK)) {
        // The tick math's own error ("T", or "R" for the largest tick) ends the text, on every road
        // (one that shows only an error's outermost text too).
        return std::unexpected(DynError::fmt(
            "Pool {} cannot start at the spot price {} of {} in {}: its tick {} lies outside the ticks a pool can "
            "start at ({} to {}): {}",
            name, p, token0, token1, shown, MIN_TICK, MAX_TICK - 1, tick_value == MAX_TICK ? "R" : "T"));
    }
    const auto tick = static_cast<I24>(tick_value);
    // The pool's square-root price is the one at the floored tick, so the start price is rounded
    // down to a tick boundary.
    auto sqrt_price = get_sqrt_ratio_at_tick(tick);
    if (!sqrt_price) return std::unexpected(sqrt_price.error());

    // A negative liquidity is refused only after the price checks, so their errors take
    // precedence.
    if (liquidity_raw < 0) return std::unexpected(DynError("liquidity overflow"));
    const auto active = static_cast<U128>(liquidity_raw);

    TicksMap ticks;
    // Crossing MIN_TICK upward adds the liquidity and crossing MAX_TICK removes it, so the net
    // values sum to zero. Since the start tick lies strictly between them, the whole amount is
    // active.
    ticks.map[MIN_TICK] = Tick{active, liquidity_raw, {}, 0, 0, 0, true};
    ticks.map[MAX_TICK] = Tick{active, -liquidity_raw, {}, 0, 0, 0, true};

    // Every custom pool uses kCustomPoolTickSpacing, whatever spacing its fee tier would have on
    // chain.
    auto pool = UniswapV3::build_pool_state(pool_name, {state.symbol_token0, state.symbol_token1},
                                            {*decimals0, *decimals1}, *fee, kCustomPoolTickSpacing, *sqrt_price,
                                            active, std::move(ticks),
                                            time.time_at(time.start_block()), types::BlockNumber{time.start_block()});
    if (!pool) return std::unexpected(pool.error());
    return *std::move(pool);
}

std::expected<FactoryPool, DynError> UniswapV3NativeFactory::build(const types::IdentifierOrAddr& pool_name,
                                                                   const sim::SimulationTime& time,
                                                                   const sim::SharedStateBuilder& builder,
                                                                   const InitialState& state) {
    if (const auto* custom = std::get_if<UniswapV3CustomState>(&state.value)) {
        auto pool = build_custom_pool(pool_name, *custom, time, builder);
        if (!pool) return std::unexpected(std::move(pool.error()));
        // A custom pool has no replay generator.
        return FactoryPool{std::make_unique<UniswapV3>(*std::move(pool)), {}};
    }
    // Any variant that is not custom is read as historical, and that pool comes with its replay
    // generator.
    return historical_with_replay(pool_name, std::get<UniswapV3HistoricalState>(state.value).address, time, builder);
}

std::expected<FactoryPools, DynError> UniswapV3NativeFactory::build_from_config(const sim::SimulationTime& time,
                                                                                const sim::SharedStateBuilder& builder,
                                                                                const SimulationOrBacktest& section) {
    FactoryPools out;
    // The simulation form builds custom pools first and historical ones next; the first error ends
    // the build and drops the pools made so far.
    if (const auto* simulation = std::get_if<UniswapV3Protocol>(&section.value)) {
        const Uniswapv3InitialState& initial = simulation->initial_state;
        if (initial.custom_state) {
            for (const auto& entry : initial.custom_state->pools) {
                auto pool = build_custom_pool(entry.pool_name, entry.state, time, builder);
                if (!pool) return std::unexpected(std::move(pool.error()));
                out.protocols.push_back(std::make_unique<UniswapV3>(*std::move(pool)));
            }
        }
        if (initial.historical_state) {
            for (const auto& entry : initial.historical_state->pools) {
                // Historical pools in the simulation form get only their start state, not a replay
                // generator.
                auto pool = from_data_service(entry.pool_name, entry.state.address, time, builder);
                if (!pool) return std::unexpected(std::move(pool.error()));
                out.protocols.push_back(std::make_unique<UniswapV3>(*std::move(pool)));
            }
        }
        return out;
    }
    // The backtest form holds only historical pools, and each pool's generators are moved into the
    // shared list in pool order.
    for (const auto& entry : std::get<Pools<UniswapV3HistoricalState>>(section.value).pools) {
        auto pool = historical_with_replay(entry.pool_name, entry.state.address, time, builder);
        if (!pool) return std::unexpected(std::move(pool.error()));
        out.protocols.push_back(std::move(pool->protocol));
        for (auto& g : pool->generators) out.generators.push_back(std::move(g));
    }
    return out;
}

}  // namespace kelvara::univ3
