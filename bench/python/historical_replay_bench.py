"""Two figures of a simulation on history, each next to its reference, as ratios:

1. Replayed calls per second: N recorded swaps (10^15 back and forth on one position of 10^21 over
   [-60000, 60000), fee 3000, one swap per block) replayed through the native pool by the replay
   generator, read from the query cache (TARVIX_CACHE_ACTION=Read; the cache filled by a first run
   against the loopback service), next to the same swaps on the compiled pool in pyrevm (calldata
   encoded before the timed loop, a fresh chain each round).
2. Blocks per second of a run over 10^6 blocks whose spot price comes from a historical process read
   from the cache (a rate every 10 blocks), next to the same run on a custom price path of the same
   points. Both observe every 1000 blocks.

    python3 bench/python/historical_replay_bench.py [N] [ROUNDS] [--smoke]

Each simulation runs in its own process (the data context is loaded once per process); the time is
that of the run loop only (building excluded). Every time is CPU time (time.process_time), and each
pair is measured in turns: every one of ROUNDS rounds (default 3) times the EVM and then the native
replay, the historical and then the custom run; a ratio is the median of the rounds' ratios.
`--smoke` runs one round of 20 swaps and 2,000 blocks: it checks that the script works and measures
nothing."""

import atexit
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "python" / "evm"))

import univ3_evm  # noqa: E402
from eth_abi import encode  # noqa: E402
from peers import market_service  # noqa: E402
from univ3_evm import MAX_SQRT_RATIO, MIN_SQRT_RATIO, ORIGIN, BLOCK_SECONDS, selector  # noqa: E402

POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"
START = 10


def evm_pool():
    """A fresh chain with the pool, its one position, and the pool's slot0 before any swap."""
    chain = univ3_evm.Chain(block=0)
    pool = chain.new_pool(3000, 2**96, 10**30)
    pool.mint(-60000, 60000, 10**21)
    return chain, pool


SWAPS = [(True, 10**15, MIN_SQRT_RATIO + 1), (False, 10**15, MAX_SQRT_RATIO - 1)]


def evm_replay(n):
    """The CPU seconds of the n swaps on a fresh EVM chain (calldata encoded before), and the final price."""
    chain, pool = evm_pool()
    caller_data = [pool.swap_calldata(*s) for s in SWAPS]
    t0 = time.process_time()
    for i in range(n):
        chain.set_block(START + i)
        chain.call_raw(chain.caller, caller_data[i % 2])
    seconds = time.process_time() - t0
    return seconds, pool.slot0()["sqrt_price_x96"]


def replay_fixture(n):
    chain, pool = evm_pool()
    positions = [(-60000, 60000, 10**21)]
    slot = pool.slot0()
    slot_word = encode(["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"],
                       [slot["sqrt_price_x96"], slot["tick"], slot["observation_index"], slot["observation_cardinality"],
                        slot["observation_cardinality_next"], slot["fee_protocol"], slot["unlocked"]])
    pool_data = [selector("swap(address,bool,int256,uint160,bytes)") +
                 encode(["address", "bool", "int256", "uint160", "bytes"], [chain.caller, z, a, lim, b""])
                 for z, a, lim in SWAPS]
    traces = [{"block": START + i, "index": 0, "input": pool_data[i % 2].hex()} for i in range(n)]
    return {"caller": chain.caller, "traces": traces, "positions": positions, "slot0": "0x" + slot_word.hex()}


def serve(fixture, rates):
    running = market_service.start()
    pb = running.service.stubs
    h = running.service.handlers
    h["GetBlocksByNumber"] = lambda r, c: (pb.block_pb2.BlockInfo(number=n, timestamp=ORIGIN + BLOCK_SECONDS * n)
                                           for n in range(r.start_block, r.end_block + 1))
    h["GetExchangeRates"] = lambda r, c: (
        pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=v.to_bytes(21, "big").lstrip(b"\0"))
        for n, v in rates if r.start_block <= n and (not r.HasField("end_block") or n <= r.end_block))
    caller = bytes.fromhex(fixture["caller"][2:])
    h["GetTraces"] = lambda r, c: iter([
        pb.trace_pb2.TraceRow(block_number=t["block"], tx_index=t["index"], address_from=caller,
                              input=bytes.fromhex(t["input"]))
        for t in fixture["traces"] if r.start_block <= t["block"] <= r.end_block])
    h["GetPoolPositions"] = lambda r, c: pb.uniswap_pb2.GetPoolPositionsResponse(positions=[
        pb.uniswap_pb2.SelectedPoolPosition(tick_lower=lo, tick_upper=hi, liquidity=a.to_bytes(16, "big").lstrip(b"\0"),
                                            owner=caller) for lo, hi, a in fixture["positions"]])
    return running


