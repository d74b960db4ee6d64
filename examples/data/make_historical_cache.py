"""Writes historical_cache/, the saved answers that examples/historical_offline.py reads, or serves
them live as a local stand-in for a market-data service and an Ethereum node.

The history is the project's own scenario: the Uniswap V3 pool contract runs in an in-process EVM
(tests/python/evm: pyrevm, vyper, eth-abi, eth-utils), created a few blocks before the run with
positions minted before the start, then swaps, a mint, burns and a collect during the run. Its
exchange rates, recorded calls and liquidity positions are served under the known-pools table's
UNI/WETH 0.3 % address by the project's test market-data service (tests/python/peers: grpcio,
grpcio-tools), and its slot 0 and block header at the block before the start by the test JSON-RPC
node, both on 127.0.0.1. Tokens and pool descriptions come from the module's own tables. These are
the tools `make test` installs.

    python examples/data/make_historical_cache.py                 # rewrite historical_cache/
    python examples/data/make_historical_cache.py --out DIR       # write it to DIR (new or empty) instead
    python examples/data/make_historical_cache.py --serve FILE    # serve until Ctrl-C

Recording runs the example once, in a fresh process, in `Cache` mode against the services, so that
each of its questions stores its answer. Run it again after changing the example's questions.
With `--serve`, the data-source file of the running services is written to FILE; point the example
(or your own program) at it:

    python examples/historical_offline.py --config FILE --cache-dir DIR --action Cache
"""

import argparse
import os
from pathlib import Path
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = Path(__file__).resolve().parent
TESTS = HERE.parents[1] / "tests" / "python"
sys.path[:0] = [str(TESTS), str(TESTS / "evm")]
from peers import market_service  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

EXAMPLE = HERE.parent / "historical_offline.py"
DEFAULT_OUT = HERE / "historical_cache"
POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"  # UNI/WETH 0.3 %: UNI is token0, WETH token1
START, STOP = 12_400_010, 12_400_200
BEFORE = START - 1
CREATED = 12_399_990

# May 2021: 12 s blocks from block 12,400,000's time.
def block_time(n):
    return 1_620_594_313 + 12 * (n - 12_400_000)


# About 0.0105 WETH per UNI: the pool's starting square root price in Q64.96 (both tokens 18 decimals).
START_SQRT_PRICE = 8_118_543_050_000_000_000_000_000_000
E18 = 10**18
# Positions minted before the start (block, lower tick, upper tick, liquidity).
EARLY = [(12_399_995, -46_800, -44_400, 2 * 10**22), (12_399_998, -45_960, -45_180, 5 * 10**21),
         (12_400_003, -48_000, -43_200, 10**22)]
# The calls of the run (block, call, arguments); a swap is (UNI in?, amount: negative for an exact output),
# with no price limit.
CALLS = [
    (12_400_004, "swap", (True, 600 * E18)),
    (12_400_012, "swap", (False, 32 * E18)),
    (12_400_025, "swap", (True, 2400 * E18)),
    (12_400_041, "mint", (-45_600, -45_000, 3 * 10**21)),
    (12_400_058, "swap", (False, 12 * E18)),
    (12_400_077, "swap", (True, -8 * E18)),       # exactly 8 WETH out
    (12_400_093, "burn", (-45_960, -45_180, 25 * 10**20)),
    (12_400_094, "collect", (-45_960, -45_180, 2**128 - 1, 2**128 - 1)),
    (12_400_120, "swap", (False, 48 * E18)),
    (12_400_151, "swap", (True, 1000 * E18)),
    (12_400_166, "burn", (-45_600, -45_000, 3 * 10**21)),
    (12_400_181, "swap", (False, 16 * E18)),
    (12_400_197, "swap", (True, 3600 * E18)),
]


def make_history():
    """Runs the contract from its creation to STOP: what the services serve."""
    from eth_abi import encode
    import univ3_evm
    from univ3_evm import MAX_SQRT_RATIO, MIN_SQRT_RATIO, pool_calldata

    chain = univ3_evm.Chain(block=CREATED)
    pool = chain.new_pool(3000, START_SQRT_PRICE, 10**30)
    events = sorted([(b, "mint", (lo, hi, amount)) for b, lo, hi, amount in EARLY] + CALLS, key=lambda e: e[0])
    ranges, traces, rates = set(), [], {}
    for block in range(CREATED, STOP + 1):
        todo = [e for e in events if e[0] == block]
        if not todo and block != BEFORE:
            continue
        chain.set_block(block)
        for index, (_, op, args) in enumerate(todo):
            if op == "swap":
                zero_for_one, amount = args
                limit = MIN_SQRT_RATIO + 1 if zero_for_one else MAX_SQRT_RATIO - 1
                args = (zero_for_one, amount, limit)
                pool.swap(*args)
            elif op == "mint":
                pool.mint(*args)
                ranges.add(args[:2])
            elif op == "burn":
                pool.burn(*args)
            else:
                pool.collect(*args)
            if block >= START:
                traces.append((block, index, pool_calldata(chain, op, args)))
        slot = pool.slot0()
        if block == BEFORE:
            positions = [(lo, hi, int(pool.position(lo, hi)["liquidity"])) for lo, hi in sorted(ranges)]
            slot_word = encode(["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"],
                               [slot["sqrt_price_x96"], slot["tick"], slot["observation_index"],
                                slot["observation_cardinality"], slot["observation_cardinality_next"],
                                slot["fee_protocol"], slot["unlocked"]])
        if block >= BEFORE and (block == BEFORE or any(op == "swap" for _, op, _ in todo)):
            rates[block] = (slot["sqrt_price_x96"], slot["tick"])
    return {"caller": bytes.fromhex(chain.caller[2:]), "traces": traces, "rates": rates, "positions": positions,
            "slot0": "0x" + slot_word.hex()}


