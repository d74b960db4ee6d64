/*
 * Implements the file-backed JSON-RPC response cache: a call's method and parameters become a key
 * ("rpc/{method}/{hash}"), the key becomes a path under the cache directory, and reads and writes
 * go through the shared local file store only after the folders on the way are checked for links.
 * A file's text is built by rpc_cache_file_text and split back by parse_rpc_cache_file, and its
 * body becomes a CacheData through cached_response. FileCacheStore also appends one line per call
 * to the call log. Its only state is its four fields, fixed when from_env builds it.
 */
#include "market_data/eth_rpc/cache_store.hpp"

#include <algorithm>
#include <chrono>

#include <sys/stat.h>

#include <fmt/format.h>

#include "record/json.hpp"
#include "record/read_error.hpp"
#include "record/utf8.hpp"
#include "support/log.hpp"
#include "support/siphash.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

// The whole second line of a cache file; parse_rpc_cache_file refuses a file whose second line
// differs from it by any byte.
constexpr std::string_view kMarker = "__DATA(JSON)__";

// Children are sorted before their map, so every depth ends up ordered. The stable sort keeps
// duplicate names in their first order, and a non-string key compares as an empty name, so it
// sorts before any other name.
void sort_members(record::Value& v) {
    if (v.is_seq()) {
        for (auto& item : v.items()) sort_members(item);
    } else if (v.is_map()) {
        auto& entries = v.entries();
        for (auto& e : entries) sort_members(e.value);
        std::stable_sort(entries.begin(), entries.end(), [](const record::MapEntry& a, const record::MapEntry& b) {
            const std::string_view ka = a.key.is_string() ? std::string_view(a.key.as_string()) : std::string_view();
            const std::string_view kb = b.key.is_string() ? std::string_view(b.key.as_string()) : std::string_view();
            return ka < kb;
        });
    }
}

// A value that cannot be written as JSON gives "null", so its key is the same as that of null
// parameters.
std::string compact(const record::Value& v) {
    try {
        return record::to_json_string(v);
    } catch (const std::exception&) {
        return "null";
    }
}

std::string quoted(const std::filesystem::path& p) { return record::debug_quote(p.string()); }

}  // namespace

// A Failure always labels its path "Read", whatever the outcome; for example "Failure(timeout) in
// 3_ms [Read /c/rpc/eth_call/ab.json]".
std::string RpcCallResult::text() const {
    std::string out;
    if (kind == Kind::Success) {
        out = fmt::format("Success in {}_ms", elapsed_ms);
        if (path) out += fmt::format(" [{} {}]", outcome.text(), data_source::escape_log_field(*path));
    } else {
        out = fmt::format("Failure({}) in {}_ms", data_source::escape_log_field(error), elapsed_ms);
        if (path) out += fmt::format(" [Read {}]", data_source::escape_log_field(*path));
    }
    return out;
}

// The payload is appended unescaped as raw JSON, so it must already be a valid JSON value for
// cached_response to read the body back.
std::string CacheData::json() const {
    std::string out;
    out.reserve(128);
    out += "{\"id\":";
    out += id.json();
    out += ",\"payload\":";
    out += payload;
    out += '}';
    return out;
}

