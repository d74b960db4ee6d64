/*
 * Builds request templates and turns a template plus one raw pool action into a TxRequest, filling
 * the template's absent sender and order only when each request is made.
 */
#include "protocols/uniswap_v3/generators/tx_request_template.hpp"

#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "simulator/address_book/address_book.hpp"

namespace kelvara::univ3 {

TxRequestTemplate tx_request_template_new(types::IdentifierOrAddr protocol, SharedText source) {
    return TxRequestTemplate{std::move(protocol), std::nullopt, std::move(source), std::nullopt};
}

sim::TxRequest tx_request_from_template(const TxRequestTemplate& tmpl, RawUniswapV3Action action) {
    // With no fixed sender, the address is derived from the source text on every call instead of
    // being stored in the template.
    const EthAddr sender = tmpl.sender ? *tmpl.sender : sim::address_from_text(tmpl.source.view());
    return sim::TxRequest(tmpl.protocol, tmpl.source, sender, tmpl.order.value_or(0.0),
                          std::make_unique<RawActionPayload>(std::move(action)));
}

}  // namespace kelvara::univ3
