/*
 * Builds and reads the text frame of a query cache file: a call-text line, a count and size line,
 * a format marker line, then the encoded payload. frame_cache_file and unframe_cache_file are the
 * two halves, with parse_data_marker checking the third line, while cache_file_name and
 * cache_file_path decide where the file lives. store_cache_file runs the caller's encoder and
 * hands the bytes to a CacheFileStore, turning each failure into a log entry and a Stored result.
 */
#include "market_data/query_cache/cache_file.hpp"

#include <random>

#include <fmt/format.h>

#include "record/utf8.hpp"
#include "support/log.hpp"
#include "support/siphash.hpp"

namespace kelvara::market_data::query_cache {

// Only the arguments are hashed and the function name stays readable as the prefix; two argument
// texts with one hash land on one file, which unframe_cache_file then rejects by comparing the
// call text.
std::string cache_file_name(std::string_view function, std::string_view args) {
    SipHasher<1, 3> hasher;
    hasher.write_str(args);
    return fmt::format("{}-{:016X}", function, hasher.finish());
}

fs::path cache_file_path(const fs::path& dir, std::string_view name) {
    const std::string& d = dir.native();
    if (d.empty()) return fs::path(name);
    if (d.back() == '/') return fs::path(d + std::string(name));
    return fs::path(d + "/" + std::string(name));
}

std::string data_marker(CacheFormat format) { return fmt::format("__DATA({})__", cache_format_text(format)); }

std::expected<CacheFormat, DynError> parse_data_marker(std::string_view line) {
    constexpr std::string_view open = "__DATA(";
    constexpr std::string_view close = ")__";
    // The marker needs at least 10 bytes, the 7 of the opening and 3 of the closing part, which
    // keeps the substr length below from going negative; "__DATA(JSON)__" (14 bytes) yields
    // substr(7, 4) = "JSON".
    if (line.size() < 10 || !line.starts_with(open) || !line.ends_with(close))
        return std::unexpected(DynError("Invalid DATA delimiter"));
    auto format = parse_cache_format(line.substr(open.size(), line.size() - open.size() - close.size()));
    if (!format) return std::unexpected(DynError::fmt("Invalid DATA format: {}", format.error()));
    return *format;
}

std::string frame_cache_file(std::string_view call, std::uint64_t count, CacheFormat format,
                             std::string_view payload) {
    std::string out;
    out.reserve(call.size() + payload.size() + 64);
    out.append(call);
    out += '\n';
    // The count line is written for readers of the file; unframe_cache_file only requires it to be
    // a UTF-8 line.
    fmt::format_to(std::back_inserter(out), "count={}, size={}\n", count, payload.size());
    out += data_marker(format);
    out += '\n';
    out.append(payload);
    return out;
}

namespace {

// The text before the next line feed when it is UTF-8, and the bytes taken with the line feed.
std::optional<std::string_view> take_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, nl);
    if (!record::is_utf8(line)) return std::nullopt;
    rest.remove_prefix(nl + 1);
    return line;
}

}  // namespace

std::expected<CacheFilePayload, DynError> unframe_cache_file(std::string_view call, std::string_view bytes) {
    std::string_view rest = bytes;
    auto line1 = take_line(rest);
    if (!line1) return std::unexpected(DynError("Invalid header from cache file"));
    // The exact call text must match, so a different call whose file name came out the same is not
    // answered from this file.
    if (*line1 != call) return std::unexpected(DynError("Inconsistent function call from cache file"));
    auto line2 = take_line(rest);
    auto line3 = line2 ? take_line(rest) : std::nullopt;
    if (!line3) return std::unexpected(DynError("Invalid header from cache file"));
    auto format = parse_data_marker(*line3);
    if (!format) return std::unexpected(std::move(format.error()));
    // The payload is a view into `bytes`, so the caller must keep them alive until it is decoded.
    return CacheFilePayload{*format, rest};
}

DynError cache_read_error(const fs::path& path, int err) {
    return DynError::fmt("Error reading cache file '{}': {}", path.string(), data_source::os_error_text(err));
}

fs::path with_extension_suffix(const fs::path& path, std::string_view suffix) {
    // The extension is the text after the file name's last "." unless that "." is its first character.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    std::string renamed = name;
    // A cache file name such as "fn-0A1B" has no dot, so it gets "." and the tag; the result then
    // has a dot, so ".ref.json" follows directly, giving "fn-0A1B.mismatch_….ref.json". A leading
    // dot counts as no extension.
    if (dot == std::string::npos || dot == 0) {
        renamed += '.';
        renamed.append(suffix);
    } else {
        renamed.append(suffix);
    }
    return path.parent_path() / renamed;
}

Stored store_cache_file(std::string_view call, const fs::path& path, WriteMode mode,
                      const std::function<std::expected<std::string, DynError>()>& encode,
                      data_source::CacheFileStore& store) {
    std::expected<std::string, DynError> bytes = std::unexpected(DynError("encoding failed"));
    try {
        // An encoder that throws is handled like one returning an error: logged, Failed, nothing
        // stored.
        bytes = encode();
    } catch (const std::exception& e) {
        bytes = std::unexpected(DynError::from(e));
    }
    if (!bytes) {
        log::error(kCacheTarget, "Error serializing data for {} in '{}': {}", data_source::escape_log_field(call),
                   data_source::escape_log_field(path.string()), data_source::escape_log_field(bytes.error().message()));
        return Stored::Failed;
    }
    // Starts true so a successful replace reports Written; false from create_if_absent means an
    // entry was already there and is reported as Present.
    std::expected<bool, DynError> stored = true;
    if (mode == WriteMode::CreateIfAbsent) {
        stored = store.create_if_absent(path, *bytes);
    } else if (auto replaced = store.replace(path, *bytes); !replaced) {
        stored = std::unexpected(std::move(replaced.error()));
    }
    if (stored) return *stored ? Stored::Written : Stored::Present;
    data_source::report_store_failure(kCacheTarget, call, path, stored.error());
    return Stored::Failed;
}

template <>
std::string verify_text(const std::vector<rows::UniswapV3TokenPairPoolsRowData>& value) {
    // evaluated_at is the moment the pools were evaluated, a new one at every live call: comparing it
    // would report every Verify as a mismatch.
    std::vector<rows::UniswapV3TokenPairPoolsRowData> rows = value;
    for (auto& row : rows) row.evaluated_at = instant::Instant{};
    return rows::to_compact_json(rows);
}

std::string mismatch_tag_text(std::uint32_t tag) { return fmt::format("mismatch_{:08X}", tag); }

std::uint32_t random_mismatch_tag() {
    thread_local std::random_device device;  // the system's entropy source
    return static_cast<std::uint32_t>(device());
}

}  // namespace kelvara::market_data::query_cache
