// The endpoint URLs of both remote clients: the input as a URL text through the one reader
// (`EndpointUrl::parse`), the market-data service's settings (`settings_from_endpoint`) and the
// Ethereum node's address (`node_address`). A URL with a host written back must read back the same;
// the two clients must decide alike where a key and user information may travel; the node's shown
// URL must hold neither the key (also where the URL's own text holds it) nor the password.
//
// An input with a NUL byte is also read as the text before and after a key planted into a URL:
// the bytes after the NUL choose how each of the key's characters is spelt (as it is, percent-
// encoded in upper or lower case, its escape's '%' escaped again, a digit of its escape escaped,
// a blank as '+'). The node's address of that URL must not show the key, however far its text is
// percent-decoded, in its shown URL nor in what `redact` makes of the URL; and `redact` must mask
// exactly what a plain reading of every level of the decoding, one after another, finds, each span
// widened to whole units of the last level (the mask searches each level only around the escapes it
// reads), so that no level of the masked text spells the key.
#include <algorithm>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "market_data/service/connection.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/endpoint/endpoint_url.hpp"

namespace endpoint = kelvara::market_data::endpoint;

namespace {

constexpr std::string_view kPlantedKey = "Qz7W&m4 Rt9/Xv2~Lp8K";

std::string escape(unsigned char b, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {'%', digits[b >> 4], digits[b & 15]};
}

// The key with each character spelt as `choices` say (cyclically; as it is without choices).
std::string spelt_key(std::string_view choices) {
    std::string out;
    for (std::size_t i = 0; i < kPlantedKey.size(); ++i) {
        const auto b = static_cast<unsigned char>(kPlantedKey[i]);
        const unsigned choice = choices.empty() ? 0 : static_cast<unsigned char>(choices[i % choices.size()]) % 6;
        switch (choice) {
            case 0: out += b == ' ' ? std::string("%20") : std::string(1, static_cast<char>(b)); break;
            case 1: out += escape(b, true); break;
            case 2: out += escape(b, false); break;
            case 3: out += "%25" + escape(b, true).substr(1); break;            // "%2541": the '%' escaped
            case 4: out += "%" + escape(escape(b, true)[1], false) + escape(b, true).substr(2); break;  // "%%341"
            default: out += b == ' ' ? std::string("+") : escape(b, true);
        }
    }
    return out;
}

// Percent-decoded until nothing more decodes, '+' read as a blank.
std::string fully_decoded(std::string text) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (bool again = true; again;) {
        again = false;
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 3;
                again = true;
            } else {
                out += text[i] == '+' ? ' ' : text[i];
                ++i;
            }
        }
        text = std::move(out);
    }
    return text;
}

// `NodeAddress::redact` read plainly: the whole text decoded once more at each level, and each level
// searched whole for the key (a blank also as '+'); every span found is masked.
int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

void plain_replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

void plain_hide_key(std::string& text, std::string_view key) {
    struct Unit {
        char byte;
        std::size_t from, to;
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < text.size(); ++i) units.push_back({text[i], i, i + 1});
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (bool changed = true; changed;) {
        for (std::size_t at = 0; at + key.size() <= units.size(); ++at) {
            bool spelt = true;
            for (std::size_t j = 0; j < key.size() && spelt; ++j) {
                spelt = units[at + j].byte == key[j] || (key[j] == ' ' && units[at + j].byte == '+');
            }
            if (spelt) spans.emplace_back(units[at].from, units[at + key.size() - 1].to);
        }
        std::vector<Unit> next;
        for (std::size_t i = 0; i < units.size();) {
            if (units[i].byte == '%' && i + 2 < units.size() && hex_value(units[i + 1].byte) >= 0 &&
                hex_value(units[i + 2].byte) >= 0) {
                next.push_back({static_cast<char>(hex_value(units[i + 1].byte) * 16 + hex_value(units[i + 2].byte)),
                                units[i].from, units[i + 2].to});
                i += 3;
            } else {
                next.push_back(units[i++]);
            }
        }
        changed = next.size() != units.size();
        units = std::move(next);
    }
    // Each span widened to the units of the last level it touches (the units cover the text in order).
    auto unit_at = [&](std::size_t offset) -> const Unit& {
        return *(std::upper_bound(units.begin(), units.end(), offset, [](std::size_t o, const Unit& u) { return o < u.from; }) - 1);
    };
    for (auto& [from, to] : spans) {
        from = unit_at(from).from;
        to = unit_at(to - 1).to;
    }
    std::ranges::sort(spans);
    std::string out;
    std::size_t shown = 0;
    for (const auto& [from, to] : spans) {
        if (from >= shown) out += text.substr(shown, from - shown) + "***";
        shown = std::max(shown, to);
    }
    text = out + text.substr(std::min(shown, text.size()));
}

// Whether some level of the text's decoding spells the key (a blank also as '+').
bool spelt_at_some_level(std::string text, std::string_view key) {
    for (;;) {
        for (std::size_t at = 0; at + key.size() <= text.size(); ++at) {
            bool spelt = true;
            for (std::size_t j = 0; j < key.size() && spelt; ++j) {
                spelt = text[at + j] == key[j] || (key[j] == ' ' && text[at + j] == '+');
            }
            if (spelt) return true;
        }
        std::string next;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                next += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 3;
            } else {
                next += text[i++];
            }
        }
        if (next == text) return false;
        text = std::move(next);
    }
}

