"""What a bare metric in a condition reads at a firing block b: the market's spot of block b (the market
moves before the actors act), a pool's quantities in tokens as block b - 1 left them, and its values in
the numeraire as those quantities priced at block b's market. Each firing is decided here again from
`run_to_dict`'s series (every block observed) on a moving GBM market, and must agree at every block."""

import json

import pytest

import kelvara

START = 1000
STOP = START + 240
MARKET = 'common.market_spot:{pair="WETH/USDC"}'
HOLDINGS = ['pool.total_holdings:{token="WETH"}', 'pool.total_holdings:{token="USDC"}']

# name: the metric the condition compares with a threshold
METRICS = {
    "market": MARKET,
    "pool_price": "pool.dex_spot",
    "tvl": "pool.total_value_locked",
}


def swap(pool, name, **args):
    return {"action_name": name, "protocol_id": pool, "name": "swap", "args": args}


def document(thresholds):
    pools = [{"pool_name": name, "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
              "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}
             for name in ("pool", "sink")]
    # The noise trader moves the observed pool; the conditioned actors trade on another one.
    noise = {"name": "noise", "wallet": {"WETH": 1000000, "USDC": 10000000000}, "strategy": {"continuous_events": [
        {"block_number": START + 1, "name": "sell", "frequency": 2, "actions": [swap("pool", "sell", amount0_in="1")]},
        {"block_number": START + 1, "name": "buy", "frequency": 3, "actions": [swap("pool", "buy", amount1_in="3000")]},
    ]}}
    actors = [noise]
    for name, metric in METRICS.items():
        action = swap("sink", "buy", amount1_in="1")
        action["condition"] = f"{metric} > {thresholds[name]}"
        actors.append({"name": name, "wallet": {"WETH": 0, "USDC": 1000000}, "strategy": {"continuous_events": [
            {"block_number": START + 1, "name": "check", "frequency": 1, "actions": [action]}]}})
    return {
        "version": "1.0.0",
        "common": {"block_number_start": START, "block_number_end": STOP, "numeraire": "USDC", "block_step_metrics": 1},
        "spot": {"spot_list": [{"name": "WETH/USDC", "gbm": {"s0": 2000, "mu": 0, "vol": 2.0}}]},
        "simulation_environment": {"seed": 5, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": pools}}}}},
        "actors": actors,
    }


def run_document(thresholds):
    return kelvara.SimulatorConfig.from_json(json.dumps(document(thresholds))).build().run_to_dict()


def expected_values(run):
    """name -> {firing block b: the value the condition reads at b}, from the observed series."""
    at = {key: dict(zip(range(START, STOP + 1), run[key]["values"])) for key in [MARKET, "pool.dex_spot", *HOLDINGS]}
    blocks = range(START + 1, STOP + 1)
    return {
        "market": {b: at[MARKET][b] for b in blocks},
        "pool_price": {b: at["pool.dex_spot"][b - 1] for b in blocks},
        "tvl": {b: at[HOLDINGS[0]][b - 1] * at[MARKET][b] + at[HOLDINGS[1]][b - 1] for b in blocks},
    }


def split(values):
    """A threshold in the widest gap between two values of the middle half."""
    ordered = sorted(values)
    middle = ordered[len(ordered) // 4: 3 * len(ordered) // 4 + 1]
    a, b = max(zip(middle, middle[1:]), key=lambda p: p[1] - p[0])
    assert b - a > 1e-6 * abs(a)
    return f"{(a + b) / 2:.9f}"


@pytest.fixture(scope="module")
def runs():
    never = {name: "1000000000000" for name in METRICS}
    values = expected_values(run_document(never))
    thresholds = {name: split(list(values[name].values())) for name in METRICS}
    return values, thresholds, run_document(thresholds)


def fired(run, name):
    held = dict(zip(range(START, STOP + 1), run[f'{name}.all.wallet_holdings:{{token="USDC"}}']["values"]))
    return {b for b in range(START + 1, STOP + 1) if held[b] < held[b - 1]}


@pytest.mark.parametrize("name", list(METRICS))
def test_a_bare_metric_reads_the_market_of_the_block_and_the_state_the_block_before_left(runs, name):
    values, thresholds, run = runs
    # The conditioned actors trade on another pool: the observed series are those of the first run.
    assert expected_values(run)[name] == values[name]
    expected = {b for b, v in values[name].items() if v > float(thresholds[name])}
    assert 0 < len(expected) < STOP - START
    assert fired(run, name) == expected
