/*
 * Reads the caches' settings from the environment, escapes text for one-line log fields, reads and
 * appends files without blocking on special files, and keeps the local store of cache files. The
 * settings readers all pass through EnvValue: valid UTF-8 is text, anything else draws a WARN, and
 * each reader chooses its own fallback. Every write in LocalFileStore first goes to a private
 * temporary file beside the target, which write_temporary fsyncs and then links or renames into
 * place. Each process does two things once per directory, guarded by static sets: it checks the
 * directory's mode and sweeps up temporaries that dead writers left behind.
 */
#include "market_data/data_source/cache_common.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kelvara::market_data::data_source {

namespace {

// The WARN target of the cache-directory and correlation-id readers; the cache-action and log-file
// readers use kCacheStoreTarget instead.
constexpr std::string_view kSettingsTarget = "tarvix_cache::settings";

// One UTF-8 sequence at `i`: its code point and length, or none for a byte that starts no valid
// sequence (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
    char32_t cp;
    std::size_t len;
};
// The lead byte picks the length. 0xC0, 0xC1 and 0xF5 to 0xFF start no sequence, and 0x80 to 0xBF
// never lead. Example: E2 82 AC decodes to U+20AC with length 3.
std::optional<Decoded> decode_utf8(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return Decoded{c, 1};
    std::size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text fails here, before any continuation byte past the
    // end is read.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // These checks reject overlong 3- and 4-byte forms, values above U+10FFFF and UTF-16
    // surrogates. The 2-byte overlong forms were already excluded by the 0xC2 lower bound.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Decoded{cp, len};
}

// True only when the whole text decodes. EnvValue::of uses this to choose between Text and
// NotUnicode.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_utf8(s, i);
        if (!d) return false;
        i += d->len;
    }
    return true;
}

// C0 controls, DEL and the C1 range. Tab, line feed and carriage return fall in here too, but
// escape handles them earlier.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Tab through carriage return, space, NEL, no-break space and the wider Unicode space characters.
// Zero-width ones are not included.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Escapes `s` for one line: `quoting` also escapes the quote and the backslash (a quoted value).
std::string escape(std::string_view s, bool quoting) {
    std::string out;
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_utf8(s, i);
        if (!d) {
            // Only the byte that failed is escaped, and decoding resumes at the next byte.
            // Example: C3 28 gives "\xC3" followed by "(".
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        const char32_t cp = d->cp;
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (quoting && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (is_control(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            // The original bytes are copied as they are, with no re-encoding.
            out.append(s.substr(i, d->len));
        }
        i += d->len;
    }
    return out;
}

std::string trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end) {
        auto d = decode_utf8(s, begin);
        if (!d || !is_unicode_space(d->cp)) break;
        begin += d->len;
    }
    // Walk back over whole sequences: find the start of the last character each time.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto d = decode_utf8(s, start);
        // If a character does not end exactly at end, the tail is stray continuation bytes.
        // Trimming stops there instead of dropping them.
        if (!d || start + d->len != end || !is_unicode_space(d->cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string_view cache_action_text(CacheAction action) {
    switch (action) {
        case CacheAction::Cache: return "Cache";
        case CacheAction::Write: return "Write";
        case CacheAction::Read: return "Read";
        case CacheAction::TryRead: return "TryRead";
        case CacheAction::Verify: return "Verify";
    }
    // Reached only for a value outside the five enumerators.
    return "Cache";
}

std::expected<CacheAction, std::string> parse_cache_action(std::string_view text) {
    for (auto a : {CacheAction::Cache, CacheAction::Write, CacheAction::Read, CacheAction::TryRead,
                   CacheAction::Verify}) {
        // The comparison is exact and case-sensitive, so "cache" or "Cache " fails.
        if (text == cache_action_text(a)) return a;
    }
    return std::unexpected(std::string(kNoMatchingVariant));
}

std::string CacheOutcome::text() const {
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Write: return "Write";
        case Kind::Read: return "Read";
        // The tag is printed as eight upper-case hex digits. Example: tag 0x1A2B gives
        // "Mismatch(00001A2B)".
        case Kind::Mismatch: return fmt::format("Mismatch({:08X})", tag);
    }
    return "None";
}

EnvValue EnvValue::of(std::string_view bytes) {
    return EnvValue{valid_utf8(bytes) ? State::Text : State::NotUnicode, std::string(bytes)};
}

EnvValue EnvValue::read(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return unset();
    return of(v);
}

std::string not_unicode_text(std::string_view raw) {
    return "environment variable was not valid unicode: \"" + escape(raw, true) + "\"";
}

CacheAction read_cache_action_setting() { return read_cache_action_setting(EnvValue::read("TARVIX_CACHE_ACTION")); }

CacheAction read_cache_action_setting(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return CacheAction::Cache;
        case EnvValue::State::NotUnicode:
            log::warn(kCacheStoreTarget, "TARVIX cache action error: {}; fallback to default Cache",
                      not_unicode_text(value.bytes));
            return CacheAction::Cache;
        case EnvValue::State::Text: break;
    }
    // Empty text is checked before parsing, so it gives Cache without the WARN that unknown words
    // draw.
    if (value.bytes.empty()) return CacheAction::Cache;
    auto parsed = parse_cache_action(value.bytes);
    if (parsed) return *parsed;
    log::warn(kCacheStoreTarget, "Invalid TARVIX cache action '{}': {}; fallback to default Cache", value.bytes,
              parsed.error());
    return CacheAction::Cache;
}

std::optional<std::filesystem::path> read_log_file_setting() {
    return read_log_file_setting(EnvValue::read("TARVIX_LOG"));
}

std::optional<std::filesystem::path> read_log_file_setting(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return std::nullopt;
        case EnvValue::State::NotUnicode:
            log::warn(kCacheStoreTarget, "TARVIX log filename error: {}; fallback to no log",
                      not_unicode_text(value.bytes));
            return std::nullopt;
        case EnvValue::State::Text: break;
    }
    if (value.bytes.empty()) return std::nullopt;
    return std::filesystem::path(value.bytes);
}

