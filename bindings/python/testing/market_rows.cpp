// kelvara._testing entries over the market-data row codec: a cached result is given or returned in
// its Python form (what json.loads makes of its compact JSON, with non-finite floats kept as
// floats) and written or read in one of the forms "msgpack" (bytes), "json" (pretty text) and
// "compact_json" (text). Reading errors raise ValueError with the reader's message.
#include "testing/market_rows.hpp"

#include <string>
#include <string_view>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "class_support.hpp"
#include "py_value.hpp"
#include "simulator/tx_request_py.hpp"
#include "market_data/rows/market_rows.hpp"

namespace kelvara::py {

namespace {

namespace io = tarvix::io;

io::CachedResult result_kind(const std::string& name) {
    auto kind = io::cached_result_from_name(name);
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
    return io::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        auto read = io::from_tree<T>(tree);
        if (!read) raise(PyExc_ValueError, read.error().message());
        switch (form) {
            case Form::MsgPack: {
                const auto bytes = io::to_msgpack(*read);
                return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
            case Form::Json: return nb::str(io::to_pretty_json(*read).c_str());
            case Form::CompactJson: break;
        }
        const std::string text = io::to_compact_json(*read);
        return nb::str(text.data(), text.size());
    });
}

nb::object decode(const std::string& result, nb::handle payload, const std::string& form_name) {
    const Form form = form_of(form_name);
    std::string data;
    if (PyBytes_Check(payload.ptr())) {
        data.assign(PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
    } else {
        data = nb::cast<std::string>(payload);
    }
    return io::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        std::expected<T, record::ReadError> read =
            form == Form::MsgPack
                ? io::read_msgpack<T>({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})
                : io::read_json<T>(data);
        if (!read) raise(PyExc_ValueError, read.error().message());
        return json_value_to_py(io::to_tree(*read));
    });
}

}  // namespace

void register_market_rows_testing(nb::module_& testing) {
    testing.def("market_rows_results", [] {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < io::kCachedResultCount; ++i) {
            names.emplace_back(io::cached_result_name(static_cast<io::CachedResult>(i)));
        }
        return names;
    }, "The names of the cached results the row codec writes and reads.");
    testing.def("market_rows_encode", &encode, nb::arg("result"), nb::arg("value").none(), nb::arg("form"),
                "Writes a cached result given in its Python form, in the form \"msgpack\", \"json\" or \"compact_json\".");
    testing.def("market_rows_decode", &decode, nb::arg("result"), nb::arg("payload"), nb::arg("form"),
                "Reads a cached result from MessagePack bytes (\"msgpack\") or JSON text (\"json\") into its Python form.");
}

}  // namespace kelvara::py
