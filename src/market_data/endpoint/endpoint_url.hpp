// The URL of a remote endpoint (the market-data service's, the Ethereum node's) as both clients read
// it: parsed by libcurl's URL API, with one rule for where credentials may travel.
//
// Credentials are the API key and the URL's user information (user name, password). They travel
// only over TLS, a Unix socket or to a loopback host: "localhost" (in any case), an IPv4 address in
// 127.0.0.0/8 in any spelling libcurl reads (127.1, 0x7f.0.0.1, 2130706433), or the IPv6 loopback
// address in any spelling ([::1], [0:0:0:0:0:0:0:1], [::ffff:127.0.0.1]).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's CURLU

namespace kelvara::market_data::endpoint {

// Why a text is no URL: libcurl's text for the fault ("Port number was not a decimal number between
// 0 and 65535", "Bad IPv6 address", ...) or one of this reader's ("a NUL byte in the URL", ...).
struct UrlError {
    std::string kind;
};

class EndpointUrl {
public:
    // Reads `text`, any scheme. A text of the form "scheme://authority..." goes through libcurl whole;
    // any other text made of URI characters ("unix:/run/x", "https:///x", "host:50051") is a URL
    // without a host (only its scheme, lower-case, when it has one); anything else is no URL.
    static std::expected<EndpointUrl, UrlError> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }  // lower-case; empty when none
    // libcurl's form: an IPv4 address in dotted decimal, an IPv6 address in brackets; percent-escapes
    // decoded. Empty when the URL has no authority.
    const std::string& host() const { return host_; }
    const std::optional<std::string>& port() const { return port_; }  // only when written
    // The zone of an IPv6 host ("eth0" of "[fe80::1%25eth0]"), not part of host().
    const std::optional<std::string>& zone() const { return zone_; }
    bool has_user_info() const { return has_user_info_; }
    // The query as written, without "?"; none when the URL has no "?".
    std::optional<std::string> query() const;
    // Whether the host is a loopback host (see above).
    bool loopback() const;

    // "Basic " and the base64 of the decoded user name, ":" and the decoded password: the URL's user
    // information as an HTTP Authorization value. None without user information.
    std::optional<std::string> basic_authorization() const;

    // The URL as libcurl writes it back, without its fragment; without user information unless
    // `with_user_info`; with the query replaced by `query` when given. Only for a URL with a host.
    std::optional<std::string> written(bool with_user_info, const std::optional<std::string>& query) const;

private:
    std::shared_ptr<Curl_URL> url_;  // null when the URL has no host
    std::string scheme_;
    std::string host_;
    std::optional<std::string> port_;
    std::optional<std::string> zone_;
    bool has_user_info_ = false;
};

// Whether `host` (in libcurl's form, see EndpointUrl::host) is a loopback host.
bool is_loopback_host(std::string_view host);

// libcurl's percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case digits).
std::string percent_encode(std::string_view text);

}  // namespace kelvara::market_data::endpoint
