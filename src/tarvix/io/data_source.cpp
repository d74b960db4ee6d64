/*
 * Reads the data-source configuration: a TOML document with optional `grpc` and `eth-rpc` entries,
 * each either a table (url, api-key, enable-compression) or an array [url, api-key, flag].
 * parse_data_source parses with toml++, then Mapper walks the tree in document order; a syntax
 * error or a mapping fault becomes a report that prints the offending line with secret values
 * starred and a caret row under the span. read_data_source_file reads the whole file, checks UTF-8
 * and parses it, and load_once caches that result in a process-wide cell filled by the first call.
 * After that, the same path gets the cached result and any other path fails. Timeouts come from
 * environment variables, each read once.
 */
#include "tarvix/io/data_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

// toml++ is used by this file alone: header-only, without exceptions (a document that does not
// parse is an ordinary answer here, not an exceptional one).
#define TOML_HEADER_ONLY 1
// With exceptions off, toml::parse returns a parse_result that is tested for success instead of
// throwing.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "record/utf8.hpp"
#include "support/log.hpp"

namespace kelvara::tarvix::io {

namespace {

// Log target for the warning read_timeout writes about a bad setting.
constexpr std::string_view kTarget = "tarvix::io::data_source";
constexpr std::string_view kRedacted = "<redacted>";

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string endpoint_debug(const std::optional<EndpointDescriptor>& e) {
    // A present endpoint is shown through its redacted form, so its API key never appears here.
    return e ? fmt::format("Some({})", e->redacted_debug()) : std::string("None");
}

// ---- TOML errors ------------------------------------------------------------------------------

// A column span on one line of the document, 1-based, end exclusive.
struct Span {
    std::size_t line = 1;
    std::size_t begin = 1;
    std::size_t end = 2;
};

Span span_of(const toml::source_region& r) {
    // A zero line or column is raised to 1 so every report has a position.
    Span s{r.begin.line ? r.begin.line : 1, r.begin.column ? r.begin.column : 1, 0};
    // The region's end is used only when it stays on the same line and lies past begin; otherwise
    // the span is one column wide (begin 5 gives end 6).
    s.end = (r.end.line == r.begin.line && r.end.column > s.begin) ? r.end.column : s.begin + 1;
    return s;
}

// The code points of one line, each kept as its UTF-8 bytes.
std::vector<std::string> code_points(std::string_view line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        // The lead byte gives the sequence length; ASCII and stray continuation bytes count as
        // one, so "é" (two bytes) becomes one element.
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0xF0) n = 4;
        else if (c >= 0xE0) n = 3;
        else if (c >= 0xC0) n = 2;
        // Capped at the line's end, so a truncated sequence never reads past the text.
        n = std::min(n, line.size() - i);
        out.emplace_back(line.substr(i, n));
        i += n;
    }
    return out;
}

// Lines are 1-based; a number past the last line yields an empty view, and a trailing '\r' is
// dropped so CRLF documents show the same as LF ones.
std::string_view line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto out = text.substr(start, end - start);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
}

