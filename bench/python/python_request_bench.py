#!/usr/bin/env python3
"""Dict-shaped requests from Python and from a document, measured in one run:

  (g) a Python generator handing over N dict-shaped swaps ({"name": "swap", "args": {...}}) per block,
      microseconds per swap (the run's time over its swaps), N = 1 and N = 100;
  (r) the same with raw swaps ({"name": "raw_swap", "args": {...}}), the pool's own call as a dict;
  (d) a document-driven run: examples/first_document.yaml (two pools, three actors with timed and
      continuous events, one of them with a condition) over 10,000 blocks, with wallets large enough
      that every swap succeeds, observed every 100 blocks; blocks per second of `run()`;
  (o) the same document observed at every block, as the example ships (the observation of every
      metric of both pools and all actors then takes most of each block).

Every swap is an exact-input swap inside one tick range, alternating directions so that the price
stays put. Times are the process's CPU time (time.process_time), so that other work on a shared
machine does not count; each figure is the median of 7 rounds. Usage (from the project root, after the build):

    .venv/bin/python bench/python/python_request_bench.py [--smoke]

`--smoke` runs each part once over a few blocks: it checks that the script works and measures nothing.
"""

import pathlib
import platform
import statistics
import sys
import time

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

ROOT = pathlib.Path(__file__).resolve().parents[2]
POOL = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 100_000_000, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
ROUNDS = 1 if SMOKE else 7


def user_swap(i):
    args = {"amount1_in": 100} if i % 2 == 0 else {"amount0_in": 0.05}
    return TxRequest.new_random("pool", "trader", {"name": "swap", "args": args})


def raw_swap(i):
    # 100 USDC in (6 decimals) or 0.05 WETH in (18 decimals), as the pool's own call
    args = ({"zero_for_one": False, "amount_specified": "100000000"} if i % 2 == 0
            else {"zero_for_one": True, "amount_specified": "50000000000000000"})
    return TxRequest.new_random("pool", "trader", {"name": "raw_swap", "args": args})


class Swapper:
    """Hands over `per_block` prepared requests at every block (two prepared lists, alternating, so
    that a single request per block alternates its direction too)."""

    def __init__(self, per_block, make):
        self.requests = [[make(b * per_block + k) for k in range(per_block)] for b in range(2)]

    def id(self):
        return "swapper"

    def next(self, clock, state, metrics):
        b = clock.current_block()
        return self.requests[b % 2], b + 1


def generator_run(blocks, per_block, make):
    t = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(1, t, "WETH/USDC", 2000.0, 0.0, 0.3)
    shared = SharedStateBuilder(spot)
    pool = kelvara.implementations.UniswapV3NativeFactory().build("pool", t, shared, POOL)[0]
    b = SimulatorBuilder(t, shared)
    b.add_protocol(pool)
    b.add_actor(ActorBuilder("trader").with_balance("WETH", 10**9).with_balance("USDC", 10**13))
    b.add_tx_generator(Swapper(per_block, make))
    b.set_observe_all_interval(0)
    sim = b.build()
    start = time.process_time()
    sim.run()
    return (time.process_time() - start) / ((blocks + 1) * per_block)


def document(blocks, observe_every):
    text = (ROOT / "examples" / "first_document.yaml").read_text()
    text = text.replace("block_number_end: 1600", f"block_number_end: {1000 + blocks}")
    text = text.replace("block_step_metrics: 1 ", f"block_step_metrics: {observe_every} ")
    # funded so that every swap of the run succeeds
    text = text.replace("{WETH: 500, USDC: 1000000, WBTC: 5}", "{WETH: 100000, USDC: 100000000, WBTC: 5}")
    text = text.replace("{WETH: 0, USDC: 500000}", "{WETH: 0, USDC: 100000000}")
    text = text.replace("amount: 2000000, unit: token1", "amount: 2000000000, unit: token1")
    return text


def document_run(text, blocks):
    sim = kelvara.SimulatorConfig.from_yaml(text).build()
    start = time.process_time()
    sim.run()
    return blocks / (time.process_time() - start)


def main():
    print(f"python {platform.python_version()}, {platform.machine()}, kelvara {kelvara.version()}")
    for label, make in (("(g) dict swap", user_swap), ("(r) dict raw_swap", raw_swap)):
        for per_block, n_blocks in ((1, 100), (100, 2)) if SMOKE else ((1, 100_000), (100, 1_000)):
            us = statistics.median(generator_run(n_blocks, per_block, make) for _ in range(ROUNDS)) * 1e6
            print(f"{label} from a Python generator, {per_block} per block: {us:.2f} µs per swap")
    blocks = 100 if SMOKE else 10_000
    for label, every in (("(d) document-driven run, observed every 100 blocks", 100),
                         ("(o) document-driven run, observed every block", 1)):
        text = document(blocks, every)
        rate = statistics.median(document_run(text, blocks) for _ in range(ROUNDS))
        print(f"{label}, {blocks:,} blocks: {rate:,.0f} blocks/s ({1e6 / rate:.1f} µs per block)")


if __name__ == "__main__":
    sys.exit(main())
