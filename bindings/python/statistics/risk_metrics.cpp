// kelvara.risk_metrics: return, risk and drawdown measures over sequences of numbers.
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/statistics/frame.hpp"
#include "bindings/python/statistics/statistics_py.hpp"
#include "statistics/static_api.hpp"

namespace kelvara::py::stats {

namespace {

namespace api = statistics::static_api;

// One sequence, giving a float.
template <double (*F)(api::Values)>
PyObject* of_values(const Signature<1>& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The whole call, argument binding included, runs in the lambda given to guarded, and
    // guarded's result is what this entry point hands back to Python.
    return guarded([&] {
        // Arguments matches the n positional objects and the keyword names in kw against the
        // parameter names in sig, so a caller may pass the sequence either by position or by its
        // name.
        Arguments a(sig, args, n, kw);
        // F is fixed at compile time, so every instantiation is a separate C function that calls
        // one api routine with no dispatch at run time.
        return float_to_py(F(a.values(0)));
    });
}
// One sequence and a float with a default, giving a float.
template <double (*F)(api::Values, double)>
PyObject* of_values_and_number(const Signature<2>& sig, double fallback, PyObject* const* args, Py_ssize_t n,
                               PyObject* kw) {
    return guarded([&] {
        Arguments a(sig, args, n, kw);
        // The sequence is read into a local before the number is read because C++ leaves the
        // evaluation order of a call's arguments unspecified. Reading it first means a bad
        // sequence is always reported ahead of a bad number.
        const auto values = a.values(0);
        // number(1, fallback) gives the fallback when the second parameter is not passed. For
        // example, sharpe_ratio([0.01, 0.02]) computes with a risk-free rate of 0.0.
        return float_to_py(F(values, a.number(1, fallback)));
    });
}
// Returns and a benchmark, giving a float.
template <double (*F)(api::Values, api::Values)>
PyObject* of_pair(const Signature<2>& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(sig, args, n, kw);
        // Both sequences are read into locals, first then second, for the same ordering reason as
        // in of_values_and_number, so the first parameter's error is the one a caller sees.
        const auto first = a.values(0);
        const auto second = a.values(1);
        return float_to_py(F(first, second));
    });
}

