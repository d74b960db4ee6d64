"""Swaps per second of the native pool (from univ3_pool_bench) next to the same swaps on the compiled
Uniswap V3 pool in an EVM (pyrevm) and on a pure-Python port of the pool (`uniswapV3Python` from PyPI),
with the native pool's ratio to each.

    python3 bench/python/univ3_native_vs_evm.py build/bench/bench/univ3_pool_bench [ROUNDS]
    python3 bench/python/univ3_native_vs_evm.py [build/bench/bench/univ3_pool_bench] --smoke

The same set-up as BM_NativeSwap: fee 3000, spacing 60, price 1; arg 0 ("single tick") one position of
10^21 on [-60000, 60000) and exact-input swaps of 10^15 back and forth; arg 1 ("tick-crossing") thirty
positions of 10^18 on [-60k, 60k), k = 1..30, and swaps limited at ticks -600 and +600 in turn (twenty
initialised ticks crossed per swap).

The EVM is timed two ways: as the differential test's harness calls it (ABI encoding and decoding in
Python on every call), and with both swaps' calldata encoded once before the timed loop and sent
straight to the caller contract that pays the pool's callback. Before timing, the first swap of each
set-up must move the same amounts in the EVM and in the Python port.

Every rate is on CPU time (the benchmark's CPU time, this process's time.process_time), never the wall
clock, which on a loaded machine also counts the time a process waited for a core. The sides are
measured in turns: each of ROUNDS rounds (default 3) runs one repetition of the native benchmark, then
one timed loop of each of the others; a figure is the median over the rounds, a ratio the median of
the rounds' ratios. `--smoke` runs one round of 20 swaps (and the native side only when given the
program): it checks that the script works and measures nothing."""

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python" / "evm"))
import univ3_evm  # noqa: E402

Q96 = 2**96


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


def cpu_rate(step, n):
    """Swaps per second of `n` calls of step(i), on this process's CPU time."""
    start = time.process_time()
    for i in range(n):
        step(i)
    return n / (time.process_time() - start)


def evm_pool(crossing):
    chain = univ3_evm.Chain()
    pool = chain.new_pool(3000, Q96, 2**95)
    for lower, upper, amount in positions(crossing):
        pool.mint(lower, upper, amount)
    return chain, pool


class Evm:
    """The pool in an EVM: timed through the harness and with pre-encoded calldata."""

    def __init__(self, crossing):
        self.chain, self.pool = evm_pool(crossing)
        self.legs = swaps(crossing)
        self.first = tuple(self.pool.swap(*self.legs[0]))
        self.pool.swap(*self.legs[1])
        self.data = [self.pool.swap_calldata(*leg) for leg in self.legs]

    def harness(self, n):
        pool, legs = self.pool, self.legs
        return cpu_rate(lambda i: pool.swap(*legs[i & 1]), n)

    def encoded(self, n):
        evm, caller, sender, gas, data = self.chain.evm, self.chain.caller, univ3_evm.DEPLOYER, univ3_evm.GAS, self.data
        return cpu_rate(lambda i: evm.message_call(sender, caller, data[i & 1], gas=gas), n)


class PythonPort:
    """The uniswapV3Python pool; `None` from `make` without the package."""

    @classmethod
    def make(cls, crossing):
        try:
            from uniswapV3Python.src.libraries.Account import Ledger
            from uniswapV3Python.src.UniswapPool import UniswapPool
        except ImportError:
            return None
        self = cls()
        ledger = Ledger([["alice", ["T0", "T1"], [2**200, 2**200]]])
        self.alice = next(iter(ledger.accounts))
        self.pool = UniswapPool("T0", "T1", 3000, 60, ledger)
        self.pool.initialize(Q96)
        for lower, upper, amount in positions(crossing):
            self.pool.mint(self.alice, lower, upper, amount)
        self.legs = swaps(crossing)
        self.first = tuple(self.pool.swap(self.alice, *self.legs[0])[1:3])
        self.pool.swap(self.alice, *self.legs[1])
        return self

    def rate(self, n):
        pool, alice, legs = self.pool, self.alice, self.legs
        return cpu_rate(lambda i: pool.swap(alice, *legs[i & 1]), n)


UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def native_rate(binary, arg, smoke=False):
    """One repetition of BM_NativeSwap/arg (one swap per iteration): swaps per second of CPU time."""
    name = f"BM_NativeSwap/{arg}"
    out = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_filter=^{name}$",
                          *(["--benchmark_min_time=0.001"] if smoke else [])],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b["name"] == name:
            return 1.0 / (b["cpu_time"] * UNIT_SECONDS[b.get("time_unit", "ns")])
    sys.exit(f"{name} is not among the benchmarks of {binary}")


def median_line(label, ours, theirs):
    ratios = [a / b for a, b in zip(ours, theirs)]
    return (f"{label} {statistics.median(theirs):,.0f} swaps/s, native/{label} {statistics.median(ratios):.1f} "
            f"(rounds: {', '.join(f'{r:.1f}' for r in ratios)})")


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    if len(args) not in ((0, 1) if smoke else (1, 2)):
        sys.exit(__doc__)
    binary = args[0] if args else None
    rounds = 1 if smoke else int(args[1]) if len(args) == 2 else 3
    print(f"CPU time, in turns, median of {rounds} rounds")
    for arg, label, n in ((0, "single tick", 20 if smoke else 2000), (1, "tick-crossing", 20 if smoke else 1000)):
        evm = Evm(arg == 1)
        port = PythonPort.make(arg == 1)
        if port is not None and port.first != evm.first:
            sys.exit(f"{label}: uniswapV3Python moved {port.first}, the EVM {evm.first}")
        native, harness, encoded, python = [], [], [], []
        for _ in range(rounds):
            native.append(native_rate(binary, arg, smoke) if binary else float("nan"))
            harness.append(evm.harness(n))
            encoded.append(evm.encoded(n))
            if port is not None:
                python.append(port.rate(n))
        print(f"{label}: native {statistics.median(native):,.0f} swaps/s; {median_line('EVM', native, harness)}")
        line = f"{label}: {median_line('EVM pre-encoded', native, encoded)}"
        if port is None:
            line += "; uniswapV3Python not installed"
        else:
            line += f"; {median_line('uniswapV3Python', native, python)}"
        print(line)


if __name__ == "__main__":
    main()
