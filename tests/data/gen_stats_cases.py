#!/usr/bin/env python3
"""Writes stats_cases.txt, the cross-check cases of the statistics library (tests/cpp/statistics).

Every expected value is computed here with numpy/scipy from the statistics' definitions, not
from the C++ code: per period (nothing annualised except where a statistic says so, with a year
of 31,536,000 s), NaN propagating through the arithmetic, drawdowns taken on prices,
scipy.stats.skew/kurtosis(bias=False) for the moments and numpy.quantile(method='linear') for
quantiles. Libraries that annualise or drop NaN are not used: their definitions differ.

Definitions that differ from a naive reading, as the library implements them:
  * beta, correlation, information ratio and Treynor use the first m = min(len a, len b)
    elements of both sequences for every term (covariance, variances and means);
  * resampling interpolates linearly between the last point at or before each target instant
    and the first point at or after it (numpy.interp);
  * the Calmar ratio of a series of prices takes its drawdown over all the prices its returns
    come from (the first one included) and is NaN when they never fall.

Usage: python3 gen_stats_cases.py [output path]   (default: stats_cases.txt beside this file)

Lines: fields separated by '|', the first field names the case; numeric fields hold
space-separated floats as float.hex() texts ('nan', 'inf', '-inf' for those), possibly none.
  <unary>|x|expected                       mean volatility sample_std skewness kurtosis ulcer_index
                                           max_drawdown last_drawdown recovery_factor profit_factor
                                           win_rate standard_error effective_sample_size
  <scalar>|x|s|expected                    sharpe_ratio sortino_ratio annualized_return calmar_ratio
                                           omega_ratio pain_ratio value_at_risk cvar prob_above
                                           prob_below
  <pair>|a|b|expected                      excess_return tracking_error information_ratio beta
                                           correlation upside_capture downside_capture
  treynor_ratio|a|b|rfr|expected
  returns|running_mean|running_stderr|x|expected sequence
  confidence_interval_95|x|lower upper
  moment_match|x|target_mean target_std|expected sequence
  antithetic_estimator|normal|antithetic|averaged values|variance_reduction_pct
  control_variate_adjust|target|control|expected_control|adjusted values|beta r_squared
  normal_quantile|p|value of the rational approximation|scipy.special.ndtri(p)
  cornish_fisher_z|z skewness kurtosis|expected
  cornish_fisher_var|confidence mean std skewness kurtosis|expected
  quantile|sorted|p values|expected, one per p
  percentile_summary|x|count min p01 p05 p10 p25 p50 p75 p90 p95 p99 max mean std iqr mad
                       skewness kurtosis cv
  resample|timestamps (s)|values|step (s)|target timestamps (s)|values
  window|<function>|daily values|expected        window functions over a series sampled daily
  resampled|<function>|timestamps (s)|values|expected
                                                 a time-aware window function over an irregular
                                                 history resampled to one day
  rolling|<statistic>|daily values|k|rate|result timestamps (days)|result values
                                                 a rolling statistic with a one-day step and a
                                                 window of k days
"""

import math
import sys
import warnings

import numpy as np
import scipy.special
import scipy.stats

OUT = sys.argv[1] if len(sys.argv) > 1 else __file__.rsplit("/", 1)[0] + "/stats_cases.txt"
YEAR = 31_536_000.0
DAY = 86_400.0
NAN = float("nan")

warnings.simplefilter("ignore")
rng = np.random.default_rng(20261214)
lines = []


def fmt(xs):
    return " ".join(float(x).hex() for x in np.atleast_1d(np.asarray(xs, dtype=float)))


def emit(name, *fields):
    lines.append("|".join([name] + [f if isinstance(f, str) else fmt(f) for f in fields]))


# ---------------------------------------------------------------- shared definitions
def mean(x):
    return float(np.mean(x)) if len(x) else NAN


def sstd(x):
    return float(np.std(x, ddof=1)) if len(x) >= 2 else NAN


def svar(x):
    return float(np.var(x, ddof=1)) if len(x) >= 2 else NAN


def max_dd_fraction(p):
    """Largest (peak - x) / peak, the peak starting at 0; NaN never becomes the peak."""
    p = np.asarray(p, dtype=float)
    if len(p) == 0:
        return 0.0
    peak = np.fmax.accumulate(np.concatenate([[0.0], p]))[1:]
    with np.errstate(all="ignore"):
        dd = np.where(peak > 0, (peak - p) / peak, NAN)
    dd = dd[~np.isnan(dd)]
    return float(max(0.0, dd.max())) if len(dd) else 0.0


