#include "market_data/grpc_client/client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "support/fork_locked.hpp"

namespace kelvara::market_data::grpc_client {

namespace {

using Clock = std::chrono::steady_clock;

// Receive windows: large enough that a long stream is not held back by window updates.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxUnsent = 1024 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

std::string openssl_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    std::array<char, 256> buffer{};
    ERR_error_string_n(e, buffer.data(), buffer.size());
    return buffer.data();
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// How long one poll may wait: until `until`, and no longer than the cancellation check's interval
// when the wait can be cancelled.
int poll_ms(Clock::time_point until, const std::atomic<bool>* cancelled) {
    const int left = remaining_ms(until);
    if (!cancelled) return left;
    return std::min(left, static_cast<int>(kCancelCheckInterval.count()));
}

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

// grpc-timeout: at most eight digits and a unit.
std::string timeout_header(std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::int64_t>(timeout.count(), 0);
    if (ms <= 99'999'999) return fmt::format("{}m", ms);
    const auto s = (ms + 999) / 1000;
    if (s <= 99'999'999) return fmt::format("{}S", s);
    return fmt::format("{}H", std::min<std::int64_t>((s + 3599) / 3600, 99'999'999));
}

// The request message framed: flag, length, bytes (gzip-compressed when asked).
std::string framed_request(std::span<const std::uint8_t> request, bool gzip) {
    std::string body;
    if (gzip) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
            body.resize(deflateBound(&z, static_cast<uLong>(request.size())) + 32);
            z.next_in = const_cast<Bytef*>(request.data());
            z.avail_in = static_cast<uInt>(request.size());
            z.next_out = reinterpret_cast<Bytef*>(body.data());
            z.avail_out = static_cast<uInt>(body.size());
            const int r = deflate(&z, Z_FINISH);
            body.resize(body.size() - z.avail_out);
            deflateEnd(&z);
            if (r != Z_STREAM_END) gzip = false;
        } else {
            gzip = false;
        }
    }
    if (!gzip) body.assign(reinterpret_cast<const char*>(request.data()), request.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(5 + body.size());
    out.push_back(gzip ? '\x01' : '\x00');
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out += body;
    return out;
}

bool is_ip_address(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    const std::string bare = text.substr(0, text.find('%'));
    return inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

}  // namespace

struct Connection::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* tls_in = nullptr;   // bytes from the socket, for OpenSSL (owned by ssl)
    BIO* tls_out = nullptr;  // bytes from OpenSSL, for the socket (owned by ssl)
    nghttp2_session* session = nullptr;

    std::string out;  // bytes for the socket
    std::size_t out_sent = 0;
    bool eof = false;
    std::optional<Status> io_failure;  // the connection failed: its status

    bool settings_received = false;
    std::int32_t stream_id = -1;
    bool first_block_done = false;
    bool reset_by_peer = false;
    std::optional<std::uint32_t> goaway;  // the error code of the service's GOAWAY
    std::string invalid_header;  // the name of the first header of the reply that broke the HTTP/2 rules
    std::optional<std::uint32_t> sent_goaway;  // the error code of the GOAWAY the library sent
    bool stream_closed = false;
    std::string request;  // the framed request message
    std::size_t request_sent = 0;
    std::unique_ptr<Reply> reply;
    Clock::time_point deadline{};
    std::string authority;
    const std::atomic<bool>* cancelled = nullptr;  // the caller's cancellation flag, if any

