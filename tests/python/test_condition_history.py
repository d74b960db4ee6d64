"""Conditions over the observed history of a pool metric: a document whose actors act when the mean,
minimum, maximum, sum, return or volatility of `pool.dex_spot` over a window of hours or days passes a
threshold. Each firing is decided here again from `run_to_dict`'s series (the metric is observed at every
block), with the evaluator's own arithmetic: the window's bounds in whole milliseconds on a clock of
365-day years, plain sums from the first value, the daily resampling of the volatility. The same run
saved and read back with `to_json`/`from_json` at three cut points trades alike."""

import copy
import json
import math
import pathlib
import re

import pytest

import kelvara
from sim_support import raises_kelvara

START = 1000
DAY = 7200  # blocks of 12 s
STOP = START + 3 * DAY + 600
MS_PER_YEAR = 3.1536e10

# name: (condition with {x} for the threshold, first firing block, repeat)
CONDITIONS = {
    "mean_1h": ("mean of pool.dex_spot between t=t-hours(1) and t > {x}", START + 1, 7),
    "min_2h": ("min of pool.dex_spot between t=t-hours(2) and t < {x}", START + 1, 7),
    "max_1h": ("max of pool.dex_spot between t=t-hours(1) and t > {x}", START + 1, 7),
    "sum_1h": ("sum of pool.dex_spot between t=t-hours(1) and t > {x}", START + 1, 7),
    "return_1d": ("return of pool.dex_spot between t=t-days(1) and t > {x}", START + 1, 120),
    # Three daily points from START + 2 days on, four from START + 3 days on.
    "volatility_7d": ("volatility of pool.dex_spot between t=t-days(7) and t > {x}", START + 2 * DAY, 300),
}


