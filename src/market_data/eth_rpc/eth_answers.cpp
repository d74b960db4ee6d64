/*
 * Reads the node's answers strictly: the hex string of an eth_call result, the 224-byte ABI return
 * of slot0, and the quantities and hashes of a block header. Private helpers slice 32-byte words
 * and check their high bytes. decode_slot0_return checks the length first, then each word against
 * its declared width, and only then stores the values. Slot0Return::encode writes the same word
 * layout back. The JSON readers return DynError messages with a fixed prefix, while the ABI
 * decoder also returns a kind.
 */
#include "market_data/eth_rpc/eth_answers.hpp"

#include <fmt/format.h>

#include "record/json.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

// Word `w` of the data (32 bytes each).
std::span<const std::uint8_t, 32> word(std::span<const std::uint8_t> data, std::size_t w) {
    // Needs 32 × (w + 1) ≤ data.size(). decode_slot0_return checks the length is exactly 224
    // before taking words 0 to 6.
    return data.subspan(32 * w).first<32>();
}
bool zero_bytes(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes) {
        if (b != 0) return false;
    }
    return true;
}
// The word is an unsigned value of `bits` bits (a multiple of 8).
bool fits_unsigned(std::span<const std::uint8_t, 32> w, std::size_t bits) { return zero_bytes(w.first(32 - bits / 8)); }
// Reads the word's last 8 bytes big-endian, so bytes …00 01 02 give 0x0102.
std::uint64_t low_u64(std::span<const std::uint8_t, 32> w) {
    std::uint64_t v = 0;
    for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | w[i];
    return v;
}

// Accepts "0x" followed by 1 to 16 digits, so the shifts never overflow 64 bits. For example,
// "0x1a" gives 26, while "0x" and a 17-digit text are refused.
std::expected<std::uint64_t, DynError> quantity(const record::Value& v, std::string_view name) {
    auto bad = [&] {
        return DynError(fmt::format("invalid block header: \"{}\" is not a quantity (\"0x\" and 1 to 16 hexadecimal digits)", name));
    };
    if (!v.is_string()) return std::unexpected(bad());
    std::string_view s = v.as_string();
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return std::unexpected(bad());
    s.remove_prefix(2);
    // Leading zeros are refused, except for "0x0" itself; "0x01" is refused.
    if (s.size() > 1 && s[0] == '0') return std::unexpected(bad());
    std::uint64_t out = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::unexpected(bad());
        out = (out << 4) | static_cast<std::uint64_t>(d);
    }
    return out;
}

