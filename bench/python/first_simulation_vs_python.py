"""The first simulation (examples/first_simulation.py) against the same scenario written as a plain
Python loop over the pure-Python pool of PyPI's `uniswapV3Python`.

    python bench/python/first_simulation_vs_python.py [ROUNDS] [--smoke]

Both sides: a WETH/USDC pool (fee 0.3 %, tick spacing 1, a full-range position worth 500 WETH at the
start price), a market price on a geometric Brownian motion (2,000 USDC, no drift, volatility 0.6,
12-second blocks), an LP minting 200 WETH between the prices 1,000 and 4,000, each block an
arbitrageur swapping the pool to the market price (price limit) and then two noise traders (a buy
of 100–1,000 USDC, a sell of 0.05–0.5 WETH, drawn from `random.Random(seed)` as in the example, in
a random order), 2,000 blocks, the example's table of six figures every 100 blocks; seed 42. The
loop skips a swap whose payer cannot pay the amount in (the simulator fails it, which leaves the
pool as it was) and gives the arbitrageur at most its balance. The market path is drawn in Python
(same law, another random stream), so the prices differ from the simulator's; the work is the same.

Prints the time of each side (the best of ROUNDS, default 3, the two sides taking turns: set-up and
run, and the run alone) and the ratio, in wall time and in CPU time (the process's, so that the load
of a shared machine weighs less), with the median CPU-time ratio of the rounds beside the best.
Without `uniswapV3Python` it says so and stops (exit status 0). `--smoke` runs one round of 200
blocks: it checks that the script works and measures nothing.
"""

import math
import os
import statistics
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))

SEED = 42
BLOCKS = 2_000
OBSERVE_EVERY = 100
D0, D1 = 10**18, 10**6
PRICE_SCALE = D1 / D0  # raw token1 per raw token0 for one USDC per WETH
Q96 = 2**96
BLOCK_YEARS = 12 / 31_536_000


def sqrt_x96(price):
    """The Q64.96 square-root price of `price` USDC per WETH."""
    return int(math.sqrt(price * PRICE_SCALE) * Q96)


def pool_price(sqrt_price_x96):
    return (sqrt_price_x96 / Q96) ** 2 / PRICE_SCALE


def tick_of(price):
    return math.floor(math.log(price * PRICE_SCALE) / math.log(1.0001))


def python_loop(seed=SEED, blocks=BLOCKS, observe_every=OBSERVE_EVERY):
    """The scenario as a plain loop; returns the table's rows."""
    from uniswapV3Python.src.libraries import Position, TickMath
    from uniswapV3Python.src.libraries.Account import Ledger
    from uniswapV3Python.src.UniswapPool import UniswapPool

    names = ["reserve", "lp", "buyer", "seller", "arbitrageur"]
    funds = {"reserve": [2**200, 2**200]}
    ledger = Ledger([[name, ["WETH", "USDC"], funds.get(name, [1_000 * D0, 2_000_000 * D1])] for name in names])
    account = {a.name: a for a in ledger.accounts.values()}
    pool = UniswapPool("WETH", "USDC", 3000, 1, ledger)

    market = 2_000.0
    start_tick = tick_of(market)
    pool.initialize(TickMath.getSqrtRatioAtTick(start_tick))
    full_range = round(10**12 * math.sqrt(market) * 500)
    pool.mint(account["reserve"].address, TickMath.MIN_TICK, TickMath.MAX_TICK, full_range)

    # The LP's 200 WETH between 1,000 and 4,000 (the price is inside, so both tokens are paid).
    lower, upper = tick_of(1_000), tick_of(4_000)
    sa, sb = TickMath.getSqrtRatioAtTick(lower), TickMath.getSqrtRatioAtTick(upper)
    sp = pool.slot0.sqrtPriceX96
    lp_liquidity = 200 * D0 * sp * sb // Q96 // (sb - sp)
    pool.mint(account["lp"].address, lower, upper, lp_liquidity)

    gbm = random.Random(seed)
    noise = random.Random(seed)
    order = random.Random(seed + 1)
    sigma = 0.6
    drift = -0.5 * sigma * sigma * BLOCK_YEARS
    shock = sigma * math.sqrt(BLOCK_YEARS)
    fees = [0, 0]
    rows = []

    def swap(name, zero_for_one, amount, limit):
        payer = account[name]
        token = "WETH" if zero_for_one else "USDC"
        if amount <= 0 or payer.balances[token] < amount:
            return
        _, a0, a1, *_ = pool.swap(payer.address, zero_for_one, amount, limit)
        paid = a0 if zero_for_one else a1
        fees[0 if zero_for_one else 1] += paid * 3 // 1000

    def holding(name, price):
        b = account[name].balances
        return b["WETH"] / D0 * price + b["USDC"] / D1

    for block in range(1, blocks + 1):
        market *= math.exp(drift + shock * gbm.gauss(0.0, 1.0))
        # The arbitrageur: the pool back to the market price, the price as its limit.
        here = pool.slot0.sqrtPriceX96
        target = sqrt_x96(market)
        if target > here:
            swap("arbitrageur", False, min(1_000_000 * D1, account["arbitrageur"].balances["USDC"]), target)
        elif target < here:
            swap("arbitrageur", True, min(500 * D0, account["arbitrageur"].balances["WETH"]), target)
        buy = round(noise.uniform(100, 1_000), 2)
        sell = round(noise.uniform(0.05, 0.5), 4)
        legs = [("buyer", False, round(buy * D1), TickMath.MAX_SQRT_RATIO - 1),
                ("seller", True, round(sell * D0), TickMath.MIN_SQRT_RATIO + 1)]
        order.shuffle(legs)
        for leg in legs:
            swap(*leg)
        if block % observe_every == 0:
            price = pool_price(pool.slot0.sqrtPriceX96)
            # The LP's position at the pool's price, with the fees it is owed.
            pool.burn(account["lp"].address, lower, upper, 0)
            s = min(max(pool.slot0.sqrtPriceX96, sa), sb)
            amount0 = lp_liquidity * Q96 * (sb - s) // (s * sb) / D0
            amount1 = lp_liquidity * (s - sa) // Q96 / D1
            info = Position.get(pool.positions, account["lp"].address, lower, upper)
            owed0, owed1 = info.tokensOwed0, info.tokensOwed1
            lp_wallet = holding("lp", market)
            rows.append((block, price, market, fees[0] / D0 * market + fees[1] / D1, lp_wallet,
                         lp_wallet + (amount0 + owed0 / D0) * market + amount1 + owed1 / D1,
                         holding("arbitrageur", market)))
    return rows


