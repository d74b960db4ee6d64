// TxRequest: the Python class and the conversions of a request between Python and the engine.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "bindings/python/error_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/persistence/pickle_form.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/object_call.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/traced.hpp"
#include "bindings/python/utf8_text.hpp"
#include "record/json.hpp"
#include "record/number_text.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::tx_request";
constexpr const char* kClassDoc =
    "TxRequest(protocol, source, sender, payload)\n--\n\nmirror of [`simulator::TxRequest`]";

[[noreturn]] void convert_error(std::string message) { throw BindingsError::py_convert(message); }

// A few texts met last with what they gave: requests repeat their names (sources, senders,
// arguments) block after block, mostly in the same turn. A lookup starts after the last entry
// found and compares a text's length and outer bytes before its whole. Used with the GIL held;
// kept for the life of the process.
template <class V, std::size_t N = 4>
class RecentTexts {
public:
    const V* find(std::string_view text) const {
        const Key key = key_of(text);
        // Entries are filled in order from the first: only those filled are looked at.
        const std::size_t filled = std::min(next_, N);
        for (std::size_t i = 0; i < filled; ++i) {
            std::size_t at = last_ + i;
            if (at >= filled) at -= filled;
            const Entry& e = entries_[at];
            if (e.value && e.key == key && e.text == text) {
                last_ = at;
                return &*e.value;
            }
        }
        return nullptr;
    }
    const V& put(std::string_view text, V value) {
        last_ = next_++ % N;
        Entry& e = entries_[last_];
        e.value.reset();  // unused until both are in place
        e.text.assign(text);
        e.key = key_of(text);
        e.value.emplace(std::move(value));
        return *e.value;
    }

private:
    // The length and the first and last eight bytes (fewer for a shorter text).
    struct Key {
        std::size_t size = 0;
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        bool operator==(const Key&) const = default;
    };
    static Key key_of(std::string_view text) {
        Key key{text.size()};
        if (text.size() >= 8) {  // fixed-size copies, inlined
            std::memcpy(&key.head, text.data(), 8);
            std::memcpy(&key.tail, text.data() + text.size() - 8, 8);
            return key;
        }
        const std::size_t n = text.size();
        std::memcpy(&key.head, text.data(), n);
        std::memcpy(&key.tail, text.data() + text.size() - n, n);
        return key;
    }
    struct Entry {
        Key key;
        std::string text;
        std::optional<V> value;
    };
    std::array<Entry, N> entries_{};
    std::size_t next_ = 0;
    mutable std::size_t last_ = 0;
};

// The identifier of an argument's name, taken from the few met last when it is one of them. The
// reference stays valid until the next call.
const types::Identifier& argument_name(std::string_view text) {
    static RecentTexts<types::Identifier, 16> recent;
    if (const types::Identifier* known = recent.find(text)) return *known;
    auto id = types::Identifier::create(text);
    if (!id) convert_error(id.error().text());
    return recent.put(text, *std::move(id));
}

// Whether a dict's key and value are a str and None, a bool, an int, a float or a str: converting
// those runs no Python code, so a dict of such items can be read in place.
bool plain_item(PyObject* key, PyObject* value) {
    return PyUnicode_CheckExact(key) && (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
                                         PyFloat_CheckExact(value) || PyUnicode_CheckExact(value));
}

// The arguments of any mapping: its items taken first, then converted.
sim::GenericArgs general_args(nb::handle mapping) {
    record::Value map = py_mapping_to_value(mapping, kPayloadValues, 1);
    sim::GenericArgs out;
    for (auto& entry : map.entries()) out.insert(argument_name(entry.key.as_string()), std::move(entry.value));
    return out;
}

