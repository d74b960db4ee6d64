#!/usr/bin/env python3
"""kelvara.risk_metrics.volatility against numpy.std(ddof=1), both called from Python on the same
10^6-element list of floats (returns uniform in [-0.05, 0.05)), so that each figure includes reading
the list; for reference also both on a float64 numpy array of the same values.

Prints the median wall time of each over 5 rounds (each round the best of a timeit repeat) and the
ratios kelvara / numpy. Run it with the interpreter the package is installed in.

Usage: .venv/bin/python bench/python_stats_bench.py
"""

import platform
import statistics
import timeit

import numpy as np

import kelvara

N = 1_000_000
values = ((np.random.default_rng(1).random(N) - 0.5) * 0.1).tolist()
array = np.array(values)
volatility = kelvara.risk_metrics.volatility

CASES = {
    "list": (lambda: volatility(values), lambda: np.std(values, ddof=1)),
    "numpy array": (lambda: volatility(array), lambda: np.std(array, ddof=1)),
}


def median_us(f):
    rounds = []
    for _ in range(5):
        t = timeit.Timer(f)
        number, _ = t.autorange()
        rounds.append(min(t.repeat(repeat=3, number=number)) / number * 1e6)
    return statistics.median(rounds)


def main():
    assert abs(volatility(values) - np.std(values, ddof=1)) <= 1e-12 * np.std(values, ddof=1)
    print("kelvara %s, numpy %s, Python %s" % (kelvara.version(), np.__version__, platform.python_version()))
    print("%-12s %14s %14s %8s" % ("input", "volatility µs", "np.std µs", "ratio"))
    for name, (ours, theirs) in CASES.items():
        a, b = median_us(ours), median_us(theirs)
        print("%-12s %14.0f %14.0f %8.2f" % (name, a, b, a / b))


if __name__ == "__main__":
    main()
