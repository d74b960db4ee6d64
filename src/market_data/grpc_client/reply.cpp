/*
 * Turns the HTTP/2 events of one gRPC reply into its messages and final status. `header` and
 * `headers_done` record the HTTP status, the grpc-encoding and, from a block marked as trailers,
 * grpc-status, grpc-message and metadata. `data` appends body bytes to one buffer, and `ended` and
 * `fail` mark the end of the stream or a failure from outside. The caller then calls `next`
 * repeatedly: it cuts the buffer into length-prefixed messages, inflating the compressed ones.
 * Once the messages run out it yields the trailers' status, and every call after that repeats the
 * same result.
 */
#include "market_data/grpc_client/reply.hpp"
#include "support/hex_digit.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <zlib.h>

namespace kelvara::market_data::grpc_client {

namespace {

// The most header bytes (names and values) a reply may carry, first block and trailers together.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The gRPC message prefix: one flag byte, then a four-byte length.
constexpr std::size_t kPrefix = 5;

// Reads four bytes most significant first, so the bytes 00 00 01 00 give 256.
std::uint32_t big_endian(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

// Turns "%XY" into the byte with hex value XY, so "a%20b" becomes "a b". A '%' without two hex
// digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Accepts both the standard alphabet and the URL-safe one ('-' and '_'), with or without '='
// padding. Any other character makes the result nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One leftover character carries only 6 bits, too few for a byte; two or three leftover
    // characters give one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, and the top 8 are the byte. For "TQ", bits is 19<<6|16 = 1232,
    // and 1232>>4 = 77, which is 'M'.
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

// Maps an HTTP status other than 200 to a gRPC code, for example 404 to UNIMPLEMENTED and 503 to
// UNAVAILABLE. Any unlisted status gives UNKNOWN.
Status http_status_failure(int http_status) {
    int code = kUnknown;
    switch (http_status) {
        case 400: code = kInternal; break;
        case 401: code = kUnauthenticated; break;
        case 403: code = kPermissionDenied; break;
        case 404: code = kUnimplemented; break;
        case 429:
        case 502:
        case 503:
        case 504: code = kUnavailable; break;
        default: break;
    }
    return {code, fmt::format("Received http2 header with status: {}", http_status), {}};
}

// HTTP/2 error codes not listed below map to INTERNAL. by_peer only chooses the wording of the
// message.
Status reset_failure(std::uint32_t error_code, bool by_peer) {
    int code = kInternal;
    if (error_code == 0x7) code = kUnavailable;             // REFUSED_STREAM
    else if (error_code == 0x8) code = kCancelled;          // CANCEL
    else if (error_code == 0xb) code = kResourceExhausted;  // ENHANCE_YOUR_CALM
    else if (error_code == 0xc) code = kPermissionDenied;   // INADEQUATE_SECURITY
    return {code,
            by_peer ? fmt::format("the service reset the stream (HTTP/2 error code {})", error_code)
                    : fmt::format("the reply broke the HTTP/2 rules; the stream was reset (HTTP/2 error code {})",
                                  error_code),
            {}};
}

std::string too_large_text(std::uint64_t found, std::uint32_t limit) {
    return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, limit);
}

std::string too_large_inflated_text(std::uint32_t limit) {
    return fmt::format("Error, decoded message length too large: found more than {} bytes, the limit is: {} bytes", limit,
                       limit);
}

// Owns one zlib inflate stream and reuses it across the compressed messages of a reply. inflateEnd
// runs only if an init succeeded.
struct Reply::Inflater {
    z_stream stream{};
    int window_bits = 0;
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    // For the same window bits an inflateReset is enough; other bits need a new init. If the init
    // fails, ready stays false and the caller fails the call.
    bool reset(int bits) {
        if (ready && bits == window_bits) return inflateReset(&stream) == Z_OK;
        if (ready) inflateEnd(&stream);
        ready = inflateInit2(&stream, bits) == Z_OK;
        window_bits = bits;
        return ready;
    }
};

Reply::Reply(std::uint32_t limit, bool compression) : limit_(limit), compression_(compression) {}
Reply::~Reply() = default;

// Once a failure is recorded, later headers are ignored. The byte count is never reset, so
// informational blocks also count towards the limit.
void Reply::header(std::string_view name, std::string_view value, bool trailers) {
    if (failure_) return;
    header_bytes_ += name.size() + value.size();
    if (header_bytes_ > kMaxHeaderBytes) {
        failure_ = Status{kResourceExhausted, fmt::format("the reply's headers exceed {} bytes", kMaxHeaderBytes), {}};
        return;
    }
    if (name == ":status") {
        int status = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
        // A value that is not entirely digits becomes -1, which headers_done then treats as a
        // non-200 status.
        http_status_ = (ec == std::errc() && end == value.data() + value.size()) ? status : -1;
        return;
    }
    // Of the response headers, only grpc-encoding is kept; status and metadata are read from the
    // trailers block.
    if (!trailers) {
        if (name == "grpc-encoding") encoding_name_ = value;
        return;
    }
    if (name == "grpc-status") {
        grpc_status_ = std::string(value);
    } else if (name == "grpc-message") {
        grpc_message_ = percent_decode(value);
    } else if (name.starts_with("grpc-") || name.starts_with(":") || name == "content-type" || name == "te") {
        // The protocol's own headers are no metadata.
    } else if (name.ends_with("-bin")) {
        // Binary metadata that is not valid base64 is kept as the raw text rather than dropped.
        auto decoded = base64_decode(value);
        metadata_.emplace_back(std::string(name), decoded ? std::move(*decoded) : std::string(value));
    } else {
        metadata_.emplace_back(std::string(name), std::string(value));
    }
}

// Only the first block that is not informational decides the status and the encoding. For a
// trailers-only reply that block is the trailers itself, so headers_arrived_ stays false.
void Reply::headers_done(bool trailers) {
    if (failure_) return;
    if (!started_) {
        // An informational block's grpc-encoding is cleared so that it cannot leak into the real
        // response headers.
        if (!trailers && http_status_ >= 100 && http_status_ < 200) {
            // An informational response: the response's own first block is still to come.
            http_status_ = 0;
            encoding_name_.clear();
            return;
        }
        started_ = true;
        if (http_status_ != 200) {
            failure_ = http_status_failure(http_status_);
            return;
        }
        if (encoding_name_.empty() || encoding_name_ == "identity") {
            encoding_ = Encoding::Identity;
        } else if (encoding_name_ == "gzip" || encoding_name_ == "deflate") {
            encoding_ = !compression_ ? Encoding::Disabled
                        : encoding_name_ == "gzip" ? Encoding::Gzip
                                                   : Encoding::Deflate;
        } else {
            encoding_ = Encoding::Unknown;
        }
        headers_arrived_ = !trailers;
    }
    if (trailers) have_trailers_ = true;
}

// Bytes after a failure or after the end are dropped.
void Reply::data(std::span<const std::uint8_t> bytes) {
    if (failure_ || ended_) return;
    // The bytes already handed out are erased only here, so the span from the last next() stays
    // valid until the next data() call.
    if (read_ > 0) {
        buffer_.erase(0, read_);
        read_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Reply::ended() { ended_ = true; }

// Only the first failure is kept, and none is kept after next() has produced a final status.
void Reply::fail(Status status) {
    if (!failure_ && !finished_) failure_ = std::move(status);
}

Reply::Next Reply::failed(Status status) {
    finished_ = true;
    status_ = std::move(status);
    message_ = {};
    return Next::Failed;
}

// Both a missing trailers block and a trailers block without grpc-status give UNKNOWN.
Status Reply::trailer_status() const {
    if (!have_trailers_ || !grpc_status_) {
        return {kUnknown, "the reply ended without a grpc-status", metadata_};
    }
    int code = 0;
    const auto& text = *grpc_status_;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    // from_chars would accept "-1", so a leading '-' is rejected here. An out-of-range value such
    // as "99999999999" fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '-') {
        return {kUnknown, fmt::format("invalid grpc-status: {}", text), metadata_};
    }
    return {code, grpc_message_, metadata_};
}

// A finished reply gives the same End or Failed on every later call.
Reply::Next Reply::next() {
    if (finished_) return status_.ok() ? Next::End : Next::Failed;
    // The bytes not yet handed out: buffer_ from read_ (what lies before was handed out; data()
    // drops it before appending, once the caller is done with the last message).
    const char* at = buffer_.data() + read_;
    const std::size_t held = buffer_.size() - read_;
    // The length is read only when the prefix is complete, because of the short-circuit.
    // Subtracting the prefix from held, rather than adding it to the length, keeps the comparison
    // from overflowing.
    const bool whole = held >= kPrefix && held - kPrefix >= big_endian(at + 1);
    // A failure from outside the bytes comes after the whole messages received before it.
    if (failure_ && !whole) return failed(std::move(*failure_));
    // The flag, the length and the encoding are checked as soon as the prefix arrives. A message
    // announced at 5,000,000 bytes against a 4 MiB limit fails at once, without its bytes being
    // buffered.
    if (held >= kPrefix) {
        const auto flag = static_cast<unsigned char>(at[0]);
        const std::uint32_t length = big_endian(at + 1);
        if (flag > 1) {
            return failed({kInternal, fmt::format("a reply message with the flag byte {} (0 or 1 expected)", flag), {}});
        }
        if (length > limit_) return failed({kOutOfRange, too_large_text(length, limit_), {}});
        if (flag == 1) {
            switch (encoding_) {
                case Encoding::Identity:
                    return failed({kInternal, "a compressed reply message without a grpc-encoding", {}});
                case Encoding::Unknown:
                    return failed(
                        {kInternal, fmt::format("a compressed reply message in an unknown grpc-encoding: {}",
                                                encoding_name_),
                         {}});
                case Encoding::Disabled:
                    return failed(
                        {kUnimplemented, fmt::format("Compression algorithm '{}' is disabled.", encoding_name_), {}});
                case Encoding::Gzip:
                case Encoding::Deflate: break;
            }
        }
        if (whole) {
            read_ += kPrefix + length;
            return take_message({reinterpret_cast<const std::uint8_t*>(at) + kPrefix, static_cast<std::size_t>(length)},
                                flag == 1);
        }
    }
    // A partial message waits for more data unless the stream has ended.
    if (!ended_) return Next::More;
    if (held > 0) {
        // A failing trailer status, such as a service error sent mid-message, wins over the report
        // that the message was cut short.
        Status trailers = trailer_status();
        if (!trailers.ok()) return failed(std::move(trailers));
        if (held < kPrefix) {
            return failed(
                {kInternal, fmt::format("the reply ended inside a message's length prefix ({} of 5 bytes)", held), {}});
        }
        return failed({kInternal,
                       fmt::format("the reply ended inside a message ({} of {} bytes)", held - kPrefix, big_endian(at + 1)),
                       {}});
    }
    // With no leftover bytes, the call's result is the trailers' status.
    finished_ = true;
    status_ = trailer_status();
    message_ = {};
    return status_.ok() ? Next::End : Next::Failed;
}

// An uncompressed message is a span into buffer_, with no copy; an inflated one lives in inflated_
// until the next compressed message.
Reply::Next Reply::take_message(std::span<const std::uint8_t> bytes, bool compressed) {
    if (!compressed) {
        message_ = bytes;
        return Next::Message;
    }
    // The inflater is created only when the first compressed message arrives.
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    // gzip: a gzip wrapper; deflate: the zlib wrapper, as gRPC writes both.
    if (!inflater_->reset(encoding_ == Encoding::Gzip ? 16 + MAX_WBITS : MAX_WBITS)) {
        return failed({kInternal, "the decompressor could not be started", {}});
    }
    z_stream& z = inflater_->stream;
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    inflated_.clear();
    std::size_t total = 0;
    int result = Z_OK;
    const std::size_t cap = std::size_t{limit_} + 1;  // one byte past the limit tells it is passed
    for (;;) {
        // Inflating stops as soon as the limit is passed: a small message that would inflate to
        // gigabytes costs no more than the limit.
        if (total >= cap) return failed({kOutOfRange, too_large_inflated_text(limit_), {}});
        // The output grows by doubling from 64 KiB and is capped at limit+1. With a 4 MiB limit
        // the sizes run 65536, 131072 and so on up to 4194305, so there is always room for inflate
        // to write.
        const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(total * 2, 65536), cap);
        if (inflated_.size() < want) inflated_.resize(want);
        const std::size_t room = inflated_.size() - total;
        z.next_out = reinterpret_cast<Bytef*>(inflated_.data() + total);
        z.avail_out = static_cast<uInt>(room);
        result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = room - z.avail_out;
        total += produced;
        if (result == Z_STREAM_END) break;
        if (result == Z_OK) continue;
        // Because room is never zero, a Z_BUF_ERROR that produced nothing means the input ran out
        // before the compressed stream ended.
        if (result == Z_BUF_ERROR && produced > 0) continue;
        return failed({kInternal,
                       fmt::format("a compressed reply message could not be decompressed ({}): {}", encoding_name_,
                                   result == Z_BUF_ERROR ? "it ends early" : (z.msg ? z.msg : "corrupt data")),
                       {}});
    }
    // Input left over after Z_STREAM_END means more bytes follow the compressed stream.
    if (z.avail_in != 0) {
        return failed({kInternal,
                       fmt::format("a compressed reply message could not be decompressed ({}): bytes after its end",
                                   encoding_name_),
                       {}});
    }
    // The stream can end exactly at the cap. With a limit of 10, an 11-byte result ends with total
    // 11 and is rejected here.
    if (total > limit_) return failed({kOutOfRange, too_large_inflated_text(limit_), {}});
    inflated_.resize(total);
    message_ = {reinterpret_cast<const std::uint8_t*>(inflated_.data()), inflated_.size()};
    return Next::Message;
}

}  // namespace kelvara::market_data::grpc_client
