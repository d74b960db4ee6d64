"""A market like the first example, with a fee model and an execution-cost model on its pool, run in
a process of its own:

    python resume_market.py save CUT FILE     steps CUT observations, writes the snapshot to FILE,
                                              then runs on and prints the rest as run_to_dict
    python resume_market.py resume CUT FILE   reads FILE and prints the rest as run_to_dict

The printed series carry every value as float.hex, so two runs compare bit for bit.
"""

import json
import random
import sys

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

BLOCKS = 400
POOL = "eth_usdc"
ec, fee = kelvara.execution_cost, kelvara.fee
# The LP's positions (price range, WETH), minted in this order, which is not the order of their ranges.
POSITIONS = ((1_000, 4_000, 100), (1_800, 2_200, 20), (1_500, 3_000, 40), (1_900, 2_600, 10), (1_200, 2_100, 15),
             (1_950, 2_050, 5), (900, 5_000, 30))


class Traders:
    """Two traders with unprotected raw swaps (which the execution-cost model limits) and a typed
    swap now and then, sizes from a seeded Python generator."""

    def __init__(self):
        self.rng = random.Random(11)

    def id(self):
        return "traders"

    def next(self, clock, state, metrics):
        usdc = int(self.rng.uniform(100, 2_000) * 10**6)
        weth = int(self.rng.uniform(0.05, 1.0) * 10**18)
        buy = {"name": "raw_swap", "args": {"zero_for_one": False, "amount_specified": str(usdc)}}
        sell = {"name": "raw_swap", "args": {"zero_for_one": True, "amount_specified": str(weth)}}
        requests = [TxRequest.new_random(POOL, "buyer", buy), TxRequest.new_random(POOL, "seller", sell)]
        if self.rng.random() < 0.2:
            requests.append(TxRequest.new_random(POOL, "seller", {"name": "swap", "args": {"amount0_in": 0.1}}))
        return requests, clock.current_block() + 1


def build():
    time = SimulationTime.block_range(0, BLOCKS, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(42, time, "WETH/USDC", 2_000.0, 0.0, 0.6)
    shared = SharedStateBuilder(spot)
    pool, generators = kelvara.implementations.UniswapV3NativeFactory().build(POOL, time, shared, {"Custom": {
        "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
        "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}})
    builder = SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(generators)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    for name in ("buyer", "seller"):
        builder.add_actor(ActorBuilder(name).with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_tx_generator(Traders())
    builder.set_fee_model(POOL, fee.FeeModel.constant(0.25, "USDC"))
    builder.set_execution_cost(POOL, ec.ExecutionCostModel.uniswap_naive(
        ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.6), noise_sigma=0.002), True))
    builder.set_observe_all_interval(1)
    builder.with_rng_seed(3)
    simulator = builder.build()
    for lower, upper, amount0 in POSITIONS:
        lp.submit_tx(TxRequest.new_random(POOL, "lp", {"name": "mint", "args": {
            "price_lower": lower, "price_upper": upper, "amount0": amount0}}))
    return simulator


def series(results):
    return {metric: [s["block_timestamps"], [float.hex(v) for v in s["values"]]] for metric, s in results.items()}


def main(mode, cut, path):
    if mode == "save":
        simulator = build()
        for _ in range(cut):
            next(simulator)
        with open(path, "w") as f:
            f.write(simulator.to_json())
    else:
        with open(path) as f:
            simulator = kelvara.Simulator.from_json(f.read())
    print(json.dumps(series(simulator.run_to_dict()), sort_keys=True))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
