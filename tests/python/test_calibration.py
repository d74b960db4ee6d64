"""`kelvara.calibration`: GBM calibration of price series with its edge values, the Hurst exponent
against an independent rescaled-range model, calibration of simulated paths back to their parameters,
and the read-only result class `CalibrationParams`."""

import inspect
import math
import os
import subprocess
import sys

import pytest

import kelvara
from needs import optional_module

np = optional_module("the checks against numpy", "numpy")

cal = kelvara.calibration
ATTRIBUTES = ["drift_annual", "volatility_annual", "drift_per_obs", "volatility_per_obs", "skewness", "kurtosis",
              "hurst_exponent", "jarque_bera", "is_normal", "last_price", "first_price", "num_observations",
              "annualization_factor", "historical_return_pct", "historical_max_dd_pct", "historical_sharpe"]


def test_all_and_signatures():
    assert cal.__all__ == ["CalibrationParams", "calibrate_gbm", "hurst_exponent", "jarque_bera", "log_returns"]
    assert str(inspect.signature(cal.calibrate_gbm)) == "(prices, observe_interval, blocks_per_year=Ellipsis)"
    assert cal.calibrate_gbm.__text_signature__ == "(prices, observe_interval, blocks_per_year=...)"
    assert cal.calibrate_gbm.__doc__ == (
        "Calibrate GBM parameters from a historical price series.\n\nArgs:\n"
        "    prices: List of historical prices (at least 3 values).\n"
        "    observe_interval: Blocks between observations (e.g. 100).\n"
        "    blocks_per_year: Blocks per year (default: 2_628_000; assuming 1 block per 12 seconds).\n\n"
        "Returns:\n    CalibrationParams with 16 fields.")
    assert cal.hurst_exponent.__text_signature__ == "(returns)"
    assert cal.hurst_exponent.__doc__ == ("Hurst exponent via R/S analysis.\n\n"
                                          "Returns 0.5 for random walk, <0.5 mean-reverting, >0.5 trending.")
    assert cal.jarque_bera.__text_signature__ == "(n, skewness, kurtosis)"
    assert cal.jarque_bera.__doc__ == "Jarque-Bera normality test statistic.\n\nJB < 5.991 => normal at 5% significance."
    assert cal.log_returns.__text_signature__ == "(prices)"
    assert cal.log_returns.__doc__ == "Compute log returns from a price series."


def attrs(params):
    return {name: getattr(params, name) for name in ATTRIBUTES}


def test_three_prices_growing_by_ten_percent():
    p = cal.calibrate_gbm([100, 110, 121], 100)
    a = attrs(p)
    assert a["annualization_factor"] == 26280.0
    assert a["num_observations"] == 2 and type(a["num_observations"]) is int
    assert a["drift_per_obs"] == pytest.approx(math.log(1.1), rel=1e-15)
    assert a["volatility_per_obs"] == 0.0 and a["volatility_annual"] == 0.0
    assert all(math.isnan(a[k]) for k in ("skewness", "kurtosis", "jarque_bera", "historical_sharpe"))
    assert a["is_normal"] is False
    assert a["hurst_exponent"] == 0.5
    assert a["historical_return_pct"] == 20.999999999999996
    assert a["historical_max_dd_pct"] == 0.0
    assert (a["first_price"], a["last_price"]) == (100.0, 121.0)
    assert cal.calibrate_gbm((100, 110, 121), observe_interval=100, blocks_per_year=2628000.0).drift_per_obs == \
        a["drift_per_obs"]


def test_empty_and_single_price():
    p = cal.calibrate_gbm([], 100)
    a = attrs(p)
    assert a["num_observations"] == 0
    for name in ("drift_per_obs", "volatility_per_obs", "volatility_annual", "drift_annual", "skewness", "kurtosis",
                 "jarque_bera"):
        assert math.isnan(a[name]), name
    assert a["hurst_exponent"] == 0.5 and a["is_normal"] is False
    for name in ("first_price", "last_price", "historical_return_pct", "historical_max_dd_pct", "historical_sharpe"):
        assert a[name] == 0.0, name
    assert a["annualization_factor"] == 26280.0
    assert repr(p) == str(p) == "CalibrationParams(drift=NaN, vol=NaN, hurst=0.500, is_normal=false, n=0)"

    one = attrs(cal.calibrate_gbm([42.5], 100))
    assert one["num_observations"] == 0
    assert all(math.isnan(one[k]) for k in ("drift_per_obs", "volatility_per_obs", "skewness", "kurtosis"))
    assert (one["historical_return_pct"], one["historical_sharpe"]) == (0.0, 0.0)
    assert one["first_price"] == one["last_price"] == 42.5


def test_a_zero_price_skips_its_log_returns_and_is_a_full_drawdown():
    a = attrs(cal.calibrate_gbm([100.0, 0.0, 110.0, 121.0], 100))
    assert a["num_observations"] == 1
    assert (a["first_price"], a["last_price"]) == (100.0, 121.0)
    assert a["historical_return_pct"] == pytest.approx(21.0)
    assert a["historical_max_dd_pct"] == 100.0
    assert cal.calibrate_gbm([10, 5, 12], 1).historical_max_dd_pct == 50.0


