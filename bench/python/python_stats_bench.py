#!/usr/bin/env python3
"""The statistics functions of kelvara.mc_stats, kelvara.risk_metrics and kelvara.calibration called
from Python on a float64 numpy array of 10^6 values, each next to the numpy expression a user would
write for the same figure (returns uniform in [-0.05, 0.05); for the price functions, the path
100 * cumprod(1 + r / 10)).

Functions giving a float or a dict are compared with their numpy expression: the ratio is numpy's
time / kelvara's time (above 1: kelvara faster). Functions giving a list are compared with building a
list of the same length from a ready array (`arr.tolist()`): the ratio is kelvara's time / tolist's
time (the list's floats are most of the cost). For reference, volatility also runs on a list of
floats against numpy.std of the same list (both read the list).

Each figure is the median of three rounds; in each round every pair is timed side by side, each side
the best of five repeats of an autoranged loop, the repeats alternating between the two sides, so
that the ratios come from one run on the same machine state. Run it with the interpreter the package is installed in:

    .venv/bin/python bench/python/python_stats_bench.py [--smoke]

`--smoke` times each pair once over 1,000 values: it checks that the script works and measures
nothing.
"""

import math
import os
import platform
import statistics
import sys
import timeit

import numpy as np

import kelvara

mc = kelvara.mc_stats
rm = kelvara.risk_metrics
cal = kelvara.calibration

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
N = 1_000 if SMOKE else 1_000_000
r = (np.random.default_rng(1).random(N) - 0.5) * 0.1
p = 100.0 * np.cumprod(1.0 + r * 0.1)
other = (np.random.default_rng(2).random(N) - 0.5) * 0.1
values = r.tolist()
k = int(math.floor(N * (1.0 - 0.95)))
PCT = [1, 5, 10, 25, 50, 75, 90, 95, 99]
tolist_peer = ("r.tolist()", lambda: r.tolist())

# (label, kelvara call, (numpy expression, numpy call), goal); the goal's sign says which ratio it is.
REDUCTIONS = [
    ("mc_stats.percentile_summary(r)", lambda: mc.percentile_summary(r),
     ("np.percentile(r, [1, 5, 10, 25, 50, 75, 90, 95, 99])", lambda: np.percentile(r, PCT)), 1.0),
    ("risk_metrics.value_at_risk(r)", lambda: rm.value_at_risk(r),
     ("-np.partition(r, k)[k]", lambda: -np.partition(r, k)[k]), 1.0),
    ("risk_metrics.value_at_risk(r)", lambda: rm.value_at_risk(r),
     ("-np.percentile(r, 5)", lambda: -np.percentile(r, 5)), 1.0),
    ("risk_metrics.volatility(r)", lambda: rm.volatility(r),
     ("np.std(r, ddof=1)", lambda: np.std(r, ddof=1)), 0.8),
    ("risk_metrics.sharpe_ratio(r)", lambda: rm.sharpe_ratio(r),
     ("np.mean(r) / np.std(r, ddof=1)", lambda: np.mean(r) / np.std(r, ddof=1)), 0.8),
    ("mc_stats.sample_std(r)", lambda: mc.sample_std(r),
     ("np.std(r, ddof=1)", lambda: np.std(r, ddof=1)), 0.8),
    ("mc_stats.standard_error(r)", lambda: mc.standard_error(r),
     ("np.std(r, ddof=1) / np.sqrt(r.size)", lambda: np.std(r, ddof=1) / np.sqrt(r.size)), 0.8),
    ("mc_stats.mc_mean(r)", lambda: mc.mc_mean(r), ("np.mean(r)", lambda: np.mean(r)), 0.25),
    ("risk_metrics.mean_return(r)", lambda: rm.mean_return(r), ("np.mean(r)", lambda: np.mean(r)), 0.25),
    ("risk_metrics.volatility(list)", lambda: rm.volatility(values),
     ("np.std(list, ddof=1)", lambda: np.std(values, ddof=1)), None),
]
LISTS = [
    ("mc_stats.running_mean(r)", lambda: mc.running_mean(r)),
    ("mc_stats.moment_match(r, 0.0, 1.0)", lambda: mc.moment_match(r, 0.0, 1.0)),
    ("mc_stats.antithetic_estimator(r, other)", lambda: mc.antithetic_estimator(r, other)),
    ("mc_stats.control_variate_adjust(r, other, 0.0)", lambda: mc.control_variate_adjust(r, other, 0.0)),
    ("risk_metrics.returns(p)", lambda: rm.returns(p)),
    ("calibration.log_returns(p)", lambda: cal.log_returns(p)),
]
LIST_GOAL = 1.3


def paired_seconds(f, g):
    """The best time per call of f and of g over five repeats that alternate between the two, so that
    both sides see the same spells of a busy machine."""
    timers = [timeit.Timer(f), timeit.Timer(g)]
    numbers = [1 if SMOKE else t.autorange()[0] for t in timers]
    best = [math.inf, math.inf]
    for _ in range(1 if SMOKE else 5):
        for i, (t, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], t.timeit(number) / number)
    return best[0], best[1]


def check():
    """The figures compared are the same figures."""
    s = mc.percentile_summary(r)
    for q, key in zip(PCT, ("p01", "p05", "p10", "p25", "p50", "p75", "p90", "p95", "p99")):
        assert math.isclose(s[key], np.percentile(r, q), rel_tol=1e-12), key
    assert rm.value_at_risk(r) == -np.partition(r, k)[k]
    assert math.isclose(rm.volatility(r), np.std(r, ddof=1), rel_tol=1e-12)
    assert math.isclose(mc.mc_mean(r), np.mean(r), rel_tol=1e-9)
    assert math.isclose(rm.sharpe_ratio(r), np.mean(r) / np.std(r, ddof=1), rel_tol=1e-9)


def main():
    check()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print("kelvara %s, numpy %s, Python %s, load average %.1f" % (kelvara.version(), np.__version__,
                                                                  platform.python_version(), load))
    pairs = [(label, ours, peer) for label, ours, peer, _ in REDUCTIONS] + \
            [(label, ours, tolist_peer) for label, ours in LISTS]
    rounds = [[paired_seconds(ours, peer[1]) for _, ours, peer in pairs] for _ in range(1 if SMOKE else 3)]
    medians = [(statistics.median(rd[i][0] for rd in rounds), statistics.median(rd[i][1] for rd in rounds))
               for i in range(len(pairs))]

    print("\n%-44s %10s  %-54s %10s %7s %6s" % ("kelvara", "µs", "numpy", "µs", "ratio", "goal"))
    for (label, _, (expr, _), goal), (ours, theirs) in zip(REDUCTIONS, medians):
        ratio = theirs / ours
        verdict = "" if goal is None else (" ≥%.2f %s" % (goal, "met" if ratio >= goal else "NOT MET"))
        print("%-44s %10.0f  %-54s %10.0f %7.2f%s" % (label, ours * 1e6, expr, theirs * 1e6, ratio, verdict))
    print("\n%-44s %10s  %-54s %10s %7s %6s" % ("kelvara (a list)", "µs", "peer", "µs", "× peer", "goal"))
    for (label, _), (ours, theirs) in zip(LISTS, medians[len(REDUCTIONS):]):
        ratio = ours / theirs
        print("%-44s %10.0f  %-54s %10.0f %7.2f ≤%.2f %s" % (label, ours * 1e6, tolist_peer[0], theirs * 1e6, ratio,
                                                           LIST_GOAL, "met" if ratio <= LIST_GOAL else "NOT MET"))


if __name__ == "__main__":
    main()
