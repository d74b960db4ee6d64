// The data-source configuration: where the market-data gRPC service and the Ethereum JSON-RPC node
// are, read once per process from a small TOML file (named by TARVIX_CONFIG or given by the
// caller), and the network deadlines every remote call uses.
//
//     [grpc]
//     url = "https://data.example:443"
//     api-key = "..."
//     enable-compression = true
//
//     [eth-rpc]
//     url = "https://node.example"
//
// An API key never appears in a text this file builds: debug forms, errors and excerpts of the
// TOML document show it redacted.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"

namespace kelvara::market_data::data_source {

// One remote endpoint (TOML keys `url`, `api-key`, `enable-compression`).
struct EndpointDescriptor {
    std::string url;                     // kept exactly as written
    std::optional<std::string> api_key;  // an empty key is a present, empty key
    bool enable_compression = false;     // gRPC message compression; not used for JSON-RPC

    // `url` when there is no key, else `url` + "?api-key=" + the key (plain concatenation).
    std::string url_with_api_key() const;
    // EndpointDescriptor { url: "...", api_key: Some(<redacted>), enable_compression: false }
    std::string redacted_debug() const;

    bool operator==(const EndpointDescriptor&) const = default;
};

// The whole configuration (TOML keys `grpc`, `eth-rpc`).
struct DataSource {
    std::optional<EndpointDescriptor> grpc;
    std::optional<EndpointDescriptor> eth_rpc;

    // The `grpc` endpoint, or "gRPC configuration missing".
    std::expected<const EndpointDescriptor*, DynError> grpc_endpoint() const;
    // The `eth-rpc` endpoint, or "eth RPC configuration missing".
    std::expected<const EndpointDescriptor*, DynError> eth_rpc_endpoint() const;
    // DataSource { grpc: ..., eth_rpc: ... } with every key redacted.
    std::string redacted_debug() const;

    bool operator==(const DataSource&) const = default;
};

// The process-wide configuration. The first of `load_data_source` and `load_data_source_from` to
// run loads the file once; its result, success or failure, holds for the rest of the process (a
// later call gets the same configuration, or a new error with the stored error's text). A later
// call naming another path than the one loaded fails naming both paths.
//
// `load_data_source` reads TARVIX_CONFIG on every call ("TARVIX_CONFIG environment variable not
// set" when it is unset or not UTF-8, whatever was loaded before).
std::expected<std::shared_ptr<const DataSource>, DynError> load_data_source();
// The refusal of `load_data_source` when TARVIX_CONFIG is unset (or not UTF-8).
inline constexpr std::string_view kConfigurationNotSet = "TARVIX_CONFIG environment variable not set";
std::expected<std::shared_ptr<const DataSource>, DynError> load_data_source_from(std::string_view path);
// The most bytes a data-source file is read with.
inline constexpr std::uint64_t kMaxDataSourceFileBytes = std::uint64_t{4} << 20;
// The one-time loader behind both: opens, reads (UTF-8 required) and parses the file. No cell.
// The file is opened without blocking: a FIFO or a device is refused ("not a regular file"), and
// so is a file of more than kMaxDataSourceFileBytes ("the file holds more than 4194304 bytes").
std::expected<std::shared_ptr<const DataSource>, DynError> read_data_source_file(std::string_view path);
// Reads a TOML document into a DataSource. Errors read "TOML parse error at line L, column C",
// an excerpt of the offending line with a caret mark (any key redacted) and the reason.
std::expected<DataSource, DynError> parse_data_source(std::string_view toml_text);

// The error naming both paths when the process-wide load, done or refused, read another path than
// `path`; none before any load and for the same path (in any spelling). After a refused load it is
// the refusal's own text whole, then why `path` is not read (path_not_read_text).
std::optional<DynError> another_path_error(std::string_view path);

// The text of a path given after the process's first load of its configuration failed:
// `first_failure` whole, then "the data-source configuration of this process {why}; it is not
// loaded from '{path}' now (a process loads its configuration once)".
std::string path_not_read_text(std::string_view first_failure, std::string_view why, std::string_view path);

// The path that the one process-wide load used (empty before any load).
std::string loaded_data_source_path();
// Whether the one process-wide load has run (whatever it read).
bool data_source_loaded();

// Network deadlines, read once from TARVIX_CONNECT_TIMEOUT_SECS and TARVIX_CALL_TIMEOUT_SECS
// (positive decimal seconds; a bad value is reported with a WARN event and the default is used).
// Every gRPC call and every JSON-RPC request uses both.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{600'000};
std::chrono::milliseconds connect_timeout();
std::chrono::milliseconds call_timeout();
// The reading of one such setting's value (for tests): the duration, or the WARN text.
std::expected<std::chrono::milliseconds, std::string> parse_timeout_setting(std::string_view name,
                                                                           std::string_view value,
                                                                           std::chrono::milliseconds fallback);

}  // namespace kelvara::market_data::data_source
