// The per-fetch connection to the market-data service (private to market_data/service: it includes the
// gRPC headers). A fetch makes a TarvixConnection from the `grpc` endpoint, asks it once for its
// client settings, opens a channel per service client with connect_channel, makes its call(s) and
// drops everything.
//
// Every channel connects within connect_timeout(), every call carries a deadline of
// call_timeout() (market_data/rows/data_source.hpp), and an API key (or the URL's user name and
// password) is sent only over TLS, a Unix socket or to a loopback address.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "market_data/service/errors.hpp"
#include "market_data/rows/data_source.hpp"

namespace kelvara::grpc_libclient {

// Where and how to connect, parsed once per connection from the endpoint's URL.
struct ClientSettings {
    std::string target;        // the gRPC target: "host:port" or "unix:/path"
    std::string host;          // the URL's host (empty for a Unix socket)
    bool unix_socket = false;
    bool tls = false;          // https: TLS with the system's root certificates, ALPN "h2"
    std::string root_certificates;  // PEM, read when the settings are built (https only)
    std::optional<std::string> api_key;
    // The URL's user name and password as an HTTP basic authorization, sent as `authorization`.
    std::optional<std::string> authorization;
    bool enable_compression = false;
    // Whether credentials (the key, the URL's user name and password) may travel on this endpoint:
    // TLS, a Unix socket or a loopback host (market_data/rows/endpoint_url.hpp).
    bool key_may_travel() const;
};

// Builds the settings from a URL (no I/O but reading the root certificates for https).
std::expected<ClientSettings, TarvixClientError> settings_from_endpoint(const tarvix::io::EndpointDescriptor& endpoint);

class TarvixConnection {
public:
    explicit TarvixConnection(const tarvix::io::EndpointDescriptor& endpoint) : endpoint_(endpoint) {}
    // The settings, built by the first successful call; a failure leaves them unbuilt, and the
    // next call tries again. The error's message is the transport variant's text.
    std::expected<const ClientSettings*, DynError> client();

private:
    tarvix::io::EndpointDescriptor endpoint_;
    std::mutex mutex_;
    std::optional<ClientSettings> settings_;
};

// A new channel, connected now (within connect_timeout()). Failures: InvalidArgument for an API
// key or user information that may not travel on this endpoint (nothing is connected), Transport when the connection,
// TLS or HTTP/2 handshake fails, Status DEADLINE_EXCEEDED "Service was not ready: …" when it is
// not up within the connect timeout.
std::expected<std::shared_ptr<grpc::Channel>, TarvixClientError> connect_channel(const ClientSettings& settings);

// Readies a call's context: the deadline, gzip when the endpoint asks for it, the URL's user name
// and password as `authorization` ("Basic …"), and the API key as `x-api-key` (a key with a byte outside printable ASCII: INVALID_ARGUMENT "invalid api key",
// nothing sent).
// Checks first that the channel is still ready ("Service was not ready: …" otherwise).
std::optional<RpcStatus> prepare_call(grpc::ClientContext& context, grpc::Channel& channel,
                                      const ClientSettings& settings);

// A finished call's status in this client's terms (the receive limit's failure reads as
// OUT_OF_RANGE "Error, decoded message length too large: …").
RpcStatus status_of(const grpc::Status& status, const grpc::ClientContext& context);

// The largest reply message accepted.
inline constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;

}  // namespace kelvara::grpc_libclient