std::string plain_redact(const kelvara::market_data::eth_rpc::NodeAddress& address, std::string_view text) {
    static constexpr std::string_view kPlaceholder = "\x01shown-url\x01";
    std::string out(text);
    plain_replace_all(out, address.request_url, kPlaceholder);
    plain_replace_all(out, address.shown_url, kPlaceholder);
    if (address.api_key && !address.api_key->empty()) plain_hide_key(out, *address.api_key);
    plain_replace_all(out, kPlaceholder, address.shown_url);
    return out;
}

void check_redact(const kelvara::market_data::eth_rpc::NodeAddress& address, std::string_view text) {
    const std::string masked = address.redact(text);
    const std::string plain = plain_redact(address, text);
    if (masked != plain) fuzz::fail("redact masks otherwise than a plain reading of every level", std::string(text) + "\n" + masked + "\n" + plain);
    // Outside the shown URL (put back whole), no level of the text shown spells the key.
    std::string outside = masked;
    plain_replace_all(outside, address.shown_url, "\x01");
    if (address.api_key && !address.api_key->empty() && spelt_at_some_level(outside, *address.api_key)) {
        fuzz::fail("a level of the masked text spells the key", std::string(text) + "\n" + masked);
    }
}

void check_planted_key(std::string_view input) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return;
    const auto rest = input.substr(nul + 1);
    const auto cut = rest.find('\0');
    const std::string key = spelt_key(rest.substr(0, cut));
    const std::string url = std::string(input.substr(0, nul)) + key +
                            std::string(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
    if (fully_decoded(url).find(kPlantedKey) == std::string::npos) return;  // the text around it made it another
    const auto address = kelvara::market_data::eth_rpc::node_address(url, std::string(kPlantedKey));
    if (!address) {
        if (fully_decoded(address.error().message()).find(kPlantedKey) != std::string::npos) {
            fuzz::fail("a refusal shows the key planted in the URL", url + "\n" + address.error().message());
        }
        return;
    }
    check_redact(*address, url);
    check_redact(*address, input);
    for (const std::string& shown : {address->shown_url, address->redact(url), address->redact(address->request_url)}) {
        if (fully_decoded(shown).find(kPlantedKey) != std::string::npos) {
            fuzz::fail("a text shows the key planted in the URL", url + "\n" + shown);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text_of(data, size));
    // The input as a node's text, masked for keys of letters, of a blank, of escapes of their own.
    static const std::vector<kelvara::market_data::eth_rpc::NodeAddress> kAddresses = [] {
        std::vector<kelvara::market_data::eth_rpc::NodeAddress> out;
        for (const char* key : {"Qz7W&m4 Rt9/Xv2~Lp8K", "a%41b", " +%", "%%%", "%2541%", "A%"}) {
            out.push_back(*kelvara::market_data::eth_rpc::node_address("https://node.example/v1", std::string(key)));
        }
        return out;
    }();
    for (const auto& address : kAddresses) check_redact(address, text);
    check_planted_key(text);
    const auto url = endpoint::EndpointUrl::parse(text);
    if (!url) {
        if (url.error().kind.empty()) fuzz::fail("a refusal without its kind", text);
        return 0;
    }
    if (!url->host().empty()) {
        for (bool with_user_info : {true, false}) {
            const auto written = url->written(with_user_info, std::nullopt);
            if (!written) fuzz::fail("a URL with a host that cannot be written back", text);
            const auto again = endpoint::EndpointUrl::parse(*written);
            if (!again) fuzz::fail("the written URL does not read back", *written);
            if (again->scheme() != url->scheme() || again->host() != url->host() || again->port() != url->port() ||
                again->has_user_info() != (with_user_info && url->has_user_info())) {
                fuzz::fail("the written URL reads back otherwise", text + "\n" + *written);
            }
        }
    }
    // https reads the root certificates: only plain-text schemes are compared.
    if (url->scheme() == "https" || text.starts_with("unix:")) return 0;
    const std::string key = "KEY-7f3a";
    const auto settings = kelvara::market_data::service::settings_from_endpoint({text, key, false});
    if (!settings) fuzz::fail("the service refuses a URL the reader reads", text);
    if (settings->key_may_travel() != url->loopback()) fuzz::fail("the service's loopback rule differs", text);
    if (url->scheme() != "http" || url->host().empty()) return 0;
    const auto with_key = kelvara::market_data::eth_rpc::node_address(text, key);
    const auto with_user = kelvara::market_data::eth_rpc::node_address(text, std::nullopt);
    if (with_key.has_value() != url->loopback()) fuzz::fail("the node's rule for the key differs", text);
    if (with_user.has_value() != (url->loopback() || !url->has_user_info())) {
        fuzz::fail("the node's rule for user information differs", text);
    }
    if (with_key) {
        // Not even where the URL's own text holds the key.
        const std::string& shown = with_key->shown_url;
        if (shown.find(key) != std::string::npos || endpoint::EndpointUrl::parse(shown)->has_user_info()) {
            fuzz::fail("the shown URL holds a credential", shown);
        }
        if (with_key->request_url.find(key) == std::string::npos) fuzz::fail("the key is not sent", with_key->request_url);
    }
    return 0;
}