def ulcer(p):
    p = np.asarray(p, dtype=float)
    peak = np.fmax.accumulate(np.concatenate([[-np.inf], p]))[1:]
    with np.errstate(all="ignore"):
        pct = np.where(peak > 0, (p - peak) / peak * 100.0, 0.0)
    return float(np.sqrt(np.sum(pct**2) / len(p)))


def simple_returns(p):
    p = np.asarray(p, dtype=float)
    if len(p) < 2:
        return np.array([])
    a, b = p[:-1], p[1:]
    keep = a != 0
    return (b[keep] - a[keep]) / a[keep]


def tail_index(n, confidence):
    k = math.floor(n * (1 - confidence)) if math.isfinite(n * (1 - confidence)) else -1
    return max(k, 0)


# ---------------------------------------------------------------- portfolio statistics
def r_skew(r):
    if len(r) < 3 or not svar(r) > 0:
        return NAN
    return float(scipy.stats.skew(r, bias=False))


def r_kurt(r):
    if len(r) < 4 or not svar(r) > 0:
        return NAN
    return float(scipy.stats.kurtosis(r, fisher=True, bias=False))


def sharpe(r, rfr):
    if len(r) < 2 or not svar(r) > 0:
        return NAN
    return (mean(r) - rfr) / sstd(r)


def sortino(r, rfr):
    if len(r) == 0:
        return NAN
    d = np.asarray(r) - rfr
    dd = math.sqrt(np.sum(np.minimum(d, 0.0) ** 2) / len(r))
    if dd < 1e-12:
        return NAN
    return (mean(r) - rfr) / dd


def ann_return(r, ppy):
    if len(r) == 0:
        return NAN
    return float(np.prod(1 + np.asarray(r)) ** (ppy / len(r)) - 1)


def calmar(r, ppy):
    if len(r) == 0:
        return NAN
    equity = 100.0 * np.concatenate([[1.0], np.cumprod(1 + np.asarray(r))])
    d = max_dd_fraction(equity)
    return NAN if d == 0 else ann_return(r, ppy) / d


def omega(r, t):
    if len(r) == 0:
        return 0.0
    r = np.asarray(r)
    with np.errstate(invalid="ignore"):
        gains = np.sum(np.where(r - t > 0, r - t, 0.0))
        losses = np.sum(np.where(t - r > 0, t - r, 0.0))
    return 0.0 if abs(losses) < 1e-12 else gains / losses


def pain(p, rfr):
    if len(p) < 2:
        return 0.0
    u = ulcer(p)
    return 0.0 if abs(u) < 1e-12 else (mean(simple_returns(p)) - rfr) / (u / 100.0)


def last_dd(p):
    if len(p) == 0:
        return 0.0
    m = np.fmax.reduce(np.asarray(p, dtype=float), initial=-np.inf)
    return 0.0 if not m > 0 else (m - p[-1]) / m


def recovery(p):
    if len(p) < 2:
        return 0.0
    d = max_dd_fraction(p)
    return 0.0 if abs(d) < 1e-12 else (p[-1] / p[0] - 1) / d


def profit(r):
    if len(r) == 0:
        return 0.0
    r = np.asarray(r)
    gains = np.sum(r[r > 0])
    losses = np.sum(np.abs(r[r < 0]))
    return 0.0 if losses < 1e-12 else gains / losses


def var(r, c):
    if len(r) == 0:
        return NAN
    return float(-np.sort(r)[min(tail_index(len(r), c), len(r) - 1)])


def cvar(r, c):
    if len(r) == 0:
        return NAN
    k = min(max(tail_index(len(r), c), 1), len(r))
    return float(-np.mean(np.sort(r)[:k]))


def common(a, b):
    m = min(len(a), len(b))
    return np.asarray(a[:m]), np.asarray(b[:m])


def tracking(r, b):
    a, c = common(r, b)
    return sstd(a - c) if len(a) >= 2 else NAN


def info_ratio(r, b):
    te = tracking(r, b)
    if te == 0 or math.isnan(te):
        return NAN
    a, c = common(r, b)
    return (mean(a) - mean(c)) / te


def cov(a, b):
    return float(np.cov(a, b, ddof=1)[0, 1]) if len(a) >= 2 else NAN


def beta(r, b):
    a, c = common(r, b)
    v = svar(c)
    if v == 0 or math.isnan(v):
        return NAN
    return cov(a, c) / v


