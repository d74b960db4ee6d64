"""The statistics submodules `kelvara.mc_stats` and `kelvara.risk_metrics` as Python sees them: every
function through one table (argument binding, the sequence and float conversions and their refusals,
the results of degenerate inputs), a few values against numpy and scipy, and the functions whose edge
rules are fixed here."""

import array
import functools
import inspect
import math
import struct
import sys

import pytest

from needs import optional_module

import kelvara

np = optional_module("the checks with numpy", "numpy")
scipy_stats = optional_module("the checks against scipy", "scipy.stats")

mc = kelvara.mc_stats
rm = kelvara.risk_metrics
NAN = math.nan

MC_NAMES = ["antithetic_estimator", "confidence_interval_95", "control_variate_adjust", "cornish_fisher_var",
            "cornish_fisher_z", "effective_sample_size", "mc_mean", "moment_match", "normal_quantile",
            "percentile_summary", "prob_above", "prob_below", "quantile", "running_mean", "running_stderr",
            "sample_std", "standard_error"]
RISK_NAMES = ["annualized_return", "beta", "calmar_ratio", "correlation", "cvar", "downside_capture",
              "excess_return", "information_ratio", "kurtosis", "last_drawdown", "max_drawdown", "mean_return",
              "omega_ratio", "pain_ratio", "profit_factor", "recovery_factor", "returns", "sharpe_ratio", "skewness",
              "sortino_ratio", "tracking_error", "treynor_ratio", "ulcer_index", "upside_capture", "value_at_risk",
              "volatility", "win_rate"]
SUMMARY_KEYS = ["count", "min", "p01", "p05", "p10", "p25", "p50", "p75", "p90", "p95", "p99", "max", "mean", "std",
                "iqr", "mad", "skewness", "kurtosis", "cv"]

S = object()  # where a row's sequence arguments go
EMPTY_SUMMARY = {"count": 0, **{key: NAN for key in SUMMARY_KEYS[1:]}}

# Every function: its module, text signature, the arguments of a call (S for each sequence) and what an
# empty sequence gives (None for the three functions that take no sequence).
TABLE = [
    (mc, "antithetic_estimator(normal, antithetic)", (S, S), ([], 0.0)),
    (mc, "confidence_interval_95(values)", (S,), (NAN, NAN)),
    (mc, "control_variate_adjust(target, control, expected_control)", (S, S, 0.5), ([], 0.0, 0.0)),
    (mc, "cornish_fisher_var(confidence, mean, std, skewness, kurtosis)", (0.95, 0.0, 1.0, 0.1, 0.2), None),
    (mc, "cornish_fisher_z(z_normal, skewness, kurtosis)", (1.5, 0.1, 0.2), None),
    (mc, "effective_sample_size(values)", (S,), 0.0),
    (mc, "mc_mean(values)", (S,), NAN),
    (mc, "moment_match(values, target_mean, target_std)", (S, 1.0, 2.0), []),
    (mc, "normal_quantile(p)", (0.3,), None),
    (mc, "percentile_summary(values)", (S,), EMPTY_SUMMARY),
    (mc, "prob_above(values, threshold)", (S, 2.5), NAN),
    (mc, "prob_below(values, threshold)", (S, 2.5), NAN),
    (mc, "quantile(sorted, p)", (S, 0.4), NAN),
    (mc, "running_mean(values)", (S,), []),
    (mc, "running_stderr(values)", (S,), []),
    (mc, "sample_std(values)", (S,), NAN),
    (mc, "standard_error(values)", (S,), NAN),
    (rm, "annualized_return(returns, periods_per_year=365.0)", (S,), NAN),
    (rm, "beta(returns, benchmark)", (S, S), NAN),
    (rm, "calmar_ratio(returns, periods_per_year=365.0)", (S,), NAN),
    (rm, "correlation(a, b)", (S, S), NAN),
    (rm, "cvar(returns, confidence=0.95)", (S,), NAN),
    (rm, "downside_capture(returns, benchmark)", (S, S), 0.0),
    (rm, "excess_return(returns, benchmark)", (S, S), NAN),
    (rm, "information_ratio(returns, benchmark)", (S, S), NAN),
    (rm, "kurtosis(returns)", (S,), NAN),
    (rm, "last_drawdown(prices)", (S,), 0.0),
    (rm, "max_drawdown(prices)", (S,), 0.0),
    (rm, "mean_return(returns)", (S,), NAN),
    (rm, "omega_ratio(returns, threshold=0.0)", (S,), 0.0),
    (rm, "pain_ratio(prices, rfr=0.0)", (S,), 0.0),
    (rm, "profit_factor(returns)", (S,), 0.0),
    (rm, "recovery_factor(prices)", (S,), 0.0),
    (rm, "returns(prices)", (S,), []),
    (rm, "sharpe_ratio(returns, risk_free_rate=0.0)", (S,), NAN),
    (rm, "skewness(returns)", (S,), NAN),
    (rm, "sortino_ratio(returns, risk_free_rate=0.0)", (S,), NAN),
    (rm, "tracking_error(returns, benchmark)", (S, S), NAN),
    (rm, "treynor_ratio(returns, benchmark, rfr=0.0)", (S, S), NAN),
    (rm, "ulcer_index(prices)", (S,), 0.0),
    (rm, "upside_capture(returns, benchmark)", (S, S), 0.0),
    (rm, "value_at_risk(returns, confidence=0.95)", (S,), NAN),
    (rm, "volatility(returns)", (S,), NAN),
    (rm, "win_rate(returns)", (S,), 0.0),
]


