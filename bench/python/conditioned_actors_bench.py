"""Documents with many actors: building them when each actor has a windowed condition, and the cost of
one observed block when none has an event.

    .venv/bin/python bench/python/conditioned_actors_bench.py [build|block|all] [ROUNDS] [--smoke]

Every figure is CPU time (time.process_time: the process's every thread), never the wall clock, and
every comparison is made in turns: each of ROUNDS rounds (default 3) measures every size once, each
size in a fresh process, and a figure is the median over the rounds. Every size is measured alike
(the same number of builds or runs in its process), so that the ratios compare like with like.
`--smoke` runs one round of tiny sizes: it checks that the script works and measures nothing.

build: 1,000, 10,000 and 100,000 actors, each with a wallet and one repeating event whose action holds
    `mean of pool.dex_spot between t=t-minutes(10) and t > 0`. In each process, three builds of
    `SimulatorConfig.from_json(text)` followed by `build()`: the first (cold: the process's first
    build) and the best of the other two (warm), each size's against the same of 1k; and the
    process's peak resident memory during the builds, less what it held before the first build (the
    interpreter, the module and the document's text), per actor. The peak is counted from just before
    the first build (Linux's high-water mark is reset once the text is made, so the Python objects that
    made the text do not hide the builds' own peak). Building is linear in the actors, so 100k should
    take at most 120 x the time of 1k and the memory per actor should stay flat.
block: 1,000 and 8,000 actors holding a wallet and no event, every block observed
    (`block_step_metrics: 1`). In each process, in turns, `run_to_dict` over 10 and over 40 blocks,
    each on a freshly built simulator, three pairs; the cost of one block is the median over the pairs
    of the difference over the 30 extra blocks. It should be linear in the actors (8k at most 10 x 1k).
    A difference that is not positive is no figure: the script then says so instead of printing one.
"""

import gc
import json
import os
import resource
import statistics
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


def measure_build(actors, builds):
    """In this process: the CPU time of the first of `builds` builds (cold), the least of the others
    (warm), and the peak memory the builds added."""
    import kelvara

    text = document(actors)
    gc.collect()
    reset_peak_rss()
    before = max(current_rss_mb(), peak_rss_mb())
    times = []
    for _ in range(builds):
        start = time.process_time()
        simulator = kelvara.SimulatorConfig.from_json(text).build()
        times.append(time.process_time() - start)
        del simulator
    return {"cold": times[0], "seconds": min(times[1:]), "peak_mb": peak_rss_mb() - before}


def measure_block(actors, pairs):
    """In this process: the CPU time of one observed block, the median over `pairs` pairs of runs of 10
    and of 40 blocks made in turns (which of the two goes first alternates)."""
    import kelvara

    texts = {blocks: document(actors, blocks=blocks, conditioned=False, observe_every=1) for blocks in (10, 40)}

    def run(blocks):
        simulator = kelvara.SimulatorConfig.from_json(texts[blocks]).build()
        start = time.process_time()
        simulator.run_to_dict()
        return time.process_time() - start

    differences = []
    for i in range(pairs):
        if i % 2:
            long = run(40)
            short = run(10)
        else:
            short = run(10)
            long = run(40)
        differences.append((long - short) / 30)
    return {"seconds": statistics.median(differences)}


def in_subprocess(what, actors, repeats):
    out = subprocess.run([sys.executable, __file__, "--one", what, str(actors), str(repeats)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def in_turns(what, sizes, rounds):
    """{size: [result of each round]}: each round measures every size once, one after the other."""
    results = {n: [] for n, _ in sizes}
    for _ in range(rounds):
        for n, repeats in sizes:
            results[n].append(in_subprocess(what, n, repeats))
    return results


def median_of(results, key):
    return statistics.median(r[key] for r in results)


BUILDS = 3  # in every process: one cold build, then the best of two warm ones
PAIRS = 3


def run_build(rounds, sizes):
    results = in_turns("build", [(n, BUILDS) for n in sizes], rounds)
    first = sizes[0]
    print(f"building, each actor with a 10-minute windowed mean condition (CPU time, median of {rounds} rounds; "
          f"warm: the best of builds 2 and 3 of a process, cold: its first build):")
    for n, rs in results.items():
        line = f"{n:>7} actors:"
        for key in ("seconds", "cold"):
            seconds, base = median_of(rs, key), median_of(results[first], key)
            ratios = ", ".join(f"{r[key] / b[key]:.1f}" for r, b in zip(rs, results[first]))
            line += (f" {'warm' if key == 'seconds' else 'cold'} {seconds * 1000:9.1f} ms "
                     f"({seconds / base:6.1f} x {first}; rounds {ratios});")
        peak = median_of(rs, "peak_mb")
        print(f"{line} peak +{peak:8.1f} MB ({peak * 1024 / n:6.2f} KB per actor)")


def run_block(rounds, sizes):
    results = in_turns("block", [(n, PAIRS) for n in sizes], rounds)
    print(f"one observed block, actors with a wallet and no event (CPU time, median of {rounds} rounds):")
    base = median_of(results[sizes[0]], "seconds")
    for n, rs in results.items():
        seconds = median_of(rs, "seconds")
        if seconds <= 0 or base <= 0:
            print(f"{n:>7} actors: no figure: the 30 extra blocks took no more CPU time than the spread of the runs")
            continue
        print(f"{n:>7} actors: {seconds * 1000:9.2f} ms per block ({seconds / base:5.1f} x {sizes[0]})")


def main(argv):
    if argv[:1] == ["--one"]:
        what, actors, repeats = argv[1], int(argv[2]), int(argv[3])
        result = measure_build(actors, repeats) if what == "build" else measure_block(actors, repeats)
        print(json.dumps(result))
        return
    smoke = "--smoke" in argv
    argv = [a for a in argv if a != "--smoke"]
    what = argv[0] if argv else "all"
    rounds = 1 if smoke else int(argv[1]) if len(argv) > 1 else 3
    if what not in ("build", "block", "all") or rounds < 1:
        sys.exit(__doc__)
    print(f"load average {os.getloadavg()[0]:.1f}")
    if what in ("build", "all"):
        run_build(rounds, (10, 100) if smoke else (1000, 10000, 100000))
    if what in ("block", "all"):
        run_block(rounds, (10, 80) if smoke else (1000, 8000))


if __name__ == "__main__":
    main(sys.argv[1:])