std::optional<std::filesystem::path> read_cache_dir_setting() {
    return read_cache_dir_setting(EnvValue::read("TARVIX_CACHE_DIR"));
}

std::optional<std::filesystem::path> read_cache_dir_setting(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return std::nullopt;
        case EnvValue::State::NotUnicode:
            log::warn(kSettingsTarget, "TARVIX cache directory error: {}; fallback to no cache usage",
                      not_unicode_text(value.bytes));
            return std::nullopt;
        case EnvValue::State::Text: break;
    }
    // There is no emptiness check here, so an empty value becomes an empty path. rpc_cache_dir
    // handles that case differently.
    return std::filesystem::path(value.bytes);
}

std::optional<std::filesystem::path> rpc_cache_dir() { return rpc_cache_dir(EnvValue::read("TARVIX_CACHE_DIR")); }

std::optional<std::filesystem::path> rpc_cache_dir(const EnvValue& value) {
    // Unset, empty and non-UTF-8 values all give none, and nothing is logged.
    if (value.state != EnvValue::State::Text || value.bytes.empty()) return std::nullopt;
    return std::filesystem::path(value.bytes);
}

std::optional<std::string> read_correlation_id_setting() {
    return read_correlation_id_setting(EnvValue::read("TARVIX_CORRELATION_ID"));
}

std::optional<std::string> read_correlation_id_setting(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return std::nullopt;
        case EnvValue::State::NotUnicode:
            log::warn(kSettingsTarget, "TARVIX correlation id error: {}; fallback to default process id",
                      not_unicode_text(value.bytes));
            return std::nullopt;
        case EnvValue::State::Text: break;
    }
    // Example: "  run-7\t" gives "run-7". A value made only of white space gives an empty id,
    // which is still a value.
    return trim_unicode_space(value.bytes);
}

std::string correlation_id() { return correlation_id(std::nullopt); }

std::string correlation_id(const std::optional<std::string>& stored) {
    // The environment is read on every call, so a change between calls takes effect. A set
    // variable wins over the stored id.
    if (auto now = read_correlation_id_setting()) return std::move(*now);
    if (stored) return *stored;
    return std::to_string(::getpid());
}

