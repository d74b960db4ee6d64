// Query cache files: one file per cached call, named after the call, holding its result.
//
//   line 1   the call text (no line feed in it)
//   line 2   "count=0, size=<payload bytes>"  (written, never checked)
//   line 3   "__DATA(MessagePack)__" or "__DATA(JSON)__"
//   payload  the result in the marker's encoding (market_data/rows/market_rows.hpp), to the end of the file
//
// A file is encoded whole in memory first and then put in place in one step through the cache
// file store, so a partial file never exists; an encoding failure leaves no file. Write failures
// are logged (ERROR, target tarvix_cache), never returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "support/dyn_error.hpp"
#include "market_data/query_cache/settings.hpp"
#include "market_data/data_source/cache_common.hpp"
#include "market_data/rows/market_rows.hpp"

namespace kelvara::market_data::query_cache {

namespace fs = std::filesystem;

// "{function}-{hash}": the hash is SipHash-1-3 with zero keys of the arguments text and the byte
// 0xFF, as sixteen upper-case hexadecimal digits.
std::string cache_file_name(std::string_view function, std::string_view args);
// `dir` joined with `name` by "/" (none when `dir` is empty or already ends in "/").
fs::path cache_file_path(const fs::path& dir, std::string_view name);

// "__DATA(" + the format's word + ")__".
std::string data_marker(CacheFormat format);
// The format of a marker line (without its line feed): "Invalid DATA delimiter" or
// "Invalid DATA format: Matching variant not found".
std::expected<CacheFormat, DynError> parse_data_marker(std::string_view line);

// The bytes of a cache file holding `payload`.
std::string frame_cache_file(std::string_view call, std::uint64_t count, CacheFormat format,
                             std::string_view payload);

// The format and payload of a cache file's bytes read for `call`: "Invalid header from cache
// file", "Inconsistent function call from cache file" or a marker error.
struct CacheFilePayload {
    CacheFormat format;
    std::string_view payload;  // into the bytes given
};
std::expected<CacheFilePayload, DynError> unframe_cache_file(std::string_view call, std::string_view bytes);

// "Error reading cache file '{path}': {os error text}".
DynError cache_read_error(const fs::path& path, int err);
// `path` whose extension is followed by `suffix` ("." and `suffix` when it has none).
fs::path with_extension_suffix(const fs::path& path, std::string_view suffix);

// ---- per result type --------------------------------------------------------------------------
// T is one of the nine cached results of market_data/rows/market_rows.hpp (CachedResultType).

template <class T>
std::string encode_payload(const T& value, CacheFormat format) {
    if (format == CacheFormat::JSON) return rows::to_pretty_json(value);
    std::vector<std::uint8_t> bytes;
    rows::write_msgpack(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class T>
std::expected<T, DynError> decode_payload(CacheFormat format, std::string_view payload) {
    auto read = format == CacheFormat::JSON
                    ? rows::read_json<T>(payload)
                    : rows::read_msgpack<T>({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (!read) return std::unexpected(DynError(read.error().message()));
    return std::move(*read);
}

// The whole cache file of `value` for `call`.
template <class T>
std::string encode_cache_file(std::string_view call, std::uint64_t count, const T& value, CacheFormat format) {
    return frame_cache_file(call, count, format, encode_payload(value, format));
}

// The result held by the bytes of a cache file read for `call`.
template <class T>
std::expected<T, DynError> decode_cache_file(std::string_view call, std::string_view bytes) {
    auto framed = unframe_cache_file(call, bytes);
    if (!framed) return std::unexpected(std::move(framed.error()));
    return decode_payload<T>(framed->format, framed->payload);
}

// Reads the cache file at `path` for `call`; a missing file is the read error of ENOENT.
template <class T>
std::expected<T, DynError> read_cache_file(std::string_view call, const fs::path& path,
                                           data_source::CacheFileStore& store = data_source::local_file_store()) {
    auto bytes = store.read(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::unexpected(cache_read_error(path, ENOENT));
    return decode_cache_file<T>(call, **bytes);
}

// How a write meets an existing entry.
enum class WriteMode : std::uint8_t {
    CreateIfAbsent,  // an existing entry stays as it is
    Replace,         // an existing entry is replaced in one step
};

// What a write did: put the file in place, found an entry there and left it (CreateIfAbsent), or
// failed (logged).
enum class Stored : std::uint8_t { Written, Present, Failed };

// Encodes with `encode` (which may fail or throw) and stores the file; failures are logged with the
// call text and the path.
Stored store_cache_file(std::string_view call, const fs::path& path, WriteMode mode,
                      const std::function<std::expected<std::string, DynError>()>& encode,
                      data_source::CacheFileStore& store = data_source::local_file_store());

template <class T>
Stored write_cache_file(std::string_view call, const fs::path& path, std::uint64_t count, const T& value,
                      CacheFormat format, WriteMode mode = WriteMode::CreateIfAbsent,
                      data_source::CacheFileStore& store = data_source::local_file_store()) {
    return store_cache_file(
        call, path, mode,
        [&]() -> std::expected<std::string, DynError> { return encode_cache_file(call, count, value, format); },
        store);
}

template <class T>
Stored write_cache_file_json(std::string_view call, const fs::path& path, const T& value,
                           data_source::CacheFileStore& store = data_source::local_file_store()) {
    return write_cache_file(call, path, 0, value, CacheFormat::JSON, WriteMode::CreateIfAbsent, store);
}

// The text the Verify action compares: the compact JSON of the value, except that a token-pair
// pool row's evaluated_at (the moment of the call) is left out.
template <class T>
std::string verify_text(const T& value) {
    return rows::to_compact_json(value);
}
template <>
std::string verify_text(const std::vector<rows::UniswapV3TokenPairPoolsRowData>& value);

// "mismatch_" and the tag as eight upper-case hexadecimal digits.
std::string mismatch_tag_text(std::uint32_t tag);

// A uniformly random 32-bit tag from the calling thread's generator.
std::uint32_t random_mismatch_tag();

// Compares the cached and the live value; when they differ writes the two JSON dumps beside the
// cache file ("<file>.mismatch_XXXXXXXX.ref.json" the cached value, ".call.json" the live one)
// and returns (true, tag).
template <class T>
std::pair<bool, std::uint32_t> verify_cache_result(std::string_view call, const fs::path& path, const T& cached,
                                                   const T& live, data_source::CacheFileStore& store = data_source::local_file_store()) {
    if (verify_text(cached) == verify_text(live)) return {false, 0};
    const std::uint32_t tag = random_mismatch_tag();
    const fs::path base = with_extension_suffix(path, mismatch_tag_text(tag));
    write_cache_file_json(call, with_extension_suffix(base, ".ref.json"), cached, store);
    write_cache_file_json(call, with_extension_suffix(base, ".call.json"), live, store);
    return {true, tag};
}

}  // namespace kelvara::market_data::query_cache
