"""The load of N recorded swaps from the query cache next to their replay, on CPU time, for one or two
builds of the package taking turns.

The swaps, the loopback service and the cache are those of historical_replay_bench.py (N swaps of
10^15 back and forth on one position, one per block); a first run against the service fills the cache
(MessagePack, the default format). Each measured run is a process of its own reading the cache only
(TARVIX_CACHE_ACTION=Read):

- load: the process time (every thread) of building the replayed pool and its generator
  (`UniswapV3NativeFactory().build` with a "Historical" pool), which reads the pool's information,
  its start state and positions and the first window of recorded calls, the N calls, from the cache
  and turns them into requests; the same build over a range holding a single call is measured too,
  so that the load of the calls alone is the difference;
- replay: the process time of the run loop.

    python3 bench/python/replay_load_bench.py [N] [ROUNDS] [OTHER_BUILD] [--smoke]

OTHER_BUILD is a folder holding another build's `kelvara` package (for instance a copy of the
site-packages' `kelvara` of a main build): in every round both builds run, in alternating order,
and each process prints its final pool state's SHA-256, which must agree between the builds.
Figures are medians over the rounds, in milliseconds. Every process runs on the core BENCH_CPU names
(default 6; empty: any core). `--smoke` runs one round of 20 swaps on any core: it checks that the
script works and measures nothing."""

import atexit
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import historical_replay_bench as hrb  # noqa: E402

SCRIPT = textwrap.dedent("""
    import hashlib, json, sys, time
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    start, stop, pool_address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    time_range = SimulationTime.block_range(start, stop, False)
    spot = SpotOracleBuilder("WETH")
    spot.add_custom_process("UNI/WETH", [0, 4_000_000_000], [1, 1])
    shared = SharedStateBuilder(spot)
    factory = kelvara.implementations.UniswapV3NativeFactory()
    c0 = time.process_time()
    pool, gens = factory.build("univ3", time_range, shared, {"Historical": {"address": pool_address}})
    load = time.process_time() - c0
    b = SimulatorBuilder(time_range, shared)
    b.add_protocol(pool)
    b.add_tx_generators(gens)
    b.set_observe_all_interval(stop - start)
    sim = b.build()
    c0 = time.process_time()
    steps = sum(1 for _ in sim)
    replay = time.process_time() - c0
    (state,) = json.loads(sim.to_json())["inner"]["shared_state"]["protocol_states"]["univ3"].values()
    digest = hashlib.sha256(json.dumps(state, sort_keys=True).encode()).hexdigest()
    print("RESULT " + json.dumps({"load": load, "replay": replay, "state": digest, "module": kelvara.__file__,
                                  "sqrt_price_x96": int(str(state["slot0"]["sqrt_price_x96"]), 0)}))
""")


def run(args, env, build=None):
    env = dict(env)
    if build is not None:
        env["PYTHONPATH"] = str(build)
    cpu = os.environ.get("BENCH_CPU", "6")
    pin = ["taskset", "-c", cpu] if cpu != "" else []
    proc = subprocess.run([*pin, sys.executable, "-c", SCRIPT, *map(str, args)], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-3000:])
    return json.loads(next(x for x in proc.stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    if smoke:
        os.environ["BENCH_CPU"] = ""
    n = 20 if smoke else int(args[0]) if args else 20000
    rounds = 1 if smoke else int(args[1]) if len(args) > 1 else 7
    other = Path(args[2]).resolve() if len(args) > 2 else None
    directory = Path(tempfile.mkdtemp(prefix="kelvara-load-bench-"))
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    fixture = hrb.replay_fixture(n)
    _, final_price = hrb.evm_replay(n)  # where the contract ends after the n swaps
    server = hrb.serve(fixture, [])
    from peers.jsonrpc_node import JsonRpcNode, block_object
    node = JsonRpcNode().start()
    node.calls[(hrb.POOL, hrb.START - 1)] = fixture["slot0"]
    node.blocks[hrb.START - 1] = block_object(hrb.START - 1, hrb.ORIGIN + hrb.BLOCK_SECONDS * (hrb.START - 1))
    config = directory / "tarvix.toml"
    config.write_text(server.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(directory / "cache")})
    full = [hrb.START, hrb.START + n - 1, hrb.POOL]
    single = [hrb.START, hrb.START, hrb.POOL]
    try:
        run(full, env)  # fills the cache
        run(single, env)
    finally:
        server.stop()
        node.stop()
    read = {**env, "TARVIX_CACHE_ACTION": "Read"}
    builds = {"this": None} if other is None else {"this": None, "other": other}
    figures = {name: {"load": [], "single": [], "replay": []} for name in builds}
    states = set()
    for r in range(rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for name in order:
            a = run(full, read, builds[name])
            b = run(single, read, builds[name])
            # The replay ends where the contract did: every swap went through.
            assert a["sqrt_price_x96"] == final_price, (name, a["sqrt_price_x96"], final_price)
            assert (builds[name] is None) == ("site-packages" in a["module"]), (name, a["module"])
            states.add(a["state"])
            figures[name]["load"].append(a["load"] * 1e3)
            figures[name]["replay"].append(a["replay"] * 1e3)
            figures[name]["single"].append(b["load"] * 1e3)
    assert len(states) == 1, "the builds end in different pool states"
    print(f"{n} recorded swaps, {rounds} rounds, medians of process time (ms); final state {states.pop()[:16]}")
    for name, f in figures.items():
        load, single, replay = (statistics.median(f[k]) for k in ("load", "single", "replay"))
        print(f"{name:5}: load {load:6.1f} (runs {min(f['load']):.1f}-{max(f['load']):.1f}), "
              f"single-call load {single:5.1f}, calls alone {load - single:6.1f}, replay {replay:5.1f} "
              f"(runs {min(f['replay']):.1f}-{max(f['replay']):.1f}), load / replay {load / replay:.2f}")


if __name__ == "__main__":
    main()
