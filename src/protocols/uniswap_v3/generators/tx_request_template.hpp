// TxRequestTemplate: the part of a transaction request a generator fixes in advance (protocol,
// order, source, sender), filled with one raw pool call per request.
#pragma once

#include <optional>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator_types/eth_address.hpp"
#include "support/shared_text.hpp"

namespace kelvara::univ3 {

struct TxRequestTemplate {
    types::IdentifierOrAddr protocol;
    std::optional<double> order;      // absent: 0.0
    SharedText source;                // who creates the requests
    std::optional<EthAddr> sender;    // absent: address_from_text(source)
};

// A template with that protocol and source, no order and no sender.
TxRequestTemplate tx_request_template_new(types::IdentifierOrAddr protocol, SharedText source);

// The request: the template's protocol and source (shared), its sender or the address derived
// from the source text, its order or 0.0, and the action boxed as a raw-action payload. The
// request carries no system origin: only the engine sets it, from the generator's claim.
sim::TxRequest tx_request_from_template(const TxRequestTemplate& tmpl, RawUniswapV3Action action);

}  // namespace kelvara::univ3
