#!/usr/bin/env python3
"""PyPI msgpack and Python's json on the rows of market_rows_bench.cpp: 10^5 exchange-rate rows
{timestamp: RFC 3339 text of 1600000000 + 12·i seconds, block_number: 12370000 + i, exchange_rate:
(i + 1) / 7}, as MessagePack arrays of the three values and as JSON objects (pretty with two blanks,
and compact).

Prints the median wall time of each over 5 rounds and, given the path of the built
market_rows_bench, runs it and prints the ratios Python / C++ (how many times faster the codec is).

Usage: python3 bench/python/market_rows_vs_python.py [build/bench/bench/market_rows_bench] [--smoke]

`--smoke` runs once over 1,000 rows: it checks that the script works and measures nothing.
"""

import json
import statistics
import subprocess
import sys
import time
import timeit

import msgpack

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
if SMOKE:
    sys.argv.remove("--smoke")
N = 1_000 if SMOKE else 100_000
ROUNDS = 1 if SMOKE else 5


def stamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


arrays = [[stamp(1_600_000_000 + 12 * i), 12_370_000 + i, (i + 1) / 7.0] for i in range(N)]
objects = [{"timestamp": t, "block_number": b, "exchange_rate": r} for t, b, r in arrays]
packed = msgpack.packb(arrays, use_bin_type=True)
pretty = json.dumps(objects, indent=2)
compact = json.dumps(objects, separators=(",", ":"))

CASES = {
    "BM_EncodeMsgPack": ("msgpack.packb", lambda: msgpack.packb(arrays, use_bin_type=True)),
    "BM_DecodeMsgPack": ("msgpack.unpackb", lambda: msgpack.unpackb(packed, raw=False)),
    "BM_EncodePrettyJson": ("json.dumps(indent=2)", lambda: json.dumps(objects, indent=2)),
    "BM_EncodeCompactJson": ("json.dumps(separators)", lambda: json.dumps(objects, separators=(",", ":"))),
    "BM_DecodePrettyJson": ("json.loads (pretty)", lambda: json.loads(pretty)),
    "BM_DecodeCompactJson": ("json.loads (compact)", lambda: json.loads(compact)),
}


def median_ms(fn):
    rounds = [min(timeit.repeat(fn, number=1, repeat=3)) for _ in range(ROUNDS)]
    return statistics.median(rounds) * 1e3


def main():
    python = {name: median_ms(fn) for name, (_, fn) in CASES.items()}
    cpp = {}
    if len(sys.argv) > 1:
        out = subprocess.run([sys.argv[1], "--benchmark_format=json", f"--benchmark_repetitions={ROUNDS}",
                              "--benchmark_report_aggregates_only=true",
                              *(["--benchmark_min_time=0.001"] if SMOKE else [])],
                             check=True, capture_output=True, text=True)
        for b in json.loads(out.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                cpp[b["run_name"]] = b["real_time"]  # milliseconds
    for name, (label, _) in CASES.items():
        line = f"{name:24} {label:26} python {python[name]:8.1f} ms"
        if name in cpp:
            line += f"   C++ {cpp[name]:7.1f} ms   ratio {python[name] / cpp[name]:5.1f}x"
        print(line)
    for name, ms in cpp.items():
        if name not in CASES:
            print(f"{name:24} {'(C++ only)':26} {'':16}   C++ {ms:7.1f} ms")


if __name__ == "__main__":
    main()