def start_services(history):
    """The test market-data service and JSON-RPC node on 127.0.0.1, answering from `history`."""
    running = market_service.start()
    pb = running.service.stubs
    handlers = running.service.handlers
    pool = bytes.fromhex(POOL[2:])

    def until(request):
        return request.end_block if request.HasField("end_block") else STOP

    handlers["GetBlocksByNumber"] = lambda r, c: iter([
        pb.block_pb2.BlockInfo(number=n, timestamp=block_time(n)) for n in range(r.start_block, r.end_block + 1)])
    # The same rates for whichever UNI/WETH pool the pair lookup chooses for the market price.
    handlers["GetExchangeRates"] = lambda r, c: iter([
        pb.uniswap_pb2.ExchangeRate(block_number=n, tick=tick, sqrt_price_x96=v.to_bytes(21, "big").lstrip(b"\0"))
        for n, (v, tick) in sorted(history["rates"].items()) if r.start_block <= n <= until(r)])
    handlers["GetTraces"] = lambda r, c: iter([
        pb.trace_pb2.TraceRow(block_number=b, tx_index=i, address_from=history["caller"], input=data)
        for b, i, data in history["traces"]
        if r.contract_address == pool and r.start_block <= b <= r.end_block])
    handlers["GetPoolPositions"] = lambda r, c: pb.uniswap_pb2.GetPoolPositionsResponse(positions=[
        pb.uniswap_pb2.SelectedPoolPosition(tick_lower=lo, tick_upper=hi,
                                            liquidity=amount.to_bytes(16, "big").lstrip(b"\0"), owner=history["caller"])
        for lo, hi, amount in history["positions"]] if r.pool_address == pool and r.block_number == BEFORE else [])

    node = JsonRpcNode().start()
    node.calls[(POOL, BEFORE)] = history["slot0"]
    node.blocks[BEFORE] = block_object(BEFORE, block_time(BEFORE))
    config = (f"# The project's test services, serving examples/historical_offline.py's scenario.\n"
              f"{running.config()}\n[eth-rpc]\nurl = \"{node.url}\"\n")
    return running, node, config


def record(running, node, config, cache):
    if cache == DEFAULT_OUT:
        shutil.rmtree(cache, ignore_errors=True)
    elif cache.exists() and any(cache.iterdir()):
        sys.exit(f"make_historical_cache: {cache} is not empty; name a new or empty directory")
    cache.mkdir(mode=0o700, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        live = Path(tmp) / "live.toml"
        live.write_text(config)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
        subprocess.run([sys.executable, str(EXAMPLE), "--config", str(live), "--cache-dir", str(cache),
                        "--action", "Cache"], env=env, check=True)
    (cache / ".gitattributes").write_text("# Saved query-cache files: MessagePack payloads, kept byte for byte.\n"
                                          "* binary\n")
    print("service calls:", [call.method for call in running.service.calls])
    print("node requests:", [request.body["method"] for request in node.requests])
    print("files:", sorted(str(p.relative_to(cache)) for p in cache.rglob("*") if p.is_file()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--serve", metavar="FILE", type=Path,
                        help="serve until Ctrl-C, the data-source file of the services written to FILE")
    parser.add_argument("--out", metavar="DIR", type=Path, default=DEFAULT_OUT,
                        help="a new or empty directory to write the cache to (default: historical_cache/ beside "
                             "this file, made anew)")
    args = parser.parse_args()
    running, node, config = start_services(make_history())
    try:
        if args.serve is None:
            record(running, node, config, args.out)
        else:
            args.serve.write_text(config)
            print(f"serving; data-source file: {args.serve} (Ctrl-C stops)", flush=True)
            # Ctrl-C or a TERM stops the services (also when started with SIGINT ignored, as a background job).
            stop = threading.Event()
            for signum in (signal.SIGINT, signal.SIGTERM):
                signal.signal(signum, lambda *_: stop.set())
            while not stop.wait(0.5):
                pass
    finally:
        running.stop()
        node.stop()


if __name__ == "__main__":
    main()
