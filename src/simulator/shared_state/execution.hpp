// Transaction execution with undo, and the payment of a successful request's fees.
//
// execute_tx_request runs one request against the shared state as one all-or-nothing step: the
// protocol gets a SharedStateCtx whose address book and protocol states record every change into
// two journals (the state's own, whose buffers serve every transaction); success drops the records,
// failure undoes every record, newest first (the address-book journal, then the protocol-state
// journal).
//
// Events:
//   DEBUG simulator::simulator     "Execute: {request debug}"
//   ERROR simulator::shared_state  "Error during transaction: {error chain}"
// Errors:
//   "Transaction created by {source} requested protocol {protocol} that doesn't exist"
//   "Skipping transaction from {sender}@{protocol} (state divergence)" over the protocol's error
//   (the sender checksummed)
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "simulator/address_book/address_book.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

inline constexpr std::string_view kSimulatorTarget = "simulator::simulator";
inline constexpr std::string_view kSharedStateTarget = "simulator::shared_state";

// `sender` and `protocol_id` are the request's own, copied by the caller before the request is
// handed over; they serve the failure message. A protocol that throws instead of returning its
// failure (other than a broken invariant) is treated as failing with the exception's message;
// a broken invariant is passed on after the recorded changes have been undone.
std::expected<void, DynError> execute_tx_request(SharedState& state, TxRequest request, SimulationClock clock,
                                                 const EthAddr& sender, const types::IdentifierOrAddr& protocol_id);
// The same with the request's own sender and protocol id in the failure message: the simulator's
// form, which copies nothing that only a failure needs. The request is consumed (moved from once
// its protocol is found).
std::expected<void, DynError> execute_tx_request(SharedState& state, TxRequest&& request, SimulationClock clock);

// Pays the fees of a request that succeeded from the sender's wallet, in list order, under the
// action name "fee": a fee of 0 or less is owed nothing; otherwise the amount (token units) is
// converted to raw units with the token's decimals and withdrawn. A fee that cannot be paid (no
// wallet at the sender's address, no metadata for the token, or a withdrawal the wallet refuses:
// a shortfall, or a non-finite amount) is left unpaid and reported at WARN, target
// simulator::simulator, with the wallet's error. Never fails; returns the number of fees paid.
std::size_t pay_fees(AddressBook& address_book, const EthAddr& sender, std::span<const Fee> fees);

}  // namespace kelvara::sim