def name_of(signature):
    return signature.split("(")[0]


def function(row):
    return getattr(row[0], name_of(row[1]))


def call(row, seq):
    return function(row)(*[seq if a is S else a for a in row[2]])


def parameters(row, required_only=False):
    listed = row[1][len(name_of(row[1])) + 1:-1].split(", ")
    return [p.split("=")[0] for p in listed if not (required_only and "=" in p)]


def same(a, b):
    """Equal results, NaN equal to NaN and float types kept."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, (list, tuple)) and type(a) is type(b):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


SEQUENCE_ROWS = [row for row in TABLE if S in row[2]]
SCALAR_ROWS = [row for row in TABLE if S not in row[2]]
ROW_IDS = [name_of(row[1]) for row in TABLE]
DATA = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]


def test_table_holds_every_function_in_the_order_of_all():
    assert mc.__all__ == MC_NAMES
    assert rm.__all__ == RISK_NAMES
    assert [name_of(row[1]) for row in TABLE] == MC_NAMES + RISK_NAMES


def test_submodules_sit_between_the_classes_submodules_and_test_common():
    names = kelvara.__all__
    order = [names.index(n) for n in ("execution_cost", "calibration", "mc_stats", "risk_metrics", "test_common")]
    assert order == sorted(order) and order[2] == order[1] + 1 and order[3] == order[2] + 1
    for short in ("calibration", "mc_stats", "risk_metrics"):
        module = getattr(kelvara, short)
        assert module.__name__ == short and module.__doc__ == ""
        assert short not in sys.modules and "kelvara." + short not in sys.modules


@pytest.mark.parametrize("row", TABLE, ids=ROW_IDS)
def test_text_signature_and_binding(row):
    fn = function(row)
    signature = row[1]
    assert fn.__text_signature__ == signature[len(name_of(signature)):]
    assert str(inspect.signature(fn)) == signature[len(name_of(signature)):]
    assert fn.__name__ == name_of(signature) and fn.__module__ == row[0].__name__
    assert fn.__doc__ and "\n--\n" not in fn.__doc__
    args = [list(DATA) if a is S else a for a in row[2]]
    names = parameters(row)
    by_keyword = fn(**dict(zip(names, args)))
    assert same(by_keyword, fn(*args))
    with pytest.raises(TypeError, match=rf"^{name_of(signature)}\(\) takes {len(names)} positional arguments? but "
                                        rf"{len(names) + 1} were given$"):
        fn(*args, *([0.0] * (len(names) - len(args))), 0.0)
    with pytest.raises(TypeError, match=rf"^{name_of(signature)}\(\) got an unexpected keyword argument 'bogus'$"):
        fn(*args, bogus=1)
    with pytest.raises(TypeError, match=rf"^{name_of(signature)}\(\) got multiple values for argument '{names[0]}'$"):
        fn(*args, **{names[0]: args[0]})
    required = parameters(row, required_only=True)
    with pytest.raises(TypeError, match=rf"^{name_of(signature)}\(\) missing {len(required)} required positional "
                                        rf"arguments?: '{required[0]}'"):
        fn()


@pytest.mark.parametrize("fn, doc", [
    (mc.percentile_summary, "Full distributional summary: percentiles, robust stats, shape.\n\n"
                            "Returns a Python dict with 19 keys: count, min, p01..p99, max, mean, std,\n"
                            "iqr, mad, skewness, kurtosis, cv."),
    (mc.antithetic_estimator, "Antithetic estimator: average paired normal/antithetic samples.\n\n"
                              "Returns (averaged_values, variance_reduction_pct)."),
    (rm.treynor_ratio, "Treynor ratio: excess return / beta."),
    (rm.sortino_ratio, "Sortino ratio with correct TDD (divides by N, not n_neg)."),
])
def test_docs(fn, doc):
    assert fn.__doc__ == doc


def read_only(a):
    a.flags.writeable = False
    return a


def unaligned(data):
    """float64 values at an address that is not a multiple of 8."""
    raw = np.zeros(len(data) * 8 + 1, dtype=np.uint8)
    a = raw[1:].view(np.float64)
    a[:] = data
    assert a.ctypes.data % 8 != 0
    return a


KINDS = {
    "tuple": tuple,
    "range": lambda data: range(1, 9),
    "numpy": lambda data: np.array(data),
    "numpy-float32": lambda data: np.array(data, dtype=np.float32),
    "numpy-strided": lambda data: np.repeat(np.array(data), 3)[::3],
    "numpy-reversed": lambda data: np.array(data[::-1])[::-1],
    "numpy-big-endian": lambda data: np.array(data, dtype=">f8"),
    "numpy-int64": lambda data: np.array(data, dtype=np.int64),
    "numpy-read-only": lambda data: read_only(np.array(data)),
    "numpy-unaligned": lambda data: unaligned(data),
    "numpy-2d-column": lambda data: np.array(data).reshape(-1, 1)[:, 0],
    "array.array": lambda data: array.array("d", data),
    "array.array-float": lambda data: array.array("f", data),
    "memoryview": lambda data: memoryview(array.array("d", data)),
    "memoryview-strided": lambda data: memoryview(array.array("d", [x for x in data for _ in range(2)]))[::2],
    "list-subclass": type("Prices", (list,), {}),
    "ints-and-bools": lambda data: [int(x) if x != 1.0 else True for x in data],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_every_sequence_kind_reads_like_a_list(row, kind):
    data = [float(x) for x in range(1, 9)] if kind == "range" else DATA
    assert same(call(row, KINDS[kind](data)), call(row, list(data)))


@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_empty_one_value_and_nan(row):
    assert same(call(row, []), row[3])
    expected_type = type(row[3])
    for seq in ([2.0], [1.0, NAN, 3.0, 2.0, 5.0], [NAN]):
        assert type(call(row, seq)) is expected_type


class RaisesTypeError:
    def __float__(self):
        raise TypeError("no float here") from KeyError("reason")


class RaisesValueError:
    def __float__(self):
        raise ValueError("not a number I know")


def generator():
    yield 1.0


@pytest.mark.parametrize("refused, reason", [
    ("1.5", "a str is not accepted where a sequence is expected"),
    (generator(), "'generator' object cannot be cast as 'Sequence'"),
    (iter([1.0]), "'list_iterator' object cannot be cast as 'Sequence'"),
    (2.0, "'float' object cannot be cast as 'Sequence'"),
    ({1.0}, "'set' object cannot be cast as 'Sequence'"),
    (None, "'NoneType' object cannot be cast as 'Sequence'"),
    ([1.0, "a"], "must be real number, not str"),
    ([RaisesTypeError()], "no float here"),
], ids=["str", "generator", "iterator", "float", "set", "None", "str-element", "failing-float"])
@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_refused_sequences_name_the_first_sequence_parameter(row, refused, reason):
    first = parameters(row)[row[2].index(S)]
    with pytest.raises(TypeError) as caught:
        call(row, refused)
    assert str(caught.value) == f"argument '{first}': {reason}"
    if reason == "no float here":
        assert isinstance(caught.value.__cause__, KeyError)  # the replaced error's cause is kept
    else:
        assert caught.value.__cause__ is None


class LyingLength:
    """A sequence of DATA whose __len__ gives `length` (or raises it)."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return DATA[i]


