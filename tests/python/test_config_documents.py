"""Whole configuration documents, in YAML and in JSON, built into simulators and run: actors with
wallets trading on a native pool from the factory through timed and continuous events whose
conditions read pool metrics; the same market put together with the builders; build errors."""

import copy
import json

import pytest

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest
from sim_support import raises_kelvara

# alice sells 0.5 WETH every 3 blocks while the pool's price is above 1990 USDC and tries once (block
# 1010) to sell 1 WETH of bob's; bob buys WETH for 1000 USDC once (block 1020) when the pool has
# liquidity, and never when it has none.
YAML = """
version: "1.0.0"
common:
  block_number_start: 1000
  block_number_end: 1040
  numeraire: USDC
  block_step_metrics: 1
spot:
  spot_list:
    - name: WETH/USDC
      custom: {timestamps: [0, 4000000000], path: ["2000", "2000"]}
simulation_environment:
  seed: 7
  protocols_to_simulate:
    uniswap_v3:
      initial_state:
        custom_state:
          pools:
            - pool_name: pool
              symbol_token0: WETH
              symbol_token1: USDC
              fee_tier: 0.003
              initial_balance: {amount: 1000000, unit: token1}
              decimals0: 18
              decimals1: 6
actors:
  - name: alice
    wallet: {WETH: 100, USDC: 100000}
    strategy:
      timed_events:
        - block_number: 1010
          name: steal
          actions:
            - {action_name: take, protocol_id: pool, name: swap, args: {from: "BOB", amount0_in: "1"}}
      continuous_events:
        - block_number: 1000
          name: rebalance
          frequency: 3
          actions:
            - action_name: swap_in
              protocol_id: pool
              condition: "pool.dex_spot > 1990"
              name: swap
              args: {amount0_in: "0.5"}
  - name: bob
    wallet: {WETH: 10, USDC: 5000}
    strategy:
      timed_events:
        - block_number: 1020
          name: once
          actions:
            - {action_name: buy, protocol_id: pool, condition: "pool.liquidity > 0", name: swap, args: {amount1_in: "1000"}}
            - {action_name: never, protocol_id: pool, condition: "pool.liquidity < 0", name: swap, args: {amount1_in: "1000"}}
"""

BOB = TxRequest.new_random("pool", "bob", None).sender  # the address derived from the name
ALICE = TxRequest.new_random("pool", "alice", None).sender

