"""The Uniswap V3 arbitrager, which a simulation gets only from a snapshot: a simulation built from
Python with a native pool is written, the arbitrager is added to its generators and the simulation is
read back and run. With an actor the pool follows the market from the first block; without one the
market price is not observed, the arbitrager makes no request and says so once."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(__file__)
POOL = "univ3_WETH_USDC_3000"
FEE = 0.003

SCRIPT = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {HERE!r})
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, Simulator, SimulatorBuilder, SpotOracleBuilder
    from sim_support import actor

    kelvara.activate_log()
    with_actor = sys.argv[1] == "actor"
    time = SimulationTime.block_range(0, 12, False)

    def shared(price, vol):
        spot = SpotOracleBuilder("USDC")
        spot.add_gbm_process(5, time, "WETH/USDC", price, 0.0, vol)
        return SharedStateBuilder(spot)

    # The pool starts at the spot price of the oracle it is built with: 1000, half the market's.
    config = {{"Custom": {{"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": {FEE},
                          "initial_balance": {{"amount": 1000, "unit": "token0"}}, "decimals0": 18, "decimals1": 6}}}}
    pool, _ = kelvara.implementations.UniswapV3NativeFactory().build({POOL!r}, time, shared(1000.0, 0.0), config)
    b = SimulatorBuilder(time, shared(2000.0, 3.0))
    b.add_protocol(pool)
    if with_actor:
        b.add_actor(actor("lp", WETH=1_000_000, USDC=1_000_000_000))
    b.set_observe_all_interval(1)
    snapshot = json.loads(b.build().to_json())

    untouched = Simulator.from_json(json.dumps(snapshot)).run_to_dict()
    snapshot["inner"]["generators"].append({{"UniswapV3Arbitrager": {{
        "id": "arb", "interval": 1,
        "pools": [{{"address": "0x" + "0" * 39 + "1", "fee_tier": 3000, "token0": "WETH", "token1": "USDC",
                    "decimals0": 18, "decimals1": 6}}]}}}})
    arbitraged = Simulator.from_json(json.dumps(snapshot)).run_to_dict()
    print("RESULT " + json.dumps({{"untouched": untouched, "arbitraged": arbitraged}}))
""")