// The same for a dict of plain items (`plain_item`), read in place; none, before anything is
// reported, at the first item that is not plain (the general road then reads the dict, meeting the
// same faults first). Every value is converted before any name is read, so a failure reports what
// the general road reports. The dict's keys are distinct texts, so each entry is put without
// looking for an earlier one of the same name. Put into `out` (made in place there) when read.
void plain_args(nb::handle dict, std::optional<sim::GenericArgs>& out) {
    record::Value::Map entries;
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // Nothing in here runs Python code: the dict stays as it is between the two passes.
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!plain_item(key, value)) return;
        entries.emplace_back().value = py_to_value(value, kPayloadValues, 2);
    }
    pos = 0;
    for (record::MapEntry& entry : entries) {
        PyDict_Next(dict.ptr(), &pos, &key, &value);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (!data) throw nb::python_error();
        const std::string_view name(data, static_cast<std::size_t>(size));
        argument_name(name);  // checks the name
        entry.key = record::Value::string(std::string(name));
    }
    out.emplace(sim::GenericArgs::of_distinct(std::move(entries)));
}

// A dict as the generic payload {name, args}: keys in the dict's order, other keys ignored.
std::unique_ptr<sim::TxRequestPayload> generic_payload(nb::handle dict) {
    std::optional<types::Identifier> name;
    std::optional<sim::GenericArgs> args;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    nb::object keep = nb::borrow(dict);
    while (PyDict_Next(dict.ptr(), &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) convert_error("key must be a string");
        // Compared before any Python code can run (which could free the key).
        const std::string_view k = utf8(nb::borrow<nb::str>(key));
        if (k == "name") {
            if (name) convert_error("duplicate field `name`");
            if (!PyUnicode_Check(item)) convert_error(fmt::format("invalid type: '{}', expected a string", type_name_text(item)));
            name = argument_name(utf8(nb::borrow<nb::str>(item)));
        } else if (k == "args") {
            if (args) convert_error("duplicate field `args`");
            if (!PyDict_Check(item) && !is_abc_mapping(item)) {
                convert_error(fmt::format("invalid type: '{}', expected a map", type_name_text(item)));
            }
            if (PyDict_Check(item)) plain_args(item, args);
            if (!args) args.emplace(general_args(item));
        }
    }
    if (!name) convert_error("missing field `name`");
    if (!args) convert_error("missing field `args`");
    return std::make_unique<sim::GenericPayload>(*std::move(name), *std::move(args));
}

// Reads attribute `name` of `object` with `convert`; a TypeError names the record and the field.
template <class F>
auto field(nb::handle object, const char* name, F&& convert) {
    nb::object value = nb::steal(pycode::attr(object.ptr(), name));
    if (!value.is_valid()) raise_current();
    try {
        return convert(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object first = nb::borrow(e.value());
        // Formatted by the interpreter: the first error's text may hold characters without a
        // UTF-8 form.
        nb::object message =
            nb::steal(PyUnicode_FromFormat("failed to extract field PyTxRequest.%s: %S", name, first.ptr()));
        if (!message.is_valid()) raise_current();
        nb::object error = nb::steal(PyObject_CallOneArg(PyExc_TypeError, message.ptr()));
        if (!error.is_valid()) raise_current();
        PyException_SetCause(error.ptr(), first.release().ptr());
        PyErr_SetObject(PyExc_TypeError, error.ptr());
        throw nb::python_error();
    }
}

double to_order(nb::handle value) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) raise_wrong_type(value, "float");
    return to_f64(value);
}

int request_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PyTxRequest>(self)->payload.ptr());
    return 0;
}

int request_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<PyTxRequest>(self)->payload = nb::none();
    return 0;
}

PyType_Slot g_request_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(request_traverse)},
                                 {Py_tp_clear, reinterpret_cast<void*>(request_clear)},
                                 {0, nullptr}};

// The texts of the requests converted into the engine last, with what they gave.
struct LastConverted {
    std::string protocol_text;
    std::optional<types::IdentifierOrAddr> protocol;
    RecentTexts<SharedText> sources;
    RecentTexts<types::EthAddr> senders;
};

