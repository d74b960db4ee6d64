// ActorBuilder and ActorHandle: an actor's description before it joins a simulation, and the
// handle through which Python submits the actor's requests.
#include <fmt/format.h>

#include <cctype>
#include <unordered_map>

#include "bindings/python/error.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/traced.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace {

// The trace targets for the builder's and the handle's calls.
constexpr std::string_view kBuilderTarget = "kelvara::actor_builder";
constexpr std::string_view kHandleTarget = "kelvara::actor_handle";
// In CPython's docstring convention, a leading "Name(args)" line followed by "--" and a blank line
// is read as the text signature; no further description follows.
constexpr const char* kBuilderDoc = "ActorBuilder(name)\n--\n\n";

// Raises the wallet binding error of the given kind, carrying the offending text as a
// BindingsError; it never returns.
[[noreturn]] void wallet_error(WalletBindingError::Kind kind, std::string text) {
    throw BindingsError::wallet(WalletBindingError{kind, std::move(text), {}}.message());
}

// A request submitted through the handle acts for the actor's own wallet only.
void check_sender(const PyActorHandle& self, const sim::TxRequest& request) {
    // A mismatch raises ValueError naming the actor, its wallet and the sender, with both
    // addresses checksummed.
    if (request.sender == self.wallet) return;
    raise(PyExc_ValueError, fmt::format("actor {} submits only requests sent from its own wallet {}, not from {}",
                                        self.name.view(), self.wallet.checksummed(), request.sender.checksummed()));
}

// A NaN or infinite starting balance (a float, a decimal.Decimal or a text such as "nan") is
// refused with its own text and what it is, before the decimal reading would call it malformed.
void refuse_non_finite_balance(const std::string& token, nb::handle amount) {
    // An int skips the check, since it is always finite. True and False pass here as well, because
    // bool is an int subclass; with_balance refuses them later.
    if (PyLong_Check(amount.ptr())) return;
    // The value's str() text is what gets compared, so a float nan, Decimal('NaN') and the text
    // "nan" all read the same.
    nb::object shown = nb::steal(pycode::str(amount.ptr()));
    if (!shown.is_valid()) raise_current();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
    if (!data) raise_current();
    const std::string text(data, static_cast<std::size_t>(size));
    std::string word;
    // Signs and spaces are dropped and the rest is lower-cased: "-Infinity" becomes "infinity",
    // and str(Decimal('-sNaN')) becomes "snan".
    for (char c : text) {
        if (c != '+' && c != '-' && c != ' ') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const char* what = nullptr;
    if (word == "nan" || word == "snan") what = "not a number";
    if (word == "inf" || word == "infinity") what = "not a finite number";
    // Any other text, well formed or not, is left for the decimal reading.
    if (!what) return;
    raise(PyExc_ValueError, fmt::format("the initial balance of {} must be a number of at least 0, got {}: {}", token,
                                        text, what));
}

// The keeper of one actor queue (see queue_keeper): it holds a share of the queue and visits the
// Python objects of the queued payloads.
struct PyQueueKeeper {
    // This share keeps the queue alive for as long as the Python keeper object lives.
    std::shared_ptr<sim::PendingTxQueue> queue;
    PyObject* self = nullptr;  // set once the keeper is a Python object; the registry's key while it lives

    ~PyQueueKeeper();
};

// The living keeper of each queue (borrowed references: a keeper leaves when it is destroyed).
std::unordered_map<const sim::PendingTxQueue*, PyObject*>& keepers() {
    // Allocated once and never freed, so the map still exists whenever a keeper's destructor runs.
    static auto* all = new std::unordered_map<const sim::PendingTxQueue*, PyObject*>();  // for the process
    return *all;
}

PyQueueKeeper::~PyQueueKeeper() {
    // A keeper that was never registered, or that has no queue, has no entry to remove.
    if (!self || !queue) return;
    auto& all = keepers();
    // The entry is erased only while it still points at this keeper object.
    if (auto it = all.find(queue.get()); it != all.end() && it->second == self) all.erase(it);
}

int keeper_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to their type, and the traverse slot visits it.
    Py_VISIT(Py_TYPE(self));
    // An instance that is not ready has no C++ record to read.
    if (!nb::inst_ready(self)) return 0;
    const PyQueueKeeper& keeper = *nb::inst_ptr<PyQueueKeeper>(self);
    if (!keeper.queue) return 0;
    // A queue in the middle of an operation is not visited: its objects then only look referenced
    // from outside, which keeps them.
    int result = 0;
    // Only the first nonzero result from visit is kept and returned; the requests after it are not
    // visited.
    keeper.queue->try_for_each_request([&](const sim::TxRequest& request) {
        if (result == 0) result = visit_payload(request, visit, arg);
    });
    return result;
}

// The keeper class gets only a traverse slot and no clear slot.
PyType_Slot g_keeper_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(keeper_traverse)}, {0, nullptr}};

// The handle visits its keeper, so the collector can see a cycle that runs from the handle through
// the keeper to a queued payload.
int handle_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PyActorHandle>(self)->keeper.ptr());
    return 0;
}