def treynor(r, b, rfr):
    bt = beta(r, b)
    if abs(bt) < 1e-12:
        return 0.0
    a, _ = common(r, b)
    return (mean(a) - rfr) / bt


def corr(x, y):
    a, c = common(x, y)
    va, vc = svar(a), svar(c)
    if not va > 0 or not vc > 0:
        return NAN
    return cov(a, c) / (math.sqrt(va) * math.sqrt(vc))


def capture(r, b, up):
    a, c = common(r, b)
    sel = c > 0 if up else c < 0
    k = int(np.sum(sel))
    sb = np.sum(c[sel])
    if k == 0 or sb == 0:
        return 0.0
    return (np.sum(a[sel]) / k) / (sb / k)


# ---------------------------------------------------------------- Monte Carlo statistics
def ess(x):
    n = len(x)
    if n < 4:
        return float(n)
    x = np.asarray(x)
    d = x - np.mean(x)
    s = np.sum(d**2)
    if s / n < 1e-15:
        return float(n)
    rho = (np.sum(d[1:] * d[:-1]) / (n - 1)) / (s / n)
    return float(min(max(n / max(1 + 2 * rho, 0.1), 1.0), 2.0 * n))


def running_stderr(x):
    return [sstd(x[: k + 1]) / math.sqrt(k + 1) for k in range(len(x))]


def moment_match(x, tm, ts):
    if len(x) <= 1:
        return list(x)
    s = sstd(x)
    if s < 1e-15:
        return [tm] * len(x)
    return list((np.asarray(x) - mean(x)) / s * ts + tm)


def antithetic(a, b):
    m = min(len(a), len(b))
    avg = (np.asarray(a[:m]) + np.asarray(b[:m])) * 0.5
    if m < 2:
        return avg, 0.0
    vn, va = sstd(a[:m]) ** 2, sstd(avg) ** 2  # squares of the sample standard deviations
    if not vn > 1e-15:
        return avg, 0.0
    pct = (1 - va / vn) * 100
    return avg, pct if pct > 0 else 0.0


def control_variate(t, c, e):
    m = min(len(t), len(c))
    if m <= 2:
        return list(t), 0.0, 0.0
    tt, cc = np.asarray(t[:m]), np.asarray(c[:m])
    vc, vt, cv = svar(cc), svar(tt), cov(cc, tt)
    if vc < 1e-15:
        return list(t), 0.0, 0.0
    b = cv / vc
    r2 = min(vc * b * b / vt, 1.0) if vt > 1e-15 else 0.0
    return list(tt - (cc - e) * b), b, r2


def normal_quantile(p):
    """Abramowitz and Stegun 26.2.23."""
    if p <= 0:
        return -math.inf
    if p >= 1:
        return math.inf
    if abs(p - 0.5) < 1e-15:
        return 0.0
    q = min(p, 1 - p)
    t = math.sqrt(-2 * math.log(q))
    z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t**3)
    return -z if p < 0.5 else z


def cf_z(z, s, k):
    return z + (z * z - 1) * s / 6 + (z**3 - 3 * z) * k / 24 - (2 * z**3 - 5 * z) * s * s / 36


def quantile(sorted_x, p):
    if len(sorted_x) == 0 or not (0 <= p <= 1):  # a NaN p included
        return NAN
    return float(np.quantile(np.asarray(sorted_x), p, method="linear"))


def summary(x):
    x = np.sort(np.asarray(x, dtype=float)[np.isfinite(x)])
    m = len(x)
    if m == 0:
        return [0] + [NAN] * 18
    if m == 1:
        v = x[0]
        return [1] + [v] * 11 + [v, NAN, 0.0, 0.0, NAN, NAN, NAN]
    qs = [float(np.quantile(x, q, method="linear")) for q in (0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99)]
    p50 = qs[4]
    mad = float(np.quantile(np.sort(np.abs(x - p50)), 0.5, method="linear"))
    mu = float(np.mean(x))
    sd = sstd(x)
    sk = float(scipy.stats.skew(x, bias=False)) if m > 2 and svar(x) > 0 else NAN
    ku = float(scipy.stats.kurtosis(x, bias=False)) if m >= 4 and svar(x) > 0 else NAN
    cv = sd / abs(mu) if abs(mu) > 1e-15 else NAN
    return [m, x[0]] + qs + [x[-1], mu, sd, qs[5] - qs[3], mad, sk, ku, cv]


