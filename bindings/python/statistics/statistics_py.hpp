// The submodules of statistics: kelvara.calibration, kelvara.mc_stats and kelvara.risk_metrics.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

namespace nb = nanobind;

namespace stats {
void register_calibration_module(nb::module_& parent);
void register_mc_stats_module(nb::module_& parent);
void register_risk_metrics_module(nb::module_& parent);
}  // namespace stats

// Adds the three submodules to `parent` in their order.
inline void register_statistics_modules(nb::module_& parent) {
    stats::register_calibration_module(parent);
    stats::register_mc_stats_module(parent);
    stats::register_risk_metrics_module(parent);
}

}  // namespace kelvara::py
