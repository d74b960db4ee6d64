// kelvara._testing entries over the market-data row codec: a cached result is given or returned in
// its Python form (what json.loads makes of its compact JSON, with non-finite floats kept as
// floats) and written or read in one of the forms "msgpack" (bytes), "json" (pretty text) and
// "compact_json" (text). Reading errors raise ValueError with the reader's message.
// pool_call_entries_decode reads a cached list of pool-call rows as the replay does (straight into
// typed calls): a list of [block_number, trace_index, from, call], the call written back as a dict
// (UniswapV3PoolCall::to_value) or, when it does not read, the reader's message.
#include "bindings/python/testing/market_rows.hpp"

#include <string>
#include <string_view>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/pool_call_entries.hpp"

namespace kelvara::py {

namespace {

namespace rows = market_data::rows;

rows::CachedResult result_kind(const std::string& name) {
    auto kind = rows::cached_result_from_name(name);
    if (!kind) raise(PyExc_ValueError, "unknown cached result: " + name);
    return *kind;
}

enum class Form { MsgPack, Json, CompactJson };

Form form_of(const std::string& name) {
    if (name == "msgpack") return Form::MsgPack;
    if (name == "json") return Form::Json;
    if (name == "compact_json") return Form::CompactJson;
    raise(PyExc_ValueError, "unknown form: " + name + " (msgpack, json or compact_json)");
}

nb::object encode(const std::string& result, nb::handle value, const std::string& form_name) {
    const Form form = form_of(form_name);
    const record::Value tree = py_to_value(value, kDocumentValues);
    return rows::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        auto read = rows::from_tree<T>(tree);
        if (!read) raise(PyExc_ValueError, read.error().message());
        switch (form) {
            case Form::MsgPack: {
                const auto bytes = rows::to_msgpack(*read);
                return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
            case Form::Json: return nb::str(rows::to_pretty_json(*read).c_str());
            case Form::CompactJson: break;
        }
        const std::string text = rows::to_compact_json(*read);
        return nb::str(text.data(), text.size());
    });
}

std::string payload_bytes(nb::handle payload) {
    if (PyBytes_Check(payload.ptr())) {
        return std::string(PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
    }
    return nb::cast<std::string>(payload);
}

nb::list decode_pool_call_entries(nb::handle payload, const std::string& form_name) {
    const Form form = form_of(form_name);
    const std::string data = payload_bytes(payload);
    auto read = form == Form::MsgPack
                    ? rows::read_msgpack<rows::PoolCallEntries>({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})
                    : rows::read_json<rows::PoolCallEntries>(data);
    if (!read) raise(PyExc_ValueError, read.error().message());
    nb::list out;
    for (const rows::PoolCallEntry& e : *read) {
        nb::object call = e.call ? json_value_to_py(e.call->to_value()) : nb::str(e.call.error().c_str());
        out.append(nb::make_tuple(e.block_number, e.trace_index, nb::str(e.from.lower_hex().c_str()), call));
    }
    return out;
}

nb::object decode(const std::string& result, nb::handle payload, const std::string& form_name) {
    const Form form = form_of(form_name);
    const std::string data = payload_bytes(payload);
    return rows::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        std::expected<T, record::ReadError> read =
            form == Form::MsgPack
                ? rows::read_msgpack<T>({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})
                : rows::read_json<T>(data);
        if (!read) raise(PyExc_ValueError, read.error().message());
        return json_value_to_py(rows::to_tree(*read));
    });
}

}  // namespace

void register_market_rows_testing(nb::module_& testing) {
    testing.def("market_rows_results", [] {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < rows::kCachedResultCount; ++i) {
            names.emplace_back(rows::cached_result_name(static_cast<rows::CachedResult>(i)));
        }
        return names;
    }, "The names of the cached results the row codec writes and reads.");
    testing.def("market_rows_encode", &encode, nb::arg("result"), nb::arg("value").none(), nb::arg("form"),
                "Writes a cached result given in its Python form, in the form \"msgpack\", \"json\" or \"compact_json\".");
    testing.def("market_rows_decode", &decode, nb::arg("result"), nb::arg("payload"), nb::arg("form"),
                "Reads a cached result from MessagePack bytes (\"msgpack\") or JSON text (\"json\") into its Python form.");
    testing.def("pool_call_entries_decode", &decode_pool_call_entries, nb::arg("payload"), nb::arg("form"),
                "Reads a cached list of pool-call rows as the replay does: (block, trace index, from, call dict or "
                "the call reader's message) per row.");
}

}  // namespace kelvara::py
