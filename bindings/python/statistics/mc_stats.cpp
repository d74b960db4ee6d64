// kelvara.mc_stats: Monte Carlo estimators and distribution summaries over sequences of numbers.
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/statistics/frame.hpp"
#include "bindings/python/statistics/statistics_py.hpp"
#include "statistics/static_api.hpp"

namespace kelvara::py::stats {

namespace {

namespace api = statistics::static_api;

// (list, float, ...) with the list first.
PyObject* list_and_floats(PyObject* list, std::initializer_list<double> floats) {
    // The list is owned first, so it is released if a float conversion throws before the tuple
    // exists.
    std::vector<nb::object> items;
    items.push_back(nb::steal(list));
    for (double x : floats) items.push_back(nb::steal(float_to_py(x)));
    return tuple_to_py(std::move(items));
}

// With no count given, required defaults to N, so both parameters are required.
constexpr Signature<2> kAntithetic{"antithetic_estimator", {"normal", "antithetic"}};
PyObject* antithetic_estimator(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kAntithetic, args, n, kw);
        // Both sequences are converted before any work, in parameter order, so the first bad
        // argument is the one named in the error.
        const auto normal = a.values(0);
        const auto antithetic = a.values(1);
        double reduction = 0.0;
        // The output has the shorter input's length; e.g. 5 normal and 3 antithetic values give a
        // list of 3.
        PyObject* averaged = list_filled(std::min(normal.values().size(), antithetic.values().size()),
                                         [&](std::span<double> out) {
                                             // The reduction is written from inside fill through
                                             // the captured reference, and every slot of out is
                                             // counted as written.
                                             reduction = api::antithetic_estimator(normal, antithetic, out);
                                             return out.size();
                                         });
        return list_and_floats(averaged, {reduction});
    });
}

constexpr Signature<1> kInterval{"confidence_interval_95", {"values"}};
PyObject* confidence_interval_95(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kInterval, args, n, kw);
        // The Sequence temporary lives to the end of the full expression, so a borrowed buffer
        // stays held through the call.
        const auto [lower, upper] = api::confidence_interval_95(a.values(0));
        std::vector<nb::object> items;
        items.push_back(nb::steal(float_to_py(lower)));
        items.push_back(nb::steal(float_to_py(upper)));
        return tuple_to_py(std::move(items));
    });
}

constexpr Signature<3> kControl{"control_variate_adjust", {"target", "control", "expected_control"}};
PyObject* control_variate_adjust(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kControl, args, n, kw);
        const auto target = a.values(0);
        const auto control = a.values(1);
        // expected_control is converted only after both sequences.
        const double expected = a.number(2);
        api::ControlVariateFit fit;
        // The list is sized for the target but cut to fit.count; e.g. 10 targets with a count of 8
        // give a list of 8.
        PyObject* adjusted = list_filled(target.values().size(), [&](std::span<double> out) {
            fit = api::control_variate_adjust(target, control, expected, out);
            return fit.count;
        });
        // Results go back as (adjusted list, beta, r_squared).
        return list_and_floats(adjusted, {fit.beta, fit.r_squared});
    });
}

constexpr Signature<5> kCornishFisherVar{"cornish_fisher_var", {"confidence", "mean", "std", "skewness", "kurtosis"}};
PyObject* cornish_fisher_var(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kCornishFisherVar, args, n, kw);
        // The numbers are converted in parameter order, so an error names the first bad argument.
        const double confidence = a.number(0);
        const double mean = a.number(1);
        const double std = a.number(2);
        const double skewness = a.number(3);
        const double kurtosis = a.number(4);
        // The five numbers are passed straight through, and the single result becomes a float.
        return float_to_py(api::cornish_fisher_var(confidence, mean, std, skewness, kurtosis));
    });
}

constexpr Signature<3> kCornishFisherZ{"cornish_fisher_z", {"z_normal", "skewness", "kurtosis"}};
PyObject* cornish_fisher_z(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kCornishFisherZ, args, n, kw);
        const double z = a.number(0);
        const double skewness = a.number(1);
        const double kurtosis = a.number(2);
        // z, skewness and kurtosis are converted in that order and passed through; one float comes
        // back.
        return float_to_py(api::cornish_fisher_z(z, skewness, kurtosis));
    });
}

