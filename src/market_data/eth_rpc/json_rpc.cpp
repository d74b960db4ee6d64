/*
 * Turns a node's JSON-RPC answer body into replies, checks each reply strictly, and writes request
 * ids and error texts. The record JSON reader builds a tree, then a small scanner walks the same
 * accepted text in step with it to recover each member's raw text. That way a result, or an
 * error's data, is kept byte for byte as the node sent it. parse_json_rpc_answer takes a single
 * object or a non-empty batch, and read_reply and read_error_object check members by name,
 * refusing duplicates and missing ones. The scanner's i-th member is paired with the tree's i-th
 * entry, so the pairing holds only while the tree keeps every member, duplicates included, in text
 * order.
 */
#include "market_data/eth_rpc/json_rpc.hpp"

#include <limits>

#include <fmt/format.h>

#include "record/json.hpp"
#include "record/json_out.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

DynError invalid(std::string_view what) { return DynError(fmt::format("invalid JSON-RPC response: {}", what)); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scanning text that the JSON reader has accepted: the end of the value starting at `i`.
std::size_t skip_string(std::string_view t, std::size_t i) {
    // Returns the index just past the closing quote; a backslash skips two characters, so in
    // "a\"b" the escaped quote does not end the string.
    ++i;  // opening quote
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    return i + 1;
}
// Only for text the reader accepted, so brackets balance. Depth starts at 0 and the opening
// bracket raises it to 1; strings are skipped whole so brackets inside them are not counted. A
// scalar runs until a blank, comma or closing bracket.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < t.size() && !blank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}
std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && blank(t[i])) ++i;
    return i;
}

// The element texts of an accepted JSON array, or the member texts (key, value) of an object.
std::vector<std::string_view> array_elements(std::string_view t) {
    std::vector<std::string_view> out;
    // The first non-blank character is the opening '[', which the +1 steps over; an empty array
    // yields no elements.
    std::size_t i = skip_blanks(t, 0) + 1;
    i = skip_blanks(t, i);
    if (i < t.size() && t[i] == ']') return out;
    while (i < t.size()) {
        std::size_t end = skip_value(t, i);
        out.push_back(t.substr(i, end - i));
        i = skip_blanks(t, end);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_blanks(t, i + 1);
    }
    return out;
}

// A negative or fractional id, an object or an array is refused; a U64 id becomes a number id.
std::expected<JsonRpcId, DynError> read_id(const record::Value& v) {
    switch (v.kind()) {
        case record::Kind::Null: return JsonRpcId::none();
        case record::Kind::U64: return JsonRpcId::of(v.as_u64());
        case record::Kind::String: return JsonRpcId::of_text(v.as_string());
        default: return std::unexpected(invalid("the id is not null, a non-negative 64-bit integer or a string"));
    }
}

// Checks the error object member by member against its raw text; members other than code, message
// and data are ignored, and code and message must both appear once.
std::expected<JsonRpcError, DynError> read_error_object(const record::Value& v, std::string_view raw) {
    if (!v.is_map()) return std::unexpected(invalid("the error is not an object"));
    auto members = json_object_members(raw);
    if (!members) return std::unexpected(members.error());
    JsonRpcError out;
    bool code = false, message = false, data = false;
    const auto& entries = v.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = (*members)[i].name;
        const record::Value& value = entries[i].value;
        if (name == "code") {
            if (code) return std::unexpected(invalid("the error's member \"code\" is given twice"));
            code = true;
            // A positive code such as 429 arrives as U64 and must fit int64; a negative one such
            // as -32005 arrives as I64.
            if (value.kind() == record::Kind::U64 &&
                value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.code = static_cast<std::int64_t>(value.as_u64());
            } else if (value.kind() == record::Kind::I64) {
                out.code = value.as_i64();
            } else {
                return std::unexpected(invalid("the error code is not a 64-bit integer"));
            }
        } else if (name == "message") {
            if (message) return std::unexpected(invalid("the error's member \"message\" is given twice"));
            message = true;
            if (!value.is_string()) return std::unexpected(invalid("the error message is not a string"));
            out.message = value.as_string();
        } else if (name == "data") {
            if (data) return std::unexpected(invalid("the error's member \"data\" is given twice"));
            data = true;
            // Data is kept as raw JSON rather than a value, so it can be quoted, or masked as
            // JSON, exactly as sent.
            out.data = std::string((*members)[i].raw);
        }
    }
    if (!code) return std::unexpected(invalid("the error has no code"));
    if (!message) return std::unexpected(invalid("the error has no message"));
    return out;
}