# ---------------------------------------------------------------- window functions, rolling statistics
def w_returns(v):
    v = np.asarray(v, dtype=float)
    return v[1:] / v[:-1] - 1


def w_ann(ret, window_seconds):
    return float(np.prod(1 + np.asarray(ret)) ** (1 / (window_seconds / YEAR)) - 1)


def w_drawdown(p):
    """Smallest (x - peak) / peak after the first value; the peak runs from the first value."""
    if len(p) == 0:
        return NAN
    if len(p) == 1:
        return 0.0
    peak, lowest = p[0], NAN
    for x in p[1:]:
        if x > peak or math.isnan(peak):
            peak = x
        dd = (x - peak) / peak
        if math.isnan(lowest) or dd < lowest:
            lowest = dd
    return float(lowest)


def w_vol(ret):
    return sstd(ret) / math.sqrt(DAY / YEAR) if len(ret) >= 2 else NAN


def w_sharpe(ret, rate, window_seconds):
    if len(ret) < 2:
        return NAN
    return (w_ann(ret, window_seconds) - rate) / (sstd(ret) / math.sqrt(DAY / YEAR))


def w_sortino(ret, rate, window_seconds):
    h = rate * (DAY / YEAR)
    d = math.sqrt(np.sum(np.minimum(np.asarray(ret) - h, 0.0) ** 2) / len(ret)) / math.sqrt(DAY / YEAR)
    return 0.0 if d < 1e-12 else (w_ann(ret, window_seconds) - rate) / d


def w_calmar(prices, rate, window_seconds):
    d = w_drawdown(prices)
    return NAN if d == 0 else (w_ann(w_returns(prices), window_seconds) - rate) / -d


def window_function(name, v):
    n = len(v)
    a = np.asarray(v, dtype=float)
    if name in ("min", "max"):
        return float(np.nanmin(a) if name == "min" else np.nanmax(a)) if n and not np.all(np.isnan(a)) else NAN
    if name == "sum":
        return float(np.sum(a)) if n else -0.0
    if name == "mean":
        return mean(a)
    if name == "return":
        return (a[-1] - a[0]) / a[0] if n >= 2 else NAN
    if name == "last_value":
        return a[-1] if n else NAN
    if name == "abs_return":
        return abs(a[-1] - a[0]) if n >= 2 else NAN
    w = DAY * (n - 1)
    if name == "volatility":
        return w_vol(w_returns(a)) if n > 2 else NAN
    if name == "sharpe_ratio":
        return w_sharpe(w_returns(a), 0.0, w) if n > 2 else NAN
    if name == "sortino_ratio":
        return w_sortino(w_returns(a), 0.0, w) if n > 1 else NAN
    if name == "calmar_ratio":
        return w_calmar(a, 0.0, w) if n > 1 else NAN
    if name == "max_drawdown":
        return w_drawdown(a)
    raise ValueError(name)


def rolling(stat, v, k, rate):
    """Result (timestamps in days, values) of a rolling statistic over a series stamped day 0, 1, ..."""
    v = np.asarray(v, dtype=float)
    w = DAY * k
    if stat == "max_drawdown":
        return [j + k - 1 for j in range(len(v) - k + 1)], [w_drawdown(v[j : j + k]) for j in range(len(v) - k + 1)]
    ret = w_returns(v) if len(v) >= 2 else np.array([])
    days, out = [], []
    for j in range(len(ret) - k + 1):
        win = ret[j : j + k]
        days.append(j + k)  # the return of prices j+k-1, j+k is stamped with day j+k
        if stat == "volatility":
            out.append(w_vol(win))
        elif stat == "sharpe_ratio":
            out.append(w_sharpe(win, rate, w))
        elif stat == "sortino_ratio":
            out.append(w_sortino(win, rate, w))
        elif stat == "annualized_return":
            out.append(w_ann(win, w))
        elif stat == "calmar_ratio":
            out.append(w_calmar(v[j : j + k + 1], rate, w))
    return days, out


# ---------------------------------------------------------------- random inputs
def rand_returns(n, nan=False):
    r = rng.normal(0.0005, 0.02, n)
    if nan and n:
        r[rng.integers(n)] = NAN
    return r


def rand_prices(n, zeros=False, nan=False):
    p = 100.0 * np.cumprod(1 + rng.normal(0.0, 0.03, n))
    if zeros and n > 2:
        p[rng.integers(n - 1)] = 0.0
    if nan and n:
        p[rng.integers(n)] = NAN
    return p