int handle_clear(PyObject* self) {
    // Clearing drops the handle's reference to its keeper, which breaks such a cycle.
    if (nb::inst_ready(self)) nb::inst_ptr<PyActorHandle>(self)->keeper = nb::object();
    return 0;
}

PyType_Slot g_handle_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(handle_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(handle_clear)},
                                {0, nullptr}};

}  // namespace

// Returns the living keeper of a queue if there is one, and otherwise makes and registers a new
// one; later calls for the same queue return that same Python object while it lives.
nb::object queue_keeper(const std::shared_ptr<sim::PendingTxQueue>& queue) {
    auto& all = keepers();
    if (auto it = all.find(queue.get()); it != all.end()) return nb::borrow(it->second);
    // The Python object is made first; its self pointer and registry entry are set afterwards,
    // because both hold the object's address.
    nb::object keeper = nb::cast(PyQueueKeeper{queue});
    nb::inst_ptr<PyQueueKeeper>(keeper)->self = keeper.ptr();
    all.emplace(queue.get(), keeper.ptr());
    return keeper;
}

// Collects a keeper for the queue of each actor among the generators, including every actor inside
// a core-observables generator; a generator that is neither adds nothing.
std::vector<nb::object> queue_keepers(const std::vector<std::unique_ptr<sim::TxGenerator>>& generators) {
    // One keeper per actor: no collection while they are made (each would walk the keepers made so far).
    GcPause pause;
    std::vector<nb::object> out;
    for (const auto& generator : generators) {
        if (const auto* actor = generator->as<sim::Actor>()) out.push_back(queue_keeper(actor->queue()));
        if (const auto* core = generator->as<sim::CoreObservables>()) {
            for (const sim::Actor& actor : core->actors) out.push_back(queue_keeper(actor.queue()));
        }
    }
    return out;
}

// Visits each object in turn; Py_VISIT returns at once with the first nonzero result.
int visit_all(const std::vector<nb::object>& objects, visitproc visit, void* arg) {
    for (const nb::object& object : objects) Py_VISIT(object.ptr());
    return 0;
}

int visit_payload(const sim::TxRequest& request, visitproc visit, void* arg) {
    // Only payloads that wrap a Python object are visited.
    if (const auto* payload = request.payload->as<PyObjectPayload>()) Py_VISIT(payload->py_object().ptr());
    return 0;
}

