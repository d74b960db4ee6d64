// Keccak-256: the hash of Ethereum (the original padding, not SHA3-256's).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvara {

std::array<std::uint8_t, 32> keccak256(std::string_view data);

}  // namespace kelvara
