// The market-data service's messages (proto/: chain.v1, index.v1, protocols.v1), in the module's own
// classes: the fields of each message with the accessors of protobuf's generated classes (`x()`,
// `set_x`, `has_x` for a field with presence, `mutable_x`, `add_x`, `x_size`, `Clear`) and its
// canonical wire form (`SerializeAsString`: fields in number order; a field without presence left
// out at its default value, one with presence written whenever set; an int32 as a 10-byte varint
// when negative), byte for byte what protobuf writes. Replies are read by market_data/replies.
//
// The module links no protobuf runtime: a process may hold another extension's protobuf of another
// version, whose process-wide (GNU unique) symbols a shared protobuf would bind to. The classes
// protobuf's compiler makes of proto/ serve the benchmark's server and the fuzz target of the
// replies, which checks these against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::market_data::proto {

namespace chain::v1 {

// Both block numbers lack presence, so a request left at zero serializes to an empty string.
class GetBlocksByNumberRequest {
public:
    std::uint32_t start_block() const { return start_block_; }
    void set_start_block(std::uint32_t v) { start_block_ = v; }
    std::uint32_t end_block() const { return end_block_; }
    void set_end_block(std::uint32_t v) { end_block_ = v; }
    // Writes the start block, then the end block, the order of their field numbers.
    std::string SerializeAsString() const;

private:
    std::uint32_t start_block_ = 0;
    std::uint32_t end_block_ = 0;
};

// Same shape as the block-number request, but over timestamps; a zero bound is left off the wire.
class GetBlocksByTimestampRequest {
public:
    std::uint32_t start_timestamp() const { return start_timestamp_; }
    void set_start_timestamp(std::uint32_t v) { start_timestamp_ = v; }
    std::uint32_t end_timestamp() const { return end_timestamp_; }
    void set_end_timestamp(std::uint32_t v) { end_timestamp_ = v; }
    std::string SerializeAsString() const;

private:
    std::uint32_t start_timestamp_ = 0;
    std::uint32_t end_timestamp_ = 0;
};

// A single timestamp without presence; at 0 the request serializes to nothing.
class TimestampRequest {
public:
    std::uint32_t timestamp() const { return timestamp_; }
    void set_timestamp(std::uint32_t v) { timestamp_ = v; }
    std::string SerializeAsString() const;

private:
    std::uint32_t timestamp_ = 0;
};

class BlockInfo {
public:
    std::uint32_t number() const { return number_; }
    void set_number(std::uint32_t v) { number_ = v; }
    std::uint32_t timestamp() const { return timestamp_; }
    void set_timestamp(std::uint32_t v) { timestamp_ = v; }
    // Resets by assigning a default-constructed block, so both fields return to 0.
    void Clear() { *this = BlockInfo(); }
    std::string SerializeAsString() const;

private:
    std::uint32_t number_ = 0;
    std::uint32_t timestamp_ = 0;
};

class BlockInfoResponse {
public:
    // True after mutable_block even if nothing was set in it; such a block is still serialized,
    // unlike a missing one.
    bool has_block() const { return block_.has_value(); }
    // The block, or an empty one when there is none.
    const BlockInfo& block() const { return block_ ? *block_ : kEmpty; }
    // The block, made empty first when there is none (a second one read merges into it).
    BlockInfo* mutable_block() { return block_ ? &*block_ : &block_.emplace(); }
    // Drops the block entirely, so has_block turns false and block() falls back to kEmpty.
    void Clear() { block_.reset(); }
    std::string SerializeAsString() const;

private:
    // A shared default that block() can return by reference when no block is held; being const, it
    // is never changed.
    static inline const BlockInfo kEmpty{};
    std::optional<BlockInfo> block_;
};

}  // namespace chain::v1

