#!/usr/bin/env python3
"""The Python road's costs, measured from Python in one run:

  (a) blocks per second with one swap per block submitted through an actor handle from a Python loop
      (submit, then `next(simulator)` observing nothing);
  (b) blocks per second with the same swap made by a Python generator (`run()`);
  (c) the cost per block of a no-op Python generator (`next` returning ([], next block)): a run with it
      minus the same run without it, next to a bare Python call of the same `next`;
  (d) the cost per transaction of a no-op Python protocol (`execute_tx` doing nothing): one block
      executing N requests, per request, next to a bare Python call of the same `execute_tx`;
  (e) `next(simulator)` per block, every block observed, with a Python generator asking for every
      block (a Ctrl-C is then held for the block boundary) and without one (nothing of the blocks
      calls Python);
  (f) one read of a wallet's holdings through a view made for it (`wallet.holdings["ETH"]`: the view
      made, read and released), next to a bare Python call;
  (g) one `insert_wallet` into a mutable shared state (lent by the test hooks) of a wallet with two
      `TokenMetadata` objects, which it stores without reading them back, and of a wallet with one
      object of a `TokenMetadata` subclass, which it reads back before it stores it.

Each figure is the median of 5 rounds. Usage (from the project root, after the build):

    .venv/bin/python bench/python/python_road_bench.py [--smoke]

`--smoke` runs each part once over a few blocks: it checks that the script works and measures nothing.
"""

import platform
import statistics
import sys
import time
import timeit

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

POOL = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 100_000, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
ROUNDS = 1 if SMOKE else 5


class TaggedMetadata(kelvara.TokenMetadata):
    """A subclass: its objects are read back before they are stored."""


def insert_costs():
    from kelvara import _testing

    plain = kelvara.Wallet({"ETH": 5, "USDC": 1}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18),
                                                   "USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, [], "alice")
    derived = kelvara.Wallet({"ETH": 5}, {"ETH": TaggedMetadata("Ether", "ETH", 18)}, [], "alice")
    costs = {}

    def measure(state, clock):
        for name, wallet in (("plain", plain), ("derived", derived)):
            timer = timeit.Timer(lambda: state.insert_wallet("0x52908400098527886E0F7030069857D2E4169EE7", wallet))
            number = 10 if SMOKE else 3000
            costs[name] = min(timer.repeat(repeat=5, number=number)) / number
    _testing.lend_shared_state("mut", measure, actors=["alice"])
    return costs


def builder(blocks, pool=True):
    t = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(1, t, "WETH/USDC", 2000.0, 0.0, 0.3)
    shared = SharedStateBuilder(spot)
    adapter = kelvara.implementations.UniswapV3NativeFactory().build("pool", t, shared, POOL)[0] if pool else None
    b = SimulatorBuilder(t, shared)
    if adapter is not None:
        b.add_protocol(adapter)
    b.set_collect_all_observables(False)
    return b


def swap(i):
    # alternate directions so that the price stays put
    args = {"amount1_in": 100} if i % 2 == 0 else {"amount0_in": 0.05}
    return TxRequest.new_random("pool", "trader", {"name": "swap", "args": args})


def trader(b):
    return b.add_actor(ActorBuilder("trader").with_balance("WETH", 1_000_000).with_balance("USDC", 10**10))


def through_handle(blocks):
    b = builder(blocks)
    handle = trader(b)
    b.set_observe_all_interval(1)
    sim = b.build()
    requests = [swap(i) for i in range(blocks + 1)]
    start = time.perf_counter()
    for request in requests:
        handle.submit_tx(request)
        next(sim)
    return time.perf_counter() - start


class Swapper:
    def __init__(self, blocks):
        self.requests = [swap(i) for i in range(blocks + 1)]

    def id(self):
        return "swapper"

    def next(self, clock, state, metrics):
        b = clock.current_block()
        return [self.requests[b]], b + 1


def by_generator(blocks):
    b = builder(blocks)
    trader(b)
    b.add_tx_generator(Swapper(blocks))
    b.set_observe_all_interval(0)
    sim = b.build()
    start = time.perf_counter()
    sim.run()
    return time.perf_counter() - start


class NoOp:
    def id(self):
        return "noop"

    def next(self, clock, state, metrics):
        return [], None

    def build_tx_payload(self, source, sender, payload):
        return None

    def execute_tx(self, clock, state, tx):
        return None


class EveryBlock:
    """A native-side pacer is not available from Python: a generator asking for every block. The
    measured generator is the no-op one beside it; the pacer runs in both runs."""

    def id(self):
        return "a_pacer"

    def next(self, clock, state, metrics):
        return [], clock.current_block() + 1


def generator_run(blocks, with_noop):
    b = builder(blocks, pool=False)
    b.add_tx_generator(EveryBlock())
    if with_noop:
        b.add_tx_generator(NoOp())
    b.set_observe_all_interval(0)
    sim = b.build()
    start = time.perf_counter()
    sim.run()
    return time.perf_counter() - start


