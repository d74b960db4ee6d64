/*
 * Builds the fixed text of each WalletError. render visits the variant and formats one message per
 * alternative, and the constructor stores the result as the message. The public helpers
 * action_debug and wallet_float_text, and the local action_text and fault_text, supply the pieces
 * that several messages share: the action, amounts in token units and the reason an amount was
 * refused.
 */
#include "simulator/wallet/wallet_error.hpp"

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "record/read_error.hpp"

namespace kelvara::sim {

std::string action_debug(const ActionName& action) {
    if (!action) return "None";
    return "Some(" + record::debug_quote(*action) + ")";
}

std::string wallet_float_text(double x) {
    std::string text = record::format_display_float(x);
    // A display form such as "5.0" becomes "5", while "0.5" is kept; the length check leaves at
    // least one character before the cut suffix.
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

namespace {

// The action in a user's text: " action swap", or nothing when the change has no action.
std::string action_text(const ActionName& action) { return action ? " action " + *action : std::string(); }

// Returns a literal for every fault except Unrepresentable, which falls out of the switch and is
// formatted into the caller's buffer. The returned view then points into that buffer, so the
// buffer must outlive every use of the view.
std::string_view fault_text(const WalletError::InvalidAmount& e, std::string& buffer) {
    switch (e.fault) {
        case WalletError::AmountFault::Negative: return "negative amounts are refused";
        case WalletError::AmountFault::NaN: return "NaN amounts are refused";
        case WalletError::AmountFault::Overflow: return "the balance would overflow";
        case WalletError::AmountFault::NaNBalance: return "the balance is NaN";
        case WalletError::AmountFault::Unrepresentable: break;
    }
    // With decimals 6 this gives "not representable in raw units with 6 decimals".
    buffer = fmt::format("not representable in raw units with {} decimals", e.decimals);
    return buffer;
}

}  // namespace

std::string WalletError::render() const {
    struct Visitor {
        std::string operator()(const InsufficientBalances& e) const {
            return fmt::format("Insufficient balance: {} {} required, {} available for actor {}{}",
                               wallet_float_text(e.amount), e.token.view(), wallet_float_text(e.available),
                               e.actor_name.view(), action_text(e.action_name));
        }
        std::string operator()(const InsufficientLiquidity& e) const {
            return fmt::format("Insufficient liquidity for token {} owned by actor {}{}", e.token_id,
                               e.actor_name.view(), action_text(e.action_name));
        }
        std::string operator()(const MissingERC721& e) const {
            return fmt::format("Missing ERC721 token {} for actor {}{}", e.token_id, e.actor_name.view(),
                               action_text(e.action_name));
        }
        // Conversion and MissingToken print a constant text; the fields they carry do not appear
        // in it.
        std::string operator()(const Conversion&) const { return "Failed to convert value"; }
        std::string operator()(const MissingToken&) const { return "Missing token id"; }
        std::string operator()(const InvalidAmount& e) const {
            // Declared here because fault_text may return a view into it, and the view is read
            // inside the fmt::format call below.
            std::string buffer;
            return fmt::format("Invalid amount: {} {} for actor {}{}: {}", e.amount, e.token.view(),
                               e.actor_name.view(), action_text(e.action_name), fault_text(e, buffer));
        }
        std::string operator()(const InvalidLiquidity& e) const {
            return fmt::format("Invalid liquidity amount: {} for token {} owned by actor {}{}: negative amounts "
                               "are refused",
                               e.amount, e.token_id, e.actor_name.view(), action_text(e.action_name));
        }
        std::string operator()(const MissingMetadata& e) const {
            return fmt::format("Missing token metadata for {} in the initial holdings of actor {}", e.token.view(),
                               e.actor_name.view());
        }
    };
    return std::visit(Visitor{}, variant_);
}

}  // namespace kelvara::sim
