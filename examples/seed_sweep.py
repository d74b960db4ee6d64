"""Many seeds of one simulation on a process pool.

Each seed runs the first simulation (examples/first_simulation.py) in a worker process of a
`concurrent.futures.ProcessPoolExecutor`: a simulator lives in the process that built it, so each
task builds, runs and summarises its own and sends back plain numbers. The program prints, per seed,
the largest gap between the pool's price and the market's, the pool's fees and the LP's total
holding at the end.

    python examples/seed_sweep.py [SEEDS] [WORKERS]
"""

import concurrent.futures
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_simulation  # noqa: E402  (the simulation each worker runs)


def summary(seed):
    """Runs one seed in this (worker) process; returns picklable numbers only."""
    results = first_simulation.build(seed).run_to_dict()
    pool = results[first_simulation.POOL_PRICE]["values"]
    market = results[first_simulation.MARKET_PRICE]["values"]
    gap = max(abs(p - m) / m for p, m in zip(pool, market))
    return seed, gap, results["eth_usdc.total_fees"]["values"][-1], results["lp.all.total_holding"]["values"][-1]


def main():
    seeds = range(int(sys.argv[1]) if len(sys.argv) > 1 else 8)
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else min(4, os.cpu_count() or 1)
    print(f"{'seed':>4}  {'max pool/market gap':>20}  {'pool fees USDC':>15}  {'lp total USDC':>15}")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        for seed, gap, fees, total in pool.map(summary, seeds):
            print(f"{seed:>4}  {gap:>20.4%}  {fees:>15,.2f}  {total:>15,.2f}")


if __name__ == "__main__":
    main()
