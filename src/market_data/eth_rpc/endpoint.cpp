#include "market_data/eth_rpc/endpoint.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "market_data/endpoint/endpoint_url.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte of a text decoded, with the span of the text it was written as.
struct Decoded {
    char byte;
    std::size_t from, to;
};

// The text decoded once more: each percent-escape read as its byte.
bool decode_once(std::vector<Decoded>& bytes) {
    std::vector<Decoded> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int hi = i + 2 < bytes.size() && bytes[i].byte == '%' ? hex_digit(bytes[i + 1].byte) : -1;
        const int lo = hi >= 0 ? hex_digit(bytes[i + 2].byte) : -1;
        if (lo >= 0) {
            out.push_back({static_cast<char>(hi * 16 + lo), bytes[i].from, bytes[i + 2].to});
            i += 3;
        } else {
            out.push_back(bytes[i++]);
        }
    }
    const bool changed = out.size() != bytes.size();
    bytes = std::move(out);
    return changed;
}

// Replaces by "***" every spelling of `key` in `text`: as it is, or with any of its bytes
// percent-encoded, in either case and any number of times over ("%41", "%2541" and "%%341" all
// read as 'A' in the end), a blank also as '+' (as a query reads it). The text is read at each
// step of its decoding, so that a key holding an escape of its own is found as well.
void hide_key(std::string& text, std::string_view key) {
    if (key.empty()) return;
    std::vector<Decoded> bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back({text[i], i, i + 1});
    auto spelt_at = [&](std::size_t at) {
        for (std::size_t j = 0; j < key.size(); ++j) {
            const char b = bytes[at + j].byte;
            if (b != key[j] && !(key[j] == ' ' && b == '+')) return false;
        }
        return true;
    };
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // of the text, [from, to)
    do {
        for (std::size_t at = 0; at + key.size() <= bytes.size(); ++at) {
            if (spelt_at(at)) spans.emplace_back(bytes[at].from, bytes[at + key.size() - 1].to);
        }
    } while (decode_once(bytes));
    if (spans.empty()) return;
    std::ranges::sort(spans);
    std::string out;
    std::size_t shown = 0;  // text[shown, ...) is not yet copied or hidden
    for (const auto& [from, to] : spans) {
        if (from >= shown) {
            out.append(text, shown, from - shown);
            out += "***";
        }
        shown = std::max(shown, to);
    }
    out.append(text, shown);
    text = std::move(out);
}

}  // namespace

std::string NodeAddress::redact(std::string_view text) const {
    // The shown URL is put back last, so that the key's replacement never lands inside it.
    static constexpr std::string_view kPlaceholder = "\x01shown-url\x01";
    std::string out(text);
    replace_all(out, request_url, kPlaceholder);
    replace_all(out, shown_url, kPlaceholder);
    if (api_key) hide_key(out, *api_key);
    replace_all(out, kPlaceholder, shown_url);
    return out;
}

std::expected<NodeAddress, DynError> node_address(std::string_view url, const std::optional<std::string>& api_key) {
    auto parsed = market_data::endpoint::EndpointUrl::parse(url);
    if (!parsed) return std::unexpected(DynError(fmt::format("invalid URL: {}", parsed.error().kind)));
    const auto& u = *parsed;
    if (u.host().empty()) return std::unexpected(DynError(u.scheme().empty() ? "invalid URL: no scheme" : "invalid URL: no host"));

    NodeAddress out;
    out.host = u.host();
    out.https = u.scheme() == "https";
    out.local = out.host == "localhost" || out.host == "127.0.0.1";
    out.loopback = u.loopback();
    out.api_key = api_key;

    const std::optional<std::string> query = u.query();
    auto with_key = [&](std::string_view key_text) -> std::optional<std::string> {
        if (!api_key) return std::nullopt;
        std::string q = query ? *query + "&" : std::string();
        q += "api-key=";
        q += key_text;
        return q;
    };

    // The shown form: no user information, no fragment, the key as "***", also where the URL itself
    // holds it (in its path, say): the URL is masked before the key's own parameter is added.
    static constexpr std::string_view kKeyParameter = "api-key=";
    auto shown = u.written(false, with_key(""));
    if (shown && api_key && shown->ends_with(kKeyParameter)) {
        std::string rest = shown->substr(0, shown->size() - kKeyParameter.size());
        hide_key(rest, *api_key);
        out.shown_url = rest + std::string(kKeyParameter) + "***";
    } else {
        out.shown_url = shown && !api_key ? *shown : "(unprintable URL)";
    }

    if (u.scheme() != "http" && u.scheme() != "https")
        return std::unexpected(DynError(fmt::format("unsupported URL scheme \"{}\" in {} (http or https)", u.scheme(), out.shown_url)));
    if (api_key && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the API key over plain HTTP to {}", out.shown_url)));
    if (u.has_user_info() && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the URL's user name and password over plain HTTP to {}", out.shown_url)));

    auto request = u.written(true, api_key ? with_key(market_data::endpoint::percent_encode(*api_key)) : std::nullopt);
    if (!request) return std::unexpected(DynError(fmt::format("invalid URL: {} cannot be written back", out.shown_url)));
    out.request_url = std::move(*request);
    return out;
}

}  // namespace kelvara::market_data::eth_rpc
