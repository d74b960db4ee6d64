#include "simulator_types/eth.hpp"

#include <algorithm>
#include <array>

#include "support/keccak.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::types {

namespace {
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

std::optional<EthAddr> EthAddr::from_hex(std::string_view text) {
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.size() != 40) return std::nullopt;
    Bytes bytes{};
    for (std::size_t i = 0; i < 20; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return EthAddr(bytes);
}

std::string EthAddr::lower_hex() const {
    std::string out = "0x";
    for (auto b : bytes_) {
        out += kLowerDigits[b >> 4];
        out += kLowerDigits[b & 15];
    }
    return out;
}

namespace {

// EIP-55: a letter digit is upper case where the Keccak-256 hash of the lower-case text has a
// nibble of 8 or more.
std::string checksum_text(const EthAddr& address) {
    std::string lower = address.lower_hex().substr(2);
    auto hash = keccak256(lower);
    std::string out = "0x";
    for (std::size_t i = 0; i < 40; ++i) {
        int nibble = (i % 2 == 0) ? (hash[i / 2] >> 4) : (hash[i / 2] & 15);
        char c = lower[i];
        out += (nibble >= 8 && c >= 'a') ? kUpperDigits[hex_digit(c)] : c;
    }
    return out;
}

}  // namespace

std::string EthAddr::checksummed() const {
    // The same few addresses (a run's actors) are written again and again, in every error and log
    // text that names them, and the checksum costs a Keccak-256 hash: the texts of the last ones
    // are kept per thread, in slots chosen by the address's last bytes (addresses are hashes).
    struct Kept {
        Bytes bytes{};
        std::array<char, 42> text{};  // empty while text[0] is 0
    };
    thread_local std::array<Kept, 16> kept{};
    Kept& slot = kept[(static_cast<std::size_t>(bytes_[19]) ^ (static_cast<std::size_t>(bytes_[18]) << 3)) % kept.size()];
    if (slot.text[0] != 0 && slot.bytes == bytes_) return std::string(slot.text.data(), slot.text.size());
    std::string out = checksum_text(*this);
    slot.bytes = bytes_;
    std::copy(out.begin(), out.end(), slot.text.begin());
    return out;
}

std::string EthAddr::abbreviated() const {
    std::string full = checksummed();
    return full.substr(0, 6) + "\u2026" + full.substr(full.size() - 4);
}

}  // namespace kelvara::types
