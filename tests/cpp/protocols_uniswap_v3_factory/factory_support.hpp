// Helpers of the factory tests: a market whose spot oracle follows a given price path, custom pool
// states, and an in-memory token source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/factory/factory.hpp"

namespace factory_test {

using engine_test::pid;
using kelvara::SharedText;
using kelvara::types::EthAddr;
using kelvara::types::TokenSymbol;
using engine_test::sym;
using kelvara::DynError;
using kelvara::decimal::Decimal;
using namespace kelvara::univ3;

inline Decimal dec(std::string_view text) { return *Decimal::from_text(text); }

// A run starting at `start_block` whose oracle prices `base` in `quote` (the numeraire) along the
// path: (block, price) points, a price of none being a gap (NaN) in the path.
struct Market {
    kelvara::sim::SimulationTime time;
    kelvara::sim::SharedStateBuilder builder;

    Market(std::string_view base, std::string_view quote,
           const std::vector<std::pair<std::uint64_t, std::optional<std::string>>>& path, std::uint64_t start_block = 0)
        : time(*kelvara::sim::SimulationTime::create(start_block, std::nullopt)),
          builder(*kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(sym(quote)))) {
        std::vector<kelvara::spot::Instant> times;
        std::vector<std::optional<Decimal>> prices;
        for (const auto& [block, price] : path) {
            times.push_back(time.spot_view().time_at(block));
            prices.push_back(price ? std::optional<Decimal>(dec(*price)) : std::nullopt);
        }
        auto added = builder.spot_oracle_builder.add_custom_process({sym(base), sym(quote)}, times, prices);
        if (!added) throw std::runtime_error(added.error().message());
    }
    // A constant price.
    Market(std::string_view base, std::string_view quote, std::string price, std::uint64_t start_block = 0)
        : Market(base, quote, {{0, price}, {100, price}}, start_block) {}
};

inline UniswapV3CustomState custom(std::string_view token0, std::string_view token1, std::string_view fee_tier,
                                   std::string_view amount, BalanceUnit unit, std::optional<std::uint8_t> decimals0,
                                   std::optional<std::uint8_t> decimals1) {
    return UniswapV3CustomState{sym(token0), sym(token1), dec(fee_tier), {dec(amount), unit}, decimals0, decimals1};
}

// A token service in memory that notes every symbol asked for.
class MemoryTokens final : public kelvara::sim::TokenInfoSource {
public:
    std::map<std::string, std::uint8_t> known;
    std::map<std::string, std::string> failing;
    std::optional<std::string> context;  // the data context's failure, when it has one
    mutable std::vector<std::string> asked;

    std::optional<DynError> context_failure() const override {
        if (context) return DynError(*context);
        return std::nullopt;
    }
    std::expected<std::optional<kelvara::sim::TokenDescription>, DynError> token_info(
        const kelvara::types::TokenSymbol& symbol) const override {
        asked.push_back(symbol.str());
        if (auto f = failing.find(symbol.str()); f != failing.end()) return std::unexpected(DynError(f->second));
        if (auto k = known.find(symbol.str()); k != known.end()) {
            return kelvara::sim::TokenDescription{symbol.str(), k->second};
        }
        return std::nullopt;
    }
};

// Installs a token source for the life of the guard.
struct InstalledTokens {
    explicit InstalledTokens(std::shared_ptr<const kelvara::sim::TokenInfoSource> source) {
        kelvara::sim::install_token_info_source(std::move(source));
    }
    ~InstalledTokens() { kelvara::sim::install_token_info_source(nullptr); }
};

inline std::string error_of(const DynError& e) { return e.chain(); }

}  // namespace factory_test
