"""What one full observation of the first simulation costs (examples/first_simulation.py: one native
pool, four actors, two Python generators, 114 series).

    python bench/python/first_simulation_observe.py [ROUNDS] [--smoke]

The example's simulator is built and run through `run_to_dict` twice: observed every block (2,000
observations) and every 2,000 blocks (one). Each side's time is the best of ROUNDS (default 5)
run alone (the build is not timed); the cost of one observation, everything `run_to_dict` does for
it (the engine's collection, the protocols' and actors' values, the samples kept for the result, the
result's Python objects), is the difference divided by the difference in observations. `--smoke`
runs one round of 200 blocks: it checks that the script works and measures nothing.
"""

import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import first_simulation  # noqa: E402


def timed_run(every):
    first_simulation.OBSERVE_EVERY = every
    try:
        simulator = first_simulation.build(42)
    finally:
        first_simulation.OBSERVE_EVERY = 100
    start = time.perf_counter()
    result = simulator.run_to_dict()
    seconds = time.perf_counter() - start
    return seconds, len(next(iter(result.values()))["values"]), len(result)


def best(every, rounds):
    runs = [timed_run(every) for _ in range(rounds)]
    return min(r[0] for r in runs), runs[0][1], runs[0][2]


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    rounds = 1 if smoke else int(args[0]) if args else 5
    if smoke:
        first_simulation.BLOCKS = 200
    blocks = first_simulation.BLOCKS
    all_seconds, all_count, series = best(1, rounds)
    few_seconds, few_count, _ = best(blocks, rounds)
    per_observation = (all_seconds - few_seconds) / (all_count - few_count)
    print(f"load average {os.getloadavg()[0]:.1f}; {blocks} blocks, {series} series, best of {rounds}")
    print(f"observed every block:        {all_seconds * 1e3:8.2f} ms ({all_count} observations, "
          f"{all_seconds / blocks * 1e6:6.1f} µs per block)")
    print(f"observed every {blocks} blocks: {few_seconds * 1e3:8.2f} ms ({few_count} observations, "
          f"{few_seconds / blocks * 1e6:6.1f} µs per block)")
    print(f"one full observation:        {per_observation * 1e6:8.1f} µs "
          f"({per_observation / series * 1e9:.0f} ns per series)")


if __name__ == "__main__":
    main()
