#!/usr/bin/env python3
"""Reading market-data rows from JSON, side by side in one run:

1. Decode: 10^5 exchange-rate rows (the rows of market_rows_bench.cpp: timestamp 1600000000 + 12·i
   seconds, block 12370000 + i, rate (i + 1) / 7) as the pretty and the compact JSON the codec
   writes. Python's `json.loads` of the same text (into dicts) beside the codec's `read_json` into
   typed rows (market_rows_bench, BM_DecodePrettyJson / BM_DecodeCompactJson).
2. Cache hit against a live query: `uniswap_v3_pool_exchange_rate` for 10^5 blocks through
   `kelvara._testing.market_query`, the live part answered by the loopback gRPC service of
   tests/python/peers (grpcio, its 10^5 exchange-rate and block messages made beforehand), next to
   the same call answered from its JSON cache file (TARVIX_CACHE_FORMAT=JSON, written by the first
   call) and from a MessagePack one. Every road ends in the same Python rows.

Each figure is the median of three timings; the ratios come from this one run (above 1: the road
named first is faster).

Usage: .venv/bin/python bench/python/json_rows_vs_python.py [build/bench/bench/market_rows_bench] [--smoke]

`--smoke` runs once over 1,000 rows: it checks that the script works and measures nothing.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
if SMOKE:
    sys.argv.remove("--smoke")
N = 1_000 if SMOKE else 100_000
REPEATS = 1 if SMOKE else 3
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC (6 decimals) / WETH (18 decimals)
FIRST_BLOCK = 12_370_000
T0 = 1_600_000_000


def stamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def median_seconds(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def decode_figures(bench_binary):
    objects = [{"timestamp": stamp(T0 + 12 * i), "block_number": FIRST_BLOCK + i, "exchange_rate": (i + 1) / 7.0}
               for i in range(N)]
    texts = {"pretty": json.dumps(objects, indent=2), "compact": json.dumps(objects, separators=(",", ":"))}
    python = {form: median_seconds(lambda t=text: json.loads(t)) for form, text in texts.items()}
    cpp = {}
    if bench_binary:
        out = subprocess.run([bench_binary, "--benchmark_filter=BM_Decode(Pretty|Compact)Json",
                              "--benchmark_format=json", f"--benchmark_repetitions={REPEATS}",
                              "--benchmark_report_aggregates_only=true",
                              *(["--benchmark_min_time=0.001"] if SMOKE else [])],
                             check=True, capture_output=True, text=True)
        names = {"BM_DecodePrettyJson": "pretty", "BM_DecodeCompactJson": "compact"}
        for b in json.loads(out.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median" and b["run_name"] in names:
                cpp[names[b["run_name"]]] = b["real_time"] / 1e3  # milliseconds to seconds
    print(f"decode 10^5 exchange-rate rows from JSON (median of {REPEATS})")
    for form in texts:
        line = f"  {form:8} json.loads {python[form] * 1e3:8.1f} ms"
        if form in cpp:
            line += f"   read_json {cpp[form] * 1e3:8.1f} ms   json.loads / read_json {python[form] / cpp[form]:5.2f}x"
        print(line)


def install_rates(service):
    """10^5 exchange-rate messages (the square-root price of (i + 1) / 7 for USDC/WETH) and their
    blocks, made once; each call streams the stored messages."""
    pb = service.stubs
    rates = []
    for i in range(N):
        # rate = (sqrtP / 2^96)^2 · 10^(6 − 18)  ⇒  sqrtP = 2^96 · sqrt(rate · 10^12)
        sqrt_price = int((((i + 1) / 7.0) * 1e12) ** 0.5 * 2**96)
        rates.append(pb.uniswap_pb2.ExchangeRate(block_number=FIRST_BLOCK + i,
                                                 sqrt_price_x96=sqrt_price.to_bytes(21, "big").lstrip(b"\0")))
    blocks = [pb.block_pb2.BlockInfo(number=FIRST_BLOCK + i, timestamp=T0 + 12 * i) for i in range(N)]
    service.handlers["GetExchangeRates"] = lambda r, c: iter(rates)
    service.handlers["GetBlocksByNumber"] = lambda r, c: iter(
        [b for b in blocks if r.start_block <= b.number <= r.end_block])


def cache_figures():
    from kelvara import _testing as t
    from peers import market_service

    running = market_service.start()
    install_rates(running.service)
    config = running.config()
    last = FIRST_BLOCK + N - 1
    query = lambda: t.market_query(config, "uniswap_v3_pool_exchange_rate", POOL, FIRST_BLOCK, last)  # noqa: E731
    saved = {k: v for k, v in os.environ.items() if k.startswith("TARVIX_")}
    for k in saved:
        del os.environ[k]
    try:
        live = median_seconds(query)
        rows = query()["result"]
        assert len(rows) == N, len(rows)
        hits = {}
        for fmt in ("JSON", "MessagePack"):
            with tempfile.TemporaryDirectory() as cache_dir:
                os.environ["TARVIX_CACHE_DIR"] = cache_dir
                os.environ["TARVIX_CACHE_FORMAT"] = fmt
                query()  # writes the file
                os.environ["TARVIX_CACHE_ACTION"] = "Read"  # a hit or an error, never the live part
                assert query()["result"] == rows
                hits[fmt] = median_seconds(query)
                for k in ("TARVIX_CACHE_DIR", "TARVIX_CACHE_FORMAT", "TARVIX_CACHE_ACTION"):
                    del os.environ[k]
    finally:
        os.environ.update(saved)
        running.stop()
    print(f"uniswap_v3_pool_exchange_rate for 10^5 blocks through market_query (median of {REPEATS})")
    print(f"  live query (grpcio loopback service) {live * 1e3:8.1f} ms")
    for fmt, s in hits.items():
        print(f"  {fmt + ' cache hit':22} {s * 1e3:23.1f} ms   live / hit {live / s:6.1f}x")
    print(f"  load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def main():
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    decode_figures(sys.argv[1] if len(sys.argv) > 1 else None)
    cache_figures()


if __name__ == "__main__":
    main()
