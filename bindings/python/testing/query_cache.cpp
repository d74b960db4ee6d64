// kelvara._testing entries over the query result cache. A cached result is given and returned in
// its Python form (as for the market_rows entries); formats are "MessagePack" and "JSON". The
// cached-call entry reads the cache settings from the environment at every call (the process-wide
// data context reads them once), so that one process can try every setting.
#include "bindings/python/testing/query_cache.hpp"

#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "market_data/query_cache/cached_call.hpp"
#include "market_data/query_cache/query_context.hpp"
#include "market_data/rows/market_rows.hpp"

namespace kelvara::py {

namespace {

namespace rows = market_data::rows;
namespace data_source = market_data::data_source;
namespace query_cache = market_data::query_cache;

// Maps a cached-result name to its kind; an unknown name raises ValueError naming it.
rows::CachedResult result_kind(const std::string& name) {
    auto kind = rows::cached_result_from_name(name);
    if (!kind) raise(PyExc_ValueError, "unknown cached result: " + name);
    return *kind;
}

// Parsing is delegated to parse_cache_format; a name it does not know raises ValueError quoting
// the name.
query_cache::CacheFormat format_of(const std::string& name) {
    auto format = query_cache::parse_cache_format(name);
    if (!format) raise(PyExc_ValueError, "unknown cache format: " + name);
    return *format;
}

// Turns a Python value into the typed row T in two steps: first into a record tree under the
// document-value rules, then through the row reader. A shape that does not fit T raises ValueError
// with the reader's message.
template <class T>
T from_py(nb::handle value) {
    auto read = rows::from_tree<T>(py_to_value(value, kDocumentValues));
    if (!read) raise(PyExc_ValueError, read.error().message());
    return std::move(*read);
}

// The reverse of from_py: the row's tree converted into Python values.
template <class T>
nb::object to_py(const T& value) {
    return json_value_to_py(rows::to_tree(value));
}

// Copies the text into a new Python bytes object.
nb::bytes as_bytes(std::string_view s) { return nb::bytes(s.data(), s.size()); }

// The result kind picks T, so the same Python value can be encoded as any cached result the codec
// knows.
nb::bytes encode_file(const std::string& result, const std::string& call, nb::handle value, const std::string& format) {
    return rows::visit_cached_result(result_kind(result), [&]<class T>() {
        return as_bytes(query_cache::encode_cache_file(call, 0, from_py<T>(value), format_of(format)));
    });
}

// The file is read with the interpreter's lock released, and the ValueError is raised only after
// the inner block ends and the lock is back.
nb::object read_file(const std::string& result, const std::string& call, const std::string& path) {
    return rows::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        // read starts as a placeholder error so that no default T is built; the read call always
        // overwrites it.
        std::expected<T, DynError> read = std::unexpected(DynError(""));
        {
            GilRelease release;
            read = query_cache::read_cache_file<T>(call, path);
        }
        if (!read) raise(PyExc_ValueError, read.error().message());
        return to_py(*read);
    });
}

// The Python value and the format name are both turned into C++ values before the lock is dropped,
// because either step may raise.
bool write_file(const std::string& result, const std::string& call, const std::string& path, nb::handle value,
                const std::string& format, bool replace) {
    return rows::visit_cached_result(result_kind(result), [&]<class T>() {
        const T row = from_py<T>(value);
        const auto file_format = format_of(format);  // refused with the interpreter's lock held
        GilRelease release;
        // replace=True maps to WriteMode::Replace and False to CreateIfAbsent. The entry returns
        // True only when the store reports Stored::Written, so a file left in place counts as
        // False.
        return query_cache::write_cache_file(call, path, 0, row, file_format,
                                       replace ? query_cache::WriteMode::Replace : query_cache::WriteMode::CreateIfAbsent) ==
               query_cache::Stored::Written;
    });
}

// The encoder frames the start of a JSON cache file and then throws std::bad_alloc. The result
// tells a test whether store_cache_file put anything at path after its encoder failed.
bool write_failing(const std::string& call, const std::string& path) {
    return query_cache::store_cache_file(call, path, query_cache::WriteMode::CreateIfAbsent,
                                   [&]() -> std::expected<std::string, DynError> {
                                       std::string partial = query_cache::frame_cache_file(call, 0, query_cache::CacheFormat::JSON, "[");
                                       partial.reserve(1 << 20);
                                       throw std::bad_alloc();
                                   }) == query_cache::Stored::Written;
}

// Both sides are read as the same T before the comparison; verify_cache_result returns the
// (mismatch, tag) pair unchanged.
std::pair<bool, std::uint32_t> verify(const std::string& result, const std::string& call, const std::string& path,
                                      nb::handle cached, nb::handle live) {
    return rows::visit_cached_result(result_kind(result), [&]<class T>() {
        const T a = from_py<T>(cached);
        const T b = from_py<T>(live);
        return query_cache::verify_cache_result(call, path, a, b);
    });
}

