// A point of the chain and one block row of the market-data service: the values the engine's clock
// and the market-data layer share.
#pragma once

#include <cstdint>
#include <variant>

#include "instant/instant.hpp"

namespace kelvara::types {

// A point of the chain: a block number or an instant.
using BlockNumberOrTimestamp = std::variant<std::uint64_t, instant::Instant>;

// One block row of the market-data service.
struct BlockInfo {
    std::uint64_t number = 0;
    instant::Instant timestamp;
};

}  // namespace kelvara::types
