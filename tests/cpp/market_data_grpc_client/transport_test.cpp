// The transport against a small HTTP/2 peer of the test's own (libnghttp2's server side) on a Unix
// socket: what the client reads of whole replies, of replies cut, reset or failed, and its two time
// limits. The same transport against real gRPC services is tested in tests/python.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "market_data/grpc_client/client.hpp"

using namespace kelvara;
namespace grpc_client = kelvara::market_data::grpc_client;
using namespace std::chrono_literals;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the peer answers every call with.
struct Answer {
    // The default is a successful gRPC reply: HTTP 200 with the gRPC content type, then trailers
    // with grpc-status 0. With no data it goes out as a trailers-only reply.
    Headers headers = {{":status", "200"}, {"content-type", "application/grpc"}};
    std::string data;
    Headers trailers = {{"grpc-status", "0"}};
    // When set, read_data ends the stream with RST_STREAM after the last data byte instead of
    // sending trailers. on_frame then never takes the trailers-only path, even with empty data.
    std::optional<std::uint32_t> reset;  // reset the stream after the data, with this code
    bool silent = false;                 // answer nothing
    bool goaway = false;                 // go away (last stream 0) instead of answering
    bool speechless = false;             // not even the HTTP/2 SETTINGS
};

// Builds one gRPC length-prefixed message: the flag byte, the payload length as four big-endian
// bytes, then the payload. frame("ab") is 00 00 00 00 02 'a' 'b', and frame("") is a five-byte
// prefix alone.
std::string frame(std::string_view message, std::uint8_t flag = 0) {
    const auto n = static_cast<std::uint32_t>(message.size());
    std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + std::string(message);
}

// The entries point into the strings of `headers` rather than owning them, so `headers` must
// outlive every use of the result.
std::vector<nghttp2_nv> nv_of(const Headers& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : headers) {
        nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
}

// A one-connection HTTP/2 server on a Unix socket, run on its own thread. It accepts a single
// client, answers each request stream the client finishes with the same Answer, and records the
// request's :path.
class Peer {
public:
    explicit Peer(Answer answer) : answer_(std::move(answer)) {
        // The process id and a counter shared by all peers keep socket paths apart. Unlinking
        // first removes a leftover file that would make bind fail.
        path_ = (std::filesystem::temp_directory_path() / ("kelvara_h2_" + std::to_string(::getpid()) + "_" +
                                                           std::to_string(counter_++) + ".sock"))
                    .string();
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends serve's 20 ms poll loops. Joining before the listener is closed keeps
    // serve from polling or accepting on a closed descriptor.
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    grpc_client::Target target() const { return {path_, "", "", "localhost", false, "", ""}; }
    std::string request_path;

private:
    // Each call copies the next unsent bytes of answer_.data, at most `length`, and advances
    // sent_. With the last byte it sets EOF and picks the stream's end: a reset, or trailers that
    // end it, or, when neither is set, END_STREAM on this data frame itself, as in the
    // no-grpc-status case.
    static ssize_t read_data(nghttp2_session* session, std::int32_t stream, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = static_cast<Peer*>(user);
        const std::size_t n = std::min(length, self->answer_.data.size() - self->sent_);
        std::memcpy(buffer, self->answer_.data.data() + self->sent_, n);
        self->sent_ += n;
        if (self->sent_ == self->answer_.data.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (self->answer_.reset) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, *self->answer_.reset);
            } else if (!self->answer_.trailers.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                auto nv = nv_of(self->answer_.trailers);
                nghttp2_submit_trailer(session, stream, nv.data(), nv.size());
            }
        }
        return static_cast<ssize_t>(n);
    }
    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":path") {
            static_cast<Peer*>(user)->request_path.assign(reinterpret_cast<const char*>(value), value_size);
        }
        return 0;
    }
    // Acts once the client has finished its request, that is, on a HEADERS or DATA frame carrying
    // END_STREAM. A silent answer ignores even that, so the client waits out its own deadline.
    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Peer*>(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || self->answer_.silent) {
            return 0;
        }
        if (self->answer_.goaway) {
            // Last stream id 0 tells the client that none of its streams was processed.
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
            return 0;
        }
        auto nv = nv_of(self->answer_.headers);
        // With neither data nor a reset, headers and trailers go out merged into one HEADERS frame
        // that ends the stream; the failed and 404 cases take this path.
        if (self->answer_.data.empty() && !self->answer_.reset) {
            // A trailers-only reply: one block that ends the stream.
            auto all = self->answer_.headers;
            all.insert(all.end(), self->answer_.trailers.begin(), self->answer_.trailers.end());
            auto both = nv_of(all);
            nghttp2_submit_response(session, frame->hd.stream_id, both.data(), both.size(), nullptr);
            return 0;
        }
        nghttp2_data_provider provider{};
        provider.read_callback = read_data;
        nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), &provider);
        return 0;
    }

    // Waits for the single client in 20 ms polls so a stop is noticed, then drives an nghttp2
    // server session on that socket until stop, close or a protocol error.
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // A speechless peer queues no SETTINGS, never sends, and never feeds what it receives to
        // the session. The client sees a connected socket that never speaks HTTP/2.
        if (!answer_.speechless) nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
        std::array<std::uint8_t, 16384> buffer;
        while (!stop_) {
            const std::uint8_t* out = nullptr;
            ssize_t n;
            // Flushes everything queued, including replies submitted from callbacks during the
            // previous mem_recv, before waiting for more input.
            while (!answer_.speechless && (n = nghttp2_session_mem_send(session, &out)) > 0) {
                if (::send(fd, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
            }
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            if (!answer_.speechless && nghttp2_session_mem_recv(session, buffer.data(), static_cast<std::size_t>(got)) < 0) break;
        }
        nghttp2_session_del(session);
        ::close(fd);
    }

    static inline std::atomic<int> counter_{0};
    Answer answer_;
    std::size_t sent_ = 0;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Holds the messages read and, if the read ended in an error, its code and text. A clean end
// leaves code 0 and an empty message, which the whole case compares to kOk.
struct Outcome {
    std::vector<std::string> messages;
    int code = 0;
    std::string message;
};

// Opens with a 5 s connect limit and starts one call on a fixed path with the given call timeout.
// It then reads until the stream ends or fails.
Outcome call(Peer& peer, std::chrono::milliseconds timeout = 5s) {
    auto connection = grpc_client::Connection::open(peer.target(), 5s);
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().cause);
    // A failed open is recorded by the EXPECT above and yields an empty Outcome, so the case's
    // checks fail instead of dereferencing a missing connection.
    if (!connection) return {};
    grpc_client::CallOptions options;
    options.path = "/chain.v1.BlockService/GetBlocksByNumber";
    options.timeout = timeout;
    const std::uint8_t request[] = {0x08, 0x01};
    (*connection)->start(options, request);
    Outcome out;
    for (;;) {
        auto next = (*connection)->read();
        if (!next) {
            out.code = next.error().code;
            out.message = next.error().message;
            return out;
        }
        if (!*next) return out;
        out.messages.emplace_back(reinterpret_cast<const char*>((*next)->data()), (*next)->size());
    }
}

}  // namespace