SCRIPT = textwrap.dedent("""
    import json, sys, time
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    mode, start, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    time_range = SimulationTime.block_range(start, stop, False)
    spot = SpotOracleBuilder("WETH")
    if mode == "replay":
        spot.add_custom_process("UNI/WETH", [0, 4_000_000_000], [1, 1])
        shared = SharedStateBuilder(spot)
        pool, gens = kelvara.implementations.UniswapV3NativeFactory().build(
            "univ3", time_range, shared, {"Historical": {"address": sys.argv[4]}})
        b = SimulatorBuilder(time_range, shared)
        b.add_protocol(pool)
        b.add_tx_generators(gens)
        b.set_observe_all_interval(stop - start)
    else:
        if mode == "historical":
            spot.add_historical_process("UNI/WETH", time_range)
        else:
            points = json.loads(open(sys.argv[4]).read())
            spot.add_custom_process("UNI/WETH", [p[0] for p in points], [p[1] for p in points])
        b = SimulatorBuilder(time_range, SharedStateBuilder(spot))
        lp = kelvara.ActorBuilder("lp")
        lp.with_balance("WETH", 1)
        b.add_actor(lp)
        b.set_observe_all_interval(1000)
    sim = b.build()
    t0 = time.process_time()
    steps = sum(1 for _ in sim)
    seconds = time.process_time() - t0
    out = {"seconds": seconds, "steps": steps}
    if mode == "replay":
        (state,) = json.loads(sim.to_json())["inner"]["shared_state"]["protocol_states"]["univ3"].values()
        out["sqrt_price_x96"] = int(str(state["slot0"]["sqrt_price_x96"]), 0)
    print("RESULT " + json.dumps(out))
""")


def run(args, env):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, *map(str, args)], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-3000:])
    return json.loads(next(x for x in proc.stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    n = 20 if smoke else int(args[0]) if args else 20000
    rounds = 1 if smoke else int(args[1]) if len(args) > 1 else 3
    directory = Path(tempfile.mkdtemp(prefix="kelvara-hist-bench-"))
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    fixture = replay_fixture(n)
    blocks = 2000 if smoke else 10**6
    rates = [(n_, 2**96 + 10**20 * (n_ % 977)) for n_ in range(START - 1, START + blocks + 1, 10)]
    server = serve(fixture, rates)
    # The pool copy's slot0 through a plain-HTTP node on loopback.
    from peers.jsonrpc_node import JsonRpcNode, block_object
    node = JsonRpcNode().start()
    node.calls[(POOL, START - 1)] = fixture["slot0"]
    node.blocks[START - 1] = block_object(START - 1, ORIGIN + BLOCK_SECONDS * (START - 1))
    config = directory / "tarvix.toml"
    config.write_text(server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(directory / "cache")})
    try:
        run(["replay", START, START + n - 1, POOL], env)                       # fills the cache
        run(["historical", START, START + blocks - 1], env)
    finally:
        server.stop()
        node.stop()
    read = {**env, "TARVIX_CACHE_ACTION": "Read"}
    custom_points = [[ORIGIN + BLOCK_SECONDS * b, str(v)] for b, v in
                     ((b, (int(s) / 2**96) ** 2) for b, s in rates)]
    points_file = directory / "points.json"
    points_file.write_text(json.dumps(custom_points))
    native, evm, historical, custom = [], [], [], []
    for _ in range(rounds):
        evm_seconds, evm_price = evm_replay(n)
        replay = run(["replay", START, START + n - 1, POOL], read)
        # The replay ends where the contract did: every swap went through.
        assert replay["sqrt_price_x96"] == evm_price, (replay["sqrt_price_x96"], evm_price)
        evm.append(n / evm_seconds)
        native.append(n / replay["seconds"])
        h = run(["historical", START, START + blocks - 1], read)
        c = run(["custom", START, START + blocks - 1, points_file], env)
        historical.append(blocks / h["seconds"])
        custom.append(blocks / c["seconds"])
    median = statistics.median
    swap_ratios = [a / b for a, b in zip(native, evm)]
    block_ratios = [a / b for a, b in zip(historical, custom)]
    print(f"CPU time, in turns, median of {rounds} rounds")
    print(f"replayed swaps: native {median(native):,.0f}/s, EVM {median(evm):,.0f}/s, "
          f"ratio {median(swap_ratios):.1f} (rounds: {', '.join(f'{r:.1f}' for r in swap_ratios)})")
    print(f"{blocks:,} blocks: historical from the cache {median(historical):,.0f} blocks/s ({h['steps']} steps), "
          f"custom path {median(custom):,.0f} blocks/s, ratio {median(block_ratios):.2f} "
          f"(rounds: {', '.join(f'{r:.2f}' for r in block_ratios)})")


if __name__ == "__main__":
    main()