class NoLength:
    """A sequence without a length: its items alone count."""

    def __getitem__(self, i):
        return DATA[i]


@pytest.mark.parametrize("length, error, text", [
    (2**63, OverflowError, "cannot fit 'int' into an index-sized integer"),
    (2**64 + len(DATA), OverflowError, "cannot fit 'int' into an index-sized integer"),
    (-1, ValueError, "__len__() should return >= 0"),
    (len(DATA) + 1, TypeError, f"the sequence's length ({len(DATA) + 1}) is not the number of its items ({len(DATA)})"),
    (0, TypeError, f"the sequence's length (0) is not the number of its items ({len(DATA)})"),
    (RuntimeError("len failed"), RuntimeError, "len failed"),
], ids=["2**63", "2**64+n", "-1", "n+1", "0", "raises"])
@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_a_length_that_is_not_the_items_count_is_refused(row, length, error, text):
    # No function answers for a sequence whose __len__ lies or fails: the call raises.
    with pytest.raises(error) as caught:
        call(row, LyingLength(length))
    if error is TypeError:
        text = f"argument '{parameters(row)[row[2].index(S)]}': {text}"
    assert str(caught.value) == text


@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_a_sequence_without_a_length_counts_its_items(row):
    assert same(call(row, NoLength()), call(row, DATA))


