#include "market_data/endpoint/endpoint_url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <curl/curl.h>

namespace kelvara::market_data::endpoint {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return lower(c); });
    return out;
}

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The characters a URI may hold (RFC 3986: unreserved, reserved and "%").
bool uri_character(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}';
}

// The length of the text's scheme (RFC 3986: a letter, then letters, digits, "+", "-", "."), up to
// its ":"; 0 when the text starts with none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !alpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i : 0;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

}  // namespace

std::expected<EndpointUrl, UrlError> EndpointUrl::parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(UrlError{"a NUL byte in the URL"});
    EndpointUrl out;
    const std::size_t scheme = scheme_length(text);
    const std::string_view rest = scheme ? text.substr(scheme + 1) : std::string_view();
    // Only "scheme://" followed by an authority names a host: libcurl would also read one from
    // "https:///x" or "http:/x".
    const bool authority = rest.starts_with("//") && rest.size() > 2 && rest[2] != '/' && rest[2] != '?' && rest[2] != '#';
    if (!authority) {
        if (text.empty() || !std::ranges::all_of(text, uri_character)) {
            return std::unexpected(UrlError{text.empty() ? "an empty URL" : "not a URL"});
        }
        out.scheme_ = lower(text.substr(0, scheme));
        return out;
    }
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected(UrlError{"out of memory"});
    // libcurl reads the URL it writes back otherwise when a step of its own undoes another (a host
    // "127.1%34" reads as "127.14", which then reads as "127.0.0.14"): the URL read is the one that
    // reads back as itself, the one libcurl connects to.
    std::string whole(text);
    for (int round = 0;; ++round) {
        if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME);
            rc != CURLUE_OK) {
            return std::unexpected(UrlError{curl_url_strerror(rc)});
        }
        auto written = part(u.get(), CURLUPART_URL);
        if (!written) return std::unexpected(UrlError{"the URL cannot be written back"});
        if (*written == whole) break;
        if (round == 3) return std::unexpected(UrlError{"the URL does not read back as written"});
        whole = std::move(*written);
    }
    out.scheme_ = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    out.host_ = part(u.get(), CURLUPART_HOST).value_or("");
    if (out.host_.empty()) return std::unexpected(UrlError{"no host"});
    // An escape that does not decode stays in libcurl's host, which no name or address holds (and
    // which libcurl escapes once more when it writes the URL after a change).
    if (out.host_.find('%') != std::string::npos) return std::unexpected(UrlError{"a percent sign in the host"});
    out.port_ = part(u.get(), CURLUPART_PORT);
    out.zone_ = part(u.get(), CURLUPART_ZONEID);
    out.has_user_info_ = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    out.url_ = std::shared_ptr<CURLU>(u.release(), UrlDeleter{});
    return out;
}

std::optional<std::string> EndpointUrl::query() const {
    if (!url_) return std::nullopt;
    return part(url_.get(), CURLUPART_QUERY);
}

bool EndpointUrl::loopback() const { return is_loopback_host(host_); }

std::optional<std::string> EndpointUrl::basic_authorization() const {
    if (!url_ || !has_user_info_) return std::nullopt;
    const auto user = part(url_.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    const auto password = part(url_.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    return "Basic " + base64(user + ":" + password);
}

std::optional<std::string> EndpointUrl::written(bool with_user_info, const std::optional<std::string>& query) const {
    if (!url_) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url_dup(url_.get()));
    if (!u) return std::nullopt;
    if (!with_user_info) {
        curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    }
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (query) {
        // Set as part of the whole URL: libcurl keeps its percent-escapes as given there (as a query
        // part alone it would write their digits in lower case).
        curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
        auto base = part(u.get(), CURLUPART_URL);
        if (!base) return std::nullopt;
        const std::string whole = *base + "?" + *query;
        if (curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    }
    return part(u.get(), CURLUPART_URL);
}

bool is_loopback_host(std::string_view host) {
    if (lower(host) == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr v6{};
        if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    const std::string h(host);
    in_addr v4{};
    return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string percent_encode(std::string_view text) {
    if (text.empty()) return {};  // a length of 0 would make libcurl measure a C string
    // libcurl's escaping needs no handle (the argument is ignored).
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) return {};
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

}  // namespace kelvara::market_data::endpoint
