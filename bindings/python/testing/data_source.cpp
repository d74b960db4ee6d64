// kelvara._testing entries over the data-source configuration and the runtime's waits:
//   parse_data_source(text)            TOML text -> {"grpc": endpoint|None, "eth_rpc": endpoint|None}
//   load_data_source()                 the process-wide configuration (TARVIX_CONFIG), same form
//   load_data_source_from(path)        the process-wide configuration from a path, same form
//   loaded_data_source_path()          the path the process's one load used ("" before it)
//   data_source_debug(text)            the redacted debug text of a parsed document
//   url_with_api_key(url, key)         the JSON-RPC URL form of an endpoint
//   grpc_endpoint(text) / eth_rpc_endpoint(text)   the endpoint of a parsed document, or its error
//   parse_timeout_setting(name, value, fallback_ms) -> milliseconds, or ValueError(the WARN text)
//   network_timeouts()                 (connect, call) in milliseconds, as read from the environment
//   block_on_from_worker()             the error of a block_on made on a runtime worker
//   block_on_until_file(entered, path, seconds)  block_on a task that creates `entered`, then waits
//                                      for `path` to exist; True if it did
// An endpoint is {"url", "api_key" (None when absent), "enable_compression"}. Failures raise
// ValueError with the error's text.
#include "bindings/python/testing/data_source.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/python/class_support.hpp"
#include "runtime/runtime.hpp"
#include "market_data/data_source/data_source.hpp"

namespace kelvara::py {

namespace data_source = market_data::data_source;

namespace {

nb::object endpoint_dict(const std::optional<data_source::EndpointDescriptor>& e) {
    if (!e) return nb::none();
    nb::dict d;
    d["url"] = e->url;
    d["api_key"] = e->api_key ? nb::object(nb::str(e->api_key->c_str(), e->api_key->size())) : nb::none();
    d["enable_compression"] = e->enable_compression;
    return d;
}

nb::dict source_dict(const data_source::DataSource& s) {
    nb::dict d;
    d["grpc"] = endpoint_dict(s.grpc);
    d["eth_rpc"] = endpoint_dict(s.eth_rpc);
    return d;
}

data_source::DataSource parsed(const std::string& text) {
    auto r = data_source::parse_data_source(text);
    if (!r) raise(PyExc_ValueError, r.error().message());
    return *std::move(r);
}

nb::dict loaded(std::expected<std::shared_ptr<const data_source::DataSource>, DynError> r) {
    if (!r) raise(PyExc_ValueError, r.error().message());
    return source_dict(**r);
}

}  // namespace

void register_data_source_testing(nb::module_& testing) {
    testing.def("parse_data_source", [](const std::string& text) { return source_dict(parsed(text)); });
    testing.def("load_data_source", [] { return loaded(data_source::load_data_source()); });
    testing.def("load_data_source_from", [](const std::string& path) { return loaded(data_source::load_data_source_from(path)); });
    testing.def("loaded_data_source_path", [] { return data_source::loaded_data_source_path(); });
    testing.def("data_source_debug", [](const std::string& text) { return parsed(text).redacted_debug(); });
    testing.def("url_with_api_key", [](std::string url, std::optional<std::string> key) {
        return data_source::EndpointDescriptor{std::move(url), std::move(key), false}.url_with_api_key();
    });
    testing.def("grpc_endpoint", [](const std::string& text) {
        auto s = parsed(text);
        auto e = s.grpc_endpoint();
        if (!e) raise(PyExc_ValueError, e.error().message());
        return endpoint_dict(**e);
    });
    testing.def("eth_rpc_endpoint", [](const std::string& text) {
        auto s = parsed(text);
        auto e = s.eth_rpc_endpoint();
        if (!e) raise(PyExc_ValueError, e.error().message());
        return endpoint_dict(**e);
    });
    testing.def("parse_timeout_setting", [](const std::string& name, const std::string& value, std::int64_t fallback_ms) {
        auto r = data_source::parse_timeout_setting(name, value, std::chrono::milliseconds(fallback_ms));
        if (!r) raise(PyExc_ValueError, r.error());
        return static_cast<std::int64_t>(r->count());
    });
    testing.def("network_timeouts", [] {
        return nb::make_tuple(static_cast<std::int64_t>(data_source::connect_timeout().count()),
                              static_cast<std::int64_t>(data_source::call_timeout().count()));
    });
    testing.def("block_on_from_worker", [] {
        auto rt = runtime::global_runtime();
        if (!rt) raise(PyExc_ValueError, rt.error().message());
        const auto runtime = *rt;
        auto answer = runtime.block_on([runtime]() -> std::string {
            auto inner = runtime.block_on([]() -> std::expected<int, DynError> { return 1; });
            std::string texts = inner ? std::string("no error") : inner.error().message();
            try {
                (void)runtime.block_on([] { return 2; });
                texts += "\nno exception";
            } catch (const DynError& e) {
                texts += "\n" + e.message();
            }
            return texts;
        });
        return answer;
    });
    testing.def("block_on_until_file", [](const std::string& entered, const std::string& path, double seconds) {
        auto rt = runtime::global_runtime();
        if (!rt) raise(PyExc_ValueError, rt.error().message());
        return rt->block_on([entered, path, seconds] {
            std::FILE* marker = std::fopen(entered.c_str(), "w");
            if (marker) std::fclose(marker);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < limit) {
                std::error_code ec;
                if (std::filesystem::exists(path, ec)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        });
    });
}

}  // namespace kelvara::py
