/*
 * Implements TxRequest's out-of-line members and the JSON view of its payload interface. The
 * constructor rejects a null payload, and both copy forms clone it, through clone_box or
 * clone_independent. Debug text goes through a formatter that TypedTxRequest shares. to_value and
 * from_value write and read the five-field record, and the payload is read through the payload
 * registry. A non-finite order is written as null and reads back as NaN.
 */
#include "simulator/engine/tx_request.hpp"

#include <limits>

#include <fmt/format.h>

#include "record/json.hpp"
#include "record/number_text.hpp"
#include "record/read_error.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

// A broken internal rule (InvariantViolation) still propagates. Any other exception from the
// kind's to_value is swallowed and yields null.
record::Value TxRequestPayload::to_json_value() const {
    try {
        return to_value();
    } catch (const InvariantViolation&) {
        throw;
    } catch (const std::exception&) {
        return record::Value::null();
    }
}

TxRequest::TxRequest(types::IdentifierOrAddr protocol, SharedText source, EthAddr sender, double order,
                     std::unique_ptr<TxRequestPayload> payload)
    : protocol(std::move(protocol)),
      source(std::move(source)),
      sender(sender),
      order(order),
      payload(std::move(payload)) {
    // Every other member dereferences payload without a check, so this check is what makes that
    // valid.
    if (!this->payload) invariant_failure("a transaction request needs a payload");
}

// Unlike from_value, a copy keeps system_origin, so a copied system request stays a system
// request.
TxRequest::TxRequest(const TxRequest& other)
    : protocol(other.protocol),
      source(other.source),
      sender(other.sender),
      order(other.order),
      payload(other.payload->clone_box()),
      system_origin(other.system_origin) {}

// The main constructor cannot set system_origin, so it is copied afterwards.
TxRequest TxRequest::independent_copy() const {
    TxRequest out(protocol, source, sender, order, payload->clone_independent());
    out.system_origin = system_origin;
    return out;
}

TxRequest& TxRequest::operator=(const TxRequest& other) {
    // The full copy is built first, so a throwing clone leaves *this unchanged. The self check
    // skips a needless clone.
    if (this != &other) *this = TxRequest(other);
    return *this;
}

namespace detail {

// The payload arrives already rendered, so the same formatter serves TxRequest and every
// TypedTxRequest<P>.
std::string request_debug(std::string_view type_name, const types::IdentifierOrAddr& protocol,
                          const SharedText& source, const EthAddr& sender, double order, std::string_view payload) {
    return fmt::format("{} {{ protocol: {}, source: {}, sender: {}, order: {}, payload: {} }}", type_name,
                       fields::protocol_debug(protocol), record::debug_quote(source.view()), sender.debug(),
                       record::format_debug_float(order), payload);
}

// The outer message carries the compact JSON of the input. The cause carries the reader's own
// message.
DynError payload_read_failure(const record::Value& value, const std::exception& error) {
    return DynError("value: " + record::to_json_string(value), DynError(error.what()));
}

}  // namespace detail

std::string TxRequest::debug_text() const {
    return detail::request_debug("TxRequest", protocol, source, sender, order, payload->debug_text());
}

record::Value TxRequest::to_value() const {
    record::Value out = record::Value::map();
    out.insert("protocol", types::to_value(protocol));
    out.insert("source", record::Value::string(source.str()));
    out.insert("sender", types::to_value(sender));
    // The JSON writer writes a non-finite number as null.
    out.insert("order", record::Value::floating(order));
    out.insert("payload", write_registered(*payload));
    return out;
}

TxRequest TxRequest::from_value(const record::Value& node) {
    std::optional<types::IdentifierOrAddr> protocol;
    SharedText source;
    EthAddr sender;
    double order = 0.0;
    std::unique_ptr<TxRequestPayload> payload;
    using Presence = record::RecordReader::Presence;
    record::RecordReader(node, "struct TxRequest")
        .field("protocol", [&](const record::Value& v) { protocol = record::decode<types::IdentifierOrAddr>(v); },
               Presence::Required)
        .required("source", source)
        .required("sender", sender)
        .field(
            "order",
            [&](const record::Value& v) {
                // A non-finite order was written as null: it reads back as NaN.
                order = v.is_null() ? std::numeric_limits<double>::quiet_NaN() : record::read_f64(v);
            },
            Presence::Required)
        .field("payload", [&](const record::Value& v) { payload = payload_registry().read(v); }, Presence::Required)
        .read();
    // Each field is Required, so read() throws before this point if one is missing, and *protocol
    // holds a value.
    return TxRequest(std::move(*protocol), std::move(source), sender, order, std::move(payload));
}

}  // namespace kelvara::sim
