// SpotProcess: the price process of one pair, of one of three kinds (in declaration order: a custom
// path, a historical process, a stochastic process).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "simulator/spot/custom.hpp"
#include "simulator/spot/historical.hpp"
#include "simulator/spot/stochastic.hpp"

namespace kelvara::spot {

class SpotProcess {
public:
    enum class Kind { Custom, Historical, Stochastic };

    SpotProcess(CustomSpotOracle p) : value_(std::move(p)) {}      // NOLINT: implicit on purpose
    SpotProcess(StochasticSpotOracle p) : value_(std::move(p)) {}  // NOLINT: implicit on purpose
    // `p` must not be null.
    explicit SpotProcess(std::unique_ptr<HistoricalProcess> p);

    SpotProcess(const SpotProcess& other);
    SpotProcess& operator=(const SpotProcess& other);
    SpotProcess(SpotProcess&&) noexcept = default;
    SpotProcess& operator=(SpotProcess&&) noexcept = default;
    ~SpotProcess() = default;

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    // The process's own pair: the path's pair, or the pool description's pair.
    const TokenSymbolPair& pair() const;

    const CustomSpotOracle* custom() const noexcept { return std::get_if<CustomSpotOracle>(&value_); }
    const StochasticSpotOracle* stochastic() const noexcept { return std::get_if<StochasticSpotOracle>(&value_); }
    StochasticSpotOracle* stochastic() noexcept { return std::get_if<StochasticSpotOracle>(&value_); }
    const HistoricalProcess* historical() const noexcept;
    HistoricalProcess* historical() noexcept;

    // The variant's name with its record in parentheses: "Custom(…)", "Historical(…)", "Stochastic(…)".
    std::string debug() const;

private:
    using Storage = std::variant<CustomSpotOracle, std::unique_ptr<HistoricalProcess>, StochasticSpotOracle>;
    Storage value_;
};

}  // namespace kelvara::spot
