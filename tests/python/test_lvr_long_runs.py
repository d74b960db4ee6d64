"""Loss-versus-rebalancing over long idle stretches: the pool's integrated variance is cut short where
later blocks cannot change it and remembered between calls, so the values a run reports must not
depend on how often it is observed, nor on swaps that fail and are undone."""

import math
import struct

import pytest

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

POOL = "eth_usdc"
OTHER = "eth_usdc_small"  # a second pool, traded in the same blocks, so the two share their last block
POOL_STATES = {
    POOL: {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                      "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}},
    OTHER: {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.0005,
                       "initial_balance": {"amount": 150, "unit": "token0"}, "decimals0": 18, "decimals1": 6}},
}


class Opening:
    """Swaps back and forth in the first blocks, then at `late_blocks`, then never again."""

    def __init__(self, pools, late_blocks=()):
        self.pools = pools
        self.blocks = list(range(8)) + list(late_blocks)

    def id(self):
        return "opening"

    def next(self, clock, state, metrics):
        block = clock.current_block()
        later = [b for b in self.blocks if b > block]
        if block not in self.blocks:
            return [], (later[0] if later else None)
        args = {"amount1_in": 40_000} if block % 2 == 0 else {"amount0_in": 20}
        other = {"amount1_in": 9_000} if block % 3 == 0 else {"amount0_in": 7}
        swaps = {POOL: args, OTHER: other}
        return ([TxRequest.new_random(name, "trader", {"name": "swap", "args": swaps[name]}) for name in self.pools],
                later[0] if later else None)


class Broke:
    """Every block, a swap by an actor who cannot pay for it: it fails and is undone."""

    def id(self):
        return "broke"

    def next(self, clock, state, metrics):
        return [TxRequest.new_random(POOL, "broke", {"name": "swap", "args": {"amount0_in": 5}})], clock.current_block() + 1


def run(blocks, observe_every, late_blocks=(), with_broke=False, pools=(POOL, OTHER)):
    time = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(7, time, "WETH/USDC", 2_000.0, 0.0, 0.6)
    shared = SharedStateBuilder(spot)
    built = [kelvara.implementations.UniswapV3NativeFactory().build(name, time, shared, POOL_STATES[name])
             for name in pools]
    builder = SimulatorBuilder(time, shared)
    for pool, generators in built:
        builder.add_protocol(pool)
        builder.add_tx_generators(generators)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_actor(ActorBuilder("trader").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_tx_generator(Opening(pools, late_blocks))
    if with_broke:
        builder.add_actor(ActorBuilder("broke").with_balance("USDC", 1))
        builder.add_tx_generator(Broke())
    builder.set_observe_all_interval(observe_every)
    simulator = builder.build()
    for name in pools:
        lp.submit_tx(TxRequest.new_random(name, "lp", {"name": "mint", "args": {
            "price_lower": 1_000, "price_upper": 4_000, "amount0": 50}}))
    results = simulator.run_to_dict()
    # Per pool, keyed by the observation's time (one block every 12 s).
    out = {}
    for name in pools:
        series = results[f"lp.{name}.loss_versus_rebalancing"]
        out.update({(name, stamp): value for stamp, value in zip(series["block_timestamps"], series["values"])})
    return out


def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize("late_blocks", [(), (1_500, 1_501, 2_900)])
def test_values_do_not_depend_on_how_often_the_pool_is_observed(late_blocks):
    every = run(3_000, 1, late_blocks)
    sparse = run(3_000, 7, late_blocks)
    assert len(sparse) > 400
    for stamp, value in sparse.items():
        assert bits(every[stamp]) == bits(value), stamp
    # The estimate keeps growing over the idle stretch, stays finite, and differs between the pools.
    for name in POOL_STATES:
        values = [every[key] for key in sorted(every) if key[0] == name]
        assert all(math.isfinite(v) for v in values)
        assert values[-1] > values[100] > 0
    last = max(stamp for _, stamp in every)
    assert every[(POOL, last)] != every[(OTHER, last)]


def test_failed_swaps_leave_the_values_as_they_were():
    clean = run(2_000, 3)
    with_failures = run(2_000, 3, with_broke=True)
    assert clean.keys() == with_failures.keys()
    for stamp, value in clean.items():
        assert bits(with_failures[stamp]) == bits(value), stamp


def test_a_pool_reports_the_same_values_beside_another_one():
    # Both pools last moved in the same block; each has its own variance estimate.
    alone = run(1_500, 1, pools=(OTHER,))
    together = run(1_500, 1)
    for key, value in alone.items():
        assert bits(together[key]) == bits(value), key
