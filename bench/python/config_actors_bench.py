"""Building a configuration document with 1,000, 10,000 and 100,000 actors (each with a wallet and
one repeating event): wall time of SimulatorConfig.from_json(...).build(), best of three builds of
each size (the sizes one after the other in one process). Building is linear in the number of actors,
so 100k should take at most 120 x the time of 1k.

    python bench/python/config_actors_bench.py [--smoke]

`--smoke` builds tiny documents once each: it checks that the script works and measures nothing.
"""

import json
import sys
import time

import kelvara


def document(actors):
    return json.dumps({
        "version": "1.0.0",
        "common": {"block_number_start": 1000, "block_number_end": 1100, "numeraire": "USDC"},
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
        "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {
            "pools": [{"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                       "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}]}}}}},
        "actors": [{"name": f"actor{i}", "wallet": {"WETH": 1, "USDC": 1000}, "strategy": {"continuous_events": [
            {"block_number": 1000 + i % 50, "name": "tick", "frequency": 50, "actions": [
                {"action_name": "buy", "protocol_id": "pool", "name": "swap", "args": {"amount1_in": "1"}}]}]}}
                   for i in range(actors)],
    })


def build_seconds(actors, rounds):
    text = document(actors)
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        kelvara.SimulatorConfig.from_json(text).build()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    smoke = "--smoke" in sys.argv
    sizes, builds = ((10, 100), 1) if smoke else ((1000, 10000, 100000), 3)
    results = {n: build_seconds(n, builds) for n in sizes}
    for n, seconds in results.items():
        print(f"{n:>7} actors: {seconds * 1000:9.1f} ms  ({seconds / results[sizes[0]]:.1f} x {sizes[0]})")


if __name__ == "__main__":
    main()
