// The two inner layers of the provider's transport stack: the HTTP transport (one POST over
// libcurl, HTTP/1.1 with OpenSSL) and the retry layer around it, which sends a rate-limited
// request again after the back-off the node asks for, within the request's total deadline.
//
// Every request has a connect timeout and a total deadline (the shared timeout settings); the
// deadline covers every attempt and every wait. The blocking part of a request (the attempts and the
// waits between them) runs through the runtime's wait hook, so a Python caller's thread lets go of
// the interpreter meanwhile. In a runtime task with a cancellation flag (runtime::current_cancellation)
// the transfer and the waits look at it every 20 ms and end the request as Cancelled once it is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/eth_rpc/transport.hpp"

namespace kelvara::market_data::eth_rpc {

using Clock = std::chrono::steady_clock;

struct HttpSettings {
    NodeAddress address;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds call_timeout{600'000};
};

// What one POST brought back.
struct HttpReply {
    long status = 0;
    std::string body;
    std::optional<std::chrono::milliseconds> retry_after;  // the Retry-After header, when it parses
};

// The trusted certificates of an HTTPS node are read by the rule the gRPC client reads them with
// (market_data/endpoint/root_certificates.hpp) when the transport's first request is about to be
// sent, and kept for its later ones; when that rule finds none, every request fails before
// connecting with its reason (no other store is tried). A plain-HTTP node, or a transport that
// never sends (its answers all come from the cache), reads none.
class HttpTransport {
public:
    explicit HttpTransport(HttpSettings settings) : settings_(std::move(settings)) {}
    // POSTs `body` to the node; the attempt ends by `deadline`. Errors name the shown URL only.
    std::expected<HttpReply, TransportError> post(std::string_view body, Clock::time_point deadline) const;
    const HttpSettings& settings() const { return settings_; }

private:
    const std::expected<std::string, std::string>& certificates() const;

    HttpSettings settings_;
    mutable std::once_flag certificates_read_;
    mutable std::expected<std::string, std::string> certificates_;  // PEM, or why there is none
};

// The retry layer's fixed settings.
struct RetrySettings {
    std::uint32_t max_retries = 10;
    std::chrono::milliseconds initial_backoff{1000};
    std::uint64_t compute_units_per_second = 500;
    std::uint64_t units_per_request = 17;  // the budget admits 500 / 17 = 29 requests per second
};

// Sends a request and, while the answer is a rate limit (HTTP 429, or a JSON-RPC error of code 429
// or -32005), sends it again after a wait: the Retry-After the node gave, else 1000 ms, plus whole
// seconds when more requests are in flight than the compute budget admits. At most max_retries
// retries; a wait that would pass the deadline ends the request with the rate-limit error at once.
// The answers it hands on, and its errors, hold no spelling of the API key: the key is masked in
// the node's texts as they are read (an error's message and data, an id that is a text), so the
// layers above hold the node's texts masked; a result is the node's data and comes as it was sent.
class RetryTransport final : public JsonRpcTransport {
public:
    RetryTransport(std::shared_ptr<const HttpTransport> http, RetrySettings settings = {})
        : http_(std::move(http)), settings_(settings) {}
    std::expected<market_data::eth_rpc::JsonRpcAnswer, TransportError> call(const RequestPacket& request) override;
    std::uint32_t in_flight() const { return in_flight_.load(); }

private:
    std::expected<market_data::eth_rpc::JsonRpcAnswer, TransportError> send(const std::string& body);

    std::shared_ptr<const HttpTransport> http_;
    RetrySettings settings_;
    std::atomic<std::uint32_t> in_flight_{0};
};

// The wait before the next attempt for a Retry-After header value: whole seconds, or an HTTP date.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

}  // namespace kelvara::market_data::eth_rpc
