#include "simulator/shared_state/execution.hpp"

#include <optional>

#include <fmt/format.h>

#include "record/number_text.hpp"
#include "revertible/journal.hpp"
#include "simulator/wallet/typed_decimal.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::sim {

namespace {

// The journals of one transaction: the state's own, or fresh ones when a transaction already runs
// on those. Both are ended (cleared) when the transaction ends, whatever the outcome.
class TxScope {
public:
    explicit TxScope(SharedState& state)
        : journals_(state.tx_journals.in_use ? &fresh_.emplace() : &state.tx_journals), state_(state) {
        journals_->in_use = true;
    }
    TxScope(const TxScope&) = delete;
    TxScope& operator=(const TxScope&) = delete;
    ~TxScope() {
        journals_->address_book.clear();
        journals_->protocol_states.clear();
        journals_->in_use = false;
    }

    revertible::Recorder address_book_recorder() { return journals_->address_book.recorder(); }
    revertible::Recorder protocol_states_recorder() { return journals_->protocol_states.recorder(); }

    // Undoes both journals: every address-book record, then every protocol-state record.
    void undo() {
        journals_->address_book.undo(state_.address_book);
        journals_->protocol_states.undo(state_.protocol_states);
    }

private:
    std::optional<TxJournals> fresh_;  // made only for a transaction inside another
    TxJournals* journals_;
    SharedState& state_;
};

}  // namespace

namespace {

// `protocol_id` null: the id the protocol is registered under (equal to the request's).
std::expected<void, DynError> execute(SharedState& state, TxRequest&& request, SimulationClock clock,
                                      const EthAddr& sender, const types::IdentifierOrAddr* protocol_id) {
    TxScope tx(state);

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
        // The failure names the protocol as the request wrote it: an address may be written in
        // another case than the one it was registered under. Only then is the text kept.
        std::optional<types::IdentifierOrAddr> written;
        if (!protocol_id && request.protocol.is_address() && request.protocol.view() != found->first.view()) {
            written.emplace(request.protocol);
        }
        std::expected<void, DynError> result;
        try {
            SharedStateCtx ctx(state, tx.address_book_recorder(), tx.protocol_states_recorder());
            result = protocol.execute_tx(clock, ctx, std::move(request));
        } catch (const InvariantViolation&) {
            tx.undo();
            throw;
        } catch (const std::exception& e) {
            result = std::unexpected(DynError::from(e));
        }
        if (result) return {};  // commit: the journals are cleared with their records
        failure = DynError(fmt::format("Skipping transaction from {}@{} (state divergence)", sender.checksummed(),
                                       (protocol_id ? *protocol_id : written ? *written : found->first).view()),
                           std::move(result.error()));
    }

    if (log::enabled(log::Level::Error, kSharedStateTarget)) {
        log::error(kSharedStateTarget, "Error during transaction: {}", failure->chain());
    }
    tx.undo();
    return std::unexpected(std::move(*failure));
}

}  // namespace

std::expected<void, DynError> execute_tx_request(SharedState& state, TxRequest request, SimulationClock clock,
                                                 const EthAddr& sender, const types::IdentifierOrAddr& protocol_id) {
    return execute(state, std::move(request), clock, sender, &protocol_id);
}

std::expected<void, DynError> execute_tx_request(SharedState& state, TxRequest&& request, SimulationClock clock) {
    const EthAddr sender = request.sender;
    return execute(state, std::move(request), clock, sender, nullptr);
}

std::size_t pay_fees(AddressBook& address_book, const EthAddr& sender, std::span<const Fee> fees) {
    std::size_t paid = 0;
    // The sender's wallet, looked up at the first fee owed (paying changes its holdings only).
    Wallet* wallet = nullptr;
    bool looked_up = false;
    for (const Fee& fee : fees) {
        if (fee.amount <= 0.0) continue;  // nothing owed (a NaN amount is not skipped here)
        // The amount's text is built only for a warning that is emitted.
        auto amount_text = [&fee] { return record::format_display_float(fee.amount); };
        if (!looked_up) {
            wallet = address_book.get_wallet(sender);
            looked_up = true;
        }
        if (!wallet) {
            if (log::enabled(log::Level::Warn, kSimulatorTarget)) {
                log::warn(kSimulatorTarget, "Fee of {} {} not paid: no wallet at {}", amount_text(), fee.token.view(),
                          sender.checksummed());
            }
            continue;
        }
        const auto decimals = wallet->has_token(fee.token);
        if (!decimals) {
            if (log::enabled(log::Level::Warn, kSimulatorTarget)) {
                log::warn(kSimulatorTarget, "Fee of {} {} not paid by actor {}: the wallet has no metadata for {}",
                          amount_text(), fee.token.view(), wallet->actor_name.view(), fee.token.view());
            }
            continue;
        }
        auto withdrawn = wallet->transfer_from(fee.token, fee_in_raw_units(fee.amount, *decimals), std::string("fee"));
        if (!withdrawn) {
            if (log::enabled(log::Level::Warn, kSimulatorTarget)) {
                log::warn(kSimulatorTarget, "Fee of {} {} not paid by actor {}: {}", amount_text(), fee.token.view(),
                          wallet->actor_name.view(), withdrawn.error().message());
            }
            continue;
        }
        ++paid;
    }
    return paid;
}

}  // namespace kelvara::sim