def lengths():
    return list(range(0, 7)) + [int(x) for x in rng.integers(7, 80, 4)]


# ---------------------------------------------------------------- cases
for n in lengths():
    for nan in (False, True):
        r = rand_returns(n, nan)
        p = rand_prices(n, nan=nan)
        emit("mean", r, mean(r))
        emit("volatility", r, sstd(r))
        emit("sample_std", r, sstd(r))
        emit("skewness", r, r_skew(r))
        emit("kurtosis", r, r_kurt(r))
        emit("profit_factor", r, profit(r))
        emit("win_rate", r, float(np.sum(r > 0)) / n if n else 0.0)
        emit("standard_error", r, sstd(r) / math.sqrt(n) if n >= 2 else NAN)
        emit("effective_sample_size", r, ess(r))
        ar = np.cumsum(r) + rng.normal(0, 0.01, n)  # autocorrelated samples
        emit("effective_sample_size", ar, ess(ar))
        emit("ulcer_index", p, ulcer(p) if n else 0.0)
        emit("max_drawdown", p, max_dd_fraction(p))
        emit("last_drawdown", p, last_dd(p))
        emit("recovery_factor", p, recovery(p))
        for rfr in (0.0, 0.0004):
            emit("sharpe_ratio", r, rfr, sharpe(r, rfr))
            emit("sortino_ratio", r, rfr, sortino(r, rfr))
            emit("pain_ratio", p, rfr, pain(p, rfr))
        for ppy in (365.0, 252.0):
            emit("annualized_return", r, ppy, ann_return(r, ppy))
            emit("calmar_ratio", r, ppy, calmar(r, ppy))
        for t in (0.0, 0.01):
            emit("omega_ratio", r, t, omega(r, t))
            emit("prob_above", r, t, float(np.sum(r > t)) / n if n else NAN)
            emit("prob_below", r, t, float(np.sum(r < t)) / n if n else NAN)
        for c in (0.95, 0.99, 0.5, 0.0, 1.5):
            if not nan:  # a NaN sorts last; the order statistics of the rest are the same
                emit("value_at_risk", r, c, var(r, c))
                emit("cvar", r, c, cvar(r, c))
        emit("returns", p, simple_returns(p))
        pz = rand_prices(n, zeros=True)
        emit("returns", pz, simple_returns(pz))
        emit("pain_ratio", pz, 0.0, pain(pz, 0.0))
        emit("running_mean", r, np.cumsum(r) / np.arange(1, n + 1))
        if n <= 40:
            emit("running_stderr", r, running_stderr(r))
        emit("confidence_interval_95", r,
             [mean(r) - sstd(r) / math.sqrt(n) * 1.96, mean(r) + sstd(r) / math.sqrt(n) * 1.96] if n >= 2 else [NAN, NAN])
        emit("moment_match", r, [0.5, 2.0], moment_match(r, 0.5, 2.0))
        emit("percentile_summary", r, summary(r))
        x = rng.normal(3.0, 1.5, n)
        if n:
            x[rng.integers(n)] = [np.inf, -np.inf, NAN][rng.integers(3)]
        emit("percentile_summary", x, summary(x))
        srt = np.sort(rng.normal(0, 1, n))
        qs = [0.0, 0.01, 0.37, 0.5, 0.95, 1.0, 1.5, -0.1, NAN]
        emit("quantile", srt, qs, [quantile(srt, q) for q in qs])

for i in range(24):
    na, nb = (int(x) for x in rng.integers(0, 60, 2))
    if i < 4:
        na, nb = [(0, 3), (1, 1), (2, 2), (3, 1)][i]
    a, b = rand_returns(na), rand_returns(nb)
    if i % 3 == 0 and min(na, nb) > 0:
        a[: min(na, nb)] = 0.6 * b[: min(na, nb)] + rng.normal(0, 0.01, min(na, nb))  # correlated prefix
    for name, f in [("excess_return", lambda a, b: mean(a) - mean(b)), ("tracking_error", tracking),
                    ("information_ratio", info_ratio), ("beta", beta), ("correlation", corr),
                    ("upside_capture", lambda a, b: capture(a, b, True)),
                    ("downside_capture", lambda a, b: capture(a, b, False))]:
        emit(name, a, b, f(a, b))
    emit("treynor_ratio", a, b, 0.0003, treynor(a, b, 0.0003))
    avg, pct = antithetic(a, b)
    emit("antithetic_estimator", a, b, avg, pct)
    neg = -a[: nb] + rng.normal(0, 0.002, min(na, nb))  # a negatively correlated partner
    avg, pct = antithetic(a, neg)
    emit("antithetic_estimator", a, neg, avg, pct)
    ctl = a[: nb] * 2 + rng.normal(0, 0.003, min(na, nb))
    adj, bt, r2 = control_variate(a, ctl, 0.001)
    emit("control_variate_adjust", a, ctl, 0.001, adj, [bt, r2])

