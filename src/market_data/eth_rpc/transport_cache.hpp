// The response cache as a transport layer: around the node's transport (the retry layer), each
// request is answered from its cache file, sent to the node and recorded, sent without recording,
// or sent and compared with its recording, as the store's cache action says:
//
//   action          file                            what happens
//   Write           (not looked at)                 node; a successful answer is written
//   Cache, TryRead  none                            node (Cache writes a successful answer)
//   Cache, TryRead  valid                           answer from the file, the node is not called
//   Cache, TryRead  invalid                         WARN "Invalid cache data for {key}, skipping caching", node
//   Read            valid                           answer from the file
//   Read            none / invalid                  refused: "Missing/Invalid cache data in Read mode (key: …)"
//   Verify          none / invalid header           refused: "Missing/Invalid cache data in Verify mode (key: …)"
//   Verify          valid header                    node; the payloads are compared, a difference leaves
//                                                   two dump files and a Mismatch line
//
// An answer from a file carries the current request's id (the stored id is the id of the request
// that recorded it). Verify compares payloads only: ids count requests per process.
//
// A cache file or dump that cannot be written is reported at ERROR (target
// cache_common::transport_cache_service), as the query cache reports its own: "Error opening file
// for {call} in '{path}': {detail}" when the file could not be made at its path (a directory there,
// a folder on the way that is a file), "Error serializing data for {call} in '{path}': {error}"
// when writing it failed (a full disk); {call} is the method and the canonical parameters text. The
// call log then records a failed cache write with the outcome None; a mismatch stays Mismatch(TAG).
#pragma once

#include <memory>

#include "market_data/eth_rpc/cache_store.hpp"
#include "market_data/eth_rpc/transport.hpp"

namespace kelvara::market_data::eth_rpc {

class TransportCache final : public JsonRpcTransport {
public:
    TransportCache(std::shared_ptr<JsonRpcTransport> inner, std::shared_ptr<CacheStore> store)
        : inner_(std::move(inner)), store_(std::move(store)) {}

    std::expected<market_data::eth_rpc::JsonRpcAnswer, TransportError> call(const RequestPacket& request) override;
    const std::shared_ptr<CacheStore>& store() const { return store_; }

private:
    std::shared_ptr<JsonRpcTransport> inner_;
    std::shared_ptr<CacheStore> store_;
};

// The two dump files of a Verify mismatch: {h}.mismatch_{TAG}.ref.json and .call.json beside the
// key's cache file.
struct MismatchDumps {
    std::filesystem::path reference;
    std::filesystem::path call;
};
std::optional<MismatchDumps> mismatch_dump_paths(std::string_view key, const std::optional<std::filesystem::path>& cache_dir,
                                                 std::uint32_t tag);

// JSON values equal as the Verify comparison has it: same kind (integers non-negative, negative and
// floating point apart), equal values, objects regardless of member order.
bool json_values_equal(const record::Value& a, const record::Value& b);

}  // namespace kelvara::market_data::eth_rpc
