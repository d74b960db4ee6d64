// Transaction requests and their payloads.
//
// TxRequest: one transaction that a generator, an actor or Python code wants executed against one
// protocol: {protocol, source, sender, order, payload}. `order` sorts a block's queue; `payload`
// says what to do and is any registered TxRequestPayload kind. Copies clone the payload.
//
// Written form (record "TxRequest"): {"protocol", "source", "sender", "order", "payload"} in that
// order; "order" is a number, or null for a non-finite value (null reads back as NaN); "payload" is
// {registered name: the kind's own content}. Read from an object (keys in any order, unknown keys
// skipped, each of the five required, none given twice) or an array of the five values.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "record/decode.hpp"
#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/eth_address.hpp"
#include "support/dyn_error.hpp"
#include "simulator/engine/downcast.hpp"
#include "support/shared_text.hpp"

namespace kelvara::sim {

using types::EthAddr;

// The interface of payload kinds. Every kind is registered under its `registered_name` in the
// registry "TxRequestPayload" (registries.hpp) with a reader of the content `to_value` writes.
class TxRequestPayload : public Downcast<TxRequestPayload> {
public:
    virtual ~TxRequestPayload() = default;

    virtual std::string debug_text() const = 0;
    virtual std::unique_ptr<TxRequestPayload> clone_box() const = 0;
    // A copy for another simulator: like clone_box, but sharing nothing with this payload (a kind
    // that holds a reference to an outside object copies that object). The default is clone_box.
    virtual std::unique_ptr<TxRequestPayload> clone_independent() const { return clone_box(); }
    // The kind's own content, without its name. May throw when the content cannot be written.
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;

    // The content as a JSON value: `to_value`, or null when it cannot be written (the error is
    // dropped).
    record::Value to_json_value() const;
};

class TxRequest {
public:
    types::IdentifierOrAddr protocol;
    SharedText source;    // who made it: an actor's name, a generator's name, any text
    EthAddr sender;       // the wallet the request acts for and its fees are paid from
    double order = 0.0;   // sort key inside one block's queue
    std::unique_ptr<TxRequestPayload> payload;  // never null
    // Set only for requests of the system's own market generators (the replay of recorded chain
    // calls, the arbitrager), which may act for an address other than `sender` or for an address
    // without a wallet: the engine sets it from the generator that made the request
    // (TxGenerator::claims_system_request), also when it reads queued requests back from a
    // snapshot. It belongs to no written or Python form: a request read from a document or
    // submitted from Python never carries it, so no actor can spend another's funds.
    bool system_origin = false;

    // `payload` must not be null.
    TxRequest(types::IdentifierOrAddr protocol, SharedText source, EthAddr sender, double order,
              std::unique_ptr<TxRequestPayload> payload);
    TxRequest(const TxRequest& other);
    TxRequest& operator=(const TxRequest& other);
    TxRequest(TxRequest&&) noexcept = default;
    // A copy whose payload is the payload's clone_independent.
    TxRequest independent_copy() const;
    TxRequest& operator=(TxRequest&&) noexcept = default;
    ~TxRequest() = default;

    // "TxRequest { protocol: Identifier(…), source: \"alice\", sender: 0x…, order: 1.0, payload: … }".
    std::string debug_text() const;
    record::Value to_value() const;
    // Throws record::ReadError; the payload is read through the registry "TxRequestPayload".
    static TxRequest from_value(const record::Value& node);
};

// A request whose payload has been taken as one protocol's own payload kind P.
template <class P>
struct TypedTxRequest {
    types::IdentifierOrAddr protocol;
    SharedText source;
    EthAddr sender;
    double order = 0.0;
    P payload;

    // The request with its payload taken as kind P, or the request given back untouched (same
    // payload object) when the payload is of another kind.
    static std::expected<TypedTxRequest, TxRequest> payload_as(TxRequest request) {
        P* typed = request.payload->template as<P>();
        if (!typed) return std::unexpected(std::move(request));
        return TypedTxRequest{std::move(request.protocol), std::move(request.source), request.sender, request.order,
                              std::move(*typed)};
    }

    // "TypedTxRequest { protocol: …, source: …, sender: …, order: …, payload: … }".
    std::string debug_text() const;
};

namespace detail {
std::string request_debug(std::string_view type_name, const types::IdentifierOrAddr& protocol,
                          const SharedText& source, const EthAddr& sender, double order, std::string_view payload);
DynError payload_read_failure(const record::Value& value, const std::exception& error);
}  // namespace detail

template <class P>
std::string TypedTxRequest<P>::debug_text() const {
    return detail::request_debug("TypedTxRequest", protocol, source, sender, order, payload.debug_text());
}

// Reads a protocol's payload type T (decodable by the record layer) from a payload's JSON view.
// On failure the error's message is "value: " and the compact JSON text of `value`, and its cause
// the reading error.
template <class T>
std::expected<T, DynError> typed_payload_from_json(const record::Value& value) {
    try {
        return record::decode<T>(value);
    } catch (const record::ReadError& e) {
        return std::unexpected(detail::payload_read_failure(value, e));
    }
}

}  // namespace kelvara::sim