// The functions of one sequence giving one float.
template <double (*F)(api::Values)>
PyObject* of_values(const Signature<1>& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(sig, args, n, kw);
        // The Sequence converts to api::Values through its span conversion and stays alive while F
        // runs.
        return float_to_py(F(a.values(0)));
    });
}
// The functions of one sequence giving a list of its length.
template <void (*F)(api::Values, std::span<double>)>
PyObject* list_of_values(const Signature<1>& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(sig, args, n, kw);
        const auto values = a.values(0);
        // The result has exactly the input's length, since every slot of out is counted as
        // written.
        return list_filled(values.values().size(), [&](std::span<double> out) {
            F(values, out);
            return out.size();
        });
    });
}
// The functions of one sequence and one float giving one float.
template <double (*F)(api::Values, double)>
PyObject* of_values_and_number(const Signature<2>& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(sig, args, n, kw);
        const auto values = a.values(0);
        // The sequence is converted before the number, so a bad sequence is reported first.
        return float_to_py(F(values, a.number(1)));
    });
}

constexpr Signature<1> kEffective{"effective_sample_size", {"values"}};
PyObject* effective_sample_size(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Shares of_values, so it takes one sequence and returns one float.
    return of_values<api::effective_sample_size>(kEffective, args, n, kw);
}

constexpr Signature<1> kMean{"mc_mean", {"values"}};
PyObject* mc_mean(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Also routed through of_values: one sequence in, one float out.
    return of_values<api::mean>(kMean, args, n, kw);
}

constexpr Signature<3> kMomentMatch{"moment_match", {"values", "target_mean", "target_std"}};
PyObject* moment_match(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kMomentMatch, args, n, kw);
        const auto values = a.values(0);
        const double target_mean = a.number(1);
        const double target_std = a.number(2);
        // The matched sample has the input's length; both targets are converted before the list is
        // made.
        return list_filled(values.values().size(), [&](std::span<double> out) {
            api::moment_match(values, target_mean, target_std, out);
            return out.size();
        });
    });
}

constexpr Signature<1> kNormalQuantile{"normal_quantile", {"p"}};
PyObject* normal_quantile(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kNormalQuantile, args, n, kw);
        // p is converted by to_number, so ints and bools are accepted and complex numbers refused.
        return float_to_py(api::normal_quantile(a.number(0)));
    });
}

constexpr Signature<1> kSummary{"percentile_summary", {"values"}};
PyObject* percentile_summary(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return guarded([&] {
        Arguments a(kSummary, args, n, kw);
        const api::DistributionSummary s = api::percentile_summary(a.values(0));
        nb::object dict = nb::steal(PyDict_New());
        if (!dict.is_valid()) throw nb::python_error();
        // put takes over the reference before inserting, so the value is released even when the
        // insertion fails.
        const auto put = [&](const char* key, PyObject* value) {
            nb::object owned = nb::steal(value);
            if (PyDict_SetItemString(dict.ptr(), key, owned.ptr()) != 0) throw nb::python_error();
        };
        // The count goes back as an int, not a float.
        PyObject* count = PyLong_FromUnsignedLongLong(s.count);
        if (!count) throw nb::python_error();
        put("count", count);
        // Eighteen float fields plus count make the 19 keys, inserted in this order and so kept in
        // it by the dict.
        const std::pair<const char*, double> fields[] = {
            {"min", s.min}, {"p01", s.p01}, {"p05", s.p05}, {"p10", s.p10}, {"p25", s.p25}, {"p50", s.p50},
            {"p75", s.p75}, {"p90", s.p90}, {"p95", s.p95}, {"p99", s.p99}, {"max", s.max}, {"mean", s.mean},
            {"std", s.std}, {"iqr", s.iqr}, {"mad", s.mad}, {"skewness", s.skewness}, {"kurtosis", s.kurtosis},
            {"cv", s.cv}};
        // float_to_py throws before put is reached, so a failed float creation leaves nothing to
        // release.
        for (const auto& [key, value] : fields) put(key, float_to_py(value));
        return dict.release().ptr();
    });
}

constexpr Signature<2> kProbAbove{"prob_above", {"values", "threshold"}};
PyObject* prob_above(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Shares of_values_and_number: one sequence and a threshold give one float.
    return of_values_and_number<api::prob_above>(kProbAbove, args, n, kw);
}

constexpr Signature<2> kProbBelow{"prob_below", {"values", "threshold"}};
PyObject* prob_below(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Same shape as prob_above, through of_values_and_number.
    return of_values_and_number<api::prob_below>(kProbBelow, args, n, kw);
}

