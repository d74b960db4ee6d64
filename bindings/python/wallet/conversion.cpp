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

// A stored metadata object read back: `pickle.loads` of its bytes, a TokenMetadata (checked as the
// wallet's constructor checked the one stored), or PyWalletError naming the token.
nb::object read_metadata_object(std::string_view symbol, nb::handle loads, nb::handle data) {
    PyObject* object = parked_at_exit([&] { return PyObject_CallOneArg(loads.ptr(), data.ptr()); });
    if (!object) {
        const std::string raised = raised_text();
        throw_wallet_binding(WalletBindingError::Kind::Serialization,
                             fmt::format("metadata object of {} cannot be unpickled: {}", symbol, raised));
    }
    nb::object read = nb::steal(object);
    if (!nb::isinstance<PyTokenMetadataObject>(read)) {
        throw_wallet_binding(WalletBindingError::Kind::Serialization,
                             fmt::format("metadata object of {} cannot be unpickled: '{}' object is no TokenMetadata",
                                         symbol, type_name_text(read)));
    }
    return read;
}

// Whether the stored parts of a wallet of a subclass, read back, are (class, dict, slots) with a
// Wallet class.
bool is_wallet_parts(nb::handle parts) {
    nb::handle wallet_type = nb::type<PyWallet>();
    return PyTuple_Check(parts.ptr()) && PyTuple_GET_SIZE(parts.ptr()) == 3 &&
           PyType_Check(PyTuple_GET_ITEM(parts.ptr(), 0)) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(parts.ptr(), 0)),
                            reinterpret_cast<PyTypeObject*>(wallet_type.ptr()));
}

// The wallet of a subclass read back from its stored `parts`, holding `record`: made as unpickling
// makes an object (without running the class's __init__), then given its attributes. An error of the
// class's own code passes as it is.
nb::object wallet_of_parts(nb::handle parts, PyWallet record) {
    const KeptState kept = split_kept_state(nb::make_tuple(nb::none(), nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 1)),
                                                           nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 2))));
    nb::handle cls = PyTuple_GET_ITEM(parts.ptr(), 0);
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

[[noreturn]] void throw_unreadable_wallet(nb::handle py_wallet, std::string_view reason) {
    throw_wallet_binding(WalletBindingError::Kind::Serialization,
                         fmt::format("wallet of class {} cannot be unpickled: {}", qualified_type_name_text(py_wallet),
                                     reason));
}

// The stored class and attributes (`shell`) of the wallet of a subclass `py_wallet` read back now, as
// wallet_to_python will read them, with `record` in place of the record read from the shared state:
// what does not read back is never stored. PyWalletError "wallet of class {} cannot be unpickled: {}"
// otherwise, whatever failed (the class's own code included).
void check_parts_read_back(nb::handle py_wallet, nb::handle shell, PyWallet record) {
    nb::object loads = pickle_loads();
    PyObject* loaded = parked_at_exit([&] { return PyObject_CallOneArg(loads.ptr(), shell.ptr()); });
    if (!loaded) throw_unreadable_wallet(py_wallet, raised_text());
    nb::object parts = nb::steal(loaded);
    if (!is_wallet_parts(parts)) throw_unreadable_wallet(py_wallet, "its class reads back as no Wallet class");
    try {
        static_cast<void>(wallet_of_parts(parts, std::move(record)));
    } catch (nb::python_error& e) {
        keep_interrupt(e.value().ptr());
        throw_unreadable_wallet(py_wallet, py_exception_text(e.value().ptr()));
    }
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
    {
        // Its metadata objects were read back as they were stored (into_engine_wallet).
        PyWallet read;
        read.internal = wallet;
        read.py_metadata_objects = record.py_metadata_objects;
        check_parts_read_back(py_wallet, bytes, std::move(read));
    }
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
    if (!is_wallet_parts(parts)) {
        throw_wallet_binding(WalletBindingError::Kind::Serialization, "the stored wallet class is no Wallet class");
    }
    return wallet_of_parts(parts, std::move(record));
}

sim::Wallet PyWallet::into_engine_wallet() const {
    if (!internal) throw_uninitialized_wallet();
    sim::Wallet wallet = *internal;
    wallet.user_metadata_store.clear();
    if (py_metadata_objects.empty()) return wallet;
    nb::object dumps = object_dumps();
    nb::object loads;
    auto* plain = reinterpret_cast<PyTypeObject*>(nb::type<PyTokenMetadataObject>().ptr());
    for (const auto& [symbol, object] : py_metadata_objects) {
        PyObject* raw = parked_at_exit([&] { return PyObject_CallOneArg(dumps.ptr(), object.ptr()); });
        if (!raw) {
            const std::string raised = raised_text();
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("metadata object of {} cannot be pickled: {}", symbol, raised));
        }
        nb::bytes bytes = nb::steal<nb::bytes>(raw);
        // What is stored always reads back: an object of a subclass (its own pickling, its own
        // attributes) is read back now, as from_engine_wallet will read it. One of the module's own
        // class reads back by the module's own code.
        if (Py_TYPE(object.ptr()) != plain) {
            if (!loads.is_valid()) loads = pickle_loads();
            static_cast<void>(read_metadata_object(symbol, loads, bytes));
        }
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
        out.py_metadata_objects.emplace_back(symbol.str(), read_metadata_object(symbol.view(), loads, data));
    }
    out.internal = std::move(wallet);
    return out;
}

}  // namespace kelvara::py