    ~Impl() {
        if (session) nghttp2_session_del(session);
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    void fail_io(int code, std::string text) {
        if (!io_failure) io_failure = Status{code, std::move(text), {}};
    }
    void fail_io(Status status) {
        if (!io_failure) io_failure = std::move(status);
    }

    // Why the library ended the session: the GOAWAY it sent, or the service's.
    Status session_end_failure() const {
        if (sent_goaway) {
            Status s = reset_failure(*sent_goaway, false);
            s.message = fmt::format("the reply broke the HTTP/2 rules; the connection was closed (GOAWAY, HTTP/2 error code {})",
                                    *sent_goaway);
            return s;
        }
        return {kUnavailable, "the service closed the connection", {}};
    }

    // Sends what the socket takes now.
    void send_out() {
        while (out_sent < out.size() && !io_failure) {
            const ssize_t n = ::send(fd, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
            if (n > 0) {
                out_sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                fail_io(kUnavailable, "the connection failed: " + errno_text(errno));
            }
        }
        if (out_sent == out.size()) {
            out.clear();
            out_sent = 0;
        }
    }

    void take_tls_output() {
        std::array<char, 16384> buffer;
        while (BIO_ctrl_pending(tls_out) > 0) {
            const int n = BIO_read(tls_out, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            out.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Bytes for the peer, through TLS when there is TLS.
    void write_plain(const std::uint8_t* data, std::size_t size) {
        if (!ssl) {
            out.append(reinterpret_cast<const char*>(data), size);
            return;
        }
        while (size > 0) {
            const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n <= 0) {
                fail_io(kUnavailable, "TLS failed: " + openssl_text());
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        take_tls_output();
    }

    // What the HTTP/2 session has to send, sent as far as the socket takes it.
    void flush() {
        if (io_failure) return;
        // What the socket has not taken stays with the session past a bound, so that a peer that
        // sends without reading meets the session's own limit on queued frames.
        while (out.size() - out_sent < kMaxUnsent) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session, &data);
            if (n < 0) {
                fail_io(kInternal, fmt::format("HTTP/2 failed: {}", nghttp2_strerror(static_cast<int>(n))));
                return;
            }
            if (n == 0) break;
            write_plain(data, static_cast<std::size_t>(n));
        }
        send_out();
    }

    // Plain bytes from the peer into the HTTP/2 session.
    void feed(const char* data, std::size_t size) {
        const ssize_t n = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), size);
        if (n < 0) fail_io(kInternal, fmt::format("HTTP/2 failed: {}", nghttp2_strerror(static_cast<int>(n))));
    }

    // The plain bytes OpenSSL can make of what it holds, into the session.
    void drain_tls() {
        for (;;) {
            std::array<char, 16384> plain;
            const int r = SSL_read(ssl, plain.data(), static_cast<int>(plain.size()));
            if (r > 0) {
                feed(plain.data(), static_cast<std::size_t>(r));
                if (io_failure) break;
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                eof = true;
            } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                fail_io(kUnavailable, "TLS failed: " + openssl_text());
            }
            break;
        }
        take_tls_output();
    }

    // Reads what the socket holds (a few chunks at most) into TLS or the session.
    void receive() {
        std::array<char, kReadChunk> buffer;
        for (int round = 0; round < 4 && !eof && !io_failure; ++round) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) {
                eof = true;
            } else if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) fail_io(kUnavailable, "the connection failed: " + errno_text(errno));
                break;
            }
            if (n > 0 && !ssl) {
                feed(buffer.data(), static_cast<std::size_t>(n));
            } else if (n > 0) {
                BIO_write(tls_in, buffer.data(), static_cast<int>(n));
                drain_tls();
            }
            if (n < static_cast<ssize_t>(buffer.size())) break;
        }
        if (eof && !io_failure) fail_io(kUnavailable, "the service closed the connection");
    }

    // One turn of the loop: send, wait for the socket until `until` (at most one cancellation
    // check's interval when the wait can be cancelled), receive. False when the wait ended with
    // nothing to do.
    bool turn(Clock::time_point until) {
        flush();
        if (io_failure || stream_closed) return true;
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
            // The library ended the session (a GOAWAY of its own, for a reply that broke the rules).
            fail_io(session_end_failure());
            return true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        int r;
        do {
            r = ::poll(&p, 1, poll_ms(until, cancelled));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            fail_io(kUnavailable, "the connection failed: " + errno_text(errno));
            return true;
        }
        if (r == 0) return false;
        if (p.revents & POLLOUT) send_out();
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive();
        return true;
    }

    // nghttp2's callbacks.
    static Impl* self(void* user) { return static_cast<Impl*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user) {
        Impl* s = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s->stream_id || !s->reply) return 0;
        const bool trailers = s->first_block_done || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        s->reply->header({reinterpret_cast<const char*>(name), name_size},
                         {reinterpret_cast<const char*>(value), value_size}, trailers);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Impl* s = self(user);
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) s->settings_received = true;
                break;
            case NGHTTP2_HEADERS:
                if (frame->hd.stream_id == s->stream_id && s->reply) {
                    const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
                    s->reply->headers_done(s->first_block_done || ends);
                    // An informational (1xx) block is skipped: the next block is the first.
                    s->first_block_done = s->reply->started();
                    if (ends) s->reply->ended();
                }
                break;
            case NGHTTP2_DATA:
                if (frame->hd.stream_id == s->stream_id && s->reply && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                    s->reply->ended();
                }
                break;
            case NGHTTP2_RST_STREAM:
                if (frame->hd.stream_id == s->stream_id) s->reset_by_peer = true;
                break;
            case NGHTTP2_GOAWAY: s->goaway = frame->goaway.error_code; break;
            default: break;
        }
        return 0;
    }

    // A header the HTTP/2 rules forbid (an upper-case name, a value with a control byte or
    // surrounding blanks): the stream is reset (PROTOCOL_ERROR) and the call fails naming it. The
    // name is kept whole (the library bounds it): a layer above that masks a secret in the failure's
    // text finds it only whole, never cut short.
    static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                 std::size_t name_size, const std::uint8_t*, std::size_t, std::uint8_t, void* user) {
        Impl* s = self(user);
        if (frame->hd.stream_id == s->stream_id && s->invalid_header.empty()) {
            s->invalid_header.assign(reinterpret_cast<const char*>(name), name_size);
        }
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }

    static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) self(user)->sent_goaway = frame->goaway.error_code;
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t size, void* user) {
        Impl* s = self(user);
        if (stream_id == s->stream_id && s->reply) s->reply->data({data, size});
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        Impl* s = self(user);
        if (stream_id != s->stream_id) return 0;
        s->stream_closed = true;
        if (!s->reply || s->reply->has_ended()) return 0;
        if (s->goaway && !s->reset_by_peer) {
            // The service went away before taking the call (nghttp2 closes it as refused).
            s->reply->fail({kUnavailable,
                            fmt::format("the service closed the connection before the call (GOAWAY, HTTP/2 error code {})",
                                        *s->goaway),
                            {}});
            return 0;
        }
        Status failure = reset_failure(error_code, s->reset_by_peer);
        if (!s->reset_by_peer && !s->invalid_header.empty()) {
            failure.message = fmt::format("the reply broke the HTTP/2 rules (the header '{}'); the stream was reset "
                                          "(HTTP/2 error code {})",
                                          s->invalid_header, error_code);
        }
        s->reply->fail(std::move(failure));
        return 0;
    }

    static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) {
        Impl* s = self(user);
        const std::size_t n = std::min(length, s->request.size() - s->request_sent);
        std::memcpy(buffer, s->request.data() + s->request_sent, n);
        s->request_sent += n;
        if (s->request_sent == s->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    std::optional<ConnectFailure> connect_socket(const Target& target, Clock::time_point until);
    std::optional<ConnectFailure> handshake(const Target& target, Clock::time_point until);
    std::optional<ConnectFailure> start_http2(Clock::time_point until);
};

namespace {

ConnectFailure timed_out() { return {true, {}}; }
ConnectFailure cancelled_connect() { return {false, "cancelled", true}; }

// Waits for a non-blocking connect; errno's value when it failed, -1 when the time ran out, -2
// when the wait was cancelled.
int wait_connected(int fd, Clock::time_point until, const std::atomic<bool>* cancelled) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    for (;;) {
        if (is_set(cancelled)) return -2;
        r = ::poll(&p, 1, poll_ms(until, cancelled));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && Clock::now() < until) continue;
        break;
    }
    if (r < 0) return errno;
    if (r == 0) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// One name resolution (getaddrinfo) on a thread of its own, waited for until a time point. A
// lookup that is still running when the wait ends is abandoned to its thread: the thread frees it
// when the lookup ends, and nothing waits for it. (Not the C library's getaddrinfo_a: its helper
// threads' bookkeeping survives a fork without the threads, and a forked child's lookups would then
// wait for threads that do not exist.)
struct Lookup {
    addrinfo hints{};
    std::string host;
    std::string port;
    std::mutex mutex;
    std::condition_variable finished;
    addrinfo* result = nullptr;
    int error = 0;
    bool done = false;
    bool abandoned = false;

    static void run(Lookup* lookup) {
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &lookup->hints, &found);
        std::unique_lock lock(lookup->mutex);
        lookup->done = true;
        lookup->error = error;
        lookup->result = error == 0 ? found : nullptr;
        if (!lookup->abandoned) {
            lookup->finished.notify_all();
            return;
        }
        lock.unlock();
        if (found) freeaddrinfo(found);
        delete lookup;
    }
};

