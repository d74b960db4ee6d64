// The store behind the JSON-RPC response cache: its settings from the environment, the key and
// file of a call, the cache file's text (written and read back) and the call log.
//
// Cache file (rpc/{method}/{h}.json under the cache directory; h = SipHash-1-3 of the canonical
// parameters text and one 0xFF byte, lower-case hex without leading zeros):
//
//     eth_call({"to":"0x…","data":"0x3850c7bd"},"0x10")
//     __DATA(JSON)__
//     {"id":3,"payload":"0x…"}
//
// Files and directories are private (0600 / 0700 before the umask), written to a temporary file
// and renamed into place, never through a symbolic link (the shared local file store). Only a
// method name of [A-Za-z0-9_]+ becomes a path component.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "record/value.hpp"
#include "support/dyn_error.hpp"
#include "market_data/data_source/cache_common.hpp"
#include "market_data/eth_rpc/json_rpc.hpp"

namespace kelvara::market_data::eth_rpc {

using market_data::data_source::CacheAction;
using market_data::data_source::CacheOutcome;

// What one call did, as its call-log line ends.
struct RpcCallResult {
    enum class Kind : std::uint8_t { Success = 0, Failure = 1 } kind = Kind::Success;
    CacheOutcome outcome;             // Success only
    std::optional<std::string> path;  // the call's cache file
    std::string error;                // Failure only
    std::uint64_t elapsed_ms = 0;

    static RpcCallResult success(CacheOutcome outcome, std::optional<std::string> path, std::uint64_t ms) {
        return {Kind::Success, outcome, std::move(path), {}, ms};
    }
    static RpcCallResult failure(std::optional<std::string> path, std::string error, std::uint64_t ms) {
        return {Kind::Failure, {}, std::move(path), std::move(error), ms};
    }
    // "Success in 12_ms [Read /c/rpc/eth_call/ab.json]", "Failure(text) in 3_ms [Read /c/…]", …;
    // the error text and the path escaped for one line.
    std::string text() const;
};

// The body of a cache file: the answer's id and its result as the node sent it.
struct CacheData {
    market_data::eth_rpc::JsonRpcId id;
    std::string payload;  // raw JSON text

    // {"id":…,"payload":…}
    std::string json() const;
    bool operator==(const CacheData&) const = default;
};

// The store's interface (its five operations).
class CacheStore {
public:
    virtual ~CacheStore() = default;
    // The whole content of the key's file, or none (no directory, no file, unreadable).
    virtual std::optional<std::string> read(std::string_view key) = 0;
    // Writes the key's file (only under Cache and Write, with a directory). A failure's message is
    // its detail and its cause the stage (data_source::kStoreOpenStage when the file could not be
    // made at its path: a directory there, a folder on the way that is a file or a link, or that
    // could not be created; data_source::kStoreWriteStage when writing it failed).
    virtual std::expected<void, DynError> write(std::string_view key, std::string_view content) = 0;
    virtual CacheAction action() const = 0;
    virtual const std::optional<std::filesystem::path>& cache_dir() const = 0;
    // Appends the call's line to the call log; never fails (a failure is an ERROR event, target
    // cache_common::cache_store: "Error logging call for {method}({params}) in '{log file}': {error}").
    virtual void log(std::string_view method, const record::Value& params, const RpcCallResult& result) = 0;

    // A FileCacheStore from TARVIX_CACHE_DIR (empty, unset or not UTF-8: no caching, silently),
    // TARVIX_CACHE_ACTION, TARVIX_LOG and TARVIX_CORRELATION_ID (as it is; empty, unset or not
    // UTF-8: the process id, silently), read now.
    static std::shared_ptr<CacheStore> from_env();
};

class FileCacheStore final : public CacheStore {
public:
    FileCacheStore(std::string correlation_id, std::optional<std::filesystem::path> cache_dir,
                   std::optional<std::filesystem::path> log_file, CacheAction action)
        : correlation_id_(std::move(correlation_id)),
          cache_dir_(std::move(cache_dir)),
          log_file_(std::move(log_file)),
          action_(action) {}

    std::optional<std::string> read(std::string_view key) override;
    std::expected<void, DynError> write(std::string_view key, std::string_view content) override;
    CacheAction action() const override { return action_; }
    const std::optional<std::filesystem::path>& cache_dir() const override { return cache_dir_; }
    void log(std::string_view method, const record::Value& params, const RpcCallResult& result) override;

private:
    std::string correlation_id_;
    std::optional<std::filesystem::path> cache_dir_;
    std::optional<std::filesystem::path> log_file_;
    CacheAction action_;
};

// Whether a method name may become a path component: ^[A-Za-z0-9_]+$.
bool valid_method_name(std::string_view method);

// The parameters' canonical text: object members sorted by name (bytes) at every depth, compact
// JSON; the text of a missing value is null.
std::string canonical_params_text(const record::Value& params);
// "rpc/" + method + "/" + h.
std::string rpc_cache_key(std::string_view method, const record::Value& params);
// cache_dir/rpc/{method}/{h}.json; none without a directory or for a key that is not "rpc/", a
// method name matching ^[A-Za-z0-9_]+$ whole, "/" and such a name.
std::optional<std::filesystem::path> rpc_cache_path(std::string_view key, const std::optional<std::filesystem::path>& cache_dir);
// Refuses a file below `cache_dir` that a folder between them, as far as they exist, would reach
// through a symbolic link ("'{folder}' is a symbolic link") or that is no folder ("… is not a
// directory"). The cache file itself is opened without following a link.
std::expected<void, DynError> check_no_links(const std::filesystem::path& cache_dir, const std::filesystem::path& file);

// Puts `content` at `path`, a file below `cache_dir`: checks the folders on the way (check_no_links),
// creates the missing ones and replaces the file in one step; failures as CacheStore::write's.
std::expected<void, DynError> write_rpc_file(const std::filesystem::path& cache_dir, const std::filesystem::path& path,
                                             std::string_view content);

// The file's text: the call line (method and the parameters' compact JSON in their own order), the
// marker line "__DATA(JSON)__" and the data line, each ending in LF.
std::string rpc_cache_file_text(std::string_view method, const record::Value& params, const CacheData& data);

// The three parts of a file: call line, marker and body; none when the header is not
// "{UTF-8 line}\n__DATA(JSON)__\n".
struct RpcCacheFileParts {
    std::string_view call_line;
    std::string_view marker;
    std::string_view body;
};
std::optional<RpcCacheFileParts> parse_rpc_cache_file(std::string_view content);

// The body as a CacheData: one JSON object (nesting limit of the JSON reader) with exactly one "id"
// (null, a non-negative 64-bit integer or a string) and one "payload" (kept as its text), other
// members ignored, only blanks after it.
std::expected<CacheData, DynError> cached_response(std::string_view body);

// "Invalid cache data …" and the other fixed texts of the layer.
inline constexpr std::string_view kTransportCacheTarget = "cache_common::transport_cache_service";

}  // namespace kelvara::market_data::eth_rpc
