// Token descriptions for wallets: the market-data query that describes a token, and
// `ensure_token_metadata`, which falls back to built-in defaults when the query gives nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "simulator/wallet/token_metadata.hpp"
#include "simulator/wallet/wallet.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

using runtime::StateRuntime;

// What the market-data service knows of a token.
struct TokenDescription {
    std::optional<std::string> symbol;  // the service's symbol, when it has one
    std::uint8_t decimals = 0;
};

// The market-data query `token_info` on the chain Ethereum for a token named by its symbol: a
// description, none (the service knows no such token), or a failure. Implemented by the
// market-data client; it is run on the process-wide runtime, so it may block.
class TokenInfoSource {
public:
    virtual ~TokenInfoSource() = default;
    virtual std::expected<std::optional<TokenDescription>, DynError> token_info(
        const types::TokenSymbol& symbol) const = 0;
    // False when `token_info` would answer "nothing known" for every symbol without asking anyone
    // (no service is configured): the source is then not called on the runtime at all.
    virtual bool may_answer() const { return true; }
    // The failure of the data context behind the source, for a caller that needs an answer and not
    // a default (a pool's token): none when the source can be asked. It does not ask the service.
    virtual std::optional<DynError> context_failure() const { return std::nullopt; }
};

// The process-wide token-info source, used wherever a token description is needed and no source
// is given (wallets of actors, pools built from parameters). The market-data layer installs it at
// start; none removes it. Thread-safe.
void install_token_info_source(std::shared_ptr<const TokenInfoSource> source);
std::shared_ptr<const TokenInfoSource> installed_token_info_source();

// Decimals of the tokens known without a market-data service: USDC 6, USDT 6, WBTC 8, WETH 18,
// ETH 18, DAI 18 (symbols compared exactly).
std::optional<std::uint8_t> default_token_decimals(std::string_view symbol);

// The metadata of a token: runs the query on the runtime (blocking the caller) and uses its answer
// ({t + " coin", t, decimals} with t the service's symbol or `symbol`); when there is no source or
// the query gives none, DEBUG "Failed to fetch token info for {}, using default values", and when it
// fails (or throws), WARN "Failed to fetch token info for {}: {error}; using default values"; then
// the default table. Errors: "Failed to get StateRuntime instance" over the runtime's creation failure;
// the service's symbol is no valid token symbol; "Unknown token symbol {}" for a symbol outside the
// table. `source` may be null (no market-data service). Must not be called from a runtime task.
std::expected<TokenMetadata, DynError> ensure_token_metadata(const types::TokenSymbol& symbol,
                                                             const TokenInfoSource* source);
// The same with the runtime given (or its creation failure).
std::expected<TokenMetadata, DynError> ensure_token_metadata(const types::TokenSymbol& symbol,
                                                             const TokenInfoSource* source,
                                                             const std::expected<StateRuntime, DynError>& runtime);

// The metadata of every token of initial balances, in map order, stopping at the first failure:
// the `tokens_metadata` to give to Wallet::build.
std::expected<TokensMetadata, DynError> ensure_tokens_metadata(const ScaledHoldings& initial,
                                                               const TokenInfoSource* source);

}  // namespace kelvara::sim