// The checksummed text of an address, from a small direct-mapped cache: a simulation's requests
// come from a few wallets, and the checksum costs a Keccak-256 hash. Used with the GIL held.
const std::string& checksummed_text(const types::EthAddr& address) {
    struct Entry {
        types::EthAddr address;
        std::string text;
    };
    static std::array<Entry, 64> cache{};
    // The slot from the address's last eight bytes, mixed (wallet addresses are hashes already).
    const auto& bytes = address.bytes();
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + bytes.size() - sizeof tail, sizeof tail);
    const std::uint64_t slot = (tail * 0x9e3779b97f4a7c15ULL) >> 58;  // 6 bits: 64 slots
    static_assert(std::tuple_size_v<decltype(cache)> == 64);
    Entry& entry = cache[slot];
    if (entry.text.empty() || entry.address != address) {
        entry.address = address;
        entry.text = address.checksummed();
    }
    return entry.text;
}

// The checksummed address of a source name, from the few met last: generators name the same few
// sources block after block, and each address costs two Keccak-256 hashes. Used with the GIL held.
const std::string& sender_of_source(const std::string& source) {
    static RecentTexts<std::string, 8> recent;
    if (const std::string* known = recent.find(source)) return *known;
    return recent.put(source, sim::address_from_text(source).checksummed());
}

// TxRequest.new_random: the request made in place in its new object (generators make several per
// block), its sender the address of its source.
nb::object new_random_request(nb::handle protocol, nb::handle source, nb::handle payload) {
    std::string source_text = argument("source", [&] { return to_text(source); });
    std::string protocol_text = argument("protocol", [&] { return to_text(protocol); });
    const std::string& sender = sender_of_source(source_text);
    static const nb::handle type = nb::type<PyTxRequest>();  // kept alive by its module attribute
    nb::object out = nb::inst_alloc(type);
    auto* r = new (nb::inst_ptr<PyTxRequest>(out)) PyTxRequest();
    r->protocol = std::move(protocol_text);
    r->source = std::move(source_text);
    r->sender = sender;
    r->payload = nb::borrow(payload);
    nb::inst_mark_ready(out);
    return out;
}

// The same for its three arguments by position, without the binding library's dispatch.
PyObject* new_random_fast(PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 3) return nullptr;
    try {
        return new_random_request(args[0], args[1], args[2]).release().ptr();
    } catch (abi::__forced_unwind&) {
        park_thread();
    } catch (...) {
        PyErr_Clear();  // the bound function makes the call again and reports the error
        return nullptr;
    }
}

}  // namespace

std::string trace_debug(const PyTxRequest& r) {
    return fmt::format("PyTxRequest {{ protocol: {}, source: {}, sender: {}, order: {}, payload: {} }}",
                       record::debug_quote(r.protocol), record::debug_quote(r.source), record::debug_quote(r.sender),
                       record::format_debug_float(r.order), r.payload.is_valid() ? py_debug(r.payload) : "None");
}

std::string PyObjectPayload::debug_text() const { return "Payload { inner: " + py_debug(object_) + " }"; }

std::unique_ptr<sim::TxRequestPayload> PyObjectPayload::clone_box() const {
    return std::make_unique<PyObjectPayload>(object_);
}

record::Value PyObjectPayload::to_value() const { return pickle_to_value(object_); }

std::unique_ptr<sim::TxRequestPayload> PyObjectPayload::clone_independent() const {
    GilAcquire gil;
    constexpr std::string_view kWhat = "the payload of a pending request";
    try {
        return payload_of_object(deep_copy(object_));
    } catch (const BindingsError& e) {
        throw refused_copy(e, kWhat);
    } catch (nb::python_error& e) {
        throw refused_copy(binding_error(e), kWhat);
    }
}