for p in [1e-12, 1e-6, 0.001, 0.01, 0.025, 0.05, 0.1, 0.25, 0.4, 0.5, 0.5 + 1e-16, 0.6, 0.75, 0.9, 0.95, 0.975,
          0.99, 0.999, 1 - 1e-9] + list(rng.uniform(0, 1, 10)):
    emit("normal_quantile", p, normal_quantile(p), float(scipy.special.ndtri(p)))
for z, s, k in [(-1.6448536269514722, 0.0, 0.0), (-2.3263478740408408, -0.5, 3.0), (1.0, 0.3, -0.5), (0.0, 1.0, 1.0)]:
    emit("cornish_fisher_z", [z, s, k], cf_z(z, s, k))
for c, m, sd, s, k in [(0.95, 0.001, 0.02, 0.0, 0.0), (0.99, -0.002, 0.05, -0.7, 4.0), (0.9, 0.0, 1.0, 0.2, 0.1)]:
    emit("cornish_fisher_var", [c, m, sd, s, k], -(m + sd * cf_z(normal_quantile(1 - c), s, k)))

# Resampling of irregular histories (integer seconds).
for i in range(12):
    n = int(rng.integers(1, 25))
    t = np.cumsum(rng.integers(1, 120, n)) - 1 + 1_700_000_000
    v = rng.normal(0, 10, n)
    step = int([7, 30, 60, 100, 86_400, 45][i % 6])
    targets = np.arange(t[0], t[-1] + 1, step)
    emit("resample", t, v, step, targets, np.interp(targets, t, v))
# The documented example with an intermediate point: the value at 40 s lies between 30 s and 60 s.
t = np.array([0.0, 30.0, 60.0, 100.0])
v = np.array([0.0, 9.0, 6.0, 10.0])
emit("resample", t, v, 40.0, [0.0, 40.0, 80.0], np.interp([0.0, 40.0, 80.0], t, v))

# Window functions over daily series, some of them falling right after their first value.
names = ["min", "max", "sum", "mean", "return", "last_value", "abs_return", "volatility", "sharpe_ratio",
         "sortino_ratio", "calmar_ratio", "max_drawdown"]
for n in list(range(0, 6)) + [10, 30, 90]:
    for variant in range(3):
        v = rand_prices(n)
        if variant == 1 and n >= 2:
            v[1:] = v[0] * 0.9 * np.cumprod(np.full(n - 1, 1.01))  # falls once, then only rises
        if variant == 2 and n >= 1:
            v[rng.integers(n)] = NAN if n > 3 else v[0]
        for name in names:
            emit("window|" + name, v, window_function(name, v))

# Time-aware window functions over irregular histories, resampled to one day first as the
# condition evaluator does.
for i in range(8):
    n = int(rng.integers(2, 30))
    t = np.cumsum(rng.integers(600, 4 * 86_400, n)) + 1_600_000_000
    v = rand_prices(n)
    targets = np.arange(t[0], t[-1] + 1, 86_400)
    daily_values = np.interp(targets, t, v)
    for name in ("volatility", "sharpe_ratio", "sortino_ratio", "calmar_ratio", "max_drawdown"):
        emit("resampled|" + name, t, v, window_function(name, daily_values))

# Rolling statistics with a one-day step.
for n in (0, 1, 2, 3, 5, 12, 30):
    v = rand_prices(n)
    for k in (1, 2, 3, 7):
        for stat in ("volatility", "sharpe_ratio", "sortino_ratio", "annualized_return", "max_drawdown",
                     "calmar_ratio"):
            rate = 0.02 if stat in ("sharpe_ratio", "sortino_ratio", "calmar_ratio") else 0.0
            days, out = rolling(stat, v, k, rate)
            emit("rolling|" + stat, v, float(k), rate, days, out)

with open(OUT, "w") as f:
    f.write("# Generated by gen_stats_cases.py (numpy %s, scipy %s); do not edit.\n" % (np.__version__, scipy.__version__))
    f.write("\n".join(lines) + "\n")
print("wrote %d cases to %s" % (len(lines), OUT))
