// The forms in which a wallet and its parts are handed to and taken from Python code: token
// metadata as plain texts, a wallet assembled from raw holdings, and snapshots of the holdings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decimal/decimal.hpp"
#include "record/read_error.hpp"
#include "simulator/wallet/wallet.hpp"

namespace kelvara::sim {

// Token metadata as plain texts (the symbol is not checked until it enters a wallet).
struct PyTokenMetadata {
    std::string name;
    std::string symbol;
    std::uint8_t decimals = 0;

    friend bool operator==(const PyTokenMetadata&, const PyTokenMetadata&) = default;

    // MessagePack array of the three members in declaration order. Never fails.
    std::vector<std::uint8_t> to_msgpack() const;
    // From a MessagePack array or a map keyed by member name (unknown keys skipped, every member
    // required, no member twice); bytes after the record are ignored.
    static std::expected<PyTokenMetadata, record::ReadError> read_msgpack(std::span<const std::uint8_t> bytes);
};

struct WalletPartsError {
    enum class Kind : std::uint8_t {
        TokenSymbol,  // `text` is no token symbol
        Identifier,   // `text` is no identifier
        Wallet,       // `text` is the message of `wallet_error`
    };
    Kind kind;
    std::string text;
};

// A wallet from raw (Unscaled) holdings, token metadata keyed by symbol text, position tokens and an
// actor name. Checks, in this order: every metadata key and record symbol is a token symbol, every
// holdings key is a token symbol, the actor name is an identifier. A holding whose token has no
// metadata fails with the wallet error MissingMetadata, as the engine's wallet build does; one that
// is negative or NaN fails with the wallet error InvalidAmount (action None).
std::expected<Wallet, WalletPartsError> wallet_from_parts(
    const std::vector<std::pair<std::string, UnscaledAmount>>& holdings,
    const std::vector<std::pair<std::string, PyTokenMetadata>>& tokens_metadata, std::vector<LPTokenUniv3> erc721_tokens,
    std::string_view actor_name);

// The holdings (as whole raw amounts) and token metadata of a wallet, in map order.
struct WalletSnapshot {
    std::vector<std::pair<std::string, decimal::U128>> holdings;
    std::vector<PyTokenMetadata> tokens_metadata;
};

// Fails with the first holding that is no whole amount of zero or more (NaN, negative,
// non-integer, beyond 128 bits: the checks of Decimal::to_u128).
std::expected<WalletSnapshot, decimal::U128ConversionError> snapshot_wallet(const Wallet& wallet);

// Replaces the wallet's holdings whole by the snapshot's (as whole amounts of scale 0); nothing else
// changes. Fails, changing nothing, with the first holdings text that is no token symbol.
std::expected<void, std::string> restore_holdings(Wallet& wallet, const WalletSnapshot& snapshot);

// An amount given as text: the plain decimal form, or failing that the scientific form.
std::expected<UnscaledAmount, decimal::ParseError> amount_from_text(std::string_view text);

}  // namespace kelvara::sim
