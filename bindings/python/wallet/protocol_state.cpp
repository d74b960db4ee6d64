// LPTokenUniv3, StateERC721 and TokenMetadata: value classes of position tokens and token metadata.
#include <fmt/format.h>

#include "bindings/python/gil.hpp"
#include "bindings/python/wallet/wallet_py.hpp"

namespace kelvara::py {

namespace {

constexpr const char* kLpDoc = "LPTokenUniv3(*args, **kwargs)\n--\n\n";
constexpr const char* kStateDoc = "StateERC721(*args, **kwargs)\n--\n\n";
constexpr const char* kMetadataDoc = "TokenMetadata(*args, **kwargs)\n--\n\n";
// Passed to finish_class as the text signature of `__init__` for all three classes, because each
// constructor is bound with `*args` and `**kwargs` and sorts out the two accepted forms itself.
constexpr const char* kInitSignature = "($self, /, *args, **kwargs)";
// The fields of the constructors that Python classes may derive from, in their positional order.
constexpr const char* kStateFields[] = {"token_id", "pool_name"};
// Same positional order as the TokenMetadata constructor's positional form. It is handed to
// subclassable so that subclasses see name, symbol, decimals in that order.
constexpr const char* kMetadataFields[] = {"name", "symbol", "decimals"};

// The value of a required keyword, converted; TypeError "Missing required argument: {name}".
template <class F>
auto required_kwarg(const nb::kwargs& kwargs, const char* name, F&& convert) {
    // PyDict_GetItemWithError returns a borrowed pointer. A null result with no error set means
    // the key is absent. A null result with an error set means the lookup itself failed, for
    // example while hashing, so the two are told apart below.
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), text_to_py(name).ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_current();
        raise(PyExc_TypeError, fmt::format("Missing required argument: {}", name));
    }
    // The handle borrows from the dict, which `kwargs` keeps alive for the whole conversion.
    return convert(nb::handle(value));
}

// The positional arguments when exactly `count` are given without keywords, the keywords when no
// positional argument is given; none otherwise.
enum class Form { Positional, Keyword, Neither };
// With count 9: nine arguments and no keywords give Positional; no arguments and two keywords give
// Keyword, and the seven missing names then fail in required_kwarg; three arguments plus one
// keyword give Neither. No call at all also gives Neither, since every count passed here is
// nonzero. Unknown extra keywords are never looked at, so they are ignored.
Form form_of(const nb::args& args, const nb::kwargs& kwargs, std::size_t count) {
    if (args.size() == 0 && kwargs.size() != 0) return Form::Keyword;
    if (args.size() == count && kwargs.size() == 0) return Form::Positional;
    return Form::Neither;
}

// PyBytes_Check also accepts bytes subclasses. The span points into the object's own buffer
// without copying, so it is only valid while `state` is alive.
std::span<const std::uint8_t> bytes_of(nb::handle state) {
    if (!PyBytes_Check(state.ptr())) raise_wrong_type(state, "bytes");
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(state.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(state.ptr()))};
}

// Copies the serialized vector into a new Python bytes object, so the vector can be freed
// afterwards.
nb::bytes to_bytes(const std::vector<std::uint8_t>& raw) {
    return nb::bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Runs `change` on the record of `self`, making the instance first when unpickling created it
// without running its constructor.
template <class T, class F>
void set_state(nb::handle self, F&& change) {
    require_self(self, nb::type<T>(), false);
    // An instance created through `__new__` alone has unconstructed storage. The record is
    // default-built here and marked ready so that nanobind later destroys it. An already ready
    // instance is simply overwritten in place.
    if (!nb::inst_ready(self)) {
        new (nb::inst_ptr<T>(self)) T();
        nb::inst_mark_ready(self);
    }
    T& record = *nb::inst_ptr<T>(self);
    // `change` runs under the exclusive lock. The callers parse completely before they assign, so
    // a parse error leaves the old record as it was.
    ExclusiveUse use(record.use);
    change(record);
}

// Only the five listed fields are shown; fee growth and the owed amounts are left out. Liquidity
// is printed through to_decimal.
std::string lp_text(const sim::LPTokenUniv3& t) {
    return fmt::format("LPTokenUniv3(token_id={}, pool_name={}, tick_lower={}, tick_upper={}, liquidity={})",
                       t.token_id.view(), t.pool_name.view(), t.tick_lower, t.tick_upper, t.liquidity.to_decimal());
}

}  // namespace