def run(with_actor):
    env = {**os.environ, "KELVARA_LOG": "warn", "NO_COLOR": "1"}
    proc = subprocess.run([sys.executable, "-c", SCRIPT, "actor" if with_actor else "none"], capture_output=True,
                          text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    result = json.loads(next(line for line in lines if line.startswith("RESULT "))[len("RESULT "):])
    return result["untouched"], result["arbitraged"], [line for line in lines if not line.startswith("RESULT ")]


def series(out, metric):
    return out[metric]["values"]


@pytest.mark.parametrize("with_actor", [True, False], ids=["actor", "no actor"])
def test_arbitrager_read_from_a_snapshot(with_actor):
    untouched, arbitraged, log = run(with_actor)
    dex = f"{POOL}.dex_spot"
    blocks = len(arbitraged[dex]["values"])
    assert blocks == 13
    # Without the arbitrager nothing trades: the pool stays at its start, about half the market.
    assert series(untouched, dex) == pytest.approx([1000.0] * blocks, rel=2e-4)
    warnings = [line for line in log if " WARN " in line]
    if with_actor:
        market = series(arbitraged, 'common.market_spot:{pair="WETH/USDC"}')
        assert len(set(market)) > 1, "the market moves"
        # From the first block on, the pool sits within the fee band around the market price.
        for block, (pool_price, market_price) in enumerate(zip(series(arbitraged, dex), market)):
            assert abs(pool_price / market_price - 1) <= FEE + 1e-9, (block, pool_price, market_price)
        assert series(arbitraged, f"{POOL}.total_volume_numeraire")[0] > 0
        assert warnings == [], log  # every swap went through
    else:
        assert 'common.market_spot:{pair="WETH/USDC"}' not in arbitraged
        assert series(arbitraged, dex) == series(untouched, dex)
        assert set(series(arbitraged, f"{POOL}.total_volume_numeraire")) == {0.0}
        assert len(warnings) == 1, log
        assert (f'Arbitrager arb: no value of common.market_spot:{{pair="WETH/USDC"}} for pool {POOL}'
                in warnings[0])


# ---- edge cases: each runs in its own process with a time limit, so a run that never ends fails ------------

EDGE_SCRIPT = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {HERE!r})
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, Simulator, SimulatorBuilder, SpotOracleBuilder
    from sim_support import actor

    case = json.loads(sys.argv[1])
    kelvara.activate_log()
    pool_name = "univ3_WETH_USDC_" + str(case["fee_tier"])
    time = SimulationTime.block_range(0, case["blocks"], False)

    def shared(price):
        spot = SpotOracleBuilder("USDC")
        spot.add_gbm_process(5, time, "WETH/USDC", price, 0.0, case["vol"])
        return SharedStateBuilder(spot)

    config = {{"Custom": {{"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": case["fee_tier"] / 1e6,
                          "initial_balance": {{"amount": 1000, "unit": "token0"}}, "decimals0": 18, "decimals1": 6}}}}
    pool, _ = kelvara.implementations.UniswapV3NativeFactory().build(pool_name, time, shared(case["start"]), config)
    b = SimulatorBuilder(time, shared(2000.0))
    b.add_protocol(pool)
    b.add_actor(actor("lp", WETH=1_000_000, USDC=1_000_000_000))
    b.set_observe_all_interval(1)
    snapshot = json.loads(b.build().to_json())
    snapshot["inner"]["generators"].append({{"UniswapV3Arbitrager": {{
        "id": "arb", "interval": case["interval"],
        "pools": [{{"address": "0x" + "0" * 39 + "1", "fee_tier": case["fee_tier"], "token0": "WETH",
                    "token1": "USDC", "decimals0": 18, "decimals1": 6}}]}}}})
    try:
        out = Simulator.from_json(json.dumps(snapshot)).run_to_dict()
    except Exception as e:
        print("RESULT " + json.dumps({{"error": type(e).__name__ + ": " + str(e)}}))
    else:
        print("RESULT " + json.dumps({{"dex": out[pool_name + ".dex_spot"]["values"],
                                      "market": out['common.market_spot:{{pair="WETH/USDC"}}']["values"]}}))
""")


def run_edge(log_filter, **case):
    env = {**os.environ, "KELVARA_LOG": log_filter, "NO_COLOR": "1"}
    proc = subprocess.run([sys.executable, "-c", EDGE_SCRIPT, json.dumps(case)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    result = json.loads(next(line for line in lines if line.startswith("RESULT "))[len("RESULT "):])
    return result, [line for line in lines if not line.startswith("RESULT ")]


def test_an_arbitrager_with_interval_0_is_refused_when_read():
    """It would ask for the block it is in: the run held block 0 for ever."""
    result, _ = run_edge("warn", fee_tier=3000, interval=0, blocks=5, vol=0.5, start=2000.0)
    assert re.fullmatch(r"JsonError: Error json: interval must be at least 1 block at line 1 column \d+",
                        result["error"]), result


@pytest.mark.parametrize("start", [2000.0, 1990.0], ids=["on the market", "below the market"])
def test_a_fee_0_pool_in_a_quiet_market_asks_for_no_swap_under_one_raw_unit(start):
    """Once the pool sits on the market price (from its start, or after the first block's swap), the
    amounts that would keep it there truncate to 0 raw units: no request (a DEBUG event), so no swap
    refused ("AS"), no ERROR and nothing skipped over 1,000 blocks."""
    result, log = run_edge("info,uniswap_v3::arbitrager=debug", fee_tier=0, interval=1, blocks=1000, vol=0.0,
                           start=start)
    assert len(result["dex"]) == 1001
    assert set(result["market"]) == {2000.0}
    # Within one raw unit (10^-6 USDC) of the market: 2 × 10^-6 / (L × √P) with L ≈ 44,600 whole units.
    assert all(price == pytest.approx(2000.0, rel=1e-12) for price in result["dex"]), result["dex"][:3]
    assert [line for line in log if " ERROR " in line] == []
    assert [line for line in log if "skipped" in line or " WARN " in line] == []
    quiet = [line for line in log if " DEBUG " in line and "less than one raw unit" in line]
    assert len(quiet) >= 999, log[-5:]
