// TokenMetadata: a token known to a wallet.
#pragma once

#include <cstdint>

#include "revertible/record.hpp"
#include "simulator_types/identifier.hpp"
#include "support/shared_text.hpp"

namespace kelvara::sim {

struct TokenMetadata {
    SharedText name;             // display name
    types::TokenSymbol symbol;   // the token's symbol
    std::uint8_t decimals = 0;   // decimal digits between raw units and token units

    friend bool operator==(const TokenMetadata&, const TokenMetadata&) = default;
};
KELVARA_REVERTIBLE_RECORD(TokenMetadata, (name, Name), (symbol, Symbol), (decimals, Decimals));

}  // namespace kelvara::sim