using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

enum class Wait : std::uint8_t { Done, TimedOut, Cancelled };

// The addresses of host:port: a numeric address at once, a name within `until`. `error` is
// getaddrinfo's error (0: found) when `wait` is Done.
Addresses resolve(const Target& target, Clock::time_point until, const std::atomic<bool>* cancelled, Wait& wait,
                  int& error) {
    wait = Wait::Done;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    error = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
    if (error != EAI_NONAME) return Addresses(error == 0 ? found : nullptr, freeaddrinfo);
    // A name: resolved on a thread of its own, so that the wait keeps the connect timeout and looks
    // at the cancellation.
    auto* lookup = new Lookup;
    lookup->host = target.host;
    lookup->port = target.port;
    lookup->hints = hints;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    try {
        std::thread(&Lookup::run, lookup).detach();
    } catch (const std::system_error&) {
        delete lookup;
        error = EAI_AGAIN;
        return Addresses(nullptr, freeaddrinfo);
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done) {
        const bool stop = is_set(cancelled);
        if (stop || Clock::now() >= until) {
            lookup->abandoned = true;  // freed by its thread
            wait = stop ? Wait::Cancelled : Wait::TimedOut;
            return Addresses(nullptr, freeaddrinfo);
        }
        const auto wake = cancelled ? std::min(until, Clock::now() + kCancelCheckInterval) : until;
        lookup->finished.wait_until(lock, wake);
    }
    lock.unlock();
    error = lookup->error;
    Addresses addresses(lookup->result, freeaddrinfo);
    delete lookup;
    return addresses;
}

}  // namespace

