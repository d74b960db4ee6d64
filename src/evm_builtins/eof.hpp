// Header decoder of EOF containers (magic EF 00, version 1, types, code, optional container and
// data sections, terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvara::evm_builtins {

enum class EofError : std::uint8_t {
    kNone,
    kMissingInput,
    kInvalidMagic,
    kInvalidVersion,
    kInvalidTypesKind,
    kInvalidCodeKind,
    kZeroCodeSections,
    kZeroSize,
    kInvalidDataKind,
    kInvalidTerminator,
};

std::string_view eof_error_name(EofError e) noexcept;

struct EofHeader {
    std::uint16_t types_size = 0;
    std::vector<std::uint16_t> code_sizes;
    std::vector<std::uint16_t> container_sizes;
    std::uint16_t data_size = 0;

    std::size_t header_size() const noexcept {
        return 13 + 2 * code_sizes.size() + (container_sizes.empty() ? 0 : 3 + 2 * container_sizes.size());
    }
    // Offset of the two-byte data size field.
    std::size_t data_size_offset() const noexcept {
        return 10 + 2 * code_sizes.size() + (container_sizes.empty() ? 0 : 3 + 2 * container_sizes.size());
    }
    std::size_t code_total() const noexcept {
        std::size_t s = 0;
        for (auto v : code_sizes) s += v;
        return s;
    }
    std::size_t container_total() const noexcept {
        std::size_t s = 0;
        for (auto v : container_sizes) s += v;
        return s;
    }
    // Offset of container section i within the container.
    std::size_t container_offset(std::size_t i) const noexcept {
        std::size_t off = header_size() + types_size + code_total();
        for (std::size_t k = 0; k < i; ++k) off += container_sizes[k];
        return off;
    }
    // True when a container of `length` bytes holds the whole declared data section.
    bool data_filled(std::size_t length) const noexcept {
        return length >= header_size() + types_size + code_total() + container_total() + data_size;
    }
};

// Decodes the header of the container's bytes; on success fills `out`. The sections themselves
// are not read, but the container must hold everything before the data section.
EofError decode_eof_header(const std::uint8_t* data, std::size_t size, EofHeader& out);

}  // namespace kelvara::evm_builtins
