"""Market data from Python, offline: a `TarvixDataProvider` answered from a saved query cache.

The data-source file examples/data/market_data.toml names a market-data service on 127.0.0.1 that
this program never contacts: with `TARVIX_CACHE_ACTION=Read` every query is answered from its file
in examples/data/market_cache/ (a query without a file would fail instead of calling the service).
Those files were written by examples/data/make_market_cache.py, which runs `main` once against a
local test service in `Cache` mode. To use your own service, point `TARVIX_CONFIG` at your
data-source file and use `Cache` (answer from the file, else call and store).

Run: python examples/market_data_offline.py   (from any directory)
"""

import os
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"     # USDC/WETH, 0.05 % fee
FIRST_BLOCK, LAST_BLOCK = 12_400_000, 12_400_004


def main(config=DATA / "market_data.toml", cache_dir=DATA / "market_cache", action="Read"):
    # The settings are read once, when the process first needs market data: set them before that.
    os.environ["TARVIX_CONFIG"] = str(config)
    os.environ["TARVIX_CACHE_DIR"] = str(cache_dir)
    os.environ["TARVIX_CACHE_ACTION"] = action

    from kelvara import tarvix

    at = tarvix.BlockNumberOrTimestamp
    provider = tarvix.TarvixDataProvider()

    for symbol in ("WETH", "USDC"):
        token = provider.token_info("Ethereum", symbol)
        print(f"{token.symbol}: {token.address}, {token.decimals} decimals")

    info = provider.uniswap_v3_pool_info(POOL)
    print(f"pool {POOL}: {info.token0_symbol}/{info.token1_symbol}, fee tier {info.fee_tier}")

    rates = provider.uniswap_v3_pool_exchange_rate(POOL, at.block_number(FIRST_BLOCK), at.block_number(LAST_BLOCK))
    columns = rates.move_as_dict()     # {"timestamp": [...], "block_number": [...], "exchange_rate": [...]}
    print("exchange rates (WETH per USDC):", columns)

    times, values = provider.get_spot_values(POOL, str(FIRST_BLOCK), str(LAST_BLOCK))
    for when, value in zip(times, values):
        print(f"{when.isoformat()}  {1 / value:,.2f} USDC per WETH")


if __name__ == "__main__":
    main()
