// HoldingsMap: the live read-only view of a wallet's holdings, and its iterator.
#include <fmt/format.h>

#include "bindings/python/error.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/utf8_text.hpp"
#include "bindings/python/wallet/wallet_py.hpp"
#include "record/read_error.hpp"

namespace kelvara::py {

namespace {

// Given both to the class and to finish_class. The "HoldingsMap(wallet)\n--\n\n" head follows
// CPython's docstring convention: it supplies the text signature, and only the text after it is
// shown as the doc.
constexpr const char* kMapDoc =
    "HoldingsMap(wallet)\n--\n\nReadonly struct reprensenting the Hashmap of the holding of the wallet";
// The path passed to the owner-thread checks, both in check_thread and in the destructor.
constexpr std::string_view kMapPath = "kelvara::wallet::holdings_map::HoldingsMap";

// Called first by each method of the view that touches the wallet, before the view's own use flag
// is taken. __delitem__ does not call it.
void check_thread(const PyHoldingsMap& view) { check_owner_thread(view.owner, kMapPath); }

// Runs `read` on the engine holdings of the viewed wallet, with the wallet's use flag shared.
template <class F>
auto with_holdings(PyHoldingsMap& view, F&& read) {
    // The view keeps only a handle to the Python wallet, and the record is looked up again on each
    // call. The view therefore reads the wallet's holdings as they are now, not as they were when
    // the view was made.
    auto& wallet = record_of<PyWallet>(view.wallet, "Wallet");
    SharedUse use(wallet.use);
    // A wallet whose record holds no engine wallet raises the uninitialised-wallet error here. One
    // made without its constructor is read this way until its state is set.
    if (!wallet.internal) throw_uninitialized_wallet();
    return read(wallet.internal->holdings);
}

// `found` tells a missing token apart from a present one, because both return through one
// nb::object. The key goes through to_token_symbol first, so a key that is no valid symbol raises
// the token-symbol error instead of counting as not found; get() raises it even when a default is
// given.
nb::object lookup(PyHoldingsMap& view, const std::string& key, bool* found) {
    return with_holdings(view, [&](const sim::Holdings& holdings) -> nb::object {
        auto symbol = to_token_symbol(key);
        auto it = holdings.find(symbol);
        *found = it != holdings.end();
        if (!*found) return nb::none();
        // Raises the U128 conversion error if the balance does not fit in 128 bits.
        return balance_to_pyint(it->second);
    });
}

// The holdings in token order: the hashed map iterates by its history (a run, or a snapshot read
// back), and Python sees one order.
auto in_token_order(const sim::Holdings& holdings) {
    // Returns pointers to the entries, sorted by the symbol's text.
    return entries_in_key_order(holdings, [](const types::TokenSymbol& t) { return t.view(); });
}

// Builds "HoldingsMap(Ok([(token, amount), ...]))" in token order, with each token quoted by
// debug_quote and each amount in decimal. If any amount does not fit in 128 bits, the whole text
// becomes the Err form and no exception is raised.
std::string map_text(PyHoldingsMap& view) {
    return with_holdings(view, [](const sim::Holdings& holdings) {
        std::string pairs;
        for (const auto* entry : in_token_order(holdings)) {
            const auto& [token, amount] = *entry;
            auto whole = amount.to_u128();
            // `{{` and `}}` are fmt's escapes for literal braces.
            if (!whole) return fmt::format("HoldingsMap(Err(ConversionU128 {{ error: {} }}))", whole.error().debug_name());
            if (!pairs.empty()) pairs += ", ";
            pairs += fmt::format("({}, {})", record::debug_quote(token.view()),
                                 wide_int::BigUint::from_u128(*whole).to_decimal());
        }
        return fmt::format("HoldingsMap(Ok([{}]))", pairs);
    });
}

// The viewed wallet, for the cyclic garbage collector (a wallet of a subclass may keep its view).
// The view is never cleared: the wallet's side breaks such a cycle.
int map_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type must visit their type.
    Py_VISIT(Py_TYPE(self));
    // Until the instance is marked ready, no PyHoldingsMap has been constructed in it, so its
    // wallet handle cannot be read.
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PyHoldingsMap>(self)->wallet.ptr());
    return 0;
}