std::optional<ConnectFailure> Connection::Impl::connect_socket(const Target& target, Clock::time_point until) {
    if (!target.unix_path.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (target.unix_path.size() >= sizeof address.sun_path) {
            return ConnectFailure{false, "the Unix socket path is too long"};
        }
        std::memcpy(address.sun_path, target.unix_path.data(), target.unix_path.size());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return ConnectFailure{false, "no socket: " + errno_text(errno)};
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = errno == EINPROGRESS ? wait_connected(fd, until, cancelled) : errno;
        }
        if (error == -1) return timed_out();
        if (error == -2) return cancelled_connect();
        if (error != 0) return ConnectFailure{false, errno_text(error)};
        return std::nullopt;
    }
    Wait wait = Wait::Done;
    int resolved = 0;
    const Addresses addresses = resolve(target, until, cancelled, wait, resolved);
    if (wait == Wait::TimedOut) return timed_out();
    if (wait == Wait::Cancelled) return cancelled_connect();
    if (resolved != 0) {
        return ConnectFailure{false, fmt::format("the name '{}' does not resolve: {}", target.host, gai_strerror(resolved))};
    }
    std::size_t count = 0;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) ++count;
    // The addresses in turn, each with an equal share of the time left, so that one that never
    // answers leaves the later ones their turn; the last has all that is left.
    std::string last = "no address";
    bool any_timed_out = false;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next, --count) {
        const auto now = Clock::now();
        const auto slice = count > 1 && until > now ? now + (until - now) / static_cast<long>(count) : until;
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = errno_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno == EINPROGRESS ? wait_connected(s, slice, cancelled) : errno;
        }
        if (error == 0) {
            fd = s;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::nullopt;
        }
        ::close(s);
        if (error == -2) return cancelled_connect();
        if (error == -1) {
            any_timed_out = true;
            continue;
        }
        last = errno_text(error);
    }
    if (any_timed_out && Clock::now() >= until) return timed_out();
    return ConnectFailure{false, last};
}

