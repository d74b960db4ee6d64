// The JSON-RPC node's address as the provider uses it: the URL with the API key in its query, the
// same URL as shown in errors and logs (key replaced by "***", no user information), and whether
// the host is local.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"

namespace kelvara::market_data::eth_rpc {

struct NodeAddress {
    std::string request_url;  // sent to the node; holds the key, percent-encoded, when there is one
    std::string shown_url;    // for texts: the key as "***" (wherever the URL holds it, in any spelling), no user information, no fragment
    std::string host;
    bool https = false;
    bool loopback = false;    // a loopback host (market_data/endpoint/endpoint_url.hpp): credentials may go there over plain HTTP
    bool local = false;       // the host is exactly "localhost" or "127.0.0.1" (the client's polling interval)
    std::optional<std::string> api_key;  // the key as configured (never shown)

    // Replaces every occurrence of the key in `text` by "***", however much of it is percent-encoded.
    std::string redact(std::string_view text) const;
    // The same for a JSON text the JSON reader accepted, which may spell the key with escapes
    // ("\/" for '/', "\u0026" for '&'): each string that holds an escape is masked as it reads and,
    // when that changes it, written anew (as this module writes a JSON string); then the whole text
    // is masked as `redact` masks it. A text without a backslash costs one look more than `redact`.
    std::string redact_json(std::string_view json) const;
    // The same for a text that quotes the node's bytes in hexadecimal digits this module wrote (a
    // refused result): also where those digits spell the key, or the key's bytes, in any case
    // (market_data::endpoint::hide_key_in_hex).
    std::string redact_hex(std::string_view text) const;
};

// The node's address for `url` and an optional API key: the URL must parse with a host (the error
// names the parser's kind of fault, "invalid URL: {kind}") and use http or https; the key goes into
// the query as "api-key=" and the key percent-encoded by libcurl (after "&" when the URL already has
// a query). A key is sent only over HTTPS or to a loopback host: otherwise the error "refusing to
// send the API key over plain HTTP to {shown url}"; so are a user name and password in the URL
// (sent by libcurl as HTTP basic authentication).
std::expected<NodeAddress, DynError> node_address(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace kelvara::market_data::eth_rpc
