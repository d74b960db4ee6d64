// The texts built into the module (generated from src/market_data/rows/data/ at build time; see
// cmake/EmbedText.cmake and src/market_data/rows/data/README.md).
#pragma once

#include <string_view>

namespace kelvara::market_data::rows::embedded {

std::string_view known_tokens_csv() noexcept;
std::string_view uniswap_v3_pools_csv() noexcept;
std::string_view uniswap_v3_pool_abi_json() noexcept;

}  // namespace kelvara::market_data::rows::embedded
