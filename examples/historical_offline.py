"""A simulation on a real pool's history, offline: the UNI/WETH 0.3 % pool replayed from a saved cache.

The market price of UNI in WETH follows the recorded exchange rates of the UNI/WETH pool the pair
lookup chooses: the one with the most value locked, which in the known-pools table (it records no
values) is the last one, the 1 % pool; the recorded scenario gives that pool the 0.3 % pool's prices.
A native pool starts as a copy of the 0.3 % pool at the block before the start (its slot 0 from the
Ethereum node, its liquidity positions from the market-data service) and the pool's recorded calls
(swaps, mints, burns, collects) are replayed block by block. The program prints, every 20 blocks, the
block's time, the market's price and the replayed pool's price (WETH per UNI), the pool's tick and
active liquidity, and the value in WETH of a wallet holding 1,000 UNI at the market's price.

The data-source file examples/data/historical.toml names a market-data service and an Ethereum node
on 127.0.0.1 that this program never contacts: with `TARVIX_CACHE_ACTION=Read` every answer comes
from examples/data/historical_cache/ (the query cache's files, and the node's answers under rpc/);
a question without a file fails instead of calling out. The answers were recorded from the
project's own test services (examples/data/make_historical_cache.py, which can also serve them live).

    python examples/historical_offline.py                  # offline, from the saved cache
    python examples/historical_offline.py --config my.toml --cache-dir my_cache --action Cache

Run from any directory.
"""

import os
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"
POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"     # UNI/WETH 0.3 %, in the known-pools table
START, STOP = 12_400_010, 12_400_200
OBSERVE_EVERY = 20
MARKET, PRICE = 'common.market_spot:{pair="UNI/WETH"}', "univ3.dex_spot"
TICK, LIQUIDITY = "univ3.current_tick", "univ3.liquidity"
HOLDING = "holder.all.net_position"


def main(config=DATA / "historical.toml", cache_dir=DATA / "historical_cache", action="Read"):
    # The settings are read once, when the process first needs market data: set them before that.
    os.environ["TARVIX_CONFIG"] = str(config)
    os.environ["TARVIX_CACHE_DIR"] = str(cache_dir)
    os.environ["TARVIX_CACHE_ACTION"] = action

    import kelvara

    time = kelvara.SimulationTime.block_range(START, STOP, True)     # True: the blocks' own times
    spot = kelvara.SpotOracleBuilder("WETH")
    spot.add_historical_process("UNI/WETH", time)
    shared = kelvara.SharedStateBuilder(spot)
    pool, replay = kelvara.implementations.UniswapV3NativeFactory().build(
        "univ3", time, shared, {"Historical": {"address": POOL}})
    builder = kelvara.SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    builder.add_tx_generators(replay)
    # A holder of 1,000 UNI: the market's price is observed for the pairs of the wallets' tokens.
    builder.add_actor(kelvara.ActorBuilder("holder").with_balance("UNI", 1_000))
    builder.set_observe_all_interval(OBSERVE_EVERY)

    print(f"{'block':>10}  {'time (UTC)':<19}  {'market WETH/UNI':>15}  {'pool WETH/UNI':>13}  {'tick':>7}  "
          f"{'liquidity':>10}  {'holder WETH':>11}")
    for step in builder.build():
        seen = step.observables
        print(f"{step.block:>10}  {step.time:%Y-%m-%d %H:%M:%S}  {float(seen[MARKET]):>15.8f}  "
              f"{float(seen[PRICE]):>13.8f}  {int(seen[TICK]):>7}  {float(seen[LIQUIDITY]):>10,.0f}  "
              f"{float(seen[HOLDING]):>11.4f}")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--config", default=DATA / "historical.toml", help="the data-source file (TOML)")
    parser.add_argument("--cache-dir", default=DATA / "historical_cache", help="the cache directory (must exist)")
    parser.add_argument("--action", default="Read", help="the cache action: Cache, Write, Read, TryRead or Verify")
    args = parser.parse_args()
    main(args.config, args.cache_dir, args.action)
