// The connections of a fetch to the market-data service (private to market_data/service). A fetch
// builds its client settings once from the `grpc` endpoint (settings_from_endpoint), opens a
// connection per call with open_connection (the client's own transport, market_data/grpc_client),
// makes its call and drops everything.
//
// Every connection is made within connect_timeout(), every call carries a deadline of
// call_timeout() (market_data/data_source/data_source.hpp); both end early, as CANCELLED "Cancelled", once
// the cancellation of the runtime task they run in is set (runtime::current_cancellation). An API key
// (or the URL's user name and password) is sent only over TLS, a Unix socket or to a loopback
// address.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "market_data/grpc_client/client.hpp"
#include "market_data/service/errors.hpp"
#include "market_data/data_source/data_source.hpp"

namespace kelvara::market_data::service {

// Where and how to connect, parsed once per connection from the endpoint's URL.
struct ClientSettings {
    std::string target;        // the target as messages name it: "host:port", "ipv4:…", "ipv6:[…]:port" or "unix:/path"
    grpc_client::Target address;        // where the transport connects
    std::string host;          // the URL's host (empty for a Unix socket)
    bool unix_socket = false;
    bool tls = false;          // https: TLS with the system's root certificates, the host name checked, ALPN "h2"
    std::string root_certificates;  // PEM, read when the settings are built (https only)
    std::optional<std::string> api_key;
    // The URL's user name and password as an HTTP basic authorization, sent as `authorization`.
    std::optional<std::string> authorization;
    bool enable_compression = false;
    // Whether credentials (the key, the URL's user name and password) may travel on this endpoint:
    // TLS, a Unix socket or a loopback host (market_data/endpoint/endpoint_url.hpp).
    bool key_may_travel() const;
};

// Builds the settings from a URL (no I/O but reading the root certificates for https).
std::expected<ClientSettings, TarvixClientError> settings_from_endpoint(const market_data::data_source::EndpointDescriptor& endpoint);

// A new connection, made now (within connect_timeout()). Failures: InvalidArgument for an API key
// or user information that may not travel on this endpoint (nothing is connected), Transport when
// the connection, TLS or HTTP/2 handshake fails (its cause says which), Status DEADLINE_EXCEEDED
// "Service was not ready: …" when it is not up within the connect timeout, Status CANCELLED
// "Cancelled" when the current cancellation is set meanwhile.
std::expected<std::unique_ptr<grpc_client::Connection>, TarvixClientError> open_connection(const ClientSettings& settings);

// A call's options on `path`: the deadline (call_timeout()), the current cancellation, gzip when
// the endpoint asks for it, the URL's user name and password as `authorization` ("Basic …"), and
// the API key as `x-api-key` (a key with a control byte other than the tab, or DEL: INVALID_ARGUMENT
// "invalid api key", nothing sent).
std::expected<grpc_client::CallOptions, Status> call_options(const ClientSettings& settings, std::string path);

// The largest reply message accepted.
inline constexpr std::uint32_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

}  // namespace kelvara::market_data::service
