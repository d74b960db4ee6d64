// Written and read forms (snapshot records) of the spot oracle and everything it holds.
//
// Records are objects keyed by field name in declaration order (also read from an array of the
// fields in that order); unknown keys are skipped; every field is required. Enumerations with data
// are one-key objects naming the variant. Floats that are not finite are written as null, which
// reads back as NaN (a missing value of a price path keeps its meaning). Handles are written as fixed names ("StateRuntime") and re-attached to the
// process-wide ones when read. Reading applies no rule of the builder or the constructors.
#pragma once

#include "record/value.hpp"
#include "simulator/spot/oracle.hpp"
#include "simulator/spot/pool_info.hpp"
#include "simulator/spot/stochastic.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::spot {

record::Value to_value(const HistoricalPoolInfo& info);
HistoricalPoolInfo from_value(const record::Value& node, record::Tag<HistoricalPoolInfo>);
record::Value to_value(const CustomPoolInfo& info);
CustomPoolInfo from_value(const record::Value& node, record::Tag<CustomPoolInfo>);
record::Value to_value(const SpotPairInfo& info);
SpotPairInfo from_value(const record::Value& node, record::Tag<SpotPairInfo>);

record::Value to_value(const StochasticSpotOracle& oracle);
StochasticSpotOracle from_value(const record::Value& node, record::Tag<StochasticSpotOracle>);
record::Value to_value(const CustomSpotOracle& oracle);
CustomSpotOracle from_value(const record::Value& node, record::Tag<CustomSpotOracle>);
record::Value to_value(const SpotProcess& process);
SpotProcess from_value(const record::Value& node, record::Tag<SpotProcess>);

record::Value to_value(ExecutionMode mode);
ExecutionMode from_value(const record::Value& node, record::Tag<ExecutionMode>);

// The oracle's record ("struct SpotOracle"): numeraire, execution_mode, tokens, processes, paths.
record::Value to_value(const SpotOracle& oracle);
SpotOracle from_value(const record::Value& node, record::Tag<SpotOracle>);

}  // namespace kelvara::spot
