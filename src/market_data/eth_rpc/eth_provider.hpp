// The Ethereum JSON-RPC provider: a client of the node named by the data-source configuration's
// "eth-rpc" endpoint, whose requests pass the response cache, the retry layer and the HTTP
// transport (libcurl over OpenSSL), and the two reads made through it: a pool's slot0() at a block
// and a block header.
//
// Building never ends the process: a missing TARVIX_CONFIG, a configuration without "eth-rpc", a
// URL that does not parse or a key that would go out over plain HTTP is an error result. The key
// reaches the node percent-encoded in the query ("?api-key=…") and shows as "***" in every text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "market_data/eth_rpc/cache_store.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/eth_rpc/http_transport.hpp"
#include "market_data/eth_rpc/transport.hpp"
#include "simulator_types/eth.hpp"
#include "support/dyn_error.hpp"
#include "market_data/data_source/data_source.hpp"
#include "market_data/eth_rpc/eth_answers.hpp"

namespace kelvara::market_data::eth_rpc {

// A failed read, with what callers tell apart.
struct EthError {
    enum class Kind : std::uint8_t {
        Transport,      // no answer (connection, TLS, deadline, rate limit, cache refusal)
        Node,           // the node's error response (a reverted call, an unknown block, …)
        BlockNotFound,  // eth_getBlockByNumber answered null
        Decode,         // an answer that does not decode (slot0's ABI kinds, a malformed header)
    } kind = Kind::Transport;
    std::string message;
    std::optional<TransportError::Kind> transport;      // Transport
    std::optional<std::int64_t> node_code;              // Node
    std::optional<market_data::eth_rpc::AbiDecodeError::Kind> abi;  // Decode of slot0's data

    DynError to_dyn_error() const { return DynError(message); }
};

class EthProvider {
public:
    EthProvider(NodeAddress address, std::shared_ptr<JsonRpcTransport> transport, std::shared_ptr<CacheStore> store);

    // Sends one request (the next id) and returns the result's raw JSON text.
    std::expected<std::string, EthError> request(std::string_view method, std::optional<std::string> params);

    const NodeAddress& address() const { return address_; }
    bool local() const { return address_.local; }
    // 250 ms for a local endpoint, 7000 ms otherwise (the client's setting; nothing here polls).
    std::uint64_t polling_interval_ms() const { return address_.local ? 250 : 7000; }
    const std::shared_ptr<CacheStore>& store() const { return store_; }
    std::uint64_t next_id() const { return next_id_.load(); }

private:
    NodeAddress address_;
    std::shared_ptr<JsonRpcTransport> transport_;
    std::shared_ptr<CacheStore> store_;
    std::atomic<std::uint64_t> next_id_{0};
};

struct ProviderSettings {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds call_timeout;
    RetrySettings retry;
    // The shared settings: TARVIX_CONNECT_TIMEOUT_SECS, TARVIX_CALL_TIMEOUT_SECS.
    static ProviderSettings from_env();
};

// The configuration the node is named by: TARVIX_CONFIG's, read again at each call
// (load_data_source), so that unset it is refused and naming another file than the one the process
// loaded it is refused naming both. Its error reads
// "TARVIX_CONFIG environment variable not set or invalid: {loader's text}".
std::expected<std::shared_ptr<const market_data::data_source::DataSource>, DynError> node_configuration();

// The provider of the "eth-rpc" endpoint of node_configuration(). Errors:
//   "TARVIX_CONFIG environment variable not set or invalid: {loader's text}"
//   "eth RPC configuration missing: eth RPC configuration missing"
//   "invalid URL: …", "refusing to send the API key over plain HTTP to …"
std::expected<std::shared_ptr<EthProvider>, DynError> build_eth_provider();
// The provider of one endpoint (the part after the configuration lookup).
std::expected<std::shared_ptr<EthProvider>, DynError> build_eth_provider_for(const market_data::data_source::EndpointDescriptor& endpoint,
                                                                              const ProviderSettings& settings);

// slot0() of `pool` at `block`, through eth_call; decoded strictly.
std::expected<market_data::eth_rpc::Slot0Return, EthError> read_pool_slot0(EthProvider& provider, const types::EthAddr& pool,
                                                                 std::uint64_t block);
// The header of `block` (eth_getBlockByNumber without transactions); "Block not found" for null;
// a header of another block is refused ("the node answered block {n} with block {m}").
std::expected<market_data::eth_rpc::BlockHeader, EthError> read_block(EthProvider& provider, std::uint64_t block);

}  // namespace kelvara::market_data::eth_rpc
