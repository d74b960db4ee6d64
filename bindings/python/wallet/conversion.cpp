// The wallet-binding errors raised as Python exceptions, and the conversions between Python wallets
// and engine wallets.
#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/utf8_text.hpp"
#include "bindings/python/wallet/wallet_py.hpp"
#include "record/read_error.hpp"
#include "support/debug_join.hpp"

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

namespace {

// While a wallet of a Python subclass is in the shared state, its class and attributes are kept as
// `pickle.dumps((class, dict, slots))` bytes in the user-metadata store under this key: the store's
// other keys are token symbols, and no token symbol holds a "/".
constexpr std::string_view kWalletShellKey = "/wallet";

// pickle.dumps, except that a Wallet or TokenMetadata subclass of __main__ is found again in a process
// that resumed a snapshot without defining it (kelvara._pickling).
nb::object object_dumps() {
    PyObject* dumps = pycode::module_attr("kelvara._pickling", "dumps_object");
    if (!dumps) throw nb::python_error();
    return nb::steal(dumps);
}

nb::object pickle_loads() {
    PyObject* loads = pycode::module_attr("pickle", "loads");
    if (!loads) throw nb::python_error();
    return nb::steal(loads);
}

// The text of the Python exception just raised ("{type}: {message}"), taken from the error
// indicator. A KeyboardInterrupt (or another exception that is no Exception) is kept, to be raised
// as it is in place of the wallet error this text goes into.
std::string raised_text() {
    nb::python_error e;
    keep_interrupt(e.value().ptr());
    return py_exception_text(e.value().ptr());
}

bool is_plain_wallet(nb::handle py_wallet) {
    return Py_TYPE(py_wallet.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyWallet>().ptr());
}

}  // namespace

sim::Wallet engine_wallet_of(nb::handle py_wallet) {
    PyWallet& record = record_of<PyWallet>(py_wallet, "Wallet");
    sim::Wallet wallet = [&] {
        SharedUse use(record.use);
        return record.into_engine_wallet();
    }();
    if (is_plain_wallet(py_wallet)) return wallet;
    const InstanceAttributes attributes = instance_attributes(py_wallet);
    nb::object shell = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(py_wallet.ptr()))),
                                      attributes.dict.is_valid() ? attributes.dict : nb::none(),
                                      attributes.slots.is_valid() ? attributes.slots : nb::none());
    nb::object dumps = object_dumps();
    PyObject* raw = parked_at_exit([&] { return PyObject_CallOneArg(dumps.ptr(), shell.ptr()); });
    if (!raw) {
        const std::string raised = raised_text();
        throw_wallet_binding(WalletBindingError::Kind::Serialization,
                             fmt::format("wallet of class {} cannot be pickled: {}",
                                         qualified_type_name_text(py_wallet), raised));
    }
    nb::bytes bytes = nb::steal<nb::bytes>(raw);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
    wallet.user_metadata_store.insert_or_assign(SharedText(kWalletShellKey),
                                                revertible::RevertibleVec<std::uint8_t>(data, data + bytes.size()));
    return wallet;
}

std::string trace_debug(const PyWallet& wallet) {
    std::string out = "PyWallet { internal: ";
    out += wallet.internal ? "Some(" + wallet.internal->debug() + ")" : std::string("None");
    out += ", py_metadata_objects: {";
    append_debug_join(out, wallet.py_metadata_objects,
                      [](const auto& entry) { return record::debug_quote(entry.first) + ": " + py_debug(entry.second); });
    out += "} }";
    return out;
}

nb::object wallet_to_python(sim::Wallet wallet) {
    std::optional<nb::bytes> shell;
    if (auto it = wallet.user_metadata_store.find(SharedText(kWalletShellKey)); it != wallet.user_metadata_store.end()) {
        std::vector<std::uint8_t> raw(it->second.begin(), it->second.end());
        shell = nb::bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
        wallet.user_metadata_store.erase(it);
    }
    PyWallet record = PyWallet::from_engine_wallet(std::move(wallet));
    if (!shell) return nb::cast(std::move(record));

    nb::object loads = pickle_loads();
    PyObject* loaded = parked_at_exit([&] { return PyObject_CallOneArg(loads.ptr(), shell->ptr()); });
    if (!loaded) {
        const std::string raised = raised_text();
        throw_wallet_binding(WalletBindingError::Kind::Serialization,
                             fmt::format("the class of the wallet cannot be unpickled: {}", raised));
    }
    nb::object parts = nb::steal(loaded);
    nb::handle wallet_type = nb::type<PyWallet>();
    if (!PyTuple_Check(parts.ptr()) || PyTuple_GET_SIZE(parts.ptr()) != 3 || !PyType_Check(PyTuple_GET_ITEM(parts.ptr(), 0)) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(parts.ptr(), 0)),
                          reinterpret_cast<PyTypeObject*>(wallet_type.ptr()))) {
        throw_wallet_binding(WalletBindingError::Kind::Serialization, "the stored wallet class is no Wallet class");
    }
    const KeptState kept = split_kept_state(nb::make_tuple(nb::none(), nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 1)),
                                                           nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 2))));
    nb::handle cls = PyTuple_GET_ITEM(parts.ptr(), 0);
    // Made as unpickling makes an object: without running the class's __init__.
    const nb::object make = nb::getattr(cls, "__new__");
    PyObject* made = pycode::call(make.ptr(), cls.ptr());
    if (!made) throw nb::python_error();
    nb::object out = nb::steal(made);
    if (!nb::isinstance<PyWallet>(out) || nb::inst_ready(out)) {
        throw_wallet_binding(WalletBindingError::Kind::Serialization,
                             fmt::format("{}.__new__ made no new wallet", qualified_type_name_text(out)));
    }
    new (nb::inst_ptr<PyWallet>(out)) PyWallet(std::move(record));
    nb::inst_mark_ready(out);
    restore_attributes(out, kept.attributes);
    return out;
}

sim::Wallet PyWallet::into_engine_wallet() const {
    if (!internal) throw_uninitialized_wallet();
    sim::Wallet wallet = *internal;
    wallet.user_metadata_store.clear();
    if (py_metadata_objects.empty()) return wallet;
    nb::object dumps = object_dumps();
    for (const auto& [symbol, object] : py_metadata_objects) {
        PyObject* raw = parked_at_exit([&] { return PyObject_CallOneArg(dumps.ptr(), object.ptr()); });
        if (!raw) {
            const std::string raised = raised_text();
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be pickled: {}", symbol, raised));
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
    nb::object loads;
    for (const auto& [symbol, bytes] : wallet.user_metadata_store) {
        if (symbol.view() == kWalletShellKey) continue;
        if (!loads.is_valid()) loads = pickle_loads();
        std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
        nb::bytes data(reinterpret_cast<const char*>(raw.data()), raw.size());
        PyObject* object = parked_at_exit([&] { return PyObject_CallOneArg(loads.ptr(), data.ptr()); });
        if (!object) {
            const std::string raised = raised_text();
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be unpickled: {}", symbol.view(), raised));
        }
        nb::object read = nb::steal(object);
        // Checked as the wallet's constructor checked the one it replaces.
        if (!nb::isinstance<PyTokenMetadataObject>(read)) {
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be unpickled: '{}' object is no TokenMetadata",
                                             symbol.view(), type_name_text(read)));
        }
        out.py_metadata_objects.emplace_back(symbol.str(), std::move(read));
    }
    out.internal = std::move(wallet);
    return out;
}

}  // namespace kelvara::py
