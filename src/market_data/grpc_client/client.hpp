// A small synchronous gRPC client over HTTP/2 (libnghttp2), TLS (OpenSSL) and gzip (zlib): one
// connection, one call, driven by one blocking loop on the caller's thread (no thread of its own).
// It is no general HTTP/2 library, and its limits are deliberate: one connection per call (no pool,
// no reuse, one stream per connection), one request message per call (the reply may stream), no
// proxy (a proxy named in the environment is not used), no retries of its own.
//
// `Connection::open` connects a TCP address or a Unix socket within the connect timeout: the name
// resolved (on the C library's resolver, abandoned to it at the timeout), the addresses tried in
// turn, each with an equal share of the time left, then for https the TLS handshake (the given root
// certificates, the host name checked, ALPN "h2" required), then the service's HTTP/2 SETTINGS. `start` sends one request message on a
// method's path; `read` hands out the reply's messages as Reply (reply.hpp) reads them, each valid
// until the next read, and fails the call when the call's deadline passes (DEADLINE_EXCEEDED
// "Deadline Exceeded"), when the stream is reset (the HTTP/2 error code mapped to a status as gRPC
// maps it; a reply that breaks the HTTP/2 rules is reset by the library at once, naming the header
// it refused when it says which), when the library ends the session (its GOAWAY's code mapped the
// same way) or when the connection ends (UNAVAILABLE). `cancel` resets the stream (CANCEL).
//
// A cancellation flag (optional, set from another thread) is looked at at least every
// kCancelCheckInterval while the connection or the call waits: once set, `open` fails with
// `cancelled` and `read` ends the call as CANCELLED "Cancelled", the stream reset with CANCEL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "market_data/grpc_client/reply.hpp"

namespace kelvara::market_data::grpc_client {

// The longest a wait goes without looking at the cancellation flag.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{20};

// Where to connect.
struct Target {
    std::string unix_path;  // a Unix socket when not empty
    std::string host;       // the name or address to resolve: an IPv6 address without brackets, "%zone" appended
    std::string port;
    std::string authority;  // the request's :authority
    bool tls = false;
    std::string server_name;        // the name (or address) the certificate must be for; SNI for a name
    std::string root_certificates;  // PEM
};

// Why a connection was not made: not within the connect timeout, or what failed.
struct ConnectFailure {
    bool timed_out = false;
    std::string cause;
    bool cancelled = false;
};

struct CallOptions {
    std::string path;  // "/package.Service/Method"
    std::vector<std::pair<std::string, std::string>> metadata;
    std::chrono::milliseconds timeout{0};  // the call's deadline, from start (sent as grpc-timeout)
    bool compression = false;  // gzip the request; accept gzip and deflate replies
    std::uint32_t receive_limit = 4 * 1024 * 1024;
    const std::atomic<bool>* cancelled = nullptr;  // set from another thread to end the call
};

class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, ConnectFailure> open(
        const Target& target, std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the call's headers and its one request message (framed here, gzip-compressed when asked).
    // One call per connection.
    void start(const CallOptions& options, std::span<const std::uint8_t> request);
    // The next reply message; none at the end of a reply whose status is OK; the status of a failed
    // call otherwise (the trailers' status, or the failure met first).
    std::expected<std::optional<std::span<const std::uint8_t>>, Status> read();
    // Ends the call now: the stream is reset with CANCEL.
    void cancel();
    // Whether the reply's response headers have come (status 200, not a trailers-only reply): a
    // failure after them is one of the reply stream, before them one of the call.
    bool headers_arrived() const;

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::market_data::grpc_client
