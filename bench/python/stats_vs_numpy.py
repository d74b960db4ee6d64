#!/usr/bin/env python3
"""numpy's equivalents of the statistics benchmarks in stats_bench.cpp, over 10^6 values of the
same kind (returns uniform in [-0.05, 0.05), a price path compounding a tenth of them).

Prints the median wall time of each over 5 rounds (each round the best of a timeit repeat), and,
given the path of the built stats_bench, runs it and prints the ratios C++ / numpy.

Usage: python3 bench/python/stats_vs_numpy.py [build/bench/bench/stats_bench] [--smoke]

`--smoke` times each case once over 1,000 values: it checks that the script works and measures
nothing.
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import timeit

import numpy as np

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
if SMOKE:
    sys.argv.remove("--smoke")
N = 1_000 if SMOKE else 1_000_000
rng = np.random.default_rng(1)
r = (rng.random(N) - 0.5) * 0.1
p = 100.0 * np.cumprod(1.0 + r * 0.1)
k = int(np.floor(N * (1 - 0.95)))


def max_drawdown():
    peak = np.maximum.accumulate(p)
    return np.max((peak - p) / peak)


CASES = {
    "BM_Mean": ("np.mean(r)", lambda: np.mean(r)),
    "BM_Volatility": ("np.std(r, ddof=1)", lambda: np.std(r, ddof=1)),
    "BM_MaxDrawdown": ("np.max((peak - p) / peak), peak = np.maximum.accumulate(p)", max_drawdown),
    "BM_ValueAtRisk": ("-np.sort(r)[k]", lambda: -np.sort(r)[k]),
    "BM_ValueAtRisk (partition)": ("-np.partition(r, k)[k]", lambda: -np.partition(r, k)[k]),
    "BM_PercentileSummary": ("np.percentile(r, [1, 5, 10, 25, 50, 75, 90, 95, 99])",
                             lambda: np.percentile(r, [1, 5, 10, 25, 50, 75, 90, 95, 99])),
    "BM_SortedTotalOrder": ("np.sort(r)", lambda: np.sort(r)),
}


def median_us(f):
    rounds = []
    for _ in range(1 if SMOKE else 5):
        t = timeit.Timer(f)
        number = 1 if SMOKE else t.autorange()[0]
        rounds.append(min(t.repeat(repeat=1 if SMOKE else 3, number=number)) / number * 1e6)
    return statistics.median(rounds)


def main():
    print("numpy %s, Python %s, OPENBLAS_CORETYPE=%s" % (np.__version__, platform.python_version(),
                                                         os.environ.get("OPENBLAS_CORETYPE", "(unset)")))
    numpy_us = {name: median_us(f) for name, (_, f) in CASES.items()}
    cpp_us = {}
    if len(sys.argv) > 1:
        out = subprocess.run([sys.argv[1], f"--benchmark_repetitions={1 if SMOKE else 5}",
                              "--benchmark_report_aggregates_only=true", "--benchmark_format=json",
                              *(["--benchmark_min_time=0.001"] if SMOKE else [])],
                             check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                cpp_us[b["run_name"]] = b["real_time"]  # microseconds (the benchmarks' unit)
    for name, (expr, _) in CASES.items():
        base = name.split(" ")[0]
        line = "%-28s numpy %9.1f us  (%s)" % (name, numpy_us[name], expr)
        if base in cpp_us:
            line += "   C++ %9.1f us   C++/numpy %.2f" % (cpp_us[base], cpp_us[base] / numpy_us[name])
        print(line)


if __name__ == "__main__":
    main()