std::expected<std::array<std::uint8_t, 32>, DynError> hash32(const record::Value& v, std::string_view name) {
    auto bad = [&] {
        return DynError(fmt::format("invalid block header: \"{}\" is not \"0x\" and 64 hexadecimal digits", name));
    };
    if (!v.is_string()) return std::unexpected(bad());
    std::string_view s = v.as_string();
    // Exactly 66 characters: "0x" followed by 64 digits, two per byte, most significant byte
    // first.
    if (s.size() != 66 || s[0] != '0' || s[1] != 'x') return std::unexpected(bad());
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(s[2 + 2 * i]), lo = hex_digit(s[3 + 2 * i]);
        if (hi < 0 || lo < 0) return std::unexpected(bad());
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

std::string_view abi_decode_error_kind_text(AbiDecodeError::Kind kind) {
    switch (kind) {
        case AbiDecodeError::Kind::BufferOverrun: return "buffer overrun";
        case AbiDecodeError::Kind::ReencodeMismatch: return "re-encoding mismatch";
        case AbiDecodeError::Kind::TypeCheck: return "type check";
    }
    // Reached only for a value outside the three enumerators.
    return "type check";
}

// Each byte gives two digits, high nibble first. An empty span gives just "0x".
std::string to_hex_data(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::array<std::uint8_t, kSlot0ReturnSize> Slot0Return::encode() const {
    std::array<std::uint8_t, kSlot0ReturnSize> out{};
    auto put_u64 = [&](std::size_t w, std::uint64_t v) {
        for (std::size_t i = 0; i < 8; ++i) out[32 * w + 31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // A uint160 fills only bytes 12 to 31 of word 0. Limb 0 fills bytes 31 to 24 and limb 1 fills
    // 23 to 16. Of limb 2, only bytes 15 to 12 are kept; its bytes that would fall at 11 to 8 are
    // dropped.
    for (unsigned limb = 0; limb < 3; ++limb) {
        std::uint64_t v = sqrt_price_x96.limb(limb);
        for (std::size_t i = 0; i < 8; ++i) {
            std::size_t pos = 31 - (8 * limb + i);
            if (pos >= 12) out[pos] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    // The tick sign-extended over the whole word.
    std::uint8_t fill = tick < 0 ? 0xff : 0x00;
    for (std::size_t i = 0; i < 32; ++i) out[32 + i] = fill;
    // Only the low 24 bits of the two's-complement value go over the fill. For tick −1 the fill is
    // 0xff and t is 0xffffffff, so all 32 bytes are 0xff.
    std::uint32_t t = static_cast<std::uint32_t>(tick);
    out[32 + 29] = static_cast<std::uint8_t>(t >> 16);
    out[32 + 30] = static_cast<std::uint8_t>(t >> 8);
    out[32 + 31] = static_cast<std::uint8_t>(t);
    // put_u64 writes each value big-endian into its word's last 8 bytes. The other bytes stay zero
    // from the array's initializer.
    put_u64(2, observation_index);
    put_u64(3, observation_cardinality);
    put_u64(4, observation_cardinality_next);
    put_u64(5, fee_protocol);
    put_u64(6, unlocked ? 1 : 0);
    return out;
}

std::expected<Slot0Return, AbiDecodeError> decode_slot0_return(std::span<const std::uint8_t> data) {
    using Kind = AbiDecodeError::Kind;
    // Short data counts as an overrun and long data as a re-encoding mismatch, so the kind tells a
    // truncated answer from one with bytes left over.
    if (data.size() < kSlot0ReturnSize) {
        return std::unexpected(AbiDecodeError{
            Kind::BufferOverrun, fmt::format("ABI decoding failed: buffer overrun: {} bytes, {} needed for {}",
                                             data.size(), kSlot0ReturnSize, kSlot0ReturnType)});
    }
    if (data.size() > kSlot0ReturnSize) {
        return std::unexpected(AbiDecodeError{
            Kind::ReencodeMismatch,
            fmt::format("ABI decoding failed: re-encoding mismatch: {} bytes, the decoded values encode to {}",
                        data.size(), kSlot0ReturnSize)});
    }
    // The message quotes the node's 224 bytes in hex without "0x". The provider masks that text
    // with redact_hex before passing it on.
    auto type_check = [&] {
        return std::unexpected(AbiDecodeError{Kind::TypeCheck,
                                              fmt::format("type check failed for \"{}\" with data: {}", kSlot0ReturnType,
                                                          to_hex_data(data).substr(2))});
    };
    Slot0Return out;
    auto price = word(data, 0);
    // A uint160 must leave the word's top 12 bytes zero.
    if (!fits_unsigned(price, 160)) return type_check();
    wide_int::wide::u64 limbs[3] = {0, 0, 0};
    // The byte at position 31 − i goes into limb i / 8 at shift 8 × (i % 8). The last 8 bytes form
    // limb 0, the next 8 form limb 1, and the 4 above them form limb 2.
    for (std::size_t i = 0; i < 20; ++i) {
        std::size_t pos = 31 - i;
        limbs[i / 8] |= static_cast<wide_int::wide::u64>(price[pos]) << (8 * (i % 8));
    }
    out.sqrt_price_x96 = wide_int::U160::from_limbs(limbs);

    auto tick = word(data, 1);
    // Bit 7 of byte 29 is the sign of the 24-bit value, and bytes 0 to 28 must all repeat it. For
    // example, bytes 29 to 31 of ff ff fe give t = 0xfffffe; OR-ing with 0xff000000 gives
    // 0xfffffffe, which is −2.
    const bool negative = (tick[29] & 0x80) != 0;
    for (std::size_t i = 0; i < 29; ++i) {
        if (tick[i] != (negative ? 0xff : 0x00)) return type_check();
    }
    std::uint32_t t = (static_cast<std::uint32_t>(tick[29]) << 16) | (static_cast<std::uint32_t>(tick[30]) << 8) | tick[31];
    out.tick = negative ? static_cast<std::int32_t>(t | 0xff000000u) : static_cast<std::int32_t>(t);

    // Words 2 to 4 are the uint16 fields, so their top 30 bytes must be zero.
    for (std::size_t w = 2; w <= 4; ++w) {
        if (!fits_unsigned(word(data, w), 16)) return type_check();
    }
    if (!fits_unsigned(word(data, 5), 8)) return type_check();
    auto flag = word(data, 6);
    // The bool must be exactly 0 or 1 in the word's last byte.
    if (!fits_unsigned(flag, 8) || flag[31] > 1) return type_check();
    // These narrowing casts lose nothing, because the width checks above have all passed.
    out.observation_index = static_cast<std::uint16_t>(low_u64(word(data, 2)));
    out.observation_cardinality = static_cast<std::uint16_t>(low_u64(word(data, 3)));
    out.observation_cardinality_next = static_cast<std::uint16_t>(low_u64(word(data, 4)));
    out.fee_protocol = static_cast<std::uint8_t>(low_u64(word(data, 5)));
    out.unlocked = flag[31] == 1;
    return out;
}

// The result must be a JSON string. "0x" alone is accepted and gives no bytes. The even-length
// test covers the whole string because "0x" itself has two characters.
std::expected<std::vector<std::uint8_t>, DynError> parse_call_data_result(std::string_view raw_json) {
    auto bad = [] { return DynError("invalid call result: not \"0x\" and an even number of hexadecimal digits"); };
    auto tree = record::parse_json(raw_json);
    if (!tree) return std::unexpected(DynError("invalid call result: " + tree.error().message()));
    if (!tree->is_string()) return std::unexpected(bad());
    std::string_view s = tree->as_string();
    if (s.size() < 2 || s[0] != '0' || s[1] != 'x' || s.size() % 2 != 0) return std::unexpected(bad());
    std::vector<std::uint8_t> out;
    out.reserve((s.size() - 2) / 2);
    for (std::size_t i = 2; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(bad());
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// A JSON null is a valid answer meaning no such block, kept separate from an error.
std::expected<std::optional<BlockHeader>, DynError> parse_block_header(std::string_view raw_json) {
    auto tree = record::parse_json(raw_json);
    if (!tree) return std::unexpected(DynError("invalid block header: " + tree.error().message()));
    if (tree->is_null()) return std::optional<BlockHeader>{};
    if (!tree->is_map()) return std::unexpected(DynError("invalid block header: not an object or null"));
    BlockHeader out;
    bool number = false, hash = false, parent = false, timestamp = false;
    // Members may come in any order. Each of the four read members may appear only once, and other
    // members are skipped unchecked.
    for (const auto& entry : tree->entries()) {
        const std::string& name = entry.key.as_string();
        auto twice = [&](bool seen) -> std::expected<void, DynError> {
            if (seen) return std::unexpected(DynError(fmt::format("invalid block header: \"{}\" is given twice", name)));
            return {};
        };
        if (name == "number") {
            if (auto t = twice(number); !t) return std::unexpected(t.error());
            auto v = quantity(entry.value, name);
            if (!v) return std::unexpected(v.error());
            out.number = *v;
            number = true;
        } else if (name == "timestamp") {
            if (auto t = twice(timestamp); !t) return std::unexpected(t.error());
            auto v = quantity(entry.value, name);
            if (!v) return std::unexpected(v.error());
            out.timestamp = *v;
            timestamp = true;
        } else if (name == "hash") {
            if (auto t = twice(hash); !t) return std::unexpected(t.error());
            auto v = hash32(entry.value, name);
            if (!v) return std::unexpected(v.error());
            out.hash = *v;
            hash = true;
        } else if (name == "parentHash") {
            if (auto t = twice(parent); !t) return std::unexpected(t.error());
            auto v = hash32(entry.value, name);
            if (!v) return std::unexpected(v.error());
            out.parent_hash = *v;
            parent = true;
        }
    }
    // Missing members are reported after the scan, in the order number, hash, parentHash,
    // timestamp. The first one absent in that order is the one named.
    for (auto [seen, name] : {std::pair{number, "number"}, std::pair{hash, "hash"}, std::pair{parent, "parentHash"},
                              std::pair{timestamp, "timestamp"}}) {
        if (!seen) return std::unexpected(DynError(fmt::format("invalid block header: no member \"{}\"", name)));
    }
    return std::optional<BlockHeader>(out);
}

}  // namespace kelvara::market_data::eth_rpc
