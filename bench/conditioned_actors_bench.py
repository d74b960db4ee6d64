"""Documents with many actors: building them when each actor has a windowed condition, and the cost of
one observed block when none has an event.

    .venv/bin/python bench/conditioned_actors_bench.py [build|block|all]

build: 1,000, 10,000 and 100,000 actors, each with a wallet and one repeating event whose action holds
    `mean of pool.dex_spot between t=t-minutes(10) and t > 0`. Each size runs in a fresh process: the
    wall time of `SimulatorConfig.from_json(text).build()` (best of a few rounds) and the process's
    peak resident memory during the builds, less what it held before the first build (the
    interpreter, the module and the document's text), per actor. The peak is counted from just
    before the first build (Linux's high-water mark is reset once the text is made, so the Python
    objects that made the text do not hide the builds' own peak). Building is linear in the actors, so 100k should take at most
    120 x the time of 1k and the memory per actor should stay flat.
block: 1,000 and 8,000 actors holding a wallet and no event, every block observed
    (`block_step_metrics: 1`); `run_to_dict` over 10 and over 40 blocks, each the best of a few runs on
    a freshly built simulator. The cost of one block is the difference over the 30 extra blocks; it
    should be linear in the actors (8k at most 10 x 1k).
"""

import gc
import json
import os
import resource
import subprocess
import sys
import time

START = 1000
CONDITION = "mean of pool.dex_spot between t=t-minutes(10) and t > 0"


def document(actors, *, blocks=100, conditioned=True, observe_every=None):
    common = {"block_number_start": START, "block_number_end": START + blocks, "numeraire": "USDC"}
    if observe_every is not None:
        common["block_step_metrics"] = observe_every

    def actor(i):
        entry = {"name": f"actor{i}", "wallet": {"WETH": 1, "USDC": 1000}}
        if conditioned:
            action = {"action_name": "buy", "protocol_id": "pool", "name": "swap", "args": {"amount1_in": "1"},
                      "condition": CONDITION}
            entry["strategy"] = {"continuous_events": [
                {"block_number": START + i % 50, "name": "tick", "frequency": 50, "actions": [action]}]}
        return entry

    return json.dumps({
        "version": "1.0.0",
        "common": common,
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000],
                                                                "path": ["2000", "2000"]}}]},
        "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": [{"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC",
                                        "fee_tier": 0.003, "initial_balance": {"amount": 1000000, "unit": "token1"},
                                        "decimals0": 18, "decimals1": 6}]}}}}},
        "actors": [actor(i) for i in range(actors)],
    })


def peak_rss_mb():
    # The high-water mark since it was last reset (VmHWM, KiB); ru_maxrss where /proc has none.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak_rss():
    # Linux: writing 5 to clear_refs resets the high-water mark to the current resident size.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def current_rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def measure_build(actors, rounds):
    """In this process: the best build time and the peak memory the builds added."""
    import kelvara

    text = document(actors)
    gc.collect()
    reset_peak_rss()
    before = max(current_rss_mb(), peak_rss_mb())
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        simulator = kelvara.SimulatorConfig.from_json(text).build()
        best = min(best, time.perf_counter() - start)
        del simulator
    return {"seconds": best, "peak_mb": peak_rss_mb() - before}


def measure_block(actors, rounds):
    """In this process: the time of one observed block, from runs of 10 and of 40 blocks."""
    import kelvara

    def best_run(blocks):
        text = document(actors, blocks=blocks, conditioned=False, observe_every=1)
        best = float("inf")
        for _ in range(rounds):
            simulator = kelvara.SimulatorConfig.from_json(text).build()
            start = time.perf_counter()
            simulator.run_to_dict()
            best = min(best, time.perf_counter() - start)
        return best

    short, long = best_run(10), best_run(40)
    return {"seconds": (long - short) / 30}


def in_subprocess(what, actors, rounds):
    out = subprocess.run([sys.executable, __file__, "--one", what, str(actors), str(rounds)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def run_build():
    sizes = ((1000, 5), (10000, 3), (100000, 1))
    results = {n: in_subprocess("build", n, rounds) for n, rounds in sizes}
    base = results[1000]["seconds"]
    print("building, each actor with a 10-minute windowed mean condition:")
    for n, r in results.items():
        print(f"{n:>7} actors: {r['seconds'] * 1000:9.1f} ms ({r['seconds'] / base:6.1f} x 1k), "
              f"peak +{r['peak_mb']:8.1f} MB ({r['peak_mb'] * 1024 / n:6.2f} KB per actor)")


def run_block():
    sizes = ((1000, 5), (8000, 3))
    results = {n: in_subprocess("block", n, rounds) for n, rounds in sizes}
    base = results[1000]["seconds"]
    print("one observed block, actors with a wallet and no event:")
    for n, r in results.items():
        print(f"{n:>7} actors: {r['seconds'] * 1000:9.2f} ms per block ({r['seconds'] / base:5.1f} x 1k)")


def main(argv):
    if argv[:1] == ["--one"]:
        what, actors, rounds = argv[1], int(argv[2]), int(argv[3])
        result = measure_build(actors, rounds) if what == "build" else measure_block(actors, rounds)
        print(json.dumps(result))
        return
    what = argv[0] if argv else "all"
    print(f"load average {os.getloadavg()[0]:.1f}")
    if what in ("build", "all"):
        run_build()
    if what in ("block", "all"):
        run_block()


if __name__ == "__main__":
    main(sys.argv[1:])
