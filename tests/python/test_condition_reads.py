"""What a bare metric in a condition reads at a firing block b: a pool's quantities in tokens as block
b - 1 left them, the market's spot of the block whose price the market kind gives at the start of block
b, and the pool's values in the numeraire as those quantities priced at that spot. A GBM market (as OU
and WGN) has moved to block b before the actors act and gives block b's price; a custom path is asked
for its price at the time of block b - 1, the clock a condition reads with, and a historical market
for its rate at block b - 1. Each firing is decided here again from `run_to_dict`'s series (every
block observed) on a market that moves at every block, and must agree at every block.

The historical market's rates come from the loopback gRPC market-data service; its runs are processes
of their own (the data-source configuration is loaded once per process). Without grpcio and
grpcio-tools that case is skipped, except in CI."""

import json
import math
import os
import random
import subprocess
import sys

import pytest

import kelvara
from needs import require_modules

START = 1000
STOP = START + 240
GENESIS = 1438269973  # the time of block 0; 12 s a block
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


def custom_path():
    """A price at every block's time from the block before the start, jumping at every block."""
    rng = random.Random(11)
    blocks = range(START - 1, STOP + 1)
    return {"timestamps": [GENESIS + 12 * b for b in blocks], "path": [f"{rng.uniform(1500, 2500):.3f}" for _ in blocks]}


def historical_rates():
    """The served sqrt_price_x96 of every block from the block before the start: the pair's pool has
    USDC (6 decimals) as token0 and WETH (18) as token1, so a price p of WETH in USDC is 10^12 / p."""
    rng = random.Random(13)
    return {b: int(math.sqrt(1e12 / rng.uniform(1500, 2500)) * 2**96) for b in range(START - 1, STOP + 1)}


# kind: (the spot entry's kind and fields, how many blocks before the firing block its spot is read)
MARKETS = {
    "gbm": ({"gbm": {"s0": 2000, "mu": 0, "vol": 2.0}}, 0),
    "custom": ({"custom": custom_path()}, 1),
    "historical": ({"historical": None}, 1),
}


def document(thresholds, market):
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
        "spot": {"spot_list": [{"name": "WETH/USDC", **MARKETS[market][0]}]},
        "simulation_environment": {"seed": 5, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": pools}}}}},
        "actors": actors,
    }


RUN = "import json, sys, kelvara; print(json.dumps(kelvara.SimulatorConfig.from_json(sys.argv[1]).build().run_to_dict()))"


def run_document(thresholds, market, env=None):
    text = json.dumps(document(thresholds, market))
    if env is None:
        return kelvara.SimulatorConfig.from_json(text).build().run_to_dict()
    done = subprocess.run([sys.executable, "-c", RUN, text], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def market_data(tmp_path_factory):
    """The environment of a process whose market data come from a loopback service serving
    historical_rates() for any pool, and each block's time on the simulated chain's clock."""
    require_modules("the historical market's case", "grpc", "grpc_tools")
    from peers import market_service

    rates = historical_rates()
    running = market_service.start()
    pb = running.service.stubs
    running.service.handlers["GetExchangeRates"] = lambda r, c: iter([
        pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=v.to_bytes(21, "big").lstrip(b"\0"))
        for n, v in sorted(rates.items()) if r.start_block <= n and (not r.HasField("end_block") or n <= r.end_block)])
    running.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([
        pb.block_pb2.BlockInfo(number=n, timestamp=GENESIS + 12 * n) for n in range(r.start_block, r.end_block + 1)])
    folder = tmp_path_factory.mktemp("market_data")
    (folder / "tarvix.toml").write_text(running.config())
    (folder / "cache").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"TARVIX_CONFIG": str(folder / "tarvix.toml"), "TARVIX_CACHE_DIR": str(folder / "cache"), "NO_COLOR": "1"})
    yield env
    running.stop()


def expected_values(run, lag):
    """name -> {firing block b: the value the condition reads at b}, from the observed series, with the
    market's spot of block b - lag."""
    at = {key: dict(zip(range(START, STOP + 1), run[key]["values"])) for key in [MARKET, "pool.dex_spot", *HOLDINGS]}
    blocks = range(START + 1, STOP + 1)
    return {
        "market": {b: at[MARKET][b - lag] for b in blocks},
        "pool_price": {b: at["pool.dex_spot"][b - 1] for b in blocks},
        "tvl": {b: at[HOLDINGS[0]][b - 1] * at[MARKET][b - lag] + at[HOLDINGS[1]][b - 1] for b in blocks},
    }


def split(values):
    """A threshold in the widest gap between two values of the middle half."""
    ordered = sorted(values)
    middle = ordered[len(ordered) // 4: 3 * len(ordered) // 4 + 1]
    a, b = max(zip(middle, middle[1:]), key=lambda p: p[1] - p[0])
    assert b - a > 1e-6 * abs(a)
    return f"{(a + b) / 2:.9f}"


@pytest.fixture(scope="module", params=list(MARKETS))
def runs(request):
    market = request.param
    lag = MARKETS[market][1]
    env = request.getfixturevalue("market_data") if market == "historical" else None
    never = {name: "1000000000000" for name in METRICS}
    first = run_document(never, market, env)
    values = expected_values(first, lag)
    thresholds = {name: split(list(values[name].values())) for name in METRICS}
    return values, thresholds, run_document(thresholds, market, env), expected_values(first, 1 - lag), lag


def fired(run, name):
    held = dict(zip(range(START, STOP + 1), run[f'{name}.all.wallet_holdings:{{token="USDC"}}']["values"]))
    return {b for b in range(START + 1, STOP + 1) if held[b] < held[b - 1]}


@pytest.mark.parametrize("name", list(METRICS))
def test_a_bare_metric_reads_the_market_its_kind_gives_and_the_state_the_block_before_left(runs, name):
    values, thresholds, run, other_lag_values, lag = runs
    # The conditioned actors trade on another pool: the observed series are those of the first run.
    assert expected_values(run, lag)[name] == values[name]
    expected = {b for b, v in values[name].items() if v > float(thresholds[name])}
    assert 0 < len(expected) < STOP - START
    assert fired(run, name) == expected
    if name != "pool_price":
        # The market moves at every block: reading the other block's spot would fire elsewhere.
        assert {b for b, v in other_lag_values[name].items() if v > float(thresholds[name])} != expected


def test_a_custom_market_is_its_path_at_every_block():
    run = run_document({name: "1000000000000" for name in METRICS}, "custom")
    path = MARKETS["custom"][0]["custom"]
    prices = dict(zip(path["timestamps"], map(float, path["path"])))
    assert run[MARKET]["values"] == [prices[GENESIS + 12 * b] for b in range(START, STOP + 1)]


def test_a_historical_market_is_the_served_rate_at_every_block(market_data):
    run = run_document({name: "1000000000000" for name in METRICS}, "historical", market_data)
    rates = historical_rates()
    assert run[MARKET]["values"] == pytest.approx([1e12 / (rates[b] / 2**96) ** 2 for b in range(START, STOP + 1)],
                                                  rel=1e-9)
