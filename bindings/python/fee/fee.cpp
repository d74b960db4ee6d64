// FeeModel and GasPriceModel of kelvara.fee: static constructors only; the objects are opaque and
// are handed to SimulatorBuilder.set_fee_model, which stores a copy of the engine model.
#include "bindings/python/fee/fee_py.hpp"

#include <nanobind/stl/string.h>

#include "bindings/python/execution_cost/execution_cost_py.hpp"
#include "bindings/python/fee/model_support.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::py {

namespace {

using models::named;
using models::number;

constexpr const char* kModule = "kelvara.fee";

// The fee token: a str that is a valid token symbol (ValueError with the rule's message otherwise).
types::TokenSymbol fee_token_of(nb::handle value) {
    // A non-text value fails here as a TypeError naming 'fee_token'; a text that breaks the symbol
    // rule fails below as a ValueError.
    const std::string text = named("fee_token", [&] { return to_text(value); });
    auto symbol = types::TokenSymbol::create(text);
    if (!symbol) {
        std::string message = symbol.error().text();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        raise(PyExc_ValueError, message);
    }
    return *std::move(symbol);
}

}  // namespace

std::unique_ptr<sim::FeeModel> fee_model_from_py(nb::handle model) {
    // record_of raises TypeError for anything but a FeeModel; clone_box hands the builder its own
    // copy, so the Python object keeps its model.
    return record_of<PyFeeModel>(model, "FeeModel").inner->clone_box();
}

void register_fee_module(nb::module_& parent) {
    nb::module_ m = models::add_submodule(parent, "fee");

    auto fee = nb::class_<PyFeeModel>(m, "FeeModel", nb::is_final());
    // Every argument is taken as a handle that may be None, so each is converted by name and a
    // wrong one is reported as that argument. Arguments are converted in order, and the first
    // failure stops the call.
    fee.def_static("gas", [](nb::handle gas_units, nb::handle gas_price, nb::handle eth_usd_price, nb::handle fee_token) {
        const std::uint64_t units = named("gas_units", [&] { return to_u64(gas_units); });
        const sim::GasPriceModel price =
            models::instance<PyGasPriceModel>("gas_price", gas_price, "GasPriceModel").inner;
        const double eth_usd = number("eth_usd_price", eth_usd_price);
        types::TokenSymbol token = fee_token_of(fee_token);
        // GasFeeModel takes price, token, units and rate, an order different from the Python
        // arguments.
        return PyFeeModel{std::make_unique<sim::GasFeeModel>(price, std::move(token), units, eth_usd)};
    }, nb::arg("gas_units").none(), nb::arg("gas_price").none(), nb::arg("eth_usd_price").none(),
       nb::arg("fee_token").none() = nb::str("USDC"),
       nb::sig("def gas(gas_units: int, gas_price: GasPriceModel, eth_usd_price: float, fee_token: str = 'USDC') "
               "-> FeeModel"));
    fee.def_static("constant", [](nb::handle amount, nb::handle fee_token) {
        const double value = number("amount", amount);
        types::TokenSymbol token = fee_token_of(fee_token);
        return PyFeeModel{std::make_unique<sim::ConstantFeeModel>(std::move(token), value)};
    }, nb::arg("amount").none(), nb::arg("fee_token").none() = nb::str("USDC"),
       nb::sig("def constant(amount: float, fee_token: str = 'USDC') -> FeeModel"));
    // Text signatures are given for both static methods, with an empty class doc.
    models::finish_model_class(fee, kModule, "",
                               {{"gas", "(gas_units, gas_price, eth_usd_price, fee_token=\"USDC\")"},
                                {"constant", "(amount, fee_token=\"USDC\")"}});

    auto price = nb::class_<PyGasPriceModel>(m, "GasPriceModel", nb::is_final());
    price.def_static("constant", [](nb::handle gwei) {
        // number accepts an int as well as a float for gwei.
        return PyGasPriceModel{sim::GasPriceModel::constant(number("gwei", gwei))};
    }, nb::arg("gwei").none(), nb::sig("def constant(gwei: float) -> GasPriceModel"));
    price.def_static("eip1559", [](nb::handle base_fee_gwei, nb::handle priority_tip_gwei) {
        const double base = number("base_fee_gwei", base_fee_gwei);
        const double tip = number("priority_tip_gwei", priority_tip_gwei);
        return PyGasPriceModel{sim::GasPriceModel::eip1559(base, tip)};
    }, nb::arg("base_fee_gwei").none(), nb::arg("priority_tip_gwei").none(),
       nb::sig("def eip1559(base_fee_gwei: float, priority_tip_gwei: float) -> GasPriceModel"));
    models::finish_model_class(price, kModule, "",
                               {{"constant", "(gwei)"}, {"eip1559", "(base_fee_gwei, priority_tip_gwei)"}});

    // Both classes are made picklable and copyable through their written form.
    add_model_reduce(fee, "FeeModel");
    add_model_reduce(price, "GasPriceModel");
    // Each class is added to `__all__` of kelvara.fee and set as a module attribute only after all
    // its methods are defined.
    models::add_to_all(m, "FeeModel", fee);
    models::add_to_all(m, "GasPriceModel", price);
}

}  // namespace kelvara::py