@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_other_errors_pass_unchanged(row):
    with pytest.raises(ValueError, match="^not a number I know$"):
        call(row, [1.0, RaisesValueError()])


@pytest.mark.parametrize("row", SCALAR_ROWS, ids=[name_of(r[1]) for r in SCALAR_ROWS])
def test_float_parameters(row):
    fn = function(row)
    args = list(row[2])
    expected = fn(*args)
    assert isinstance(expected, float)
    ints = [0, 1, 2, 1, 0][:len(args)]
    assert same(fn(*ints), fn(*[float(i) for i in ints]))
    assert same(fn(*[bool(i) for i in ints]), fn(*[float(bool(i)) for i in ints]))
    for i, name in enumerate(parameters(row)):
        for bad, reason in ((None, "must be real number, not NoneType"), ("0.5", "must be real number, not str")):
            with pytest.raises(TypeError) as caught:
                fn(*args[:i], bad, *args[i + 1:])
            assert str(caught.value) == f"argument '{name}': {reason}"
    assert same(fn(*[np.float64(a) for a in args]), expected)  # numpy's scalars as floats


def test_defaults_and_explicit_none():
    r = [0.01, -0.02, 0.03, 0.0, 0.015]
    assert rm.sharpe_ratio(r) == rm.sharpe_ratio(r, 0.0) == rm.sharpe_ratio(r, risk_free_rate=0)
    assert rm.sharpe_ratio(r, 0) == rm.sharpe_ratio(r, 0.0)
    assert rm.cvar(r) == rm.cvar(r, 0.95) and rm.value_at_risk(r) == rm.value_at_risk(r, confidence=0.95)
    assert rm.annualized_return(r) == rm.annualized_return(r, 365.0)
    assert rm.treynor_ratio(r, r[::-1], rfr=0.001) == rm.treynor_ratio(r, r[::-1], 0.001)
    with pytest.raises(TypeError, match="^argument 'risk_free_rate': must be real number, not NoneType$"):
        rm.sharpe_ratio([0.1, 0.2], None)
    with pytest.raises(TypeError, match="^argument 'rfr': must be real number, not NoneType$"):
        rm.pain_ratio([1.0, 2.0], rfr=None)
    with pytest.raises(TypeError, match=r"^prob_above\(\) missing 1 required positional argument: 'threshold'$"):
        mc.prob_above([1.0])
    with pytest.raises(TypeError, match=r"^beta\(\) missing 2 required positional arguments: 'returns' and "
                                        r"'benchmark'$"):
        rm.beta()


