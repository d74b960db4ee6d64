/*
 * Hashes the bytes of a string view in one pass with Crypto++'s Keccak_256 and returns the 32-byte
 * digest.
 */
#include "support/keccak.hpp"

#include <cryptopp/keccak.h>

namespace kelvara {

std::array<std::uint8_t, 32> keccak256(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    CryptoPP::Keccak_256 hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    hash.Final(out.data());
    return out;
}

}  // namespace kelvara