// Whether a key names something secret (an API key however spelt, a token, a password).
bool secret_like(std::string_view key) {
    // Separators are dropped and letters lowered, so "API-Key", "api_key" and "apiKey" all become
    // "apikey"; matching is by substring, so any key containing one of the words counts.
    std::string k;
    for (char c : key) {
        if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
        k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (std::string_view word : {"key", "token", "secret", "pass", "auth"}) {
        if (k.find(word) != std::string::npos) return true;
    }
    return false;
}

// Marks, for a document that did not parse, the code points of `line` that lie inside a string
// literal (scanning the document from its start, so multi-line strings count), and every code
// point after the first '=' of a line whose key looks secret.
std::vector<bool> secret_columns_unparsed(std::string_view text, std::size_t line) {
    enum class State { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    State state = State::Plain;
    std::vector<bool> mask;
    std::size_t current = 1;
    std::size_t i = 0;
    auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    // The scan starts at the document's start so string state carries across lines, and it stops
    // once it passes the wanted line.
    while (i < text.size() && current <= line) {
        const char c = text[i];
        std::size_t n = 1;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0xF0) n = 4;
        else if (u >= 0xE0) n = 3;
        else if (u >= 0xC0) n = 2;
        // Taken before this character changes the state, so an opening quote is not marked; the
        // closing quote clears it explicitly below.
        bool inside = state == State::Basic || state == State::Literal || state == State::MultiBasic ||
                      state == State::MultiLiteral;
        // A newline ends a comment or a single-line string but not a multi-line string, whose
        // following lines stay marked.
        if (c == '\n') {
            if (state == State::Comment || state == State::Basic || state == State::Literal) state = State::Plain;
            ++current;
            ++i;
            continue;
        }
        switch (state) {
            case State::Plain:
                if (c == '#') state = State::Comment;
                else if (starts("\"\"\"")) { state = State::MultiBasic; n = 3; }
                else if (starts("'''")) { state = State::MultiLiteral; n = 3; }
                else if (c == '"') state = State::Basic;
                else if (c == '\'') state = State::Literal;
                break;
            case State::Comment: break;
            case State::Basic:
                // A backslash also consumes the escaped character, so \" neither closes the string
                // nor shows.
                if (c == '\\') { n = 2; inside = true; }
                else if (c == '"') { state = State::Plain; inside = false; }
                break;
            case State::Literal:
                if (c == '\'') { state = State::Plain; inside = false; }
                break;
            case State::MultiBasic:
                if (c == '\\') n = 2;
                else if (starts("\"\"\"")) { state = State::Plain; inside = false; n = 3; }
                break;
            case State::MultiLiteral:
                if (starts("'''")) { state = State::Plain; inside = false; n = 3; }
                break;
        }
        if (current == line) {
            // One flag per code point; an escape or a closing triple quote covers several.
            for (std::size_t k = 0; k < n && i + k < text.size() && text[i + k] != '\n'; ++k) {
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) mask.push_back(inside);
            }
        }
        i += n;
    }
    const auto raw = line_of(text, line);
    // For `token = 123`, the key is secret-like, so masking starts at code point 7 (the length of
    // "token =") and covers everything after it, quoted or not.
    if (const auto eq = raw.find('='); eq != std::string_view::npos && secret_like(raw.substr(0, eq))) {
        const std::size_t from = code_points(raw.substr(0, eq + 1)).size();
        for (std::size_t k = from; k < mask.size(); ++k) mask[k] = true;
    }
    return mask;
}

// A value to keep out of every text: its region in the document.
struct SecretRegion {
    toml::source_region region;
};

std::vector<bool> secret_columns_parsed(std::string_view text, std::size_t line,
                                        const std::vector<SecretRegion>& secrets) {
    // One flag per code point of the line, all clear until a secret region covers them.
    std::vector<bool> mask(code_points(line_of(text, line)).size(), false);
    for (const auto& s : secrets) {
        const auto& b = s.region.begin;
        const auto& e = s.region.end;
        if (line < b.line || line > e.line) continue;
        // Region columns are used as 1-based mask indices with an exclusive end; a line strictly
        // inside a multi-line region is masked whole.
        const std::size_t from = line == b.line ? b.column : 1;
        const std::size_t to = line == e.line ? e.column : mask.size() + 1;  // exclusive
        for (std::size_t c = from; c < to && c <= mask.size(); ++c) mask[c - 1] = true;
    }
    return mask;
}

