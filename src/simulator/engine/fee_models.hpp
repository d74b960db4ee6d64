// The two fee models a protocol can be given: a gas-based fee and a constant fee. Each charges
// every request of its protocol the same single fee, whatever the request and the state.
//
// GasFeeModel: the gas price in gwei (a constant, or an EIP-1559 base fee plus priority tip) times
// the gas units, times 1e-9, is the fee in ETH; a fee token written exactly "ETH" or "WETH" is
// charged that, any other token that amount times eth_usd_price. No number has a range rule: zero,
// negative and non-finite values are kept and computed with (the engine withdraws only amounts
// above zero).
//
// Written forms (registry "FeeModel"):
//   {"GasFeeModel": {"gas_price": {"Constant": {"gwei": g}} | {"Eip1559": {"base_fee_gwei": b,
//                    "priority_tip_gwei": t}}, "fee_token": "USDC", "gas_units": n, "eth_usd_price": p}}
//   {"ConstantFeeModel": {"fee_token": "USDC", "amount": a}}
// A model number is a JSON number, or the text "NaN", "inf" or "-inf" for a non-finite one, so a
// read model computes exactly what the written one did.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::sim {

// A 64-bit float of a model's settings in its written form, and back (throws record::ReadError).
record::Value model_number_to_value(double x);
double model_number_from_value(const record::Value& node);

struct GasPriceModel {
    struct Constant {
        double gwei = 0.0;
        friend bool operator==(const Constant&, const Constant&) = default;
    };
    struct Eip1559 {
        double base_fee_gwei = 0.0;
        double priority_tip_gwei = 0.0;
        friend bool operator==(const Eip1559&, const Eip1559&) = default;
    };
    std::variant<Constant, Eip1559> kind = Constant{};

    static GasPriceModel constant(double gwei) { return {Constant{gwei}}; }
    static GasPriceModel eip1559(double base_fee_gwei, double priority_tip_gwei) {
        return {Eip1559{base_fee_gwei, priority_tip_gwei}};
    }
    // gwei, or base_fee_gwei + priority_tip_gwei.
    double gwei() const;

    record::Value to_value() const;
    // Throws record::ReadError ("enum GasPriceModel").
    static GasPriceModel from_value(const record::Value& node);
    friend bool operator==(const GasPriceModel&, const GasPriceModel&) = default;
};

class GasFeeModel final : public FeeModel {
public:
    static constexpr std::string_view kRegisteredName = "GasFeeModel";

    GasFeeModel(GasPriceModel gas_price, types::TokenSymbol fee_token, std::uint64_t gas_units, double eth_usd_price)
        : gas_price(gas_price), fee_token(std::move(fee_token)), gas_units(gas_units), eth_usd_price(eth_usd_price) {}

    GasPriceModel gas_price;
    types::TokenSymbol fee_token;
    std::uint64_t gas_units;
    double eth_usd_price;

    // The fee of one request: (gwei × gas_units) × 1e-9 ETH, times eth_usd_price unless the token
    // is "ETH" or "WETH".
    double amount() const;

    std::unique_ptr<FeeModel> clone_box() const override { return std::make_unique<GasFeeModel>(*this); }
    std::vector<Fee> fees(const TxRequest& request, const SharedState& state) const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct GasFeeModel").
    static GasFeeModel from_value(const record::Value& node);
};

class ConstantFeeModel final : public FeeModel {
public:
    static constexpr std::string_view kRegisteredName = "ConstantFeeModel";

    ConstantFeeModel(types::TokenSymbol fee_token, double amount) : fee_token(std::move(fee_token)), amount(amount) {}

    types::TokenSymbol fee_token;
    double amount;

    std::unique_ptr<FeeModel> clone_box() const override { return std::make_unique<ConstantFeeModel>(*this); }
    std::vector<Fee> fees(const TxRequest& request, const SharedState& state) const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct ConstantFeeModel").
    static ConstantFeeModel from_value(const record::Value& node);
};

// Registers "GasFeeModel" and "ConstantFeeModel" in the registry "FeeModel" (part of
// register_engine_components).
void register_fee_models();

}  // namespace kelvara::sim
