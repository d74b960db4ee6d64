// EthAddr: the 20-byte Ethereum address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/det_hash.hpp"
#include "support/keccak.hpp"

namespace kelvara::types {

class EthAddr {
public:
    using Bytes = std::array<std::uint8_t, 20>;

    constexpr EthAddr() = default;
    constexpr explicit EthAddr(const Bytes& bytes) : bytes_(bytes) {}

    // Hexadecimal text: an optional "0x" and exactly 40 digits of either case.
    static std::optional<EthAddr> from_hex(std::string_view text);

    const Bytes& bytes() const { return bytes_; }

    // EIP-55 checksummed text: "0x" and 40 mixed-case digits.
    std::string checksummed() const;
    // Alternate text: the first 6 characters of the checksummed form, "…", the last 4.
    std::string abbreviated() const;
    // "0x" and 40 lower-case digits (the JSON form).
    std::string lower_hex() const;
    // "EthAddr(0x<40 lower-case digits>)".
    std::string debug() const { return "EthAddr(" + lower_hex() + ")"; }

    friend bool operator==(const EthAddr&, const EthAddr&) = default;
    friend auto operator<=>(const EthAddr&, const EthAddr&) = default;
    void det_hash(DetHasher& h) const { h.write(bytes_.data(), bytes_.size()); }

private:
    Bytes bytes_{};
};

// A plain revertible value: its change record is the previous value.
void kelvara_revertible_plain(const EthAddr*);

}  // namespace kelvara::types