// The settings are read before any lock is released, so a change to the environment between two
// calls takes effect on the next call.
nb::object cached_call(const std::string& result, const std::string& function, const std::string& args,
                       nb::callable live) {
    const query_cache::CacheSettings settings = query_cache::CacheSettings::from_env();
    return rows::visit_cached_result(result_kind(result), [&]<class T>() -> nb::object {
        // The live part is called from inside cached_call while the lock is released, so it takes
        // the lock back before calling into Python. A Python exception is not propagated; its
        // str() becomes the part's error text, and an answer that does not read as T becomes the
        // reader's message.
        query_cache::LivePart<T> part = [&]() -> std::expected<T, DynError> {
            nb::gil_scoped_acquire acquire;
            try {
                nb::object answer = live();
                auto read = rows::from_tree<T>(py_to_value(answer, kDocumentValues));
                if (!read) return std::unexpected(DynError(read.error().message()));
                return std::move(*read);
            } catch (nb::python_error& e) {
                return std::unexpected(DynError(nb::cast<std::string>(nb::str(e.value()))));
            }
        };
        // This is the same placeholder pattern as read_file: the result starts as an error and is
        // overwritten while the lock is released.
        std::expected<T, DynError> answer = std::unexpected(DynError(""));
        {
            GilRelease release;
            answer = query_cache::cached_call<T>(settings, function, args, part);
        }
        // Any error from the cached call is raised as RuntimeError, and only after the lock is
        // held again.
        if (!answer) raise(PyExc_RuntimeError, answer.error().message());
        return to_py(*answer);
    });
}

// Unset optional settings appear as None, and the format and the action are given by their text
// names.
nb::dict settings_dict(const query_cache::CacheSettings& s) {
    nb::dict d;
    d["log_file"] = s.log_file ? nb::object(nb::str(s.log_file->c_str())) : nb::none();
    d["log_precall"] = s.log_precall;
    d["cache_dir"] = s.cache_dir ? nb::object(nb::str(s.cache_dir->c_str())) : nb::none();
    d["format"] = std::string(query_cache::cache_format_text(s.format));
    d["action"] = std::string(data_source::cache_action_text(s.action));
    d["correlation_id"] = s.correlation_id ? nb::object(nb::str(s.correlation_id->c_str())) : nb::none();
    return d;
}

// With a path, the settings are built from that file for this call. Without one, the process-wide
// context is used, and it is built on its first use.
nb::dict data_context(std::optional<std::string> path) {
    auto context = path ? query_cache::cache_settings_from_path(*path) : query_cache::cache_settings();
    if (!context) raise(PyExc_RuntimeError, context.error().message());
    nb::dict d = settings_dict((*context)->settings);
    // The debug text is added next to the settings, so one dict shows both.
    d["debug"] = query_cache::TarvixDataSource::debug_text();
    return d;
}

}  // namespace

// query_cache_file_name is bound straight to the library function with no Python-side conversion.
void register_query_cache_testing(nb::module_& testing) {
    testing.def("query_cache_file_name", &query_cache::cache_file_name, nb::arg("function"), nb::arg("args"),
                "The cache file name of a call: the function name, \"-\" and the hash of the arguments text.");
    testing.def("query_cache_encode_file", &encode_file, nb::arg("result"), nb::arg("call"), nb::arg("value").none(),
                nb::arg("format"), "The bytes of the cache file holding a result for a call.");
    testing.def("query_cache_read_file", &read_file, nb::arg("result"), nb::arg("call"), nb::arg("path"),
                "Reads the cache file at path for a call; ValueError with the reader's message.");
    testing.def("query_cache_write_file", &write_file, nb::arg("result"), nb::arg("call"), nb::arg("path"),
                nb::arg("value").none(), nb::arg("format"), nb::arg("replace") = false,
                "Writes a cache file (failures are logged); whether it was put in place.");
    testing.def("query_cache_write_failing", &write_failing, nb::arg("call"), nb::arg("path"),
                "Writes a cache file whose encoder fails midway; whether anything was put in place.");
    testing.def("query_cache_verify", &verify, nb::arg("result"), nb::arg("call"), nb::arg("path"),
                nb::arg("cached").none(), nb::arg("live").none(),
                "Compares a cached and a live result: (mismatch, tag), writing the dumps on a mismatch.");
    testing.def("query_cached_call", &cached_call, nb::arg("result"), nb::arg("function"), nb::arg("args"),
                nb::arg("live"),
                "Runs a cached call with the settings read from the environment now; live() gives the answer "
                "in Python form or raises (its text is the error). RuntimeError with the call's error.");
    testing.def("query_cache_settings", [] { return settings_dict(query_cache::CacheSettings::from_env()); },
                "The cache settings read from the environment now.");
    testing.def("query_data_context", &data_context, nb::arg("path") = nb::none(),
                "The process-wide data context's settings and debug text (built on first use); RuntimeError "
                "with its error.");
}

}  // namespace kelvara::py
