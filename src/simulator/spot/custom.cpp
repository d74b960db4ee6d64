/*
 * Builds a custom price path from timestamped, optional decimal prices kept sorted by time. It
 * answers a spot query with an exact point or a linear interpolation between neighbouring points.
 */
#include "simulator/spot/custom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvara::spot {

SpotResult<CustomSpotOracle> CustomSpotOracle::create(TokenSymbolPair tokens, const std::vector<Instant>& timestamps,
                                                      const std::vector<std::optional<decimal::Decimal>>& path) {
    if (timestamps.size() != path.size()) {
        return std::unexpected(SpotValidationError::timestamp_lengths(timestamps.size(), path.size()));
    }
    std::vector<SpotPoint> points;
    points.reserve(timestamps.size());
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        // A missing price becomes NaN, which then carries through any interpolation that uses it.
        const double value = path[i] ? path[i]->to_f64() : std::numeric_limits<double>::quiet_NaN();
        points.push_back({unix_seconds(timestamps[i]), value});
    }
    // A stable sort keeps the given order among equal timestamps; a query exactly at such a time
    // returns the last of them.
    std::stable_sort(points.begin(), points.end(), [](const SpotPoint& a, const SpotPoint& b) { return a.time < b.time; });
    return CustomSpotOracle(std::move(tokens), std::move(points));
}

SpotResult<double> CustomSpotOracle::spot_at(const SimulationTimeView& time, types::BlockNumber block) const {
    return spot_at_seconds(unix_seconds(time.time_at(block.value)));
}

SpotResult<double> CustomSpotOracle::spot_at_seconds(std::int64_t t) const {
    if (spots_data_.empty()) return std::unexpected(SpotValidationError::timestamp_out_of_bounds());
    // The first point after t; the one before it is the last point at or before t.
    const auto after = std::upper_bound(spots_data_.begin(), spots_data_.end(), t,
                                        [](std::int64_t x, const SpotPoint& p) { return x < p.time; });
    std::size_t i = 0;
    // When t is before the first point, i stays 0 and the first two points extrapolate. For
    // example, (10,1),(20,3) at t=0 gives m=−1 and a value of −1.
    if (after != spots_data_.begin()) {
        i = static_cast<std::size_t>(after - spots_data_.begin()) - 1;
        if (spots_data_[i].time == t) return spots_data_[i].value;
    }
    // A single point, or any t after the last point, returns the last value unchanged.
    if (i + 1 == spots_data_.size()) return spots_data_[i].value;
    const SpotPoint& p0 = spots_data_[i];
    const SpotPoint& p1 = spots_data_[i + 1];
    if (p0.time == p1.time) return p0.value;
    __extension__ using I128 = __int128;
    // The differences are taken in 128-bit integers so that subtracting 64-bit seconds can't
    // overflow. Example: t=15 between (10,1) and (20,3) gives m=0.5 and a value of 2.
    const double m = static_cast<double>(static_cast<I128>(t) - p0.time) / static_cast<double>(static_cast<I128>(p1.time) - p0.time);
    return (1.0 - m) * p0.value + m * p1.value;
}

}  // namespace kelvara::spot
