// EthAddress (checked address text), IdentifierOrAddr, Asset and BlockNumber.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "simulator_types/eth.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::types {

using types::EthAddr;

// The rejected text, whole.
class EthAddrParseError {
public:
    explicit EthAddrParseError(SharedText text) : text_(std::move(text)) {}
    const SharedText& text() const { return text_; }
    // "The address {} should be a valid crypto address (^0x[0-9a-fA-F]{40}$)".
    std::string message() const;

private:
    SharedText text_;
};

// Address text matching "^0x[0-9a-fA-F]{40}$", kept exactly as given.
class EthAddress {
public:
    void validate(const Path& parent, ValidationReport& report) const;
    static void validate_text(std::string_view text, const Path& parent, ValidationReport& report);

    // The decoded 20 bytes.
    EthAddr to_eth_addr() const;

    std::string_view view() const { return text_.view(); }
    std::string str() const { return text_.str(); }

    // Equal when the decoded bytes are equal: the case of the digits does not matter.
    friend bool operator==(const EthAddress& a, const EthAddress& b) { return a.to_eth_addr() == b.to_eth_addr(); }
    friend std::ostream& operator<<(std::ostream& os, const EthAddress& a) { return os << a.view(); }
    void det_hash(DetHasher& h) const { to_eth_addr().det_hash(h); }

private:
    friend std::expected<EthAddress, EthAddrParseError> is_address_text(std::string_view text);
    explicit EthAddress(SharedText text) : text_(std::move(text)) {}
    SharedText text_;
};

// Checks the text directly (42 bytes, "0x", 40 hexadecimal digits).
std::expected<EthAddress, EthAddrParseError> is_address_text(std::string_view text);

class IdentifierOrAddrError {
public:
    enum class Kind { InvalidAddress, InvalidIdentifier };
    explicit IdentifierOrAddrError(EthAddrParseError e)
        : kind_(Kind::InvalidAddress), message_(e.message()), bare_(message_) {}
    // The identifier's refusal: its message shows the refused text (an address's names it already).
    explicit IdentifierOrAddrError(const ValidationReport& r)
        : kind_(Kind::InvalidIdentifier), message_(r.text()), bare_(r.text_without_found()) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The message without the refused text: only for a message whose own context names that text
    // already ("Invalid protocol id '9x': ...").
    const std::string& message_without_found() const { return bare_; }

private:
    Kind kind_;
    std::string message_;
    std::string bare_;
};

// A protocol named by address (text starting with "0x") or by identifier. Immutable; the finished
// hash of its feed is computed once, when it is made, for the hash maps keyed by protocol.
class IdentifierOrAddr {
public:
    explicit IdentifierOrAddr(EthAddress a) : value_(std::move(a)), hash_(feed_hash()) {}
    explicit IdentifierOrAddr(Identifier i) : value_(std::move(i)), hash_(feed_hash()) {}

    static std::expected<IdentifierOrAddr, IdentifierOrAddrError> from_str(std::string_view text);

    bool is_address() const { return value_.index() == 0; }
    const EthAddress* address() const { return std::get_if<EthAddress>(&value_); }
    const Identifier* identifier() const { return std::get_if<Identifier>(&value_); }

    // The text of the variant held (an address in the case it was given).
    std::string_view view() const;
    std::string str() const { return std::string(view()); }
    // Identifier(Identifier(SharedText("pool"))) or Address(EthAddress(SharedText("0x…"))).
    std::string debug() const;

    // The variant's rule with the parent path extended by index 0.
    void validate(const Path& parent, ValidationReport& report) const;

    friend bool operator==(const IdentifierOrAddr& a, const IdentifierOrAddr& b) {
        return a.hash_ == b.hash_ && a.value_ == b.value_;
    }
    friend std::ostream& operator<<(std::ostream& os, const IdentifierOrAddr& v) { return os << v.view(); }
    // Discriminant (Address 0, Identifier 1), then the identifier's bytes or the 20 address bytes.
    void det_hash(DetHasher& h) const;
    // DetHash of the value: the finished hash of det_hash's feed alone.
    std::size_t hash() const { return hash_; }

private:
    std::size_t feed_hash() const {
        DetHasher h;
        det_hash(h);
        return static_cast<std::size_t>(h.finish());
    }

    std::variant<EthAddress, Identifier> value_;
    std::size_t hash_;
};

struct Asset {
    EthAddr address;
    friend bool operator==(const Asset&, const Asset&) = default;
    // "Asset { address: 0x<40 lower-case digits> }": part of cache keys, must not change.
    std::string debug() const;
};

struct BlockNumber {
    std::uint64_t value = 0;
    friend bool operator==(const BlockNumber&, const BlockNumber&) = default;
    friend auto operator<=>(const BlockNumber&, const BlockNumber&) = default;
    void det_hash(DetHasher& h) const { h.write_u64(value); }
};

}  // namespace kelvara::types

namespace kelvara {

template <>
struct DetHash<types::IdentifierOrAddr> {
    std::size_t operator()(const types::IdentifierOrAddr& value) const noexcept { return value.hash(); }
};

}  // namespace kelvara
