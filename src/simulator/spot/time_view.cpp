/*
 * Hands out clock identities from one process-wide atomic counter, starting at 1 so none is 0.
 */
#include "simulator/spot/time_view.hpp"

#include <atomic>

namespace kelvara::spot {

std::uint64_t fresh_clock_identity() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kelvara::spot