// The macro stringizes name for the Python-visible name and pastes it into k_name, so name must be
// both the wrapper's identifier and an api function taking one Values and returning double.
// KELVARA_VALUES_FN(volatility, "returns") yields k_volatility{"volatility", {"returns"}} and a
// volatility function that calls of_values<api::volatility>.
#define KELVARA_VALUES_FN(name, param)                                              \
    constexpr Signature<1> k_##name{#name, {param}};                                \
    PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) { \
        return of_values<api::name>(k_##name, args, n, kw);                         \
    }
// The trailing 1 given to Signature matches kTreynor's 2 below: in both it equals the count of
// leading parameters that have no fallback. The fallback itself is passed to of_values_and_number
// at run time and is not stored in the signature.
#define KELVARA_VALUES_NUMBER_FN(name, param, number, fallback)                               \
    constexpr Signature<2> k_##name{#name, {param, number}, 1};                               \
    PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {           \
        return of_values_and_number<api::name>(k_##name, fallback, args, n, kw);              \
    }
// Neither parameter has a fallback, so no count follows the names. The api function must take two
// Values in the same order as the names.
#define KELVARA_PAIR_FN(name, first, second)                                        \
    constexpr Signature<2> k_##name{#name, {first, second}};                        \
    PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) { \
        return of_pair<api::name>(k_##name, args, n, kw);                           \
    }

// The fallbacks here, such as 365.0 and 0.95, are repeated by hand in the docstrings of
// g_risk_metrics, so a change to one must also be made to the other.
KELVARA_VALUES_NUMBER_FN(annualized_return, "returns", "periods_per_year", 365.0)
KELVARA_PAIR_FN(beta, "returns", "benchmark")
KELVARA_VALUES_NUMBER_FN(calmar_ratio, "returns", "periods_per_year", 365.0)
KELVARA_PAIR_FN(correlation, "a", "b")
KELVARA_VALUES_NUMBER_FN(cvar, "returns", "confidence", 0.95)
KELVARA_PAIR_FN(downside_capture, "returns", "benchmark")
KELVARA_PAIR_FN(excess_return, "returns", "benchmark")
KELVARA_PAIR_FN(information_ratio, "returns", "benchmark")
KELVARA_VALUES_FN(kurtosis, "returns")
KELVARA_VALUES_FN(last_drawdown, "prices")
KELVARA_VALUES_FN(max_drawdown, "prices")
KELVARA_VALUES_NUMBER_FN(omega_ratio, "returns", "threshold", 0.0)
KELVARA_VALUES_NUMBER_FN(pain_ratio, "prices", "rfr", 0.0)
KELVARA_VALUES_FN(profit_factor, "returns")
KELVARA_VALUES_FN(recovery_factor, "prices")
KELVARA_VALUES_NUMBER_FN(sharpe_ratio, "returns", "risk_free_rate", 0.0)
KELVARA_VALUES_FN(skewness, "returns")
KELVARA_VALUES_NUMBER_FN(sortino_ratio, "returns", "risk_free_rate", 0.0)
KELVARA_PAIR_FN(tracking_error, "returns", "benchmark")
KELVARA_VALUES_FN(ulcer_index, "prices")
KELVARA_PAIR_FN(upside_capture, "returns", "benchmark")
KELVARA_VALUES_NUMBER_FN(value_at_risk, "returns", "confidence", 0.95)
KELVARA_VALUES_FN(volatility, "returns")
KELVARA_VALUES_FN(win_rate, "returns")

#undef KELVARA_VALUES_FN
#undef KELVARA_VALUES_NUMBER_FN
#undef KELVARA_PAIR_FN

constexpr Signature<1> kMeanReturn{"mean_return", {"returns"}};
// This wrapper is written out by hand because its Python name differs from the api function it
// calls, api::mean, while the macros use one name for both.
PyObject* mean_return(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return of_values<api::mean>(kMeanReturn, args, n, kw);
}

constexpr Signature<1> kReturns{"returns", {"prices"}};
PyObject* returns(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kReturns, args, n, kw);
        const auto prices = a.values(0);
        // A list of k prices has k - 1 consecutive pairs, so 4 prices give 3 returns. The empty
        // case is tested first because size() - 1 on an unsigned zero would wrap to the largest
        // size_t; with the test, both 0 and 1 prices give an empty list.
        const std::size_t pairs = prices.values().empty() ? 0 : prices.values().size() - 1;
        // list_filled gets the count and a callback that lets api::returns write its results into
        // an output span.
        return list_filled(pairs, [&](std::span<double> out) { return api::returns(prices, out); });
    });
}

// The trailing 2 counts returns and benchmark as required, leaving rfr to default to 0.0, the same
// default its docstring shows.
constexpr Signature<3> kTreynor{"treynor_ratio", {"returns", "benchmark", "rfr"}, 2};
PyObject* treynor_ratio(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kTreynor, args, n, kw);
        // The three reads are separate statements so the parameters are checked in their declared
        // order.
        const auto r = a.values(0);
        const auto benchmark = a.values(1);
        const double rfr = a.number(2, 0.0);
        return float_to_py(api::treynor_ratio(r, benchmark, rfr));
    });
}