constexpr Signature<2> kQuantile{"quantile", {"sorted", "p"}};
PyObject* quantile(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The input is taken as sorted; it is not sorted here.
    return of_values_and_number<api::quantile>(kQuantile, args, n, kw);
}

constexpr Signature<1> kRunningMean{"running_mean", {"values"}};
PyObject* running_mean(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Shares list_of_values: a list as long as the input.
    return list_of_values<api::running_mean>(kRunningMean, args, n, kw);
}

constexpr Signature<1> kRunningStderr{"running_stderr", {"values"}};
PyObject* running_stderr(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // Also list_of_values, so the list matches the input's length.
    return list_of_values<api::running_stderr>(kRunningStderr, args, n, kw);
}

constexpr Signature<1> kSampleStd{"sample_std", {"values"}};
PyObject* sample_std(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // One sequence in, one float out, through of_values.
    return of_values<api::sample_std>(kSampleStd, args, n, kw);
}

constexpr Signature<1> kStandardError{"standard_error", {"values"}};
PyObject* standard_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // One sequence in, one float out, through of_values.
    return of_values<api::standard_error>(kStandardError, args, n, kw);
}

// In the order of the module's __all__.
PyMethodDef g_mc_stats[] = {
    function_def("antithetic_estimator", antithetic_estimator,
                 "antithetic_estimator(normal, antithetic)\n--\n\n"
                 "Antithetic estimator: average paired normal/antithetic samples.\n\n"
                 "Returns (averaged_values, variance_reduction_pct)."),
    function_def("confidence_interval_95", confidence_interval_95,
                 "confidence_interval_95(values)\n--\n\n95% confidence interval: (lower, upper)."),
    function_def("control_variate_adjust", control_variate_adjust,
                 "control_variate_adjust(target, control, expected_control)\n--\n\n"
                 "Control variate adjustment: reduces MC variance using a correlated control.\n\n"
                 "Returns (adjusted_values, beta, r_squared)."),
    function_def("cornish_fisher_var", cornish_fisher_var,
                 "cornish_fisher_var(confidence, mean, std, skewness, kurtosis)\n--\n\n"
                 "Cornish-Fisher adjusted VaR.\n\n"
                 "Returns loss amount (positive = loss) adjusted for fat tails."),
    function_def("cornish_fisher_z", cornish_fisher_z,
                 "cornish_fisher_z(z_normal, skewness, kurtosis)\n--\n\n"
                 "Cornish-Fisher z-score adjustment for non-normality."),
    function_def("effective_sample_size", effective_sample_size,
                 "effective_sample_size(values)\n--\n\nEffective sample size (autocorrelation-aware)."),
    function_def("mc_mean", mc_mean, "mc_mean(values)\n--\n\nSample mean."),
    function_def("moment_match", moment_match,
                 "moment_match(values, target_mean, target_std)\n--\n\n"
                 "Moment-match a sample to target mean and standard deviation."),
    function_def("normal_quantile", normal_quantile, "normal_quantile(p)\n--\n\nNormal quantile (inverse CDF)."),
    function_def("percentile_summary", percentile_summary,
                 "percentile_summary(values)\n--\n\n"
                 "Full distributional summary: percentiles, robust stats, shape.\n\n"
                 "Returns a Python dict with 19 keys: count, min, p01..p99, max, mean, std,\n"
                 "iqr, mad, skewness, kurtosis, cv."),
    function_def("prob_above", prob_above,
                 "prob_above(values, threshold)\n--\n\nFraction of samples strictly above threshold."),
    function_def("prob_below", prob_below,
                 "prob_below(values, threshold)\n--\n\nFraction of samples strictly below threshold."),
    function_def("quantile", quantile,
                 "quantile(sorted, p)\n--\n\nQuantile with linear interpolation (input must be sorted)."),
    function_def("running_mean", running_mean,
                 "running_mean(values)\n--\n\nRunning mean over the sample (convergence diagnostic)."),
    function_def("running_stderr", running_stderr,
                 "running_stderr(values)\n--\n\nRunning standard error over the sample."),
    function_def("sample_std", sample_std, "sample_std(values)\n--\n\nSample standard deviation (Bessel-corrected)."),
    function_def("standard_error", standard_error, "standard_error(values)\n--\n\nStandard error of the mean."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_mc_stats_module(nb::module_& parent) {
    // g_mc_stats has static storage, so the definitions outlive the submodule as add_functions
    // requires.
    nb::module_ m = models::add_submodule(parent, "mc_stats");
    add_functions(m, g_mc_stats);
}

}  // namespace kelvara::py::stats
