"""Swaps per second on the compiled Uniswap V3 pool in an EVM (pyrevm, the harness of the
differential test), next to the native pool's figure from univ3_pool_bench, as a ratio.

    python3 bench/univ3_native_vs_evm.py build/h-evm-bench/bench/univ3_pool_bench

The same set-up as BM_NativeSwap: fee 3000, spacing 60, price 1; arg 0 one position of 10^21 on
[-60000, 60000) and exact-input swaps of 10^15 back and forth; arg 1 thirty positions of 10^18 on
[-60k, 60k), k = 1..30, and swaps limited at ticks -600 and +600 in turn."""

import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "evm"))
import univ3_evm  # noqa: E402

Q96 = 2**96


def sqrt_at_tick(t):
    from decimal import Decimal, localcontext
    with localcontext() as ctx:
        ctx.prec = 80
        return int((Decimal("1.0001") ** t).sqrt() * Q96)


def evm_rate(crossing, n=2000):
    chain = univ3_evm.Chain()
    pool = chain.new_pool(3000, Q96, 2**95)
    if crossing:
        for k in range(1, 31):
            pool.mint(-60 * k, 60 * k, 10**18)
    else:
        pool.mint(-60000, 60000, 10**21)
    low, high = sqrt_at_tick(-600), sqrt_at_tick(600)
    down = True
    start = time.perf_counter()
    for _ in range(n):
        if crossing:
            pool.swap(down, 10**24, low if down else high)
        else:
            pool.swap(down, 10**15)
        down = not down
    return n / (time.perf_counter() - start)


def native_rates(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def main():
    native = native_rates(sys.argv[1])
    for arg, label in ((0, "single tick"), (1, "tick-crossing")):
        n = native[f"BM_NativeSwap/{arg}"]
        e = evm_rate(arg == 1)
        print(f"{label}: native {n:,.0f} swaps/s, EVM {e:,.0f} swaps/s, native/EVM {n / e:.1f}")


if __name__ == "__main__":
    main()
