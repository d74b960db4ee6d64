// The JSON-RPC transport stack of the Ethereum provider, outermost first: the response cache
// (transport_cache.hpp), the retry layer for rate-limited requests and the HTTP transport over
// libcurl (http_transport.hpp). Each layer is a JsonRpcTransport that hands a request packet to the
// next one and returns the node's answer or a transport error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "market_data/eth_rpc/json_rpc.hpp"

namespace kelvara::market_data::eth_rpc {

// One request: its method, id and parameters (raw JSON text; none: no "params" member).
struct JsonRpcRequest {
    std::string method;
    market_data::eth_rpc::JsonRpcId id;
    std::optional<std::string> params;

    // {"jsonrpc":"2.0","id":…,"method":…[,"params":…]}
    std::string body() const;
};

// What a client sends: one request, or a batch of them.
struct RequestPacket {
    std::vector<JsonRpcRequest> requests;
    bool batch = false;

    static RequestPacket single(JsonRpcRequest r) { return {{std::move(r)}, false}; }
    std::string body() const;
};

// A failure of a transport layer (the node's own error responses are answers, not these).
struct TransportError {
    enum class Kind : std::uint8_t {
        Http,           // no answer: connection, TLS, timeout, an HTTP status other than 2xx and 429
        Deadline,       // the total deadline passed
        RateLimited,    // HTTP 429 (or the node's rate-limit error) that the retries did not get past
        InvalidAnswer,  // a body that is not a JSON-RPC answer
        Refused,        // refused before sending (the cache layer's Read and Verify refusals, batches)
        Cancelled,      // the runtime task's cancellation was set (runtime::current_cancellation)
    } kind = Kind::Http;
    std::string message;
};

// "Batch requests are not supported yet"
inline constexpr std::string_view kBatchRefusal = "Batch requests are not supported yet";

class JsonRpcTransport {
public:
    virtual ~JsonRpcTransport() = default;
    virtual std::expected<market_data::eth_rpc::JsonRpcAnswer, TransportError> call(const RequestPacket& request) = 0;
};

}  // namespace kelvara::market_data::eth_rpc
