// The result classes of the data provider: the rows (TokenInfo, UniswapV3PoolInfo,
// UniswapV3PoolSlot0Data), the six column sets with `describe` and `move_as_dict`, and FieldDesc.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <vector>

#include "bindings/python/gil.hpp"
#include "bindings/python/tarvix/tarvix_py.hpp"
#include "bindings/python/time/time_py.hpp"

namespace kelvara::py {

namespace {

// Module name passed to finish_class for every class registered in this file.
constexpr const char* kModule = "kelvara";

// ---- element conversions (new references; throw with the Python error set) ------------------------

nb::object checked(PyObject* p) {
    // A null result from a CPython constructor means a Python error is already set, so
    // raise_current turns it into a C++ exception instead of wrapping null.
    if (!p) raise_current();
    // steal takes over the new reference, so it is released exactly once when the returned object
    // goes away.
    return nb::steal(p);
}

// decimal.Decimal as the module holds it now (looked up once per move, not kept).
nb::object current_decimal_class() {
    // A null return means the lookup failed with the Python error set; steal then owns the
    // reference the lookup returned.
    PyObject* cls = pycode::module_attr("decimal", "Decimal");
    if (!cls) raise_current();
    return nb::steal(cls);
}

// Builds a Python str from the exact bytes of the text and calls Decimal on it, so a text such as
// "0.3" becomes Decimal('0.3') with no binary float rounding on the way.
nb::object decimal_from_text(const std::string& text) { return current_decimal_class()(nb::str(text.data(), text.size())); }

// Declared ahead because map_to_py and value_to_py call each other for nested maps and sequences.
nb::object value_to_py(const record::Value& v);

nb::object map_to_py(const record::Value::Map& entries) {
    nb::dict out;
    for (const record::MapEntry& e : entries) {
        // String keys go through text_to_py and any other key through value_to_py; a key that
        // becomes a list (Bytes, Seq) or dict is unhashable, and PyDict_SetItem then fails.
        nb::object key = e.key.is_string() ? text_to_py(e.key.as_string()) : value_to_py(e.key);
        nb::object value = value_to_py(e.value);
        // PyDict_SetItem does not steal references, so key and value stay owned by the locals.
        // When two entries have equal keys, the later value replaces the earlier one.
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) raise_current();
    }
    return out;
}

nb::object value_to_py(const record::Value& v) {
    using record::Kind;
    switch (v.kind()) {
        case Kind::Null: return nb::none();
        case Kind::Bool: return nb::bool_(v.as_bool());
        // PyLong_FromUnsignedLongLong keeps the full 0..2^64-1 range, which a signed conversion
        // would not.
        case Kind::U64: return checked(PyLong_FromUnsignedLongLong(v.as_u64()));
        case Kind::I64: return checked(PyLong_FromLongLong(v.as_i64()));
        case Kind::U128: return u128_to_pyint(v.as_u128());
        case Kind::I128: {
            const record::I128 i = v.as_i128();
            // Non-negative 128-bit values share the unsigned path.
            if (i >= 0) return u128_to_pyint(static_cast<record::U128>(i));
            // The magnitude is computed as -(i + 1) + 1 so the minimum value never overflows: for
            // i = -5, -(i + 1) = 4, cast to 4, plus 1 gives 5; for the minimum, -(i + 1) is the
            // largest I128 and the unsigned +1 gives 2^127, which negating i directly could not
            // hold.
            return bigint_to_pyint(wide_int::BigInt(true, wide_int::BigUint::from_u128(static_cast<record::U128>(-(i + 1)) + 1)));
        }
        case Kind::Float: return checked(PyFloat_FromDouble(v.as_double()));
        case Kind::String: return text_to_py(v.as_string());
        // Bytes become a list of ints, not a Python bytes object: {0x01, 0xff} gives [1, 255].
        case Kind::Bytes: {
            const auto& b = v.as_bytes();
            nb::list out;
            for (std::uint8_t x : b) out.append(nb::int_(x));
            return out;
        }
        case Kind::Seq: {
            nb::list out;
            // Nested values are converted recursively, so a sequence of maps becomes a list of
            // dicts.
            for (const record::Value& item : v.items()) out.append(value_to_py(item));
            return out;
        }
        case Kind::Map: return map_to_py(v.entries());
    }
    // Reached only for a kind value outside the listed enumerators, which is then given as None.
    return nb::none();
}

// One element of a column, by its type.
struct ElementToPy {
    // Borrowed pointer kept alive by move_as_dict's local `decimal`; it is Py_None when no column
    // holds DecimalText, and only the DecimalText overload reads it.
    PyObject* decimal = nullptr;  // decimal.Decimal, looked up once per move

