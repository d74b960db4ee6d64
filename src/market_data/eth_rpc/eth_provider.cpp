/*
 * Sends single JSON-RPC requests to the node and turns the answers into the pool's slot0 values
 * and block headers. build_eth_provider loads the configuration and passes its endpoint to
 * build_eth_provider_for. That function stacks an HTTP transport inside a retrying transport
 * inside a cache, and gives the provider the same cache store. EthProvider::request numbers each
 * request, checks that exactly one reply with the matching id came back, and splits failures into
 * transport and node errors. read_pool_slot0 and read_block build the parameters, call request,
 * and turn parsing failures into decode errors.
 */
#include "market_data/eth_rpc/eth_provider.hpp"

#include <fmt/format.h>

#include "market_data/eth_rpc/transport_cache.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

// Keeps the transport's own kind, so callers can tell its failures apart.
EthError transport_error(TransportError e) {
    EthError out;
    out.kind = EthError::Kind::Transport;
    out.message = std::move(e.message);
    out.transport = e.kind;
    return out;
}

EthError decode_error(std::string message, std::optional<eth_rpc::AbiDecodeError::Kind> abi = std::nullopt) {
    EthError out;
    out.kind = EthError::Kind::Decode;
    out.message = std::move(message);
    out.abi = abi;
    return out;
}

// Gives a quoted JSON string in hex without leading zeros: 255 gives "0xff", quotes included.
std::string quantity(std::uint64_t n) { return fmt::format("\"0x{:x}\"", n); }

}  // namespace

EthProvider::EthProvider(NodeAddress address, std::shared_ptr<JsonRpcTransport> transport, std::shared_ptr<CacheStore> store)
    : address_(std::move(address)), transport_(std::move(transport)), store_(std::move(store)) {}

std::expected<std::string, EthError> EthProvider::request(std::string_view method, std::optional<std::string> params) {
    JsonRpcRequest req;
    req.method = std::string(method);
    // fetch_add returns the counter's previous value, so successive requests get successive ids.
    req.id = eth_rpc::JsonRpcId::of(next_id_.fetch_add(1));
    req.params = std::move(params);
    // The id is copied before req is moved into the packet, so it can be compared with the reply's
    // id.
    const eth_rpc::JsonRpcId id = req.id;
    auto answer = transport_->call(RequestPacket::single(std::move(req)));
    if (!answer) return std::unexpected(transport_error(std::move(answer.error())));
    // For a single request, a batch answer or any reply count other than one is refused as an
    // invalid answer.
    if (answer->batch || answer->replies.size() != 1)
        return std::unexpected(transport_error({TransportError::Kind::InvalidAnswer, std::string(kBatchRefusal)}));
    eth_rpc::JsonRpcReply& reply = answer->replies.front();
    // A reply carrying another id is refused and its result is not used.
    if (reply.id != id) {
        return std::unexpected(transport_error(
            {TransportError::Kind::InvalidAnswer,
             fmt::format("invalid JSON-RPC response: the id {} answers the request {}", reply.id.json(), id.json())}));
    }
    // A node error keeps the node's code, so callers can act on it.
    if (reply.error) {
        EthError out;
        out.kind = EthError::Kind::Node;
        out.message = fmt::format("server returned an error response: {}", reply.error->text());
        out.node_code = reply.error->code;
        return std::unexpected(std::move(out));
    }
    return std::move(reply.result);
}

ProviderSettings ProviderSettings::from_env() {
    return ProviderSettings{data_source::connect_timeout(), data_source::call_timeout(), RetrySettings{}};
}

std::expected<std::shared_ptr<EthProvider>, DynError> build_eth_provider_for(const data_source::EndpointDescriptor& endpoint,
                                                                              const ProviderSettings& settings) {
    auto address = node_address(endpoint.url, endpoint.api_key);
    if (!address) return std::unexpected(address.error());
    HttpSettings http;
    http.address = *address;
    http.connect_timeout = settings.connect_timeout;
    http.call_timeout = settings.call_timeout;
    // The cache wraps the retrying transport, which wraps HTTP. The same store goes to both the
    // cache and the provider.
    auto retry = std::make_shared<RetryTransport>(std::make_shared<const HttpTransport>(std::move(http)), settings.retry);
    auto store = CacheStore::from_env();
    auto cache = std::make_shared<TransportCache>(std::move(retry), store);
    return std::make_shared<EthProvider>(std::move(*address), std::move(cache), std::move(store));
}

std::expected<std::shared_ptr<const data_source::DataSource>, DynError> node_configuration() {
    auto source = data_source::load_data_source();
    // The loader's error is kept as the cause of the new error.
    if (!source) {
        return std::unexpected(DynError("TARVIX_CONFIG environment variable not set or invalid: " + source.error().message(),
                                        source.error()));
    }
    return source;
}

std::expected<std::shared_ptr<EthProvider>, DynError> build_eth_provider() {
    auto source = node_configuration();
    if (!source) return std::unexpected(std::move(source.error()));
    auto endpoint = (*source)->eth_rpc_endpoint();
    if (!endpoint) return std::unexpected(DynError("eth RPC configuration missing: " + endpoint.error().message(), endpoint.error()));
    return build_eth_provider_for(**endpoint, ProviderSettings::from_env());
}

std::expected<eth_rpc::Slot0Return, EthError> read_pool_slot0(EthProvider& provider, const types::EthAddr& pool, std::uint64_t block) {
    // Doubled braces are literal braces in fmt. For block 16, the parameters read
    // [{"to":pool,"data":selector hex},"0x10"], where the data is the four selector bytes from
    // to_hex_data.
    const std::string params = fmt::format("[{{\"to\":\"{}\",\"data\":\"{}\"}},{}]", pool.lower_hex(),
                                           eth_rpc::to_hex_data(eth_rpc::kSlot0Selector), quantity(block));
    auto result = provider.request("eth_call", params);
    if (!result) return std::unexpected(std::move(result.error()));
    auto bytes = eth_rpc::parse_call_data_result(*result);
    // A malformed result string becomes a decode error with no ABI kind.
    if (!bytes) return std::unexpected(decode_error(bytes.error().message()));
    auto slot = eth_rpc::decode_slot0_return(*bytes);
    // The refusal quotes the node's bytes in hex, where the key's digits (in any case) or its bytes
    // may be spelt.
    if (!slot) return std::unexpected(decode_error(provider.address().redact_hex(slot.error().message), slot.error().kind));
    return *slot;
}

std::expected<eth_rpc::BlockHeader, EthError> read_block(EthProvider& provider, std::uint64_t block) {
    auto result = provider.request("eth_getBlockByNumber", fmt::format("[{},false]", quantity(block)));
    if (!result) return std::unexpected(std::move(result.error()));
    auto header = eth_rpc::parse_block_header(*result);
    if (!header) return std::unexpected(decode_error(header.error().message()));
    // A null answer becomes BlockNotFound, kept separate from a malformed one.
    if (!*header) return std::unexpected(EthError{EthError::Kind::BlockNotFound, "Block not found", {}, {}, {}});
    // A well-formed header is still refused when it is for a block other than the one asked for.
    if ((*header)->number != block) {
        return std::unexpected(decode_error(
            fmt::format("the node answered block {} with block {}", block, (*header)->number)));
    }
    return **header;
}

}  // namespace kelvara::market_data::eth_rpc
