/*
 * Converts between a Wallet and plain parts keyed by token text. wallet_from_parts checks
 * text-keyed holdings and metadata and assembles a wallet from them, and snapshot_wallet writes
 * balances as whole u128 numbers along with the metadata records, both in token order.
 * restore_holdings replaces a wallet's holdings from such a snapshot, and amount_from_text parses
 * a decimal into a raw amount. Wallet failures are flattened into a WalletPartsError that carries
 * the rendered WalletError message.
 */
#include "simulator/wallet/wallet_parts.hpp"

namespace kelvara::sim {

// The checks run in order: metadata keys and symbols, then holding keys, then the actor name, then
// each holding's metadata and amount. The first failure returns, and no wallet is produced.
std::expected<Wallet, WalletPartsError> wallet_from_parts(
    const std::vector<std::pair<std::string, UnscaledAmount>>& holdings,
    const std::vector<std::pair<std::string, PyTokenMetadata>>& tokens_metadata, std::vector<LPTokenUniv3> erc721_tokens,
    std::string_view actor_name) {
    using Kind = WalletPartsError::Kind;
    auto symbol = [](std::string_view text) -> std::expected<types::TokenSymbol, WalletPartsError> {
        auto s = types::TokenSymbol::create(text);
        if (!s) return std::unexpected(WalletPartsError{Kind::TokenSymbol, std::string(text)});
        return *std::move(s);
    };
    TokensMetadata metadata;
    for (const auto& [key, record] : tokens_metadata) {
        auto key_symbol = symbol(key);
        if (!key_symbol) return std::unexpected(std::move(key_symbol.error()));
        auto record_symbol = symbol(record.symbol);
        if (!record_symbol) return std::unexpected(std::move(record_symbol.error()));
        // The key and the record's own symbol are checked separately and may differ; the key
        // indexes the map. A repeated key replaces the earlier record.
        metadata.insert_or_assign(*std::move(key_symbol),
                                  TokenMetadata{SharedText(record.name), *std::move(record_symbol), record.decimals});
    }
    std::vector<std::pair<types::TokenSymbol, UnscaledAmount>> raw;
    raw.reserve(holdings.size());
    for (const auto& [key, amount] : holdings) {
        auto key_symbol = symbol(key);
        if (!key_symbol) return std::unexpected(std::move(key_symbol.error()));
        raw.emplace_back(*std::move(key_symbol), amount);
    }
    auto actor = types::Identifier::create(actor_name);
    if (!actor) return std::unexpected(WalletPartsError{Kind::Identifier, std::string(actor_name)});

    Wallet wallet(*std::move(actor));
    for (auto& [token, amount] : raw) {
        // Metadata is complete before this loop starts, so a holding may name a token whose
        // metadata appears later in the input. A missing entry yields the text "Missing token
        // metadata for X in the initial holdings of actor Y".
        if (!metadata.contains(token)) {
            WalletError error(WalletError::MissingMetadata{token, wallet.actor_name});
            return std::unexpected(WalletPartsError{Kind::Wallet, error.message()});
        }
        // NaN is tested first, so a NaN amount reports the NaN fault. The amounts are already raw,
        // so no decimals are applied and none are recorded.
        if (amount.is_nan() || amount.is_negative()) {
            WalletError error(WalletError::InvalidAmount{
                amount.to_string(), token, wallet.actor_name, std::nullopt,
                amount.is_nan() ? WalletError::AmountFault::NaN : WalletError::AmountFault::Negative, 0});
            return std::unexpected(WalletPartsError{Kind::Wallet, error.message()});
        }
        // A repeated holding key keeps the last amount.
        wallet.holdings.insert_or_assign(std::move(token), amount);
    }
    wallet.tokens_metadata = std::move(metadata);
    wallet.erc721_tokens.assign(std::make_move_iterator(erc721_tokens.begin()),
                                std::make_move_iterator(erc721_tokens.end()));
    return wallet;
}

std::expected<WalletSnapshot, decimal::U128ConversionError> snapshot_wallet(const Wallet& wallet) {
    WalletSnapshot snapshot;
    // In token order, as every written form lists them (the hashed maps iterate by their history).
    const auto by_text = [](const types::TokenSymbol& t) { return t.view(); };
    snapshot.holdings.reserve(wallet.holdings.size());
    for (const auto* entry : entries_in_key_order(wallet.holdings, by_text)) {
        const auto& [token, amount] = *entry;
        auto whole = amount.to_u128();
        // The first balance whose to_u128 fails aborts the whole snapshot with that error.
        if (!whole) return std::unexpected(whole.error());
        snapshot.holdings.emplace_back(token.str(), *whole);
    }
    snapshot.tokens_metadata.reserve(wallet.tokens_metadata.size());
    for (const auto* entry : entries_in_key_order(wallet.tokens_metadata, by_text)) {
        const TokenMetadata& metadata = entry->second;
        // Only the record fields are kept; the map key itself is not written.
        snapshot.tokens_metadata.push_back(PyTokenMetadata{metadata.name.str(), metadata.symbol.str(), metadata.decimals});
    }
    return snapshot;
}

// Builds a fresh map and swaps it in at the end. Tokens absent from the snapshot are dropped,
// metadata is untouched, and a bad symbol returns its text while the wallet stays unchanged.
std::expected<void, std::string> restore_holdings(Wallet& wallet, const WalletSnapshot& snapshot) {
    Holdings holdings;
    for (const auto& [text, whole] : snapshot.holdings) {
        auto token = types::TokenSymbol::create(text);
        if (!token) return std::unexpected(text);
        // Snapshots hold whole amounts of Decimal balances, so they always fit the mantissa.
        auto amount = decimal::Decimal::from_u128(whole);
        // If from_u128 fails, the entry is kept as a NaN balance rather than failing the restore.
        holdings.insert_or_assign(*std::move(token), amount ? UnscaledAmount(*amount) : UnscaledAmount::nan());
    }
    wallet.holdings = std::move(holdings);
    return {};
}

std::expected<UnscaledAmount, decimal::ParseError> amount_from_text(std::string_view text) {
    // A parse error is passed through unchanged. No sign or NaN check is made here, so the result
    // may still be refused by a deposit.
    auto d = decimal::Decimal::parse(text);
    if (!d) return std::unexpected(std::move(d.error()));
    return UnscaledAmount(*d);
}

}  // namespace kelvara::sim
