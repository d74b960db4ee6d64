"""A run's results as a pandas DataFrame: one column per metric, one row per observation, indexed by
block time.

`Simulator.run_to_dict` gives each metric's series with its own list of block times. The series of
one run are observed at the same blocks, so one index serves them all and the frame is made in one
step from the value lists (making one indexed `pandas.Series` per metric and letting pandas align
them takes seconds on a long run). The program runs the first simulation
(examples/first_simulation.py) and prints the frame's shape and its last rows of prices.

    python examples/results_frame.py [SEED]      (needs pandas)
"""

import os
import sys

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_simulation  # noqa: E402  (the simulation whose results are shown)


def results_frame(results):
    """The series of `run_to_dict` as one DataFrame indexed by block time (UTC); NaN where a metric
    had no value. Series observed at other blocks than the first one are aligned on their times."""
    times = next(iter(results.values()))["block_timestamps"]
    if all(series["block_timestamps"] == times for series in results.values()):
        index = pd.to_datetime(times, unit="s", utc=True).rename("time")
        return pd.DataFrame({metric: series["values"] for metric, series in results.items()}, index=index)
    frame = pd.DataFrame({metric: pd.Series(series["values"], index=series["block_timestamps"])
                          for metric, series in results.items()})
    frame.index = pd.to_datetime(frame.index, unit="s", utc=True).rename("time")
    return frame


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 42
    frame = results_frame(first_simulation.build(seed).run_to_dict())
    print(f"{len(frame)} rows, {len(frame.columns)} columns, from {frame.index[0]} to {frame.index[-1]}")
    prices = frame[[first_simulation.POOL_PRICE, first_simulation.MARKET_PRICE]]
    prices.columns = ["pool", "market"]
    print(prices.tail(3).round(2).to_string())


if __name__ == "__main__":
    main()
