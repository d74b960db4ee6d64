// What the query result cache and the JSON-RPC response cache share: the cache action and the
// outcome of one cached call, the readers of the settings both take from the environment, the
// call-log helpers (correlation id, escaping, time stamps) and the store of cache files.
//
// Cache files are trusted input, so the local store keeps them private and never writes in place:
// directories 0700 and files 0600 (before the umask), no symbolic link followed at the file's own
// name, every write made in a temporary file of the same directory and then linked (create if
// absent) or renamed (replace) into place, so a reader sees a whole file or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/dyn_error.hpp"

namespace kelvara::market_data::data_source {

// The log targets of the settings readers and of the local store.
inline constexpr std::string_view kCacheStoreTarget = "cache_common::cache_store";

// What a cached call does with its cache file.
enum class CacheAction : std::uint8_t { Cache = 0, Write = 1, Read = 2, TryRead = 3, Verify = 4 };

// "Cache", "Write", "Read", "TryRead", "Verify".
std::string_view cache_action_text(CacheAction action);
// The exact, case-sensitive word; anything else is the error "Matching variant not found".
std::expected<CacheAction, std::string> parse_cache_action(std::string_view text);

// The parse error of the enumerated settings.
inline constexpr std::string_view kNoMatchingVariant = "Matching variant not found";

// What one cached call did with its cache file, as the call logs print it.
struct CacheOutcome {  // display: "None", "Write", "Read", "Mismatch(XXXXXXXX)"
    enum class Kind : std::uint32_t { None = 0, Write = 1, Read = 2, Mismatch = 3 } kind = Kind::None;
    std::uint32_t tag = 0;  // only for Mismatch

    static CacheOutcome none() { return {}; }
    static CacheOutcome write() { return {Kind::Write, 0}; }
    static CacheOutcome read() { return {Kind::Read, 0}; }
    static CacheOutcome mismatch(std::uint32_t tag) { return {Kind::Mismatch, tag}; }

    std::string text() const;
    bool operator==(const CacheOutcome&) const = default;
};

// One environment variable as read: unset, valid UTF-8 text, or bytes that are not UTF-8.
struct EnvValue {
    enum class State : std::uint8_t { Unset, Text, NotUnicode } state = State::Unset;
    std::string bytes;  // the value (raw bytes when NotUnicode)

    static EnvValue read(const char* name);
    static EnvValue unset() { return {}; }
    static EnvValue of(std::string_view bytes);  // Text or NotUnicode by the bytes
};

// "environment variable was not valid unicode: " and the raw value quoted, its bytes that are not
// UTF-8 (and the quote, the backslash and control characters) escaped.
std::string not_unicode_text(std::string_view raw);

// TARVIX_CACHE_ACTION: the five words give their actions; unset or empty give Cache silently;
// other text or bytes that are not UTF-8 give Cache with a WARN (target cache_common::cache_store).
CacheAction read_cache_action_setting();
CacheAction read_cache_action_setting(const EnvValue& value);
// TARVIX_LOG: a non-empty value is the call-log path; unset or empty give none silently; bytes
// that are not UTF-8 give none with a WARN (target cache_common::cache_store).
std::optional<std::filesystem::path> read_log_file_setting();
std::optional<std::filesystem::path> read_log_file_setting(const EnvValue& value);
// TARVIX_CACHE_DIR for the query result cache: any value, the empty one included (the working
// directory), is the directory as given; unset gives none silently; bytes that are not UTF-8 give
// none with the WARN "TARVIX cache directory error: …; fallback to no cache usage" (target
// tarvix_cache::settings).
std::optional<std::filesystem::path> read_cache_dir_setting();
std::optional<std::filesystem::path> read_cache_dir_setting(const EnvValue& value);

// TARVIX_CACHE_DIR as the JSON-RPC response cache reads it, once for its store: a non-empty UTF-8
// value is the directory as given; unset, empty or not UTF-8: none, silently.
std::optional<std::filesystem::path> rpc_cache_dir();
std::optional<std::filesystem::path> rpc_cache_dir(const EnvValue& value);

// TARVIX_CORRELATION_ID trimmed of Unicode white space, read now: a value that is not UTF-8 WARNs
// (target tarvix_cache::settings) and counts as unset. Unset: none.
std::optional<std::string> read_correlation_id_setting();
std::optional<std::string> read_correlation_id_setting(const EnvValue& value);
// The id at the head of call-log lines: TARVIX_CORRELATION_ID now, else `stored` (the one kept in
// the settings), else the process id in decimal.
std::string correlation_id();
std::string correlation_id(const std::optional<std::string>& stored);

// TARVIX_CORRELATION_ID as the JSON-RPC response cache reads it, once for its store: a non-empty
// UTF-8 value as it is (nothing trimmed); unset, empty or not UTF-8: the process id in decimal,
// silently.
std::string rpc_correlation_id();
std::string rpc_correlation_id(const EnvValue& value);

// `text` on one line for a log: line feed, carriage return and tab as \n, \r, \t, every other
// control character (C0, DEL, C1) as \xHH or \u{HHHH}, bytes that are not UTF-8 as \xHH; every
// other character unchanged.
std::string escape_log_field(std::string_view text);

// "2024-01-02T03:04:05.678Z": UTC, exactly three fraction digits (truncated).
std::string rfc3339_millis_utc(std::chrono::system_clock::time_point t);

// The operating system's text of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// Reads an open file to its end (a read interrupted by a signal is retried; a regular file's size is
// reserved first). The error is the error number; the descriptor stays open.
std::expected<std::string, int> read_to_end(int fd);
// Why a file could not be read whole by read_regular_file.
struct FileReadFailure {
    enum class Kind : std::uint8_t { Os, NotRegular, TooLarge } kind = Kind::Os;
    int err = 0;             // Os: the error number
    std::uint64_t limit = 0;  // TooLarge: the bound that was passed
    bool opened = false;      // Os: the file opened and reading it failed (a directory, an I/O error)

