/*
 * Holds one process-wide pool lookup in an atomic shared pointer and turns its answer for a pair
 * into that pair's SpotPairInfo.
 */
#include "simulator/spot/pool_lookup.hpp"

#include <atomic>

namespace kelvara::spot {

namespace {
std::atomic<std::shared_ptr<const PairPoolLookup>>& slot() {
    static std::atomic<std::shared_ptr<const PairPoolLookup>> installed;
    return installed;
}
}  // namespace

void install_pair_pool_lookup(std::shared_ptr<const PairPoolLookup> lookup) { slot().store(std::move(lookup)); }

std::shared_ptr<const PairPoolLookup> installed_pair_pool_lookup() { return slot().load(); }

SpotResult<SpotPairInfo> resolve_pair_info(const TokenSymbolPair& pair) {
    const auto lookup = installed_pair_pool_lookup();
    if (!lookup) return SpotPairInfo(CustomPoolInfo{pair, {0, 0}});
    auto found = lookup->resolve(pair);
    if (!found) return std::unexpected(std::move(found.error()));
    // A present lookup that answers none is treated like no lookup at all: both give a
    // CustomPoolInfo of the pair as asked, with decimals 0, 0.
    if (!*found) return SpotPairInfo(CustomPoolInfo{pair, {0, 0}});
    return SpotPairInfo(std::move(**found));
}

}  // namespace kelvara::spot