GeneralError general_error(const DynError& error) {
    auto messages = error.messages();
    GeneralError out{messages.front(), {}};
    out.causes.assign(messages.begin() + 1, messages.end());
    return out;
}

nb::object sequence_items(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "a str is not accepted where a sequence is expected");
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && !is_abc_sequence(value)) {
        raise_wrong_type(value, "Sequence");
    }
    nb::object items = sequence_fast(value);
    if (!items.is_valid()) raise_current();
    return items;
}

namespace {

// The attributes protocol, source, sender, order and payload of any object, in that order.
PyTxRequest extract_tx_request(nb::handle object) {
    PyTxRequest out;
    out.protocol = field(object, "protocol", [](nb::handle v) { return to_text(v); });
    out.source = field(object, "source", [](nb::handle v) { return to_text(v); });
    out.sender = field(object, "sender", [](nb::handle v) { return to_text(v); });
    out.order = field(object, "order", [](nb::handle v) { return to_order(v); });
    out.payload = field(object, "payload", [](nb::handle v) { return nb::borrow(v); });
    return out;
}

}  // namespace

ReadTxRequest read_tx_request(nb::handle object) {
    ReadTxRequest out;
    if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyTxRequest>().ptr()) && nb::inst_ready(object)) {
        // An instance of the class itself (no subclass overrides its properties): its record as the
        // properties give it, without looking each one up.
        out.object = nb::borrow(object);
        out.held = nb::inst_ptr<PyTxRequest>(object);
    } else {
        out.own = extract_tx_request(object);
    }
    return out;
}

namespace {

// Runs `read`, the reading of the argument `name` by its attributes: a TypeError or AttributeError it
// raises is raised again as the argument's TypeError.
template <class F>
auto read_argument(const char* name, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError)) raise_argument_error(name, e, PyExc_TypeError);
        throw;
    }
}

}  // namespace

ReadTxRequest read_tx_request_argument(nb::handle object, const char* name) {
    return read_argument(name, [&] { return read_tx_request(object); });
}

sim::TxRequest tx_request_into_engine(const PyTxRequest& request) {
    const bool wanted = log::enabled(log::Level::Trace, kTarget);
    std::optional<log::Span> span;
    if (wanted) span.emplace(log::Level::Trace, kTarget, "try_into");
    try {
        // Requests converted one after another mostly repeat the texts of the previous one: those are
        // taken from it (the same parse, and the texts' storage shared instead of made again).
        static LastConverted last;
        if (!last.protocol || last.protocol_text != request.protocol) {
            auto parsed = types::IdentifierOrAddr::from_str(request.protocol);
            if (!parsed) throw BindingsError::parse(parsed.error().message());
            last.protocol.reset();
            last.protocol_text = request.protocol;
            last.protocol = *std::move(parsed);
        }
        types::IdentifierOrAddr protocol = *last.protocol;
        const SharedText* known_source = last.sources.find(request.source);
        SharedText source = known_source ? *known_source : last.sources.put(request.source, SharedText(request.source));
        const types::EthAddr* known_sender = last.senders.find(request.sender);
        if (!known_sender) {
            auto parsed = sim::engine_from_str(request.sender);
            if (!parsed) throw BindingsError::parse_addr(parsed.error().message());
            known_sender = &last.senders.put(request.sender, *parsed);
        }
        const types::EthAddr sender = *known_sender;
        const double order = request.order;
        // Held here: reading the payload may run Python code, which could replace the record's.
        std::unique_ptr<sim::TxRequestPayload> payload =
            payload_of_object(request.payload.is_valid() ? request.payload : nb::none());
        sim::TxRequest out(std::move(protocol), std::move(source), sender, order, std::move(payload));
        if (wanted) log::trace(kTarget, "return=Ok({})", out.debug_text());
        return out;
    } catch (const BindingsError& e) {
        if (wanted) log::trace(kTarget, "return=Err({})", e.what());
        throw;
    }
}

