"""Swaps per second of the native pool (from univ3_pool_bench) next to the same swaps on the compiled
Uniswap V3 pool in an EVM (pyrevm) and on a pure-Python port of the pool (`uniswapV3Python` from PyPI),
with the native pool's ratio to each.

    python3 bench/univ3_native_vs_evm.py build/h-evm-bench/bench/univ3_pool_bench

The same set-up as BM_NativeSwap: fee 3000, spacing 60, price 1; arg 0 ("single tick") one position of
10^21 on [-60000, 60000) and exact-input swaps of 10^15 back and forth; arg 1 ("tick-crossing") thirty
positions of 10^18 on [-60k, 60k), k = 1..30, and swaps limited at ticks -600 and +600 in turn (twenty
initialised ticks crossed per swap).

The EVM is timed two ways: as the differential test's harness calls it (ABI encoding and decoding in
Python on every call), and with both swaps' calldata encoded once before the timed loop and sent
straight to the caller contract that pays the pool's callback. Each figure is the median of three timed
rounds, the native ones the median of three repetitions of the benchmark. Before timing, the first swap
of each set-up must move the same amounts in the EVM and in the Python port.

Every rate is measured twice, on the process's CPU time and on the wall clock, and each ratio divides
like by like (CPU by CPU, wall by wall): on a loaded machine the wall clock also counts the time the
process waited for a core, so a ratio of a CPU rate to a wall rate would flatter the side measured on
CPU time."""

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "evm"))
import univ3_evm  # noqa: E402

Q96 = 2**96
ROUNDS = 3


def sqrt_at_tick(t):
    from decimal import Decimal, localcontext
    with localcontext() as ctx:
        ctx.prec = 80
        return int((Decimal("1.0001") ** t).sqrt() * Q96)


def swaps(crossing):
    """The two swaps (zero_for_one, amount, price limit) the set-up alternates, down first."""
    if crossing:
        return [(True, 10**24, sqrt_at_tick(-600)), (False, 10**24, sqrt_at_tick(600))]
    return [(True, 10**15, univ3_evm.MIN_SQRT_RATIO + 1), (False, 10**15, univ3_evm.MAX_SQRT_RATIO - 1)]


def positions(crossing):
    if crossing:
        return [(-60 * k, 60 * k, 10**18) for k in range(1, 31)]
    return [(-60000, 60000, 10**21)]


class Rate:
    """Swaps per second on the process's CPU time and on the wall clock."""

    def __init__(self, cpu, wall):
        self.cpu = cpu
        self.wall = wall

    def over(self, other):
        """The ratio to another rate, like by like: (CPU, wall)."""
        return self.cpu / other.cpu, self.wall / other.wall

    def __str__(self):
        return f"{self.cpu:,.0f} swaps/s CPU ({self.wall:,.0f} wall)"


def rate(step, n):
    """Median swaps per second of `n` calls of step(i), over ROUNDS rounds, on CPU time and wall time."""
    cpu, wall = [], []
    for _ in range(ROUNDS):
        cpu_start, wall_start = time.process_time(), time.perf_counter()
        for i in range(n):
            step(i)
        cpu.append(n / (time.process_time() - cpu_start))
        wall.append(n / (time.perf_counter() - wall_start))
    return Rate(statistics.median(cpu), statistics.median(wall))


def ratios(ours, theirs):
    cpu, wall = ours.over(theirs)
    return f"{cpu:.1f} CPU, {wall:.1f} wall"


def evm_pool(crossing):
    chain = univ3_evm.Chain()
    pool = chain.new_pool(3000, Q96, 2**95)
    for lower, upper, amount in positions(crossing):
        pool.mint(lower, upper, amount)
    return chain, pool


def evm_rates(crossing, n):
    """(swaps/s through the harness, swaps/s with pre-encoded calldata, the first swap's amounts)."""
    chain, pool = evm_pool(crossing)
    legs = swaps(crossing)
    first = pool.swap(*legs[0])
    pool.swap(*legs[1])
    harness = rate(lambda i: pool.swap(*legs[i & 1]), n)
    data = [pool.swap_calldata(*leg) for leg in legs]
    evm, caller, sender, gas = chain.evm, chain.caller, univ3_evm.DEPLOYER, univ3_evm.GAS
    encoded = rate(lambda i: evm.message_call(sender, caller, data[i & 1], gas=gas), n)
    return harness, encoded, tuple(first)


def python_port_rate(crossing, n):
    """(swaps/s of the uniswapV3Python pool, the first swap's amounts), or None without the package."""
    try:
        from uniswapV3Python.src.libraries.Account import Ledger
        from uniswapV3Python.src.UniswapPool import UniswapPool
    except ImportError:
        return None
    ledger = Ledger([["alice", ["T0", "T1"], [2**200, 2**200]]])
    alice = next(iter(ledger.accounts))
    pool = UniswapPool("T0", "T1", 3000, 60, ledger)
    pool.initialize(Q96)
    for lower, upper, amount in positions(crossing):
        pool.mint(alice, lower, upper, amount)
    legs = swaps(crossing)
    first = pool.swap(alice, *legs[0])[1:3]
    pool.swap(alice, *legs[1])
    return rate(lambda i: pool.swap(alice, *legs[i & 1]), n), tuple(first)


UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def native_rates(binary):
    """The median of three repetitions of each native benchmark (one swap per iteration), as the EVM's
    figures are the median of three rounds: swaps per second on CPU time and on the wall clock."""
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=^BM_NativeSwap/[01]$",
                          f"--benchmark_repetitions={ROUNDS}", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" and "cpu_time" in b:
            unit = UNIT_SECONDS[b.get("time_unit", "ns")]
            rates[b["run_name"]] = Rate(1.0 / (b["cpu_time"] * unit), 1.0 / (b["real_time"] * unit))
    return rates


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    native = native_rates(sys.argv[1])
    for arg, label, n in ((0, "single tick", 2000), (1, "tick-crossing", 1000)):
        name = f"BM_NativeSwap/{arg}"
        if name not in native:
            sys.exit(f"{name} is not among the benchmarks of {sys.argv[1]}: {sorted(native)}")
        nat = native[name]
        e, pre, evm_first = evm_rates(arg == 1, n)
        print(f"{label}: native {nat}, EVM {e}, native/EVM {ratios(nat, e)}")
        line = f"{label}: EVM pre-encoded {pre}, native/EVM pre-encoded {ratios(nat, pre)}"
        port = python_port_rate(arg == 1, n)
        if port is None:
            line += "; uniswapV3Python not installed"
        else:
            py, py_first = port
            if py_first != evm_first:
                sys.exit(f"{label}: uniswapV3Python moved {py_first}, the EVM {evm_first}")
            line += f"; uniswapV3Python {py}, native/uniswapV3Python {ratios(nat, py)}"
        print(line)


if __name__ == "__main__":
    main()