    // Every overload returns a new reference, or null with the Python error set; column_to_list
    // checks for null.
    PyObject* operator()(const std::string& s) const { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
    PyObject* operator()(std::uint8_t x) const { return PyLong_FromUnsignedLong(x); }
    PyObject* operator()(std::uint32_t x) const { return PyLong_FromUnsignedLong(x); }
    PyObject* operator()(std::uint64_t x) const { return PyLong_FromUnsignedLongLong(x); }
    PyObject* operator()(std::int32_t x) const { return PyLong_FromLong(x); }
    PyObject* operator()(std::int64_t x) const { return PyLong_FromLongLong(x); }
    PyObject* operator()(double x) const { return PyFloat_FromDouble(x); }
    // A Flag becomes a real Python bool, True or False, not an int.
    PyObject* operator()(const access::Flag& f) const { return PyBool_FromLong(f.value); }
    PyObject* operator()(const std::optional<std::uint64_t>& x) const {
        // Py_NewRef is needed because an empty optional must still hand back a new reference, like
        // every other overload, before the list slot takes it.
        return x ? PyLong_FromUnsignedLongLong(*x) : Py_NewRef(Py_None);
    }
    PyObject* operator()(const types::EthAddr& a) const {
        // Addresses are given as lowercase hex text, whatever case they were parsed from.
        const std::string hex = a.lower_hex();
        return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
    }
    PyObject* operator()(const access::DecimalText& d) const {
        nb::object text = nb::steal(PyUnicode_FromStringAndSize(d.text.data(), static_cast<Py_ssize_t>(d.text.size())));
        // If building the str fails, null is returned with the error set, and `decimal` is not
        // called.
        if (!text.is_valid()) return nullptr;
        // The str argument is released when `text` goes out of scope after the call; the Decimal
        // result, or null on a bad number, goes back to the caller.
        return PyObject_CallOneArg(decimal, text.ptr());
    }
    PyObject* operator()(record::U128 x) const {
        // Values that fit in 64 bits take the cheap path: 2^64 - 1 stays here, while 2^64 goes
        // through u128_to_pyint.
        if (x <= UINT64_MAX) return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(x));
        return u128_to_pyint(x).release().ptr();
    }
    // release() hands the new reference to the list slot that will steal it.
    PyObject* operator()(const record::Value& v) const { return value_to_py(v).release().ptr(); }
};

template <class T>
nb::object column_to_list(const std::vector<T>& column, const ElementToPy& convert) {
    // The list starts with column.size() empty slots, each of which the loop must fill before the
    // list is handed out.
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(column.size())));
    for (std::size_t i = 0; i < column.size(); ++i) {
        PyObject* item = convert(column[i]);
        // On failure the partly filled list is dropped by its owner; CPython's list deallocation
        // skips the still-empty slots.
        if (!item) raise_current();
        // PyList_SET_ITEM steals `item`, so nothing here releases it.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// All or nothing: every list is built before anything changes; then the dict is filled and only
// then are the columns emptied. A failure leaves the object as it was.
template <class Columns>
nb::dict move_as_dict(PyColumns<Columns>& self) {
    // The use flag is held for the whole call, covering both the reads of the columns and their
    // release at the end.
    ExclusiveUse use(self.use);
    bool has_decimal = false;
    // A compile-time scan of the element types: the decimal module is consulted only when some
    // column holds DecimalText.
    self.columns.for_each([&](auto& column) {
        using E = typename std::remove_reference_t<decltype(column)>::value_type;
        has_decimal |= std::is_same_v<E, access::DecimalText>;
    });
    // `decimal` must outlive every conversion, because `convert` keeps only its raw pointer.
    nb::object decimal = has_decimal ? current_decimal_class() : nb::none();
    const ElementToPy convert{decimal.ptr()};
    std::vector<nb::object> lists;
    lists.reserve(Columns::kColumns.size());
    // The i-th list is keyed below by kColumns[i], so this pairing relies on for_each visiting the
    // columns in kColumns order.
    self.columns.for_each([&](auto& column) { lists.push_back(column_to_list(column, convert)); });
    nb::dict out;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::string_view name = Columns::kColumns[i].name;
        nb::object key = text_to_py(name);
        // A failure here raises before release_all, so the columns stay intact and the partly
        // built dict is discarded.
        if (PyDict_SetItem(out.ptr(), key.ptr(), lists[i].ptr()) != 0) raise_current();
    }
    // Reached only once every list and key is in the dict, so the columns are emptied only when
    // the whole answer already exists in Python.
    access::release_all(self.columns);
    return out;
}