namespace {

// The kept TLS context, behind a lock that a fork waits for.
struct KeptContext {
    std::string roots;
    SSL_CTX* context = nullptr;
};

// A TLS context trusting the given root certificates (PEM), verifying peers and offering ALPN "h2";
// null when none of the certificates reads. The last one made is kept: each fetch of an endpoint
// brings the same roots, which are then read once.
SSL_CTX* tls_context(const std::string& roots, std::string& error) {
    auto& all = ForkLocked<KeptContext>::kept();
    std::lock_guard lock(all.mutex);
    std::string& kept_roots = all.value.roots;
    SSL_CTX*& kept = all.value.context;
    if (kept && kept_roots == roots) {
        SSL_CTX_up_ref(kept);
        return kept;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "TLS: " + openssl_text();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* pem = BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size()));
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, certificate) == 1) ++added;
        X509_free(certificate);
    }
    BIO_free(pem);
    ERR_clear_error();
    if (added == 0) {
        SSL_CTX_free(ctx);
        error = "TLS: no usable root certificate";
        return nullptr;
    }
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
    if (kept) SSL_CTX_free(kept);
    kept = ctx;
    kept_roots = roots;
    SSL_CTX_up_ref(ctx);
    return ctx;
}

}  // namespace

std::optional<ConnectFailure> Connection::Impl::handshake(const Target& target, Clock::time_point until) {
    std::string error;
    ctx = tls_context(target.root_certificates, error);
    if (!ctx) return ConnectFailure{false, error};
    ssl = SSL_new(ctx);
    if (!ssl) return ConnectFailure{false, "TLS: " + openssl_text()};
    tls_in = BIO_new(BIO_s_mem());
    tls_out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, tls_in, tls_out);
    SSL_set_connect_state(ssl);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_address(target.server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.server_name.substr(0, target.server_name.find('%')).c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target.server_name.c_str());
        X509_VERIFY_PARAM_set1_host(param, target.server_name.c_str(), 0);
    }
    for (;;) {
        const int r = SSL_do_handshake(ssl);
        take_tls_output();
        send_out();
        if (io_failure) return ConnectFailure{false, io_failure->message};
        if (r == 1) break;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            const long verified = SSL_get_verify_result(ssl);
            if (verified != X509_V_OK) {
                return ConnectFailure{false, std::string("TLS: the certificate was refused: ") +
                                                 X509_verify_cert_error_string(verified)};
            }
            return ConnectFailure{false, "TLS handshake failed: " + openssl_text()};
        }
        if (is_set(cancelled)) return cancelled_connect();
        pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        int n;
        do {
            n = ::poll(&p, 1, poll_ms(until, cancelled));
        } while (n < 0 && errno == EINTR);
        if (n == 0 && Clock::now() < until) continue;
        if (n == 0) return timed_out();
        if (n < 0) return ConnectFailure{false, "the connection failed: " + errno_text(errno)};
        if (p.revents & POLLOUT) send_out();
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            std::array<char, 16384> buffer;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got == 0) return ConnectFailure{false, "the connection was closed during the TLS handshake"};
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return ConnectFailure{false, "the connection failed: " + errno_text(errno)};
            }
            if (got > 0) BIO_write(tls_in, buffer.data(), static_cast<int>(got));
        }
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_size = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
    if (protocol_size != 2 || std::memcmp(protocol, "h2", 2) != 0) {
        return ConnectFailure{false, "TLS: the service did not agree to HTTP/2 (ALPN \"h2\")"};
    }
    return std::nullopt;
}