void register_actors(nb::module_& m) {
    // A private final class with its traverse slot and no methods.
    auto keeper = nb::class_<PyQueueKeeper>(m, "_ActorQueue", nb::is_final(), nb::type_slots(g_keeper_slots));
    finish_class(keeper, "kelvara", "", {});
    auto builder = nb::class_<PyActorBuilder>(m, "ActorBuilder", kBuilderDoc, nb::is_final());
    // The name is read as text before the trace span opens; a text that is not a valid identifier
    // raises the identifier-conversion wallet error.
    builder.def("__init__", [](PyActorBuilder* self, nb::handle name) {
        const std::string text = argument("name", [&] { return to_text(name); });
        log::Span span(log::Level::Trace, kBuilderTarget, "new");
        auto id = types::Identifier::create(text);
        if (!id) wallet_error(WalletBindingError::Kind::IdentifierConversion, text);
        // Placement new builds the record in nanobind's storage, with no balances and no required
        // metrics.
        new (self) PyActorBuilder{sim::ActorBuilder{*std::move(id), {}, {}}, {}};
    }, nb::arg("name").none(), nb::sig("def __init__(self, name: str) -> None"));
    builder.def("get_name", [](PyActorBuilder& self) {
        log::Span span(log::Level::Trace, kBuilderTarget, "get_name");
        SharedUse use(self.use);
        return text_to_py(self.inner.name.view());
    }, nb::sig("def get_name(self) -> str"));
    builder.def("get_wallet", [](PyActorBuilder& self) {
        log::Span span(log::Level::Trace, kBuilderTarget, "get_wallet");
        SharedUse use(self.use);
        nb::dict out;
        // A new dict on each call, with each balance shown as a decimal.Decimal under its token
        // symbol text.
        for (const auto& [token, amount] : self.inner.initial_balances) {
            out[text_to_py(token.view())] = decimal_to_py(amount.inner());
        }
        return out;
    }, nb::sig("def get_wallet(self) -> dict[str, decimal.Decimal]"));
    // Takes the Python self rather than the record, so it can return that same object and the
    // calls can be chained.
    builder.def("with_balance", [](nb::handle py_self, nb::handle token, nb::handle amount) {
        auto& self = self_record<PyActorBuilder>(py_self);
        const std::string text = argument("token", [&] { return to_text(token); });
        // The non-finite check runs on the raw argument, before it is read as a decimal.
        refuse_non_finite_balance(text, amount);
        const decimal::Decimal value = argument("amount", [&] {
            // A starting balance is a number of tokens; True is no such number, though Python counts
            // it among the integers.
            if (PyBool_Check(amount.ptr())) raise_wrong_type(amount, "Decimal");
            return to_amount(amount);
        });
        log::Span span(log::Level::Trace, kBuilderTarget, "with_balance");
        ExclusiveUse use(self.use);
        auto symbol = types::TokenSymbol::create(text);
        if (!symbol) {
            wallet_error(WalletBindingError::Kind::TokenSymbolConversion, text);
        }
        // A NaN, or a negative value other than zero, is refused; a negative zero is accepted.
        if (value.is_nan() || (value.is_sign_negative() && !value.is_zero())) {
            raise(PyExc_ValueError, fmt::format("the initial balance of {} must be a number of at least 0, got {}", text,
                                                value.to_string()));
        }
        // A second with_balance for the same token replaces the earlier amount.
        self.inner.initial_balances.insert_or_assign(*std::move(symbol), sim::ScaledAmount(value));
        return nb::borrow(py_self);
    }, nb::arg("token").none(), nb::arg("amount").none(),
       nb::sig("def with_balance(self, token: str, amount: int | float | decimal.Decimal | str) -> ActorBuilder"));
    builder.def("require_metric", [](nb::handle py_self, nb::handle metric) {
        auto& self = self_record<PyActorBuilder>(py_self);
        std::string text = argument("metric", [&] { return to_text(metric); });
        log::Span span(log::Level::Trace, kBuilderTarget, "require_metric");
        ExclusiveUse use(self.use);
        // Metrics are appended in call order, and a repeated name is kept twice.
        self.inner.metrics.push_back(std::move(text));
        return nb::borrow(py_self);
    }, nb::arg("metric").none(), nb::sig("def require_metric(self, metric: str) -> ActorBuilder"));
    builder.def("require_metrics", [](nb::handle py_self, nb::handle metrics) {
        auto& self = self_record<PyActorBuilder>(py_self);
        std::vector<std::string> texts = argument("metrics", [&] {
            // Every item is read as text before any metric is added, so one bad item fails the
            // whole call and leaves the builder unchanged.
            nb::object items = sequence_items(metrics);
            std::vector<std::string> out;
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_text(PySequence_Fast_GET_ITEM(items.ptr(), i)));
            return out;
        });
        log::Span span(log::Level::Trace, kBuilderTarget, "require_metrics");
        ExclusiveUse use(self.use);
        for (auto& t : texts) self.inner.metrics.push_back(std::move(t));
        return nb::borrow(py_self);
    }, nb::arg("metrics").none(), nb::sig("def require_metrics(self, metrics: collections.abc.Sequence[str]) -> ActorBuilder"));
    finish_class(builder, "kelvara", kBuilderDoc,
                 {{"__init__", "($self, /, name)"},
                  {"with_balance", "($self, token, amount)"},
                  {"get_name", "($self)"},
                  {"get_wallet", "($self)"},
                  {"require_metric", "($self, metric)"},
                  {"require_metrics", "($self, metrics)"}});

    // No __init__ is defined here; the traverse and clear slots tie each handle into the collector
    // through its keeper.
    auto handle = nb::class_<PyActorHandle>(m, "ActorHandle", "", nb::is_final(), nb::type_slots(g_handle_slots));
    handle.def("get_name", [](PyActorHandle& self) {
        log::Span span(log::Level::Trace, kHandleTarget, "get_name");
        return text_to_py(self.name.view());
    }, nb::sig("def get_name(self) -> str"));
    handle.def("submit_tx", [](PyActorHandle& self, nb::handle tx) {
        // The request argument is read before tracing starts; the conversion, the sender check and
        // the push happen inside, so a request from another wallet never reaches the queue.
        ReadTxRequest read = read_tx_request_argument(tx, "tx");
        traced(kHandleTarget, "submit_tx", [&] {
            sim::TxRequest request = tx_request_into_engine(read.get());
            check_sender(self, request);
            self.pending->push(std::move(request));
        });
    }, nb::arg("tx").none(), nb::sig("def submit_tx(self, tx: TxRequest) -> None"));
    handle.def("submit_txs", [](PyActorHandle& self, nb::handle txs) {
        traced(kHandleTarget, "submit_txs", [&] {
            // Every request is converted and every sender checked before any is pushed, so one bad
            // request leaves the queue unchanged; an empty sequence pushes nothing.
            std::vector<sim::TxRequest> requests = collect_tx_requests(txs, "txs");
            for (const auto& r : requests) check_sender(self, r);
            if (!requests.empty()) self.pending->push_all(std::move(requests));
        });
    }, nb::arg("txs").none(), nb::sig("def submit_txs(self, txs: collections.abc.Sequence[TxRequest]) -> None"));
    handle.def("pending_tx_count", [](PyActorHandle& self) {
        // The number of requests waiting in the actor's queue at the moment of the call.
        return traced(kHandleTarget, "pending_tx_count", [&] { return self.pending->size(); });
    }, nb::sig("def pending_tx_count(self) -> int"));
    finish_class(handle, "kelvara", "",
                 {{"get_name", "($self)"},
                  {"submit_tx", "($self, tx)"},
                  {"submit_txs", "($self, txs)"},
                  {"pending_tx_count", "($self)"}});
}

}  // namespace kelvara::py
