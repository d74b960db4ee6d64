// One gRPC reply as it arrives over HTTP/2, read by this client's own rules: the response headers,
// the DATA bytes cut into length-prefixed messages, the trailers and the status they carry. No I/O
// and no HTTP/2 framing here (the connection feeds the events in), so the rules are checked the same
// way against a real service and against the fuzz target's events.
//
// Framing: a flag byte of 0 (plain) or 1 (compressed), a 4-byte big-endian length, the message.
// A compressed message needs a `grpc-encoding` the client accepts (gzip or deflate, only when the
// endpoint enables compression; identity always). A message longer than the receive limit is refused
// as soon as its prefix is read, before its bytes are held; one that inflates past the limit as
// soon as its inflated bytes pass it (what follows is never inflated). Informational (1xx) header
// blocks before the response headers are skipped.
// The stream may end only between messages. Every fault fails the reply with a status; the messages
// before it are still handed out first, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::market_data::grpc_client {

// The gRPC status codes used by name by this transport and by the service client above it.
enum StatusCode : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kUnauthenticated = 16,
};

// A call's status: code, message (raw bytes, percent-decoded) and the trailing metadata (names as
// received, `-bin` values base64-decoded).
struct Status {
    int code = kOk;
    std::string message;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool ok() const { return code == kOk; }
};

// grpc-message's percent-decoding: "%XX" (two hex digits) is one byte, anything else stays as it is.
std::string percent_decode(std::string_view text);
// Base64 of a `-bin` value, padding optional; none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);
// The status of a reply whose HTTP status is not 200, as gRPC maps it.
Status http_status_failure(int http_status);
// The status of a stream reset with an HTTP/2 error code, as gRPC maps it.
Status reset_failure(std::uint32_t error_code, bool by_peer);

// "Error, decoded message length too large: found {n} bytes, the limit is: {limit} bytes".
std::string too_large_text(std::uint64_t found, std::uint32_t limit);
// The same for a compressed message whose inflated bytes pass the limit (inflating stops there):
// "Error, decoded message length too large: found more than {limit} bytes, the limit is: {limit} bytes".
std::string too_large_inflated_text(std::uint32_t limit);

class Reply {
public:
    // `limit`: the largest message accepted; `compression`: whether gzip and deflate replies are.
    Reply(std::uint32_t limit, bool compression);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // One header of the response's first block (`trailers` false) or of its trailers (true; also a
    // trailers-only response's single block).
    void header(std::string_view name, std::string_view value, bool trailers);
    // The end of a header block (a first block's :status and grpc-encoding are checked here).
    void headers_done(bool trailers);
    void data(std::span<const std::uint8_t> bytes);
    // The service ended the stream (END_STREAM on the trailers or a DATA frame).
    void ended();
    // The reply failed outside its bytes (a reset stream, a closed connection, the deadline).
    void fail(Status status);

    enum class Next : std::uint8_t { Message, More, End, Failed };
    // The next step: a message (message() holds it until the next call), more bytes needed, the
    // stream's end (status() is the trailers' status, maybe not OK), or a failure (status()).
    Next next();
    std::span<const std::uint8_t> message() const { return message_; }
    const Status& status() const { return status_; }
    // Whether the service ended the stream.
    bool has_ended() const { return ended_; }
    // Whether the response's first block has come (informational 1xx blocks are skipped).
    bool started() const { return started_; }
    // Whether the response headers of a reply that goes on have come (status 200, not a
    // trailers-only reply): from then on a failure is one of the stream, not of the call.
    bool headers_arrived() const { return headers_arrived_; }

private:
    enum class Encoding : std::uint8_t { Identity, Gzip, Deflate, Disabled, Unknown };
    Next failed(Status status);
    Next take_message(std::span<const std::uint8_t> bytes, bool compressed);
    Status trailer_status() const;

    std::uint32_t limit_;
    bool compression_;
    // The first block.
    bool started_ = false;
    bool headers_arrived_ = false;
    int http_status_ = 0;
    std::string encoding_name_;
    Encoding encoding_ = Encoding::Identity;
    // The trailers.
    bool have_trailers_ = false;
    std::optional<std::string> grpc_status_;
    std::string grpc_message_;
    std::vector<std::pair<std::string, std::string>> metadata_;
    std::size_t header_bytes_ = 0;

    std::string buffer_;     // bytes received and not yet handed out
    std::size_t read_ = 0;   // bytes of buffer_ handed out
    std::string inflated_;
    std::span<const std::uint8_t> message_;
    bool ended_ = false;
    bool finished_ = false;  // End or Failed was returned
    std::optional<Status> failure_;
    Status status_;
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace kelvara::market_data::grpc_client