namespace index::v1 {

// Selectors are repeated: add_selectors appends, and the order they are added in is the order they
// are written.
class GetTracesRequest {
public:
    const std::string& contract_address() const { return contract_address_; }
    // Setters take their string by value and move it in, so a caller passing an rvalue avoids a
    // copy.
    void set_contract_address(std::string v) { contract_address_ = std::move(v); }
    std::uint32_t start_block() const { return start_block_; }
    void set_start_block(std::uint32_t v) { start_block_ = v; }
    std::uint32_t end_block() const { return end_block_; }
    void set_end_block(std::uint32_t v) { end_block_ = v; }
    const std::vector<std::string>& selectors() const { return selectors_; }
    void add_selectors(std::string v) { selectors_.push_back(std::move(v)); }
    std::string SerializeAsString() const;  // field 5 (reserved_5) is never set

private:
    std::string contract_address_;
    std::uint32_t start_block_ = 0;
    std::uint32_t end_block_ = 0;
    std::vector<std::string> selectors_;
};

// Three fields have presence (address_to, error, value): set to an empty string they are still
// written as zero-length fields, while the plain string fields vanish when empty.
class TraceRow {
public:
    std::uint32_t block_number() const { return block_number_; }
    void set_block_number(std::uint32_t v) { block_number_ = v; }
    std::uint32_t tx_index() const { return tx_index_; }
    void set_tx_index(std::uint32_t v) { tx_index_ = v; }
    const std::string& trace_address() const { return trace_address_; }
    void set_trace_address(std::string v) { trace_address_ = std::move(v); }
    const std::string& address_from() const { return address_from_; }
    void set_address_from(std::string v) { address_from_ = std::move(v); }
    bool has_address_to() const { return address_to_.has_value(); }
    // Returns the shared kEmpty when unset, so has_address_to is the only way to tell unset from
    // empty.
    const std::string& address_to() const { return address_to_ ? *address_to_ : kEmpty; }
    void set_address_to(std::string v) { address_to_ = std::move(v); }
    const std::string& tx_hash() const { return tx_hash_; }
    void set_tx_hash(std::string v) { tx_hash_ = std::move(v); }
    const std::string& call_type() const { return call_type_; }
    void set_call_type(std::string v) { call_type_ = std::move(v); }
    bool has_error() const { return error_.has_value(); }
    const std::string& error() const { return error_ ? *error_ : kEmpty; }
    void set_error(std::string v) { error_ = std::move(v); }
    bool has_value() const { return value_.has_value(); }
    const std::string& value() const { return value_ ? *value_ : kEmpty; }
    void set_value(std::string v) { value_ = std::move(v); }
    const std::string& input() const { return input_; }
    void set_input(std::string v) { input_ = std::move(v); }
    const std::string& output() const { return output_; }
    void set_output(std::string v) { output_ = std::move(v); }
    // Clearing reassigns a default row, which also resets the three optionals to unset.
    void Clear() { *this = TraceRow(); }
    std::string SerializeAsString() const;

private:
    // One empty string shared by the address_to, error and value getters.
    static inline const std::string kEmpty;
    std::uint32_t block_number_ = 0;
    std::uint32_t tx_index_ = 0;
    std::string trace_address_;
    std::string address_from_;
    std::optional<std::string> address_to_;
    std::string tx_hash_;
    std::string call_type_;
    std::optional<std::string> error_;
    std::optional<std::string> value_;
    std::string input_;
    std::string output_;
};

}  // namespace index::v1