std::string rpc_correlation_id() { return rpc_correlation_id(EnvValue::read("TARVIX_CORRELATION_ID")); }

std::string rpc_correlation_id(const EnvValue& value) {
    // Unlike correlation_id, the value is used untrimmed and a non-UTF-8 value falls back to the
    // pid without a WARN.
    if (value.state == EnvValue::State::Text && !value.bytes.empty()) return value.bytes;
    return std::to_string(::getpid());
}

std::string escape_log_field(std::string_view text) { return escape(text, false); }

std::string rfc3339_millis_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds toward the past, so times before 1970 land on the right day. Example: −1 ms
    // gives 1969-12-31T23:59:59.999Z, and 1704164645678 ms gives 2024-01-02T03:04:05.678Z.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (maybe not in buf); the XSI one fills buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(err, buf, sizeof buf);
#else
    const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
    return fmt::format("{} (os error {})", text, err);
}

std::expected<std::string, int> read_to_end(int fd) {
    std::string out;
    struct stat st{};
    // The size is only a reservation hint. Non-regular files and files that report size 0 still
    // read to their end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string FileReadFailure::text() const {
    switch (kind) {
        case Kind::NotRegular: return "not a regular file";
        case Kind::TooLarge: return fmt::format("the file holds more than {} bytes", limit);
        case Kind::Os: break;
    }
    return os_error_text(err);
}

std::expected<std::string, FileReadFailure> read_regular_file(const char* path, std::uint64_t limit, bool no_follow) {
    using Kind = FileReadFailure::Kind;
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; the S_ISREG check below
        // then refuses the FIFO.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    } while (fd < 0 && errno == EINTR);
    // opened stays false for a failed open. The store uses that flag to decide whether to add the
    // path to the message.
    if (fd < 0) return std::unexpected(FileReadFailure{Kind::Os, errno, 0, false});
    // From here on, every return closes the descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(FileReadFailure{Kind::Os, errno, 0, true});
    // A directory opens; reading it is what fails.
    if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadFailure{Kind::Os, EISDIR, 0, true});
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadFailure{Kind::NotRegular, 0, 0, false});
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
        return std::unexpected(FileReadFailure{Kind::TooLarge, 0, limit, false});
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileReadFailure{Kind::Os, errno, 0, true});
        }
        if (n == 0) return out;
        // The size is checked again while reading. Example: with a limit of 1 GiB, a file that
        // passed the fstat check but then grows past the limit fails as TooLarge.
        if (out.size() + static_cast<std::size_t>(n) > limit) {  // grew while being read
            return std::unexpected(FileReadFailure{Kind::TooLarge, 0, limit, false});
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<int, std::string> open_regular_for_append(const char* path, mode_t mode, bool no_follow) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    // Writes to a regular file never block; the flag goes, so that no write is ever cut short.
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

std::expected<void, std::string> append_whole_line(const char* path, std::string_view line, mode_t mode,
                                                   bool no_follow) {
    auto opened = open_regular_for_append(path, mode, no_follow);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    std::size_t done = 0;
    int err = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes with no errno counts as EIO, so the loop cannot spin forever.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Example: a 100-byte line where 60 bytes were written before ENOSPC, at an offset of 1060 in
    // a 1060-byte file. The file is cut back to 1000 bytes. If another writer has appended since,
    // the sizes differ and nothing is cut.
    if (err != 0 && done > 0) {
        // Appended, the line's part ends at the descriptor's offset: it goes when it ends the file.
        struct stat st{};
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end) {
            // At best: the failed write is reported whether or not its part could be taken back.
            [[maybe_unused]] const int undone = ::ftruncate(fd, end - static_cast<off_t>(done));
        }
    }
    // A close error is reported only when no earlier error was recorded.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

std::string_view io_error_kind_text(int err) {
    switch (err) {
        case ENOENT: return "entity not found";
        case EACCES:
        // EACCES and EPERM share one text.
        case EPERM: return "permission denied";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case EROFS: return "read-only filesystem or storage medium";
        case ENOSPC: return "no storage space";
        case EDQUOT: return "quota exceeded";
        case ENAMETOOLONG: return "invalid filename";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case ENOMEM: return "out of memory";
        case EINVAL: return "invalid input parameter";
        default: return "uncategorized error";
    }
}

namespace {

// The message is the detail and the cause is the stage text. report_store_failure compares that
// cause to kStoreOpenStage to choose its wording.
DynError open_error(int err) {
    return DynError(std::string(io_error_kind_text(err)), DynError(std::string(kStoreOpenStage)));
}
DynError write_error(int err) { return DynError(os_error_text(err), DynError(std::string(kStoreWriteStage))); }

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// On failure errno is left as write set it, and write_temporary reads it from there.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::filesystem::path parent_dir(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    // A bare file name gets "." so that stat and the directory scan work on the working directory.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// WARNs once per directory whose mode lets group or others write (anyone could plant entries).
void check_directory_mode(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static std::set<std::string> checked;
    {
        std::lock_guard lock(mutex);
        // The lock covers only the set. A directory is recorded before its stat, so a failed stat
        // is never tried again in this process.
        if (!checked.insert(dir.string()).second) return;
    }
    struct stat st{};
    // Only the permission bits are printed. Example: a 0777 directory logs "mode 0777".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log::warn(kCacheStoreTarget,
                  "cache directory '{}' is writable by group or others (mode {:04o}); its cache files could be "
                  "replaced by other users",
                  escape_log_field(dir.string()), st.st_mode & 07777);
    }
}