std::unique_ptr<sim::TxRequestPayload> payload_of_object(nb::object object) {
    if (PyDict_Check(object.ptr())) return generic_payload(object);
    PyObject* cls = pycode::attr(object.ptr(), "__class__");
    if (!cls) {
        PyErr_Clear();
        throw BindingsError::downcast_payload();
    }
    Py_DECREF(cls);
    return std::make_unique<PyObjectPayload>(std::move(object));
}

void tx_request_from_engine_into(const sim::TxRequest& request, PyTxRequest& out) {
    const bool wanted = log::enabled(log::Level::Trace, kTarget);
    log::Span span(log::Level::Trace, kTarget, "try_from");
    nb::object payload;
    if (const auto* held = request.payload->as<PyObjectPayload>()) {
        payload = held->py_object();
    } else if (const auto* generic = request.payload->as<sim::GenericPayload>()) {
        // A request given with a dict payload reaches Python as the dict {"name": ..., "args": {...}}.
        payload = json_value_to_py(generic->to_value());
    } else {
        if (wanted) log::trace(kTarget, "return=Err({})", BindingsError::downcast_payload().what());
        throw BindingsError::downcast_payload();
    }
    // A record filled again mostly gets the texts it holds already: only differing ones are copied.
    const auto set_text = [](std::string& text, std::string_view value) {
        if (text != value) text.assign(value);
    };
    set_text(out.protocol, request.protocol.view());
    set_text(out.source, request.source.view());
    set_text(out.sender, checksummed_text(request.sender));
    out.order = request.order;
    out.payload = std::move(payload);
    if (wanted) log::trace(kTarget, "return=Ok({})", trace_debug(out));
}

void forget_payload(PyTxRequest& request) { request.payload.reset(); }

std::vector<sim::TxRequest> collect_tx_requests(nb::handle sequence, const char* argument_name) {
    std::vector<ReadTxRequest> read;
    read_argument(argument_name, [&] {
        nb::object items = sequence_items(sequence);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        read.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) read.push_back(read_tx_request(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        return 0;
    });
    std::vector<sim::TxRequest> out;
    out.reserve(read.size());
    for (const auto& r : read) out.push_back(tx_request_into_engine(r.get()));
    return out;
}

nb::object json_value_to_py(const record::Value& value) {
    using record::Kind;
    switch (value.kind()) {
        case Kind::Null: return nb::none();
        case Kind::Bool: return nb::bool_(value.as_bool());
        case Kind::U64: return nb::steal(PyLong_FromUnsignedLongLong(value.as_u64()));
        case Kind::I64: return nb::steal(PyLong_FromLongLong(value.as_i64()));
        case Kind::U128:
        case Kind::I128: {
            const std::string text = record::to_json_string(value);
            return nb::steal(PyLong_FromString(text.c_str(), nullptr, 10));
        }
        case Kind::Float: return nb::float_(value.as_double());
        case Kind::String: return text_to_py(value.as_string());
        case Kind::Bytes: {
            const auto& b = value.as_bytes();
            return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                       static_cast<Py_ssize_t>(b.size())));
        }
        case Kind::Seq: {
            nb::list out;
            for (const auto& item : value.items()) out.append(json_value_to_py(item));
            return out;
        }
        case Kind::Map: {
            nb::dict out;
            for (const auto& entry : value.entries()) {
                nb::object key = entry.key.is_string() ? text_to_py(entry.key.as_string())
                                                       : text_to_py(record::to_json_string(entry.key));
                out[key] = json_value_to_py(entry.value);
            }
            return out;
        }
    }
    return nb::none();
}

