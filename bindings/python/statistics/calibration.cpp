// kelvara.calibration: GBM calibration of a price series and its diagnostics.
#include <nanobind/stl/string.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/statistics/frame.hpp"
#include "bindings/python/statistics/statistics_py.hpp"
#include "calibration/calibration.hpp"

namespace kelvara::py::stats {

namespace {

namespace cal = calibration;

// Module name given to finish_class for the classes registered here.
constexpr const char* kModule = "kelvara.calibration";

// blocks_per_year may be left out, and then it takes cal::kDefaultBlocksPerYear through the
// default given to a.number below.
constexpr Signature<3> kCalibrateGbm{"calibrate_gbm", {"prices", "observe_interval", "blocks_per_year"}, 2};
// Fast-call entry point: positional arguments come as an array of n items and keyword names in kw,
// and Arguments matches both against the Signature.
PyObject* calibrate_gbm(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kCalibrateGbm, args, n, kw);
        const auto prices = a.values(0);
        const std::uint64_t interval = a.count(1);
        const double blocks_per_year = a.number(2, cal::kDefaultBlocksPerYear);
        // The result is cast to the CalibrationParams class registered in register_params, and
        // release hands the new reference to the caller.
        return nb::cast(cal::calibrate_gbm(prices, interval, blocks_per_year)).release().ptr();
    });
}

constexpr Signature<1> kHurst{"hurst_exponent", {"returns"}};
PyObject* hurst_exponent(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kHurst, args, n, kw);
        // The returns come through a.values, just like the prices, and the single float result
        // goes back to Python as a float.
        return float_to_py(cal::hurst_exponent(a.values(0)));
    });
}

constexpr Signature<3> kJarqueBera{"jarque_bera", {"n", "skewness", "kurtosis"}};
PyObject* jarque_bera(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kJarqueBera, args, n, kw);
        // n is read as an unsigned count, so a negative n is refused by Arguments rather than
        // passed to the statistic.
        const std::uint64_t count = a.count(0);
        const double skewness = a.number(1);
        const double kurtosis = a.number(2);
        return float_to_py(cal::jarque_bera(count, skewness, kurtosis));
    });
}

constexpr Signature<1> kLogReturns{"log_returns", {"prices"}};
PyObject* log_returns(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kLogReturns, args, n, kw);
        const auto prices = a.values(0);
        // n prices give n-1 consecutive pairs, e.g. 4 prices give 3 returns; an empty series gives
        // 0 instead of wrapping size()-1 around.
        const std::size_t pairs = prices.values().empty() ? 0 : prices.values().size() - 1;
        // list_filled provides a buffer of `pairs` doubles for log_returns to write into, and
        // builds the Python list from it.
        return list_filled(pairs, [&](std::span<double> out) { return cal::log_returns(prices, out); });
    });
}

// CPython method table; the all-null entry at the end marks where it stops.
PyMethodDef g_calibration[] = {
    function_def("calibrate_gbm", calibrate_gbm,
                 "calibrate_gbm(prices, observe_interval, blocks_per_year=...)\n--\n\n"
                 "Calibrate GBM parameters from a historical price series.\n\n"
                 "Args:\n"
                 "    prices: List of historical prices (at least 3 values).\n"
                 "    observe_interval: Blocks between observations (e.g. 100).\n"
                 "    blocks_per_year: Blocks per year (default: 2_628_000; assuming 1 block per 12 seconds).\n\n"
                 "Returns:\n"
                 "    CalibrationParams with 16 fields."),
    function_def("hurst_exponent", hurst_exponent,
                 "hurst_exponent(returns)\n--\n\n"
                 "Hurst exponent via R/S analysis.\n\n"
                 "Returns 0.5 for random walk, <0.5 mean-reverting, >0.5 trending."),
    function_def("jarque_bera", jarque_bera,
                 "jarque_bera(n, skewness, kurtosis)\n--\n\n"
                 "Jarque-Bera normality test statistic.\n\n"
                 "JB < 5.991 => normal at 5% significance."),
    function_def("log_returns", log_returns, "log_returns(prices)\n--\n\nCompute log returns from a price series."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kParamsDoc = "GBM calibration result with 16 fields.";

void register_params(nb::module_& m) {
    using P = cal::CalibrationParams;
    // Final class that exposes the result's fields only as read-only properties.
    auto cls = nb::class_<P>(m, "CalibrationParams", kParamsDoc, nb::is_final());
    // Declaration order of the attributes.
    cls.def_prop_ro("drift_annual", [](const P& p) { return p.drift_annual; });
    cls.def_prop_ro("volatility_annual", [](const P& p) { return p.volatility_annual; });
    cls.def_prop_ro("drift_per_obs", [](const P& p) { return p.drift_per_obs; });
    cls.def_prop_ro("volatility_per_obs", [](const P& p) { return p.volatility_per_obs; });
    cls.def_prop_ro("skewness", [](const P& p) { return p.skewness; });
    cls.def_prop_ro("kurtosis", [](const P& p) { return p.kurtosis; });
    cls.def_prop_ro("hurst_exponent", [](const P& p) { return p.hurst_exponent; });
    cls.def_prop_ro("jarque_bera", [](const P& p) { return p.jarque_bera; });
    cls.def_prop_ro("is_normal", [](const P& p) { return p.is_normal; });
    cls.def_prop_ro("last_price", [](const P& p) { return p.last_price; });
    cls.def_prop_ro("first_price", [](const P& p) { return p.first_price; });
    cls.def_prop_ro("num_observations", [](const P& p) { return p.num_observations; });
    cls.def_prop_ro("annualization_factor", [](const P& p) { return p.annualization_factor; });
    cls.def_prop_ro("historical_return_pct", [](const P& p) { return p.historical_return_pct; });
    cls.def_prop_ro("historical_max_dd_pct", [](const P& p) { return p.historical_max_dd_pct; });
    cls.def_prop_ro("historical_sharpe", [](const P& p) { return p.historical_sharpe; });
    // The repr text is cal::to_string of the parameters.
    cls.def("__repr__", [](const P& p) { return cal::to_string(p); });
    finish_class(cls, kModule, kParamsDoc, {});
    // Adds the class to the submodule's export list.
    models::add_to_all(m, "CalibrationParams", cls);
}

}  // namespace

// The params class is registered before the functions, so the type is known when calibrate_gbm's
// result is cast.
void register_calibration_module(nb::module_& parent) {
    nb::module_ m = models::add_submodule(parent, "calibration");
    register_params(m);
    add_functions(m, g_calibration);
}

}  // namespace kelvara::py::stats
