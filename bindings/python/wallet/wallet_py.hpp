// The Python classes of wallets and their parts: the records behind them and their registration.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/python/class_support.hpp"
#include "bindings/python/error.hpp"
#include "simulator/wallet/lp_token.hpp"
#include "simulator/wallet/wallet.hpp"
#include "simulator/wallet/wallet_parts.hpp"

namespace kelvara::py {

struct PyLPTokenUniv3 {
    sim::LPTokenUniv3 value;
    UseFlag use;
};

struct PyTokenMetadataObject {
    sim::PyTokenMetadata value;
    UseFlag use;
};

struct PyStateERC721 {
    std::string token_id;
    std::string pool_name;
    UseFlag use;
};

// The record behind a Python `Wallet`.
struct PyWallet {
    std::optional<sim::Wallet> internal;  // none: made without arguments, not restored yet
    std::vector<std::pair<std::string, nb::object>> py_metadata_objects;
    UseFlag use;

    // The engine wallet for the Python metadata objects stored as `pickle.dumps` bytes in its
    // `user_metadata_store`; fails with UninitializedWallet, or (as PyWalletError) with an object
    // that cannot be pickled or whose bytes do not read back as from_engine_wallet reads them (an
    // object of a subclass of TokenMetadata is read back; one of TokenMetadata itself reads back by
    // the module's own code). Needs the GIL.
    sim::Wallet into_engine_wallet() const;
    // A record from an engine wallet, its stored metadata objects read with `pickle.loads`; bytes
    // that do not load fail with PyWalletError. Needs the GIL.
    static PyWallet from_engine_wallet(sim::Wallet wallet);
};

// "PyWallet { internal: Some(Wallet { … }), py_metadata_objects: {"ETH": Py(0x7f…)} }": the record in
// trace output, its Python objects shown by their address only (no Python code runs).
std::string trace_debug(const PyWallet& wallet);

// The engine wallet of the Python `Wallet` (or subclass) object `py_wallet`, as stored by the
// shared state: PyWallet::into_engine_wallet, and for an instance of a Python subclass its class and
// attributes too (pickled, and read back as wallet_to_python reads them; PyWalletError when they
// cannot be). What it gives always reads back. Needs the GIL.
sim::Wallet engine_wallet_of(nb::handle py_wallet);
// A new Python object of an engine wallet read from the shared state: a `Wallet`, or an instance of
// the subclass the wallet was stored from, with its attributes. PyWalletError when stored bytes do
// not load. Needs the GIL.
nb::object wallet_to_python(sim::Wallet wallet);

struct PyWalletState {
    sim::WalletSnapshot contents;
};

struct PyHoldingsMap {
    nb::object wallet;  // the Python Wallet viewed
    std::thread::id owner = std::this_thread::get_id();
    UseFlag use;

    explicit PyHoldingsMap(nb::object w) : wallet(std::move(w)) {}
    PyHoldingsMap(PyHoldingsMap&&) = default;
    PyHoldingsMap(const PyHoldingsMap&) = delete;
    PyHoldingsMap& operator=(const PyHoldingsMap&) = delete;
    ~PyHoldingsMap();
};

struct PyHoldingsMapIterator {
    std::vector<std::string> symbols;
    std::size_t position = 0;
    UseFlag use;
};

// Registration, in the order of the module's __all__ for the classes it lists.
void register_protocol_state(nb::module_& m);  // LPTokenUniv3, StateERC721, TokenMetadata
void register_wallet(nb::module_& m);          // Wallet, WalletState
void register_holdings_map(nb::module_& m);    // HoldingsMap, HoldingsMapIterator (not added to `m`)

// Raises the wallet-binding errors as kelvara.PyWalletError, the u128 conversion as
// kelvara.DecimalConversionError.
[[noreturn]] void throw_wallet_binding(WalletBindingError::Kind kind, std::string text);
[[noreturn]] void throw_uninitialized_wallet();
[[noreturn]] void throw_wallet_error(const sim::WalletError& error);
[[noreturn]] void throw_token_symbol(std::string_view text);
[[noreturn]] void throw_u128(const decimal::U128ConversionError& error);
types::TokenSymbol to_token_symbol(const std::string& text);
// The balance rule: a holding as a Python int.
nb::object balance_to_pyint(const sim::UnscaledAmount& amount);

}  // namespace kelvara::py
