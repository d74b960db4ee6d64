// Wallet and WalletState: an actor's wallet as Python sees it, its pickled form and its snapshots.
#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/utf8_text.hpp"
#include "bindings/python/wallet/wallet_py.hpp"

namespace kelvara::py {

namespace {

// The class doc: a text-signature head with an empty body.
constexpr const char* kWalletDoc = "Wallet(*args, **kwargs)\n--\n\n";
constexpr const char* kIsEmptyDoc =
    "Check if the holdings is empty\nthis method could be counterintuitive we add it for backward compatibility "
    "with python";
// Shown as __setstate__'s doc and also passed to finish_class.
constexpr const char* kSetStateDoc =
    "Replace the wallet by the one saved in `state` (the bytes of `__getstate__`).\n\n"
    "The Python metadata objects of a wallet (and, for a wallet of a Python subclass, its class and\n"
    "attributes) are stored as `pickle.dumps` bytes while the wallet is in a simulation and rebuilt with\n"
    "`pickle.loads` when it is read back, which runs code: take pickled wallets and simulation snapshots\n"
    "only from trusted sources.";
// The constructor's fields, in their positional order.
constexpr const char* kWalletFields[] = {"holdings", "tokens_metadata", "erc721_tokens", "actor_name"};
// Raised for any argument shape other than no arguments, four positional arguments, or keywords
// only.
constexpr const char* kShapeMessage =
    "Wallet requires either 0 arguments or the following keyword arguments: holdings, tokens_metadata, "
    "erc721_tokens, and actor_name";

// Each method that needs the engine wallet goes through here and raises the uninitialised-wallet
// error if there is none. drop_token, mint_erc721 and restore_from_state test `internal`
// themselves and do nothing instead.
sim::Wallet& engine(PyWallet& self) {
    if (!self.internal) throw_uninitialized_wallet();
    return *self.internal;
}

// None becomes an empty ActionName; any other value must convert to text.
sim::ActionName to_action(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return to_text(value);
}

// ---- constructor arguments ------------------------------------------------------------------------

std::vector<std::pair<std::string, sim::UnscaledAmount>> to_holdings(nb::handle value) {
    // Only a dict is accepted. Entries are read in the dict's order, and each amount goes through
    // to_amount.
    if (!PyDict_Check(value.ptr())) raise_wrong_type(value, "dict");
    std::vector<std::pair<std::string, sim::UnscaledAmount>> out;
    for (auto [key, amount] : nb::borrow<nb::dict>(value)) {
        std::string text = to_text(key);
        out.emplace_back(std::move(text), sim::UnscaledAmount(to_amount(amount)));
    }
    return out;
}

// Copies the engine record out of each TokenMetadata while its use flag is shared.
std::vector<std::pair<std::string, sim::PyTokenMetadata>> to_metadata_records(nb::handle value) {
    if (!PyDict_Check(value.ptr())) raise_wrong_type(value, "dict");
    std::vector<std::pair<std::string, sim::PyTokenMetadata>> out;
    for (auto [key, item] : nb::borrow<nb::dict>(value)) {
        std::string text = to_text(key);
        auto& record = record_of<PyTokenMetadataObject>(item, "TokenMetadata");
        SharedUse use(record.use);
        out.emplace_back(std::move(text), record.value);
    }
    return out;
}

// Reads the same dict as to_metadata_records, but keeps the Python objects themselves. record_of
// only checks that each item is a TokenMetadata.
std::vector<std::pair<std::string, nb::object>> to_metadata_objects(nb::handle value) {
    if (!PyDict_Check(value.ptr())) raise_wrong_type(value, "dict");
    std::vector<std::pair<std::string, nb::object>> out;
    for (auto [key, item] : nb::borrow<nb::dict>(value)) {
        std::string text = to_text(key);
        record_of<PyTokenMetadataObject>(item, "TokenMetadata");
        out.emplace_back(std::move(text), nb::borrow(item));
    }
    return out;
}

sim::LPTokenUniv3 to_lp_token(nb::handle item) {
    auto& record = record_of<PyLPTokenUniv3>(item, "LPTokenUniv3");
    SharedUse use(record.use);
    return record.value;
}

// Lists and tuples are accepted. A str is refused even though Python counts it as a sequence.
std::vector<sim::LPTokenUniv3> to_lp_tokens(nb::handle value) {
    // A text is a sequence of characters, not of tokens.
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_wrong_type(value, "Sequence");
    nb::object items = sequence_fast(value);
    if (!items.is_valid()) raise_current();
    std::vector<sim::LPTokenUniv3> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_lp_token(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

template <class F>
auto required_kwarg(const nb::kwargs& kwargs, const char* name, F&& convert) {
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup. The
    // error indicator tells the two apart, so a failed lookup is raised as it is and only a
    // missing key gives "Missing required argument".
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), text_to_py(name).ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_current();
        raise(PyExc_TypeError, fmt::format("Missing required argument: {}", name));
    }
    return convert(nb::handle(value));
}

// Wallet() with no arguments gives an empty record. Otherwise the form is either exactly four
// positional arguments or keywords only. With keywords, the four names are required and any other
// keyword is ignored; mixing positional and keyword arguments raises TypeError.
PyWallet make_wallet(const nb::args& args, const nb::kwargs& kwargs) {
    std::vector<std::pair<std::string, sim::UnscaledAmount>> holdings;
    std::vector<std::pair<std::string, sim::PyTokenMetadata>> metadata;
    std::vector<sim::LPTokenUniv3> tokens;
    std::string actor;
    std::vector<std::pair<std::string, nb::object>> objects;
    if (args.size() == 0 && kwargs.size() == 0) return PyWallet{};
    if (args.size() == 0) {
        // Keywords are converted in this order, so when several are bad, the error names holdings
        // first, then erc721_tokens, then tokens_metadata.
        holdings = required_kwarg(kwargs, "holdings", to_holdings);
        tokens = required_kwarg(kwargs, "erc721_tokens", to_lp_tokens);
        metadata = required_kwarg(kwargs, "tokens_metadata", to_metadata_records);
        actor = required_kwarg(kwargs, "actor_name", to_text);
        // tokens_metadata is read a second time to keep the original objects. get_py_metadata
        // returns them, and into_engine_wallet pickles them.
        objects = required_kwarg(kwargs, "tokens_metadata", to_metadata_objects);
    } else if (args.size() == 4 && kwargs.size() == 0) {
        holdings = to_holdings(args[0]);
        metadata = to_metadata_records(args[1]);
        tokens = to_lp_tokens(args[2]);
        actor = to_text(args[3]);
        objects = to_metadata_objects(args[1]);
    } else {
        raise(PyExc_TypeError, kShapeMessage);
    }
    // The engine checks the parts here. Each kind of parts error maps to the wallet-binding kind
    // of the same meaning.
    auto wallet = sim::wallet_from_parts(holdings, metadata, std::move(tokens), actor);
    if (!wallet) {
        using K = sim::WalletPartsError::Kind;
        const auto& e = wallet.error();
        // throw_wallet_binding always throws, so no case falls through.
        switch (e.kind) {
            case K::TokenSymbol: throw_wallet_binding(WalletBindingError::Kind::TokenSymbolConversion, e.text);
            case K::Identifier: throw_wallet_binding(WalletBindingError::Kind::IdentifierConversion, e.text);
            case K::Wallet: throw_wallet_binding(WalletBindingError::Kind::Wallet, e.text);
        }
    }
    PyWallet out;
    out.internal = *std::move(wallet);
    out.py_metadata_objects = std::move(objects);
    return out;
}

// The token is copied into a new LPTokenUniv3 object, so changing the returned object does not
// change the wallet.
nb::object lp_object(const sim::LPTokenUniv3& token) { return nb::cast(PyLPTokenUniv3{token, {}}); }

// Symbols whose metadata object is an instance of kelvara.state.<class_name>.
nb::list metadata_of_class(PyWallet& self, const char* class_name) {
    PyObject* found = pycode::module_attr("kelvara.state", class_name);
    if (!found) throw nb::python_error();
    nb::object cls = nb::steal(found);
    SharedUse use(self.use);
    nb::list out;
    for (const auto& [symbol, object] : self.py_metadata_objects) {
        const int is = pycode::is_instance(object.ptr(), cls.ptr());
        // An isinstance check that raises is cleared, and that symbol is skipped rather than
        // failing the whole call.
        if (is < 0) {
            PyErr_Clear();
            continue;
        }
        if (is) out.append(text_to_py(symbol));
    }
    return out;
}

// The Python metadata objects of a wallet, for the cyclic garbage collector: a metadata object may
// refer back to its wallet.
int wallet_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    // Only the metadata objects are visited; the engine wallet holds no Python references.
    for (const auto& [symbol, object] : nb::inst_ptr<PyWallet>(self)->py_metadata_objects) Py_VISIT(object.ptr());
    return 0;
}

int wallet_clear(PyObject* self) {
    if (nb::inst_ready(self)) {
        // Moved out first: dropping an object may run code that reaches this wallet.
        auto objects = std::move(nb::inst_ptr<PyWallet>(self)->py_metadata_objects);
        // A moved-from vector is valid but of unspecified content, so clear() leaves it certainly
        // empty before `objects` is dropped at the end of the block.
        nb::inst_ptr<PyWallet>(self)->py_metadata_objects.clear();
    }
    return 0;
}

// tp_clear pairs with tp_traverse so the collector can break a cycle through a metadata object.
PyType_Slot g_wallet_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(wallet_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(wallet_clear)},
                                {0, nullptr}};

}  // namespace

