"""Cost of one observation of an observable Python object, per number of metrics it reports.

The private lender drives the object as the engine does (registration, description, then
`observations` observations at one block); the time of one observation is the difference between a
run with many observations and a run with one, divided by the extra observations. Beside it, the
same Python `observe` called directly from Python (building the same dict), which is what the
binding adds its conversions to. Selections: all metrics (`None` is passed), or every metric asked
for by name (one MetricName object built per metric).

    .venv/bin/python bench/python/python_observable_bench.py [--smoke]

`--smoke` runs once with few metrics and observations: it checks that the script works and measures
nothing.
"""

import json
import statistics
import sys
import time

from kelvara import ObservableDescription, _testing

SMOKE = "--smoke" in sys.argv  # one tiny round: checks that the script works, measures nothing
REPEATS = 1 if SMOKE else 5
RUNS = 11 if SMOKE else 2001
DESCRIPTION = json.dumps({"name": "Bench", "protocol_metrics": [
    {"symbol": "m", "parameters": [{"name": "k", "type": "String", "optional_name": True}]}]})


class Observed:
    def __init__(self, count):
        self.texts = [f"obs.m:{{{i}}}" for i in range(count)]
        self.names = []

    def register(self, registration):
        registration.add_json_protocol(DESCRIPTION, "obs", [])

    def describe(self, registry):
        self.names = [registry.str_to_metric(t) for t in self.texts]
        return ObservableDescription(["obs"], [], [])

    def observe(self, requested, clock, state):
        return {name: 1.25 for name in self.names}


def per_observation(count, selection, repeats=REPEATS, runs=RUNS):
    samples = []
    for _ in range(repeats):
        obj = Observed(count)
        metrics = obj.texts if selection == "named" else None
        start = time.perf_counter()
        _testing.drive_observable(obj, metrics=metrics, observations=1)
        one = time.perf_counter() - start
        start = time.perf_counter()
        _testing.drive_observable(obj, metrics=metrics, observations=runs)
        many = time.perf_counter() - start
        samples.append((many - one) / (runs - 1))
    return statistics.median(samples)


def python_only(count, repeats=REPEATS, runs=RUNS - 1):
    obj = Observed(count)
    _testing.drive_observable(obj)  # fills obj.names
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            obj.observe(None, None, None)
        samples.append((time.perf_counter() - start) / runs)
    return statistics.median(samples)


def main():
    print("| metrics | all (None) | by name | the Python observe alone |")
    print("|---|---|---|---|")
    for count in (1, 10) if SMOKE else (1, 10, 100, 1000):
        row = [per_observation(count, "all"), per_observation(count, "named"), python_only(count)]
        print(f"| {count} | " + " | ".join(f"{t * 1e6:.2f} µs" for t in row) + " |")


if __name__ == "__main__":
    main()
