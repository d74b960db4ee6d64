/*
 * Implements SpotProcess's copying and accessors over its three-way variant, plus a process-wide
 * slot for the historical reader. A copy clones the historical process instead of sharing it, and
 * the historical constructor refuses null so that pair() can dereference the pointer.
 */
#include "simulator/spot/spot_process.hpp"

#include <atomic>

#include "support/invariant.hpp"

namespace kelvara::spot {

namespace {
// Starts null; the atomic store and load let a reader installed on one thread be seen from
// another.
std::atomic<HistoricalReader> g_historical_reader{nullptr};
}  // namespace

void install_historical_reader(HistoricalReader reader) { g_historical_reader.store(reader); }
HistoricalReader installed_historical_reader() { return g_historical_reader.load(); }

SpotProcess::SpotProcess(std::unique_ptr<HistoricalProcess> p) : value_(std::move(p)) {
    if (!std::get<1>(value_)) invariant_failure("a historical spot process must not be null");
}

SpotProcess::SpotProcess(const SpotProcess& other)
    : value_(std::visit(
          [](const auto& v) -> Storage {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::unique_ptr<HistoricalProcess>>) {
                  // A unique_ptr cannot be copied, so the copy at index 1 gets its own clone; the
                  // custom and stochastic kinds are copied as values.
                  return Storage(std::in_place_index<1>, v->clone());
              } else {
                  return v;
              }
          },
          other.value_)) {}

SpotProcess& SpotProcess::operator=(const SpotProcess& other) {
    // The full copy is built before the move-assignment, so a throwing clone leaves *this as it
    // was.
    if (this != &other) *this = SpotProcess(other);
    return *this;
}

const TokenSymbolPair& SpotProcess::pair() const {
    return std::visit(
        [](const auto& v) -> const TokenSymbolPair& {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CustomSpotOracle>) {
                return v.tokens();
            } else if constexpr (std::is_same_v<V, StochasticSpotOracle>) {
                return v.pair();
            } else {
                return v->pair();
            }
        },
        value_);
}

const HistoricalProcess* SpotProcess::historical() const noexcept {
    const auto* p = std::get_if<1>(&value_);
    return p ? p->get() : nullptr;
}
HistoricalProcess* SpotProcess::historical() noexcept {
    auto* p = std::get_if<1>(&value_);
    return p ? p->get() : nullptr;
}

}  // namespace kelvara::spot