template <class Columns>
nb::list describe() {
    nb::list out;
    // One FieldDesc per column, in kColumns order, with name and type from the column's
    // description and doc always None.
    for (const access::ColumnDesc& c : Columns::kColumns) {
        out.append(nb::cast(PyFieldDesc{std::string(c.name), std::nullopt, std::string(c.type)}));
    }
    return out;
}

// The examples of the column classes' docs run as written in a session whose data source is
// configured (TARVIX_CONFIG): each makes its object with a query of the provider, whose block
// values the examples name B.
constexpr const char* kExamplePool = "\"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640\"";

// Adds the `B = ...BlockNumberOrTimestamp` line only when the query text uses "B.":
// all_token_info("Ethereum") yields two lines, the exchange-rate query three.
std::string example_start(std::string_view query) {
    std::string out = ">>> provider = kelvara.tarvix.TarvixDataProvider()\n";
    if (query.find("B.") != std::string_view::npos) out += ">>> B = kelvara.tarvix.BlockNumberOrTimestamp\n";
    return out + ">>> result = provider." + std::string(query) + "\n";
}

// `describe`'s doc: the class's object made by `query`, its fields described and printed, with the
// lines the print shows.
template <class Columns>
std::string describe_doc(std::string_view query) {
    std::string out =
        "Describe the fields with their name, doc, and type.\n\nReturns\n-------\nSequence[FieldDesc]\n\n"
        "Examples\n--------\n\n```python\n>>> import kelvara\n" +
        example_start(query) +
        ">>> fields = type(result).describe()\n"
        ">>> print(\"\\n\".join(f\"{f.name} ({f.type}): {f.doc}\" for f in fields))\n";
    // The expected output ends each line with "None" because describe leaves doc empty, and the
    // f-string prints it as None.
    for (const access::ColumnDesc& c : Columns::kColumns) out += std::string(c.name) + " (" + std::string(c.type) + "): None\n";
    return out + "\n```";
}

// Kept alive for the life of the process: the method objects point at them.
const char* keep(std::string text) {
    // Holding unique_ptr rather than strings keeps each c_str() stable when the vector grows; a
    // short string stored in place would move its characters on reallocation. The static vector is
    // never cleared.
    static std::vector<std::unique_ptr<std::string>> texts;
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}

// `move_as_dict`'s doc, the same for the six classes: a price query's answer moved into a data frame.
const char* move_as_dict_doc() {
    // Static, so the text is built once on first use and the same pointer serves all six classes.
    static const char* const doc = keep(
        "Move result structure into a Python dictionary, after which, the result structure will be empty.\n\n"
        "Parameters\n----------\nself: kelvara.tarvix result structure\n\nReturns:\ndict\n\nExamples\n--------\n\n"
        ">>> import kelvara, pandas\n" +
        example_start(std::string("uniswap_v3_pool_exchange_rate(\n...     ") + kExamplePool +
                      ", B.block_number(12370000), B.block_number(12380000))") +
        ">>> df = pandas.DataFrame.from_dict(result.move_as_dict())\n\n"
        "# df can be used as any pandas dataframe");
    return doc;
}

// `query`: the provider's call that answers with an object of the class, for the docs' examples.
template <class Columns>
void register_columns(nb::module_& m, std::string_view query) {
    using Py = PyColumns<Columns>;
    // Converted to an owned string so that keep can hold a null-terminated copy of the class name
    // for the life of the process.
    const std::string name(Columns::kName);
    // is_final stops Python code from subclassing the result class.
    auto cls = nb::class_<Py>(m, keep(name), nb::is_final());
    // The lambda takes the object by reference, so move_as_dict empties the very object Python
    // holds.
    cls.def("move_as_dict", [](Py& self) { return move_as_dict(self); }, nb::sig("def move_as_dict(self) -> dict[str, list[Any]]"));
    cls.def_static("describe", [] { return describe<Columns>(); }, nb::sig("def describe() -> list[FieldDesc]"));
    // Each method gets a text signature and a doc; both docs are pointers from keep, so they
    // outlive this registration call.
    finish_class(cls, kModule, "", {{"move_as_dict", "($self)", move_as_dict_doc()},
                                    {"describe", "()", keep(describe_doc<Columns>(query))}});
}

}  // namespace

