/*
 * Builds a node's address from a URL and an optional API key, and masks that key in any text that
 * may quote it. node_address parses the URL and derives the host flags. It then writes two forms:
 * a shown form with the key masked, and a request form with the percent-encoded key added as an
 * "api-key=" parameter. It refuses plain HTTP to a non-loopback host when credentials would
 * travel. The three redact methods all go through redacted, and redact_json first reads escaped
 * JSON strings so that escaped spellings of the key are masked too.
 */
#include "market_data/eth_rpc/endpoint.hpp"

#include <utility>

#include <fmt/format.h>

#include "market_data/endpoint/endpoint_url.hpp"
#include "market_data/endpoint/key_mask.hpp"
#include "record/json.hpp"
#include "record/json_out.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

// The result is built in a fresh string, so text just inserted is never searched again: replacing
// "a" by "aa" in "aba" gives "aabaa" and stops. An empty `what` would match at every position, so
// the text is returned unchanged. With no match the text is left untouched and nothing is
// allocated.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::size_t at = text.find(what);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from);
    text = std::move(out);
}

// `text` with the node's URLs shown as `address.shown_url` and the key masked by `hide`.
std::string redacted(const NodeAddress& address, std::string_view text, void (*hide)(std::string&, std::string_view)) {
    // The shown URL is put back last, so that the key's replacement never lands inside it.
    static constexpr std::string_view kPlaceholder = "\x01shown-url\x01";
    std::string out(text);
    // Both URL forms are hidden before the key is masked. The request URL holds the key, so
    // masking it piecemeal would leave a mangled URL; instead the whole request URL comes out as
    // the shown one.
    replace_all(out, address.request_url, kPlaceholder);
    replace_all(out, address.shown_url, kPlaceholder);
    if (address.api_key) hide(out, *address.api_key);
    replace_all(out, kPlaceholder, address.shown_url);
    return out;
}

}  // namespace

std::string NodeAddress::redact(std::string_view text) const {
    return redacted(*this, text, market_data::endpoint::hide_key);
}

std::string NodeAddress::redact_hex(std::string_view text) const {
    return redacted(*this, text, market_data::endpoint::hide_key_in_hex);
}

std::string NodeAddress::redact_json(std::string_view json) const {
    // Without a key there is nothing to mask in strings. Without a backslash no JSON string holds
    // an escape. In either case plain redact is enough.
    if (!api_key || json.find('\\') == std::string_view::npos) return redact(json);
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        const std::size_t open = json.find('"', i);
        if (open == std::string_view::npos) break;
        out.append(json, i, open - i);
        // The string's end: the text was accepted, so every quote inside is escaped.
        std::size_t end = open + 1;
        bool escaped = false;
        // After a backslash the scan skips two characters, so an escaped quote does not end the
        // literal. In "a\"b" it steps over \" and stops at the last quote. `escaped` records
        // whether any backslash was seen.
        while (end < json.size() && json[end] != '"') {
            escaped = escaped || json[end] == '\\';
            end += json[end] == '\\' ? 2 : 1;
        }
        // The literal includes its closing quote. The end is clamped for a literal that runs to
        // the end of the text.
        end = std::min(end + 1, json.size());
        const std::string_view literal = json.substr(open, end - open);
        i = end;
        // Only literals with an escape are read again. Literals whose masked text equals the read
        // text are copied byte for byte as written.
        if (escaped) {
            if (auto read = record::parse_json(literal); read && read->is_string()) {
                std::string text = read->as_string();
                market_data::endpoint::hide_key(text, *api_key);
                if (text != read->as_string()) {
                    record::append_json_string(out, text);
                    continue;
                }
            }
        }
        out += literal;
    }
    out.append(json, std::min(i, json.size()));
    // The whole text is then masked as redact masks it, which catches the key outside strings and
    // the node's URLs.
    return redact(out);
}

std::expected<NodeAddress, DynError> node_address(std::string_view url, const std::optional<std::string>& api_key) {
    auto parsed = market_data::endpoint::EndpointUrl::parse(url);
    if (!parsed) return std::unexpected(DynError(fmt::format("invalid URL: {}", parsed.error().kind)));
    const auto& u = *parsed;
    if (u.host().empty()) return std::unexpected(DynError(u.scheme().empty() ? "invalid URL: no scheme" : "invalid URL: no host"));

    NodeAddress out;
    out.host = u.host();
    out.https = u.scheme() == "https";
    // `local` compares the host literally, while `loopback` comes from the parser's own test, so
    // the two flags can differ.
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
    // The shown form is written with an empty key parameter, so with a key it ends in "api-key=".
    // The part before that is masked and "***" is appended. For example, query "a=1" gives
    // "…?a=1&api-key=***".
    auto shown = u.written(false, with_key(""));
    if (shown && api_key && shown->ends_with(kKeyParameter)) {
        std::string rest = shown->substr(0, shown->size() - kKeyParameter.size());
        market_data::endpoint::hide_key(rest, *api_key);
        out.shown_url = rest + std::string(kKeyParameter) + "***";
    } else {
        // Without a key, the written form is used as it is. A failed write, or a written form that
        // does not end with the parameter, gives the fixed "(unprintable URL)".
        out.shown_url = shown && !api_key ? *shown : "(unprintable URL)";
    }

    // These checks run after the shown URL exists, so each error quotes the masked form.
    if (u.scheme() != "http" && u.scheme() != "https")
        return std::unexpected(DynError(fmt::format("unsupported URL scheme \"{}\" in {} (http or https)", u.scheme(), out.shown_url)));
    if (api_key && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the API key over plain HTTP to {}", out.shown_url)));
    if (u.has_user_info() && !out.https && !out.loopback)
        return std::unexpected(DynError(fmt::format("refusing to send the URL's user name and password over plain HTTP to {}", out.shown_url)));

    // A failure to write the request form is an error, not a fallback text.
    auto request = u.written(true, api_key ? with_key(market_data::endpoint::percent_encode(*api_key)) : std::nullopt);
    if (!request) return std::unexpected(DynError(fmt::format("invalid URL: {} cannot be written back", out.shown_url)));
    out.request_url = std::move(*request);
    return out;
}

}  // namespace kelvara::market_data::eth_rpc
