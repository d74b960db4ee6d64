/*
 * Builds each message's wire form by hand. Every field starts with a key (field number and wire
 * type) as a varint, then carries either a varint value or a varint length and the bytes. Each
 * SerializeAsString or AppendTo writes its fields in ascending field number. scalar and text drop
 * zero and empty values of fields without presence, while put_varint and put_bytes write whatever
 * is set. Nested and repeated messages go out as length-delimited fields built from their own
 * serialized bytes.
 */
#include "market_data/proto/messages.hpp"

namespace kelvara::market_data::proto {

namespace {

// Only the two wire types these messages need: 0 for varints and 2 for length-delimited bytes.
enum WireType : std::uint8_t { kVarint = 0, kLen = 2 };

// Base-128, low seven bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02.
void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The field number is shifted left three and ORed with the wire type: field 1 varint gives 0x08,
// and field 4 bytes gives 0x22.
void key(std::string& out, std::uint32_t field, WireType type) { varint(out, (std::uint64_t{field} << 3) | type); }

// A field with presence: written whenever set.
void put_varint(std::string& out, std::uint32_t field, std::uint64_t v) {
    key(out, field, kVarint);
    varint(out, v);
}
void put_bytes(std::string& out, std::uint32_t field, const std::string& v) {
    key(out, field, kLen);
    varint(out, v.size());
    out += v;
}
// An int32 is written as its 64-bit sign extension.
std::uint64_t widened(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// A field without presence: left out at its default.
void scalar(std::string& out, std::uint32_t field, std::uint64_t v) {
    // A negative int32 passed through widened is nonzero, so it is always written.
    if (v != 0) put_varint(out, field, v);
}
void text(std::string& out, std::uint32_t field, const std::string& v) {
    if (!v.empty()) put_bytes(out, field, v);
}

}  // namespace

std::string chain::v1::GetBlocksByNumberRequest::SerializeAsString() const {
    std::string out;
    scalar(out, 1, start_block_);
    scalar(out, 2, end_block_);
    return out;
}

std::string chain::v1::GetBlocksByTimestampRequest::SerializeAsString() const {
    std::string out;
    scalar(out, 1, start_timestamp_);
    scalar(out, 2, end_timestamp_);
    return out;
}

std::string chain::v1::TimestampRequest::SerializeAsString() const {
    std::string out;
    scalar(out, 1, timestamp_);
    return out;
}

std::string chain::v1::BlockInfo::SerializeAsString() const {
    std::string out;
    scalar(out, 1, number_);
    scalar(out, 2, timestamp_);
    return out;
}

std::string chain::v1::BlockInfoResponse::SerializeAsString() const {
    std::string out;
    // A set but empty block is still written, as 0x0A 0x00, so it stays distinct from no block at
    // all.
    if (block_) put_bytes(out, 1, block_->SerializeAsString());
    return out;
}

std::string index::v1::GetTracesRequest::SerializeAsString() const {
    std::string out;
    text(out, 1, contract_address_);
    scalar(out, 2, start_block_);
    scalar(out, 3, end_block_);
    // Each selector is its own field 4, in insertion order, and an empty one is included.
    for (const auto& s : selectors_) put_bytes(out, 4, s);
    return out;
}

std::string index::v1::TraceRow::SerializeAsString() const {
    std::string out;
    scalar(out, 1, block_number_);
    scalar(out, 2, tx_index_);
    text(out, 3, trace_address_);
    text(out, 4, address_from_);
    if (address_to_) put_bytes(out, 5, *address_to_);
    text(out, 6, tx_hash_);
    text(out, 7, call_type_);
    if (error_) put_bytes(out, 8, *error_);
    if (value_) put_bytes(out, 9, *value_);
    text(out, 10, input_);
    text(out, 11, output_);
    return out;
}

std::string protocols::v1::GetExchangeRatesRequest::SerializeAsString() const {
    std::string out;
    text(out, 1, pool_address_);
    // A start block set to 0 still goes out, as 0x10 0x00.
    if (start_block_) put_varint(out, 2, *start_block_);
    if (end_block_) put_varint(out, 3, *end_block_);
    return out;
}

std::string protocols::v1::ExchangeRate::SerializeAsString() const {
    std::string out;
    scalar(out, 1, block_number_);
    text(out, 2, sqrt_price_x96_);
    scalar(out, 3, widened(tick_));
    return out;
}

std::string protocols::v1::GetPoolPositionsRequest::SerializeAsString() const {
    std::string out;
    text(out, 1, pool_address_);
    if (block_number_) put_varint(out, 2, *block_number_);
    return out;
}

void protocols::v1::SelectedPoolPosition::AppendTo(std::string& out) const {
    scalar(out, 1, widened(tick_lower_));
    scalar(out, 2, widened(tick_upper_));
    text(out, 3, liquidity_);
    text(out, 4, owner_);
    scalar(out, 5, initial_block_number_);
    scalar(out, 6, latest_block_number_);
    scalar(out, 7, num_events_);
    if (token_id_) put_varint(out, 10, *token_id_);
}

std::string protocols::v1::GetPoolPositionsResponse::SerializeAsString() const {
    std::string out;
    std::string one;
    for (const auto& p : positions_) {
        // One buffer is reused across positions and cleared first, so each length prefix covers
        // only that position.
        one.clear();
        p.AppendTo(one);
        put_bytes(out, 1, one);
    }
    return out;
}

}  // namespace kelvara::market_data::proto
