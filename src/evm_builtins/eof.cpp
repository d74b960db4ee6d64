/*
 * Parses an EOF container header byte by byte: magic EF 00, version 01, types kind 01 with a
 * two-byte size, code kind 02 with a counted size list, an optional container kind 03 list, data
 * kind 04 with its size, and a zero terminator. Decoding stops at the first mismatch and returns
 * that error, leaving fields of `out` written before it in place.
 */
#include "evm_builtins/eof.hpp"

namespace kelvara::evm_builtins {

std::string_view eof_error_name(EofError e) noexcept {
    switch (e) {
        case EofError::kNone: return "None";
        case EofError::kMissingInput: return "MissingInput";
        case EofError::kInvalidMagic: return "InvalidMagic";
        case EofError::kInvalidVersion: return "InvalidVersion";
        case EofError::kInvalidTypesKind: return "InvalidTypesKind";
        case EofError::kInvalidCodeKind: return "InvalidCodeKind";
        case EofError::kZeroCodeSections: return "ZeroCodeSections";
        case EofError::kZeroSize: return "ZeroSize";
        case EofError::kInvalidDataKind: return "InvalidDataKind";
        case EofError::kInvalidTerminator: return "InvalidTerminator";
    }
    // Reached only for a value outside the named enumerators.
    return "Unknown";
}

EofError decode_eof_header(const std::uint8_t* data, std::size_t size, EofHeader& out) {
    std::size_t pos = 0;
    auto byte = [&](std::uint8_t& b) {
        if (pos >= size) return false;
        b = data[pos++];
        return true;
    };
    // Big-endian: the bytes 01 02 give 0x0102, which is 258.
    auto u16 = [&](std::uint16_t& v) {
        if (pos + 2 > size) return false;
        v = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        return true;
    };
    // Serves both the code and container lists, so a zero count answers kZeroCodeSections for
    // either list, and any zero entry answers kZeroSize.
    auto sizes = [&](std::vector<std::uint16_t>& list) -> EofError {
        std::uint16_t n = 0;
        if (!u16(n)) return EofError::kMissingInput;
        if (n == 0) return EofError::kZeroCodeSections;
        list.resize(n);
        for (auto& s : list) {
            if (!u16(s)) return EofError::kMissingInput;
            if (s == 0) return EofError::kZeroSize;
        }
        return EofError::kNone;
    };
    std::uint8_t b = 0;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0xEF) return EofError::kInvalidMagic;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0x00) return EofError::kInvalidMagic;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0x01) return EofError::kInvalidVersion;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0x01) return EofError::kInvalidTypesKind;
    if (!u16(out.types_size)) return EofError::kMissingInput;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0x02) return EofError::kInvalidCodeKind;
    if (EofError e = sizes(out.code_sizes); e != EofError::kNone) return e;
    if (!byte(b)) return EofError::kMissingInput;
    // Cleared before the optional kind so a reused `out` without a container section counts none
    // in header_size().
    out.container_sizes.clear();
    if (b == 0x03) {
        if (EofError e = sizes(out.container_sizes); e != EofError::kNone) return e;
        if (!byte(b)) return EofError::kMissingInput;
    }
    if (b != 0x04) return EofError::kInvalidDataKind;
    if (!u16(out.data_size)) return EofError::kMissingInput;
    if (!byte(b)) return EofError::kMissingInput;
    if (b != 0x00) return EofError::kInvalidTerminator;
    // The data section itself need not be present. Example: types 4, one code section of 1 byte,
    // no containers gives a header of 13+2 = 15 bytes, so at least 20 bytes are required.
    if (size < out.header_size() + out.types_size + out.code_total() + out.container_total()) {
        return EofError::kMissingInput;
    }
    return EofError::kNone;
}

}  // namespace kelvara::evm_builtins