// Also checks the hash half of a key, which {:x} writes in lower-case hex and so always passes.
bool valid_method_name(std::string_view method) {
    if (method.empty()) return false;
    return std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Sorting a copy leaves the caller's member order intact for the file's call line; {"b":1,"a":2}
// and {"a":2,"b":1} give the same text.
std::string canonical_params_text(const record::Value& params) {
    record::Value copy = params;
    sort_members(copy);
    return compact(copy);
}

// The method is not checked here; a key whose method has a '/' or other bytes is refused later by
// rpc_cache_path.
std::string rpc_cache_key(std::string_view method, const record::Value& params) {
    SipHasher13 h;
    h.write_str(canonical_params_text(params));
    return fmt::format("rpc/{}/{:x}", method, h.finish());
}

std::optional<std::filesystem::path> rpc_cache_path(std::string_view key,
                                                    const std::optional<std::filesystem::path>& cache_dir) {
    if (!cache_dir) return std::nullopt;
    // Exactly "rpc/{method}/{h}": a method holding a "/" names no file.
    constexpr std::string_view kPrefix = "rpc/";
    // Both halves must be non-empty names: "rpc/eth_call/ab" passes, while "rpc/a/b/c" fails
    // because its hash half "b/c" holds a '/'.
    if (!key.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = key.substr(kPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view method = rest.substr(0, slash);
    const std::string_view hash = rest.substr(slash + 1);
    if (!valid_method_name(method) || !valid_method_name(hash)) return std::nullopt;
    std::filesystem::path out = *cache_dir / "rpc" / std::string(method) / std::string(hash);
    out += ".json";
    return out;
}

std::expected<void, DynError> check_no_links(const std::filesystem::path& cache_dir, const std::filesystem::path& file) {
    // Every folder between the cache directory and the file, as far as it exists.
    const std::filesystem::path relative = file.parent_path().lexically_relative(cache_dir);
    std::filesystem::path at = cache_dir;
    for (const auto& piece : relative) {
        if (piece == ".") continue;
        at /= piece;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return {};  // missing from here on: made as folders
        if (S_ISLNK(st.st_mode)) return std::unexpected(DynError(fmt::format("{} is a symbolic link", quoted(at))));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(DynError(fmt::format("{} is not a directory", quoted(at))));
    }
    return {};
}

// The call line keeps the parameters in their own order; only the key uses the canonical text.
std::string rpc_cache_file_text(std::string_view method, const record::Value& params, const CacheData& data) {
    std::string out(method);
    out += '(';
    out += compact(params);
    out += ")\n";
    out += kMarker;
    out += '\n';
    out += data.json();
    out += '\n';
    return out;
}

// Needs at least one byte after the first LF and a second LF after it; the body may be empty. For
// example, "m()\n__DATA(JSON)__\n{…}\n" gives the body "{…}\n".
std::optional<RpcCacheFileParts> parse_rpc_cache_file(std::string_view content) {
    const std::size_t first = content.find('\n');
    if (first == std::string_view::npos || first + 1 == content.size()) return std::nullopt;
    RpcCacheFileParts out;
    out.call_line = content.substr(0, first);
    if (!record::is_utf8(out.call_line)) return std::nullopt;
    const std::size_t second = content.find('\n', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    out.marker = content.substr(first + 1, second - first - 1);
    if (out.marker != kMarker) return std::nullopt;
    out.body = content.substr(second + 1);
    return out;
}

// Only the first pass over the members sees duplicates: a second "id" or "payload" is refused, and
// other members are ignored.
std::expected<CacheData, DynError> cached_response(std::string_view body) {
    auto members = eth_rpc::json_object_members(body);
    if (!members) return std::unexpected(DynError("invalid cache data: " + members.error().message()));
    const eth_rpc::JsonMember* id = nullptr;
    const eth_rpc::JsonMember* payload = nullptr;
    for (const auto& m : *members) {
        if (m.name == "id") {
            if (id) return std::unexpected(DynError("invalid cache data: duplicate field `id`"));
            id = &m;
        } else if (m.name == "payload") {
            if (payload) return std::unexpected(DynError("invalid cache data: duplicate field `payload`"));
            payload = &m;
        }
    }
    if (!id) return std::unexpected(DynError("invalid cache data: missing field `id`"));
    if (!payload) return std::unexpected(DynError("invalid cache data: missing field `payload`"));
    CacheData out;
    auto id_value = record::parse_json(id->raw);
    if (!id_value) return std::unexpected(DynError("invalid cache data: " + id_value.error().message()));
    // A negative or fractional id does not parse as U64, so it falls to the refusal below.
    switch (id_value->kind()) {
        case record::Kind::Null: out.id = eth_rpc::JsonRpcId::none(); break;
        case record::Kind::U64: out.id = eth_rpc::JsonRpcId::of(id_value->as_u64()); break;
        case record::Kind::String: out.id = eth_rpc::JsonRpcId::of_text(id_value->as_string()); break;
        default: return std::unexpected(DynError("invalid cache data: the id is not null, a non-negative integer or a string"));
    }
    out.payload = std::string(payload->raw);
    return out;
}

// The settings are read once; without a directory the store still logs, while read and write do
// nothing.
std::shared_ptr<CacheStore> CacheStore::from_env() {
    std::optional<std::filesystem::path> dir = data_source::rpc_cache_dir();
    const CacheAction action = data_source::read_cache_action_setting();
    std::optional<std::filesystem::path> log_file = data_source::read_log_file_setting();
    return std::make_shared<FileCacheStore>(data_source::rpc_correlation_id(), std::move(dir), std::move(log_file), action);
}

std::optional<std::string> FileCacheStore::read(std::string_view key) {
    auto path = rpc_cache_path(key, cache_dir_);
    if (!path) return std::nullopt;
    // A link or a non-folder on the way reads as a miss, just like a missing file.
    if (!check_no_links(*cache_dir_, *path)) return std::nullopt;
    auto content = data_source::local_file_store().read(*path);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::expected<void, DynError> write_rpc_file(const std::filesystem::path& cache_dir, const std::filesystem::path& path,
                                             std::string_view content) {
    // What keeps the file from being made at its path fails as its open does.
    const auto at_open = [](const DynError& e) {
        return DynError(e.message(), DynError(std::string(data_source::kStoreOpenStage)));
    };
    // The first check stops at the first missing folder, so it keeps ensure_cache_dir from
    // creating folders through a link. The second check then covers the folders that were just
    // made or found, before the file is replaced.
    if (auto plain = check_no_links(cache_dir, path); !plain) return std::unexpected(at_open(plain.error()));
    if (auto made = data_source::ensure_cache_dir(path.parent_path()); !made) return std::unexpected(at_open(made.error()));
    if (auto plain = check_no_links(cache_dir, path); !plain) return std::unexpected(at_open(plain.error()));
    return data_source::local_file_store().replace(path, content);
}

std::expected<void, DynError> FileCacheStore::write(std::string_view key, std::string_view content) {
    // Without a directory, or under another action, nothing is written and success is returned.
    if (!cache_dir_ || (action_ != CacheAction::Cache && action_ != CacheAction::Write)) return {};
    auto path = rpc_cache_path(key, cache_dir_);
    if (!path) {
        return std::unexpected(DynError(fmt::format("invalid cache key: {}", record::debug_quote(key)),
                                        DynError(std::string(data_source::kStoreOpenStage))));
    }
    return write_rpc_file(*cache_dir_, *path, content);
}

// The line reads "[{correlation id}] {UTC time in ms}: RPC {method}({canonical params}) -> {result
// text}". Unlike the file's call line, the parameters here are sorted.
void FileCacheStore::log(std::string_view method, const record::Value& params, const RpcCallResult& result) {
    if (!log_file_) return;
    std::string line = "[";
    line += data_source::escape_log_field(correlation_id_);
    line += "] ";
    line += data_source::rfc3339_millis_utc(std::chrono::system_clock::now());
    line += ": RPC ";
    line += data_source::escape_log_field(method);
    line += '(';
    line += data_source::escape_log_field(canonical_params_text(params));
    line += ") -> ";
    line += result.text();
    line += '\n';
    // A failed append is only logged at ERROR and never reaches the caller, so a broken call log
    // does not fail the call.
    if (auto done = data_source::append_whole_line(log_file_->c_str(), line, 0600, true); !done) {
        log::error(data_source::kCacheStoreTarget, "Error logging call for {}({}) in '{}': {}",
                   data_source::escape_log_field(method), data_source::escape_log_field(canonical_params_text(params)),
                   data_source::escape_log_field(log_file_->string()), done.error());
    }
}

}  // namespace kelvara::market_data::eth_rpc