DOCUMENT = {
    "version": "1.0.0",
    "common": {"block_number_start": 1000, "block_number_end": 1040, "numeraire": "USDC", "block_step_metrics": 1},
    "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
    "simulation_environment": {"seed": 7, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {
        "pools": [{"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}]}}}}},
    "actors": [
        {"name": "alice", "wallet": {"WETH": 100, "USDC": 100000}, "strategy": {
            "timed_events": [{"block_number": 1010, "name": "steal", "actions": [
                {"action_name": "take", "protocol_id": "pool", "name": "swap", "args": {"from": BOB, "amount0_in": "1"}}]}],
            "continuous_events": [{"block_number": 1000, "name": "rebalance", "frequency": 3, "actions": [
                {"action_name": "swap_in", "protocol_id": "pool", "condition": "pool.dex_spot > 1990", "name": "swap",
                 "args": {"amount0_in": "0.5"}}]}]}},
        {"name": "bob", "wallet": {"WETH": 10, "USDC": 5000}, "strategy": {
            "timed_events": [{"block_number": 1020, "name": "once", "actions": [
                {"action_name": "buy", "protocol_id": "pool", "condition": "pool.liquidity > 0", "name": "swap",
                 "args": {"amount1_in": "1000"}},
                {"action_name": "never", "protocol_id": "pool", "condition": "pool.liquidity < 0", "name": "swap",
                 "args": {"amount1_in": "1000"}}]}]}},
    ],
}

ALICE_WETH = 'alice.all.wallet_holdings:{token="WETH"}'
BOB_WETH = 'bob.all.wallet_holdings:{token="WETH"}'
BOB_USDC = 'bob.all.wallet_holdings:{token="USDC"}'


def comparable(run):
    """A run's result with NaN (and None, a value without decimal form) made equal to itself."""
    return {name: (series["block_timestamps"], ["nan" if v is None or v != v else v for v in series["values"]])
            for name, series in run.items()}


def from_yaml():
    return kelvara.SimulatorConfig.from_yaml(YAML.replace("BOB", BOB)).build()


def from_json(document=DOCUMENT):
    return kelvara.SimulatorConfig.from_json(json.dumps(document)).build()


@pytest.mark.parametrize("build", [from_yaml, from_json], ids=["yaml", "json"])
def test_actors_trade_when_their_conditions_hold(build):
    result = build().run_to_dict()
    blocks = list(range(1000, 1041))
    assert result["pool.dex_spot"]["block_timestamps"] == result[ALICE_WETH]["block_timestamps"]
    assert len(result[ALICE_WETH]["values"]) == len(blocks)
    alice = dict(zip(blocks, result[ALICE_WETH]["values"]))
    spot = dict(zip(blocks, result["pool.dex_spot"]["values"]))
    bob_weth = dict(zip(blocks, result[BOB_WETH]["values"]))
    bob_usdc = dict(zip(blocks, result[BOB_USDC]["values"]))
    swaps = refusals = 0
    for b in blocks:
        before = alice.get(b - 1, 100.0)
        fires = (b - 1000) % 3 == 0
        holds = b == 1000 or spot[b - 1] > 1990  # the price observed at the end of the block before
        assert (alice[b] < before) == (fires and holds), b
        if alice[b] < before:
            assert before - alice[b] == pytest.approx(0.5)
            swaps += 1
        refusals += fires and not holds
        # bob's WETH moves only with his own purchase: alice may not sell it for him.
        assert (bob_weth[b] > 10) == (b >= 1020), b
        assert bob_usdc[b] == (4000 if b >= 1020 else 5000), b
    assert swaps == 4 and refusals > 0


def test_yaml_and_json_documents_run_alike():
    assert comparable(from_yaml().run_to_dict()) == comparable(from_json().run_to_dict())


def test_builders_give_the_same_observations():
    """The document's market with the builders; the actors' strategies submitted from Python."""
    time = SimulationTime.block_range(1000, 1040, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_custom_process("WETH/USDC", [0, 4000000000], ["2000", "2000"])
    shared = SharedStateBuilder(spot)
    pool, _ = kelvara.implementations.UniswapV3NativeFactory().build("pool", time, shared, {"Custom": {
        "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
        "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}})
    builder = SimulatorBuilder(time, shared)
    builder.add_protocol(pool)
    handles = {}
    for name, balances in [("alice", {"WETH": 100, "USDC": 100000}), ("bob", {"WETH": 10, "USDC": 5000})]:
        actor = ActorBuilder(name)
        for token, amount in balances.items():
            actor.with_balance(token, amount)
        handles[name] = builder.add_actor(actor)
    builder.set_observe_all_interval(1)
    sim = builder.build()

    def swap(sender, **args):
        return TxRequest("pool", "python", sender, {"name": "swap", "args": args})

    observed = {}
    block, last_spot = 1000, None
    while True:
        # What the document's events send at `block`, decided on what was observed before it.
        if (block - 1000) % 3 == 0 and (last_spot is None or last_spot > 1990):
            handles["alice"].submit_tx(swap(ALICE, amount0_in="0.5"))
        if block == 1010:
            handles["alice"].submit_tx(swap(ALICE, **{"from": BOB, "amount0_in": "1"}))
        if block == 1020:
            handles["bob"].submit_tx(swap(BOB, amount1_in="1000"))
        try:
            observation = next(sim)
        except StopIteration:
            break
        assert observation.block == block
        values = {name: float("nan") if value is None else float(value) for name, value in observation.observables.items()}
        observed[block] = values
        last_spot = values["pool.dex_spot"]
        block += 1

    document = comparable(from_json().run_to_dict())
    assert sorted(observed[1000]) == sorted(document)
    built = comparable({name: {"block_timestamps": document[name][0],
                               "values": [observed[b][name] for b in range(1000, 1041)]} for name in document})
    assert built == document


def test_each_build_is_a_new_simulator():
    config = kelvara.SimulatorConfig.from_json(json.dumps(DOCUMENT))
    first, second = config.build(), config.build()
    assert first is not second
    assert next(first).block == 1000 and next(first).block == 1001
    assert next(second).block == 1000


def changed(path, value):
    doc = copy.deepcopy(DOCUMENT)
    target = doc
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return doc


@pytest.mark.parametrize("document, error, message", [
    (changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3"], {"initial_state": 5}),
     "SimulatorBuildError", "^Error when building simulator: Protocol provided an invalid config for uniswap_v3"),
    (changed(["simulation_environment", "protocols_to_simulate", "sushi"], {}),
     "SimulatorBuildError", "^Error when building simulator: Expected protocol kind sushi which does not exist$"),
    (changed(["actors", 0, "strategy", "continuous_events", 0, "actions", 0, "condition"], "pool.dex_spot >"),
     "SimulatorBuildError", r"^Error when building simulator: actor alice, event rebalance, action swap_in: error at "
                            r"1:16: expected one of \"\(\", composed identifier"),
    (changed(["actors", 0, "strategy", "continuous_events", 0, "actions", 0, "args"], None),
     "SimulatorBuildError", "^Error when building simulator: actor alice, event rebalance, action swap_in: Generic "
                            "request payload could not be parsed: invalid type: unit value, expected a map$"),
    (changed(["actors"], DOCUMENT["actors"] + [{"name": "alice"}]), "SimulatorBuilderError",
     r"^Error when creating builder: \[0\]\.actors\[2\]\.name: actor name alice is used more than once$"),
    (changed(["common", "block_number_end"], 900), "SimulatorBuilderError",
     "^Error when creating builder: The start block 1000 lies after the stop block 900$"),
    # an invalid token option in a condition's metric keeps its reason
    (changed(["actors", 0, "strategy", "continuous_events", 0, "actions", 0, "condition"], "pool.total_volume:{WBTC} > 1"),
     "SimulatorBuildError", r"^Error when building simulator: actor alice, event rebalance, action swap_in: "
                            r"'pool\.total_volume:\{\"WBTC\"\}' starting at position 0: Error parsing field: Error in option "
                            r"token:: Symbol WBTC is not allowed here$"),
    # process values: OU refuses what GBM and WGN refuse; a WGN mean is a price level, a GBM mean a drift
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "ou": {"s0": "NaN", "mean": 1, "vol": 0.1}}]),
     "SimulatorBuilderError", "^Error when creating builder: Spot entry WETH/USDC: "
                              "InitializationError: non-finite values$"),
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "wgn": {"s0": 2000, "mean": -1, "vol": 0.1}}]),
     "SimulatorBuilderError", "^Error when creating builder: Spot entry WETH/USDC: "
                              "InitializationError: negative values$"),
])
def test_build_errors(document, error, message):
    config = kelvara.SimulatorConfig.from_json(json.dumps(document))
    with raises_kelvara(error, message):
        config.build()


def test_a_negative_gbm_drift_is_kept():
    document = changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gbm": {"s0": 2000, "mu": -0.5, "vol": 0.0}}])
    kelvara.SimulatorConfig.from_json(json.dumps(document)).build()


def test_registered_native_factories_build_like_the_default():
    config = kelvara.SimulatorConfig.from_json(json.dumps(DOCUMENT))
    config.add_protocol_factory(kelvara.implementations.UniswapV3NativeFactory())
    config.add_protocol_factory(kelvara.implementations.UniswapV3NativeFactory())
    assert comparable(config.build().run_to_dict()) == comparable(from_json().run_to_dict())
    with raises_kelvara("FactoryError", "^Error factory: Unknown protocol factory type"):
        config.add_protocol_factory(kelvara.implementations.UniswapV3NativeFactory)
