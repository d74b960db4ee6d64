/*
 * Keeps one process-wide token-info source in an atomic shared-pointer slot and builds token
 * metadata by asking a source on a runtime, falling back to a fixed table of defaults. The
 * three-argument `ensure_token_metadata` does the work; the two-argument form only supplies the
 * global runtime, and `ensure_tokens_metadata` calls it once per token of the initial balances.
 * Each load of the slot hands the caller its own shared pointer, so a source stays alive while it
 * is used even if another is installed meanwhile.
 */
#include "simulator/wallet/token_info.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "support/log.hpp"

namespace kelvara::sim {

namespace {
// A function-local static is built on first use, so installing or reading works whatever the order
// of static initialisation; the atomic shared pointer lets one thread replace the source while
// others load it.
std::atomic<std::shared_ptr<const TokenInfoSource>>& token_info_slot() {
    static std::atomic<std::shared_ptr<const TokenInfoSource>> installed;
    return installed;
}
}  // namespace

void install_token_info_source(std::shared_ptr<const TokenInfoSource> source) {
    token_info_slot().store(std::move(source));
}

std::shared_ptr<const TokenInfoSource> installed_token_info_source() { return token_info_slot().load(); }

// A linear scan with exact, case-sensitive comparison: "WETH" gives 18, "weth" gives none.
std::optional<std::uint8_t> default_token_decimals(std::string_view symbol) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kDefaults{{
        {"USDC", 6},
        {"USDT", 6},
        {"WBTC", 8},
        {"WETH", 18},
        {"ETH", 18},
        {"DAI", 18},
    }};
    for (const auto& [name, decimals] : kDefaults) {
        if (name == symbol) return decimals;
    }
    return std::nullopt;
}

std::expected<TokenMetadata, DynError> ensure_token_metadata(const types::TokenSymbol& symbol,
                                                             const TokenInfoSource* source,
                                                             const std::expected<StateRuntime, DynError>& runtime) {
    // The runtime is checked first, so its creation failure is returned even when no source would
    // be asked.
    if (!runtime) return std::unexpected(DynError("Failed to get StateRuntime instance", runtime.error()));
    std::optional<TokenDescription> found;
    bool warned = false;
    // With `may_answer` false the runtime is not used at all and `warned` stays false, so the
    // DEBUG message and the defaults follow.
    if (source && source->may_answer()) {
        // A failing query does not fail the wallet: it is reported, and the defaults take over.
        auto answer = runtime->block_on(
            [source, &symbol]() -> std::expected<std::optional<TokenDescription>, DynError> {
                // An exception from the source is turned into an error value, so it reaches the
                // WARN branch instead of leaving `block_on`.
                try {
                    return source->token_info(symbol);
                } catch (const std::exception& e) {
                    return std::unexpected(DynError::from(e));
                }
            });
        // A successful answer may still be empty (the service knows no such token); `found` then
        // stays empty and the DEBUG path and defaults are taken.
        if (answer) {
            found = *std::move(answer);
        } else {
            warned = true;
            log::warn(kWalletTarget, "Failed to fetch token info for {}: {}; using default values", symbol.view(),
                      answer.error().message());
        }
    }
    if (found) {
        // The service's symbol, when given, replaces the requested one and must pass
        // `TokenSymbol::create`; the name is that text plus " coin", e.g. "WETH coin".
        const std::string text = found->symbol ? *found->symbol : symbol.str();
        auto checked = types::TokenSymbol::create(text);
        if (!checked) return std::unexpected(DynError(checked.error().text()));
        return TokenMetadata{SharedText(text + " coin"), *std::move(checked), found->decimals};
    }
    // `warned` keeps a failed query from being logged twice: once as WARN above and again as DEBUG
    // here.
    if (!warned) log::debug(kWalletTarget, "Failed to fetch token info for {}, using default values", symbol.view());
    auto decimals = default_token_decimals(symbol.view());
    // A symbol outside the default table is an error, never a metadata with zero decimals.
    if (!decimals) return std::unexpected(DynError::fmt("Unknown token symbol {}", symbol.view()));
    return TokenMetadata{SharedText(symbol.str() + " coin"), symbol, *decimals};
}

std::expected<TokenMetadata, DynError> ensure_token_metadata(const types::TokenSymbol& symbol,
                                                             const TokenInfoSource* source) {
    return ensure_token_metadata(symbol, source, runtime::global_runtime());
}

std::expected<TokensMetadata, DynError> ensure_tokens_metadata(const ScaledHoldings& initial,
                                                               const TokenInfoSource* source) {
    TokensMetadata out;
    // The first failing token ends the loop and its error is returned; tokens already read are
    // dropped with `out`.
    for (const auto& entry : initial) {
        auto meta = ensure_token_metadata(entry.first, source);
        if (!meta) return std::unexpected(std::move(meta.error()));
        out.insert_or_assign(entry.first, *std::move(meta));
    }
    return out;
}

}  // namespace kelvara::sim