void register_protocol_state(nb::module_& m) {
    // ---- LPTokenUniv3 ----
    auto lp = nb::class_<PyLPTokenUniv3>(m, "LPTokenUniv3", kLpDoc, nb::is_final());
    // Every field is converted into the local `t` first, and `self` is only constructed after the
    // switch. A conversion error therefore leaves the storage unbuilt.
    lp.def("__init__", [](PyLPTokenUniv3* self, nb::args args, nb::kwargs kwargs) {
        sim::LPTokenUniv3 t;
        switch (form_of(args, kwargs, 9)) {
            case Form::Keyword:
                // Keywords are read in this order, so with several missing or invalid keywords the
                // error names the first one in this sequence.
                t.token_id = SharedText(required_kwarg(kwargs, "token_id", to_text));
                t.tick_lower = required_kwarg(kwargs, "tick_lower", to_i32);
                t.tick_upper = required_kwarg(kwargs, "tick_upper", to_i32);
                t.liquidity = required_kwarg(kwargs, "liquidity", to_biguint);
                t.pool_name = SharedText(required_kwarg(kwargs, "pool_name", to_text));
                t.fee_growth_inside_0_last_x128 = required_kwarg(kwargs, "fee_growth_inside_0_last_x128", to_f64);
                t.fee_growth_inside_1_last_x128 = required_kwarg(kwargs, "fee_growth_inside_1_last_x128", to_f64);
                t.tokens_owed_0 = required_kwarg(kwargs, "tokens_owed_0", to_biguint);
                t.tokens_owed_1 = required_kwarg(kwargs, "tokens_owed_1", to_biguint);
                break;
            case Form::Positional:
                // Positional order is token_id, tick_lower, tick_upper, liquidity, pool_name, fee
                // growth 0 and 1, tokens owed 0 and 1. This is not the order of the keyword reads
                // above.
                t.token_id = SharedText(to_text(args[0]));
                t.tick_lower = to_i32(args[1]);
                t.tick_upper = to_i32(args[2]);
                t.liquidity = to_biguint(args[3]);
                t.pool_name = SharedText(to_text(args[4]));
                t.fee_growth_inside_0_last_x128 = to_f64(args[5]);
                t.fee_growth_inside_1_last_x128 = to_f64(args[6]);
                t.tokens_owed_0 = to_biguint(args[7]);
                t.tokens_owed_1 = to_biguint(args[8]);
                break;
            case Form::Neither:
                raise(PyExc_TypeError, "LPTokenUniv3 requires either 9 positional arguments or keyword arguments");
        }
        // The empty braces value-initialize the `use` member that guards the record.
        new (self) PyLPTokenUniv3{std::move(t), {}};
    }, nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"));
    // Takes a raw handle, not a typed reference, so that it can run on an instance that unpickling
    // created without a constructor.
    lp.def("__setstate__", [](nb::handle self, nb::handle state) {
        require_self(self, nb::type<PyLPTokenUniv3>(), false);
        // The type is checked before any record is touched. A non-bytes state fails here and
        // leaves the instance unbuilt.
        auto bytes = bytes_of(state);
        set_state<PyLPTokenUniv3>(self, [&](PyLPTokenUniv3& record) {
            // A failed parse raises ValueError with the reader's message before any assignment, so
            // the record keeps its previous value.
            auto read = sim::LPTokenUniv3::read_msgpack(bytes);
            if (!read) raise(PyExc_ValueError, read.error().message());
            record.value = *std::move(read);
        });
    }, nb::arg("state").none(), nb::sig("def __setstate__(self, state: bytes) -> None"));
    // Produces the msgpack bytes that `__setstate__` reads back, which gives a pickle round trip.
    lp.def("__getstate__", [](PyLPTokenUniv3& self) {
        SharedUse use(self.use);
        return to_bytes(self.value.to_msgpack());
    });
    // Wraps each getter so it reads the record under a shared lock on `use`.
    auto ro = [&lp](const char* name, auto get) {
        lp.def_prop_ro(name, [get](PyLPTokenUniv3& self) {
            SharedUse use(self.use);
            return get(self.value);
        });
    };
    // `str()` copies the shared text out, so the Python string does not depend on the record
    // afterwards.
    ro("token_id", [](const sim::LPTokenUniv3& t) { return t.token_id.str(); });
    ro("tick_lower", [](const sim::LPTokenUniv3& t) { return t.tick_lower; });
    ro("tick_upper", [](const sim::LPTokenUniv3& t) { return t.tick_upper; });
    ro("pool_name", [](const sim::LPTokenUniv3& t) { return t.pool_name.str(); });
    // Setters take any object and convert it themselves; the stub shows what they accept.
    auto rw = [&lp](const char* name, auto get, auto convert, auto set, const char* getter_sig,
                    const char* setter_sig) {
        lp.def_prop_rw(
            name,
            [get](PyLPTokenUniv3& self) {
                SharedUse use(self.use);
                return get(self.value);
            },
            [convert, set](PyLPTokenUniv3& self, nb::handle value) {
                // The conversion runs before the exclusive lock is taken. A rejected value
                // therefore never holds the lock and leaves the field unchanged.
                auto converted = argument("value", [&] { return convert(value); });
                ExclusiveUse use(self.use);
                set(self.value, std::move(converted));
            },
            nb::for_getter(nb::sig(getter_sig)), nb::for_setter(nb::sig(setter_sig)),
            nb::for_setter(nb::arg("value").none()));
    };
    // Liquidity and the owed amounts are big unsigned integers. They go to Python ints through
    // biguint_to_pyint and come back through to_biguint.
    rw("liquidity", [](const sim::LPTokenUniv3& t) { return biguint_to_pyint(t.liquidity); }, to_biguint,
       [](sim::LPTokenUniv3& t, wide_int::BigUint v) { t.liquidity = std::move(v); }, "def liquidity(self, /) -> int",
       "def liquidity(self, value: int, /) -> None");
    rw("fee_growth_inside_0_last_x128", [](const sim::LPTokenUniv3& t) { return t.fee_growth_inside_0_last_x128; },
       to_f64, [](sim::LPTokenUniv3& t, double v) { t.fee_growth_inside_0_last_x128 = v; },
       "def fee_growth_inside_0_last_x128(self, /) -> float",
       "def fee_growth_inside_0_last_x128(self, value: float, /) -> None");
    rw("fee_growth_inside_1_last_x128", [](const sim::LPTokenUniv3& t) { return t.fee_growth_inside_1_last_x128; },
       to_f64, [](sim::LPTokenUniv3& t, double v) { t.fee_growth_inside_1_last_x128 = v; },
       "def fee_growth_inside_1_last_x128(self, /) -> float",
       "def fee_growth_inside_1_last_x128(self, value: float, /) -> None");
    rw("tokens_owed_0", [](const sim::LPTokenUniv3& t) { return biguint_to_pyint(t.tokens_owed_0); }, to_biguint,
       [](sim::LPTokenUniv3& t, wide_int::BigUint v) { t.tokens_owed_0 = std::move(v); },
       "def tokens_owed_0(self, /) -> int", "def tokens_owed_0(self, value: int, /) -> None");
    rw("tokens_owed_1", [](const sim::LPTokenUniv3& t) { return biguint_to_pyint(t.tokens_owed_1); }, to_biguint,
       [](sim::LPTokenUniv3& t, wide_int::BigUint v) { t.tokens_owed_1 = std::move(v); },
       "def tokens_owed_1(self, /) -> int", "def tokens_owed_1(self, value: int, /) -> None");
    // `__repr__` and `__str__` return the same text.
    lp.def("__repr__", [](PyLPTokenUniv3& self) {
        SharedUse use(self.use);
        return lp_text(self.value);
    });
    lp.def("__str__", [](PyLPTokenUniv3& self) {
        SharedUse use(self.use);
        return lp_text(self.value);
    });
    // Taking handles instead of typed arguments lets a comparison with a foreign type return
    // NotImplemented, so Python can try the other side, rather than nanobind raising TypeError.
    lp.def("__eq__", [](nb::handle self, nb::handle other) -> nb::object {
        // An instance made without its constructor holds no record to compare.
        for (nb::handle side : {self, other}) {
            if (!nb::isinstance<PyLPTokenUniv3>(side) || !nb::inst_ready(side)) return nb::borrow(Py_NotImplemented);
        }
        auto& a = *nb::inst_ptr<PyLPTokenUniv3>(self);
        auto& b = *nb::inst_ptr<PyLPTokenUniv3>(other);
        // Records whose `use.state` is negative are not compared. The comparison itself reads both
        // values without taking SharedUse.
        if (a.use.state < 0 || b.use.state < 0) return nb::borrow(Py_NotImplemented);
        return nb::bool_(a.value == b.value);
    }, nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"));
    lp.def("__ne__", [](nb::handle self, nb::handle other) {
        // Goes through Python's full `==` machinery, including the reflected call and the identity
        // fallback. For example, `lp != 5` gets NotImplemented from both sides, falls back to
        // identity (False), and so returns True.
        PyObject* eq = parked_at_exit([&] { return PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ); });
        if (!eq) raise_current();
        const int truth = PyObject_IsTrue(eq);
        // The new reference is released before a possible raise, so an error path does not leak
        // it.
        Py_DECREF(eq);
        // PyObject_IsTrue returns -1 when the truth test itself raises.
        if (truth < 0) raise_current();
        return !truth;
    }, nb::arg("other").none(), nb::sig("def __ne__(self, other: object, /) -> bool"));
    // Setting `__hash__` to None makes instances unhashable. Python expects this for types with a
    // custom `__eq__` whose compared fields can change through the setters.
    nb::setattr(lp, "__hash__", nb::none());
    // These five names are exactly the read-write properties defined above.
    for (const char* name : {"liquidity", "fee_growth_inside_0_last_x128", "fee_growth_inside_1_last_x128",
                             "tokens_owed_0", "tokens_owed_1"}) {
        refuse_delete(lp, name);
    }
    // Unlike the other two classes, LPTokenUniv3 is declared final and gets no subclassable
    // argument.
    finish_class(lp, "kelvara", kLpDoc,
                 {{"__init__", kInitSignature},
                  {"__setstate__", "($self, state)"},
                  {"__getstate__", "($self)"}});

    // ---- StateERC721 ----
    auto state = nb::class_<PyStateERC721>(m, "StateERC721", kStateDoc);
    // StateERC721 keeps two plain strings rather than a wrapped record, and defines no pickling
    // methods of its own.
    state.def("__init__", [](PyStateERC721* self, nb::args args, nb::kwargs kwargs) {
        std::string token_id;
        std::string pool_name;
        switch (form_of(args, kwargs, 2)) {
            case Form::Keyword:
                token_id = required_kwarg(kwargs, "token_id", to_text);
                pool_name = required_kwarg(kwargs, "pool_name", to_text);
                break;
            case Form::Positional:
                token_id = to_text(args[0]);
                pool_name = to_text(args[1]);
                break;
            case Form::Neither:
                raise(PyExc_TypeError,
                      "StateERC721 requires either 2 positional arguments (token_id, pool_name) or keyword arguments");
        }
        // The strings are moved into the instance only after both converted, so a failure leaves
        // `self` unbuilt.
        new (self) PyStateERC721{std::move(token_id), std::move(pool_name), {}};
    }, nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"));
    // Returns a copy of the stored string, taken under the shared lock.
    state.def_prop_ro("token_id", [](PyStateERC721& self) {
        SharedUse use(self.use);
        return self.token_id;
    });
    state.def_prop_ro("pool_name", [](PyStateERC721& self) {
        SharedUse use(self.use);
        return self.pool_name;
    });
    // One lambda serves both `__repr__` and `__str__`.
    auto state_text = [](PyStateERC721& self) {
        SharedUse use(self.use);
        return fmt::format("StateERC721(token_id={}, pool_name={})", self.token_id, self.pool_name);
    };
    state.def("__repr__", state_text);
    state.def("__str__", state_text);
    // kStateFields gives subclasses the positional order token_id, pool_name, which matches this
    // constructor.
    finish_class(state, "kelvara", kStateDoc, {{"__init__", kInitSignature}}, subclassable<PyStateERC721>(kStateFields));

    // ---- TokenMetadata ----
    auto meta = nb::class_<PyTokenMetadataObject>(m, "TokenMetadata", kMetadataDoc);
    meta.def("__init__", [](PyTokenMetadataObject* self, nb::args args, nb::kwargs kwargs) {
        sim::PyTokenMetadata v;
        switch (form_of(args, kwargs, 3)) {
            case Form::Keyword:
                v.name = required_kwarg(kwargs, "name", to_text);
                v.symbol = required_kwarg(kwargs, "symbol", to_text);
                // `decimals` is converted with to_u8, so acceptance depends on that converter
                // rather than on a check here.
                v.decimals = required_kwarg(kwargs, "decimals", to_u8);
                break;
            case Form::Positional:
                v.name = to_text(args[0]);
                v.symbol = to_text(args[1]);
                v.decimals = to_u8(args[2]);
                break;
            case Form::Neither:
                raise(PyExc_TypeError,
                      "TokenMetadata requires either 3 positional arguments (name, symbol, decimals) or keyword "
                      "arguments");
        }
        // The finished value is moved in together with a value-initialized `use`, only after all
        // three conversions have succeeded.
        new (self) PyTokenMetadataObject{std::move(v), {}};
    }, nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"));
    meta.def("__setstate__", [](nb::handle self, nb::handle state) {
        require_self(self, nb::type<PyTokenMetadataObject>(), false);
        // The bytes alone, or with the attributes of a subclass instance (`__reduce_ex__`).
        const KeptState kept = split_kept_state(state);
        // Only the bytes part is parsed as msgpack; the kept attributes are applied afterwards.
        auto bytes = bytes_of(kept.bytes);
        set_state<PyTokenMetadataObject>(self, [&](PyTokenMetadataObject& record) {
            auto read = sim::PyTokenMetadata::read_msgpack(bytes);
            if (!read) raise(PyExc_ValueError, read.error().message());
            record.value = *std::move(read);
        });
        // Attributes are restored after the record is set, so they land on a fully built instance.
        restore_attributes(self, kept.attributes);
    }, nb::arg("state").none(), nb::sig("def __setstate__(self, state: bytes) -> None"));
    // The protocol argument is accepted but not used; the reduction is the same for every
    // protocol.
    meta.def("__reduce_ex__", [](nb::handle self, nb::handle) {
        require_self(self, nb::type<PyTokenMetadataObject>(), true);
        return reduce_keeping_attributes(self);
    },
             nb::arg("protocol").none(), nb::sig("def __reduce_ex__(self, protocol: object, /) -> tuple[object, ...]"));
    // Produces the bytes that `__setstate__` parses, whether they arrive alone or split out from
    // the kept state.
    meta.def("__getstate__", [](PyTokenMetadataObject& self) {
        SharedUse use(self.use);
        return to_bytes(self.value.to_msgpack());
    });
    meta.def_prop_ro("name", [](PyTokenMetadataObject& self) {
        SharedUse use(self.use);
        return self.value.name;
    });
    meta.def_prop_ro("symbol", [](PyTokenMetadataObject& self) {
        SharedUse use(self.use);
        return self.value.symbol;
    });
    meta.def_prop_ro("decimals", [](PyTokenMetadataObject& self) {
        SharedUse use(self.use);
        return self.value.decimals;
    });
    // Formats the three fields under a shared lock; both `__repr__` and `__str__` use it.
    auto meta_text = [](PyTokenMetadataObject& self) {
        SharedUse use(self.use);
        return fmt::format("TokenMetadata(name={}, symbol={}, decimals={})", self.value.name, self.value.symbol,
                           self.value.decimals);
    };
    meta.def("__repr__", meta_text);
    meta.def("__str__", meta_text);
    // Besides the three pickling signatures, `__reduce_ex__` is registered with a positional-only
    // protocol parameter, matching its bound stub.
    finish_class(meta, "kelvara", kMetadataDoc,
                 {{"__init__", kInitSignature},
                  {"__setstate__", "($self, state)"},
                  {"__getstate__", "($self)"},
                  {"__reduce_ex__", "($self, protocol, /)"}},
                 subclassable<PyTokenMetadataObject>(kMetadataFields));
}

}  // namespace kelvara::py
