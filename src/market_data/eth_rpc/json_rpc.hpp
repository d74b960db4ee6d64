// The JSON-RPC 2.0 envelope of an Ethereum node's answers, read strictly: one response object (or
// a batch of them) with its id and either the raw text of its result or its error object. Pure
// parsing: no network here.
//
// A result is kept as the exact JSON text the node sent (inner blanks included), never re-encoded,
// so that it can be stored and compared as it came.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dyn_error.hpp"

namespace kelvara::market_data::eth_rpc {

// The id of a request or response: none (JSON null), a non-negative 64-bit number or a text.
struct JsonRpcId {
    enum class Kind : std::uint8_t { None, Number, Text } kind = Kind::None;
    std::uint64_t number = 0;
    std::string text;

    static JsonRpcId none() { return {}; }
    static JsonRpcId of(std::uint64_t n) { return {Kind::Number, n, {}}; }
    static JsonRpcId of_text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
    // The id as compact JSON: null, 7 or "abc".
    std::string json() const;
    bool operator==(const JsonRpcId&) const = default;
};

// The error object of a failed call.
struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<std::string> data;  // raw JSON text

    // "error code {code}: {message}" and, with data, ", data: {raw data}".
    std::string text() const;
    bool operator==(const JsonRpcError&) const = default;
};

// "error code " + code + ": " + message [+ ", data: " + data].
std::string error_payload_text(std::int64_t code, std::string_view message, std::optional<std::string_view> data);

// One response: a result (raw JSON text) or an error.
struct JsonRpcReply {
    JsonRpcId id;
    std::string result;                // raw JSON text of the result; empty for an error
    std::optional<JsonRpcError> error;

    bool ok() const { return !error.has_value(); }
    bool operator==(const JsonRpcReply&) const = default;
};

// What the node sent: one response, or a batch (a JSON array of responses).
struct JsonRpcAnswer {
    std::vector<JsonRpcReply> replies;
    bool batch = false;
};

// Reads a response body. The rules: one JSON value (nesting at most 127 arrays and objects, UTF-8,
// nothing after it but blanks); an object with "jsonrpc": "2.0", an "id" (null, a non-negative
// integer of 64 bits or a string) and exactly one of "result" and "error"; the error an object with
// an integer "code" (64-bit), a string "message" and an optional "data"; no member given twice;
// other members ignored. A batch is a non-empty array of such objects. Errors read
// "invalid JSON-RPC response: {what}".
std::expected<JsonRpcAnswer, DynError> parse_json_rpc_answer(std::string_view body);
// The same for exactly one response (a batch is refused).
std::expected<JsonRpcReply, DynError> parse_json_rpc_reply(std::string_view body);

// One member of a JSON object with its value's exact text.
struct JsonMember {
    std::string name;       // unescaped
    std::string_view raw;   // the value's text, a view into the parsed text
};
// The members of the JSON object `text` (one value, checked as the JSON reader checks it, blanks
// around it allowed), in their order, repeated names kept. Errors carry the JSON reader's text.
std::expected<std::vector<JsonMember>, DynError> json_object_members(std::string_view text);

}  // namespace kelvara::market_data::eth_rpc