// The report of a document that does not fit: position, the offending line with its secrets
// replaced by '*' (one per code point, so the caret stays under its span), the caret mark and the
// reason.
DynError toml_error(std::string_view text, Span span, std::string reason, const std::vector<bool>& mask) {
    auto cps = code_points(line_of(text, span.line));
    bool masked = false;
    std::string hidden;
    for (std::size_t k = 0; k < cps.size() && k < mask.size(); ++k) {
        // Quotes and blanks stay visible so the line keeps its shape; the hidden code points are
        // collected to clean the reason below.
        if (mask[k] && cps[k] != "\"" && cps[k] != "'" && cps[k] != " " && cps[k] != "\t") {
            hidden += cps[k];
            cps[k] = "*";
            masked = true;
        }
    }
    // Each single-quoted fragment of the reason that occurs in the hidden text becomes '*'; a
    // quote with no partner leaves the rest as it is.
    if (masked) {
        // A parser's reason may quote what it saw; quoted fragments of a hidden text go too.
        std::string cleaned;
        std::size_t i = 0;
        while (i < reason.size()) {
            const auto open = reason.find('\'', i);
            const auto close = open == std::string::npos ? std::string::npos : reason.find('\'', open + 1);
            if (close == std::string::npos) {
                cleaned += reason.substr(i);
                break;
            }
            const auto inner = std::string_view(reason).substr(open + 1, close - open - 1);
            cleaned += reason.substr(i, open - i);
            cleaned += (!inner.empty() && hidden.find(inner) != std::string::npos) ? std::string("'*'")
                                                                                     : reason.substr(open, close - open + 1);
            i = close + 1;
        }
        reason = std::move(cleaned);
    }
    std::string shown;
    // A tab is shown as one space so the caret row, counted in code points, stays under the span.
    for (const auto& cp : cps) shown += cp == "\t" ? std::string(" ") : cp;
    const std::string number = std::to_string(span.line);
    // The gutter is as wide as the line number, so the bar column lines up on all three rows.
    const std::string gutter(number.size(), ' ');
    const std::size_t begin = std::max<std::size_t>(span.begin, 1);
    // At least one caret, even for an empty or inverted span.
    const std::size_t width = std::max<std::size_t>(span.end > begin ? span.end - begin : 1, 1);
    // Builds the header with the position, an empty gutter row, the numbered line, a row of
    // begin-1 spaces followed by the carets, and then the reason.
    return DynError(fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", span.line,
                                span.begin, gutter, number, shown, gutter, std::string(begin - 1, ' '),
                                std::string(width, '^'), reason));
}

// The serialisation framework's name of a value's kind, with the value where it is not secret.
std::string found_text(const toml::node& node, bool secret) {
    switch (node.type()) {
        case toml::node_type::string:
            // A secret value still reports its kind, so the message says what was found without
            // showing it.
            return secret ? "string" : "string " + debug_quoted(node.as_string()->get());
        case toml::node_type::integer:
            return secret ? "integer" : fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: {
            if (secret) return "floating point";
            const double v = node.as_floating_point()->get();
            if (std::isnan(v)) return "floating point `NaN`";
            if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
            std::string t = fmt::format("{}", v);
            // fmt prints 2.0 as "2", so ".0" is added to mark it as floating; forms with an
            // exponent already show it and are left alone.
            if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
            return "floating point `" + t + "`";
        }
        case toml::node_type::boolean:
            return secret ? "boolean" : fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        // Any other node type (date, time, date-time) is reported as "datetime".
        default: return "datetime";
    }
}

// Maps the parsed document onto DataSource, reporting the first fault in document order.
class Mapper {
public:
    explicit Mapper(std::string_view text) : text_(text) {}

    // Secrets are collected before anything can fail, so every fail() below can mask them; the
    // first unknown top-level key in document order ends the mapping.
    std::expected<DataSource, DynError> map(const toml::table& root) {
        collect_secrets(root, false);
        DataSource out;
        for (const auto& entry : ordered(root)) {
            const auto& key = *entry.key;
            if (key.str() == "grpc") {
                auto e = endpoint(*entry.value);
                if (!e) return std::unexpected(std::move(e.error()));
                out.grpc = std::move(*e);
            } else if (key.str() == "eth-rpc") {
                auto e = endpoint(*entry.value);
                if (!e) return std::unexpected(std::move(e.error()));
                out.eth_rpc = std::move(*e);
            } else {
                return std::unexpected(fail(key.source(),
                                            fmt::format("unknown field `{}`, expected `grpc` or `eth-rpc`", key.str())));
            }
        }
        return out;
    }

private:
    struct Entry {
        const toml::key* key;
        const toml::node* value;
    };