def iterated(blocks, with_generator):
    """`next(simulator)` once per block, every block observed."""
    b = builder(blocks, pool=False)
    if with_generator:
        b.add_tx_generator(EveryBlock())
    b.set_observe_all_interval(1)
    sim = b.build()
    start = time.perf_counter()
    for _ in range(blocks):
        next(sim)
    return time.perf_counter() - start


def protocol_run(n, target="noop"):
    """One block executing n requests to `target`: the no-op Python protocol, or a protocol id that
    exists nowhere (the engine's own cost of a transaction, refused without calling any protocol)."""
    b = builder(1, pool=False)
    b.add_protocol(NoOp())
    handle = b.add_actor(ActorBuilder("trader"))
    b.set_observe_all_interval(0)
    sim = b.build()
    handle.submit_txs([TxRequest.new_random(target, "trader", None) for _ in range(n)])
    start = time.perf_counter()
    sim.run()
    return time.perf_counter() - start


def bare(obj, method):
    """A bare Python call of the same method, as the engine makes it: looked up on the object and called
    with three arguments."""
    t = timeit.Timer(f"obj.{method}(None, None, None)", globals={"obj": obj})
    number = 100 if SMOKE else t.autorange()[0]
    return min(t.repeat(repeat=5, number=number)) / number


def median(f):
    return statistics.median(f() for _ in range(ROUNDS))


def main():
    blocks = 100 if SMOKE else 20_000
    print(f"python {platform.python_version()}, {platform.machine()}, kelvara {kelvara.version()}")
    a = median(lambda: through_handle(blocks))
    print(f"(a) one swap per block through a handle: {blocks / a:,.0f} blocks/s ({a / blocks * 1e6:.2f} µs/block)")
    b = median(lambda: by_generator(blocks))
    print(f"(b) one swap per block by a Python generator: {blocks / b:,.0f} blocks/s ({b / blocks * 1e6:.2f} µs/block)")

    gen_blocks = 100 if SMOKE else 50_000
    # runs with and without the generator alternate, so that a change of the machine's load hits both
    differences, bares = [], []
    noop = NoOp()
    for _ in range(2 * ROUNDS + 1):
        differences.append(generator_run(gen_blocks, True) - generator_run(gen_blocks, False))
        bares.append(bare(noop, "next"))
    per_block = statistics.median(differences) / (gen_blocks + 1)
    bare_next = statistics.median(bares)
    print(f"(c) no-op Python generator: {per_block * 1e9:.0f} ns per block; bare call of the same next: "
          f"{bare_next * 1e9:.0f} ns; ratio {per_block / bare_next:.1f}x")

    n = 100 if SMOKE else 50_000
    totals, engine, bares = [], [], []
    for _ in range(2 * ROUNDS + 1):
        totals.append(protocol_run(n) / n)
        engine.append(protocol_run(n, "missing") / n)
        bares.append(bare(noop, "execute_tx"))
    per_tx = statistics.median(totals)
    binding = statistics.median(t - e for t, e in zip(totals, engine))
    bare_exec = statistics.median(bares)
    print(f"(d) no-op Python protocol: {per_tx * 1e9:.0f} ns per transaction, of which the engine's own "
          f"{statistics.median(engine) * 1e9:.0f} ns and the call into Python {binding * 1e9:.0f} ns; bare call of "
          f"the same execute_tx: {bare_exec * 1e9:.0f} ns; ratio {binding / bare_exec:.1f}x (whole transaction "
          f"{per_tx / bare_exec:.1f}x)")

    steps = 100 if SMOKE else 50_000
    with_generator, without = [], []
    for _ in range(2 * ROUNDS + 1):
        with_generator.append(iterated(steps, True) / steps)
        without.append(iterated(steps, False) / steps)
    print(f"(e) next(simulator) per block, observed: with a Python generator "
          f"{statistics.median(with_generator) * 1e9:.0f} ns, without {statistics.median(without) * 1e9:.0f} ns")

    wallet = kelvara.Wallet({"ETH": 5}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [], "alice")
    view = timeit.Timer('wallet.holdings["ETH"]', globals={"wallet": wallet})
    number = 100 if SMOKE else view.autorange()[0]
    reads, bares = [], []
    for _ in range(2 * ROUNDS + 1):
        reads.append(min(view.repeat(repeat=5, number=number)) / number)
        bares.append(bare(noop, "next"))
    read, bare_next = statistics.median(reads), statistics.median(bares)
    print(f"(f) wallet.holdings[token], a view made, read and released: {read * 1e9:.0f} ns; bare Python call "
          f"{bare_next * 1e9:.0f} ns; ratio {read / bare_next:.1f}x")

    inserts = [insert_costs() for _ in range(ROUNDS)]
    plain = statistics.median(i["plain"] for i in inserts)
    derived = statistics.median(i["derived"] for i in inserts)
    print(f"(g) insert_wallet, two TokenMetadata objects: {plain * 1e6:.2f} µs; one object of a subclass: "
          f"{derived * 1e6:.2f} µs")


if __name__ == "__main__":
    sys.exit(main())