def test_sequences_are_read_once_in_order_and_the_second_after_the_first():
    seen = []

    class Number:
        def __init__(self, value):
            self.value = value

        def __float__(self):
            seen.append(self.value)
            return self.value

    mc.antithetic_estimator([Number(1.0), Number(2.0)], (Number(3.0),))
    assert seen == [1.0, 2.0, 3.0]
    # A list changed by an element's conversion is read as it stands at each step.
    values = [1.0]

    class Grows:
        def __float__(self):
            values.append(5.0)
            return 3.0

    values.append(Grows())
    assert mc.mc_mean(values) == 3.0  # 1.0, 3.0 and the 5.0 appended while reading


# ---- values against numpy and scipy ----

@functools.cache
def sample():
    return np.random.default_rng(7).standard_t(5, size=500) * 0.02


def test_moments_against_numpy_and_scipy():
    SAMPLE = sample()
    x = SAMPLE.tolist()
    assert rm.volatility(x) == pytest.approx(np.std(SAMPLE, ddof=1), rel=1e-12)
    assert mc.sample_std(x) == pytest.approx(np.std(SAMPLE, ddof=1), rel=1e-12)
    assert mc.mc_mean(x) == pytest.approx(np.mean(SAMPLE), rel=1e-12)
    assert mc.standard_error(x) == pytest.approx(scipy_stats.sem(SAMPLE), rel=1e-12)
    assert rm.skewness(x) == pytest.approx(scipy_stats.skew(SAMPLE, bias=False), rel=1e-10)
    assert rm.kurtosis(x) == pytest.approx(scipy_stats.kurtosis(SAMPLE, bias=False), rel=1e-10)
    other = SAMPLE[::-1] * 0.5 + 0.001
    assert rm.correlation(x, other.tolist()) == pytest.approx(np.corrcoef(SAMPLE, other)[0, 1], rel=1e-10)
    running = np.cumsum(SAMPLE) / np.arange(1, SAMPLE.size + 1)
    np.testing.assert_allclose(mc.running_mean(x), running, rtol=1e-11)
    prices = 100 * np.cumprod(1 + SAMPLE)
    np.testing.assert_allclose(rm.returns(prices.tolist()), prices[1:] / prices[:-1] - 1, rtol=1e-9, atol=1e-15)


def test_percentiles_against_numpy():
    SAMPLE = sample()
    s = mc.percentile_summary(SAMPLE)
    assert list(s) == SUMMARY_KEYS
    assert s["count"] == SAMPLE.size and type(s["count"]) is int
    for key, q in (("p01", 1), ("p05", 5), ("p10", 10), ("p25", 25), ("p50", 50), ("p75", 75), ("p90", 90),
                   ("p95", 95), ("p99", 99)):
        assert s[key] == pytest.approx(np.percentile(SAMPLE, q), rel=1e-12, abs=1e-15), key
    assert (s["min"], s["max"]) == (SAMPLE.min(), SAMPLE.max())
    assert s["iqr"] == pytest.approx(np.percentile(SAMPLE, 75) - np.percentile(SAMPLE, 25), rel=1e-12)
    assert s["mad"] == pytest.approx(np.median(np.abs(SAMPLE - np.median(SAMPLE))), rel=1e-12)
    assert s["std"] == pytest.approx(np.std(SAMPLE, ddof=1), rel=1e-12)
    assert s["cv"] == pytest.approx(np.std(SAMPLE, ddof=1) / abs(np.mean(SAMPLE)), rel=1e-10)
    ordered = sorted(SAMPLE.tolist())
    assert mc.quantile(ordered, 0.37) == pytest.approx(np.quantile(SAMPLE, 0.37), rel=1e-12)


