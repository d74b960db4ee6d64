// The two reference tables carried inside the module: known ERC-20 tokens (known_tokens.csv) and
// known Uniswap V3 pools (uniswap_v3_pools.csv), their CSV reader and the matching of pools against
// a token pair.
//
// Each embedded table is parsed once per process, on first use, and only read afterwards. A table
// that does not read (a malformed row) is kept as its error: every later use returns the same error
// without parsing again. The parse-a-given-text entries (`parse_known_tokens`, `parse_known_pools`)
// read any text in the same format; their tables refer into that text, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "instant/instant.hpp"
#include "simulator_types/eth.hpp"

namespace kelvara::market_data::rows {

using types::EthAddr;

// ---------------------------------------------------------------------------------------------
// The CSV pieces both tables share.

// The fields of one line, as views into it: commas outside double quotes end a field (a double quote
// toggles "inside quotes"); then a field of at least two characters that starts and ends with a
// double quote loses those two. No trimming, no decoding of doubled quotes; an empty line is one
// empty field. The second form reuses `fields`.
std::vector<std::string_view> split_csv_line(std::string_view line);
void split_csv_line(std::string_view line, std::vector<std::string_view>& fields);

// The error of reading an address text.
class AddressTextError {
public:
    enum class Kind : std::uint8_t { OddLength, InvalidLength, InvalidPrefix, InvalidHexCharacter };

    static AddressTextError odd_length() { return AddressTextError(Kind::OddLength); }
    static AddressTextError invalid_length() { return AddressTextError(Kind::InvalidLength); }
    static AddressTextError invalid_prefix() { return AddressTextError(Kind::InvalidPrefix); }
    // `character`: the offending character (one UTF-8 sequence); `index`: its position after "0x".
    static AddressTextError invalid_hex_character(std::string character, std::size_t index) {
        AddressTextError e(Kind::InvalidHexCharacter);
        e.character_ = std::move(character);
        e.index_ = index;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // "input string has an invalid number of bytes", "input string has an invalid prefix",
    // "Invalid byte {c} at position {i}".
    std::string message() const;
    friend bool operator==(const AddressTextError&, const AddressTextError&) = default;

private:
    explicit AddressTextError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string character_;
    std::size_t index_ = 0;
};

// "0x" (lower-case x) and exactly 40 hexadecimal digits of either case; no checksum test.
std::expected<EthAddr, AddressTextError> parse_address_text(std::string_view text);

// The error of a table that does not read: "known_tokens.csv:{line}: …" or
// "uniswap_v3_pools.csv:{line}: …".
class KnownTableError {
public:
    explicit KnownTableError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    friend bool operator==(const KnownTableError&, const KnownTableError&) = default;

private:
    std::string message_;
};

struct EthAddrHash {
    std::size_t operator()(const EthAddr& a) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Known tokens.

// One row of the tokens table; the texts refer into the table's text.
struct KnownTokenEntry {
    std::string_view symbol;
    std::string_view name;
    EthAddr address;
    std::uint8_t decimals = 0;
    bool verified = false;
};

// The tokens table: every row, the kept entry of each symbol (the first row of a symbol; a verified
// row repeating a verified symbol does not read) and an index of all rows by address (the first
// row of an address), so that a row whose symbol an earlier row took is still found by address.
class KnownTokens {
public:
    // One hash probe on the symbol's exact bytes (letter case matters).
    const KnownTokenEntry* by_symbol(std::string_view symbol) const;
    // One hash probe on the 20 bytes.
    const KnownTokenEntry* by_address(const EthAddr& address) const;

    // The kept entries (one per symbol), in the order of their rows.
    std::size_t size() const noexcept { return kept_.size(); }
    const KnownTokenEntry& kept(std::size_t i) const { return rows_[kept_[i]]; }
    // Every row of the table, in order.
    std::span<const KnownTokenEntry> rows() const noexcept { return rows_; }

private:
    friend std::expected<KnownTokens, KnownTableError> parse_known_tokens(std::string_view text);

