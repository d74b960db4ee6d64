/*
 * Wallet behaviour: a debug text of all members, building a wallet from token-unit initial
 * balances, deposits and withdrawals of raw amounts, balance and metadata queries, Uniswap v3
 * position tokens with derived ids, recorded deposits through a revertible handle, and fee
 * payment. Every changing operation first passes its amount through `refuse_amount`, so a negative
 * or NaN amount is refused before any balance changes. Deposits share `deposit_sum` to turn an
 * overflowing sum into an error, whether applied directly or through the recorded handle. Metadata
 * supplies the decimals used to turn raw amounts into token units for reports; a token without
 * metadata reports 0.0.
 */
#include "simulator/wallet/wallet.hpp"

#include <cmath>

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "record/read_error.hpp"
#include "support/debug_join.hpp"
#include "support/log.hpp"

namespace kelvara::sim {

namespace {

// Formats a metadata entry in the same debug style as `Wallet::debug`, with the name quoted.
std::string token_metadata_debug(const TokenMetadata& m) {
    return fmt::format("TokenMetadata {{ name: {}, symbol: {}, decimals: {} }}", record::debug_quote(m.name.view()),
                       m.symbol.debug(), m.decimals);
}

// Wide integers are shown in decimal, and fee growths through the record layer's debug float text,
// so non-finite values print in that form.
std::string lp_token_debug(const LPTokenUniv3& t) {
    return fmt::format(
        "LPTokenUniv3 {{ token_id: {}, tick_lower: {}, tick_upper: {}, liquidity: {}, pool_name: {}, "
        "fee_growth_inside_0_last_x128: {}, fee_growth_inside_1_last_x128: {}, tokens_owed_0: {}, tokens_owed_1: {} }}",
        record::debug_quote(t.token_id.view()), t.tick_lower, t.tick_upper, t.liquidity.to_decimal(),
        record::debug_quote(t.pool_name.view()), record::format_debug_float(t.fee_growth_inside_0_last_x128),
        record::format_debug_float(t.fee_growth_inside_1_last_x128), t.tokens_owed_0.to_decimal(),
        t.tokens_owed_1.to_decimal());
}

}  // namespace

std::string Wallet::debug() const {
    const auto quoted = [](const SharedText& text) { return record::debug_quote(text.view()); };
    std::string out = "Wallet { holdings: {";
    // Each holding appears as the token's debug text and the amount's text with its "(unscaled)"
    // suffix.
    append_debug_join(out, holdings, [](const auto& entry) { return entry.first.debug() + ": " + entry.second.to_string(); });
    out += "}, tokens_metadata: {";
    append_debug_join(out, tokens_metadata,
                      [](const auto& entry) { return entry.first.debug() + ": " + token_metadata_debug(entry.second); });
    out += "}, erc721_tokens: [";
    append_debug_join(out, erc721_tokens, lp_token_debug);
    out += "], actor_name: " + actor_name.debug() + ", mapping_token_ids: {";
    // A mapping key is shown as the pair (token id, pool name), followed by the ids issued for it.
    append_debug_join(out, mapping_token_ids, [&](const auto& entry) {
        return fmt::format("({}, {}): [{}]", quoted(entry.first.token_id), quoted(entry.first.pool_name),
                           debug_join(entry.second, quoted));
    });
    out += "}, user_metadata_store: {";
    append_debug_join(out, user_metadata_store, [&](const auto& entry) {
        // Stored bytes are shown as decimal numbers, one per byte.
        return fmt::format("{}: [{}]", quoted(entry.first),
                           debug_join(entry.second, [](std::uint8_t byte) { return std::to_string(byte); }));
    });
    out += "} }";
    return out;
}

namespace {

std::string_view action_text(const ActionName& action) {
    // Messages name the action or, without one, "No reason provided".
    return action ? std::string_view(*action) : std::string_view("No reason provided");
}

// InvalidAmount for a negative or NaN amount; none for a number of zero or more.
template <class Unit>
std::optional<WalletError> refuse_amount(const TypedDecimal<Unit>& amount, const types::TokenSymbol& token,
                                         const types::Identifier& actor, const ActionName& action) {
    // Zero, including negative zero, passes; NaN is named as NaN before the sign is considered.
    if (!amount.is_nan() && !amount.is_negative()) return std::nullopt;
    std::string text;
    // Unscaled amounts keep their "(unscaled)" suffix in the message; scaled ones are given as the
    // plain decimal text.
    if constexpr (std::is_same_v<Unit, Unscaled>) {
        text = amount.to_string();
    } else {
        text = amount.inner().to_string();
    }
    return WalletError(WalletError::InvalidAmount{
        std::move(text), token, actor, action,
        amount.is_nan() ? WalletError::AmountFault::NaN : WalletError::AmountFault::Negative, 0});
}

// The new balance of a deposit, or InvalidAmount (Overflow) when a numeric balance cannot hold it (a
// NaN balance stays NaN).
std::expected<UnscaledAmount, WalletError> deposit_sum(const UnscaledAmount& balance, const UnscaledAmount& amount,
                                                       const types::TokenSymbol& token,
                                                       const types::Identifier& actor, const ActionName& action) {
    UnscaledAmount sum = balance + amount;
    // The caller has already refused a NaN amount, so a NaN sum over a numeric balance can only be
    // an overflow; a balance that is already NaN stays NaN and is accepted.
    if (sum.is_nan() && !balance.is_nan()) {
        return std::unexpected(WalletError::InvalidAmount{amount.to_string(), token, actor, action,
                                                          WalletError::AmountFault::Overflow, 0});
    }
    return sum;
}

void log_deposit(const UnscaledAmount& amount, const types::TokenSymbol& token, const ActionName& action) {
    log::debug(kWalletTarget, "Transfer {} of {} to wallet if the token exist for {}", amount, token.view(),
               action_text(action));
}

}  // namespace

std::expected<Wallet, WalletError> Wallet::build(const ScaledHoldings& initial, TokensMetadata tokens_metadata,
                                                 std::vector<LPTokenUniv3> erc721_tokens,
                                                 types::Identifier actor_name) {
    // Each entry is checked and converted in the order `initial` iterates; the first failure
    // returns and the partly filled wallet is discarded.
    Wallet wallet(std::move(actor_name));
    for (const auto& [token, amount] : initial) {
        auto meta = tokens_metadata.find(token);
        if (meta == tokens_metadata.end()) {
            return std::unexpected(WalletError::MissingMetadata{token, wallet.actor_name});
        }
        if (auto refused = refuse_amount(amount, token, wallet.actor_name, std::nullopt)) {
            return std::unexpected(std::move(*refused));
        }
        // Example: 1.5 of a token with 6 decimals becomes 1500000.0, keeping the scale of 1.5; NaN
        // here means 10^decimals does not exist or the product does not fit.
        UnscaledAmount raw = amount.to_unscaled(meta->second.decimals);
        if (raw.is_nan()) {
            return std::unexpected(WalletError::InvalidAmount{amount.inner().to_string(), token, wallet.actor_name,
                                                              std::nullopt, WalletError::AmountFault::Unrepresentable,
                                                              meta->second.decimals});
        }
        wallet.holdings.insert_or_assign(token, raw);
    }
    // Metadata for tokens without an initial balance is kept too, so they have decimals before any
    // deposit.
    wallet.tokens_metadata = std::move(tokens_metadata);
    wallet.erc721_tokens.assign(std::make_move_iterator(erc721_tokens.begin()),
                                std::make_move_iterator(erc721_tokens.end()));
    return wallet;
}

std::expected<void, WalletError> Wallet::transfer_to(const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                     const ActionName& action) {
    // A deposit needs no metadata: a token that is not held starts from a zero balance.
    if (auto refused = refuse_amount(amount, token, actor_name, action)) return std::unexpected(std::move(*refused));
    auto it = holdings.find(token);
    auto sum = deposit_sum(it == holdings.end() ? UnscaledAmount() : it->second, amount, token, actor_name, action);
    if (!sum) return std::unexpected(std::move(sum.error()));
    log_deposit(amount, token, action);
    if (it == holdings.end()) {
        // The token was missing at lookup and nothing since inserted it, so the new entry is
        // always created.
        holdings.try_emplace(token, *sum);
    } else {
        it->second = *sum;
    }
    return {};
}

std::expected<void, WalletError> Wallet::transfer_from(const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                       const ActionName& action) {
    // Checks run in this order: a negative or NaN amount, a NaN balance, then a zero amount, which
    // succeeds even for a token not held, then the balance.
    if (auto refused = refuse_amount(amount, token, actor_name, action)) return std::unexpected(std::move(*refused));
    auto it = holdings.find(token);
    const UnscaledAmount balance = it == holdings.end() ? UnscaledAmount() : it->second;
    // As has_enough_balance answers: nothing, not even 0, can be taken from a NaN balance.
    if (balance.is_nan()) {
        return std::unexpected(WalletError::InvalidAmount{amount.to_string(), token, actor_name, action,
                                                          WalletError::AmountFault::NaNBalance, 0});
    }
    if (amount.is_zero()) return {};
    // Example: a USDC balance of 1000000 asked for 2500000 reports 2.5 required and 1.0 available;
    // without metadata both are reported as 0.0.
    if (balance < amount) {
        const auto decimals = has_token(token);
        return std::unexpected(WalletError::InsufficientBalances{
            decimals ? amount.to_token_float(*decimals) : 0.0, token,
            decimals ? balance.to_token_float(*decimals) : 0.0, actor_name, action});
    }
    log::debug(kWalletTarget, "Transfer {} of {} from wallet. for {}", amount, token.view(), action_text(action));
    // The amount is positive here, so a token that is not held has already failed the check above.
    if (it != holdings.end()) it->second = it->second - amount;
    return {};
}

// Answers from metadata, not from holdings: a token with metadata but no balance still gives its
// decimals.
std::optional<std::uint8_t> Wallet::has_token(const types::TokenSymbol& token) const {
    auto it = tokens_metadata.find(token);
    if (it == tokens_metadata.end()) return std::nullopt;
    return it->second.decimals;
}

bool Wallet::has_enough_balance(const UnscaledAmount& amount, const types::TokenSymbol& token,
                                const ActionName& action) const {
    // Unlike `transfer_from`, a refusal here is only logged and returned as false.
    if (amount.is_nan() || amount.is_negative()) {
        log::warn(kWalletTarget, "Warning: Invalid amount - {} {} is not a number of zero or more for actor {}", amount,
                  token.view(), actor_name.view());
        if (action) log::debug(kWalletTarget, "Action: {}", *action);
        return false;
    }
    const UnscaledAmount balance = get_balance_of(token);
    // A NaN balance fails for every amount, including zero, matching `transfer_from`.
    if (balance.is_nan() || balance < amount) {
        const auto decimals = has_token(token);
        log::warn(kWalletTarget, "Warning: Insufficient balance - {} {} required, {} available for actor {}",
                  wallet_float_text(decimals ? amount.to_token_float(*decimals) : 0.0), token.view(),
                  wallet_float_text(decimals ? balance.to_token_float(*decimals) : 0.0), actor_name.view());
        if (action) log::debug(kWalletTarget, "Action: {}", *action);
        return false;
    }
    return true;
}

UnscaledAmount Wallet::get_balance_of(const types::TokenSymbol& token) const {
    auto it = holdings.find(token);
    // A token not held reads as zero at scale 0.
    return it == holdings.end() ? UnscaledAmount() : it->second;
}

double Wallet::get_balance_of_float(const types::TokenSymbol& token) const {
    const auto decimals = has_token(token);
    // A held token without metadata reads as 0.0, whatever its balance.
    if (!decimals) return 0.0;
    return get_balance_of(token).to_token_float(*decimals);
}

double Wallet::get_float_representation(const ScaledAmount& amount, const types::TokenSymbol& token) const {
    if (!has_token(token)) return 0.0;
    // A scaled amount is already in token units, so no decimals are applied; the metadata only
    // decides between the amount and 0.0.
    return amount.to_token_float(0);
}

// Lists held tokens only, including those with a zero balance; metadata-only tokens are not
// listed.
std::vector<types::TokenSymbol> Wallet::list_tokens() const {
    std::vector<types::TokenSymbol> out;
    out.reserve(holdings.size());
    // In token order, whatever order the hashed map iterates in.
    for (const auto* entry : entries_in_key_order(holdings, [](const types::TokenSymbol& t) { return t.view(); })) {
        out.push_back(entry->first);
    }
    return out;
}

// Only the balance goes; the token's metadata stays, and erasing a token not held does nothing.
void Wallet::drop_token(const types::TokenSymbol& token) { holdings.erase(token); }

// Appends without looking for an existing id; lookups and replacement by id then use the first
// token carrying it.
void Wallet::mint_erc721(LPTokenUniv3 token) { erc721_tokens.push_back(std::move(token)); }

std::expected<std::reference_wrapper<const LPTokenUniv3>, WalletError> Wallet::get_erc721_token(
    std::string_view token_id, const ActionName& action) const {
    // Matches on the id alone; the pool name is not compared.
    for (const LPTokenUniv3& token : erc721_tokens) {
        if (token.token_id.view() == token_id) return std::cref(token);
    }
    return std::unexpected(WalletError::MissingERC721{std::string(token_id), actor_name, action});
}

std::expected<std::string, WalletError> Wallet::get_next_token_id(std::string_view token_id,
                                                                  std::string_view pool_name) {
    bool held = false;
    for (const LPTokenUniv3& token : erc721_tokens) {
        // Unlike `get_erc721_token`, both the id and the pool name must match.
        if (token.token_id.view() == token_id && token.pool_name.view() == pool_name) {
            held = true;
            break;
        }
    }
    if (!held) return std::unexpected(WalletError::MissingERC721{std::string(token_id), actor_name, std::nullopt});
    // `operator[]` creates an empty list for a new (id, pool) pair, and its length is the count of
    // ids already issued for it: the first call for "42" in a pool gives "42_#1", the next
    // "42_#2", and each pool counts separately.
    auto& issued = mapping_token_ids[TokenIdKey{SharedText(token_id), SharedText(pool_name)}];
    std::string id = fmt::format("{}_#{}", token_id, issued.size() + 1);
    issued.push_back(SharedText(id));
    return id;
}

std::expected<void, WalletError> Wallet::has_enough_liquidity(const LPTokenUniv3& token, const BigInt& amount,
                                                              const ActionName& action) const {
    // A negative amount is refused before the token is looked up, its text formed as "-" and the
    // magnitude.
    if (amount.is_negative()) {
        std::string text = fmt::format("-{}", amount.magnitude().to_decimal());
        return std::unexpected(WalletError::InvalidLiquidity{std::move(text), token.token_id.str(), actor_name, action});
    }
    // The liquidity compared is that of the wallet's stored token with the same id, not of the
    // token passed in.
    auto stored = get_erc721_token(token.token_id.view(), action);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Zero liquidity, and any amount up to the stored liquidity inclusive, is enough.
    if (amount <= stored->get().liquidity) return {};
    return std::unexpected(WalletError::InsufficientLiquidity{token.token_id.str(), actor_name, action});
}

bool Wallet::replace_erc721_token(LPTokenUniv3 token) {
    for (LPTokenUniv3& held : erc721_tokens) {
        // Replaces the first token with the same id; when none matches the token is not added and
        // false is returned.
        if (held.token_id == token.token_id) {
            held = std::move(token);
            return true;
        }
    }
    return false;
}

std::expected<std::array<std::int32_t, 2>, WalletError> Wallet::get_token_id_tick_range(
    std::string_view token_id, const ActionName& action) const {
    auto token = get_erc721_token(token_id, action);
    if (!token) return std::unexpected(std::move(token.error()));
    // The range is returned as [lower, upper] in that order.
    return std::array<std::int32_t, 2>{token->get().tick_lower, token->get().tick_upper};
}

std::vector<std::reference_wrapper<const LPTokenUniv3>> Wallet::get_erc721_tokens_for_pool_name(
    std::string_view pool_name) const {
    // The references point into `erc721_tokens`; any later change that reallocates it, such as
    // `mint_erc721`, leaves them dangling.
    std::vector<std::reference_wrapper<const LPTokenUniv3>> out;
    for (const LPTokenUniv3& token : erc721_tokens) {
        if (token.pool_name.view() == pool_name) out.push_back(std::cref(token));
    }
    return out;
}

// ---- recorded operations ---------------------------------------------------------------------

std::expected<void, WalletError> wallet_deposit_recorded(revertible::Revertible<Wallet>& wallet,
                                                         const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                         const ActionName& action) {
    // The token is looked up once: its entry gives both the balance and the handle that records it.
    auto holdings = wallet.holdings();
    // The entry is looked up once and handed to the overload below, which takes both the balance
    // and the recording handle from it.
    return wallet_deposit_recorded(wallet, token, amount, action, holdings.find_entry(token));
}

// `held` must be this wallet's entry for `token`, or null when the token is not held; a stale or
// mismatched entry would change the wrong balance.
std::expected<void, WalletError> wallet_deposit_recorded(revertible::Revertible<Wallet>& wallet,
                                                         const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                         const ActionName& action, Holdings::value_type* held) {
    if (auto refused = refuse_amount(amount, token, wallet->actor_name, action)) {
        return std::unexpected(std::move(*refused));
    }
    // Like transfer_to, a sum the balance cannot hold is refused before anything is recorded.
    auto holdings = wallet.holdings();
    if (auto* entry = held) {
        auto sum = deposit_sum(entry->second, amount, token, wallet->actor_name, action);
        if (!sum) return std::unexpected(std::move(sum.error()));
        log_deposit(amount, token, action);
        // Setting through the handle records the previous balance, so a revert restores it.
        holdings.entry_mut(*entry).set(*std::move(sum));  // records the previous balance
    } else {
        log_deposit(amount, token, action);
        // Adding the amount to a zero balance gives the same stored form a deposit on a zero
        // balance gives elsewhere.
        holdings.insert(token, UnscaledAmount() + amount);  // records that the token was not held
    }
    return {};
}

std::expected<void, WalletError> wallet_set_value_recorded(revertible::Revertible<Wallet>& wallet,
                                                           const types::TokenSymbol& token,
                                                           const UnscaledAmount& value) {
    auto holdings = wallet.holdings();
    return wallet_set_value_recorded(wallet, token, value, holdings.find_entry(token));
}

std::expected<void, WalletError> wallet_set_value_recorded(revertible::Revertible<Wallet>& wallet,
                                                           const types::TokenSymbol& token,
                                                           const UnscaledAmount& value,
                                                           Holdings::value_type* held) {
    // Unlike a deposit, the value replaces the balance, so only the amount checks apply and no
    // overflow can occur.
    if (auto refused = refuse_amount(value, token, wallet->actor_name, std::nullopt)) {
        return std::unexpected(std::move(*refused));
    }
    log::debug(kWalletTarget, "Value set to {} for {} to the wallet", value, token.view());
    auto holdings = wallet.holdings();
    if (held) {
        holdings.entry_mut(*held).set(value);  // records the previous balance
    } else {
        holdings.insert(token, value);  // records that the token was not held
    }
    return {};
}

// ---- fees ------------------------------------------------------------------------------------

UnscaledAmount fee_in_raw_units(double amount, std::uint8_t decimals) noexcept {
    // The fee is read as a decimal (NaN when the double has none) and scaled to raw units; a NaN
    // result is returned as is.
    const UnscaledAmount raw = ScaledAmount(decimal::Decimal::from_f64_or_nan(amount)).to_unscaled(decimals);
    if (raw.is_nan()) return raw;
    // Rounding up to a whole raw unit means a fraction of a unit still costs one: 0.0000015 of a
    // 6-decimal token is 1.5 raw units, charged as 2.
    return UnscaledAmount(raw.inner().round_dp(0, decimal::RoundingMode::Ceiling));
}

FeeOutcome pay_fee(Wallet& wallet, const types::TokenSymbol& token, double amount) {
    // NaN fails this comparison and falls through to the finiteness check, so it is reported as
    // NonFinite rather than NotPositive.
    if (amount <= 0.0) return FeeOutcome::NotPositive;
    if (!std::isfinite(amount)) {
        log::warn(kWalletTarget, "Skipping non-finite fee {} of {} for actor {}", wallet_float_text(amount),
                  token.view(), wallet.actor_name.view());
        return FeeOutcome::NonFinite;
    }
    const auto decimals = wallet.has_token(token);
    // Without metadata there are no decimals to convert the fee, so nothing is taken.
    if (!decimals) return FeeOutcome::NoMetadata;
    // Any refusal from `transfer_from` (insufficient or NaN balance, or an unrepresentable fee)
    // becomes Refused; its error is not kept.
    return wallet.transfer_from(token, fee_in_raw_units(amount, *decimals), std::string("fee")) ? FeeOutcome::Paid : FeeOutcome::Refused;
}

}  // namespace kelvara::sim
