/*
 * Formats gRPC status codes and client errors as text. status_text builds on the code descriptions
 * and debug quoting, the error's text and debug forms build on status_text and quoted_text, and
 * grpc_error and stream_error wrap those texts in a DynError behind a prefix.
 */
#include "market_data/service/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "record/read_error.hpp"

namespace kelvara::market_data::service {

std::string_view status_code_description(int code) {
    // The entries follow the status codes 0 to 16 in order, so a code is its own index: code 5
    // gives "Some requested entity was not found".
    static constexpr std::array<std::string_view, 17> kTexts = {
        "The operation completed successfully",
        "The operation was cancelled",
        "Unknown error",
        "Client specified an invalid argument",
        "Deadline expired before operation could complete",
        "Some requested entity was not found",
        "Some entity that we attempted to create already exists",
        "The caller does not have permission to execute the specified operation",
        "Some resource has been exhausted",
        "The system is not in a state required for the operation's execution",
        "The operation was aborted",
        "Operation was attempted past the valid range",
        "Operation is not implemented or not supported",
        "Internal error",
        "The service is currently unavailable",
        "Unrecoverable data loss or corruption",
        "The request does not have valid authentication credentials",
    };
    // A negative code, or one of 17 and above, falls back to the kUnknown entry instead of reading
    // outside the array.
    if (code < 0 || code >= static_cast<int>(kTexts.size())) return kTexts[kUnknown];
    return kTexts[static_cast<std::size_t>(code)];
}

std::string quoted_text(std::string_view text) { return record::debug_quote(text); }

std::string status_text(const Status& status) {
    const auto& [code, message, metadata] = status;
    std::string out = fmt::format("status: '{}'", status_code_description(code));
    // Each part after the code appears only when it is non-empty; an empty message with no
    // metadata gives just "status: '…'".
    if (!message.empty()) out += ", self: " + quoted_text(message);
    if (!metadata.empty()) {
        out += ", metadata: {";
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            if (i) out += ", ";
            // Keys and values are both quoted, and the pairs are joined by ", " inside the braces.
            out += quoted_text(metadata[i].first) + ": " + quoted_text(metadata[i].second);
        }
        out += "}";
    }
    return out;
}

std::string TarvixClientError::text() const {
    switch (kind_) {
        case Kind::Io: return "IO error: " + value_;
        case Kind::Parquet: return "Parquet error: " + value_;
        case Kind::Common: return "Common error: " + value_;
        case Kind::Address: return "Address error: " + value_;
        case Kind::Internal: return "Internal error: " + value_;
        case Kind::Status: return "grpc status: " + status_text(status_);
        case Kind::Transport:
            // An empty cause leaves off the trailing ": " part.
            return cause_.empty() ? "grpc transport error: transport error" : "grpc transport error: transport error: " + cause_;
        case Kind::InvalidArgument: return "Invalid argument: " + value_;
    }
    // Reached only for a kind outside the listed ones, which then gives an empty text.
    return {};
}

std::string TarvixClientError::debug() const {
    switch (kind_) {
        case Kind::Io: return "Io(" + quoted_text(value_) + ")";
        case Kind::Parquet: return "Parquet(" + quoted_text(value_) + ")";
        case Kind::Common: return "Common(" + quoted_text(value_) + ")";
        case Kind::Address: return "Address(" + quoted_text(value_) + ")";
        case Kind::Internal: return "Internal(" + quoted_text(value_) + ")";
        case Kind::Status:
            // Only the code number and the message appear here; metadata is left out, unlike in
            // status_text.
            return fmt::format("Status(Status {{ code: {}, message: {} }})", status_.code, quoted_text(status_.message));
        // The transport form quotes the cause, not value_.
        case Kind::Transport: return "Transport(" + quoted_text(cause_) + ")";
        case Kind::InvalidArgument: return "InvalidArgument(" + quoted_text(value_) + ")";
    }
    return {};
}

DynError grpc_error(const TarvixClientError& error) { return DynError("gRPC error: " + error.text()); }

DynError stream_error(const Status& status) { return DynError("stream error: " + status_text(status)); }

}  // namespace kelvara::market_data::service
