// Wallet: an actor's token balances, the tokens it knows, its Uniswap V3 position tokens, the
// position-token ids it has issued and an opaque store of byte strings.
//
// Balances are Unscaled amounts (raw token units); they become token units (doubles) only to be
// reported. Amounts given to deposits, withdrawals and transfers must be numbers of zero or more: a
// negative or NaN amount is refused with WalletError::InvalidAmount and moves nothing. A NaN
// balance (left by an overflow) is kept, written and printed as such.
//
// Outside a transaction a wallet is changed directly through its members; inside one, through a
// `Revertible<Wallet>` handle and the recorded operations at the end of this header, whose records
// the transaction journal can undo.
//
// Events have the target `simulator::wallet`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/read_error.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "wide_int/big_uint.hpp"
#include "simulator/wallet/lp_token.hpp"
#include "simulator/wallet/token_metadata.hpp"
#include "simulator/wallet/typed_decimal.hpp"
#include "simulator/wallet/wallet_error.hpp"
#include "simulator_types/identifier.hpp"
#include "support/det_hash.hpp"
#include "support/shared_text.hpp"

namespace kelvara::sim {

using wide_int::BigInt;
using wide_int::BigUint;

inline constexpr std::string_view kWalletTarget = "simulator::wallet";

// The key of `mapping_token_ids`: a held position token's id and pool.
struct TokenIdKey {
    SharedText token_id;
    SharedText pool_name;
    friend bool operator==(const TokenIdKey&, const TokenIdKey&) = default;
    friend auto operator<=>(const TokenIdKey&, const TokenIdKey&) = default;
};

using Holdings = revertible::RevertibleMap<types::TokenSymbol, UnscaledAmount>;
using TokensMetadata = revertible::RevertibleMap<types::TokenSymbol, TokenMetadata>;
using Erc721Tokens = revertible::RevertibleVec<LPTokenUniv3>;
using MappingTokenIds = revertible::RevertibleOrderedMap<TokenIdKey, revertible::RevertibleVec<SharedText>>;
using UserMetadataStore = revertible::RevertibleOrderedMap<SharedText, revertible::RevertibleVec<std::uint8_t>>;
// Initial balances in token units.
using ScaledHoldings = DetHashMap<types::TokenSymbol, ScaledAmount>;

// The two forms of a written record: a map of its members by name, or an array of its members in
// declaration order.
enum class RecordForm : std::uint8_t { Map, Array };

struct Wallet {
    Holdings holdings;               // balance of each held token, raw units
    TokensMetadata tokens_metadata;  // the tokens the wallet knows (decimals for conversions)
    Erc721Tokens erc721_tokens;      // position tokens in the order they were added
    types::Identifier actor_name;    // the owner; copied into errors
    MappingTokenIds mapping_token_ids;     // ids issued by get_next_token_id, per held position
    UserMetadataStore user_metadata_store;  // kept and written; never read here

    // An empty wallet.
    explicit Wallet(types::Identifier actor_name) : actor_name(std::move(actor_name)) {}

    // "Wallet { holdings: {TokenSymbol(..): 1500000(unscaled)}, tokens_metadata: {TokenSymbol(..):
    // TokenMetadata { .. }}, erc721_tokens: [LPTokenUniv3 { .. }], actor_name: Identifier(..),
    // mapping_token_ids: {("1", "pool"): ["1"]}, user_metadata_store: {"key": [1, 2]} }": the six
    // members in declaration order (trace output only).
    std::string debug() const;

    // A wallet from initial balances in token units. Each balance is converted to raw units with its
    // token's decimals. Fails with MissingMetadata for a balance whose token has no metadata, and
    // with InvalidAmount for a negative or NaN balance or one that raw units cannot hold.
    static std::expected<Wallet, WalletError> build(const ScaledHoldings& initial, TokensMetadata tokens_metadata,
                                                    std::vector<LPTokenUniv3> erc721_tokens,
                                                    types::Identifier actor_name);

    // ---- balances --------------------------------------------------------------------------

    // Adds `amount` to the token's balance (created at 0 when not held). DEBUG "Transfer {} of {}
    // to wallet if the token exist for {}". Fails with InvalidAmount for a negative or NaN amount and
    // for a sum that the balance cannot hold; a failed deposit changes nothing.
    std::expected<void, WalletError> transfer_to(const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                 const ActionName& action = std::nullopt);
    // Withdraws `amount`: a negative or NaN amount, and any amount from a NaN balance, fails with
    // InvalidAmount (as has_enough_balance refuses them); then a zero amount succeeds at once; a
    // balance (0 when not held) below the amount fails with InsufficientBalances; a failure changes
    // nothing; otherwise DEBUG "Transfer {} of {} from wallet. for {}" and the balance is lowered.
    std::expected<void, WalletError> transfer_from(const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                   const ActionName& action = std::nullopt);
    // The token's decimals when the wallet has metadata for it.
    std::optional<std::uint8_t> has_token(const types::TokenSymbol& token) const;
    // False, after a WARN event, on a shortfall (balance below the amount, or a NaN balance, which
    // covers nothing) or for a negative or NaN amount (which no withdrawal accepts); true otherwise.
    bool has_enough_balance(const UnscaledAmount& amount, const types::TokenSymbol& token,
                            const ActionName& action = std::nullopt) const;
    // The held amount; 0 (scale 0) when not held.
    UnscaledAmount get_balance_of(const types::TokenSymbol& token) const;
    // The balance in token units; 0.0 when the token has no metadata.
    double get_balance_of_float(const types::TokenSymbol& token) const;
    // A Scaled amount as a double; 0.0 when the token has no metadata.
    double get_float_representation(const ScaledAmount& amount, const types::TokenSymbol& token) const;
    // The held tokens, in map order.
    std::vector<types::TokenSymbol> list_tokens() const;
    void drop_token(const types::TokenSymbol& token);

