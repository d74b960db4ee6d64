/*
 * Boxes a decoded Uniswap V3 action into the engine's payload type, and registers once a factory
 * for each of the two payload kinds that rebuilds the box from its recorded value.
 */
#include "protocols/uniswap_v3/pool/payloads.hpp"

#include "record/decode.hpp"
#include "simulator/engine/registries.hpp"

namespace kelvara::univ3 {

std::unique_ptr<sim::TxRequestPayload> boxed_payload(UserOrRaw action) {
    if (auto* raw = std::get_if<RawUniswapV3Action>(&action)) return std::make_unique<RawActionPayload>(std::move(*raw));
    return std::make_unique<UserActionPayload>(std::get<PyUniswapV3Action>(std::move(action)));
}

void register_univ3_payloads() {
    // A function-local static runs the registration lambda on the first call only; later calls
    // find it already initialised.
    static const bool done = [] {
        sim::payload_registry().add(std::string(kRawActionPayloadName), [](const record::Value& node) {
            return std::unique_ptr<sim::TxRequestPayload>(
                std::make_unique<RawActionPayload>(record::decode<RawUniswapV3Action>(node)));
        });
        sim::payload_registry().add(std::string(kUserActionPayloadName), [](const record::Value& node) {
            return std::unique_ptr<sim::TxRequestPayload>(
                std::make_unique<UserActionPayload>(record::decode<PyUniswapV3Action>(node)));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::univ3
