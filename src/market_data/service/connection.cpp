#include "market_data/service/connection.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>

#include "market_data/rows/endpoint_url.hpp"
#include "market_data/rows/root_certificates.hpp"

namespace kelvara::grpc_libclient {

namespace {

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

// The gRPC library starts threads on first use and ends them when its last user goes: its timer
// and executor threads with its use count (grpc_init), the thread pool of its default event engine
// with the last channel holding that engine. Held by a fetch's channel, call and queue alone, a
// dozen threads would be started and joined for every fetch. One use of the library and one idle
// channel (never asked to connect, so it resolves and connects nothing) are held for the life of
// the process instead. Each fetch still makes a connection of its own.
void hold_grpc_threads() {
    static const std::shared_ptr<grpc::Channel>* const idle = [] {
        grpc_init();
        return new std::shared_ptr<grpc::Channel>(
            grpc::CreateChannel("unix:/dev/null", grpc::InsecureChannelCredentials()));
    }();
    (void)idle;
}

}  // namespace

bool ClientSettings::key_may_travel() const { return tls || unix_socket || tarvix::io::is_loopback_host(host); }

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
    auto parsed = tarvix::io::EndpointUrl::parse(url);
    if (!parsed) return std::unexpected(TarvixClientError::transport("the URL is not a URI: " + parsed.error().kind));
    const auto& u = *parsed;
    s.host = u.host();
    s.authorization = u.basic_authorization();
    // A URL without a host parses, but cannot be connected: the channel fails on it.
    if (!s.host.empty()) {
        const std::string port = u.port().value_or(u.scheme() == "https" ? "443" : "80");
        // An IP address needs no name resolution: named as such, the channel connects at once.
        in_addr v4{};
        if (inet_pton(AF_INET, s.host.c_str(), &v4) == 1) {
            s.target = "ipv4:" + s.host + ":" + port;
        } else if (s.host.front() == '[') {
            const std::string zone = u.zone() ? "%25" + *u.zone() : std::string();
            s.target = "ipv6:" + s.host.substr(0, s.host.size() - 1) + zone + "]:" + port;
        } else {
            s.target = s.host + ":" + port;
        }
    }
    if (u.scheme() == "https") {
        if (s.host.empty()) return std::unexpected(TarvixClientError::transport("an https URL needs a host"));
        s.tls = true;
        auto roots = tarvix::io::system_root_certificates();
        if (!roots) return std::unexpected(TarvixClientError::transport("no root certificate found in the system's store"));
        s.root_certificates = std::move(*roots);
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
    if (settings.authorization && !settings.key_may_travel()) {
        return std::unexpected(TarvixClientError::invalid_argument(fmt::format(
            "the URL's user name and password are sent only over https, a Unix socket or to a loopback address, "
            "not in plain text to host '{}'",
            settings.host)));
    }
    if (settings.target.empty()) {
        return std::unexpected(TarvixClientError::transport("the URL names no scheme and host to connect to"));
    }
    hold_grpc_threads();
    grpc::ChannelArguments args;
    // A fresh connection for every channel, no retries, the default receive limit stated plainly.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    args.SetMaxSendMessageSize(-1);
    // A loopback service is reached directly: a proxy set in the environment must not see the key.
    if (tarvix::io::is_loopback_host(settings.host)) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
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
    if (settings.authorization) context.AddMetadata("authorization", *settings.authorization);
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
