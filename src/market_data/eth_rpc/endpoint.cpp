#include "market_data/eth_rpc/endpoint.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelvara::http_cache {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// 127.0.0.0/8 written as a dotted quad.
bool loopback_v4(std::string_view host) {
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string_view::npos) end = host.size();
        std::string_view p = host.substr(i, end - i);
        if (p.empty() || p.size() > 3) return false;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string NodeAddress::redact(std::string_view text) const {
    // The shown URL is put back last, so that the key's replacement never lands inside it.
    static constexpr std::string_view kPlaceholder = "\x01shown-url\x01";
    std::string out(text);
    replace_all(out, request_url, kPlaceholder);
    replace_all(out, shown_url, kPlaceholder);
    if (api_key && !api_key->empty()) {
        replace_all(out, percent_encode(*api_key), "***");
        replace_all(out, *api_key, "***");
    }
    replace_all(out, kPlaceholder, shown_url);
    return out;
}

std::expected<NodeAddress, DynError> node_address(std::string_view url, const std::optional<std::string>& api_key) {
    Url u(curl_url());
    if (!u) return std::unexpected(DynError("invalid URL: out of memory"));
    const std::string text(url);
    if (text.find('\0') != std::string::npos) return std::unexpected(DynError("invalid URL: a NUL byte in the URL"));
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return std::unexpected(DynError(fmt::format("invalid URL: {}", curl_url_strerror(rc))));

    NodeAddress out;
    const std::string scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    out.host = part(u.get(), CURLUPART_HOST).value_or("");
    if (out.host.empty()) return std::unexpected(DynError("invalid URL: no host"));
    const std::string host = lower(out.host);
    out.https = scheme == "https";
    out.local = out.host == "localhost" || out.host == "127.0.0.1";
    out.loopback = host == "localhost" || host == "[::1]" || loopback_v4(host);
    out.api_key = api_key;

    const std::optional<std::string> query = part(u.get(), CURLUPART_QUERY);
    auto with_key = [&](std::string_view key_text) {
        std::string q = query ? *query + "&" : std::string();
        q += "api-key=";
        q += key_text;
        return q;
    };

    // The shown form: no user information, no fragment, the key as "***".
    Url shown(curl_url_dup(u.get()));
    curl_url_set(shown.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(shown.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(shown.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(shown.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (api_key) curl_url_set(shown.get(), CURLUPART_QUERY, with_key("***").c_str(), 0);
    out.shown_url = part(shown.get(), CURLUPART_URL).value_or("(unprintable URL)");

    if (scheme != "http" && scheme != "https")
        return std::unexpected(DynError(fmt::format("unsupported URL scheme \"{}\" in {} (http or https)", scheme, out.shown_url)));
    if (api_key && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the API key over plain HTTP to {}", out.shown_url)));
    const bool credentials = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    if (credentials && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the URL's user name and password over plain HTTP to {}", out.shown_url)));

    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (api_key) curl_url_set(u.get(), CURLUPART_QUERY, with_key(percent_encode(*api_key)).c_str(), 0);
    auto request = part(u.get(), CURLUPART_URL);
    if (!request) return std::unexpected(DynError(fmt::format("invalid URL: {} cannot be written back", out.shown_url)));
    out.request_url = std::move(*request);
    return out;
}

}  // namespace kelvara::http_cache