    // ---- position tokens -------------------------------------------------------------------

    // Appends the token; no check of any kind.
    void mint_erc721(LPTokenUniv3 token);
    // The first position token with this id, or MissingERC721.
    std::expected<std::reference_wrapper<const LPTokenUniv3>, WalletError> get_erc721_token(
        std::string_view token_id, const ActionName& action = std::nullopt) const;
    // "{token_id}_#{n}": the n-th id issued for a held (token_id, pool_name); MissingERC721 when no
    // position token has both.
    std::expected<std::string, WalletError> get_next_token_id(std::string_view token_id, std::string_view pool_name);
    // Success when the stored position token with the given token's id (the first one) has a
    // liquidity of at least `amount`. Fails with InvalidLiquidity for a negative amount, with
    // MissingERC721 when no stored token has that id and with InsufficientLiquidity otherwise. The
    // liquidity of the given record itself is not trusted.
    std::expected<void, WalletError> has_enough_liquidity(const LPTokenUniv3& token, const BigInt& amount,
                                                          const ActionName& action = std::nullopt) const;
    // Replaces the first position token with the same id; returns false (and drops the token) when
    // there is none.
    bool replace_erc721_token(LPTokenUniv3 token);
    // [tick_lower, tick_upper] of the first position token with this id, or MissingERC721.
    std::expected<std::array<std::int32_t, 2>, WalletError> get_token_id_tick_range(
        std::string_view token_id, const ActionName& action = std::nullopt) const;
    // The position tokens of a pool, in list order.
    std::vector<std::reference_wrapper<const LPTokenUniv3>> get_erc721_tokens_for_pool_name(
        std::string_view pool_name) const;

    // ---- written forms (persistence.cpp) ------------------------------------------------------

    // MessagePack bytes; nested records take the same form. Never fails.
    std::vector<std::uint8_t> to_msgpack(RecordForm form = RecordForm::Map) const;
    // A wallet from MessagePack bytes in map or array form (nesting limited to 1024 levels); bytes
    // after the first record are ignored.
    static std::expected<Wallet, record::ReadError> from_msgpack(std::span<const std::uint8_t> bytes);
    // Appends the compact JSON object of the wallet (members in declaration order).
    void write_json(std::string& out) const;
    // A wallet from a JSON text (errors carry the position in the text).
    static std::expected<Wallet, record::ReadError> read_json(std::string_view text);

    friend bool operator==(const Wallet&, const Wallet&) = default;
};
KELVARA_REVERTIBLE_RECORD(Wallet, (holdings, Holdings), (tokens_metadata, TokensMetadata),
                          (erc721_tokens, Erc721Tokens), (actor_name, ActorName),
                          (mapping_token_ids, MappingTokenIds), (user_metadata_store, UserMetadataStore));

// ---- recorded operations (inside a transaction) ----------------------------------------------

// Deposit through a handle: adds the amount to the balance (records the previous balance), or puts
// 0 + amount under a token not held (records that it was not held). DEBUG event as transfer_to. A
// negative or NaN amount fails with InvalidAmount and records nothing.
std::expected<void, WalletError> wallet_deposit_recorded(revertible::Revertible<Wallet>& wallet,
                                                         const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                         const ActionName& action = std::nullopt);
// The same for a caller that has looked the token up already: `held` is its entry in the wallet's
// holdings (null when the token is not held), which stays valid while the holdings keep it.
std::expected<void, WalletError> wallet_deposit_recorded(revertible::Revertible<Wallet>& wallet,
                                                         const types::TokenSymbol& token, const UnscaledAmount& amount,
                                                         const ActionName& action, Holdings::value_type* held);
// Stores a new balance through a handle (records the previous balance, or that the token was not
// held).
// DEBUG "Value set to {} for {} to the wallet". A negative or NaN value fails with InvalidAmount and
// records nothing.
std::expected<void, WalletError> wallet_set_value_recorded(revertible::Revertible<Wallet>& wallet,
                                                           const types::TokenSymbol& token,
                                                           const UnscaledAmount& value);
// The same for a caller that has looked the token up already: `held` is its entry in the wallet's
// holdings (null when the token is not held), which stays valid while the holdings keep it.
std::expected<void, WalletError> wallet_set_value_recorded(revertible::Revertible<Wallet>& wallet,
                                                           const types::TokenSymbol& token,
                                                           const UnscaledAmount& value,
                                                           Holdings::value_type* held);

// ---- fees --------------------------------------------------------------------------------------

enum class FeeOutcome : std::uint8_t {
    Paid,
    NotPositive,  // zero or negative: nothing owed
    NonFinite,    // NaN or infinite: skipped with a WARN event
    NoMetadata,   // the wallet does not know the token
    Refused,      // the withdrawal failed (shortfall, or an amount raw units cannot hold)
};

// A fee given in token units as the whole raw units the payer is charged: the amount times
// 10^decimals, rounded up (4.1270625 USDC is 4127063 raw units), so the payer never pays less than
// the fee and a wallet never holds a fraction of a raw unit. NaN when the amount is no number or
// does not fit.
UnscaledAmount fee_in_raw_units(double amount, std::uint8_t decimals) noexcept;

// Pays a fee given in token units from the wallet under the action name "fee": converts it to whole
// raw units with `fee_in_raw_units` and withdraws them. A fee of 0 or less, a non-finite fee (WARN
// "Skipping non-finite fee {} of {} for actor {}") and a fee in a token without metadata are
// skipped; a failed withdrawal changes nothing. Never fails.
FeeOutcome pay_fee(Wallet& wallet, const types::TokenSymbol& token, double amount);

}  // namespace kelvara::sim
