"""Writes market_cache/, the saved answers that examples/market_data_offline.py reads.

Starts the project's test market-data service on 127.0.0.1 (tests/python/peers, needs grpcio and
grpcio-tools) with a few blocks and exchange-rate rows of the USDC/WETH 0.05 % pool, then runs the
example's `main` once in `Cache` mode against it, in a fresh process, so that each of its queries
stores its answer. Tokens and pool descriptions come from the module's own tables. Run it again
after changing the example's queries: `python examples/data/make_market_cache.py`.
"""

from decimal import Decimal, getcontext
import math
import os
from pathlib import Path
import shutil
import subprocess
import sys
import tempfile

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "python"))
from peers import market_service  # noqa: E402

# Blocks 12,400,000 to 12,400,004 of May 2021, 13 s apart on average, and the pool's price after the
# last swap of the blocks that had one (none in 12,400,002).
BLOCKS = {12_400_000: 1_620_594_313, 12_400_001: 1_620_594_322, 12_400_002: 1_620_594_341,
          12_400_003: 1_620_594_349, 12_400_004: 1_620_594_367}
USDC_PER_WETH = {12_400_000: "3921.47", 12_400_001: "3923.08", 12_400_003: "3919.82", 12_400_004: "3925.36"}


def exchange_rate(pb, block, usdc_per_weth):
    """The row of a block: the pool's price (token1 per token0 in base units, WETH 18 and USDC 6
    decimals) as its square root in Q64.96, and the tick it lies in."""
    getcontext().prec = 60
    raw = Decimal(10) ** 12 / Decimal(usdc_per_weth)
    sqrt_price = math.isqrt(int(raw * Decimal(2) ** 192))
    tick = math.floor(math.log(float(raw)) / math.log(1.0001))
    return pb.uniswap_pb2.ExchangeRate(block_number=block, tick=tick,
                                       sqrt_price_x96=sqrt_price.to_bytes((sqrt_price.bit_length() + 7) // 8, "big"))


def main():
    running = market_service.start()
    try:
        pb = running.service.stubs
        handlers = running.service.handlers

        def blocks(request, context):
            return iter([pb.block_pb2.BlockInfo(number=n, timestamp=t) for n, t in BLOCKS.items()
                         if request.start_block <= n <= request.end_block])

        def rates(request, context):
            end = request.end_block if request.HasField("end_block") else math.inf
            return iter([exchange_rate(pb, n, p) for n, p in USDC_PER_WETH.items() if request.start_block <= n <= end])

        handlers["GetBlocksByNumber"] = blocks
        handlers["GetExchangeRates"] = rates

        cache = HERE / "market_cache"
        shutil.rmtree(cache, ignore_errors=True)
        cache.mkdir(mode=0o700)
        with tempfile.TemporaryDirectory() as tmp:
            config = Path(tmp) / "live.toml"
            config.write_text(running.config())
            code = ("import runpy, sys; runpy.run_path(sys.argv[1])['main']"
                    "(config=sys.argv[2], cache_dir=sys.argv[3], action='Cache')")
            env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
            subprocess.run([sys.executable, "-c", code, str(HERE.parent / "market_data_offline.py"), str(config),
                            str(cache)], env=env, check=True)
        print("calls:", [call.method for call in running.service.calls])
        print("files:", sorted(p.name for p in cache.iterdir()))
    finally:
        running.stop()


if __name__ == "__main__":
    main()
