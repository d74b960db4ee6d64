/*
 * Turns an endpoint descriptor into client settings, checks them when a connection is opened and
 * builds per-call options from them. settings_from_endpoint parses the URL once, filling both the
 * target text used in messages and the transport address, and loads root certificates for https.
 * open_connection refuses credentials that the settings say may not travel before any connecting,
 * then connects within the connect timeout. call_options adds the deadline, cancellation, receive
 * limit and credential headers.
 */
#include "market_data/service/connection.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "market_data/endpoint/endpoint_url.hpp"
#include "market_data/endpoint/root_certificates.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::market_data::service {

namespace {

// 1500 ms is written as "1.5 s".
std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{} s", static_cast<double>(ms.count()) / 1000.0); }

}  // namespace

bool ClientSettings::key_may_travel() const { return tls || unix_socket || market_data::endpoint::is_loopback_host(host); }

std::expected<ClientSettings, TarvixClientError> settings_from_endpoint(const market_data::data_source::EndpointDescriptor& endpoint) {
    ClientSettings s;
    s.api_key = endpoint.api_key;
    s.enable_compression = endpoint.enable_compression;
    const std::string_view url = endpoint.url;
    if (url.starts_with("unix://") || url.starts_with("unix:")) {
        const auto path = url.substr(url.starts_with("unix://") ? 7 : 5);
        s.unix_socket = true;
        s.target = "unix:" + std::string(path);
        s.address.unix_path = std::string(path);
        // The Unix branch returns here with host empty and tls false, so key_may_travel holds
        // through unix_socket alone.
        s.address.authority = "localhost";
        return s;
    }
    auto parsed = market_data::endpoint::EndpointUrl::parse(url);
    if (!parsed) return std::unexpected(TarvixClientError::transport("the URL is not a URI: " + parsed.error().kind));
    const auto& u = *parsed;
    s.host = u.host();
    s.authorization = u.basic_authorization();
    // A URL without a host parses, but cannot be connected: open_connection fails on it.
    if (!s.host.empty()) {
        // Without a port in the URL, https gets 443 and any other scheme gets 80.
        const std::string port = u.port().value_or(u.scheme() == "https" ? "443" : "80");
        // The transport resolves the bare host (an IPv6 address without brackets, with its zone).
        const bool bracketed = s.host.front() == '[' && s.host.back() == ']';
        // Example: host "[fe80::1]" with zone "eth0" and port 443 gives the address host
        // "fe80::1%eth0" and the authority "[fe80::1]:443", which keeps the brackets.
        const std::string bare = bracketed ? s.host.substr(1, s.host.size() - 2) : s.host;
        s.address.host = u.zone() ? bare + "%" + *u.zone() : bare;
        s.address.port = port;
        s.address.authority = s.host + ":" + port;
        s.address.server_name = s.address.host;
        // The messages name an IP address as such ("ipv4:…", "ipv6:[…]:port"), a name as "host:port".
        in_addr v4{};
        if (inet_pton(AF_INET, s.host.c_str(), &v4) == 1) {
            s.target = "ipv4:" + s.host + ":" + port;
        } else if (s.host.front() == '[') {
            // The zone is percent-encoded as "%25" inside the brackets:
            // "ipv6:[fe80::1%25eth0]:443".
            const std::string zone = u.zone() ? "%25" + *u.zone() : std::string();
            s.target = "ipv6:" + s.host.substr(0, s.host.size() - 1) + zone + "]:" + port;
        } else {
            s.target = s.host + ":" + port;
        }
    }
    // A host-less https URL is refused here, when the settings are built, rather than later at
    // connect time.
    if (u.scheme() == "https") {
        if (s.host.empty()) return std::unexpected(TarvixClientError::transport("an https URL needs a host"));
        s.tls = true;
        auto roots = market_data::endpoint::system_root_certificates();
        if (!roots) return std::unexpected(TarvixClientError::transport(roots.error()));
        s.root_certificates = std::move(*roots);
        s.address.tls = true;
        s.address.root_certificates = s.root_certificates;
    }
    return s;
}

std::expected<std::unique_ptr<grpc_client::Connection>, TarvixClientError> open_connection(const ClientSettings& settings) {
    // The key check comes before the user-information check, and both come before the target
    // check, so a credential refusal wins over a missing host and nothing is connected.
    if (settings.api_key && !settings.key_may_travel()) {
        return std::unexpected(TarvixClientError::invalid_argument(fmt::format(
            "the API key is sent only over https, a Unix socket or to a loopback address, not in plain text to "
            "host '{}'",
            settings.host)));
    }
    if (settings.authorization && !settings.key_may_travel()) {
        return std::unexpected(TarvixClientError::invalid_argument(fmt::format(
            "the URL's user name and password are sent only over https, a Unix socket or to a loopback address, "
            "not in plain text to host '{}'",
            settings.host)));
    }
    if (settings.target.empty()) {
        return std::unexpected(TarvixClientError::transport("the URL names no scheme and host to connect to"));
    }
    const auto timeout = market_data::data_source::connect_timeout();
    auto connection = grpc_client::Connection::open(settings.address, timeout, runtime::current_cancellation());
    if (!connection) {
        // Cancellation is tested before the timeout, so a connection attempt that is both
        // cancelled and late reports CANCELLED.
        if (connection.error().cancelled) {
            return std::unexpected(TarvixClientError::status(Status{kCancelled, "Cancelled", {}}));
        }
        if (connection.error().timed_out) {
            return std::unexpected(TarvixClientError::status(Status{
                kDeadlineExceeded,
                fmt::format("Service was not ready: no connection within the connect timeout of {}", seconds_text(timeout)),
                {}}));
        }
        return std::unexpected(
            TarvixClientError::transport(fmt::format("could not connect to {}: {}", settings.target, connection.error().cause)));
    }
    return std::move(*connection);
}

std::expected<grpc_client::CallOptions, Status> call_options(const ClientSettings& settings, std::string path) {
    grpc_client::CallOptions options;
    options.path = std::move(path);
    options.timeout = market_data::data_source::call_timeout();
    options.compression = settings.enable_compression;
    options.receive_limit = kMaxReceiveMessageBytes;
    options.cancelled = runtime::current_cancellation();
    if (settings.api_key) {
        // What an HTTP field value may hold travels: a control byte other than the tab (0x00 to
        // 0x08, 0x0A to 0x1F) or DEL (0x7F) is refused; the tab and bytes above 0x7F are sent.
        for (unsigned char c : *settings.api_key) {
            // Only the key is checked this way; the authorization value is sent as it was built.
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return std::unexpected(Status{kInvalidArgument, "invalid api key", {}});
            }
        }
        // The key goes into the metadata first, before authorization.
        options.metadata.emplace_back("x-api-key", *settings.api_key);
    }
    if (settings.authorization) options.metadata.emplace_back("authorization", *settings.authorization);
    return options;
}

}  // namespace kelvara::market_data::service