std::optional<ConnectFailure> Connection::Impl::start_http2(Clock::time_point until) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return ConnectFailure{false, "HTTP/2: out of memory"};
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
    const int made = nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return ConnectFailure{false, "HTTP/2: out of memory"};
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (ssl) drain_tls();  // the service's first bytes may have come with the handshake's last
    // Ready once the service's own SETTINGS arrive.
    while (!settings_received) {
        if (is_set(cancelled)) return cancelled_connect();
        if (!turn(until) && Clock::now() >= until) return timed_out();
        if (io_failure) {
            return ConnectFailure{false, eof ? std::string("the connection was closed before the HTTP/2 handshake ended")
                                             : io_failure->message};
        }
    }
    return std::nullopt;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, ConnectFailure> Connection::open(const Target& target,
                                                                            std::chrono::milliseconds timeout,
                                                                            const std::atomic<bool>* cancelled) {
    const auto until = Clock::now() + timeout;
    auto impl = std::make_unique<Impl>();
    impl->authority = target.authority;
    impl->cancelled = cancelled;
    if (auto failed = impl->connect_socket(target, until)) return std::unexpected(std::move(*failed));
    if (target.tls) {
        if (auto failed = impl->handshake(target, until)) return std::unexpected(std::move(*failed));
    }
    if (auto failed = impl->start_http2(until)) return std::unexpected(std::move(*failed));
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::start(const CallOptions& options, std::span<const std::uint8_t> request) {
    Impl& s = *impl_;
    s.deadline = Clock::now() + options.timeout;
    if (options.cancelled) s.cancelled = options.cancelled;
    s.reply = std::make_unique<Reply>(options.receive_limit, options.compression);
    s.request = framed_request(request, options.compression);
    const std::string scheme = s.ssl ? "https" : "http";
    const std::string timeout = timeout_header(options.timeout);
    std::vector<std::pair<std::string_view, std::string_view>> headers = {
        {":method", "POST"},
        {":scheme", scheme},
        {":path", options.path},
        {":authority", s.authority},
        {"content-type", "application/grpc"},
        {"te", "trailers"},
        {"grpc-timeout", timeout},
        {"user-agent", "kelvara-market-data"},
    };
    // Compression on: the request in gzip, and gzip replies welcome; off: neither header.
    if (options.compression) {
        headers.emplace_back("grpc-encoding", "gzip");
        headers.emplace_back("grpc-accept-encoding", "gzip");
    }
    for (const auto& [name, value] : options.metadata) headers.emplace_back(name, value);
    std::vector<nghttp2_nv> nv;
    nv.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = Impl::read_request;
    s.stream_id = nghttp2_submit_request(s.session, nullptr, nv.data(), nv.size(), &provider, nullptr);
    if (s.stream_id < 0) {
        s.reply->fail({kInternal, fmt::format("the request could not be made: {}", nghttp2_strerror(s.stream_id)), {}});
        return;
    }
    s.flush();
}

std::expected<std::optional<std::span<const std::uint8_t>>, Status> Connection::read() {
    Impl& s = *impl_;
    for (;;) {
        switch (s.reply->next()) {
            case Reply::Next::Message: return std::optional<std::span<const std::uint8_t>>(s.reply->message());
            case Reply::Next::End: return std::optional<std::span<const std::uint8_t>>();
            case Reply::Next::Failed: return std::unexpected(s.reply->status());
            case Reply::Next::More: break;
        }
        if (s.io_failure) {
            s.reply->fail(*s.io_failure);
            continue;
        }
        // The deadline and the cancellation are looked at on every turn, whether the service is
        // silent or keeps sending.
        if (is_set(s.cancelled)) {
            s.reply->fail({kCancelled, "Cancelled", {}});
            cancel();
            continue;
        }
        if (Clock::now() >= s.deadline) {
            s.reply->fail({kDeadlineExceeded, "Deadline Exceeded", {}});
            cancel();
            continue;
        }
        s.turn(s.deadline);
    }
}

bool Connection::headers_arrived() const { return impl_->reply && impl_->reply->headers_arrived(); }

void Connection::cancel() {
    Impl& s = *impl_;
    if (s.stream_id < 0 || s.stream_closed || s.io_failure) return;
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, s.stream_id, NGHTTP2_CANCEL);
    s.flush();
}

}  // namespace kelvara::market_data::grpc_client
