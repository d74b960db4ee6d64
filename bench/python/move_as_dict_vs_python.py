#!/usr/bin/env python3
"""`move_as_dict` of a column set of 10^6 exchange-rate rows (timestamp 1600000000 + 12·i seconds,
block i, rate i / 7) next to building the same dict of lists in pure Python from a list of 10^6
tuples (timestamp, block, rate): with a loop of appends, and with one list comprehension per
column.

Each round moves a fresh column set (made beforehand, outside the timing). Prints the median wall
time of each over 5 rounds and the ratios Python / move_as_dict.

Usage: python3 bench/python/move_as_dict_vs_python.py [--smoke]

`--smoke` runs once over 1,000 rows: it checks that the script works and measures nothing.
"""

import gc
import statistics
import sys
import time

from kelvara import _testing

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
if SMOKE:
    sys.argv.remove("--smoke")
N = 1_000 if SMOKE else 1_000_000
ROUNDS = 1 if SMOKE else 5
KEYS = ("timestamp", "block_number", "exchange_rate")

rows = [(1_600_000_000 + 12 * i, i, i / 7) for i in range(N)]


def python_appends():
    ts, blocks, rates = [], [], []
    for t, b, r in rows:
        ts.append(t)
        blocks.append(b)
        rates.append(r)
    return {"timestamp": ts, "block_number": blocks, "exchange_rate": rates}


def python_comprehensions():
    return {key: [row[k] for row in rows] for k, key in enumerate(KEYS)}


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    del out
    return elapsed


def main():
    moves = []
    for _ in range(ROUNDS):
        columns = _testing.tarvix_exchange_rate_columns(N)
        moves.append(timed(columns.move_as_dict))
    move = statistics.median(moves)
    check = _testing.tarvix_exchange_rate_columns(N).move_as_dict()
    assert check == python_appends() == python_comprehensions()
    print(f"move_as_dict ({N} rows): {move * 1e3:.1f} ms")
    for name, fn in (("pure Python, appends", python_appends), ("pure Python, one comprehension per column", python_comprehensions)):
        t = statistics.median(timed(fn) for _ in range(ROUNDS))
        print(f"{name}: {t * 1e3:.1f} ms, ratio {t / move:.2f}x")


if __name__ == "__main__":
    main()
