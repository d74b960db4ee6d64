// A gRPC reply as the market-data client's transport reads it (market_data/grpc_client/reply.hpp): the events
// of one HTTP/2 response (header fields of the first block and of the trailers, the ends of the
// blocks, DATA bytes, the end of the stream, a reset), in any order, then the messages drained.
//
// The first input byte chooses. Even: the rest is DATA of a well-formed response (status 200, no
// grpc-encoding, trailers with grpc-status 0) cut into chunks of the second byte's size; the
// messages handed out must be those of an independent reading of the same bytes, and the reply
// must fail exactly where that reading finds a fault. Odd: the rest is a list of events (informational
// 1xx blocks among them); whatever they are, no message may pass the receive limit, the reply's
// headers once come stay come, and once the reply has ended or failed it stays so.
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "market_data/grpc_client/reply.hpp"

namespace grpc_client = kelvara::market_data::grpc_client;

namespace {

constexpr std::uint32_t kLimit = 300;  // small, so that inputs reach it

struct Reference {
    std::vector<std::string> messages;
    bool fails = false;
};

// The framing read by its plain rules: flag 0, a 4-byte length, at most the limit, whole.
Reference reference(std::string_view data) {
    Reference out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 5) return out.fails = true, out;
        const auto flag = static_cast<unsigned char>(data[at]);
        std::uint32_t length = 0;
        for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
        if (flag != 0 || length > kLimit || data.size() - at - 5 < length) return out.fails = true, out;
        out.messages.emplace_back(data.substr(at + 5, length));
        at += 5 + length;
    }
    return out;
}

// Drains the reply: its messages and whether it failed (false: it ended, or wants more).
std::optional<bool> drain(grpc_client::Reply& reply, std::vector<std::string>* messages) {
    for (;;) {
        switch (reply.next()) {
            case grpc_client::Reply::Next::Message: {
                const auto m = reply.message();
                if (m.size() > kLimit) fuzz::fail("a message passed the receive limit", std::to_string(m.size()));
                if (messages) messages->emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
                continue;
            }
            case grpc_client::Reply::Next::More: return std::nullopt;
            case grpc_client::Reply::Next::End: return false;
            case grpc_client::Reply::Next::Failed: return true;
        }
    }
}

void check_sticky(grpc_client::Reply& reply, bool failed) {
    const auto again = reply.next();
    if (again != (failed ? grpc_client::Reply::Next::Failed : grpc_client::Reply::Next::End)) fuzz::fail("an ended reply moved on", "");
}

void plain(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    const std::size_t chunk = std::max<std::size_t>(1, input[0]);
    const auto data = fuzz::text_of(input.data() + 1, input.size() - 1);
    grpc_client::Reply reply(kLimit, false);
    reply.header(":status", "200", false);
    reply.header("content-type", "application/grpc", false);
    reply.headers_done(false);
    std::vector<std::string> got;
    std::optional<bool> failed;
    for (std::size_t at = 0; at < data.size() && !failed; at += chunk) {
        const auto piece = data.substr(at, chunk);
        reply.data({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        failed = drain(reply, &got);
    }
    if (!failed) {
        reply.header("grpc-status", "0", true);
        reply.headers_done(true);
        reply.ended();
        failed = drain(reply, &got);
    }
    if (!failed) fuzz::fail("an ended reply wants more", "");
    const Reference expected = reference(data);
    if (*failed != expected.fails) fuzz::fail("the reply failed where the plain reading did not, or not where it did", "");
    // A failure may come as soon as the fault is seen: the messages before it are all handed out.
    if (got != expected.messages) fuzz::fail("the messages differ from the plain reading", std::to_string(got.size()));
    check_sticky(reply, *failed);
}

void events(std::span<const std::uint8_t> input) {
    static constexpr std::string_view kNames[] = {
        ":status", "grpc-status", "grpc-message", "grpc-encoding", "content-type", "x-trace-bin", "x-note", "te",
    };
    static constexpr std::string_view kValues[] = {"200", "0", "gzip", "deflate", "identity", "snappy", "13", "404",
                                                   "103"};
    grpc_client::Reply reply(kLimit, input.empty() || (input[0] & 1));
    std::size_t at = input.empty() ? 0 : 1;
    auto byte = [&]() -> std::uint8_t { return at < input.size() ? input[at++] : 0; };
    auto text = [&]() -> std::string_view {
        const std::size_t n = std::min<std::size_t>(byte(), input.size() - at);
        const auto t = fuzz::text_of(input.data() + at, n);
        at += n;
        return t;
    };
    std::optional<bool> failed;
    while (at < input.size()) {
        const std::uint8_t op = byte();
        switch (op % 7) {
            case 0: {
                const std::uint8_t pick = byte();
                const auto name = (pick & 0x80) ? text() : kNames[pick % std::size(kNames)];
                const auto value = (pick & 0x40) ? text() : kValues[(pick >> 3) % std::size(kValues)];
                reply.header(name, value, op & 0x80);
                break;
            }
            case 1: {
                // An informational (1xx) block is skipped; the reply's headers, once come, stay come.
                const bool arrived = reply.headers_arrived();
                reply.headers_done(op & 0x80);
                if (reply.headers_arrived() && !reply.started()) fuzz::fail("headers came before the first block", "");
                if (arrived && !reply.headers_arrived()) fuzz::fail("the reply's headers were forgotten", "");
                break;
            }
            case 2:
            case 3: {
                const auto bytes = text();
                reply.data({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
                break;
            }
            case 4: reply.ended(); break;
            case 5: reply.fail(grpc_client::reset_failure(byte(), op & 0x80)); break;
            case 6: failed = drain(reply, nullptr); break;
        }
        if (failed) break;
    }
    if (!failed) {
        reply.ended();
        failed = drain(reply, nullptr);
    }
    if (!failed) fuzz::fail("an ended reply wants more", "");
    check_sticky(reply, *failed);
    (void)grpc_client::percent_decode(fuzz::text_of(input.data(), input.size()));
    if (auto decoded = grpc_client::base64_decode(fuzz::text_of(input.data(), input.size()))) {
        if (decoded->size() > input.size()) fuzz::fail("base64 made more bytes than it read", "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto rest = fuzz::bytes_of(data + 1, size - 1);
    if (data[0] & 1) {
        events(rest);
    } else {
        plain(rest);
    }
    return 0;
}
