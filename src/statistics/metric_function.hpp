// The window functions of the condition language: each reduces the part of a metric's history
// that an aggregation selects to one double. Time-aware functions (`needs_daily_sampling`) work on
// a series with a declared step and annualise with a year of 365 days.
#pragma once

#include <span>
#include <string_view>

#include "statistics/metrics_error.hpp"
#include "statistics/timeseries.hpp"

namespace kelvara::statistics {

using MetricFunctionImpl = Result<double> (*)(const SingleTimeseries& series);
// The same function over the values alone, for the functions that read nothing else (the plain
// ones): a window is then reduced where it lies, without building a series.
using ValuesFunctionImpl = Result<double> (*)(std::span<const double> values);

struct MetricFunction {
    MetricFunctionImpl implementation;
    bool needs_daily_sampling;
    ValuesFunctionImpl over_values = nullptr;  // set for the plain functions
};

// Exact, case-sensitive lookup; other names fail with "Undefined metric function '{name}'".
Result<MetricFunction> metric_function(std::string_view name);

}  // namespace kelvara::statistics
