// The values that travel between observation and the generators: sets of metric names, collected
// metric values (decimals, NaN when an observable cannot give a number) and the per-field series
// handed to every generator's `next`.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/det_hash.hpp"

namespace kelvara::sim {

using FieldSet = DetHashSet<fields::SimulationField>;
using MetricValues = DetHashMap<fields::SimulationField, decimal::Decimal>;

// One entry of a metric's series.
struct ObservedPoint {
    std::uint64_t block = 0;
    decimal::Decimal value;
};

// The observed values handed to the generators: per field, its series in ascending block order,
// at most one entry per block.
struct ObserverOutputs {
    DetHashMap<fields::SimulationField, std::vector<ObservedPoint>> series;
};

}  // namespace kelvara::sim