def test_annualisation_edges_and_text_of_infinities():
    assert cal.calibrate_gbm([1.0, 2.0, 3.0], 100, blocks_per_year=0.0).annualization_factor == 0.0
    p = cal.calibrate_gbm([100, 110, 100, 120], 0)  # no error for an interval of 0
    assert p.annualization_factor == math.inf
    assert repr(p) == "CalibrationParams(drift=inf, vol=inf, hurst=0.500, is_normal=false, n=3)"
    falling = cal.calibrate_gbm([100, 10, 1], 1, 1.7e308)  # equal log returns, an overflowing drift
    assert repr(falling) == "CalibrationParams(drift=-inf, vol=0.0000, hurst=0.500, is_normal=false, n=2)"


def test_text_rounds_to_fixed_digits():
    p = cal.calibrate_gbm([100, 101, 99, 102, 98, 103], 100)
    expected = (f"CalibrationParams(drift={p.drift_annual:.4f}, vol={p.volatility_annual:.4f}, "
                f"hurst={p.hurst_exponent:.3f}, is_normal={str(p.is_normal).lower()}, n=5)")
    assert repr(p) == expected


def test_calibration_params_is_a_read_only_result():
    p = cal.calibrate_gbm([100, 110, 121], 100)
    cls = cal.CalibrationParams
    assert type(p) is cls
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("kelvara.calibration", "CalibrationParams",
                                                              "GBM calibration result with 16 fields.")
    assert [n for n, v in vars(cls).items() if isinstance(v, property)] == ATTRIBUTES
    for name in ATTRIBUTES:
        with pytest.raises(AttributeError):
            setattr(p, name, 1.0)
        with pytest.raises(AttributeError):
            delattr(p, name)
    with pytest.raises(AttributeError):
        p.undeclared = 1
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert p != cal.calibrate_gbm([100, 110, 121], 100)  # identity equality, as object's
    assert type(p.is_normal) is bool and type(p.drift_annual) is float


