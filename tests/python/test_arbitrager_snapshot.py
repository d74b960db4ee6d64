"""The Uniswap V3 arbitrager, which a simulation gets only from a snapshot: a simulation built from
Python with a native pool is written, the arbitrager is added to its generators and the simulation is
read back and run. With an actor the pool follows the market from the first block; without one the
market price is not observed, the arbitrager makes no request and says so once."""

import json
import os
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