namespace protocols::v1 {

// Both block bounds have presence: a bound set to 0 is written, and an unset one is not.
class GetExchangeRatesRequest {
public:
    const std::string& pool_address() const { return pool_address_; }
    void set_pool_address(std::string v) { pool_address_ = std::move(v); }
    bool has_start_block() const { return start_block_.has_value(); }
    // Yields 0 when unset, the same as an explicit 0; check has_start_block to tell the two apart.
    std::uint32_t start_block() const { return start_block_.value_or(0); }
    void set_start_block(std::uint32_t v) { start_block_ = v; }
    bool has_end_block() const { return end_block_.has_value(); }
    std::uint32_t end_block() const { return end_block_.value_or(0); }
    void set_end_block(std::uint32_t v) { end_block_ = v; }
    std::string SerializeAsString() const;

private:
    std::string pool_address_;
    std::optional<std::uint32_t> start_block_;
    std::optional<std::uint32_t> end_block_;
};

// tick is the only signed field here; sqrt_price_x96 is carried as a string and left out when
// empty.
class ExchangeRate {
public:
    std::uint32_t block_number() const { return block_number_; }
    void set_block_number(std::uint32_t v) { block_number_ = v; }
    const std::string& sqrt_price_x96() const { return sqrt_price_x96_; }
    void set_sqrt_price_x96(std::string v) { sqrt_price_x96_ = std::move(v); }
    std::int32_t tick() const { return tick_; }
    void set_tick(std::int32_t v) { tick_ = v; }
    void Clear() { *this = ExchangeRate(); }
    std::string SerializeAsString() const;

private:
    std::uint32_t block_number_ = 0;
    std::string sqrt_price_x96_;
    // A negative tick is sign-extended to 64 bits before writing: -1 goes out as nine 0xFF bytes,
    // then 0x01.
    std::int32_t tick_ = 0;
};

// The block number has presence, so asking for block 0 differs on the wire from leaving it unset.
class GetPoolPositionsRequest {
public:
    const std::string& pool_address() const { return pool_address_; }
    void set_pool_address(std::string v) { pool_address_ = std::move(v); }
    bool has_block_number() const { return block_number_.has_value(); }
    std::uint32_t block_number() const { return block_number_.value_or(0); }
    void set_block_number(std::uint32_t v) { block_number_ = v; }
    std::string SerializeAsString() const;

private:
    std::string pool_address_;
    std::optional<std::uint32_t> block_number_;
};

// Has AppendTo rather than SerializeAsString, because the response writes each position into one
// reused buffer through it.
class SelectedPoolPosition {
public:
    // Both tick bounds are signed and widened like ExchangeRate's tick, so a negative one takes
    // ten bytes.
    std::int32_t tick_lower() const { return tick_lower_; }
    void set_tick_lower(std::int32_t v) { tick_lower_ = v; }
    std::int32_t tick_upper() const { return tick_upper_; }
    void set_tick_upper(std::int32_t v) { tick_upper_ = v; }
    const std::string& liquidity() const { return liquidity_; }
    void set_liquidity(std::string v) { liquidity_ = std::move(v); }
    const std::string& owner() const { return owner_; }
    void set_owner(std::string v) { owner_ = std::move(v); }
    std::uint32_t initial_block_number() const { return initial_block_number_; }
    void set_initial_block_number(std::uint32_t v) { initial_block_number_ = v; }
    std::uint32_t latest_block_number() const { return latest_block_number_; }
    void set_latest_block_number(std::uint32_t v) { latest_block_number_ = v; }
    std::uint32_t num_events() const { return num_events_; }
    void set_num_events(std::uint32_t v) { num_events_ = v; }
    // token_id is field 10 and has presence; whenever it is set, 0 included, it is written as a
    // full 64-bit varint.
    bool has_token_id() const { return token_id_.has_value(); }
    std::uint64_t token_id() const { return token_id_.value_or(0); }
    void set_token_id(std::uint64_t v) { token_id_ = v; }
    void AppendTo(std::string& out) const;  // the wire form, appended

private:
    std::int32_t tick_lower_ = 0;
    std::int32_t tick_upper_ = 0;
    std::string liquidity_;
    std::string owner_;
    std::uint32_t initial_block_number_ = 0;
    std::uint32_t latest_block_number_ = 0;
    std::uint32_t num_events_ = 0;
    std::optional<std::uint64_t> token_id_;
};

class GetPoolPositionsResponse {
public:
    const std::vector<SelectedPoolPosition>& positions() const { return positions_; }
    // Narrows the vector's size to int, matching the count type protobuf's generated accessors
    // return.
    int positions_size() const { return static_cast<int>(positions_.size()); }
    // Returns a pointer into the vector; a later add_positions may reallocate and leave earlier
    // pointers dangling.
    SelectedPoolPosition* add_positions() { return &positions_.emplace_back(); }
    // Removes every position; an empty response serializes to an empty string.
    void Clear() { positions_.clear(); }
    std::string SerializeAsString() const;

private:
    // Serialized as one field-1 entry per position, in vector order; a position left at all
    // defaults is still written, as a zero-length entry.
    std::vector<SelectedPoolPosition> positions_;
};

}  // namespace protocols::v1

}  // namespace kelvara::market_data::proto