def test_percentile_summary_edges():
    assert same(mc.percentile_summary([]), EMPTY_SUMMARY)
    one = mc.percentile_summary([5.0])
    assert one["count"] == 1
    assert all(one[k] == 5.0 for k in SUMMARY_KEYS[1:13])
    assert (one["iqr"], one["mad"]) == (0.0, 0.0)
    assert all(math.isnan(one[k]) for k in ("std", "skewness", "kurtosis", "cv"))
    assert same(mc.percentile_summary([1.0, NAN, math.inf, -math.inf]), mc.percentile_summary([1.0]))


@pytest.mark.parametrize("values", [
    [1e300, 1.0, -1e300, 3.0],  # sorted, the huge values cancel first and the small ones are lost
    [3.0, 1e16, 1.0, -1e16, NAN, 1.0],
    [0.1, 0.7, 0.2, math.inf, 0.3, -0.4, 1e-17, 5.0],
], ids=["cancelling", "lost-units", "rounding"])
def test_percentile_summary_moments_follow_the_input_order(values):
    # The mean is mc_mean's over the finite values; the moments add in the same order; the order
    # statistics still come from the sorted values.
    s = mc.percentile_summary(values)
    finite = [v for v in values if math.isfinite(v)]
    assert bits_equal(s["mean"], mc.mc_mean(finite))
    assert bits_equal(s, summary_reference(np.array(values)))
    assert s["min"] == min(finite) and s["max"] == max(finite)


def test_percentile_summary_mean_of_cancelling_values():
    values = [1e300, 1.0, -1e300, 3.0]
    assert (mc.percentile_summary(values)["mean"], mc.mc_mean(values)) == (0.75, 0.75)


@pytest.mark.parametrize("fn, args, expected", [
    (mc.normal_quantile, (0.975,), 1.9603949169253396),
    (mc.normal_quantile, (0.5,), 0.0),
    (mc.normal_quantile, (0.0,), -math.inf),
    (mc.normal_quantile, (1.0,), math.inf),
    (mc.normal_quantile, (NAN,), NAN),
    (mc.cornish_fisher_z, (2.0, 0.0, 3.0), 2.25),
    (mc.cornish_fisher_z, (1.3, 0.0, 0.0), 1.3),
    (rm.ulcer_index, ([100, 50],), 35.35533905932738),
    (rm.ulcer_index, ([],), 0.0),
    (rm.max_drawdown, ([100.0, 50.0, 100.0],), 0.5),
    (rm.max_drawdown, ([-1.0, -2.0],), 0.0),
    (rm.returns, ([1.0, 0.0, 2.0],), [-1.0]),
    (mc.quantile, ([1.0, 2.0, 3.0, 4.0], 0.5), 2.5),
    (mc.quantile, ([1.0, 2.0], 1.5), NAN),
    (mc.quantile, ([3.0, 1.0], 0.0), 3.0),
    (rm.value_at_risk, ([-0.1, 0.0, 0.1],), 0.1),
    (rm.cvar, ([-0.1, 0.0, 0.1],), 0.1),
    (mc.running_stderr, ([1.0, 2.0],), [NAN, 0.5]),
    (mc.effective_sample_size, ([1.0, 2.0, 3.0],), 3.0),
    (mc.moment_match, ([1.0], 0.0, 1.0), [1.0]),
    (mc.moment_match, ([2.0, 2.0], 5.0, 1.0), [5.0, 5.0]),
    (mc.control_variate_adjust, ([1.0, 2.0], [1.0, 2.0], 0.0), ([1.0, 2.0], 0.0, 0.0)),
    (mc.antithetic_estimator, ([], [1.0]), ([], 0.0)),
])
def test_fixed_values(fn, args, expected):
    assert same(fn(*args), expected)


def test_cornish_fisher_z_with_skew():
    assert mc.cornish_fisher_z(2.0, 1.0, 0.0) == pytest.approx(2.333333, abs=1e-6)


