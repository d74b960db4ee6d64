// The wallet-binding errors raised as Python exceptions, and the conversions between Python wallets
// and engine wallets.
#include <fmt/format.h>

#include "error.hpp"
#include "error_py.hpp"
#include "wallet_py.hpp"

namespace kelvara::py {

void throw_wallet_binding(WalletBindingError::Kind kind, std::string text) {
    throw BindingsError::wallet(WalletBindingError{kind, std::move(text), {}}.message());
}

// ---- errors ----------------------------------------------------------------------------------------

void throw_uninitialized_wallet() { throw_wallet_binding(WalletBindingError::Kind::UninitializedWallet, {}); }
void throw_wallet_error(const sim::WalletError& error) {
    throw_wallet_binding(WalletBindingError::Kind::Wallet, error.message());
}
void throw_token_symbol(std::string_view text) {
    throw_wallet_binding(WalletBindingError::Kind::TokenSymbolConversion, std::string(text));
}
void throw_u128(const decimal::U128ConversionError& error) {
    throw BindingsError::conversion_u128(error.message());
}

types::TokenSymbol to_token_symbol(const std::string& text) {
    auto symbol = types::TokenSymbol::create(text);
    if (!symbol) throw_token_symbol(text);
    return *std::move(symbol);
}

nb::object balance_to_pyint(const sim::UnscaledAmount& amount) {
    auto whole = amount.to_u128();
    if (!whole) throw_u128(whole.error());
    return u128_to_pyint(*whole);
}

// ---- conversions to and from the engine wallet ------------------------------------------------------

sim::Wallet PyWallet::into_engine_wallet() const {
    if (!internal) throw_uninitialized_wallet();
    sim::Wallet wallet = *internal;
    wallet.user_metadata_store.clear();
    nb::object dumps = nb::module_::import_("pickle").attr("dumps");
    for (const auto& [symbol, object] : py_metadata_objects) {
        PyObject* raw = PyObject_CallOneArg(dumps.ptr(), object.ptr());
        if (!raw) {
            nb::python_error e;
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be pickled: {}", symbol,
                                             py_exception_text(e.value().ptr())));
        }
        nb::bytes bytes = nb::steal<nb::bytes>(raw);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
        wallet.user_metadata_store.insert_or_assign(
            SharedText(symbol), revertible::RevertibleVec<std::uint8_t>(data, data + bytes.size()));
    }
    return wallet;
}

PyWallet PyWallet::from_engine_wallet(sim::Wallet wallet) {
    PyWallet out;
    nb::object loads = nb::module_::import_("pickle").attr("loads");
    for (const auto& [symbol, bytes] : wallet.user_metadata_store) {
        std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
        nb::bytes data(reinterpret_cast<const char*>(raw.data()), raw.size());
        PyObject* object = PyObject_CallOneArg(loads.ptr(), data.ptr());
        if (!object) {
            nb::python_error e;
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be unpickled: {}", symbol.view(),
                                             py_exception_text(e.value().ptr())));
        }
        out.py_metadata_objects.emplace_back(symbol.str(), nb::steal(object));
    }
    out.internal = std::move(wallet);
    return out;
}

}  // namespace kelvara::py
