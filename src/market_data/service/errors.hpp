// The errors of the market-data service client: gRPC statuses as text, the client error with its
// eight variants, and the two ways a fetch reports them ("gRPC error: ", "stream error: ").
// No gRPC header here: this file is included by the queries' users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market_data/grpc_client/reply.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::market_data::service {

// The gRPC status codes, one list with the transport's.
using grpc_client::StatusCode;
using enum grpc_client::StatusCode;

// A gRPC status, the transport's: code, message and the trailing metadata the service sent with it.
using grpc_client::Status;

// "status: '{code's description}'", then ", self: " and the quoted message when there is one,
// then ", metadata: {\"name\": \"value\", ...}" when there is metadata.
std::string status_text(const Status& status);

// The description of a status code ("Unknown error" for codes outside 0..16 as well).
std::string_view status_code_description(int code);

// The error of the service client.
class TarvixClientError {
public:
    enum class Kind : std::uint8_t { Io, Parquet, Common, Address, Internal, Status, Transport, InvalidArgument };

    static TarvixClientError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
    static TarvixClientError parquet(std::string text) { return {Kind::Parquet, std::move(text), {}, {}}; }
    static TarvixClientError common(std::string text) { return {Kind::Common, std::move(text), {}, {}}; }
    static TarvixClientError address(std::string text) { return {Kind::Address, std::move(text), {}, {}}; }
    static TarvixClientError internal(std::string text) { return {Kind::Internal, std::move(text), {}, {}}; }
    static TarvixClientError invalid_argument(std::string text) {
        return {Kind::InvalidArgument, std::move(text), {}, {}};
    }
    static TarvixClientError status(Status status) { return {Kind::Status, {}, std::move(status), {}}; }
    // A transport failure; its text is "transport error" followed by ": " and `cause`, what failed.
    static TarvixClientError transport(std::string cause) { return {Kind::Transport, {}, {}, std::move(cause)}; }

    Kind kind() const { return kind_; }
    const Status& rpc_status() const { return status_; }
    const std::string& cause() const { return cause_; }
    // The display text: "Internal error: abc", "grpc status: status: '…'", "grpc transport error:
    // transport error: could not connect to …", "Invalid argument: abc", ...
    std::string text() const;
    // The variant's name and its value: Internal("abc"), Status(status: '…'), ...
    std::string debug() const;

private:
    TarvixClientError(Kind kind, std::string value, Status status, std::string cause)
        : kind_(kind), value_(std::move(value)), status_(std::move(status)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string value_;
    Status status_;
    std::string cause_;
};

// "gRPC error: " + the client error's text (a transport failure's text holds its cause).
DynError grpc_error(const TarvixClientError& error);
// "stream error: " + the status text.
DynError stream_error(const Status& status);

// A text quoted as a string literal: quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace kelvara::market_data::service