TEST(H2Transport, Replies) {
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> messages;
        int code;
        std::string message;
    };
    Answer two;
    // Three messages, the middle one empty: a zero-length prefix reads as a message of no bytes,
    // not as the end.
    two.data = frame("ab") + frame("") + frame("cde");
    Answer failed;
    // With no data and no reset this goes out trailers-only. The expected text shows grpc-message
    // percent-decoded, %21 to !.
    failed.trailers = {{"grpc-status", "5"}, {"grpc-message", "gone%21"}};
    Answer half;
    // A whole message, then two of the next prefix's five bytes, before the default trailers. The
    // cut wins over grpc-status 0.
    half.data = frame("ab") + std::string("\0\0", 2);
    Answer reset;
    reset.data = frame("ab");
    // HTTP/2 CANCEL, code 8, maps to kCancelled; REFUSED_STREAM, code 7, maps to kUnavailable.
    reset.reset = NGHTTP2_CANCEL;
    Answer refused;
    refused.data = frame("ab");
    refused.reset = NGHTTP2_REFUSED_STREAM;
    Answer not_found;
    // Only a 404 status header, with no content type. The default grpc-status 0 trailer is merged
    // in, yet the HTTP status decides the code.
    not_found.headers = {{":status", "404"}};
    Answer goaway;
    goaway.goaway = true;
    Answer no_status;
    no_status.data = frame("ab");
    no_status.trailers = {};
    const Case cases[] = {
        {"whole", two, {"ab", "", "cde"}, grpc_client::kOk, ""},
        {"trailers only", failed, {}, 5, "gone!"},
        {"half a prefix", half, {"ab"}, grpc_client::kInternal, "the reply ended inside a message's length prefix (2 of 5 bytes)"},
        {"cancelled", reset, {"ab"}, grpc_client::kCancelled, "the service reset the stream (HTTP/2 error code 8)"},
        {"refused", refused, {"ab"}, grpc_client::kUnavailable, "the service reset the stream (HTTP/2 error code 7)"},
        {"404", not_found, {}, grpc_client::kUnimplemented, "Received http2 header with status: 404"},
        {"gone away", goaway, {}, grpc_client::kUnavailable,
         "the service closed the connection before the call (GOAWAY, HTTP/2 error code 0)"},
        {"no grpc-status", no_status, {"ab"}, grpc_client::kUnknown, "the reply ended without a grpc-status"},
    };
    for (const auto& c : cases) {
        Peer peer(c.answer);
        const Outcome got = call(peer);
        EXPECT_EQ(got.messages, c.messages) << c.name;
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
        EXPECT_EQ(peer.request_path, "/chain.v1.BlockService/GetBlocksByNumber") << c.name;
    }
}

TEST(H2Transport, TimeLimits) {
    Answer silent;
    silent.silent = true;
    Peer quiet(silent);
    const auto started = std::chrono::steady_clock::now();
    // The silent peer still sends SETTINGS, so the connection opens, but no reply comes. The 100
    // ms call timeout must end the read.
    const Outcome got = call(quiet, 100ms);
    EXPECT_EQ(got.code, grpc_client::kDeadlineExceeded);
    EXPECT_EQ(got.message, "Deadline Exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a call that kept no deadline would never end

    // Connected, but no HTTP/2 SETTINGS: not ready within the connect timeout.
    Answer speechless;
    speechless.speechless = true;
    Peer mute(speechless);
    // The socket connects but no SETTINGS ever arrives, so opening waits out the 100 ms limit and
    // fails as a timeout.
    auto opened = grpc_client::Connection::open(mute.target(), 100ms);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().timed_out);

    // Nothing listens: a failure with its cause, at once.
    auto nowhere = grpc_client::Connection::open({"/nonexistent/kelvara.sock", "", "", "localhost", false, "", ""}, 5s);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_FALSE(nowhere.error().timed_out);
    EXPECT_EQ(nowhere.error().cause, "No such file or directory");
}