// ---- registration --------------------------------------------------------------------------------

void register_wallet(nb::module_& m) {
    // Not final: Python subclasses of Wallet are allowed.
    auto w = nb::class_<PyWallet>(m, "Wallet", kWalletDoc, nb::type_slots(g_wallet_slots));
    w.def("__init__", [](PyWallet* self, nb::args args, nb::kwargs kwargs) {
        new (self) PyWallet(make_wallet(args, kwargs));
    }, nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"));
    // As in the other methods, arguments are converted before the wallet's use flag is taken.
    w.def("get_balance_of", [](PyWallet& self, nb::handle token) {
        auto symbol = to_token_symbol(argument("token", [&] { return to_text(token); }));
        SharedUse use(self.use);
        return balance_to_pyint(engine(self).get_balance_of(symbol));
    }, nb::arg("token").none(),
          nb::sig("def get_balance_of(self, token: str) -> int"));
    w.def("get_balance_of_float", [](PyWallet& self, nb::handle token) {
        auto symbol = to_token_symbol(argument("token", [&] { return to_text(token); }));
        SharedUse use(self.use);
        return engine(self).get_balance_of_float(symbol);
    }, nb::arg("token").none(),
          nb::sig("def get_balance_of_float(self, token: str) -> float"));
    // The amount is taken as a scaled amount here. has_enough_balance and the transfers take
    // unscaled ones.
    w.def("get_float_representation", [](PyWallet& self, nb::handle amount, nb::handle identifier) {
        auto value = argument("amount", [&] { return to_amount(amount); });
        auto symbol = to_token_symbol(argument("identifier", [&] { return to_text(identifier); }));
        SharedUse use(self.use);
        return engine(self).get_float_representation(sim::ScaledAmount(value), symbol);
    }, nb::arg("amount").none(), nb::arg("identifier").none(),
          nb::sig("def get_float_representation(self, amount: int | str | float | decimal.Decimal, "
                  "identifier: str) -> float"));
    w.def("get_list_tokens", [](PyWallet& self) {
        SharedUse use(self.use);
        nb::list out;
        for (const auto& token : engine(self).list_tokens()) out.append(text_to_py(token.view()));
        return out;
    },
          nb::sig("def get_list_tokens(self) -> list[str]"));
    // On a wallet with no engine wallet this does nothing instead of raising.
    w.def("drop_token", [](PyWallet& self, nb::handle token) {
        auto symbol = to_token_symbol(argument("token", [&] { return to_text(token); }));
        ExclusiveUse use(self.use);
        if (self.internal) self.internal->drop_token(symbol);
    }, nb::arg("token").none(),
          nb::sig("def drop_token(self, token: str) -> None"));
    // Making the snapshot can fail with the U128 conversion error.
    w.def("get_state", [](PyWallet& self) {
        SharedUse use(self.use);
        auto snapshot = sim::snapshot_wallet(engine(self));
        if (!snapshot) throw_u128(snapshot.error());
        return PyWalletState{*std::move(snapshot)};
    },
          nb::sig("def get_state(self) -> WalletState"));
    // The snapshot is copied out of the WalletState before this wallet's flag is taken
    // exclusively. A wallet with no engine wallet returns silently. Only the holdings are
    // restored, and a symbol that cannot be read raises the token-symbol error.
    w.def("restore_from_state", [](PyWallet& self, nb::handle state) {
        sim::WalletSnapshot snapshot =
            argument("state", [&] { return record_of<PyWalletState>(state, "WalletState").contents; });
        ExclusiveUse use(self.use);
        if (!self.internal) return;
        auto restored = sim::restore_holdings(*self.internal, snapshot);
        if (!restored) throw_token_symbol(restored.error());
    }, nb::arg("state").none(),
          nb::sig("def restore_from_state(self, state: WalletState) -> None"));
    // Returns a bool and never raises for a short balance.
    w.def("has_enough_balance", [](PyWallet& self, nb::handle amount, nb::handle identifier, nb::handle action_name) {
        auto value = argument("amount", [&] { return to_amount(amount); });
        auto symbol = to_token_symbol(argument("identifier", [&] { return to_text(identifier); }));
        auto action = argument("action_name", [&] { return to_action(action_name); });
        SharedUse use(self.use);
        return engine(self).has_enough_balance(sim::UnscaledAmount(value), symbol, action);
    }, nb::arg("amount").none(), nb::arg("identifier").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def has_enough_balance(self, amount: int | str | float | decimal.Decimal, identifier: str, "
                  "action_name: str | None = None) -> bool"));
    // Any failure of the engine transfer raises the wallet error with the engine's message.
    // transfer_to below works the same way.
    w.def("transfer_from", [](PyWallet& self, nb::handle token, nb::handle amount, nb::handle action_name) {
        auto symbol = to_token_symbol(argument("token", [&] { return to_text(token); }));
        auto value = argument("amount", [&] { return to_amount(amount); });
        auto action = argument("action_name", [&] { return to_action(action_name); });
        ExclusiveUse use(self.use);
        auto r = engine(self).transfer_from(symbol, sim::UnscaledAmount(value), action);
        if (!r) throw_wallet_error(r.error());
    }, nb::arg("token").none(), nb::arg("amount").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def transfer_from(self, token: str, amount: int | str | float | decimal.Decimal, "
                  "action_name: str | None = None) -> None"));
    w.def("transfer_to", [](PyWallet& self, nb::handle token, nb::handle amount, nb::handle action_name) {
        auto symbol = to_token_symbol(argument("token", [&] { return to_text(token); }));
        auto value = argument("amount", [&] { return to_amount(amount); });
        auto action = argument("action_name", [&] { return to_action(action_name); });
        ExclusiveUse use(self.use);
        auto r = engine(self).transfer_to(symbol, sim::UnscaledAmount(value), action);
        if (!r) throw_wallet_error(r.error());
    }, nb::arg("token").none(), nb::arg("amount").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def transfer_to(self, token: str, amount: int | str | float | decimal.Decimal, "
                  "action_name: str | None = None) -> None"));
    // The returned token is a copy; see lp_object.
    w.def("get_erc721_token", [](PyWallet& self, nb::handle token_id, nb::handle action_name) {
        auto id = argument("token_id", [&] { return to_text(token_id); });
        auto action = argument("action_name", [&] { return to_action(action_name); });
        SharedUse use(self.use);
        auto token = engine(self).get_erc721_token(id, action);
        if (!token) throw_wallet_error(token.error());
        return lp_object(token->get());
    }, nb::arg("token_id").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def get_erc721_token(self, token_id: str, action_name: str | None = None) -> LPTokenUniv3"));
    w.def("get_erc721_tokens", [](PyWallet& self) {
        SharedUse use(self.use);
        nb::list out;
        for (const auto& token : engine(self).erc721_tokens) out.append(lp_object(token));
        return out;
    },
          nb::sig("def get_erc721_tokens(self) -> list[LPTokenUniv3]"));
    w.def("get_erc721_tokens_for_pool_name", [](PyWallet& self, nb::handle pool_name) {
        auto pool = argument("pool_name", [&] { return to_text(pool_name); });
        SharedUse use(self.use);
        nb::list out;
        for (const auto& token : engine(self).get_erc721_tokens_for_pool_name(pool)) out.append(lp_object(token.get()));
        return out;
    }, nb::arg("pool_name").none(),
          nb::sig("def get_erc721_tokens_for_pool_name(self, pool_name: str) -> list[LPTokenUniv3]"));
    // On a wallet with no engine wallet the token is dropped silently.
    w.def("mint_erc721", [](PyWallet& self, nb::handle token) {
        auto record = argument("token", [&] { return to_lp_token(token); });
        ExclusiveUse use(self.use);
        if (self.internal) self.internal->mint_erc721(std::move(record));
    }, nb::arg("token").none(),
          nb::sig("def mint_erc721(self, token: LPTokenUniv3) -> None"));
    // The engine's two tick bounds come back as a two-item list.
    w.def("get_token_id_tick_range", [](PyWallet& self, nb::handle token_id, nb::handle action_name) {
        auto id = argument("token_id", [&] { return to_text(token_id); });
        auto action = argument("action_name", [&] { return to_action(action_name); });
        SharedUse use(self.use);
        auto range = engine(self).get_token_id_tick_range(id, action);
        if (!range) throw_wallet_error(range.error());
        nb::list out;
        out.append((*range)[0]);
        out.append((*range)[1]);
        return out;
    }, nb::arg("token_id").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def get_token_id_tick_range(self, token_id: str, action_name: str | None = None) -> list[int]"));
    // Returns None when there is enough liquidity and raises the wallet error otherwise. The
    // amount is converted with to_bigint, not to_amount.
    w.def("has_enough_liquidity", [](PyWallet& self, nb::handle token, nb::handle amount, nb::handle action_name) {
        auto record = argument("token", [&] { return to_lp_token(token); });
        auto value = argument("amount", [&] { return to_bigint(amount); });
        auto action = argument("action_name", [&] { return to_action(action_name); });
        SharedUse use(self.use);
        auto r = engine(self).has_enough_liquidity(record, value, action);
        if (!r) throw_wallet_error(r.error());
    }, nb::arg("token").none(), nb::arg("amount").none(), nb::arg("action_name").none() = nb::none(),
          nb::sig("def has_enough_liquidity(self, token: LPTokenUniv3, amount: int, "
                  "action_name: str | None = None) -> None"));
    w.def("get_next_token_id", [](PyWallet& self, nb::handle token_id, nb::handle pool_name) {
        auto id = argument("token_id", [&] { return to_text(token_id); });
        auto pool = argument("pool_name", [&] { return to_text(pool_name); });
        ExclusiveUse use(self.use);
        auto next = engine(self).get_next_token_id(id, pool);
        if (!next) throw_wallet_error(next.error());
        return *next;
    }, nb::arg("token_id").none(), nb::arg("pool_name").none(),
          nb::sig("def get_next_token_id(self, token_id: str, pool_name: str) -> str"));
    // Looks only at the fungible holdings. A wallet that holds only ERC-721 tokens still reads as
    // empty.
    w.def("is_empty", [](PyWallet& self) {
        SharedUse use(self.use);
        return engine(self).holdings.empty();
    }, kIsEmptyDoc,
          nb::sig("def is_empty(self) -> bool"));
    // The bytes are the engine wallet's msgpack in map form. The objects in py_metadata_objects
    // are not written here, and __setstate__ leaves them unchanged.
    w.def("__getstate__", [](PyWallet& self) {
        SharedUse use(self.use);
        const auto raw = engine(self).to_msgpack(sim::RecordForm::Map);
        return nb::bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    },
          nb::sig("def __getstate__(self) -> bytes"));
    // The subclass is allowed here, as with __reduce_ex__. The state is either the bytes alone or
    // those bytes with the attributes kept by __reduce_ex__.
    w.def("__setstate__", [](nb::handle self, nb::handle state) {
        require_self(self, nb::type<PyWallet>(), false);
        // The bytes alone, or with the attributes of a subclass instance (`__reduce_ex__`).
        const KeptState kept = split_kept_state(state);
        nb::handle raw = kept.bytes;
        if (!PyBytes_Check(raw.ptr())) {
            throw_wallet_binding(WalletBindingError::Kind::Serialization,
                                 fmt::format("'{}' object cannot be converted to 'bytes'",
                                             type_name_text(raw)));
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.ptr())),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
        // A wallet made by unpickling without its constructor holds no record yet. It gets an
        // empty one before being filled.
        if (!nb::inst_ready(self)) {
            new (nb::inst_ptr<PyWallet>(self)) PyWallet();
            nb::inst_mark_ready(self);
        }
        PyWallet& record = *nb::inst_ptr<PyWallet>(self);
        {
            ExclusiveUse use(record.use);
            // Decoded before assignment, so a decode failure leaves the previous engine wallet in
            // place.
            auto wallet = sim::Wallet::from_msgpack(bytes);
            if (!wallet) throw_wallet_binding(WalletBindingError::Kind::Serialization, wallet.error().message());
            record.internal = *std::move(wallet);
        }
        // The attributes are restored after the exclusive flag is released.
        restore_attributes(self, kept.attributes);
    }, kSetStateDoc, nb::arg("state").none(),
          nb::sig("def __setstate__(self, state: bytes) -> None"));
    // The protocol is ignored. The reduce tuple keeps a subclass's attributes alongside the bytes.
    w.def("__reduce_ex__", [](nb::handle self, nb::handle) {
        require_self(self, nb::type<PyWallet>(), true);
        return reduce_keeping_attributes(self);
    },
          nb::arg("protocol").none(), nb::sig("def __reduce_ex__(self, protocol: object, /) -> tuple[object, ...]"));
    w.def("get_cerc20_tokens", [](PyWallet& self) { return metadata_of_class(self, "StateCERC20"); },
          nb::sig("def get_cerc20_tokens(self) -> list[str]"));
    w.def("get_scaled_tokens", [](PyWallet& self) { return metadata_of_class(self, "StateScaledBalanceToken"); },
          nb::sig("def get_scaled_tokens(self) -> list[str]"));
    // Linear search that returns the first stored object with that symbol, the same object and not
    // a copy, or None.
    w.def("get_py_metadata", [](PyWallet& self, nb::handle symbol) -> nb::object {
        auto key = argument("symbol", [&] { return to_text(symbol); });
        SharedUse use(self.use);
        for (const auto& [name, object] : self.py_metadata_objects) {
            if (name == key) return object;
        }
        return nb::none();
    }, nb::arg("symbol").none(),
          nb::sig("def get_py_metadata(self, symbol: str) -> object | None"));
    w.def("replace_erc721_token", [](PyWallet& self, nb::handle erc721_token) {
        auto record = argument("erc721_token", [&] { return to_lp_token(erc721_token); });
        ExclusiveUse use(self.use);
        engine(self).replace_erc721_token(std::move(record));
    }, nb::arg("erc721_token").none(),
          nb::sig("def replace_erc721_token(self, erc721_token: LPTokenUniv3) -> None"));
    // Each access builds a new HoldingsMap by calling the class with this wallet. The map is live
    // and keeps the wallet alive.
    w.def_prop_ro("holdings", [](nb::handle self) {
        require_self(self, nb::type<PyWallet>(), true);
        return nb::type<PyHoldingsMap>()(self);
    },
                  nb::for_getter(nb::sig("def holdings(self) -> HoldingsMap")));
    // Builds new TokenMetadata objects from the engine records. The stored Python objects,
    // subclass instances included, are not returned here; get_py_metadata returns those.
    w.def_prop_ro("tokens_metadata", [](PyWallet& self) {
        SharedUse use(self.use);
        nb::dict out;
        // In token order: the dict's order must not depend on the hashed map's history.
        for (const auto* entry : entries_in_key_order(engine(self).tokens_metadata,
                                                      [](const types::TokenSymbol& t) { return t.view(); })) {
            const auto& [symbol, metadata] = *entry;
            out[text_to_py(symbol.view())] =
                nb::cast(PyTokenMetadataObject{{metadata.name.str(), metadata.symbol.str(), metadata.decimals}, {}});
        }
        return out;
    }, nb::for_getter(nb::sig("def tokens_metadata(self) -> dict[str, TokenMetadata]")));
    w.def_prop_ro("actor_name", [](PyWallet& self) {
        SharedUse use(self.use);
        return engine(self).actor_name.str();
    });
    // A wallet with no engine wallet prints "PyWallet(actor_name=)".
    auto text = [](PyWallet& self) {
        SharedUse use(self.use);
        return fmt::format("PyWallet(actor_name={})", self.internal ? self.internal->actor_name.view() : "");
    };
    w.def("__repr__", text);
    w.def("__str__", text);
    // Registers the text signatures, and allows subclasses whose constructor fields are the four
    // in kWalletFields.
    finish_class(w, "kelvara", kWalletDoc,
                 {{"__init__", "($self, /, *args, **kwargs)"},
                  {"get_balance_of", "($self, token)"},
                  {"get_balance_of_float", "($self, token)"},
                  {"get_float_representation", "($self, amount, identifier)"},
                  {"get_list_tokens", "($self)"},
                  {"drop_token", "($self, token)"},
                  {"get_state", "($self)"},
                  {"restore_from_state", "($self, state)"},
                  {"has_enough_balance", "($self, amount, identifier, action_name=None)"},
                  {"transfer_from", "($self, token, amount, action_name=None)"},
                  {"transfer_to", "($self, token, amount, action_name=None)"},
                  {"get_erc721_token", "($self, token_id, action_name=None)"},
                  {"get_erc721_tokens", "($self)"},
                  {"get_erc721_tokens_for_pool_name", "($self, pool_name)"},
                  {"mint_erc721", "($self, token)"},
                  {"get_token_id_tick_range", "($self, token_id, action_name=None)"},
                  {"has_enough_liquidity", "($self, token, amount, action_name=None)"},
                  {"get_next_token_id", "($self, token_id, pool_name)"},
                  {"is_empty", "($self)", kIsEmptyDoc},
                  {"__getstate__", "($self)"},
                  {"__setstate__", "($self, state)", kSetStateDoc},
                  {"__reduce_ex__", "($self, protocol, /)"},
                  {"get_cerc20_tokens", "($self)"},
                  {"get_scaled_tokens", "($self)"},
                  {"get_py_metadata", "($self, symbol)"},
                  {"replace_erc721_token", "($self, erc721_token)"}},
                 subclassable<PyWallet>(kWalletFields));
    // Made without its constructor (as unpickling makes it), a wallet reads as the uninitialised
    // wallet until its state is set.
    read_unmade_as_empty(w, [](nb::handle self) {
        // Gives the wallet an empty record and marks it ready, so methods raise the
        // uninitialised-wallet error instead of reading unconstructed memory.
        new (nb::inst_ptr<PyWallet>(self)) PyWallet();
        nb::inst_mark_ready(self);
    });

    // Made only by get_state and read back by restore_from_state. It has no methods of its own and
    // may be subclassed.
    auto state = nb::class_<PyWalletState>(m, "WalletState");
    finish_class(state, "kelvara", "", {}, Subclassing::Allowed);
}

}  // namespace kelvara::py
