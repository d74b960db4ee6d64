// The engine's payload boxes of the Uniswap V3 actions: a raw pool call (`RawUniswapV3Action`) and
// a user-level action (`PyUniswapV3Action`), each registered under its action kind's name in the
// registry "TxRequestPayload". Their content is the action's written form (raw_action.hpp,
// user_action.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/actions/recognition.hpp"
#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "simulator/engine/tx_request.hpp"

namespace kelvara::univ3 {

class RawActionPayload final : public sim::TxRequestPayload {
public:
    explicit RawActionPayload(RawUniswapV3Action action) : action(std::move(action)) {}
    RawUniswapV3Action action;

    std::string debug_text() const override { return action.debug_text(); }
    std::unique_ptr<sim::TxRequestPayload> clone_box() const override {
        return std::make_unique<RawActionPayload>(*this);
    }
    record::Value to_value() const override { return univ3::to_value(action); }
    std::string_view registered_name() const override { return kRawActionPayloadName; }
};

class UserActionPayload final : public sim::TxRequestPayload {
public:
    explicit UserActionPayload(PyUniswapV3Action action) : action(std::move(action)) {}
    PyUniswapV3Action action;

    std::string debug_text() const override { return action.debug_text(); }
    std::unique_ptr<sim::TxRequestPayload> clone_box() const override {
        return std::make_unique<UserActionPayload>(*this);
    }
    record::Value to_value() const override { return univ3::to_value(action); }
    std::string_view registered_name() const override { return kUserActionPayloadName; }
};

// The action in its payload box.
std::unique_ptr<sim::TxRequestPayload> boxed_payload(UserOrRaw action);

// Registers both kinds. Further calls do nothing.
void register_univ3_payloads();

}  // namespace kelvara::univ3