    // os_error_text of the number; "not a regular file"; "the file holds more than {limit} bytes".
    std::string text() const;
};
// Reads the file at `path` whole, opened without blocking so that a FIFO or a device never holds
// the caller: a directory fails as reading it does (the os error EISDIR), anything else that is not
// a regular file is refused as such, and so is a file of more than `limit` bytes (checked before
// reading and again while reading). With `no_follow` a symbolic link at the path
// is refused too (the os error ELOOP).
std::expected<std::string, FileReadFailure> read_regular_file(const char* path, std::uint64_t limit, bool no_follow);
// Opens `path` to append, creating it with `mode` (before the umask) when absent, without
// blocking on a FIFO; what is not a regular file is refused. The descriptor, or the error's text.
std::expected<int, std::string> open_regular_for_append(const char* path, mode_t mode, bool no_follow);
// Appends `line` to the file at `path` (opened as open_regular_for_append opens it) in one write
// request and closes it. A line the file took only in part (a full disk, a file size limit) is
// taken back when nothing was appended after it, so that no cut line stays to run into the next.
// The error's text on failure (os_error_text, or "not a regular file").
std::expected<void, std::string> append_whole_line(const char* path, std::string_view line, mode_t mode,
                                                   bool no_follow);
// The short text of an error number's kind: "entity not found", "permission denied", ...,
// "uncategorized error" for the numbers without a kind of their own.
std::string_view io_error_kind_text(int err);

// Failures of the store: the error's message is the detail (for a failed open the kind text of
// io_error_kind_text, otherwise os_error_text), its cause one of these two stage texts.
inline constexpr std::string_view kStoreOpenStage = "opening the file";
inline constexpr std::string_view kStoreWriteStage = "writing the file";

// The most bytes a cache file is read with: a larger file does not read (the actions that can then
// run live do so).
inline constexpr std::uint64_t kMaxCacheFileBytes = std::uint64_t{1} << 30;

// Where cache files live. Everything the caches do with files goes through one of these, so other
// stores could sit behind the same calls.
class CacheFileStore {  // read, create if absent, replace
public:
    virtual ~CacheFileStore() = default;
    // The whole file; none when nothing is at the path. A failed open is the error
    // "Error reading cache file '{path}': {os error}" (also for what is not a regular file and a
    // file above kMaxCacheFileBytes), a failed read of the opened file (a directory at the path) the
    // os error text alone.
    virtual std::expected<std::optional<std::string>, DynError> read(const std::filesystem::path& p) = 0;
    // Puts `bytes` at `p` unless something is there already (then false, nothing changed).
    virtual std::expected<bool, DynError> create_if_absent(const std::filesystem::path& p, std::string_view bytes) = 0;
    // Puts `bytes` at `p` in one step, replacing what was there.
    virtual std::expected<void, DynError> replace(const std::filesystem::path& p, std::string_view bytes) = 0;
};

// Reports a failed store of a cache file or dump at ERROR with `target`: a failure to make the
// file (kStoreOpenStage) as "Error opening file for {call} in '{path}': {detail}", any other as
// "Error serializing data for {call} in '{path}': {detail}".
void report_store_failure(std::string_view target, std::string_view call, const std::filesystem::path& path,
                          const DynError& error);

// The local file system. It creates no directory (ensure_cache_dir does) and WARNs once per
// directory that group or others may write. The first write into a directory removes the
// temporary files that writers which have since died left there (older than a minute, named with
// the pid of a process that no longer runs).
CacheFileStore& local_file_store();

// Creates `dir` and its missing ancestors, each new one with mode 0700.
std::expected<void, DynError> ensure_cache_dir(const std::filesystem::path& dir);

}  // namespace kelvara::market_data::data_source