    // Sorted by source line, then column, so faults come out in the order they appear in the text,
    // whatever order the table iterates in.
    static std::vector<Entry> ordered(const toml::table& t) {
        std::vector<Entry> out;
        for (auto&& [k, v] : t) out.push_back(Entry{&k, &v});
        std::ranges::sort(out, [](const Entry& a, const Entry& b) {
            const auto& pa = a.key->source().begin;
            const auto& pb = b.key->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        return out;
    }

    // Every value whose text must not be shown: the values of secret-looking keys at any depth and
    // the second and later elements of arrays (the array form of an endpoint holds its key there).
    void collect_secrets(const toml::node& node, bool secret) {
        // A node under a secret key records its whole region, and the flag passes down to every
        // child.
        if (secret) secrets_.push_back({node.source()});
        if (const auto* t = node.as_table()) {
            for (const auto& [k, v] : *t) collect_secrets(v, secret || secret_like(k.str()));
        } else if (const auto* a = node.as_array()) {
            // Array elements from index 1 on are secret, so in [url, key, flag] only the url can
            // be shown.
            for (std::size_t i = 0; i < a->size(); ++i) collect_secrets(*a->get(i), secret || i >= 1);
        }
    }

    // The span and the mask are computed for the same line, so the stars fall on the printed line.
    DynError fail(const toml::source_region& where, std::string reason) const {
        const Span span = span_of(where);
        return toml_error(text_, span, std::move(reason), secret_columns_parsed(text_, span.line, secrets_));
    }

    // url is required; api-key and enable-compression are optional and keep the EndpointDescriptor
    // defaults when absent.
    std::expected<EndpointDescriptor, DynError> endpoint(const toml::node& node) const {
        if (const auto* a = node.as_array()) return endpoint_from_array(*a);
        const auto* t = node.as_table();
        if (!t) {
            return std::unexpected(
                fail(node.source(), fmt::format("invalid type: {}, expected struct EndpointDescriptor",
                                                found_text(node, false))));
        }
        EndpointDescriptor out;
        bool has_url = false;
        for (const auto& entry : ordered(*t)) {
            const auto& key = entry.key->str();
            const auto& value = *entry.value;
            if (key == "url") {
                const auto* s = value.as_string();
                if (!s) return std::unexpected(type_error(value, "a string", false));
                out.url = s->get();
                has_url = true;
            } else if (key == "api-key") {
                const auto* s = value.as_string();
                // The secret flag keeps a wrongly typed api-key value out of the message.
                if (!s) return std::unexpected(type_error(value, "a string", true));
                out.api_key = s->get();
            } else if (key == "enable-compression") {
                const auto* b = value.as_boolean();
                if (!b) return std::unexpected(type_error(value, "a boolean", false));
                out.enable_compression = b->get();
            } else {
                return std::unexpected(fail(
                    entry.key->source(),
                    fmt::format("unknown field `{}`, expected one of `url`, `api-key`, `enable-compression`", key)));
            }
        }
        // A missing url is reported at the whole endpoint value, since no key exists to point at.
        if (!has_url) return std::unexpected(fail(node.source(), "missing field `url`"));
        return out;
    }

    std::expected<EndpointDescriptor, DynError> endpoint_from_array(const toml::array& a) const {
        // The url and the key are required and the flag is optional; elements past the third are
        // not read.
        if (a.size() < 2) {
            return std::unexpected(fail(
                a.source(), fmt::format("invalid length {}, expected struct EndpointDescriptor with 3 elements", a.size())));
        }
        EndpointDescriptor out;
        const auto* url = a.get(0)->as_string();
        if (!url) return std::unexpected(type_error(*a.get(0), "a string", false));
        out.url = url->get();
        const auto* key = a.get(1)->as_string();
        if (!key) return std::unexpected(type_error(*a.get(1), "a string", true));
        out.api_key = key->get();
        if (a.size() >= 3) {
            const auto* flag = a.get(2)->as_boolean();
            if (!flag) return std::unexpected(type_error(*a.get(2), "a boolean", true));
            out.enable_compression = flag->get();
        }
        return out;
    }

    DynError type_error(const toml::node& value, std::string_view expected, bool secret) const {
        return fail(value.source(), fmt::format("invalid type: {}, expected {}", found_text(value, secret), expected));
    }

    std::string_view text_;
    std::vector<SecretRegion> secrets_;
};

// ---- the file ---------------------------------------------------------------------------------

std::string os_error_text(int err) {
    // Appends the number, as in "<text> (os error 2)".
    char buffer[256];
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

// ---- the process-wide cell --------------------------------------------------------------------

struct Cell {
    // once guards the single load; done publishes path to loaded_data_source_path.
    std::once_flag once;
    std::string path;      // as given to the load
    std::string resolved;  // absolute and normalised, for comparing later paths
    std::shared_ptr<const DataSource> value;
    std::optional<DynError> error;
    std::atomic<bool> done{false};  // set once the load has finished
};

Cell& cell() {
    static Cell* c = new Cell();  // never freed: it lives as long as the process
    return *c;
}

std::string resolve(std::string_view path) {
    // An empty path resolves to empty, which same_path never treats as equivalent.
    if (path.empty()) return {};
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    // If the path cannot be made absolute, the text as given is kept for comparison.
    if (ec) return std::string(path);
    return abs.lexically_normal().string();
}

// Tests run cheapest first: identical text, then the same normalised absolute path, then
// filesystem equivalence, which catches links; an error from equivalent counts as different.
bool same_path(const Cell& c, std::string_view requested) {
    if (requested == c.path) return true;
    const auto r = resolve(requested);
    if (r == c.resolved) return true;
    std::error_code ec;
    return !r.empty() && !c.resolved.empty() && std::filesystem::equivalent(r, c.resolved, ec) && !ec;
}

std::expected<std::shared_ptr<const DataSource>, DynError> load_once(std::string_view path) {
    Cell& c = cell();
    bool loaded_here = false;
    // Concurrent callers wait inside call_once until the first load ends, so each one sees a
    // filled cell.
    std::call_once(c.once, [&] {
        loaded_here = true;
        c.path = std::string(path);
        c.resolved = resolve(path);
        auto r = read_data_source_file(path);
        if (r) {
            c.value = std::move(*r);
        } else {
            c.error = std::move(r.error());
        }
        // Pairs with the acquire load in loaded_data_source_path, so a reader that sees done also
        // sees path.
        c.done.store(true, std::memory_order_release);
    });
    // Only callers that did not run the load compare paths; a different path fails even when the
    // first load failed.
    if (!loaded_here && !same_path(c, path)) {
        return std::unexpected(DynError::fmt(
            "the data-source configuration of this process was loaded from '{}'; it cannot be loaded from '{}' as "
            "well (a process loads its configuration once)",
            c.path, path));
    }
    // A new DynError is built from the stored message, so the cached error stays in the cell for
    // later callers.
    if (c.error) return std::unexpected(DynError(c.error->message()));
    // Every successful caller shares the same DataSource through the shared_ptr.
    return c.value;
}

// An unset variable gives the fallback silently; an invalid one logs a warning and gives the
// fallback.
std::chrono::milliseconds read_timeout(const char* name, std::chrono::milliseconds fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    auto parsed = parse_timeout_setting(name, raw, fallback);
    if (parsed) return *parsed;
    log::warn(kTarget, "{}", parsed.error());
    return fallback;
}

}  // namespace

// ---- EndpointDescriptor / DataSource ----------------------------------------------------------

std::string EndpointDescriptor::url_with_api_key() const {
    // Key "k" on url "u" gives "u?api-key=k"; the key is inserted without encoding.
    if (!api_key) return url;
    return url + "?api-key=" + *api_key;
}

// The url is shown quoted, and a present API key appears only as <redacted>.
std::string EndpointDescriptor::redacted_debug() const {
    return fmt::format("EndpointDescriptor {{ url: {}, api_key: {}, enable_compression: {} }}", debug_quoted(url),
                       api_key ? fmt::format("Some({})", kRedacted) : std::string("None"), enable_compression);
}

// The pointer refers into this DataSource and is valid as long as it lives.
std::expected<const EndpointDescriptor*, DynError> DataSource::grpc_endpoint() const {
    if (!grpc) return std::unexpected(DynError("gRPC configuration missing"));
    return &*grpc;
}

std::expected<const EndpointDescriptor*, DynError> DataSource::eth_rpc_endpoint() const {
    if (!eth_rpc) return std::unexpected(DynError("eth RPC configuration missing"));
    return &*eth_rpc;
}

std::string DataSource::redacted_debug() const {
    return fmt::format("DataSource {{ grpc: {}, eth_rpc: {} }}", endpoint_debug(grpc), endpoint_debug(eth_rpc));
}

// ---- reading ----------------------------------------------------------------------------------

std::expected<DataSource, DynError> parse_data_source(std::string_view toml_text) {
    // A syntax error has no tree to say where secrets are, so the line is masked by scanning the
    // raw text instead.
    toml::parse_result parsed = toml::parse(toml_text);
    if (!parsed) {
        const auto& err = parsed.error();
        const Span span = span_of(err.source());
        return std::unexpected(toml_error(toml_text, span, std::string(err.description()),
                                          secret_columns_unparsed(toml_text, span.line)));
    }
    // Mapper only views toml_text, which outlives it because it is used within this call alone.
    return Mapper(toml_text).map(parsed.table());
}

std::expected<std::shared_ptr<const DataSource>, DynError> read_data_source_file(std::string_view path) {
    const std::string p(path);
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DynError(os_error_text(errno)));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            // errno is saved before close(), which may overwrite it.
            const int err = errno;
            ::close(fd);
            return std::unexpected(DynError(os_error_text(err)));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!record::is_utf8(text)) return std::unexpected(DynError("stream did not contain valid UTF-8"));
    auto parsed = parse_data_source(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::make_shared<const DataSource>(std::move(*parsed));
}

std::expected<std::shared_ptr<const DataSource>, DynError> load_data_source() {
    const char* raw = std::getenv("TARVIX_CONFIG");
    // An unset variable and a non-UTF-8 value are reported the same way.
    if (!raw || !record::is_utf8(raw)) return std::unexpected(DynError("TARVIX_CONFIG environment variable not set"));
    return load_once(raw);
}

std::expected<std::shared_ptr<const DataSource>, DynError> load_data_source_from(std::string_view path) {
    return load_once(path);
}

std::string loaded_data_source_path() {
    const Cell& c = cell();
    // Empty until a load has finished; after a failed load the path is still returned.
    return c.done.load(std::memory_order_acquire) ? c.path : std::string();
}

// ---- timeouts ---------------------------------------------------------------------------------

std::expected<std::chrono::milliseconds, std::string> parse_timeout_setting(std::string_view name,
                                                                           std::string_view value,
                                                                           std::chrono::milliseconds fallback) {
    // For name N, value "abc" and a 30000 ms fallback, this reads N="abc" is not a positive number
    // of seconds; fallback to 30 s.
    auto bad = [&] {
        return std::unexpected(fmt::format("{}={} is not a positive number of seconds; fallback to {} s", name,
                                           debug_quoted(value), static_cast<double>(fallback.count()) / 1000.0));
    };
    // Digits with at most one decimal point: no sign, exponent, hexadecimal, "inf" or "nan".
    bool digit = false;
    int points = 0;
    for (char c : value) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c == '.') ++points;
        else return bad();
    }
    // Rejects "", "." and "1.2.3"; "5." and ".5" pass.
    if (!digit || points > 1) return bad();
    const double seconds = std::strtod(std::string(value).c_str(), nullptr);
    // Above a year is surely a mistake (and would overflow the deadline arithmetic of the callers).
    if (!(seconds > 0.0) || seconds > 365.0 * 86400.0) return bad();
    // Rounded up to whole milliseconds: "0.0004" gives 1 ms and "1.5" gives 1500 ms.
    const auto ms = static_cast<std::int64_t>(std::ceil(seconds * 1000.0));
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

std::chrono::milliseconds connect_timeout() {
    // A function-local static, so the variable is read once per process on first use, and later
    // changes to it go unseen.
    static const auto value = read_timeout("TARVIX_CONNECT_TIMEOUT_SECS", kDefaultConnectTimeout);
    return value;
}

std::chrono::milliseconds call_timeout() {
    static const auto value = read_timeout("TARVIX_CALL_TIMEOUT_SECS", kDefaultCallTimeout);
    return value;
}

}  // namespace kelvara::tarvix::io