def simulator_run(seed=SEED):
    """Wall time with the set-up, wall time of the run alone, CPU time with the set-up."""
    import first_simulation
    cpu = time.process_time()
    start = time.perf_counter()
    simulator = first_simulation.build(seed)
    built = time.perf_counter()
    first_simulation.table(simulator.run_to_dict())
    end = time.perf_counter()
    return end - start, end - built, time.process_time() - cpu


def main():
    global BLOCKS
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    rounds = 1 if smoke else int(args[0]) if args else 3
    if smoke:
        import first_simulation
        BLOCKS = first_simulation.BLOCKS = 200
    try:
        import uniswapV3Python  # noqa: F401
    except ImportError:
        print("uniswapV3Python not installed: no comparison")
        return

    def loop():
        cpu = time.process_time()
        start = time.perf_counter()
        python_loop(blocks=BLOCKS)
        return time.perf_counter() - start, time.process_time() - cpu

    # The two sides take turns, so that a slow spell of a shared machine does not fall on one side only.
    sims, loops = [], []
    for _ in range(rounds):
        sims.append(simulator_run())
        loops.append(loop())
    sim_total, sim_run, _ = min(sims, key=lambda t: t[0])
    py_total = min(t[0] for t in loops)
    sim_cpu = [t[2] for t in sims]
    py_cpu = [t[1] for t in loops]
    print(f"first simulation, {BLOCKS:,} blocks: {sim_total * 1e3:.1f} ms with its set-up "
          f"({sim_run * 1e3:.1f} ms the run alone, {BLOCKS / sim_run:,.0f} blocks/s)")
    print(f"plain Python loop over uniswapV3Python: {py_total * 1e3:.1f} ms ({BLOCKS / py_total:,.0f} blocks/s)")
    print(f"ratio (loop / simulation, with set-up): {py_total / sim_total:.1f}")
    print(f"CPU time, best / median: first simulation {min(sim_cpu) * 1e3:.1f} / {statistics.median(sim_cpu) * 1e3:.1f} ms, "
          f"loop {min(py_cpu) * 1e3:.1f} / {statistics.median(py_cpu) * 1e3:.1f} ms")
    print(f"CPU-time ratio, best / median of the {rounds} rounds' ratios: {min(py_cpu) / min(sim_cpu):.2f} / "
          f"{statistics.median(p / s for p, s in zip(py_cpu, sim_cpu)):.2f}")


if __name__ == "__main__":
    main()