    std::vector<KnownTokenEntry> rows_;
    std::vector<std::uint32_t> kept_;
    std::unordered_map<std::string_view, std::uint32_t> symbol_index_;
    std::unordered_map<EthAddr, std::uint32_t, EthAddrHash> address_index_;
};

// Reads a whole tokens text: the header line "symbol,address,name,decimals,verified" (skipped
// unread), then rows of at least five fields. The first malformed row ends the reading with its
// message, e.g. "known_tokens.csv:7: invalid decimals '256': number too large to fit in target type".
std::expected<KnownTokens, KnownTableError> parse_known_tokens(std::string_view text);

// The embedded table, read on first use (once per process; a failure is kept and returned again).
const std::expected<KnownTokens, KnownTableError>& known_tokens();

// ---------------------------------------------------------------------------------------------
// Known pools.

// One row of the pools table; the symbols refer into the table's text.
struct KnownPoolEntry {
    EthAddr pool;
    EthAddr token0;
    std::optional<std::string_view> token0_symbol;
    std::uint8_t token0_decimals = 0;
    EthAddr token1;
    std::optional<std::string_view> token1_symbol;
    std::uint8_t token1_decimals = 0;
    std::uint32_t fee = 0;
    std::int64_t tick_spacing = 0;
    double tvl_usd = 0.0;
    std::uint64_t block_number = 0;
    instant::Instant date;  // the pool's creation, UTC
};

class KnownPools {
public:
    // One hash probe on the pool address.
    const KnownPoolEntry* find(const EthAddr& pool) const;
    // Every pool once, in the order of their first rows (a later row of the same pool replaces it).
    std::span<const KnownPoolEntry> entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    friend std::expected<KnownPools, KnownTableError> parse_known_pools(std::string_view text);

    std::vector<KnownPoolEntry> entries_;
    std::unordered_map<EthAddr, std::uint32_t, EthAddrHash> index_;
};

// Reads a whole pools text: the header line of 18 columns (skipped unread), then rows of at least
// 18 fields, e.g. "uniswap_v3_pools.csv:3: invalid fee '-100': invalid digit found in string".
std::expected<KnownPools, KnownTableError> parse_known_pools(std::string_view text);

// The embedded table, read on first use (once per process; a failure is kept and returned again).
const std::expected<KnownPools, KnownTableError>& known_pools();

// A token named by its address or by its symbol.
class TokenDescriptor {
public:
    static TokenDescriptor address(const EthAddr& a) { return TokenDescriptor(a); }
    static TokenDescriptor symbol(std::string s) { return TokenDescriptor(std::move(s)); }

    bool is_address() const noexcept { return std::holds_alternative<EthAddr>(value_); }
    const EthAddr& address() const { return std::get<EthAddr>(value_); }
    std::string_view symbol() const { return std::get<std::string>(value_); }

private:
    explicit TokenDescriptor(EthAddr a) : value_(a) {}
    explicit TokenDescriptor(std::string s) : value_(std::move(s)) {}
    std::variant<EthAddr, std::string> value_;
};

// Whether one side of a pool (its address and optional symbol) is the described token: an address
// is compared with the side's address; a symbol that the tokens table knows (exact bytes) stands for
// that token's address; an unknown symbol is compared with the side's symbol ignoring ASCII case.
bool token_matches_descriptor(const KnownTokens& tokens, const EthAddr& side_address,
                              std::optional<std::string_view> side_symbol, const TokenDescriptor& descriptor);

// Whether the pool trades `a` (and `b`, when given, on its other side; either order).
bool pool_matches_token_pair(const KnownTokens& tokens, const KnownPoolEntry& pool, const TokenDescriptor& a,
                             const TokenDescriptor* b);

}  // namespace kelvara::market_data::rows
