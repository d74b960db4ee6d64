#include "market_data/service/connection.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpc/compression.h>

namespace kelvara::grpc_libclient {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_certificate(const std::string& pem) { return pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos; }

// The operating system's root certificates: SSL_CERT_FILE, else the files of SSL_CERT_DIR, else
// the distribution's bundle.
std::string system_root_certificates() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        auto pem = read_file(file);
        if (has_certificate(pem)) return pem;
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        std::string pem;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) pem += read_file(entry.path()) + "\n";
        }
        if (has_certificate(pem)) return pem;
    }
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
        auto pem = read_file(bundle);
        if (has_certificate(pem)) return pem;
    }
    return {};
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool uri_character(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}';
}

std::string_view state_name(grpc_connectivity_state state) {
    switch (state) {
        case GRPC_CHANNEL_IDLE: return "idle";
        case GRPC_CHANNEL_CONNECTING: return "connecting";
        case GRPC_CHANNEL_READY: return "ready";
        case GRPC_CHANNEL_TRANSIENT_FAILURE: return "failed to connect";
        case GRPC_CHANNEL_SHUTDOWN: return "shut down";
    }
    return "unknown";
}

std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{} s", static_cast<double>(ms.count()) / 1000.0); }

}  // namespace

bool ClientSettings::key_may_travel() const { return tls || unix_socket || is_loopback_host(host); }

std::expected<ClientSettings, TarvixClientError> settings_from_endpoint(const tarvix::io::EndpointDescriptor& endpoint) {
    ClientSettings s;
    s.api_key = endpoint.api_key;
    s.enable_compression = endpoint.enable_compression;
    const std::string_view url = endpoint.url;
    if (url.starts_with("unix://") || url.starts_with("unix:")) {
        const auto path = url.substr(url.starts_with("unix://") ? 7 : 5);
        s.unix_socket = true;
        s.target = "unix:" + std::string(path);
        return s;
    }
    // scheme ":" ["//" authority] path ...; only scheme and authority matter here.
    if (url.empty() || !std::ranges::all_of(url, [](char c) { return uri_character(static_cast<unsigned char>(c)); })) {
        return std::unexpected(TarvixClientError::transport("the URL is not a URI"));
    }
    const auto colon = url.find(':');
    const bool has_scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                            std::ranges::all_of(url.substr(0, colon), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                            });
    std::string scheme;
    std::string_view authority;
    if (has_scheme && url.substr(colon + 1).starts_with("//")) {
        scheme = std::string(url.substr(0, colon));
        std::ranges::transform(scheme, scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        authority = url.substr(colon + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    }
    std::string host;
    std::string port;
    if (!authority.empty()) {
        if (authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::unexpected(TarvixClientError::transport("the URL is not a URI"));
            host = std::string(authority.substr(0, close + 1));
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':') return std::unexpected(TarvixClientError::transport("the URL is not a URI"));
                port = std::string(authority.substr(close + 2));
            }
        } else {
            const auto p = authority.rfind(':');
            host = std::string(authority.substr(0, p));
            if (p != std::string_view::npos) port = std::string(authority.substr(p + 1));
        }
        if (!std::ranges::all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) {
            return std::unexpected(TarvixClientError::transport("the URL's port is not a number from 0 to 65535"));
        }
    }
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    s.host = host;
    // A URL without scheme or host parses, but cannot be connected: the channel fails on it.
    s.target = host.empty() ? std::string() : host + ":" + port;
    // An IP address needs no name resolution: named as such, the channel connects at once.
    if (in_addr v4{}; !host.empty() && inet_pton(AF_INET, host.c_str(), &v4) == 1) s.target = "ipv4:" + s.target;
    if (in6_addr v6{}; host.size() > 2 && host.front() == '[' &&
                       inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1) {
        s.target = "ipv6:" + s.target;
    }
    if (scheme == "https") {
        if (host.empty()) return std::unexpected(TarvixClientError::transport("an https URL needs a host"));
        s.tls = true;
        s.root_certificates = system_root_certificates();
        if (s.root_certificates.empty()) {
            return std::unexpected(TarvixClientError::transport("no root certificate found in the system's store"));
        }
    }
    return s;
}

