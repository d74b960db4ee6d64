#include "simulator/shared_state/execution.hpp"

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "revertible/journal.hpp"
#include "simulator/wallet/typed_decimal.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::sim {

namespace {

using AddressBookJournal = revertible::Journal<revertible::ChangeOf<AddressBook>>;
using ProtocolStatesJournal = revertible::Journal<revertible::ChangeOf<ProtocolStates>>;

// Undoes both journals: every address-book record, then every protocol-state record.
void undo_both(SharedState& state, AddressBookJournal& address_book, ProtocolStatesJournal& protocol_states) {
    revertible::undo_journal(state.address_book, address_book);
    revertible::undo_journal(state.protocol_states, protocol_states);
}

}  // namespace

std::expected<void, DynError> execute_tx_request(SharedState& state, TxRequest request, SimulationClock clock,
                                                 const EthAddr& sender, const types::IdentifierOrAddr& protocol_id) {
    AddressBookJournal address_book_journal;
    ProtocolStatesJournal protocol_states_journal;

    std::optional<DynError> failure;
    auto found = state.protocols.find(request.protocol);
    if (found == state.protocols.end()) {
        failure = DynError(fmt::format("Transaction created by {} requested protocol {} that doesn't exist",
                                       request.source.view(), request.protocol.view()));
    } else {
        // The request's text is built only when the event is wanted.
        if (log::enabled(log::Level::Debug, kSimulatorTarget)) {
            log::debug(kSimulatorTarget, "Execute: {}", request.debug_text());
        }
        const Protocol& protocol = *found->second;
        std::expected<void, DynError> result;
        try {
            SharedStateCtx ctx(state, address_book_journal.recorder(), protocol_states_journal.recorder());
            result = protocol.execute_tx(clock, ctx, std::move(request));
        } catch (const InvariantViolation&) {
            undo_both(state, address_book_journal, protocol_states_journal);
            throw;
        } catch (const std::exception& e) {
            result = std::unexpected(DynError::from(e));
        }
        if (result) return {};  // commit: the journals are dropped with their records
        failure = DynError(fmt::format("Skipping transaction from {}@{} (state divergence)", sender.checksummed(),
                                       protocol_id.view()),
                           std::move(result.error()));
    }

    log::error(kSharedStateTarget, "Error during transaction: {}", failure->chain());
    undo_both(state, address_book_journal, protocol_states_journal);
    return std::unexpected(std::move(*failure));
}

std::size_t pay_fees(AddressBook& address_book, const EthAddr& sender, std::span<const Fee> fees) {
    std::size_t paid = 0;
    for (const Fee& fee : fees) {
        if (fee.amount <= 0.0) continue;  // nothing owed (a NaN amount is not skipped here)
        const std::string amount_text = record::format_display_float(fee.amount);
        Wallet* wallet = address_book.get_wallet(sender);
        if (!wallet) {
            log::warn(kSimulatorTarget, "Fee of {} {} not paid: no wallet at {}", amount_text, fee.token.view(),
                      sender.checksummed());
            continue;
        }
        const auto decimals = wallet->has_token(fee.token);
        if (!decimals) {
            log::warn(kSimulatorTarget, "Fee of {} {} not paid by actor {}: the wallet has no metadata for {}",
                      amount_text, fee.token.view(), wallet->actor_name.view(), fee.token.view());
            continue;
        }
        const UnscaledAmount raw = ScaledAmount(decimal::Decimal::from_f64_or_nan(fee.amount)).to_unscaled(*decimals);
        auto withdrawn = wallet->transfer_from(fee.token, raw, std::string("fee"));
        if (!withdrawn) {
            log::warn(kSimulatorTarget, "Fee of {} {} not paid by actor {}: {}", amount_text, fee.token.view(),
                      wallet->actor_name.view(), withdrawn.error().message());
            continue;
        }
        ++paid;
    }
    return paid;
}

}  // namespace kelvara::sim
