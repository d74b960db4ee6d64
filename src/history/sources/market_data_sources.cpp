/*
 * Implements the three engine slots for blocks, pair pools and token descriptions on top of the
 * typed Tarvix queries. Each slot method first checks whether a configuration exists, then takes
 * the process-wide data source from cache_settings and runs the query through on_runtime, so the
 * caller blocks until it finishes. Free functions hold the query logic over an explicit data
 * source, and the slot classes only add the configuration check and the runtime hop. Query errors
 * are rewrapped into the error type each slot's interface expects.
 */
#include "history/sources/market_data_sources.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <cstdlib>

#include "runtime/runtime.hpp"
#include "market_data/data_source/data_source.hpp"

namespace kelvara::history::sources {

namespace {

// Runs `fn` on the process-wide runtime while the caller waits (directly when the caller is one of
// its workers already).
template <class F>
auto on_runtime(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // Already on a worker thread, fn runs inline instead of being handed to block_on.
    if (runtime::on_runtime_worker()) return fn();
    auto runtime = runtime::global_runtime();
    if (!runtime) {
        // The runtime's build error is wrapped in whatever error type fn's result uses, so one
        // helper serves SpotError, SimulatorError and plain DynError results alike.
        if constexpr (std::is_same_v<typename R::error_type, kelvara::spot::SpotError>) {
            return R(std::unexpect, kelvara::spot::SpotError::generic(DynError(runtime.error().message())));
        } else if constexpr (std::is_same_v<typename R::error_type, SimulatorError>) {
            return R(std::unexpect, SimulatorError::generic(DynError(runtime.error().message())));
        } else {
            return R(std::unexpect, DynError(runtime.error().message()));
        }
    }
    // fn may capture the caller's locals by reference; block_on waits for it, so they outlive the
    // call.
    return runtime->block_on(std::forward<F>(fn));
}

}  // namespace

// Either the environment names a configuration, or the query cache has already read one from the
// environment; a configuration given only as a path counts for neither.
bool data_source_configured() {
    return std::getenv("TARVIX_CONFIG") != nullptr || kelvara::market_data::query_cache::environment_configuration_read();
}

// ---- blocks ---------------------------------------------------------------------------------------

std::expected<std::vector<BlockInfo>, SimulatorError> fetch_blocks_from_interval(
    const TarvixDataSource& context, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end) {
    // Both bounds must be of the same kind: a block-number begin needs a block-number end, and a
    // timestamp begin needs a timestamp end. An absent end is passed on as an open interval.
    std::expected<std::vector<BlockInfo>, DynError> rows;
    if (const auto* first = std::get_if<std::uint64_t>(&begin)) {
        std::optional<std::uint64_t> last;
        if (end) {
            const auto* e = std::get_if<std::uint64_t>(&*end);
            if (!e) return std::unexpected(SimulatorError::mismatched_block_interval_bounds());
            last = *e;
        }
        // Always queries Ethereum; the chain is fixed for the simulation clock.
        rows = queries::blocks_by_number(context, queries::BlockchainId::Ethereum, *first, last);
    } else {
        std::optional<Instant> last;
        if (end) {
            const auto* e = std::get_if<Instant>(&*end);
            if (!e) return std::unexpected(SimulatorError::mismatched_block_interval_bounds());
            last = *e;
        }
        rows = queries::blocks_by_timestamp(context, queries::BlockchainId::Ethereum, std::get<Instant>(begin), last);
    }
    // Query failures become Generic errors carrying the query's message.
    if (!rows) return std::unexpected(SimulatorError::generic(std::move(rows.error())));
    // A cache file written before the order was checked is refused as well.
    if (auto ok = queries::check_block_order(*rows); !ok) return std::unexpected(SimulatorError::generic(std::move(ok.error())));
    // Reached only when check_block_order accepted the rows.
    return *std::move(rows);
}

// Slot entry point: checks the configuration, then fetches the data source, then runs the free
// function on the runtime.
std::expected<std::vector<BlockInfo>, SimulatorError> TarvixBlockSource::fetch_blocks_from_interval(
    const BlockNumberOrTimestamp& begin, const std::optional<BlockNumberOrTimestamp>& end) const {
    // Not built without a configuration: a context built now would keep its failure for the rest
    // of the process, also after TARVIX_CONFIG is set.
    if (!data_source_configured()) return std::unexpected(SimulatorError::tarvix(DynError(kNoConfiguration)));
    // A cache_settings failure is reported as a Tarvix error, unlike the Generic errors of the
    // query itself.
    auto context = kelvara::market_data::query_cache::cache_settings();
    if (!context) return std::unexpected(SimulatorError::tarvix(std::move(context.error())));
    // Holding the shared_ptr locally keeps the source alive while the lambda below uses it by
    // reference.
    const auto ctx = *context;
    return on_runtime([&]() -> std::expected<std::vector<BlockInfo>, SimulatorError> {
        return history::sources::fetch_blocks_from_interval(*ctx, begin, end);
    });
}

// ---- pair pools -----------------------------------------------------------------------------------

kelvara::spot::SpotResult<kelvara::spot::HistoricalPoolInfo> fetch_pair_pool_info(const TarvixDataSource& context,
                                                                 const types::TokenSymbolPair& pair) {
    using kelvara::spot::SpotError;
    using kelvara::spot::SpotValidationError;
    // Both tokens are looked up by symbol only, in the pair's base/quote order.
    auto rows = queries::uniswap_v3_token_pair_pools(context, queries::TokenDescriptor::symbol(pair.base.str()),
                                                queries::TokenDescriptor::symbol(pair.quote.str()));
    // The NaN skip and the key below decide the winner among the rows, for example TVL values 5.0,
    // NaN, 5.0 pick the third row because ties go to the later one.
    if (!rows) return std::unexpected(SpotError::generic(std::move(rows.error())));
    // The largest value locked in the IEEE 754 total order (−0.0 below +0.0); NaN rows are skipped
    // and a later row wins a tie.
    const auto order_key = [](double d) {
        // Reinterprets the double's bits. For negatives, XOR with INT64_MAX flips every bit but
        // the sign, so a larger magnitude maps lower. -0.0 becomes -1 and +0.0 stays 0, so -0.0
        // ranks below +0.0.
        const auto bits = std::bit_cast<std::int64_t>(d);
        return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
    };
    const queries::UniswapV3TokenPairPoolsRowData* best = nullptr;
    for (const auto& row : *rows) {
        if (std::isnan(row.total_value_locked_usd)) continue;
        // >= rather than > lets an equal later row replace the current best.
        if (!best || order_key(row.total_value_locked_usd) >= order_key(best->total_value_locked_usd)) best = &row;
    }
    // Every row NaN, or no rows at all, counts as no data source for the pair.
    if (!best) return std::unexpected(SpotError(SpotValidationError::no_data_source(pair)));
    // The pool address doubles as the asset named in MissingAsset errors and as the key of the
    // pool-info query.
    const types::Asset asset{best->pool_address};
    // Validates a row's optional symbol text into a TokenSymbol; an absent symbol and an invalid
    // one fail with different errors.
    auto symbol = [&](const std::optional<std::string>& text) -> kelvara::spot::SpotResult<types::TokenSymbol> {
        if (!text) return std::unexpected(SpotError(SpotValidationError::missing_asset(asset)));
        auto checked = types::TokenSymbol::create(*text);
        if (!checked) {
            // The engine's own error, carried whole: "Unvalidated field in report: {report}".
            return std::unexpected(SpotError::engine(
                std::make_shared<const SimulatorError>(SimulatorError::unvalidated_field(std::move(checked.error())))));
        }
        return *std::move(checked);
    };
    auto token0 = symbol(best->token0_symbol);
    if (!token0) return std::unexpected(std::move(token0.error()));
    auto token1 = symbol(best->token1_symbol);
    if (!token1) return std::unexpected(std::move(token1.error()));
    // The second query supplies decimals and fee tier, which the pair-pools rows do not carry.
    auto pool = queries::uniswap_v3_pool_info(context, asset);
    if (!pool) return std::unexpected(SpotError::generic(std::move(pool.error())));
    // The query succeeded but knows no such pool; this is treated like having no pool at all.
    if (!*pool) return std::unexpected(SpotError(SpotValidationError::no_data_source(pair)));
    // The tokens are taken in the pool's own order. The last field is true unless token0/token1
    // are exactly the requested base/quote, for example a WETH/USDC request served by a USDC/WETH
    // pool gives true.
    kelvara::spot::HistoricalPoolInfo info{types::TokenSymbolPair{*token0, *token1},
                                  {best->token0_address, best->token1_address},
                                  {(*pool)->token0_decimals, (*pool)->token1_decimals},
                                  best->pool_address,
                                  (*pool)->fee_tier,
                                  best->total_value_locked_usd,
                                  kelvara::spot::CalibrationParam::MaxTvl,
                                  !(token0->str() == pair.base.str() && token1->str() == pair.quote.str())};
    return info;
}

kelvara::spot::SpotResult<std::optional<kelvara::spot::HistoricalPoolInfo>> TarvixPairPoolLookup::resolve(
    const types::TokenSymbolPair& pair) const {
    using R = kelvara::spot::SpotResult<std::optional<kelvara::spot::HistoricalPoolInfo>>;
    // Unconfigured means no pool rather than an error, so callers fall back without failing.
    if (!data_source_configured()) return std::optional<kelvara::spot::HistoricalPoolInfo>();
    auto context = kelvara::market_data::query_cache::cache_settings();
    if (!context) return std::unexpected(kelvara::spot::SpotError::generic(std::move(context.error())));
    const auto ctx = *context;
    // Errors from fetch_pair_pool_info pass through unchanged; success is wrapped as a present
    // optional.
    return on_runtime([&]() -> R {
        auto info = fetch_pair_pool_info(*ctx, pair);
        if (!info) return std::unexpected(std::move(info.error()));
        return std::optional<kelvara::spot::HistoricalPoolInfo>(*std::move(info));
    });
}

// ---- tokens ---------------------------------------------------------------------------------------

std::expected<std::optional<queries::TokenInfo>, DynError> fetch_token_info(const types::TokenSymbol& symbol) {
    // Unlike the slot methods, this does not check data_source_configured itself; a missing
    // configuration surfaces here as the cache_settings error.
    auto context = kelvara::market_data::query_cache::cache_settings();
    // The error is routed through SimulatorError::generic only to get its message text, which
    // therefore starts with "Generic error: ".
    if (!context) return std::unexpected(DynError(SimulatorError::generic(std::move(context.error())).message()));
    const auto ctx = *context;
    return on_runtime([&]() -> std::expected<std::optional<queries::TokenInfo>, DynError> {
        auto found = history::sources::token_info(*ctx, queries::BlockchainId::Ethereum, queries::TokenDescriptor::symbol(symbol.str()));
        // The inner wrapper has already made the error Generic, so its message is kept as is.
        if (!found) return std::unexpected(DynError(found.error().message()));
        return *std::move(found);
    });
}

std::expected<std::optional<TokenDescription>, DynError> TarvixTokenInfoSource::token_info(
    const types::TokenSymbol& symbol) const {
    // Unconfigured means no description and no error, matching the pair lookup.
    if (!data_source_configured()) return std::optional<TokenDescription>();
    auto found = fetch_token_info(symbol);
    if (!found) return std::unexpected(std::move(found.error()));
    // A token unknown to the query gives an empty optional, not an error.
    if (!*found) return std::optional<TokenDescription>();
    // Only the symbol and decimals of the query's TokenInfo are kept.
    return std::optional<TokenDescription>(TokenDescription{(*found)->symbol, (*found)->decimals});
}

// Reports why token_info would not answer, without running a query.
std::optional<DynError> TarvixTokenInfoSource::context_failure() const {
    // Returns before cache_settings is called, so no context is built while the configuration is
    // missing.
    if (!data_source_configured()) return DynError(kNoConfiguration);
    auto context = kelvara::market_data::query_cache::cache_settings();
    // Builds or fetches the context only to learn whether that fails; the context itself is
    // dropped.
    if (!context) return std::move(context.error());
    return std::nullopt;
}

namespace {
// Converts a DynError-typed query result into SimulatorError by wrapping the error as Generic;
// values pass through untouched.
template <class T>
std::expected<T, SimulatorError> as_generic(std::expected<T, DynError> result) {
    if (!result) return std::unexpected(SimulatorError::generic(std::move(result.error())));
    return *std::move(result);
}
}  // namespace

std::expected<std::optional<queries::TokenInfo>, SimulatorError> token_info(const TarvixDataSource& context,
                                                                       queries::BlockchainId chain,
                                                                       const queries::TokenDescriptor& descriptor) {
    return as_generic(queries::token_info(context, chain, descriptor));
}

std::expected<std::vector<BlockInfo>, SimulatorError> blocks_by_number(const TarvixDataSource& context,
                                                                       queries::BlockchainId chain, std::uint64_t begin,
                                                                       std::optional<std::uint64_t> end) {
    return as_generic(queries::blocks_by_number(context, chain, begin, end));
}

std::expected<std::vector<BlockInfo>, SimulatorError> blocks_by_timestamp(const TarvixDataSource& context,
                                                                          queries::BlockchainId chain, const Instant& begin,
                                                                          const std::optional<Instant>& end) {
    return as_generic(queries::blocks_by_timestamp(context, chain, begin, end));
}

std::expected<std::optional<BlockInfo>, SimulatorError> block_before_timestamp(const TarvixDataSource& context,
                                                                               queries::BlockchainId chain,
                                                                               const Instant& at) {
    return as_generic(queries::block_before_timestamp(context, chain, at));
}

// Each call makes fresh instances and installs them into the three engine slots.
void register_market_data_sources() {
    install_block_source(std::make_shared<const TarvixBlockSource>());
    kelvara::spot::install_pair_pool_lookup(std::make_shared<const TarvixPairPoolLookup>());
    install_token_info_source(std::make_shared<const TarvixTokenInfoSource>());
}

}  // namespace kelvara::history::sources