# ---- buffers of doubles read in place ----

def total_order_sorted(x):
    """x sorted by the IEEE 754 total order (-0.0 before 0.0, NaNs by sign at the ends)."""
    bits = np.ascontiguousarray(x, dtype=np.float64).view(np.int64)
    return x[np.argsort(bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF), kind="stable")]


def sequential_sum(values):
    total = -0.0
    for v in values:
        total += v
    return total


def summary_reference(values):
    """percentile_summary as a full sort gives its order statistics, sums over the finite values in
    the input's order its mean, standard deviation and coefficient of variation, and skewness and
    kurtosis over the finite values its shape."""
    finite = values[np.isfinite(values)].tolist()
    x = total_order_sorted(values[np.isfinite(values)]).tolist()
    m = len(x)

    def q(sorted_values, p):
        if p == 1.0:
            return sorted_values[-1]
        pos = p * (m - 1)
        lo = math.floor(pos)
        frac = pos - math.trunc(pos)
        return (1.0 - frac) * sorted_values[lo] + frac * sorted_values[lo + 1]

    out = {"count": m, "min": x[0], "max": x[-1]}
    for key, p in (("p01", 0.01), ("p05", 0.05), ("p10", 0.1), ("p25", 0.25), ("p50", 0.5), ("p75", 0.75),
                   ("p90", 0.9), ("p95", 0.95), ("p99", 0.99)):
        out[key] = q(x, p)
    out["iqr"] = out["p75"] - out["p25"]
    out["mad"] = q(sorted(abs(v - out["p50"]) for v in x), 0.5)
    mean = sequential_sum(finite) / m
    m2 = -0.0
    for v in finite:
        d = v - mean
        m2 += d * d
    std = math.sqrt(m2 / (m - 1.0))
    out.update(mean=mean, std=std, skewness=rm.skewness(finite), kurtosis=rm.kurtosis(finite), cv=std / abs(mean))
    return {key: out[key] for key in SUMMARY_KEYS}


