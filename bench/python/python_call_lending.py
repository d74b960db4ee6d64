"""What lending a Python generator its call's objects costs: examples/first_simulation.py run with
both generators' `next` returning no request (so a block is little more than the two calls, each
lending its clock, shared state and metrics and ending those lendings), and the example as shipped.

    python bench/python/python_call_lending.py [ROUNDS] [--smoke]

Each figure is the best of ROUNDS (default 15) runs of `run_to_dict` on a freshly built simulator
(the build is not timed), in µs per block. `--smoke` runs once over 200 blocks: it checks that the
script works and measures nothing.
"""

import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import first_simulation  # noqa: E402


def idle_next(self, clock, state, metrics):
    return [], clock.current_block() + 1


def best_us_per_block(rounds):
    best = float("inf")
    for _ in range(rounds):
        simulator = first_simulation.build(42)
        start = time.perf_counter()
        simulator.run_to_dict()
        best = min(best, time.perf_counter() - start)
    return best * 1e6 / first_simulation.BLOCKS


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    rounds = 1 if smoke else int(args[0]) if args else 15
    if smoke:
        first_simulation.BLOCKS = 200
    shipped = best_us_per_block(rounds)
    saved = first_simulation.NoiseTraders.next, first_simulation.Arbitrageur.next
    first_simulation.NoiseTraders.next = idle_next
    first_simulation.Arbitrageur.next = idle_next
    try:
        idle = best_us_per_block(rounds)
    finally:
        first_simulation.NoiseTraders.next, first_simulation.Arbitrageur.next = saved
    print(f"generators returning nothing: {idle:.2f} µs per block")
    print(f"example as shipped:           {shipped:.2f} µs per block")


if __name__ == "__main__":
    main()