void register_tx_request(nb::module_& m) {
    auto cls = nb::class_<PyTxRequest>(m, "TxRequest", kClassDoc, nb::is_final(), nb::type_slots(g_request_slots));
    auto make = [](nb::handle protocol, nb::handle source, nb::handle sender, double order, nb::handle payload) {
        PyTxRequest r;
        r.protocol = argument("protocol", [&] { return to_text(protocol); });
        r.source = argument("source", [&] { return to_text(source); });
        r.sender = argument("sender", [&] { return to_text(sender); });
        r.order = order;
        r.payload = nb::borrow(payload);
        return r;
    };
    cls.def("__init__", [make](PyTxRequest* self, nb::handle protocol, nb::handle source, nb::handle sender,
                               nb::handle payload) {
        new (self) PyTxRequest(make(protocol, source, sender, 0.0, payload));
    }, nb::arg("protocol").none(), nb::arg("source").none(), nb::arg("sender").none(), nb::arg("payload").none(),
       nb::sig("def __init__(self, protocol: str, source: str, sender: str, payload: object) -> None"));
    cls.def_static("new_with_order", [make](nb::handle protocol, nb::handle source, nb::handle sender,
                                            nb::handle order, nb::handle payload) {
        const double o = argument("order", [&] { return to_order(order); });
        return make(protocol, source, sender, o, payload);
    }, nb::arg("protocol").none(), nb::arg("source").none(), nb::arg("sender").none(), nb::arg("order").none(),
       nb::arg("payload").none(),
       nb::sig("def new_with_order(protocol: str, source: str, sender: str, order: float, payload: object) -> TxRequest"));
    cls.def_static("new_random", &new_random_request, nb::arg("protocol").none(), nb::arg("source").none(), nb::arg("payload").none(),
       nb::sig("def new_random(protocol: str, source: str, payload: object) -> TxRequest"));

    auto text_prop = [&cls](const char* name, std::string PyTxRequest::*member, const char* getter,
                            const char* setter) {
        cls.def_prop_rw(
            name, [member](PyTxRequest& self) { return text_to_py(self.*member); },
            [member, name](PyTxRequest& self, nb::handle value) {
                self.*member = argument(name, [&] { return to_text(value); });
            },
            nb::for_getter(nb::sig(getter)), nb::for_setter(nb::sig(setter)), nb::arg("value").none());
    };
    text_prop("protocol", &PyTxRequest::protocol, "def protocol(self) -> str",
              "def protocol(self, value: str) -> None");
    text_prop("source", &PyTxRequest::source, "def source(self) -> str", "def source(self, value: str) -> None");
    text_prop("sender", &PyTxRequest::sender, "def sender(self) -> str", "def sender(self, value: str) -> None");
    cls.def_prop_rw(
        "order", [](PyTxRequest& self) { return self.order; },
        [](PyTxRequest& self, nb::handle value) { self.order = argument("order", [&] { return to_order(value); }); },
        nb::for_getter(nb::sig("def order(self) -> float")), nb::for_setter(nb::sig("def order(self, value: float) -> None")),
        nb::arg("value").none());
    cls.def_prop_rw(
        "payload", [](PyTxRequest& self) { return self.payload.is_valid() ? self.payload : nb::none(); },
        [](PyTxRequest& self, nb::handle value) { self.payload = nb::borrow(value); },
        nb::for_getter(nb::sig("def payload(self) -> object")),
        nb::for_setter(nb::sig("def payload(self, value: object) -> None")), nb::arg("value").none());
    finish_class(cls, "kelvara", kClassDoc,
                 {{"__init__", "($self, /, protocol, source, sender, payload)"},
                  {"new_with_order", "(protocol, source, sender, order, payload)"},
                  {"new_random", "(protocol, source, payload)", "", new_random_fast}});
    for (const char* name : {"protocol", "source", "sender", "order", "payload"}) refuse_delete(cls, name);

    // The objects kept between the engine's calls into Python (requests, clocks, state views) are
    // released while the interpreter still runs.
    nb::object release = nb::cpp_function([] { release_spare_call_objects(); });
    if (pycode::at_exit(release.ptr()) != 0) raise_current();
}

}  // namespace kelvara::py
