// WalletError: the error of the wallet operations, one variant per failure, each with a fixed text.
//
//   InsufficientBalances   "Insufficient balance: {amount} {token} required, {available} available
//                           for actor {actor} action {action}"
//   InsufficientLiquidity  "Insufficient liquidity for token {token_id} owned by actor {actor} action {action}"
//   MissingERC721          "Missing ERC721 token {token_id} for actor {actor} action {action}"
//   Conversion             "Failed to convert value"
//   MissingToken           "Missing token id"
//   InvalidAmount          "Invalid amount: {amount} {token} for actor {actor} action {action}: {reason}"
//                          a negative or NaN amount given to a deposit, withdrawal or transfer, or an
//                          initial balance that raw units cannot hold, or a deposit whose sum the
//                          balance cannot hold, or a withdrawal from a NaN balance ("the balance
//                          is NaN"); nothing is changed
//   MissingMetadata        "Missing token metadata for {token} in the initial holdings of actor {actor}"
//   InvalidLiquidity       "Invalid liquidity amount: {amount} for token {token_id} owned by actor {actor}
//                           action {action}: negative amounts are refused"
//
// Amounts in InsufficientBalances are token units printed as doubles in their shortest plain form
// ("5", "0.5", "NaN"); the action is printed in debug form: None, or Some("name").
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "decimal/decimal.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::sim {

using ActionName = std::optional<std::string>;

class WalletError : public std::exception {
public:
    struct InsufficientBalances {
        double amount = 0.0;
        types::TokenSymbol token;
        double available = 0.0;
        types::Identifier actor_name;
        ActionName action_name;
    };
    struct InsufficientLiquidity {
        std::string token_id;
        types::Identifier actor_name;
        ActionName action_name;
    };
    struct MissingERC721 {
        std::string token_id;
        types::Identifier actor_name;
        ActionName action_name;
    };
    struct Conversion {
        decimal::U128ConversionError error;
    };
    struct MissingToken {
        std::string token_name;
    };
    // NaNBalance: a withdrawal from a balance that is NaN (has_enough_balance says no to it).
    enum class AmountFault : std::uint8_t { Negative, NaN, Unrepresentable, Overflow, NaNBalance };
    struct InvalidAmount {
        std::string amount;  // the amount's text form ("-2(unscaled)", "NaN(unscaled)", "1.5")
        types::TokenSymbol token;
        types::Identifier actor_name;
        ActionName action_name;
        AmountFault fault = AmountFault::Negative;
        std::uint8_t decimals = 0;  // for Unrepresentable: the token's decimals
    };
    struct MissingMetadata {
        types::TokenSymbol token;
        types::Identifier actor_name;
    };
    struct InvalidLiquidity {
        std::string amount;  // the amount in decimal
        std::string token_id;
        types::Identifier actor_name;
        ActionName action_name;
    };

    using Variant = std::variant<InsufficientBalances, InsufficientLiquidity, MissingERC721, Conversion, MissingToken,
                                 InvalidAmount, MissingMetadata, InvalidLiquidity>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    WalletError(V&& v) : variant_(std::forward<V>(v)) {  // NOLINT: implicit from a variant
        message_ = render();
    }

    const Variant& variant() const noexcept { return variant_; }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(variant_);
    }

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string render() const;

    Variant variant_;
    std::string message_;
};

// "None" or Some("name") (the name escaped as in a debug rendering).
std::string action_debug(const ActionName& action);

// A double in token units as wallet messages print it: the shortest plain decimal form that reads
// back to the same value, without exponent and without ".0" for whole values; "NaN", "inf", "-inf".
std::string wallet_float_text(double x);

}  // namespace kelvara::sim