// Whether `name` is a temporary file of write_temporary (".{name}.tmp-{pid}-{n}-{hex}"), and its pid.
std::optional<pid_t> temporary_writer(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    // Example: ".rows.json.tmp-4321-7-a3f" gives pid 4321. A mark at position 0 would leave no
    // target name, so it is rejected.
    const auto mark = name.rfind(".tmp-");
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    std::string_view rest = name.substr(mark + 5);
    pid_t pid = 0;
    std::size_t digits = 0;
    // At most ten digits are read, and a '-' must follow them.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 10) {
        pid = pid * 10 + (rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || pid <= 0) return std::nullopt;
    return pid;
}

// Removes, once per directory and process, the temporaries that dead writers left in `dir`: a
// file older than a minute whose writer's pid no longer runs. A live writer's file is kept (its
// pid runs, or it is younger than a minute).
void remove_stale_temporaries(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(dir.string()).second) return;
    }
    std::error_code ec;
    // The error_code form means a missing or unreadable directory just ends the sweep, with no
    // failure reported.
    std::filesystem::directory_iterator it(dir, ec), end;
    const auto now = std::chrono::system_clock::now();
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = temporary_writer(name);
        // Files of this process are skipped, because another of its threads may be writing them.
        if (!pid || *pid == ::getpid()) continue;
        // EPERM means the process exists but belongs to another user, so only ESRCH counts as
        // dead.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        // lstat is used so that a symbolic link or other non-regular entry is left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (now - modified < std::chrono::minutes(1)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            log::info(kCacheStoreTarget, "removed '{}', a temporary file its writer (pid {}) left", escape_log_field(it->path().string()), *pid);
        }
    }
}

// A private temporary file beside `target` holding `bytes`, flushed to disk; its path or the error.
std::expected<std::filesystem::path, DynError> write_temporary(const std::filesystem::path& target,
                                                               std::string_view bytes) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto dir = parent_dir(target);
    remove_stale_temporaries(dir);
    for (int attempt = 0;; ++attempt) {
        // The name combines pid, counter and 32 random bits. temporary_writer parses it back, and
        // the leading dot hides it.
        auto tmp = dir / fmt::format(".{}.tmp-{}-{}-{:x}", target.filename().string(), ::getpid(),
                                     counter.fetch_add(1, std::memory_order_relaxed), rng() & 0xffffffffu);
        // O_EXCL and O_NOFOLLOW mean an existing file or link at the name is never reused. Mode
        // 0600 keeps the file private.
        int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Attempts 0 to 8 make nine opens in all. A ninth EEXIST fails as an open error.
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(open_error(errno));
        }
        // fsync runs before the file is linked or renamed, so its bytes are on disk before the
        // target name shows them.
        bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
        // errno is captured before close, which could change it.
        int err = ok ? 0 : errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmp.c_str());
            return std::unexpected(write_error(err));
        }
        return tmp;
    }
}