// Unknown members are ignored; "jsonrpc" must be the string "2.0", and an id must be present even
// when null.
std::expected<JsonRpcReply, DynError> read_reply(const record::Value& tree, std::string_view raw) {
    if (!tree.is_map()) return std::unexpected(invalid("not a JSON object"));
    auto members = json_object_members(raw);
    if (!members) return std::unexpected(members.error());
    JsonRpcReply reply;
    bool version = false, id = false, result = false, error = false;
    const auto& entries = tree.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const JsonMember& m = (*members)[i];
        const record::Value& value = entries[i].value;
        auto twice = [&] { return invalid(fmt::format("the member \"{}\" is given twice", m.name)); };
        if (m.name == "jsonrpc") {
            if (version) return std::unexpected(twice());
            version = true;
            if (!value.is_string() || value.as_string() != "2.0")
                return std::unexpected(invalid("the member \"jsonrpc\" is not \"2.0\""));
        } else if (m.name == "id") {
            if (id) return std::unexpected(twice());
            id = true;
            auto read = read_id(value);
            if (!read) return std::unexpected(read.error());
            reply.id = std::move(*read);
        } else if (m.name == "result") {
            if (result) return std::unexpected(twice());
            result = true;
            reply.result = std::string(m.raw);
        } else if (m.name == "error") {
            if (error) return std::unexpected(twice());
            error = true;
            auto read = read_error_object(value, m.raw);
            if (!read) return std::unexpected(read.error());
            reply.error = std::move(*read);
        }
    }
    if (!version) return std::unexpected(invalid("no member \"jsonrpc\""));
    if (!id) return std::unexpected(invalid("no member \"id\""));
    // A member counts once it is present, so {"result":null} is a result with raw text "null",
    // while a reply with both members or neither is refused.
    if (result == error) return std::unexpected(invalid("not exactly one of \"result\" and \"error\""));
    return reply;
}

}  // namespace

// Text ids are escaped as JSON strings; the final return is reached only for a kind outside the
// enum.
std::string JsonRpcId::json() const {
    switch (kind) {
        case Kind::None: return "null";
        case Kind::Number: return std::to_string(number);
        case Kind::Text: {
            std::string out;
            record::append_json_string(out, text);
            return out;
        }
    }
    return "null";
}

// For code -32000, message "x" and data "\"0x\"" this gives error code -32000: x, data: "0x".
std::string error_payload_text(std::int64_t code, std::string_view message, std::optional<std::string_view> data) {
    std::string out = fmt::format("error code {}: {}", code, message);
    if (data) {
        out += ", data: ";
        out += *data;
    }
    return out;
}

std::string JsonRpcError::text() const {
    return error_payload_text(code, message, data ? std::optional<std::string_view>(*data) : std::nullopt);
}

// Parses once to validate and read the names, then scans: past '{', each key, the colon, the
// value, then the comma or closing brace. Names come from the tree's keys, raw value texts from
// the scan.
std::expected<std::vector<JsonMember>, DynError> json_object_members(std::string_view text) {
    auto tree = record::parse_json(text);
    if (!tree) return std::unexpected(DynError(tree.error().message()));
    if (!tree->is_map()) return std::unexpected(DynError("not a JSON object"));
    std::vector<JsonMember> out;
    out.reserve(tree->entries().size());
    std::size_t i = skip_blanks(text, 0) + 1;
    i = skip_blanks(text, i);
    for (const auto& entry : tree->entries()) {
        std::size_t key_end = skip_string(text, i);
        i = skip_blanks(text, key_end);
        i = skip_blanks(text, i + 1);  // the colon
        std::size_t value_end = skip_value(text, i);
        out.push_back({entry.key.as_string(), text.substr(i, value_end - i)});
        i = skip_blanks(text, value_end);
        i = skip_blanks(text, i + 1);  // the comma or the closing brace
    }
    return out;
}

// A top-level array is a batch; its replies keep the body's order, and any bad element refuses the
// whole answer.
std::expected<JsonRpcAnswer, DynError> parse_json_rpc_answer(std::string_view body) {
    auto tree = record::parse_json(body);
    if (!tree) return std::unexpected(invalid(tree.error().message()));
    JsonRpcAnswer answer;
    if (tree->is_seq()) {
        answer.batch = true;
        // An empty array is refused here, so every answer that returns holds at least one reply.
        if (tree->items().empty()) return std::unexpected(invalid("an empty batch"));
        auto elements = array_elements(body);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            auto reply = read_reply(tree->items()[i], elements[i]);
            if (!reply) return std::unexpected(reply.error());
            answer.replies.push_back(std::move(*reply));
        }
        return answer;
    }
    auto reply = read_reply(*tree, body);
    if (!reply) return std::unexpected(reply.error());
    answer.replies.push_back(std::move(*reply));
    return answer;
}

// For one expected reply: a batch is refused even when it holds a single element.
std::expected<JsonRpcReply, DynError> parse_json_rpc_reply(std::string_view body) {
    auto answer = parse_json_rpc_answer(body);
    if (!answer) return std::unexpected(answer.error());
    if (answer->batch) return std::unexpected(invalid("a batch where one response was expected"));
    return std::move(answer->replies.front());
}

}  // namespace kelvara::market_data::eth_rpc
