"""The first simulation: a native WETH/USDC pool that follows a simulated market.

A pair's name reads base/quote, its price is quote tokens per base token: WETH/USDC is the price of
WETH in USDC (about 2,000), USDC/WETH the price of USDC in WETH (about 0.0005). A geometric Brownian
motion moves the market price USDC/WETH (its reciprocal is WETH/USDC). A liquidity provider (`lp`)
mints a wide position in the pool through its actor handle. Every block, two noise traders swap in
the pool (one buys WETH, the other sells it), and a small Python arbitrageur brings the pool's
price back to the market's first: it reads both prices as metrics it consumes and swaps with the
market price as its price limit, so the pool stops the swap exactly there. The simulation runs
2,000 blocks and observes every 100; the program prints a table from `run_to_dict`.

    python examples/first_simulation.py [SEED]

Columns: the block's time; the pool's price and the market's, WETH/USDC (USDC per WETH); the swap fees the pool
has earned, in USDC; the value of the LP's wallet (`lp.all.net_position`: the tokens it holds, in
USDC) and the LP's total holding (`lp.all.total_holding`: the wallet plus its position in the pool);
and the arbitrageur's total holding.
"""

import datetime
import math
import random
import sys

import kelvara
from kelvara import (ActorBuilder, MetricName, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder,
                     TxRequest)

BLOCKS = 2_000
OBSERVE_EVERY = 100
POOL = "eth_usdc"
POOL_PRICE = f"{POOL}.dex_spot"
MARKET_PRICE = 'common.market_spot:{pair="WETH/USDC"}'


class NoiseTraders:
    """Each block, `buyer` pays USDC for WETH and `seller` sells WETH, sizes drawn around a mean:
    a flow with no view of the market."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def id(self):
        return "noise_traders"

    def next(self, clock, state, metrics):
        buy = {"name": "swap", "args": {"amount1_in": round(self.rng.uniform(100, 1_000), 2)}}
        sell = {"name": "swap", "args": {"amount0_in": round(self.rng.uniform(0.05, 0.5), 4)}}
        requests = [TxRequest.new_random(POOL, "buyer", buy), TxRequest.new_random(POOL, "seller", sell)]
        return requests, clock.current_block() + 1


class Arbitrageur:
    """Each block, before the other swaps (its requests have order -1), swaps the pool back to the
    market price. It consumes two metrics, read fresh at every block before the generators run: the
    pool's price (the state the previous block left) and the market's price at this block."""

    def id(self):
        return "arbitrageur"

    def initialize(self, registry):
        self.pool_price = MetricName(registry, POOL_PRICE)
        self.market_price = MetricName(registry, MARKET_PRICE)

    def consume(self, registry, clock):
        return [self.pool_price, self.market_price], clock.current_block() + 1

    def next(self, clock, state, metrics):
        pool, market = metrics.get(self.pool_price), metrics.get(self.market_price)
        if pool is None or market is None or pool == market:
            return [], clock.current_block() + 1
        # More than enough to reach the limit; the pool takes only what moves its price there.
        amount = {"amount1_in": 1_000_000} if pool < market else {"amount0_in": 500}
        swap = TxRequest.new_random(POOL, "arbitrageur", {"name": "swap", "args": {**amount, "price_limit": float(market)}})
        swap.order = -1.0
        return [swap], clock.current_block() + 1


def build(seed=42):
    """The simulator, its GBM and its noise traders seeded from `seed`."""
    time = SimulationTime.block_range(0, BLOCKS, False)
    spot = SpotOracleBuilder("USDC")
    # The process is stated in the pair's pool order, USDC/WETH (0.0005 WETH per USDC): with a
    # data-source file (TARVIX_CONFIG) a process is filed under its pool's own pair, so a process
    # stated as WETH/USDC would start at 2,000 WETH per USDC there. The oracle prices WETH/USDC as
    # the reciprocal, 2,000 USDC per WETH, with or without the file.
    spot.add_gbm_process(seed, time, "USDC/WETH", 1 / 2_000.0, 0.0, 0.6)
    shared = SharedStateBuilder(spot)

    factory = kelvara.implementations.UniswapV3NativeFactory()
    pool, generators = factory.build(POOL, time, shared, {"Custom": {
        "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
        "initial_balance": {"amount": 500, "unit": "token0"}, "decimals0": 18, "decimals1": 6}})

    builder = SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(generators)
    lp = builder.add_actor(ActorBuilder("lp").with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    for name in ("buyer", "seller", "arbitrageur"):
        builder.add_actor(ActorBuilder(name).with_balance("WETH", 1_000).with_balance("USDC", 2_000_000))
    builder.add_tx_generator(NoiseTraders(seed))
    builder.add_tx_generator(Arbitrageur())
    builder.set_observe_all_interval(OBSERVE_EVERY)
    builder.with_rng_seed(seed)
    simulator = builder.build()

    # Taken at the first block: a wide position worth about 200 WETH on each side.
    lp.submit_tx(TxRequest.new_random(POOL, "lp", {"name": "mint", "args": {
        "price_lower": 1_000, "price_upper": 4_000, "amount0": 200}}))
    return simulator


COLUMNS = [
    ("time (UTC)", None),
    ("pool WETH/USDC", POOL_PRICE),
    ("market WETH/USDC", MARKET_PRICE),
    ("pool fees USDC", f"{POOL}.total_fees"),
    ("lp wallet USDC", "lp.all.net_position"),
    ("lp total USDC", "lp.all.total_holding"),
    ("arb total USDC", "arbitrageur.all.total_holding"),
]


def table(results):
    """The rows of the printed table: one per observation, in block order."""
    series = {key: results[key] for _, key in COLUMNS if key is not None}
    stamps = series[POOL_PRICE]["block_timestamps"]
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
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 42
    show(table(build(seed).run_to_dict()))


if __name__ == "__main__":
    main()