class LocalFileStore final : public CacheFileStore {
public:
    std::expected<std::optional<std::string>, DynError> read(const std::filesystem::path& p) override {
        check_directory_mode(parent_dir(p));
        auto out = read_regular_file(p.c_str(), kMaxCacheFileBytes, true);
        if (out) return std::move(*out);
        const FileReadFailure& failure = out.error();
        // Nothing at the path means no cached entry. A symbolic link fails instead, as ELOOP.
        if (failure.kind == FileReadFailure::Kind::Os && failure.err == ENOENT) return std::nullopt;
        // An opened file that failed to read gives the bare os text. A failed open also names the
        // path.
        if (failure.opened) return std::unexpected(DynError(failure.text()));
        return std::unexpected(DynError::fmt("Error reading cache file '{}': {}", p.string(), failure.text()));
    }

    std::expected<bool, DynError> create_if_absent(const std::filesystem::path& p, std::string_view bytes) override {
        check_directory_mode(parent_dir(p));
        struct stat st{};
        // lstat also sees a dangling link. Any entry at all means false.
        if (::lstat(p.c_str(), &st) == 0) return false;  // cheap early answer; the link below decides
        auto tmp = write_temporary(p, bytes);
        if (!tmp) return std::unexpected(std::move(tmp.error()));
        // link fails with EEXIST if anything appeared meanwhile, so an existing entry is never
        // overwritten.
        int rc = ::link(tmp->c_str(), p.c_str());
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
            // File systems without hard links: a rename that refuses to replace.
            rc = ::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE);
            err = rc == 0 ? 0 : errno;
            // A successful rename has consumed the temporary, so there is nothing to unlink.
            if (rc == 0) return true;
        }
        ::unlink(tmp->c_str());
        if (rc == 0) return true;
        if (err == EEXIST) return false;
        return std::unexpected(open_error(err));  // no entry could be made at the path
    }

    std::expected<void, DynError> replace(const std::filesystem::path& p, std::string_view bytes) override {
        check_directory_mode(parent_dir(p));
        auto tmp = write_temporary(p, bytes);
        if (!tmp) return std::unexpected(std::move(tmp.error()));
        // rename swaps the file in one step. A reader sees either the old file or the new one.
        if (::rename(tmp->c_str(), p.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp->c_str());
            return std::unexpected(open_error(err));  // no entry could be made at the path (a directory is there)
        }
        return {};
    }
};

}  // namespace

void report_store_failure(std::string_view target, std::string_view call, const std::filesystem::path& path,
                          const DynError& error) {
    // Errors without that exact cause are reported as serialization failures.
    const bool at_open = error.cause() && error.cause()->message() == kStoreOpenStage;
    log::error(target, "{} for {} in '{}': {}", at_open ? "Error opening file" : "Error serializing data",
               escape_log_field(call), escape_log_field(path.string()), escape_log_field(error.message()));
}

CacheFileStore& local_file_store() {
    // One shared instance is built on first use; its static initialisation is thread-safe.
    static LocalFileStore store;
    return store;
}

std::expected<void, DynError> ensure_cache_dir(const std::filesystem::path& dir) {
    // An empty path means the working directory, which needs nothing.
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // An existing non-directory fails with the ENOTDIR text and is not replaced.
        return std::unexpected(DynError::fmt("creating cache dir '{}': {}", dir.string(), os_error_text(ENOTDIR)));
    }
    // Parents are created first. The parent != dir test stops at the root, whose parent is itself.
    // Example: "a/b/c" with only "a" present creates "a/b" and then "a/b/c".
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto up = ensure_cache_dir(parent); !up) return up;
    }
    // EEXIST is tolerated in case another process created the directory in the meantime. Existing
    // directories keep their mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(DynError::fmt("creating cache dir '{}': {}", dir.string(), os_error_text(errno)));
    return {};
}

}  // namespace kelvara::market_data::data_source