// The slot table ends with the {0, nullptr} entry.
PyType_Slot g_map_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(map_traverse)}, {0, nullptr}};

}  // namespace

// When released_on_owner_thread returns false, the wallet handle is released without dropping its
// reference (nb::object::release), so no reference count is touched here.
PyHoldingsMap::~PyHoldingsMap() {
    if (released_on_owner_thread(owner, kMapPath)) return;
    wallet.release();  // the content stays: only the view's memory is returned
}

void register_holdings_map(nb::module_& m) {
    // Marked final, so Python cannot subclass it. The extra slot adds map_traverse.
    auto map = nb::class_<PyHoldingsMap>(m, "HoldingsMap", kMapDoc, nb::is_final(), nb::type_slots(g_map_slots));
    map.def("__init__", [](PyHoldingsMap* self, nb::handle wallet) {
        argument("wallet", [&] {
            // Any Wallet instance passes, subclass instances included. The check runs inside
            // argument("wallet"), which wraps the error for that argument.
            if (!nb::isinstance<PyWallet>(wallet)) {
                raise(PyExc_TypeError, fmt::format("'{}' object cannot be cast as 'Wallet'",
                                                   type_name_text(wallet)));
            }
            return 0;
        });
        // The view owns a new reference to the wallet and keeps it alive as long as the view
        // lives.
        new (self) PyHoldingsMap(nb::borrow(wallet));
    }, nb::arg("wallet").none(), nb::sig("def __init__(self, wallet: Wallet) -> None"));
    // The default is checked before the lookup. A default outside [0, 2**128) raises OverflowError
    // even when the key is present: default=-1 is negative, and default=2**128 is too large. Any
    // object with __index__ is accepted.
    map.def("get", [](PyHoldingsMap& self, nb::handle key, nb::handle default_) -> nb::object {
        check_thread(self);
        SharedUse use(self.use);
        auto text = argument("key", [&] { return to_text(key); });
        std::optional<decimal::U128> fallback;
        if (!default_.is_none()) {
            nb::object index = argument("default", [&] {
                PyObject* i = pycode::index(default_.ptr());
                if (!i) raise_current();
                return nb::steal(i);
            });
            // bound = 1 << 128, the first value that no longer fits in 128 bits.
            nb::object bound = nb::steal(PyNumber_Lshift(nb::int_(1).ptr(), nb::int_(128).ptr()));
            const int negative = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
            const int too_large = PyObject_RichCompareBool(index.ptr(), bound.ptr(), Py_GE);
            // PyObject_RichCompareBool returns -1 when the comparison itself raised.
            if (negative < 0 || too_large < 0) raise_current();
            if (negative) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
            if (too_large) raise(PyExc_OverflowError, "int too big to convert");
            // The checked int reaches U128 through its decimal text.
            auto digits = wide_int::BigUint::from_decimal(utf8(nb::str(index)));
            fallback = digits->to_u128();
        }
        bool found = false;
        nb::object value = lookup(self, text, &found);
        // A present key wins over the default. With no key and no default, the result is None.
        if (found) return value;
        if (fallback) return u128_to_pyint(*fallback);
        return nb::none();
    }, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          nb::sig("def get(self, key: str, default: int | None = None) -> int | None"));
    // Returns a new list, not a live view, in token order. values() and items() do the same.
    map.def("keys", [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        return with_holdings(self, [](const sim::Holdings& holdings) {
            nb::list out;
            for (const auto* entry : in_token_order(holdings)) out.append(text_to_py(entry->first.view()));
            return out;
        });
    }, nb::sig("def keys(self) -> list[str]"));
    map.def("values", [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        return with_holdings(self, [](const sim::Holdings& holdings) {
            nb::list out;
            // Raises the U128 conversion error for a balance that does not fit.
            for (const auto* entry : in_token_order(holdings)) out.append(balance_to_pyint(entry->second));
            return out;
        });
    }, nb::sig("def values(self) -> list[int]"));
    map.def("items", [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        return with_holdings(self, [](const sim::Holdings& holdings) {
            nb::list out;
            for (const auto* entry : in_token_order(holdings)) {
                out.append(nb::make_tuple(text_to_py(entry->first.view()), balance_to_pyint(entry->second)));
            }
            return out;
        });
    }, nb::sig("def items(self) -> list[tuple[str, int]]"));
    // A missing key raises the wallet-binding KeyNotFound error naming the key, not KeyError.
    map.def("__getitem__", [](PyHoldingsMap& self, nb::handle key) {
        check_thread(self);
        SharedUse use(self.use);
        auto text = argument("key", [&] { return to_text(key); });
        bool found = false;
        nb::object value = lookup(self, text, &found);
        if (!found) throw BindingsError::wallet(WalletBindingError{WalletBindingError::Kind::KeyNotFound, text, {}}.message());
        return value;
    }, nb::arg("key").none(), nb::sig("def __getitem__(self, key: str) -> int"));
    map.def("__len__", [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        // Counts every holding, including ones whose balance would not convert.
        return with_holdings(self, [](const sim::Holdings& holdings) { return holdings.size(); });
    });
    // Copies the symbols in token order when iteration starts. Later changes to the wallet do not
    // reach an iterator that is already running.
    map.def("__iter__", [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        return with_holdings(self, [](const sim::Holdings& holdings) {
            PyHoldingsMapIterator it;
            it.symbols.reserve(holdings.size());
            for (const auto* entry : in_token_order(holdings)) it.symbols.push_back(entry->first.str());
            return it;
        });
    });
    auto text = [](PyHoldingsMap& self) {
        check_thread(self);
        SharedUse use(self.use);
        return map_text(self);
    };
    // repr and str give the same text.
    map.def("__repr__", text);
    map.def("__str__", text);
    // Both arguments are converted first, so a bad key or value raises its conversion error. Only
    // when both convert is AttributeError raised.
    map.def("__setitem__", [](PyHoldingsMap& self, nb::handle key, nb::handle value) {
        check_thread(self);
        ExclusiveUse use(self.use);
        argument("_key", [&] { return to_text(key); });
        argument("_value", [&] { return to_amount(value); });
        raise(PyExc_AttributeError, "Holdings map is read-only");
    }, nb::arg("_key").none(), nb::arg("_value").none());
    // Raises at once, without the thread check or the use flag.
    map.def("__delitem__", [](nb::handle, nb::handle) { raise(PyExc_NotImplementedError, "can't delete item"); },
            nb::arg("_key").none());
    // Publishes the class under "builtins" with the listed text signatures.
    finish_class(map, "builtins", kMapDoc,
                 {{"__init__", "($self, /, wallet)"},
                  {"get", "($self, key, default=None)"},
                  {"keys", "($self)"},
                  {"values", "($self)"},
                  {"items", "($self)"}});

    // Final. `position` indexes into `symbols` and only grows.
    auto iter = nb::class_<PyHoldingsMapIterator>(m, "HoldingsMapIterator", nb::is_final());
    iter.def("__iter__", [](nb::handle self) {
        auto& it = self_record<PyHoldingsMapIterator>(self);
        SharedUse use(it.use);
        return nb::borrow(self);
    }, nb::sig("def __iter__(self) -> HoldingsMapIterator"));
    iter.def("__next__", [](PyHoldingsMapIterator& self) {
        ExclusiveUse use(self.use);
        // Once exhausted, the iterator keeps raising StopIteration on each later call.
        if (self.position >= self.symbols.size()) throw nb::stop_iteration();
        return self.symbols[self.position++];
    });
    finish_class(iter, "builtins", "", {});
    // Reached only through wallets and views.
    keep_out_of_module(m, {"HoldingsMap", "HoldingsMapIterator"});
}

}  // namespace kelvara::py
