// CustomSpotOracle: a user-given price path of one pair, interpolated linearly at a block's time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator/spot/spot_error.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::spot {

struct SpotPoint {
    std::int64_t time = 0;  // Unix seconds
    double value = 0.0;     // NaN where no value was given
    friend bool operator==(const SpotPoint& a, const SpotPoint& b) {
        return a.time == b.time && (a.value == b.value || (a.value != a.value && b.value != b.value));
    }
};

class CustomSpotOracle {
public:
    // Pairs the timestamps and values position by position (times in whole Unix seconds, values
    // as the nearest float, NaN when absent) and sorts them stably by time. Different lengths fail
    // with TimestampLengthsNotEqualPathsLength (inside a `Spot` error).
    static SpotResult<CustomSpotOracle> create(TokenSymbolPair tokens, const std::vector<Instant>& timestamps,
                                               const std::vector<std::optional<decimal::Decimal>>& path);

    // As a snapshot holds it: the points are kept in the given order.
    CustomSpotOracle(TokenSymbolPair tokens, std::vector<SpotPoint> spots_data)
        : tokens_(std::move(tokens)), spots_data_(std::move(spots_data)) {}

    // The path at the block's time: a point's value at its own time (the last of several at the
    // same time), the straight line between neighbouring points, the first two points' line
    // extended before the first point, the last value after the last point. No points:
    // TimestampOutOfBounds.
    SpotResult<double> spot_at(const SimulationTimeView& time, types::BlockNumber block) const;
    // The same at a time in Unix seconds.
    SpotResult<double> spot_at_seconds(std::int64_t t) const;

    const TokenSymbolPair& tokens() const { return tokens_; }
    const std::vector<SpotPoint>& spots_data() const { return spots_data_; }

    // "CustomSpotOracle { tokens: TokenSymbolPair { … }, spots_data: [(1700000000, 2000.0), …] }".
    std::string debug() const;

private:
    TokenSymbolPair tokens_;
    std::vector<SpotPoint> spots_data_;
};

}  // namespace kelvara::spot