def bits_equal(a, b):
    """Equal as IEEE 754 bit patterns (floats), element by element for lists, tuples and dicts."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)) and type(a) is type(b):
        return len(a) == len(b) and all(bits_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(bits_equal(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@functools.cache
def big():
    """Values large enough for the sampled selection and the radix sort, with NaNs, infinities, signed
    zeros and ties; and prices made of them."""
    values = np.random.default_rng(11).standard_t(4, size=70_001) * 0.01
    values[::1000] = 0.0
    values[500::1000] = -0.0
    values[7::5000] = NAN
    values[9::7000] = math.inf
    values[11::9000] = -math.inf
    prices = 100.0 * np.cumprod(1.0 + np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0))
    prices[123] = 0.0
    return values, prices


@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=[name_of(r[1]) for r in SEQUENCE_ROWS])
def test_arrays_and_lists_give_the_same_bits(row):
    BIG, BIG_PRICES = big()
    if name_of(row[1]) == "running_stderr":
        data = BIG[:3000]  # quadratic: every prefix recomputed
    elif "prices" in parameters(row):
        data = BIG_PRICES
    else:
        data = BIG
    from_list = call(row, data.tolist())
    assert bits_equal(call(row, data), from_list)
    assert bits_equal(call(row, array.array("d", data.tolist())), from_list)
    assert bits_equal(call(row, np.repeat(data, 2)[::2]), from_list)  # strided: copied from the buffer


def test_percentile_summary_and_value_at_risk_match_a_full_sort():
    BIG, _ = big()
    finite = BIG[np.isfinite(BIG)]
    assert bits_equal(mc.percentile_summary(BIG), summary_reference(BIG))
    assert bits_equal(mc.percentile_summary(BIG[::-1].copy()), summary_reference(BIG[::-1].copy()))
    ordered = total_order_sorted(BIG)
    for confidence in (0.95, 0.99, 0.5, 0.0, 1.0, 0.999999):
        k = min(max(math.floor(BIG.size * (1.0 - confidence)), 0), BIG.size - 1)
        assert bits_equal(rm.value_at_risk(BIG, confidence), -float(ordered[k])), confidence
    assert mc.percentile_summary(finite)["count"] == finite.size


def random_inputs(count, seed):
    """`count` float64 arrays of 1 to 60 values: normal, heavy-tailed, skewed or with many ties, at
    scales from 1e-8 to 1e8 around an offset, a few holding NaN or an infinity."""
    rng = np.random.default_rng(seed)
    draws = [lambda n: rng.standard_normal(n), lambda n: rng.standard_t(3, n), lambda n: rng.lognormal(0, 1, n),
             lambda n: rng.integers(-3, 4, n).astype(float)]
    for _ in range(count):
        n = int(rng.integers(1, 61))
        x = draws[int(rng.integers(len(draws)))](n) * 10.0 ** rng.integers(-8, 9) + rng.normal(0, 10)
        if rng.random() < 0.2:
            x[rng.integers(0, n, 2)] = rng.choice([NAN, math.inf, -math.inf], 2)
        yield x


def test_percentile_summary_moments_are_skewness_and_kurtosis_of_the_finite_values():
    # Bit for bit the single functions over the finite values in the input's order; both within
    # rounding of scipy's bias-corrected estimators.
    compared = 0
    for x in random_inputs(5000, 20261215):
        s = mc.percentile_summary(x)
        finite = x[np.isfinite(x)]
        assert bits_equal(s["mean"], mc.mc_mean(finite.tolist()))
        assert bits_equal(s["skewness"], rm.skewness(finite.tolist()))
        assert bits_equal(s["kurtosis"], rm.kurtosis(finite.tolist()))
        if finite.size >= 4 and np.ptp(finite) > 1e-6 * np.abs(finite).max():
            compared += 1
            skew = scipy_stats.skew(finite, bias=False)
            kurt = scipy_stats.kurtosis(finite, bias=False)
            assert s["skewness"] == pytest.approx(skew, abs=1e-7 * max(1.0, abs(skew))), list(finite)
            assert s["kurtosis"] == pytest.approx(kurt, abs=1e-7 * max(1.0, abs(kurt))), list(finite)
        elif finite.size < 3:
            assert math.isnan(s["skewness"]) and math.isnan(s["kurtosis"])
    assert compared > 3500


def test_list_functions_against_plain_loops():
    BIG, BIG_PRICES = big()
    x = BIG[np.isfinite(BIG)][:20_000].tolist()
    total, running = 0.0, []
    for i, v in enumerate(x):
        total += v
        running.append(total / (i + 1))
    assert bits_equal(mc.running_mean(np.array(x)), running)
    p = BIG_PRICES[:20_000].tolist()
    assert bits_equal(rm.returns(np.array(p)), [(b - a) / a for a, b in zip(p, p[1:]) if a != 0.0])
    assert bits_equal(kelvara.calibration.log_returns(np.array(p)),
                      [math.log(b / a) for a, b in zip(p, p[1:]) if a > 0.0 and b > 0.0])
    assert rm.returns(np.array([1.0, 0.0, 0.0, 2.0])) == [-1.0]  # pairs starting at 0 are skipped
    assert mc.running_mean(np.array([])) == [] and rm.returns(np.array([5.0])) == []


def test_a_buffer_read_in_place_cannot_be_resized_during_the_call():
    values = array.array("d", [1.0, 2.0, 3.0])

    class Resizes:
        def __float__(self):
            values.extend([9.0] * 100_000)
            return 1.5

    with pytest.raises(BufferError):
        mc.prob_above(values, Resizes())
    assert values.tolist() == [1.0, 2.0, 3.0]
    values.extend([4.0])  # released when the call returned
    assert mc.prob_above(values, 1.5) == 0.75


@pytest.mark.parametrize("make", [lambda: np.float64(1.0), lambda: np.array(1.0)], ids=["numpy-scalar", "numpy-0d"])
def test_numpy_objects_without_a_length_are_refused_as_today(make):
    refused = make()
    with pytest.raises(TypeError):
        mc.mc_mean(refused)
