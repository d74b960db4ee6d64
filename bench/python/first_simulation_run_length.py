"""Whether a run costs the same per block however long it is.

    python bench/python/first_simulation_run_length.py [--smoke]

1. examples/first_simulation.py's set-up at 20,000 blocks as shipped (its noise traders run out of
   tokens after a few thousand blocks, and from then on their swaps fail) against the same run with
   funded traders (the buyer and the seller given a million times the example's balances): blocks
   per second of the run (`run_to_dict`, set-up not timed; the best of three runs of each, taken
   alternately) and the ratio shipped / funded.
2. An idle pool observed every block: the example's pool and LP position, a trader swapping back and
   forth in the first ten blocks only (so the pool's variance estimate is not zero), every metric
   observed at every block, in runs of 1,000 and 20,000 blocks: time per block and the ratio
   20,000 / 1,000.

The figures vary with the machine's load, the ratios less. `--smoke` runs each part once over a few
hundred blocks: it checks that the script works and measures nothing.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))

import first_simulation  # noqa: E402
import kelvara  # noqa: E402
from kelvara import (ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder,  # noqa: E402
                     TxRequest)

RUN = 20_000
POOL_STATE = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                         "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}


def pool_builder(blocks):
    """A simulator builder with the example's clock of `blocks` blocks, its GBM and its pool."""
    sim_time = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(42, sim_time, "WETH/USDC", 2_000.0, 0.0, 0.6)
    shared = SharedStateBuilder(spot)
    pool, generators = kelvara.implementations.UniswapV3NativeFactory().build(first_simulation.POOL, sim_time, shared,
                                                                              POOL_STATE)
    builder = SimulatorBuilder(sim_time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(generators)
    return builder


def funded_build(blocks):
    """`first_simulation.build(42)` with `blocks` blocks and the noise traders' balances multiplied by a
    million (the same lines otherwise)."""
    builder = pool_builder(blocks)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    for name, factor in (("buyer", 10**6), ("seller", 10**6), ("arbitrageur", 1)):
        builder.add_actor(ActorBuilder(name).with_balance("WETH", 1_000 * factor).with_balance("USDC", 2_000_000 * factor))
    builder.add_tx_generator(first_simulation.NoiseTraders(42))
    builder.add_tx_generator(first_simulation.Arbitrageur())
    builder.set_observe_all_interval(first_simulation.OBSERVE_EVERY)
    builder.with_rng_seed(42)
    simulator = builder.build()
    lp.submit_tx(TxRequest.new_random(first_simulation.POOL, "lp", {"name": "mint", "args": {
        "price_lower": 1_000, "price_upper": 4_000, "amount0": 200}}))
    return simulator


def example_run(blocks, funded):
    """Blocks per second of the example's run at `blocks` blocks."""
    if funded:
        simulator = funded_build(blocks)
    else:
        saved = first_simulation.BLOCKS
        first_simulation.BLOCKS = blocks
        try:
            simulator = first_simulation.build(42)
        finally:
            first_simulation.BLOCKS = saved
    start = time.perf_counter()
    simulator.run_to_dict()
    return blocks / (time.perf_counter() - start)


class Opening:
    """Swaps back and forth in the first ten blocks, so that the pool's price has moved and its
    variance estimate is not zero, then never again."""

    def id(self):
        return "opening"

    def next(self, clock, state, metrics):
        block = clock.current_block()
        if block >= 10:
            return [], None
        args = {"amount1_in": 50_000} if block % 2 == 0 else {"amount0_in": 25}
        return [TxRequest.new_random(first_simulation.POOL, "trader", {"name": "swap", "args": args})], block + 1


def idle_run(blocks):
    """Seconds per block of a pool idle after ten blocks of swaps, with one LP position, every metric
    observed every block."""
    builder = pool_builder(blocks)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_actor(ActorBuilder("trader").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_tx_generator(Opening())
    builder.set_observe_all_interval(1)
    simulator = builder.build()
    lp.submit_tx(TxRequest.new_random(first_simulation.POOL, "lp", {"name": "mint", "args": {
        "price_lower": 1_000, "price_upper": 4_000, "amount0": 200}}))
    start = time.perf_counter()
    simulator.run_to_dict()
    return (time.perf_counter() - start) / blocks


def main():
    smoke = "--smoke" in sys.argv
    run, short_run, rounds = (400, 100, 1) if smoke else (RUN, 1_000, 3)
    # Alternately, best of three each: the two runs take a second or two, and a shared machine's
    # load moves single figures by a third.
    shipped, funded = 0.0, 0.0
    for _ in range(rounds):
        shipped = max(shipped, example_run(run, funded=False))
        funded = max(funded, example_run(run, funded=True))
    print(f"first simulation, {run:,} blocks: as shipped {shipped:,.0f} blocks/s, funded traders {funded:,.0f} "
          f"blocks/s, ratio {shipped / funded:.2f}")
    short = idle_run(short_run)
    long = idle_run(run)
    print(f"idle pool observed every block: {short * 1e6:.1f} µs/block over {short_run:,} blocks, "
          f"{long * 1e6:.1f} µs/block over {run:,}, ratio {long / short:.2f}")


if __name__ == "__main__":
    main()