// In the order of the module's __all__.
PyMethodDef g_risk_metrics[] = {
    function_def("annualized_return", annualized_return,
                 "annualized_return(returns, periods_per_year=365.0)\n--\n\nAnnualized return (geometric compounding)."),
    function_def("beta", beta, "beta(returns, benchmark)\n--\n\nCAPM Beta."),
    function_def("calmar_ratio", calmar_ratio,
                 "calmar_ratio(returns, periods_per_year=365.0)\n--\n\nCalmar ratio: annualized return / max drawdown."),
    function_def("correlation", correlation, "correlation(a, b)\n--\n\nPearson correlation coefficient."),
    function_def("cvar", cvar,
                 "cvar(returns, confidence=0.95)\n--\n\nConditional Value at Risk (Expected Shortfall)."),
    function_def("downside_capture", downside_capture,
                 "downside_capture(returns, benchmark)\n--\n\nDownside capture ratio."),
    function_def("excess_return", excess_return,
                 "excess_return(returns, benchmark)\n--\n\nExcess return vs benchmark."),
    function_def("information_ratio", information_ratio,
                 "information_ratio(returns, benchmark)\n--\n\nInformation ratio: excess return / tracking error."),
    function_def("kurtosis", kurtosis, "kurtosis(returns)\n--\n\nExcess kurtosis (normal = 0)."),
    function_def("last_drawdown", last_drawdown,
                 "last_drawdown(prices)\n--\n\nLast (current) drawdown from all-time high."),
    function_def("max_drawdown", max_drawdown, "max_drawdown(prices)\n--\n\nMaximum drawdown from a price series."),
    function_def("mean_return", mean_return, "mean_return(returns)\n--\n\nMean return."),
    function_def("omega_ratio", omega_ratio,
                 "omega_ratio(returns, threshold=0.0)\n--\n\nOmega ratio: gains / losses above/below threshold."),
    function_def("pain_ratio", pain_ratio, "pain_ratio(prices, rfr=0.0)\n--\n\nPain ratio: excess return / ulcer index."),
    function_def("profit_factor", profit_factor,
                 "profit_factor(returns)\n--\n\nProfit factor: gross profits / gross losses."),
    function_def("recovery_factor", recovery_factor,
                 "recovery_factor(prices)\n--\n\nRecovery factor: total return / max drawdown."),
    function_def("returns", returns, "returns(prices)\n--\n\nCompute simple returns from prices."),
    function_def("sharpe_ratio", sharpe_ratio,
                 "sharpe_ratio(returns, risk_free_rate=0.0)\n--\n\nSharpe ratio: (mean return - rfr) / volatility."),
    function_def("skewness", skewness, "skewness(returns)\n--\n\nSample skewness (adjusted Fisher-Pearson)."),
    function_def("sortino_ratio", sortino_ratio,
                 "sortino_ratio(returns, risk_free_rate=0.0)\n--\n\n"
                 "Sortino ratio with correct TDD (divides by N, not n_neg)."),
    function_def("tracking_error", tracking_error,
                 "tracking_error(returns, benchmark)\n--\n\nTracking error vs benchmark."),
    function_def("treynor_ratio", treynor_ratio,
                 "treynor_ratio(returns, benchmark, rfr=0.0)\n--\n\nTreynor ratio: excess return / beta."),
    function_def("ulcer_index", ulcer_index,
                 "ulcer_index(prices)\n--\n\nUlcer index: sqrt(mean of squared drawdowns)."),
    function_def("upside_capture", upside_capture, "upside_capture(returns, benchmark)\n--\n\nUpside capture ratio."),
    function_def("value_at_risk", value_at_risk,
                 "value_at_risk(returns, confidence=0.95)\n--\n\nHistorical Value at Risk."),
    function_def("volatility", volatility, "volatility(returns)\n--\n\nVolatility (sample standard deviation)."),
    function_def("win_rate", win_rate, "win_rate(returns)\n--\n\nWin rate: fraction of positive returns."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_risk_metrics_module(nb::module_& parent) {
    nb::module_ m = models::add_submodule(parent, "risk_metrics");
    // The all-null last entry of g_risk_metrics ends the table, as CPython requires of any
    // PyMethodDef array handed to it.
    add_functions(m, g_risk_metrics);
}

}  // namespace kelvara::py::stats
