"""The first simulation: a native ETH/USDC pool under a simulated market.

A geometric Brownian motion moves the market price of WETH in USDC. A liquidity provider mints a
wide position in the pool through its actor handle; a Python generator makes two traders swap in
the pool every block (one buys WETH, the other sells it). The simulation runs 2,000 blocks and
observes every 100; the program prints a table from `run_to_dict`: block time, pool price, market
price, the fees the pool earned and each actor's net position.

    python examples/first_simulation.py
"""

import datetime
import math
import random

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

BLOCKS = 2_000
OBSERVE_EVERY = 100
POOL = "eth_usdc"
TRADERS = ("buyer", "seller")


class TwoTraders:
    """Each block, `buyer` pays USDC for WETH and `seller` sells WETH, sizes drawn around a mean."""

    def __init__(self, seed=7):
        self.rng = random.Random(seed)

    def id(self):
        return "two_traders"

    def next(self, clock, state, metrics):
        buy = {"name": "swap", "args": {"amount1_in": round(self.rng.uniform(100, 1_000), 2)}}
        sell = {"name": "swap", "args": {"amount0_in": round(self.rng.uniform(0.05, 0.5), 4)}}
        requests = [TxRequest.new_random(POOL, "buyer", buy), TxRequest.new_random(POOL, "seller", sell)]
        return requests, clock.current_block() + 1


def build():
    time = SimulationTime.block_range(0, BLOCKS, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(42, time, "WETH/USDC", 2_000.0, 0.0, 0.6)
    shared = SharedStateBuilder(spot)

    factory = kelvara.implementations.UniswapV3NativeFactory()
    pool, generators = factory.build(POOL, time, shared, {"Custom": {
        "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
        "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}})

    builder = SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(generators)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    for name in TRADERS:
        builder.add_actor(ActorBuilder(name).with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_tx_generator(TwoTraders())
    builder.set_observe_all_interval(OBSERVE_EVERY)
    builder.with_rng_seed(1)
    simulator = builder.build()

    # Taken at the first block: a wide position worth about 200 WETH on each side.
    lp.submit_tx(TxRequest.new_random(POOL, "lp", {"name": "mint", "args": {
        "price_lower": 1_000, "price_upper": 4_000, "amount0": 200}}))
    return simulator


COLUMNS = [
    ("time", None),
    ("pool price", f"{POOL}.dex_spot"),
    ("market price", 'common.market_spot:{pair="WETH/USDC"}'),
    ("pool fees", f"{POOL}.total_fees"),
    *[(f"{name} net (USDC)", f"{name}.all.net_position") for name in ("lp", *TRADERS)],
]


def table(results):
    """The rows of the printed table: one per observation, in block order."""
    series = {key: results[key] for _, key in COLUMNS if key is not None}
    stamps = next(iter(series.values()))["block_timestamps"]
    rows = []
    for i, stamp in enumerate(stamps):
        row = [datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc)]
        for _, key in COLUMNS[1:]:
            row.append(series[key]["values"][i])
        rows.append(row)
    return rows


def show(rows):
    widths = [max(16, len(title)) for title, _ in COLUMNS]
    print("  ".join(title.rjust(w) for (title, _), w in zip(COLUMNS, widths)))
    for row in rows:
        cells = [row[0].strftime("%Y-%m-%d %H:%M")]
        cells += ["nan" if math.isnan(v) else f"{v:,.2f}" for v in row[1:]]
        print("  ".join(c.rjust(w) for c, w in zip(cells, widths)))


def main():
    results = build().run_to_dict()
    show(table(results))


if __name__ == "__main__":
    main()
