// The lookup of the real pool behind a stochastic pair. The market-data layer implements it and
// installs it once at start; this component only calls it.
//
// A stochastic process created while no market-data source is configured (no lookup installed,
// or the installed lookup answers "not configured") stands on its own: its pair description is a
// CustomPoolInfo of the pair as asked, and it is filed under that pair.
#pragma once

#include <memory>
#include <optional>

#include "simulator/spot/pool_info.hpp"
#include "simulator/spot/spot_error.hpp"

namespace kelvara::spot {

class PairPoolLookup {
public:
    virtual ~PairPoolLookup() = default;
    // The pool chosen for the pair (blocking until the lookup ends); none when no market-data
    // source is configured; the lookup's failure otherwise.
    virtual SpotResult<std::optional<HistoricalPoolInfo>> resolve(const TokenSymbolPair& pair) const = 0;
};

// Installs the process-wide lookup (none removes it). Thread-safe.
void install_pair_pool_lookup(std::shared_ptr<const PairPoolLookup> lookup);
std::shared_ptr<const PairPoolLookup> installed_pair_pool_lookup();

// The pair description of a new stochastic process for `pair`: the installed lookup's pool, or a
// CustomPoolInfo of the pair when there is no market-data source; the lookup's error unchanged.
SpotResult<SpotPairInfo> resolve_pair_info(const TokenSymbolPair& pair);

}  // namespace kelvara::spot