@pytest.mark.parametrize("call, error, message", [
    (lambda: cal.calibrate_gbm([1.0, 2.0], 100.0), TypeError,
     "argument 'observe_interval': 'float' object cannot be interpreted as an integer"),
    (lambda: cal.calibrate_gbm([1.0, 2.0], -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: cal.calibrate_gbm([1.0, 2.0], 2 ** 64), OverflowError, "int too big to convert"),
    (lambda: cal.calibrate_gbm("1,2", 1), TypeError, "argument 'prices': a str is not accepted where a sequence is expected"),
    (lambda: cal.calibrate_gbm([1.0], 1, None), TypeError,
     "argument 'blocks_per_year': must be real number, not NoneType"),
    (lambda: cal.calibrate_gbm([1.0]), TypeError,
     "calibrate_gbm() missing 1 required positional argument: 'observe_interval'"),
    (lambda: cal.jarque_bera(3.0, 0.0, 0.0), TypeError,
     "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: cal.hurst_exponent(x for x in [1.0]), TypeError,
     "argument 'returns': 'generator' object cannot be cast as 'Sequence'"),
    (lambda: cal.log_returns(prices="12"), TypeError, "argument 'prices': a str is not accepted where a sequence is expected"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value) == message


def test_integer_arguments_take_index_objects():
    assert cal.calibrate_gbm([1.0, 2.0], np.uint64(50)).annualization_factor == 2628000.0 / 50
    assert cal.calibrate_gbm([1.0, 2.0], True).annualization_factor == 2628000.0
    assert cal.jarque_bera(np.int64(6), 1.0, 2.0) == 2.0


@pytest.mark.parametrize("args, expected", [((6, 1.0, 2.0), 2.0), ((100, 0.0, 0.0), 0.0), ((0, 1.0, 1.0), 0.0)])
def test_jarque_bera(args, expected):
    assert cal.jarque_bera(*args) == expected


def test_log_returns():
    assert cal.log_returns([1.0, 2.0]) == [math.log(2.0)]
    assert cal.log_returns([1, 2, 0, 4, 8]) == [math.log(2.0), math.log(2.0)]
    assert cal.log_returns([5.0]) == [] and cal.log_returns([]) == []
    prices = np.exp(np.random.default_rng(3).normal(size=50).cumsum())
    np.testing.assert_allclose(cal.log_returns(prices), np.diff(np.log(prices)), rtol=1e-12, atol=1e-14)


def hurst_model(returns):
    """Rescaled-range estimate written from its definition with numpy."""
    x = np.asarray(returns, dtype=float)
    n = x.size
    if n < 20:
        return 0.5
    points = []
    sizes = [w for w in (10, 20, 40, 80, 160) if w < n]
    if len(sizes) < 2:
        return 0.5
    for w in sizes:
        chunks = x[: n // w * w].reshape(-1, w)
        dev = chunks - chunks.mean(axis=1, keepdims=True)
        y = dev.cumsum(axis=1)
        r = y.max(axis=1) - y.min(axis=1)
        s2 = (dev ** 2).sum(axis=1) / (w - 1)
        keep = s2 > 0
        if keep.any():
            points.append((math.log(w), math.log((r[keep] / np.sqrt(s2[keep])).mean())))
    if len(points) < 2:
        return 0.5
    slope = np.polyfit([p[0] for p in points], [p[1] for p in points], 1)[0]
    return float(min(max(slope, 0.0), 1.0))


@pytest.mark.parametrize("n", [19, 20, 21, 39, 40, 41, 161, 1000])
def test_hurst_against_the_model(n):
    returns = np.random.default_rng(n).normal(0.0, 0.01, size=n)
    assert cal.hurst_exponent(returns.tolist()) == pytest.approx(hurst_model(returns), abs=1e-12)


def test_hurst_edges():
    assert cal.hurst_exponent([0.01] * 20) == 0.5
    for constant in (0.25, 0.01, math.log(1.1)):  # no chunk has a positive variance
        assert cal.hurst_exponent([constant] * 500) == 0.5
    r21 = [math.sin(1.7 * i) for i in range(21)]
    assert cal.hurst_exponent(r21[:20]) == 0.5
    assert cal.hurst_exponent(r21) != 0.5  # the windows 10 and 20
    assert cal.hurst_exponent([1.0, 1.0, -1.0, -1.0] * 100) == 0.0  # a negative slope
    assert cal.hurst_exponent([float(i * i) for i in range(400)]) == 1.0  # above 1


def anis_lloyd_slope():
    """The exponent that rescaled ranges over windows of 10 to 160 give for independent normal returns:
    the slope through the expected R/S of each window (Anis and Lloyd, with the sample deviation's
    n - 1 divisor)."""
    def expected(n):
        total = sum(math.sqrt((n - i) / i) for i in range(1, n))
        return math.exp(math.lgamma((n - 1) / 2) - math.lgamma(n / 2)) / math.sqrt(math.pi) * total * math.sqrt(
            (n - 1) / n)
    windows = [10, 20, 40, 80, 160]
    return np.polyfit(np.log(windows), [math.log(expected(w)) for w in windows], 1)[0]


def test_hurst_of_a_random_walk_is_near_one_half():
    # The returns of a random walk are independent: the exponent tends to 0.5, and over windows of 10
    # to 160 it sits at the small-sample value 0.588 of the expected rescaled ranges. One estimate from
    # 20,000 returns has a standard deviation of about 0.006: each is checked within 0.03 of it.
    expected = anis_lloyd_slope()
    assert expected == pytest.approx(0.588, abs=0.001)
    rng = np.random.default_rng(2024)
    walk = np.cumsum(rng.normal(size=(5, 20_001)), axis=1)
    estimates = [cal.hurst_exponent(np.diff(path)) for path in walk]
    assert all(abs(h - expected) < 0.03 for h in estimates), estimates
    assert all(abs(h - 0.5) < 0.12 for h in estimates)


def test_a_gbm_path_calibrates_back_to_its_parameters():
    # Daily observations (observe_interval blocks apart) of a GBM with annual drift mu and volatility
    # sigma over 400 years: the drift estimate has a standard error of sigma / sqrt(400) = 0.015 and
    # the volatility estimate a relative one of 1 / sqrt(2 n) = 0.0037; the checks allow four of each.
    mu, sigma = 0.08, 0.3
    blocks_per_year, interval = 2628000.0, 7200
    dt = interval / blocks_per_year
    n = 146_000
    rng = np.random.default_rng(11)
    steps = (mu - 0.5 * sigma ** 2) * dt + sigma * math.sqrt(dt) * rng.normal(size=n)
    prices = 50.0 * np.exp(np.concatenate([[0.0], np.cumsum(steps)]))
    p = cal.calibrate_gbm(prices, interval)
    assert p.num_observations == n
    assert p.annualization_factor == blocks_per_year / interval
    assert p.volatility_annual == pytest.approx(sigma, rel=4 / math.sqrt(2 * n))
    assert p.drift_annual == pytest.approx(mu, abs=4 * sigma / math.sqrt(n * dt))
    assert abs(p.skewness) < 4 * math.sqrt(6 / n) and abs(p.kurtosis) < 4 * math.sqrt(24 / n)
    assert p.is_normal is (p.jarque_bera < 5.991)
    assert p.historical_return_pct == pytest.approx((prices[-1] / prices[0] - 1) * 100, rel=1e-12)
    assert p.historical_max_dd_pct == pytest.approx(
        100 * np.max(1 - prices / np.maximum.accumulate(prices)), rel=1e-12)
    simple = prices[1:] / prices[:-1] - 1
    assert p.historical_sharpe == pytest.approx(simple.mean() / simple.std(ddof=1) * math.sqrt(blocks_per_year / interval),
                                                rel=1e-9)


def test_example_runs():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    proc = subprocess.run([sys.executable, os.path.join(root, "examples", "calibration.py")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("CalibrationParams(drift=")