nb::object utc_time_to_py(const access::UtcTime& t) {
    // Under a warnings filter set to "error", PyErr_WarnEx returns nonzero, and the warning is
    // raised as an exception instead of the conversion continuing.
    if (t.leap_second() &&
        PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) != 0) {
        raise_current();
    }
    // When no exception is raised, the instant is converted whether or not a leap second was
    // flagged.
    return instant_to_py(t.instant());
}

// Each row is moved into a new Python-owned object, with no copy of its strings.
nb::object make_token_info(access::TokenInfoRow row) { return nb::cast(PyTokenInfo{std::move(row)}); }
nb::object make_pool_info(access::PoolInfoRow row) { return nb::cast(PyUniswapV3PoolInfo{std::move(row)}); }
nb::object make_pool_slot0(access::PoolSlot0Row row) { return nb::cast(PyUniswapV3PoolSlot0Data{std::move(row)}); }

void register_tarvix_result_classes(nb::module_& m) {
    auto field = nb::class_<PyFieldDesc>(m, "FieldDesc", nb::is_final());
    // doc and type are optionals and come back as None when empty; describe always leaves doc
    // empty.
    field.def_prop_ro("name", [](const PyFieldDesc& s) { return s.name; });
    field.def_prop_ro("doc", [](const PyFieldDesc& s) { return s.doc; });
    field.def_prop_ro("type", [](const PyFieldDesc& s) { return s.type; });
    finish_class(field, kModule, "", {});

    auto token = nb::class_<PyTokenInfo>(m, "TokenInfo", nb::is_final());
    token.def_prop_ro("address", [](const PyTokenInfo& s) { return s.row.address; });
    token.def_prop_ro("name", [](const PyTokenInfo& s) { return s.row.name; });
    token.def_prop_ro("symbol", [](const PyTokenInfo& s) { return s.row.symbol; });
    token.def_prop_ro("decimals", [](const PyTokenInfo& s) { return s.row.decimals; });
    token.def_prop_ro("verified", [](const PyTokenInfo& s) { return s.row.verified; });
    // A fresh dict is built on each call, with the values converted the same way as through the
    // properties.
    token.def("to_dict", [](const PyTokenInfo& s) {
        nb::dict d;
        d["address"] = s.row.address;
        d["name"] = s.row.name;
        d["symbol"] = s.row.symbol;
        d["decimals"] = s.row.decimals;
        d["verified"] = s.row.verified;
        return d;
    }, nb::sig("def to_dict(self) -> dict[str, Any]"));
    // repr and str give the same text, the row's text().
    token.def("__repr__", [](const PyTokenInfo& s) { return s.row.text(); });
    token.def("__str__", [](const PyTokenInfo& s) { return s.row.text(); });
    finish_class(token, kModule, "", {{"to_dict", "($self)"}});

    auto pool = nb::class_<PyUniswapV3PoolInfo>(m, "UniswapV3PoolInfo", nb::is_final());
    pool.def_prop_ro("token0", [](const PyUniswapV3PoolInfo& s) { return s.row.token0; });
    pool.def_prop_ro("token1", [](const PyUniswapV3PoolInfo& s) { return s.row.token1; });
    pool.def_prop_ro("token0_symbol", [](const PyUniswapV3PoolInfo& s) { return s.row.token0_symbol; });
    pool.def_prop_ro("token1_symbol", [](const PyUniswapV3PoolInfo& s) { return s.row.token1_symbol; });
    pool.def_prop_ro("token0_decimals", [](const PyUniswapV3PoolInfo& s) { return s.row.token0_decimals; });
    pool.def_prop_ro("token1_decimals", [](const PyUniswapV3PoolInfo& s) { return s.row.token1_decimals; });
    // Goes through utc_time_to_py on each access, so every read of a leap-second time warns again.
    pool.def_prop_ro("created_at_timestamp", [](const PyUniswapV3PoolInfo& s) { return utc_time_to_py(s.row.created_at_timestamp); },
                     nb::sig("def created_at_timestamp(self) -> datetime.datetime"));
    pool.def_prop_ro("created_at_block", [](const PyUniswapV3PoolInfo& s) { return s.row.created_at_block; });
    // fee_tier is held as text and converted on each access, looking up decimal.Decimal anew each
    // time.
    pool.def_prop_ro("fee_tier", [](const PyUniswapV3PoolInfo& s) { return decimal_from_text(s.row.fee_tier); },
                     nb::sig("def fee_tier(self) -> decimal.Decimal"));
    pool.def_prop_ro("tick_spacing", [](const PyUniswapV3PoolInfo& s) { return s.row.tick_spacing; });
    pool.def("to_dict", [](const PyUniswapV3PoolInfo& s) {
        nb::dict d;
        d["token0"] = s.row.token0;
        d["token1"] = s.row.token1;
        d["token0_symbol"] = s.row.token0_symbol;
        d["token1_symbol"] = s.row.token1_symbol;
        d["token0_decimals"] = s.row.token0_decimals;
        d["token1_decimals"] = s.row.token1_decimals;
        // Like the property, the conversion can warn, or raise under an "error" filter, in the
        // middle of building the dict.
        d["created_at_timestamp"] = utc_time_to_py(s.row.created_at_timestamp);
        d["fee_tier"] = decimal_from_text(s.row.fee_tier);
        d["tick_spacing"] = s.row.tick_spacing;
        return d;
    }, nb::sig("def to_dict(self) -> dict[str, Any]"));
    pool.def("__repr__", [](const PyUniswapV3PoolInfo& s) { return s.row.text(); });
    pool.def("__str__", [](const PyUniswapV3PoolInfo& s) { return s.row.text(); });
    finish_class(pool, kModule, "", {{"to_dict", "($self)"}});

    auto slot0 = nb::class_<PyUniswapV3PoolSlot0Data>(m, "UniswapV3PoolSlot0Data", nb::is_final());
    slot0.def_prop_ro("timestamp", [](const PyUniswapV3PoolSlot0Data& s) { return s.row.timestamp; });
    slot0.def_prop_ro("block_number", [](const PyUniswapV3PoolSlot0Data& s) { return s.row.block_number; });
    slot0.def_prop_ro("tick", [](const PyUniswapV3PoolSlot0Data& s) { return s.row.tick; });
    // The value is turned into an arbitrary-size Python int, so no bits of a square-root price
    // wider than 64 bits are lost.
    slot0.def_prop_ro("sqrt_price_ratio_x96", [](const PyUniswapV3PoolSlot0Data& s) { return biguint_to_pyint(s.row.sqrt_price_ratio_x96); },
                      nb::sig("def sqrt_price_ratio_x96(self) -> int"));
    slot0.def("to_dict", [](const PyUniswapV3PoolSlot0Data& s) {
        nb::dict d;
        d["timestamp"] = s.row.timestamp;
        d["block_number"] = s.row.block_number;
        d["tick"] = s.row.tick;
        d["sqrt_price_ratio_x96"] = biguint_to_pyint(s.row.sqrt_price_ratio_x96);
        // Every one of the four values is a Python int, which the signature states.
        return d;
    }, nb::sig("def to_dict(self) -> dict[str, int]"));
    slot0.def("__repr__", [](const PyUniswapV3PoolSlot0Data& s) { return s.row.text(); });
    slot0.def("__str__", [](const PyUniswapV3PoolSlot0Data& s) { return s.row.text(); });
    finish_class(slot0, kModule, "", {{"to_dict", "($self)"}});

    // Shared by the calls and exchange-rate examples, which both query blocks 12370000 to
    // 12370010.
    const std::string example_pool(kExamplePool);
    const std::string blocks = ", B.block_number(12370000), B.block_number(12370010))";
    // Each column set is registered with the provider query that the examples in its describe doc
    // run.
    register_columns<access::AllTokenColumns>(m, "all_token_info(\"Ethereum\")");
    register_columns<access::BlockInfoColumns>(m, "blocks_by_number(\"Ethereum\", 12370000, 12370010)");
    register_columns<access::UniswapV3PoolCallsRowDataColumns>(m, "uniswap_v3_pool_calls(\n...     " + example_pool + blocks);
    register_columns<access::UniswapV3TokenPairPoolsRowDataColumns>(m, "uniswap_v3_token_pair_pools(\"WETH\", \"USDC\")");
    register_columns<access::UniswapV3PoolExchangeRateRowDataColumns>(m,
                                                                       "uniswap_v3_pool_exchange_rate(\n...     " + example_pool + blocks);
    register_columns<access::UniswapV3PoolLiquidityPositionsRowDataColumns>(
        m, "uniswap_v3_pool_liquidity_positions_by_number(" + example_pool + ", 12370000)");

    // Met only as results of the data provider: no module has them.
    keep_out_of_module(m, {"FieldDesc", "TokenInfo", "UniswapV3PoolInfo", "UniswapV3PoolSlot0Data", "AllTokenColumns",
                           "BlockInfoColumns", "UniswapV3PoolCallsRowDataColumns", "UniswapV3TokenPairPoolsRowDataColumns",
                           "UniswapV3PoolExchangeRateRowDataColumns", "UniswapV3PoolLiquidityPositionsRowDataColumns"});
}

}  // namespace kelvara::py
