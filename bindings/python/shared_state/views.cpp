// MutSharedState, RefSharedState and RevertibleSharedState.
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/error.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/traced.hpp"
#include "bindings/python/wallet/wallet_py.hpp"

namespace kelvara::py {

namespace {

using owned_refs::owned_ref_access;
using owned_refs::owned_ref_access_mut;

// The address book of each lent value.
const sim::AddressBook& book_of(const sim::SharedState& s) { return s.address_book; }
// The read-only view's lent value holds its address book directly, as the writable state does.
const sim::AddressBook& book_of(const sim::SharedStateRef& s) { return s.address_book; }
// The transaction context's address book sits behind a wrapper and is reached through get().
const sim::AddressBook& book_of(const sim::SharedStateCtx& s) { return s.address_book.get(); }

// The trace target of each view's calls: the primary template serves sim::SharedState, the
// writable state, and the two specializations name the read-only and the revertible views.
template <class T> constexpr std::string_view kTarget = "kelvara::shared_state::r#mut";
template <> constexpr std::string_view kTarget<sim::SharedStateRef> = "kelvara::shared_state::r#ref";
template <> constexpr std::string_view kTarget<sim::SharedStateCtx> = "kelvara::shared_state::revertible";

// The kind of metric registry get_parameters returns, chosen by the lent type in the same way as
// the trace target.
template <class T> constexpr RegistryRef::Kind kRegistryKind = RegistryRef::Kind::SharedState;
template <> constexpr RegistryRef::Kind kRegistryKind<sim::SharedStateRef> = RegistryRef::Kind::SharedStateRef;
template <> constexpr RegistryRef::Kind kRegistryKind<sim::SharedStateCtx> = RegistryRef::Kind::SharedStateCtx;

// Both overloads yield an OwnedRef for the registry: a read-only handle is cloned, and a writable
// handle gives its read-only side.
owned_refs::OwnedRef shared_handle(const owned_refs::OwnedRef& h) { return h.clone(); }
owned_refs::OwnedRef shared_handle(const owned_refs::OwnedRefMut& h) { return h.as_ref(); }

// Parses the text as an address. A text that does not parse raises the wallet binding's
// EthAddrConversion error carrying that text; insert_wallet reports the same failure as a
// parse_addr error instead.
types::EthAddr wallet_address(const std::string& text) {
    auto parsed = sim::engine_from_str(text);
    if (!parsed) throw_wallet_binding(WalletBindingError::Kind::EthAddrConversion, text);
    return *parsed;
}

// A wallet a view returns, or None; traced in its record form.
struct ViewWallet {
    // Either None or a Python Wallet object; trace_debug relies on a non-None value being a
    // PyWallet instance.
    nb::object object;
};

// Traced like an optional: "None", or "Some(...)" around the wallet's own debug text.
std::string trace_debug(const ViewWallet& wallet) {
    if (wallet.object.is_none()) return "None";
    return "Some(" + trace_debug(*nb::inst_ptr<PyWallet>(wallet.object)) + ")";
}

// An empty optional becomes None; a wallet is moved into a new Python Wallet.
ViewWallet wallet_object(std::optional<sim::Wallet> wallet) {
    if (!wallet) return {nb::none()};
    return {wallet_to_python(*std::move(wallet))};
}

// insert_wallet's arguments: the address text and the Python wallet, checked.
std::pair<std::string, nb::handle> insert_arguments(nb::handle addr, nb::handle py_wallet) {
    // Each argument is converted under its own parameter name, and addr before py_wallet, so a bad
    // address is reported before a bad wallet.
    std::string text = argument("addr", [&] { return to_text(addr); });
    // The wallet is only checked for its class here and passed on as a handle; its conversion to
    // an engine wallet happens later, inside the traced call.
    argument("py_wallet", [&] {
        if (!nb::isinstance<PyWallet>(py_wallet)) raise_wrong_class(py_wallet, "Wallet");
        return 0;
    });
    return {std::move(text), py_wallet};
}

// insert_wallet of the two writing views, where `exchange` stores the wallet under exclusive access
// to the lent value T. Everything that can fail comes first: the address, the conversion of the
// given wallet and of the wallet it replaces (both run Python code, and so before the store); the
// store itself cannot fail. A failing call leaves the state as it was.
template <class T, class View, class Exchange>
nb::object insert_wallet(View& self, std::string_view target, nb::handle addr, nb::handle py_wallet,
                         Exchange&& exchange) {
    // The arguments are checked before the view is taken for exclusive use.
    auto [text, given] = insert_arguments(addr, py_wallet);
    ExclusiveUse use(self.use);
    return traced(target, "insert_wallet", [&] {
        // The text is parsed again here; a failure raises parse_addr rather than the wallet error
        // that get_wallet raises.
        auto parsed = sim::engine_from_str(text);
        if (!parsed) throw BindingsError::parse_addr(sim::AddressParseError::kMessage);
        sim::Wallet wallet = engine_wallet_of(given);
        std::optional<sim::Wallet> replaced;
        {
            // A read access in its own scope, closed before wallet_object builds a Python object
            // and before the write access opens.
            auto lent = owned_ref_access<T>(self.inner);
            // The old wallet is copied out, because the store below overwrites it.
            if (const sim::Wallet* w = book_of(*lent).get_wallet(*parsed)) replaced = *w;
        }
        ViewWallet previous = wallet_object(std::move(replaced));
        {
            auto lent = owned_ref_access_mut<T>(self.inner);
            // Opened only after every step that can fail, so an error above leaves the state
            // untouched.
            exchange(*lent, *parsed, std::move(wallet));
        }
        // None when the address had no wallet before the store.
        return previous;
    }).object;
}

// The methods every view has, over the lent value T through the view's handle.
template <class View, class T>
void define_reading_methods(nb::class_<View>& cls) {
    // Registered identically on all three view classes; T selects the lent type, the trace target
    // and the registry kind.
    cls.def("get_parameters", [](View& self) {
        SharedUse use(self.use);
        return traced(kTarget<T>, "get_parameters", [&] {
            // A view kept past its call refuses, as its other methods do.
            (void)owned_ref_access<T>(self.inner);
            // The registry keeps its own shared handle of the lent value, and kRegistryKind tells
            // it which of the three types that handle refers to.
            return PyMetricRegistry{RegistryRef{kRegistryKind<T>, shared_handle(self.inner)}, {}};
        });
    }, nb::sig("def get_parameters(self) -> MetricRegistry"));
    cls.def("get_wallet", [](View& self, nb::handle addr) {
        // The address is read as text before the shared use begins and is parsed only inside the
        // traced call.
        const std::string text = argument("addr", [&] { return to_text(addr); });
        SharedUse use(self.use);
        return traced(kTarget<T>, "get_wallet", [&] {
            const types::EthAddr address = wallet_address(text);
            std::optional<sim::Wallet> copy;
            {
                auto lent = owned_ref_access<T>(self.inner);
                // The wallet is copied while the access is open, so the Python object is built
                // after the access has closed.
                if (const sim::Wallet* w = book_of(*lent).get_wallet(address)) copy = *w;
            }
            return wallet_object(std::move(copy));
        }).object;
    }, nb::arg("addr").none(), nb::sig("def get_wallet(self, addr: str) -> Wallet | None"));
    cls.def("list_wallets", [](View& self) {
        SharedUse use(self.use);
        // The addresses are gathered as C++ strings inside the traced call and become Python
        // strings only after it returns.
        const std::vector<std::string> addresses = traced(kTarget<T>, "list_wallets", [&] {
            std::vector<std::string> out;
            auto lent = owned_ref_access<T>(self.inner);
            // Each address is written in its checksummed form, in the address book's iteration
            // order.
            for (const auto& [address, wallet] : book_of(*lent).wallets) out.push_back(address.checksummed());
            return out;
        });
        nb::list out;
        for (const auto& a : addresses) out.append(text_to_py(a));
        return out;
    }, nb::sig("def list_wallets(self) -> list[str]"));
    cls.def("actor_name_to_addr", [](View& self, nb::handle actor_name) -> nb::object {
        const std::string text = argument("actor_name", [&] { return to_text(actor_name); });
        SharedUse use(self.use);
        const std::optional<std::string> found = traced(kTarget<T>, "actor_name_to_addr", [&] {
            std::optional<std::string> out;
            auto lent = owned_ref_access<T>(self.inner);
            // A name that is not a valid identifier gives None, as an unknown name does, rather
            // than raising.
            if (auto id = types::Identifier::create(text)) {
                if (auto address = book_of(*lent).actor_address(*id)) out = address->checksummed();
            }
            return out;
        });
        if (!found) return nb::none();
        return text_to_py(*found);
    }, nb::arg("actor_name").none(), nb::sig("def actor_name_to_addr(self, actor_name: str) -> str | None"));
}

}  // namespace

// Registers the three final classes in this order. Each class gets the four reading methods; the
// writable state adds insert_wallet and ensure_loaded_for_block, and the revertible view adds
// insert_wallet only. finish_class receives each class's text signature for every method it
// defines.
void register_shared_state_views(nb::module_& m) {
    auto mut = nb::class_<PyMutSharedState>(m, "MutSharedState", nb::is_final());
    define_reading_methods<PyMutSharedState, sim::SharedState>(mut);
    mut.def("insert_wallet", [](PyMutSharedState& self, nb::handle addr, nb::handle py_wallet) {
        return insert_wallet<sim::SharedState>(
            self, kTarget<sim::SharedState>, addr, py_wallet,
            [](sim::SharedState& state, const types::EthAddr& address, sim::Wallet wallet) {
                (void)state.address_book.insert_wallet(address, std::move(wallet));
            });
    }, nb::arg("addr").none(), nb::arg("py_wallet").none(),
       nb::sig("def insert_wallet(self, addr: str, py_wallet: Wallet) -> Wallet | None"));
    mut.def("ensure_loaded_for_block", [](PyMutSharedState& self, nb::handle py_clock) {
        // The clock argument is checked and bound by reference before the view is taken for
        // exclusive use.
        PySimulationClock& clock = *argument("py_clock", [&] { return &to_simulation_clock(py_clock); });
        ExclusiveUse use(self.use);
        traced(kTarget<sim::SharedState>, "ensure_loaded_for_block", [&] {
            // The current block is read from the clock before the clock's time and the state are
            // opened.
            const std::uint64_t block = current_block(clock);
            auto time = owned_ref_access<sim::SimulationTime>(clock.time);
            auto lent = owned_ref_access_mut<sim::SharedState>(self.inner);
            // Moves the spot oracle to that block through the time's spot view; a failure is
            // raised as a simulator error.
            auto advanced = lent->spot_oracle.advance_to_block(time->spot_view(), types::BlockNumber{block});
            if (!advanced) throw BindingsError::simulator(sim::SimulatorError::from_spot(advanced.error()).message());
        });
    }, nb::arg("py_clock").none(), nb::sig("def ensure_loaded_for_block(self, py_clock: SimulationClock) -> None"));
    finish_class(mut, "kelvara", "",
                 {{"get_parameters", "($self)"},
                  {"get_wallet", "($self, addr)"},
                  {"list_wallets", "($self)"},
                  {"actor_name_to_addr", "($self, actor_name)"},
                  {"insert_wallet", "($self, addr, py_wallet)"},
                  {"ensure_loaded_for_block", "($self, py_clock)"}});

    // The read-only view gets the reading methods only.
    auto ref = nb::class_<PyRefSharedState>(m, "RefSharedState", nb::is_final());
    define_reading_methods<PyRefSharedState, sim::SharedStateRef>(ref);
    finish_class(ref, "kelvara", "",
                 {{"get_parameters", "($self)"},
                  {"get_wallet", "($self, addr)"},
                  {"list_wallets", "($self)"},
                  {"actor_name_to_addr", "($self, actor_name)"}});

    // Like the writable state, but without ensure_loaded_for_block, and its store goes through the
    // transaction's journaled wallet map.
    auto rev = nb::class_<PyRevertibleSharedState>(m, "RevertibleSharedState", nb::is_final());
    define_reading_methods<PyRevertibleSharedState, sim::SharedStateCtx>(rev);
    rev.def("insert_wallet", [](PyRevertibleSharedState& self, nb::handle addr, nb::handle py_wallet) {
        return insert_wallet<sim::SharedStateCtx>(
            self, kTarget<sim::SharedStateCtx>, addr, py_wallet,
            [](sim::SharedStateCtx& state, const types::EthAddr& address, sim::Wallet wallet) {
                // Recorded in the transaction's journal: a failing transaction puts the previous wallet back.
                (void)state.address_book.wallets().exchange(address, std::move(wallet));
            });
    }, nb::arg("addr").none(), nb::arg("py_wallet").none(),
       nb::sig("def insert_wallet(self, addr: str, py_wallet: Wallet) -> Wallet | None"));
    finish_class(rev, "kelvara", "",
                 {{"get_parameters", "($self)"},
                  {"get_wallet", "($self, addr)"},
                  {"list_wallets", "($self)"},
                  {"actor_name_to_addr", "($self, actor_name)"},
                  {"insert_wallet", "($self, addr, py_wallet)"}});
}

}  // namespace kelvara::py