def document(thresholds):
    pools = [{"pool_name": name, "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
              "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}
             for name in ("pool", "sink")]

    def swap(pool, name, **args):
        return {"action_name": name, "protocol_id": pool, "name": "swap", "args": args}

    # The noise trader moves the observed pool; the conditioned actors trade on another pool, so
    # that their firings leave the observed series alone.
    noise = {"name": "noise", "wallet": {"WETH": 1000000, "USDC": 10000000000}, "strategy": {"continuous_events": [
        {"block_number": START + 1, "name": "sell", "frequency": 2, "actions": [swap("pool", "sell", amount0_in="1")]},
        {"block_number": START + 1, "name": "buy", "frequency": 3, "actions": [swap("pool", "buy", amount1_in="3000")]},
        {"block_number": START + 1, "name": "dump", "frequency": 7, "actions": [swap("pool", "dump", amount0_in="2")]},
        {"block_number": START + 1, "name": "pump", "frequency": 11, "actions": [swap("pool", "pump", amount1_in="4500")]},
    ]}}
    actors = [noise]
    for name, (text, first, repeat) in CONDITIONS.items():
        action = swap("sink", "buy", amount1_in="1")
        action["condition"] = text.format(x=thresholds[name])
        actors.append({"name": name, "wallet": {"WETH": 0, "USDC": 1000000}, "strategy": {"continuous_events": [
            {"block_number": first, "name": "check", "frequency": repeat, "actions": [action]}]}})
    return {
        "version": "1.0.0",
        "common": {"block_number_start": START, "block_number_end": STOP, "numeraire": "USDC", "block_step_metrics": 1},
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
        "simulation_environment": {"seed": 3, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": pools}}}}},
        "actors": actors,
    }


def usdc(name):
    return f'{name}.all.wallet_holdings:{{token="USDC"}}'


def seconds(stamp):
    return stamp.timestamp() if hasattr(stamp, "timestamp") else float(stamp)


def plain_sum(values):
    total = -0.0
    for v in values:
        total += v
    return total


class History:
    """What the actors' generators keep: the metric at the end of every block before the firing one,
    from block START - 1 (the pool before any trade, equal to the end of START: nothing trades there)."""

    def __init__(self, run):
        series = run["pool.dex_spot"]
        stamps = [seconds(s) for s in series["block_timestamps"]]
        assert all(b - a == 12 for a, b in zip(stamps, stamps[1:]))
        self.value = {START - 1: series["values"][0]}
        self.value.update({START + i: v for i, v in enumerate(series["values"])})

    @staticmethod
    def ms(block):  # a block's time after the start block's, in ms
        return (block - START) * 12000

    def begin_ms(self, block, unit, n):
        years = self.ms(block) / MS_PER_YEAR - (float(n) / 365 / 24 if unit == "hours" else float(n) / 365)
        return int(years * MS_PER_YEAR)  # toward zero, as the evaluator truncates

    def window(self, block, unit, n):
        # The entries k with begin <= ms(k) (<= ms(block), which every kept entry is).
        lo = self.begin_ms(block, unit, n)
        first = max(START - 1, START - (-lo // 12000))
        return [self.value[k] for k in range(first, block)]

    def daily(self, block, n):
        # Targets every 86,400 s from the first entry, within the window and up to the last entry.
        lo = self.begin_ms(block, "days", n)
        return [self.value[k] for k in range(START - 1, block, DAY) if lo <= self.ms(k)]


def volatility(values):
    if len(values) <= 2:
        return math.nan
    returns = [b / a - 1.0 for a, b in zip(values, values[1:])]
    m = plain_sum(returns) / len(returns)
    squares = -0.0
    for r in returns:
        squares += (r - m) * (r - m)
    return math.sqrt(squares / (len(returns) - 1)) / math.sqrt(86400.0 / 31536000.0)


def value_at(history, name, block):
    if name == "mean_1h":
        w = history.window(block, "hours", 1)
        return plain_sum(w) / len(w) if w else math.nan
    if name == "min_2h":
        return min(history.window(block, "hours", 2))
    if name == "max_1h":
        return max(history.window(block, "hours", 1))
    if name == "sum_1h":
        return plain_sum(history.window(block, "hours", 1))
    if name == "return_1d":
        w = history.window(block, "days", 1)
        return (w[-1] - w[0]) / w[0] if len(w) >= 2 else math.nan
    return volatility(history.daily(block, 7))


def firing_blocks(name):
    _, first, repeat = CONDITIONS[name]
    return range(first, STOP + 1, repeat)


def holds(name, value, threshold):
    return value < threshold if name == "min_2h" else value > threshold


def split(values):
    """A threshold between two of the values near their middle (else anywhere), far from both."""
    ordered = sorted(v for v in values if not math.isnan(v))
    middle = ordered[len(ordered) // 4: 3 * len(ordered) // 4 + 1]
    a, b = max(zip(middle, middle[1:]), key=lambda p: p[1] - p[0])
    if b == a:
        a, b = max(zip(ordered, ordered[1:]), key=lambda p: p[1] - p[0])
    assert b - a > 1e-9 * max(1.0, abs(a))
    return f"{(a + b) / 2:.12f}"


@pytest.fixture(scope="module")
def thresholds():
    # The observed pool does not depend on the conditions: a first run gives the series that the
    # thresholds are taken from.
    never = {name: "1000000000" if name != "min_2h" else "-1" for name in CONDITIONS}
    history = History(kelvara.SimulatorConfig.from_json(json.dumps(document(never))).build().run_to_dict())
    return {name: split([value_at(history, name, b) for b in firing_blocks(name)]) for name in CONDITIONS}


@pytest.fixture(scope="module")
def run(thresholds):
    return kelvara.SimulatorConfig.from_json(json.dumps(document(thresholds))).build().run_to_dict()


def fired(run, name):
    held = dict(zip(range(START, STOP + 1), run[usdc(name)]["values"]))
    return {b for b in range(START, STOP + 1) if held[b] < held.get(b - 1, 1000000)}


@pytest.mark.parametrize("name", list(CONDITIONS))
def test_each_firing_follows_the_window_over_the_observed_history(run, thresholds, name):
    history = History(run)
    threshold = float(thresholds[name])
    expected = {b for b in firing_blocks(name) if holds(name, value_at(history, name, b), threshold)}
    assert fired(run, name) == expected
    assert 0 < len(expected) < len(firing_blocks(name)), "both outcomes occur"


@pytest.mark.parametrize("cuts", [(START + 50, START + DAY + 7, START + 2 * DAY + 61)])
def test_a_run_saved_and_read_back_at_three_cut_points_trades_alike(run, thresholds, cuts):
    sim = kelvara.SimulatorConfig.from_json(json.dumps(document(thresholds))).build()
    observed = {}
    for observation in in_steps(sim, cuts):
        for field, value in observation.observables.items():
            observed.setdefault(field, []).append(value)
    for name in CONDITIONS:
        values = [float("nan") if v is None else float(v) for v in observed[usdc(name)]]
        assert values == run[usdc(name)]["values"], name
    assert [float(v) for v in observed["pool.dex_spot"]] == run["pool.dex_spot"]["values"]


def in_steps(sim, cuts):
    """Every observation, the simulator replaced by a copy read back from its saved form at each cut."""
    cuts = list(cuts)
    while True:
        try:
            observation = next(sim)
        except StopIteration:
            return
        yield observation
        if cuts and observation.block >= cuts[0]:
            cuts.pop(0)
            saved = sim.to_json()
            assert '"history"' in saved
            # Read back from the saved form, and once as a deep copy of what was read.
            sim = kelvara.Simulator.from_json(saved)
            if len(cuts) == 1:
                sim = copy.deepcopy(sim)


def _saved_history(change):
    """A short run's saved form, the kept history of its first conditioned generator changed."""
    sim = kelvara.SimulatorConfig.from_json(json.dumps(document({name: "0" for name in CONDITIONS}))).build()
    for _ in range(5):
        next(sim)
    tree = json.loads(sim.to_json())
    kept = next(g["EventBasedTxGenerator"]["history"] for g in tree["inner"]["generators"]
                if g.get("EventBasedTxGenerator", {}).get("history"))
    kept[0]["entries"] = change(kept[0]["entries"])
    return json.dumps(tree)


# A saved history refused names its place in the text, as every reading error of a saved form does.
@pytest.mark.parametrize("change, message", [
    (lambda entries: [[entries[0][0], "abc"]] + entries[1:], "invalid decimal text abc"),
    (lambda entries: [entries[1], entries[0]] + entries[2:], "history entries must be in increasing block order"),
], ids=["value", "order"])
def test_a_saved_history_refused_names_its_place(change, message):
    with raises_kelvara("JsonError") as caught:
        kelvara.Simulator.from_json(_saved_history(change))
    assert re.fullmatch(re.escape("Error json: " + message) + r" at line 1 column \d+", str(caught.value))


# ---- the daily-resampled functions over few daily values ------------------------------------------

# Each daily-resampled function and the daily values it needs in its window to give a number; with
# fewer it gives NaN, which no comparison holds for and a negated one always does.
DAILY_NEEDS = {"volatility": 3, "sharpe_ratio": 3, "sortino_ratio": 2, "calmar_ratio": 2, "max_drawdown": 1}


def test_the_daily_functions_give_numbers_from_their_count_of_daily_values_as_the_readme_says():
    stop = START + 2 * DAY + 100
    doc = document({name: "1000000000" if name != "min_2h" else "-1" for name in CONDITIONS})
    doc["common"]["block_number_end"] = stop
    doc["actors"] = doc["actors"][:1]  # the noise trader
    conditions = {"number": "({f} > 0 OR {f} <= 0)", "negated": "NOT ({f} > 1000000000)"}
    for fn in DAILY_NEEDS:
        for kind, text in conditions.items():
            action = {"action_name": "buy", "protocol_id": "sink", "name": "swap", "args": {"amount1_in": "1"},
                      "condition": text.format(f=f"{fn} of pool.dex_spot between t=t-days(7) and t")}
            doc["actors"].append({"name": f"{fn}_{kind}", "wallet": {"WETH": 0, "USDC": 1000000}, "strategy": {
                "continuous_events": [{"block_number": START + 1, "name": "check", "frequency": 50,
                                       "actions": [action]}]}})
    run = kelvara.SimulatorConfig.from_json(json.dumps(doc)).build().run_to_dict()
    checks = set(range(START + 1, stop + 1, 50))
    for fn, need in DAILY_NEEDS.items():
        # Daily values: one a day from the first entry (block START - 1), the ones at the check's own
        # block or later not yet kept.
        expected = {b for b in checks if len(range(START - 1, b, DAY)) >= need}
        held = dict(zip(range(START, stop + 1), run[usdc(f"{fn}_number")]["values"]))
        assert {b for b in checks if held[b] < held[b - 1]} == expected, fn
        held = dict(zip(range(START, stop + 1), run[usdc(f"{fn}_negated")]["values"]))
        assert {b for b in checks if held[b] < held[b - 1]} == checks, fn
    # The README names the count of each, the functions that need as many together.
    n = {fn: {1: "one", 2: "two", 3: "three"}[need] for fn, need in DAILY_NEEDS.items()}
    assert n["volatility"] == n["sharpe_ratio"] and n["sortino_ratio"] == n["calmar_ratio"]
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert (f"`volatility` and `sharpe_ratio` need at least {n['volatility']} daily values, `sortino_ratio` and "
            f"`calmar_ratio` {n['sortino_ratio']}, and `max_drawdown` {n['max_drawdown']}") in readme


def test_calmar_ratio_gives_no_number_on_a_window_without_a_drawdown():
    """On a path that only rises no window has a drawdown: `calmar_ratio` is NaN however many daily
    values the window holds, so a condition on it never holds, while `max_drawdown` (0 there) does."""
    stop = START + 2 * DAY + 100
    doc = document({name: "0" for name in CONDITIONS})
    doc["common"]["block_number_end"] = stop
    # Only buys of WETH: the pool's price rises at every trade and never falls back.
    doc["actors"] = [doc["actors"][0]]
    doc["actors"][0]["strategy"]["continuous_events"] = [
        {"block_number": START + 1, "name": "buy", "frequency": 3, "actions": [
            {"action_name": "buy", "protocol_id": "pool", "name": "swap", "args": {"amount1_in": "3000"}}]}]
    for fn in ("calmar_ratio", "max_drawdown"):
        action = {"action_name": "buy", "protocol_id": "sink", "name": "swap", "args": {"amount1_in": "1"},
                  "condition": f"({fn} of pool.dex_spot between t=t-days(7) and t > 0 OR "
                               f"{fn} of pool.dex_spot between t=t-days(7) and t <= 0)"}
        doc["actors"].append({"name": fn, "wallet": {"WETH": 0, "USDC": 1000000}, "strategy": {
            "continuous_events": [{"block_number": START + 1, "name": "check", "frequency": 50,
                                   "actions": [action]}]}})
    run = kelvara.SimulatorConfig.from_json(json.dumps(doc)).build().run_to_dict()
    spot = run["pool.dex_spot"]["values"]
    assert all(b >= a for a, b in zip(spot, spot[1:])) and spot[-1] > spot[0]
    checks = set(range(START + 1, stop + 1, 50))
    fired = {}
    for fn in ("calmar_ratio", "max_drawdown"):
        held = dict(zip(range(START, stop + 1), run[usdc(fn)]["values"]))
        fired[fn] = {b for b in checks if held[b] < held[b - 1]}
    # Past two days the window holds three daily values, more than either function needs.
    assert fired == {"calmar_ratio": set(), "max_drawdown": checks}
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert ("`calmar_ratio` is NaN as well over a window whose prices never fall (it has no drawdown), whatever the "
            "number of daily values: on a rising path a condition on it never holds") in readme