std::expected<const ClientSettings*, DynError> TarvixConnection::client() {
    std::lock_guard lock(mutex_);
    if (!settings_) {
        auto built = settings_from_endpoint(endpoint_);
        if (!built) return std::unexpected(DynError(built.error().text(), DynError(built.error().cause())));
        settings_ = std::move(*built);
    }
    return &*settings_;
}

std::expected<std::shared_ptr<grpc::Channel>, TarvixClientError> connect_channel(const ClientSettings& settings) {
    if (settings.api_key && !settings.key_may_travel()) {
        return std::unexpected(TarvixClientError::invalid_argument(fmt::format(
            "the API key is sent only over https, a Unix socket or to a loopback address, not in plain text to "
            "host '{}'",
            settings.host)));
    }
    if (settings.target.empty()) {
        return std::unexpected(TarvixClientError::transport("the URL names no scheme and host to connect to"));
    }
    grpc::ChannelArguments args;
    // A fresh connection for every channel, no retries, the default receive limit stated plainly.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    args.SetMaxSendMessageSize(-1);
    // Replies may be gzip-compressed only when the endpoint enables compression.
    const std::uint32_t accepted =
        settings.enable_compression ? (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP) : (1u << GRPC_COMPRESS_NONE);
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(accepted));
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (settings.tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = settings.root_certificates;
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    auto channel = grpc::CreateCustomChannel(settings.target, credentials, args);
    if (!channel) return std::unexpected(TarvixClientError::transport("the channel could not be made"));

    const auto timeout = tarvix::io::connect_timeout();
    const auto deadline = std::chrono::system_clock::now() + timeout;
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
            return std::unexpected(TarvixClientError::transport(
                fmt::format("could not connect to {}: the connection, TLS or HTTP/2 handshake failed", settings.target)));
        }
        if (!channel->WaitForStateChange(state, deadline)) {
            return std::unexpected(TarvixClientError::status(RpcStatus{
                kDeadlineExceeded,
                fmt::format("Service was not ready: no connection within the connect timeout of {}", seconds_text(timeout)),
                {}}));
        }
        state = channel->GetState(true);
    }
    return channel;
}

std::optional<RpcStatus> prepare_call(grpc::ClientContext& context, grpc::Channel& channel,
                                      const ClientSettings& settings) {
    const auto state = channel.GetState(false);
    if (state != GRPC_CHANNEL_READY) {
        return RpcStatus{kUnknown, fmt::format("Service was not ready: the channel is {}", state_name(state)), {}};
    }
    context.set_deadline(std::chrono::system_clock::now() + tarvix::io::call_timeout());
    if (settings.enable_compression) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (settings.api_key) {
        // The gRPC library sends (and checks, aborting the process on a failure) only printable
        // ASCII in a text header: a key with a control byte, a tab or a byte above 0x7E is refused.
        for (unsigned char c : *settings.api_key) {
            if (c < 0x20 || c > 0x7e) return RpcStatus{kInvalidArgument, "invalid api key", {}};
        }
        context.AddMetadata("x-api-key", *settings.api_key);
    }
    return std::nullopt;
}

RpcStatus status_of(const grpc::Status& status, const grpc::ClientContext& context) {
    RpcStatus out{static_cast<int>(status.error_code()), status.error_message(), {}};
    // The receive limit of the gRPC library reads "Received message larger than max (N vs. M)".
    constexpr std::string_view kTooLarge = "Received message larger than max (";
    if (out.code == kResourceExhausted && out.message.starts_with(kTooLarge)) {
        const auto rest = std::string_view(out.message).substr(kTooLarge.size());
        const auto found = rest.substr(0, rest.find(' '));
        out = RpcStatus{kOutOfRange,
                        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                    found, kMaxReceiveMessageBytes),
                        {}};
        return out;
    }
    for (const auto& [name, value] : context.GetServerTrailingMetadata()) {
        const std::string_view n(name.data(), name.size());
        if (n.starts_with("grpc-")) continue;
        out.metadata.emplace_back(std::string(n), std::string(value.data(), value.size()));
    }
    return out;
}

}  // namespace kelvara::grpc_libclient
