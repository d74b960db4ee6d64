/*
 * Computes the two fee models' charges and reads and writes their written forms, then registers a
 * reader for each. Every floating setting goes out through model_number_to_value and comes back
 * through model_number_from_value, so NaN and infinities survive a round trip. GasFeeModel holds a
 * GasPriceModel, written as a tagged variant inside its own record, and asks it for the gwei price
 * when computing its fee. register_fee_models binds each model's registered name to a factory that
 * reads the model from its fields and hands it back as an owned FeeModel.
 */
#include "simulator/engine/fee_models.hpp"

#include <cmath>
#include <limits>

#include "record/decode.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::sim {

using record::ReadError;
using record::RecordReader;
using record::Unexpected;
using record::Value;

// JSON has no number for NaN or an infinity, so these are written as the exact texts that
// model_number_from_value turns back into the same doubles.
Value model_number_to_value(double x) {
    if (std::isnan(x)) return Value::string("NaN");
    if (std::isinf(x)) return Value::string(x < 0 ? "-inf" : "inf");
    return Value::floating(x);
}

// A string node must be exactly "NaN", "inf" or "-inf"; any other string throws, located at the
// node, so the string "1.5" is refused while the number 1.5 is read by read_f64.
double model_number_from_value(const Value& node) {
    if (node.is_string()) {
        const std::string& text = node.as_string();
        if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        throw std::move(ReadError::invalid_value(Unexpected::string(text), "a number, \"NaN\", \"inf\" or \"-inf\"")
                            .at(node));
    }
    return record::read_f64(node);
}

// ---- gas price -------------------------------------------------------------------------------------

double GasPriceModel::gwei() const {
    // A Constant price is used as it is; otherwise the variant holds Eip1559 and the price is base
    // fee plus tip, e.g. 30 + 2 = 32 gwei.
    if (const auto* c = std::get_if<Constant>(&kind)) return c->gwei;
    const auto& e = std::get<Eip1559>(kind);
    return e.base_fee_gwei + e.priority_tip_gwei;
}

Value GasPriceModel::to_value() const {
    Value content = Value::map();
    if (const auto* c = std::get_if<Constant>(&kind)) {
        content.insert("gwei", model_number_to_value(c->gwei));
        return write_tagged("Constant", std::move(content));
    }
    const auto& e = std::get<Eip1559>(kind);
    content.insert("base_fee_gwei", model_number_to_value(e.base_fee_gwei));
    content.insert("priority_tip_gwei", model_number_to_value(e.priority_tip_gwei));
    return write_tagged("Eip1559", std::move(content));
}

GasPriceModel GasPriceModel::from_value(const Value& node) {
    using Presence = RecordReader::Presence;
    // The names are listed as Constant then Eip1559, so index 0 means Constant and any other
    // accepted index means Eip1559.
    const record::Variant v = record::read_variant(node, "enum GasPriceModel", {"Constant", "Eip1559"});
    if (v.index == 0) {
        Constant c;
        v.record("struct variant GasPriceModel::Constant")
            .field("gwei", [&](const Value& x) { c.gwei = model_number_from_value(x); }, Presence::Required)
            .read();
        return {c};
    }
    Eip1559 e;
    v.record("struct variant GasPriceModel::Eip1559")
        .field("base_fee_gwei", [&](const Value& x) { e.base_fee_gwei = model_number_from_value(x); },
               Presence::Required)
        .field("priority_tip_gwei", [&](const Value& x) { e.priority_tip_gwei = model_number_from_value(x); },
               Presence::Required)
        .read();
    return {e};
}

// ---- gas fee ---------------------------------------------------------------------------------------

double GasFeeModel::amount() const {
    // Example: 32 gwei × 21000 units = 672000 gwei, × 1e-9 = 0.000672 ETH; with fee token "USDC"
    // and eth_usd_price 3000 the fee is 2.016. The token test is exact, so "eth" or "Weth" is
    // priced in USD.
    const double eth = (gas_price.gwei() * static_cast<double>(gas_units)) * 1e-9;
    const std::string_view token = fee_token.view();
    if (token == "ETH" || token == "WETH") return eth;
    return eth * eth_usd_price;
}

// Request and state are ignored: each request of the protocol owes the same single fee.
std::vector<Fee> GasFeeModel::fees(const TxRequest&, const SharedState&) const { return {Fee{fee_token, amount()}}; }

Value GasFeeModel::to_value() const {
    Value out = Value::map();
    out.insert("gas_price", gas_price.to_value());
    out.insert("fee_token", types::to_value(fee_token));
    out.insert("gas_units", Value::integer(gas_units));
    out.insert("eth_usd_price", model_number_to_value(eth_usd_price));
    return out;
}

GasFeeModel GasFeeModel::from_value(const Value& node) {
    using Presence = RecordReader::Presence;
    std::optional<GasPriceModel> price;
    std::optional<types::TokenSymbol> token;
    std::uint64_t gas_units = 0;
    double eth_usd_price = 0.0;
    // Every field is read with a required presence, so a node missing gas_price or fee_token makes
    // read() throw before the optionals are dereferenced below.
    RecordReader(node, "struct GasFeeModel")
        .field("gas_price", [&](const Value& v) { price = GasPriceModel::from_value(v); }, Presence::Required)
        .field("fee_token", [&](const Value& v) { token = record::decode<types::TokenSymbol>(v); }, Presence::Required)
        .required("gas_units", gas_units)
        .field("eth_usd_price", [&](const Value& v) { eth_usd_price = model_number_from_value(v); }, Presence::Required)
        .read();
    return GasFeeModel(*price, std::move(*token), gas_units, eth_usd_price);
}

// ---- constant fee ----------------------------------------------------------------------------------

std::vector<Fee> ConstantFeeModel::fees(const TxRequest&, const SharedState&) const { return {Fee{fee_token, amount}}; }

Value ConstantFeeModel::to_value() const {
    Value out = Value::map();
    out.insert("fee_token", types::to_value(fee_token));
    out.insert("amount", model_number_to_value(amount));
    return out;
}

ConstantFeeModel ConstantFeeModel::from_value(const Value& node) {
    using Presence = RecordReader::Presence;
    std::optional<types::TokenSymbol> token;
    double amount = 0.0;
    RecordReader(node, "struct ConstantFeeModel")
        .field("fee_token", [&](const Value& v) { token = record::decode<types::TokenSymbol>(v); }, Presence::Required)
        .field("amount", [&](const Value& v) { amount = model_number_from_value(v); }, Presence::Required)
        .read();
    return ConstantFeeModel(std::move(*token), amount);
}

// The names registered are the models' kRegisteredName constants, the same ones registered_name()
// returns, so a written model's name leads back to its own from_value.
void register_fee_models() {
    fee_model_registry().add(std::string(GasFeeModel::kRegisteredName), [](const Value& node) {
        return std::unique_ptr<FeeModel>(std::make_unique<GasFeeModel>(GasFeeModel::from_value(node)));
    });
    fee_model_registry().add(std::string(ConstantFeeModel::kRegisteredName), [](const Value& node) {
        return std::unique_ptr<FeeModel>(std::make_unique<ConstantFeeModel>(ConstantFeeModel::from_value(node)));
    });
}

}  // namespace kelvara::sim
