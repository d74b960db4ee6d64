"""The document road as a new user meets it: the example document runs; a block where one event's
condition fails still fires the other events due there; errors in a document name their place."""

import copy
import json
import os
import pathlib
import re
import runpy
import subprocess
import sys

import pytest

import kelvara
from kelvara import _testing
from needs import optional_module
from sim_support import raises_kelvara

yaml = optional_module("the YAML reader's reference", "yaml")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_example_document_runs():
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "run_document.py")], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    run = runpy.run_path(str(ROOT / "examples" / "run_document.py"))["main"]()
    assert len(run["weth_usdc.dex_spot"]["values"]) == 601

    def moved(actor, token):
        values = run[f'{actor}.all.wallet_holdings:{{token="{token}"}}']["values"]
        return [i for i, (a, b) in enumerate(zip(values, values[1:]), start=1001) if a != b]

    # The timed events at their blocks, the repeating one every 3 blocks, the conditioned one
    # only at its firings (every 10 blocks from 1010) and only while its window's mean is low.
    assert moved("lp", "WETH") == [1005, 1590]  # minted, then its fees collected
    assert 1590 in moved("lp", "USDC")
    assert moved("trader", "WBTC") == list(range(1001, 1601, 3))
    buys = moved("dip_buyer", "USDC")
    assert buys and set(buys) < set(range(1010, 1601, 10))
    assert "dip_buyer bought" in proc.stdout


BASE = {
    "version": "1.0.0",
    "common": {"block_number_start": 1000, "block_number_end": 1030, "numeraire": "USDC", "block_step_metrics": 1},
    "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}]},
    "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {
        "pools": [{"pool_name": name, "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}
                  for name in ("a", "b", "c")]}}}}},
    "actors": [{"name": "alice", "wallet": {"WETH": 100, "USDC": 100000}, "strategy": {
        "timed_events": [
            # Its window lies far beyond the representable dates: the evaluation fails at 1010.
            {"block_number": 1010, "name": "bad", "actions": [
                {"action_name": "swap_in", "protocol_id": "a", "name": "swap", "args": {"amount1_in": "100"},
                 "condition": "sum of a.dex_spot between t=1000000 and t > 0"}]},
            {"block_number": 1010, "name": "once", "actions": [
                {"action_name": "buy", "protocol_id": "b", "name": "swap", "args": {"amount1_in": "100"}}]}],
        "continuous_events": [
            {"block_number": 1005, "name": "every", "frequency": 5, "actions": [
                {"action_name": "sell", "protocol_id": "c", "name": "swap", "args": {"amount0_in": "0.01"}}]}]}}],
}


def test_a_failing_condition_loses_no_other_event_due_at_its_block():
    sim = kelvara.SimulatorConfig.from_json(json.dumps(BASE)).build()
    spots, errors = {}, []
    while True:
        try:
            observation = next(sim)
        except StopIteration:
            break
        except Exception as e:  # the step reports the failure; iterating on continues the block
            errors.append(str(e))
            continue
        spots[observation.block] = {p: observation.observables[f"{p}.dex_spot"] for p in "abc"}
    assert len(errors) == 1
    assert re.match(r"^Error running simulator: Generic error: actor alice, event bad, action swap_in: Time point "
                    r".* is out of range$", errors[0]), errors[0]

    def changes(pool):
        return [b for b in range(1001, 1031) if spots[b][pool] != spots[b - 1][pool]]

    assert changes("a") == []  # the failing action is not sent
    assert changes("b") == [1010]  # the one-shot event due with it fires
    assert changes("c") == [1005, 1010, 1015, 1020, 1025, 1030]  # and so does the repeating one


def changed(path, value):
    doc = copy.deepcopy(BASE)
    target = doc
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return doc


GBM = {"s0": 2000, "mu": 0, "vol": 0.1}
SCHEMA = "Error when building simulator: Protocol provided an invalid config for uniswap_v3: "
UNREAD = ("Error when building simulator: Invalid JSON after validation: data did not match any variant of untagged "
          "enum SimulationOrBacktest")


def any_of(path, findings):
    """The debug form of an AnyOf finding at `path` showing one alternative, with `findings` (debug
    forms as written at the top level) inside it, 16 blanks further in; without a closing line break."""
    inner = "".join("".join(" " * 16 + line + "\n" for line in f.split("\n")) for f in findings)
    return ("AnyOf {\n"
            f'    path: "{path}",\n'
            "    states: [\n"
            "        ValidationState {\n"
            "            errors: [\n" + inner +
            "            ],\n"
            "            missing: [],\n"
            "        },\n"
            "    ],\n"
            "}")


def schema_report(*findings):
    """The schema's report of a section: one AnyOf finding (of the section's two forms), showing the
    simulation form, which read furthest, with `findings` inside it."""
    return SCHEMA + "> error any_of AnyOf conditions are not met  \n  detail: " + any_of("", findings) + "\n"


def custom_state(*findings):
    """The debug form of the AnyOf finding of `custom_state` (a list of pools, or null), showing the
    list, with `findings` inside it."""
    return any_of("/initial_state/custom_state", findings) + ","


def two_faults(first, second):
    """BASE with the pool entries b and c changed: `first` and `second` are (key, value)."""
    doc = changed(POOL_B + [first[0]], first[1])
    doc["simulation_environment"]["protocols_to_simulate"]["uniswap_v3"]["initial_state"]["custom_state"]["pools"][2][
        second[0]] = second[1]
    return doc


def pool_a(**keys):
    """BASE with keys of the first pool entry changed (a key of initial_balance as balance_<key>)."""
    doc = copy.deepcopy(BASE)
    pool = doc["simulation_environment"]["protocols_to_simulate"]["uniswap_v3"]["initial_state"]["custom_state"][
        "pools"][0]
    for key, value in keys.items():
        if key.startswith("balance_"):
            pool["initial_balance"][key.removeprefix("balance_")] = value
        else:
            pool[key] = value
    return doc


def generation(entries):
    """BASE whose uniswap_v3 entry has random_generation_params for pool a with these entries."""
    return changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3", "random_generation_params"],
                   {"pools": [{"pool_name": "a", **entries}]})


POISSON = {"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}}
TOO_LARGE = "10000000000000000000000000000000000000000 is too large: the largest amount is 79228162514264337593543950335"
EVENT = ["actors", 0, "strategy", "continuous_events", 0]
ACTION = EVENT + ["actions", 0]
ONCE = ["actors", 0, "strategy", "timed_events", 1]
POOL_B = ["simulation_environment", "protocols_to_simulate", "uniswap_v3", "initial_state", "custom_state", "pools", 1]


def renamed_protocol(name):
    doc = copy.deepcopy(BASE)
    protocols = doc["simulation_environment"]["protocols_to_simulate"]
    protocols[name] = protocols.pop("uniswap_v3")
    return doc


def without(path):
    doc = changed(path, None)
    target = doc
    for key in path[:-1]:
        target = target[key]
    del target[path[-1]]
    return doc


@pytest.mark.parametrize("document, error, message", [
    (changed(["common", "block_number_start"], "soon"), "JsonError", "Error json: common: data did not match any variant of untagged enum CommonConfig (block_number_start: invalid "
     "value: string \"soon\", expected an unsigned 64-bit integer)"),
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gbm": GBM},
                                     {"name": "WBTC/USDC", "gbm": {**GBM, "s0": "NaN"}}]), "SimulatorBuilderError", "Error when creating builder: Spot entry WBTC/USDC: "
     "InitializationError: non-finite values"),
    (changed(["actors", 0, "wallet"], {"WE/TH": 1}), "JsonError", "Error json: actor alice: wallet: [0]: does not match pattern /^[^/]+$/ (found \"WE/TH\")"),
    (changed(EVENT + ["frequency"], "often"), "JsonError", "Error json: actor alice: event every: data did not match any variant of untagged enum EventConfig (frequency: invalid "
     "value: string \"often\", expected an unsigned 64-bit integer)"),
    (changed(ACTION + ["condition"], "c.dex_spot >"), "SimulatorBuildError", "Error when building simulator: actor alice, event every, action sell: error at 1:13: expected one of "
     "\"(\", composed identifier, expression, float, identifier"),
    (changed(ACTION + ["args"], None), "SimulatorBuildError", "Error when building simulator: actor alice, event every, action sell: Generic request payload could not be "
     "parsed: invalid type: unit value, expected a map"),
    (changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3"], {"pools": []}), "SimulatorBuildError",
     "Error when building simulator: Protocol uniswap_v3 in protocols_to_simulate must have the simulation form "
     "(initial_state); a list of pools to replay belongs in protocols_to_replay"),
    # a protocol entry that passes the schema but does not read: the section's reading error, then the
    # pool and the key that stopped the reading, with the reader's reason
    (changed(POOL_B + ["fee_tier"], "5 apples"), "SimulatorBuildError", UNREAD + " (custom_state pool b, fee_tier: "
     "invalid value: string \"5 apples\", expected a Decimal type representing a fixed-point number)"),
    (changed(POOL_B + ["decimals0"], 300), "SimulatorBuildError", UNREAD + " (custom_state pool b, decimals0: invalid "
     "value: integer `300`, expected u8)"),
    (generation({"my-generation": POISSON}), "SimulatorBuildError", UNREAD + " (random_generation_params pool a: "
     "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"my-generation\"))"),
    # a key inside an entry is named by the keys that lead to it
    (generation({"swaps": {**POISSON, "tick_spacing": "abc"}}), "SimulatorBuildError", UNREAD + " (random_generation_params "
     "pool a, swaps.tick_spacing: invalid value: string \"abc\", expected a Decimal type representing a fixed-point "
     "number)"),
    (generation({"swaps": {**POISSON, "values": {"9v": {"normal": {"mean": 0, "std": 1}}}}}), "SimulatorBuildError",
     UNREAD + " (random_generation_params pool a, swaps.values: [0]: does not match pattern "
     "/^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9v\"))"),
    # what the schema refuses: the validator's report, every finding
    (changed(POOL_B + ["decimals1"], "six"), "SimulatorBuildError", schema_report(custom_state(
        'WrongType {\n    path: "/initial_state/custom_state/pools/1/decimals1",\n'
        '    detail: "The value must be integer or null",\n},'))),
    (changed(POOL_B + ["initial_balance", "unit"], "token3"), "SimulatorBuildError", schema_report(custom_state(
        'Enum {\n    path: "/initial_state/custom_state/pools/1/initial_balance/unit",\n},'))),
    (two_faults(("decimals1", "six"), ("symbol_token0", 5)), "SimulatorBuildError", schema_report(custom_state(
        'WrongType {\n    path: "/initial_state/custom_state/pools/1/decimals1",\n'
        '    detail: "The value must be integer or null",\n},',
        'WrongType {\n    path: "/initial_state/custom_state/pools/2/symbol_token0",\n'
        '    detail: "The value must be string",\n},'))),
    (without(POOL_B + ["pool_name"]), "SimulatorBuildError", schema_report(custom_state(
        'Required {\n    path: "/initial_state/custom_state/pools/1/pool_name",\n},'))),
    (changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3"], {"random_generation_params": None}),
     "SimulatorBuildError", schema_report('Required {\n    path: "/initial_state",\n},')),
    (changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3", "initial_stat"], {}),
     "SimulatorBuildError", schema_report('Properties {\n    path: "",\n'
                                          '    detail: "Additional property \'initial_stat\' is not allowed",\n},')),
    # what the typed rules refuse: their report, every fault on a line of its own
    (changed(POOL_B + ["fee_tier"], -0.1), "SimulatorBuildError", "Error when building simulator: "
     "[0].initial_state.custom_state.pools[1].data.fee_tier: lower than 0\n"),
    (pool_a(fee_tier=-0.0005), "SimulatorBuildError", "Error when building simulator: "
     "[0].initial_state.custom_state.pools[0].data.fee_tier: lower than 0\n"),
    (pool_a(fee_tier=-0.0005, balance_amount=-1), "SimulatorBuildError", "Error when building simulator: "
     "[0].initial_state.custom_state.pools[0].data.fee_tier: lower than 0\n"
     "[0].initial_state.custom_state.pools[0].data.initial_balance.amount: lower than 0\n"),
    (generation({"swaps": {**POISSON, "tick_spacing": 9}}), "SimulatorBuildError", "Error when building simulator: "
     "[0].random_generation_params.pools[0].data[0]: swaps.tick_spacing: lower than 10\n\n"),
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gbm": {**GBM, "s0": -1}}]), "SimulatorBuilderError",
     "Error when creating builder: [0].spot.spot_list[0].gbm.s0: lower than 0\n"),
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gbm": {**GBM, "s0": -1, "vol": -1}}]),
     "SimulatorBuilderError", "Error when creating builder: [0].spot.spot_list[0].gbm.s0: lower than 0\n"
     "[0].spot.spot_list[0].gbm.vol: lower than 0\n"),
    # amounts no decimal holds are named as written, not taken for NaN
    (changed(POOL_B + ["initial_balance", "amount"], 10**40), "SimulatorBuildError", UNREAD + " (custom_state pool b, "
     "initial_balance: amount: " + TOO_LARGE + ")"),
    (changed(ONCE + ["actions", 0, "args"], {"amount1_in": 1e40}), "SimulatorBuildError", "Error when building "
     "simulator: actor alice, event once, action buy: amount1_in: 1e+40 is too large: the largest amount is "
     "79228162514264337593543950335"),
    (changed(EVENT + ["actions", 0, "args"], {"amount0_in": 1e29}), "SimulatorBuildError", "Error when building "
     "simulator: actor alice, event every, action sell: amount0_in: 1e+29 is too large: the largest amount is "
     "79228162514264337593543950335"),
    (changed(["actors", 0, "wallet", "WETH"], 10**40), "JsonError", "Error json: actor alice: wallet token WETH: "
     + TOO_LARGE),
    (changed(["actors", 0, "wallet", "WETH"], -10**40), "JsonError", "Error json: actor alice: wallet token WETH: "
     "-10000000000000000000000000000000000000000 is too small: the smallest amount is -79228162514264337593543950335"),
    # numbers of blocks: the key, and a number too wide for 64 bits as written
    (changed(EVENT + ["frequency"], 2**64), "JsonError", "Error json: actor alice: event every: data did not match any "
     "variant of untagged enum EventConfig (frequency: invalid value: integer `18446744073709551616`, expected an "
     "unsigned 64-bit integer)"),
    *[(changed(["common", "block_step_metrics"], value), "JsonError", "Error json: common: data did not match any "
       f"variant of untagged enum CommonConfig (block_step_metrics: invalid value: {found}, expected an unsigned "
       "64-bit integer)") for value, found in [(-1, "integer `-1`"), ("x", 'string "x"'),
                                                (2**64, "integer `18446744073709551616`")]],
    # a misspelt kind names no kind: the entry is historical, and its error names it
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gmb": GBM}]), "SimulatorBuilderError", "Error when "
     "creating builder: Spot entry WETH/USDC: historical: TARVIX_CONFIG environment variable not set"),
    (renamed_protocol("uniswap-v3"), "JsonError", "Error json: protocols_to_simulate: [0]: does not match pattern "
     "/^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"uniswap-v3\")"),
    # actions the document alone shows to be wrong: refused when building, not logged while running
    (changed(ONCE + ["actions", 0, "protocol_id"], "zz"), "SimulatorBuildError", "Error when building simulator: actor "
     "alice, event once, action buy: no protocol zz in the document"),
    (changed(ONCE + ["actions", 0, "name"], "swapp"), "SimulatorBuildError", "Error when building simulator: actor "
     "alice, event once, action buy: protocol b does not take the payload: value: {\"name\":\"swapp\",\"args\":"
     "{\"amount1_in\":\"100\"}}: data did not match any variant of untagged enum UserOrRaw (unknown variant `swapp`, "
     "expected one of `mint`, `burn`, `swap`, `collect`, `raw_mint`, `raw_burn`, `raw_swap`, `raw_collect`)"),
    # an argument that does not read is named, in a choice of arguments (an amount, a range) too
    (changed(ONCE + ["actions", 0, "args"], {"amount1_in": "lots"}), "SimulatorBuildError", "Error when building "
     "simulator: actor alice, event once, action buy: protocol b does not take the payload: value: {\"name\":"
     "\"swap\",\"args\":{\"amount1_in\":\"lots\"}}: data did not match any variant of untagged enum UserOrRaw "
     "(amount1_in: invalid value: string \"lots\", expected a Decimal type representing a fixed-point number)"),
    (changed(ONCE + ["actions", 0], {"action_name": "lp", "protocol_id": "b", "name": "mint", "args": {
        "tick_lower": "x", "tick_upper": 60, "amount": 1}}), "SimulatorBuildError", "Error when building simulator: "
     "actor alice, event once, action lp: protocol b does not take the payload: value: {\"name\":\"mint\",\"args\":"
     "{\"tick_lower\":\"x\",\"tick_upper\":60,\"amount\":1}}: data did not match any variant of untagged enum "
     "UserOrRaw (tick_lower: invalid type: string \"x\", expected i32)"),
    (changed(ONCE + ["actions", 0, "name"], "raw_swap"), "SimulatorBuildError", "Error when building simulator: actor "
     "alice, event once, action buy: protocol b does not take the payload: value: {\"name\":\"raw_swap\",\"args\":"
     "{\"amount1_in\":\"100\"}}: data did not match any variant of untagged enum UserOrRaw (missing field "
     "`zero_for_one`)"),
    (changed(ONCE + ["actions", 0], {"action_name": "raw", "protocol_id": "b", "name": "raw_swap", "args": {
        "zero_for_one": 1, "amount_specified": "5"}}), "SimulatorBuildError", "Error when building simulator: actor "
     "alice, event once, action raw: protocol b does not take the payload: value: {\"name\":\"raw_swap\",\"args\":"
     "{\"zero_for_one\":1,\"amount_specified\":\"5\"}}: data did not match any variant of untagged enum UserOrRaw "
     "(zero_for_one: invalid type: integer `1`, expected a boolean)"),
    (without(ONCE + ["actions"]), "SimulatorBuildError", "Error when building simulator: actor alice, event once: the "
     "event has no actions"),
    (changed(EVENT + ["actions"], []), "SimulatorBuildError", "Error when building simulator: actor alice, event "
     "every: the event has no actions"),
    # a run that would observe nothing
    (changed(["common", "block_step_metrics"], 0), "SimulatorBuilderError", "Error when creating builder: common, "
     "block_step_metrics: 0 observes no block; give the number of blocks between observations, 1 or more"),
], ids=["common", "spot", "wallet", "event", "condition", "payload", "protocol", "fee_tier", "decimals",
        "generation_name", "generation_nested_key", "generation_key_of_a_key", "schema_type", "schema_enum", "schema_two_pools", "schema_required", "schema_no_state",
        "schema_unknown_key", "fee_tier_negative", "fee_tier_first_pool", "fee_tier_and_amount", "tick_spacing",
        "gbm_s0", "gbm_s0_vol", "pool_amount_large", "action_amount_large", "action_amount_1e29", "wallet_large", "wallet_small", "frequency_wide", "block_step_negative", "block_step_text", "block_step_wide",
        "misspelt_kind", "protocol_key", "protocol_id", "payload_name", "amount", "range", "raw_missing", "raw_value",
        "no_actions", "empty_actions", "block_step_metrics"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_errors_in_a_document_name_their_place(document, error, message, road, monkeypatch):
    monkeypatch.delenv("TARVIX_CONFIG", raising=False)  # no market data: a historical entry cannot read
    if road == "yaml":  # the JSON text read as YAML: the same error, from the YAML reader
        error, message = error.replace("JsonError", "YamlError"), message.replace("Error json: ", "Error yaml: ", 1)
    with raises_kelvara(error) as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document)).build()
    assert str(caught.value) == message


def _backtest(token_addresses):
    doc = copy.deepcopy(BASE)
    del doc["simulation_environment"]
    doc["backtest_environment"] = {"token_addresses": token_addresses}
    return doc


# Every refusal of a name's pattern shows the text it refused.
TOKEN_PATTERN = "[0]: does not match pattern /^[^/]+$/ (found \"WE/TH\")"
NAME_PATTERN = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"WE/TH\")"
COMMON_REFUSED = "common: data did not match any variant of untagged enum CommonConfig ({}\n)"


@pytest.mark.parametrize("document, message", [
    (_backtest({"WE/TH": "0x" + "1" * 40}), TOKEN_PATTERN),
    (changed(["common", "gas_fee_ccy"], "WE/TH"), COMMON_REFUSED.format("gas_fee_ccy: " + TOKEN_PATTERN)),
    (changed(["common", "mandatory_tokens"], ["USDC", "WE/TH"]),
     COMMON_REFUSED.format("mandatory_tokens: " + TOKEN_PATTERN)),
    (changed(["actors", 0, "benchmarks"], [{"strategy_name": "long_token", "params": {"token": "WE/TH"}}]),
     "actor alice: " + NAME_PATTERN),
    (changed(ONCE + ["actions", 0, "protocol_id"], "WE/TH"), "actor alice: event once: data did not match any variant "
     "of untagged enum EventConfig (action buy: " + NAME_PATTERN + "\n)"),
], ids=["token_addresses", "gas_fee_ccy", "mandatory_tokens", "benchmark_token", "protocol_id"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_name_refused_by_its_pattern_is_shown(document, message, road):
    with raises_kelvara(road.capitalize() + "Error") as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document))
    assert str(caught.value) == f"Error {road}: {message}"


# Every place that takes a protocol id (an identifier or an address): a malformed address is refused
# by the address's own text, which names it once.
BAD_ADDRESS = "The address 0x123 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"


@pytest.mark.parametrize("document, error", [
    (changed(ONCE + ["actions", 0, "protocol_id"], "0x123"), "{Road}Error"),
    (changed(POOL_B + ["pool_name"], "0x123"), "SimulatorBuildError"),
    (changed(["simulation_environment", "protocols_to_simulate", "uniswap_v3", "random_generation_params"],
             {"pools": [{"pool_name": "0x123", "swaps": POISSON}]}), "SimulatorBuildError"),
], ids=["action_protocol_id", "pool_name", "generation_pool_name"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_malformed_protocol_address_is_named_once(document, error, road):
    with raises_kelvara(error.format(Road=road.capitalize())) as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document)).build()
    text = str(caught.value)
    assert text.count(BAD_ADDRESS) == 1 and "(found" not in text, text


# Every key of `common` given a value it cannot read: the section's one error names the key before
# the reader's reason, on both roads.
COMMON_BAD = {
    "block_number_start": "soon", "block_number_end": "late", "numeraire": "WE/TH", "block_step_metrics": "often",
    "collect_all_observables": "yes", "use_arbitrageur": "yes", "arbitrage_block_frequency": -1,
    "mandatory_tokens": ["USDC", "WE/TH"], "plot_output": "yes", "save_metrics": "yes", "gas_fee_ccy": "WE/TH",
    "gas_fee": "a lot",
}
COMMON_BAD_TIMESTAMPS = {"timestamp_start": "soon", "timestamp_end": "late"}


@pytest.mark.parametrize("key, value", [*COMMON_BAD.items(), *COMMON_BAD_TIMESTAMPS.items()],
                         ids=[*COMMON_BAD, *COMMON_BAD_TIMESTAMPS])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_refused_common_key_is_named(key, value, road):
    doc = copy.deepcopy(BASE)
    if key in COMMON_BAD_TIMESTAMPS:
        del doc["common"]["block_number_start"], doc["common"]["block_number_end"]
        doc["common"].update({"timestamp_start": 1700000000, "timestamp_end": 1700003600})
    doc["common"][key] = value
    with raises_kelvara(road.capitalize() + "Error") as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(doc))
    assert str(caught.value).startswith(
        f"Error {road}: common: data did not match any variant of untagged enum CommonConfig ({key}: ")


# The same when building: the payload of an action, and the pool entries the factory reads.
PAYLOAD_REFUSED = ("Error when building simulator: actor alice, event once, action buy: Generic request payload could "
                   "not be parsed: [0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"{}\")")


@pytest.mark.parametrize("document, message", [
    (changed(ONCE + ["actions", 0, "name"], "9mint"), PAYLOAD_REFUSED.format("9mint")),
    (changed(ONCE + ["actions", 0, "args"], {"9amount": "100"}), PAYLOAD_REFUSED.format("9amount")),
    (changed(POOL_B + ["symbol_token0"], "WE/TH"), UNREAD + " (custom_state pool b, symbol_token0: " + TOKEN_PATTERN + ")"),
    (changed(POOL_B + ["pool_name"], "9pool"), UNREAD + " (custom_state pool 1, pool_name: [0]: does not match "
     "pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9pool\"))"),
], ids=["payload_name", "argument_key", "symbol_token0", "pool_name"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_name_refused_by_its_pattern_when_building_is_shown(document, message, road):
    with raises_kelvara("SimulatorBuildError") as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document)).build()
    assert str(caught.value) == message


# A build error of the configuration road ends as every user error text does, without a line break,
# also when it ends in a refused name's pattern report; the reports of the document's faults (the
# whole-document validation, a protocol factory's schema and its typed rules) keep each line's line
# break, the last one too.
@pytest.mark.parametrize("document, ending", [
    (changed(ONCE + ["actions", 0, "name"], "9x"), '(found "9x")'),
    (changed(ONCE + ["actions", 0, "args"], {"9x": 1}), '(found "9x")'),
    (changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gbm": {**GBM, "s0": -1}}]), "gbm.s0: lower than 0\n"),
    (changed(POOL_B + ["decimals1"], "six"), "missing: [],\n        },\n    ],\n}\n"),
    (changed(POOL_B + ["fee_tier"], -0.1), "data.fee_tier: lower than 0\n"),
], ids=["payload_name", "argument_key", "document_validation", "factory_schema", "factory_typed_rules"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_build_error_ends_without_a_line_break_unless_it_is_a_report(document, ending, road):
    with pytest.raises(Exception) as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document)).build()
    text = str(caught.value)
    assert text.endswith(ending) and not text.endswith("\n" + ending), text


# Every entry an error is placed by its own name: a name that does not read (empty included) is the
# refused text, shown once by the refusal, and its entry goes by its index; a refused key goes by the
# mapping that holds it. A name that reads places its entry whatever else is refused.
IDENTIFIER_9X = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9x\")"
HISTORICAL_STATE = ["simulation_environment", "protocols_to_simulate", "uniswap_v3", "initial_state",
                    "historical_state"]
GENERATION = ["simulation_environment", "protocols_to_simulate", "uniswap_v3", "random_generation_params"]


@pytest.mark.parametrize("document, message", [
    (changed(["actors", 0, "name"], "9x"), "Error {road}: actor 0: " + IDENTIFIER_9X),
    # a refused name places nothing, also when another field is refused before it
    (changed(["actors", 0], {"wallet": {"WE/TH": 1}, "name": "9x"}), "Error {road}: actor 0: wallet: " + TOKEN_PATTERN),
    (changed(ONCE + ["actions", 0, "action_name"], "9x"), "Error {road}: actor alice: event once: data did not match "
     "any variant of untagged enum EventConfig (action 0: " + IDENTIFIER_9X + "\n)"),
    (changed(["spot", "spot_list", 0, "name"], "A/B/C"), "Error {road}: spot entry 0: data did not match any variant "
     "of untagged enum Spot (name: [0]: does not match pattern /^[^/]+$/ (found \"A/B/C\")\n)"),
    (changed(["spot", "spot_list", 0, "name"], "WETH/WETH"), "Error {road}: spot entry 0: data did not match any "
     "variant of untagged enum Spot (name: Tokens in token pair WETH/WETH cannot be the same)"),
    (changed(POOL_B + ["pool_name"], "9x"), UNREAD + " (custom_state pool 1, pool_name: " + IDENTIFIER_9X + ")"),
    (changed(POOL_B + ["pool_name"], ""), UNREAD + " (custom_state pool 1, pool_name: [0]: does not match pattern "
     "/^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"\"))"),
    (changed(HISTORICAL_STATE, {"pools": [{"pool_name": "9x", "address": "0x" + "3" * 40}]}),
     UNREAD + " (historical_state pool 0, pool_name: " + IDENTIFIER_9X + ")"),
    (changed(GENERATION, {"pools": [{"pool_name": "9x", "swaps": POISSON}]}),
     UNREAD + " (random_generation_params pool 0, pool_name: " + IDENTIFIER_9X + ")"),
    (generation({"9x": POISSON}), UNREAD + " (random_generation_params pool a: " + IDENTIFIER_9X + ")"),
    (generation({"swaps": {**POISSON, "values": {"9x": {"normal": {"mean": 0, "std": 1}}}}}),
     UNREAD + " (random_generation_params pool a, swaps.values: " + IDENTIFIER_9X + ")"),
], ids=["actor", "actor_other_field_first", "action", "spot_pattern", "spot_same_sides", "custom_state_pool",
        "custom_state_pool_empty", "historical_state_pool", "generation_pool", "generation_name", "values_key"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_an_entry_whose_name_is_refused_goes_by_its_index(document, message, road):
    message = message.format(road=road)
    error = road.capitalize() + "Error" if message.startswith("Error " + road) else "SimulatorBuildError"
    with raises_kelvara(error) as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(document)).build()
    assert str(caught.value) == message


# A document using every section and every text field; each text and each key of it is replaced in
# turn by a text no name pattern takes, and every refusal by a pattern shows that text.
REFUSED = "9/x/y"
_POOL_STATE = {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
               "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}
_ACTION = {"action_name": "buy", "protocol_id": "a", "name": "swap", "args": {"amount1_in": "100"},
           "condition": "a.dex_spot > 0", "custom_variables": [{"name": "w", "value": "x"}]}
EVERY_FIELD = {
    "version": "1.0.0",
    "common": {"block_number_start": 1000, "block_number_end": 1010, "numeraire": "USDC", "block_step_metrics": 1,
               "mandatory_tokens": ["WETH"], "gas_fee_ccy": "WETH", "gas_fee": 0},
    "spot": {"spot_list": [
        {"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}},
        {"name": "WBTC/USDC", "gbm": GBM}, {"name": "DAI/USDC", "wgn": {"mean": 1, "vol": 0.01}}]},
    "simulation_environment": {"seed": 1, "tokens_info": {"WETH": {"decimals": 18}}, "protocols_to_simulate": {
        "uniswap_v3": {
            "initial_state": {"custom_state": {"pools": [{"pool_name": "a", **_POOL_STATE}]},
                              "historical_state": {"pools": []}},
            "random_generation_params": {"pools": [{"pool_name": "a", "swaps": POISSON}]}}}},
    "actors": [{"name": "alice", "wallet": {"WETH": 100, "USDC": 100000},
                "benchmarks": [{"strategy_name": "long_token", "params": {"token": "WETH"}}],
                "strategy": {"custom_variables": [{"name": "v", "value": 1}],
                             "timed_events": [{"block_number": 1005, "name": "once", "actions": [_ACTION]}],
                             "continuous_events": [{"block_number": 1005, "name": "every", "frequency": 5,
                                                    "actions": [{**_ACTION, "action_name": "sell"}]}]}}],
}
# A historical pool needs market data to be built, which stops the build before the actors: its
# entry is walked in a document of its own.
HISTORICAL = copy.deepcopy(EVERY_FIELD)
HISTORICAL["simulation_environment"]["protocols_to_simulate"]["uniswap_v3"]["initial_state"]["historical_state"] = {
    "pools": [{"pool_name": "h", "address": "0x" + "3" * 40}]}
BACKTEST = {"version": "1.0.0", "common": EVERY_FIELD["common"], "backtest_environment": {
    "token_addresses": {"WETH": "0x" + "1" * 40},
    "protocols_to_replay": {"uniswap_v3": {"pools": [{"pool_name": "p", "address": "0x" + "2" * 40}]}}}}
SECTION_SCHEMA = json.loads((ROOT / "tests" / "data" / "schema" / "section_config.json").read_text())
NAME_TYPES = {"#/definitions/" + name for name in ("Identifier", "IdentifierOrAddr", "TokenSymbol")}


def _text_places(node, path=()):
    """The path of every text and of every key in `node`; a key's path ends with ("key", its text)."""
    if isinstance(node, dict):
        for key, value in node.items():
            yield path + (("key", key),)
            yield from _text_places(value, path + (key,))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from _text_places(value, path + (i,))
    elif isinstance(node, str):
        yield path


def _refused_at(document, place):
    document = copy.deepcopy(document)
    target = document
    for step in place[:-1]:
        target = target[step]
    if isinstance(place[-1], tuple):
        items = list(target.items())
        target.clear()
        target.update((REFUSED if key == place[-1][1] else key, value) for key, value in items)
    else:
        target[place[-1]] = REFUSED
    return document


def _schema_name_fields(node=SECTION_SCHEMA, path=(), seen=()):
    """The paths (keys without list positions) from the protocol section to every field whose
    schema is a name type, found by walking the factory's schema."""
    if not isinstance(node, dict):
        return
    if node.get("$ref") in NAME_TYPES or any(part.get("$ref") in NAME_TYPES for part in node.get("allOf", [])):
        yield path
        return
    ref = node.get("$ref")
    if ref and ref not in seen:
        yield from _schema_name_fields(SECTION_SCHEMA["definitions"][ref.rsplit("/", 1)[1]], path, seen + (ref,))
    for key in ("anyOf", "oneOf", "allOf"):
        for part in node.get(key, []):
            yield from _schema_name_fields(part, path, seen)
    for key, value in node.get("properties", {}).items():
        yield from _schema_name_fields(value, path + (key,), seen)
    if isinstance(node.get("items"), dict):
        yield from _schema_name_fields(node["items"], path, seen)


def test_every_refusal_by_a_name_pattern_shows_the_text(monkeypatch):
    monkeypatch.delenv("TARVIX_CONFIG", raising=False)
    refused = set()
    for document in (EVERY_FIELD, HISTORICAL, BACKTEST):
        for place in _text_places(document):
            if place[0] == "version":
                continue
            for road in ("json", "yaml"):
                try:
                    getattr(kelvara.SimulatorConfig, "from_" + road)(json.dumps(_refused_at(document, place))).build()
                except Exception as e:  # noqa: BLE001 (each road's own error class)
                    message = str(e)
                else:
                    continue
                refusals = re.findall(r"does not match pattern /\^[^ ]*\$/( \(found \"([^\"]*)\"\))?", message)
                assert all(found == REFUSED for _, found in refusals), (road, place, message)
                if refusals:
                    refused.add(tuple(step for step in place if not isinstance(step, int)))
    # the pool entries' name fields the factory's schema declares are among them
    section = ("simulation_environment", "protocols_to_simulate", "uniswap_v3")
    in_section = {place[len(section):] for place in refused if place[:len(section)] == section}
    declared = set(_schema_name_fields())
    # the backtest form's pools are read once market data answers; their entries are the
    # historical state's, refused through the same reader
    declared.discard(("pools", "pool_name"))
    assert declared and declared <= in_section, declared - in_section
    # and the document's own, the actions' payloads with them
    action = ("actors", "strategy", "timed_events", "actions")
    assert {("common", "numeraire"), ("common", "mandatory_tokens"), ("common", "gas_fee_ccy"),
            ("actors", "name"), ("actors", "wallet", ("key", "WETH")), ("actors", "benchmarks", "params", "token"),
            action + ("action_name",), action + ("protocol_id",), action + ("name",), action + ("args", ("key", "amount1_in")),
            ("simulation_environment", "protocols_to_simulate", ("key", "uniswap_v3")),
            ("backtest_environment", "token_addresses", ("key", "WETH")),
            ("backtest_environment", "protocols_to_replay", ("key", "uniswap_v3"))} <= refused


def _replaced(old, new):
    """BASE as JSON text with `old` replaced by `new`."""
    text = json.dumps(BASE)
    assert old in text
    return text.replace(old, new, 1)


def _twice(old, new):
    """BASE as JSON text with `old` replaced by `new`, which gives a key a second time."""
    return _replaced(old, new)


# The second key's place: JSON counts the bytes through the key, YAML the column where it starts.
@pytest.mark.parametrize("text, message, json_at, yaml_at", [
    (_twice('"pool_name": "b",', '"pool_name": "b", "fee_tier": 0.01,'), "duplicate key `fee_tier` in simulation_"
     "environment.protocols_to_simulate.uniswap_v3.initial_state.custom_state.pools[1]", 651, 642),
    (_twice('"args": {"amount1_in": "100"}}]}]', '"args": {"amount1_in": "100", "amount1_in": "5"}}]}]'),
     "duplicate key `amount1_in` in actors[0].strategy.timed_events[1].actions[0].args", 1381, 1370),
    (_twice('"wallet": {"WETH": 100,', '"wallet": {"WETH": 100, "WETH": 1,'), "duplicate key `WETH` in actors[0].wallet",
     979, 974),
], ids=["pool", "args", "wallet"])
def test_a_key_given_twice_is_refused_naming_it_and_its_place(text, message, json_at, yaml_at):
    with raises_kelvara("JsonError", "^" + re.escape(f"Error json: {message} at line 1 column {json_at}") + "$"):
        kelvara.SimulatorConfig.from_json(text)
    with raises_kelvara("YamlError", "^" + re.escape(f"Error yaml: {message} at line 1 column {yaml_at}") + "$"):
        kelvara.SimulatorConfig.from_yaml(text)


# A local tag makes its node the content of a variant: a key given twice below it is refused as the
# same data written without the tag, or as JSON, is, and the place names the variant. Every kind of
# tagged node: the top-level map or sequence, a map, a flow map, a sequence, a sequence's item, a tag
# inside another.
@pytest.mark.parametrize("yaml_text, json_text, message", [
    ("!t\nversion: 1.0.0\ncommon:\n  a: 1\n  a: 2\n", {"t": {"version": "1.0.0", "common": {"a": 1, "a!": 2}}},
     "duplicate key `a` in t.common at line 5 column 3"),
    ("!t\nversion: 1.0.0\nversion: 1.0.0\n", {"t": {"version": "1.0.0", "version!": "1.0.0"}},
     "duplicate key `version` in t at line 3 column 1"),
    ("!t {version: 1.0.0, common: {a: 1, a: 2}}", {"t": {"version": "1.0.0", "common": {"a": 1, "a!": 2}}},
     "duplicate key `a` in t.common at line 1 column 36"),
    ("!t\n- 1.0.0\n- {a: 1, a: 2}\n", {"t": ["1.0.0", {"a": 1, "a!": 2}]}, "duplicate key `a` in t[1] at line 3 column 10"),
    ("version: 1.0.0\ncommon: !x\n  seed: 1\n  seed: 2\n", {"version": "1.0.0", "common": {"x": {"seed": 1, "seed!": 2}}},
     "duplicate key `seed` in common.x at line 4 column 3"),
    ("version: 1.0.0\ncommon: !x {a: 1, a: 2}\n", {"version": "1.0.0", "common": {"x": {"a": 1, "a!": 2}}},
     "duplicate key `a` in common.x at line 2 column 19"),
    ("version: 1.0.0\nactors: !s\n  - name: a\n    name: b\n",
     {"version": "1.0.0", "actors": {"s": [{"name": "a", "name!": "b"}]}}, "duplicate key `name` in actors.s[0] at line 4 column 5"),
    ("version: 1.0.0\nactors:\n  - !a\n    name: a\n    name: b\n",
     {"version": "1.0.0", "actors": [{"a": {"name": "a", "name!": "b"}}]}, "duplicate key `name` in actors[0].a at line 5 column 5"),
    ("version: 1.0.0\ncommon: !x\n  b: !y\n    a: 1\n    a: 2\n",
     {"version": "1.0.0", "common": {"x": {"b": {"y": {"a": 1, "a!": 2}}}}}, "duplicate key `a` in common.x.b.y at line 5 column 5"),
], ids=["top_map", "top_map_own_key", "top_flow_map", "top_sequence", "map", "flow_map", "sequence", "item", "nested"])
def test_a_key_given_twice_below_a_local_tag_is_refused(yaml_text, json_text, message):
    with raises_kelvara("YamlError", "^" + re.escape("Error yaml: " + message) + "$"):
        kelvara.SimulatorConfig.from_yaml(yaml_text)
    # The same data as JSON ("a!" stands for the key given again): the same refusal, in the same place.
    with raises_kelvara("JsonError", "^" + re.escape("Error json: " + message.partition(" at ")[0]) + " at line 1 "):
        kelvara.SimulatorConfig.from_json(json.dumps(json_text).replace('!"', '"'))


# A text of two documents is refused for it only once its first document reads; a faulty first
# document shows its own error.
@pytest.mark.parametrize("text, message", [
    ('version: "2.0.0"\n---\n', "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 10"),
    (json.dumps(changed(["actors"], 5)) + "\n---\n" + json.dumps(BASE), "invalid type: integer `5`, expected a sequence"),
    (json.dumps(BASE) + "\n---\n" + json.dumps(BASE),
     "deserializing from YAML containing more than one document is not supported"),
    (json.dumps(BASE) + "\n---\n", "deserializing from YAML containing more than one document is not supported"),
], ids=["version", "actors", "two_good", "empty_second"])
def test_a_second_yaml_document_is_refused_after_the_first_reads(text, message):
    with raises_kelvara("YamlError", "^" + re.escape(f"Error yaml: {message}") + "$"):
        kelvara.SimulatorConfig.from_yaml(text)


# Every reader of a document with a version tag, by road: (reader, its error class, its prefix).
TAGGED_READERS = {
    "json": (kelvara.SimulatorConfig.from_json, "JsonError", "Error json: "),
    "yaml": (kelvara.SimulatorConfig.from_yaml, "YamlError", "Error yaml: "),
}
_REFUSED = "unknown variant `2.0.0`, expected `1.0.0` at line {} column {}"

# The tag is checked when the reader reaches it: its refusal comes before a fault of the text that
# stands after it (a syntax fault, the text's end, a flow or indentation fault, a NUL byte), and a
# fault before it comes first; an accepted tag lets the reading go on to the fault.
@pytest.mark.parametrize("road, text, message", [
    ("json", '{"version": "2.0.0", "common": }', _REFUSED.format(1, 19)),
    ("json", '{"version": "2.0.0",', _REFUSED.format(1, 19)),
    ("json", '{"version": "2.0.0"', _REFUSED.format(1, 19)),
    ("json", '{"version": "2.0.0"} x', _REFUSED.format(1, 19)),
    ("json", '{\n  "common": {},\n  "version": "2.0.0",\n  "actors": [}', _REFUSED.format(3, 20)),
    ("json", '["2.0.0", ', _REFUSED.format(1, 8)),
    ("json", '{"version": 1.0, "common": }', "invalid type: floating point `1.0`, expected variant identifier at line 1 "
     "column 15"),
    ("json", '{"version": "1.0.0", "version": "1.0.0", "common": }', "duplicate field `version` at line 1 column 30"),
    ("json", '{"common": , "version": "2.0.0"}', "expected value at line 1 column 12"),
    ("json", '{"version": 01, "common": }', "invalid number at line 1 column 14"),
    ("json", '{"version": "1.0.0", "common": }', "expected value at line 1 column 32"),
    ("yaml", 'version: "2.0.0"\ncommon: {a: [}\n', _REFUSED.format(1, 10)),
    ("yaml", '{version: "2.0.0", common: [}', _REFUSED.format(1, 11)),
    ("yaml", '{version: "2.0.0",', _REFUSED.format(1, 11)),
    ("yaml", '# note\n{\n  "common": {},\n  "version": "2.0.0",\n  "actors": [}', _REFUSED.format(4, 14)),
    ("yaml", 'version: "2.0.0"\ncommon:\n  a: 1\n b: 2\n', _REFUSED.format(1, 10)),
    ("yaml", 'version: "2.0.0"\n  common: 1\n', _REFUSED.format(1, 10)),
    ("yaml", '- "2.0.0"\n- [\n', _REFUSED.format(1, 3)),
    ("yaml", 'version: "2.0.0"\nnumeraire: US\0tDC\n', _REFUSED.format(1, 10)),
    ("yaml", 'common: {a: [}\nversion: "2.0.0"\n', "did not find expected node content at line 1 column 14"),
    ("yaml", '{common: [}, version: "2.0.0"}', "did not find expected node content at line 1 column 11"),
    ("yaml", '{version: "2.0.0"}: [}', "did not find expected node content at line 1 column 22"),
    ("yaml", 'version: "1.0.0"\ncommon: {a: [}\n', "did not find expected node content at line 2 column 14"),
    ("yaml", '{version: "1.0.0", common: [}', "did not find expected node content at line 1 column 29"),
], ids=["json-error-after", "json-ends-after", "json-ends-at", "json-trailing", "json-pretty", "json-sequence",
        "json-not-text", "json-second-tag", "json-error-before", "json-tag-malformed", "json-valid-then-error",
        "yaml-flow-error-after", "yaml-flow-root-error-after", "yaml-flow-root-ends-after", "yaml-pretty-json",
        "yaml-indentation-after", "yaml-indented-key-after", "yaml-sequence", "yaml-nul-after",
        "yaml-error-before", "yaml-flow-root-error-before", "yaml-flow-root-is-a-key", "yaml-valid-then-error",
        "yaml-flow-root-valid-then-error"])
def test_the_version_tag_is_checked_where_it_stands(road, text, message):
    read, error, prefix = TAGGED_READERS[road]
    with raises_kelvara(error, "^" + re.escape(prefix + message) + "$"):
        read(text)


# A YAML text is read once, as the parser hands on its events: every fault is named where it stands,
# the first in reading order, on both YAML entry points (the document and a protocol's description,
# whose readers differ after the text is read). Each shape is read behind every way a text may open
# (a document marker, a directive, a byte order mark, a tag and an anchor on the root), each spelling
# in a child of its own, so that a reading that kills the interpreter fails its row. Rows: the text,
# the document's refusal, the description's where it differs.
_FIRST_FAULT = [
    # a flow collection standing first, cut or faulty after a member
    ("[1.0.0", "did not find expected ',' or ']' at line 1 column 7", None),
    ("[1.0.0{c}]", "did not find expected ',' or ']' at line 1 column 7", None),
    ("[1.0.0, a\nb{c}d]", "did not find expected ',' or ']' at line 2 column 2", None),
    ("{version: 1.0.0, a\nb{c}d}", "did not find expected ',' or '}' at line 2 column 2", None),
    ("{version: 1.0.0{c}}", "did not find expected ',' or '}' at line 1 column 16", None),
    ("{,,", "did not find expected node content at line 1 column 2", None),
    # a mapping standing first and left open: its keys are the top level's, the end of the text its fault
    ("{version: 1.0.0, common: 1, common: 2", "did not find expected ',' or '}' at line 1 column 38", None),
    ("{version: 1.0.0, version: 1.0.0", "duplicate field `version` at line 1 column 18",
     "did not find expected ',' or '}' at line 1 column 32"),
    ("{x: {a: 1, a: 2}, y", "duplicate key `a` in x at line 1 column 12",
     "did not find expected ',' or '}' at line 1 column 20"),
    # a mapping that is a key of the top-level mapping: no place of its own, refused at once
    ("{{a: 1, a: 2}: 1", "duplicate key `a` at line 1 column 9", "did not find expected ',' or '}' at line 1 column 17"),
    ("version: 1.0.0\n? {a: 1, a: 2}\n: 1", "duplicate key `a` at line 2 column 10",
     "invalid type: map, expected field identifier at line 2 column 3"),
    ("{a: 1, a: 2, b: *nope}: 1", "duplicate key `a` at line 1 column 8", "found undefined alias *nope at line 1 column 17"),
    ("{a: 1, a: 2}, b: 1", "did not find expected <document start> at line 1 column 13", None),
    # a fault the scanner meets while it holds back a node that may be a key: what stands before it first
    ("{version: 2.0.0, common: [}", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 11",
     "did not find expected node content at line 1 column 27"),
    ("{version: 2.0.0, x: @}", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 11",
     "found character that cannot start any token at line 1 column 21"),
    ('{version: 2.0.0, x: "\\q"}', "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 11",
     "found unknown escape character at line 1 column 22"),
    # nesting: the limit is 128 levels
    ("[" * 65, "did not find expected node content at line 1 column 66", None),
    ("[" * 128, "did not find expected node content at line 1 column 129", None),
    ("[" * 129, "recursion limit exceeded at line 1 column 129", None),
    # a tagged or anchored block scalar as a sequence item, its content indented one or two columns
    ("version: 1.0.0\nx:\n- !!str |\n text\n", "missing field `common`", "missing field `name` at line 1 column 1"),
    ("version: 1.0.0\nx:\n- &a |\n  text\n", "missing field `common`", "missing field `name` at line 1 column 1"),
]
# The documents of the examples and the guides read into the trees that an independent reader
# (PyYAML's pure-Python loader) makes of them; cut anywhere, they are refused or read as it reads them.
def _example_documents():
    root = pathlib.Path(__file__).resolve().parents[2]
    documents = {"first_document.yaml": (root / "examples" / "first_document.yaml").read_text(encoding="utf-8"),
                 "lending_protocol.py": runpy.run_path(str(root / "examples" / "lending_protocol.py"))["DESCRIPTION"]}
    for guide in ["README.md", "docs/python-guide.md"]:
        for i, block in enumerate(re.findall(r"```yaml\n(.*?)```", (root / guide).read_text(encoding="utf-8"), re.S)):
            documents[f"{guide} block {i}"] = block
    return documents


def _core_schema_loader():
    """PyYAML's safe loader with the YAML 1.2 core schema's scalars in place of YAML 1.1's."""
    class CoreLoader(yaml.SafeLoader):
        pass
    CoreLoader.yaml_implicit_resolvers = {}
    for tag, pattern, first in [
        ("null", r"~|null|Null|NULL|", ["~", "n", "N", ""]),
        ("bool", r"true|True|TRUE|false|False|FALSE", list("tTfF")),
        ("int", r"[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+", list("-+0123456789")),
        ("float", r"[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)",
         list("-+.0123456789")),
    ]:
        CoreLoader.add_implicit_resolver("tag:yaml.org,2002:" + tag, re.compile(f"^(?:{pattern})$"), first)
    return CoreLoader


def test_the_examples_documents_read_as_an_independent_reader_reads_them():
    documents = _example_documents()
    assert len(documents) >= 4
    loader = _core_schema_loader()
    differ = []
    for name, text in documents.items():
        for cut in range(len(text) + 1):
            part = text[:cut]
            try:
                tree = json.loads(_testing.yaml_tree(part))
            except ValueError as e:
                tree = ValueError(str(e))
            try:
                reference = yaml.load(part, Loader=loader)
            except yaml.YAMLError as e:
                reference = ValueError(str(e))
            if isinstance(tree, ValueError) != isinstance(reference, ValueError) or \
                    (not isinstance(tree, ValueError) and tree != reference):
                differ.append((name, cut, tree, reference))
    assert not differ, f"{len(differ)} readings differ: {differ[:5]}"


# Each way a text may open: its spelling, the lines it adds before the text, and whether the root
# node starts behind it (a tag or an anchor is part of the root, which starts at line 1 column 1).
_OPENINGS = [("", 0, True), ("---\n", 1, True), ("%YAML 1.2\n---\n", 2, True), ("\ufeff", 0, True),
             ("!!{kind}\n", 1, False), ("&r\n", 1, False)]


def _opened(text, message, opening):
    spelling, lines, root_moves = opening
    kind = "seq" if text.startswith("[") else "map"
    place = re.search(r" at line (\d+) column (\d+)$", message)
    if place is None:
        return spelling.format(kind=kind) + text, message
    line, column = int(place[1]), int(place[2])
    if (line, column) != (1, 1) or root_moves:
        line += lines
    return spelling.format(kind=kind) + text, f"{message[:place.start()]} at line {line} column {column}"


def test_a_yaml_text_is_refused_for_its_first_fault_where_it_stands():
    code = ("import json, sys, kelvara\n"
            "from kelvara import _testing\n"
            "def outcome(call):\n"
            "    try:\n        call()\n        return 'accepted'\n"
            "    except Exception as e:\n        return type(e).__name__ + ' ' + str(e)\n"
            "text = sys.argv[1]\n"
            "print(json.dumps([outcome(lambda: kelvara.SimulatorConfig.from_yaml(text)),\n"
            "                  outcome(lambda: _testing.registered(lambda r: r.add_yaml_protocol(text, 'x', []),\n"
            "                                                      actors=[], metrics=[]))]), flush=True)\n")
    rows = []
    for text, document, description in _FIRST_FAULT:
        for opening in _OPENINGS:
            opened, want_document = _opened(text, document, opening)
            want_description = _opened(text, description or document, opening)[1]
            rows.append((opened, ["YamlError Error yaml: " + want_document, "YamlError Error yaml: " + want_description]))
    failed = []
    for start in range(0, len(rows), 16):
        batch = rows[start:start + 16]
        children = [subprocess.Popen([sys.executable, "-c", code, text], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for text, _ in batch]
        for (text, want), child in zip(batch, children):
            out, err = child.communicate(timeout=120)
            if child.returncode != 0 or json.loads(out or "null") != want:
                failed.append((text, child.returncode, out, want, err[-300:]))
    assert not failed, f"{len(failed)} of {len(rows)} readings:\n" + "\n".join(map(repr, failed))


# On the YAML road the tag is compared by its text, whatever the scalar resolves to: a null's text too
# ("~", "null", "Null", "NULL", or empty), behind an anchor, in a flow mapping, on the next line or as
# the first item of the sequence form; a node left empty is the empty text even where the next key is a
# null word. JSON's null is no text.
_TAG_TEXT = "unknown variant `{}`, expected `1.0.0` at line {} column {}"


@pytest.mark.parametrize("road, text, message", [
    ("yaml", "version: ~\ncommon: {}\n", _TAG_TEXT.format("~", 1, 10)),
    ("yaml", "version: null\n", _TAG_TEXT.format("null", 1, 10)),
    ("yaml", "version: Null\n", _TAG_TEXT.format("Null", 1, 10)),
    ("yaml", "version: NULL  # none yet\n", _TAG_TEXT.format("NULL", 1, 10)),
    ("yaml", "version:\ncommon: {}\n", _TAG_TEXT.format("", 1, 9)),
    ("yaml", "version:\nnull: 1\n", _TAG_TEXT.format("", 1, 9)),
    ("yaml", "version:\n  Null\n", _TAG_TEXT.format("Null", 2, 3)),
    ("yaml", "version: &v ~\n", _TAG_TEXT.format("~", 1, 10)),
    ("yaml", "version: &v\ncommon: *v\n", _TAG_TEXT.format("", 1, 10)),
    ("yaml", "{version: , common: {}}", _TAG_TEXT.format("", 1, 11)),
    ("yaml", "{version: null}", _TAG_TEXT.format("null", 1, 11)),
    ("yaml", "- ~\n- {}\n", _TAG_TEXT.format("~", 1, 3)),
    ("yaml", "\ufeffversion: Null\n", _TAG_TEXT.format("Null", 1, 10)),
    ("yaml", "version: 'null'\n", _TAG_TEXT.format("null", 1, 10)),
    ("json", '{"version": null, "common": {}}', "invalid type: unit value, expected variant identifier at line 1 column 16"),
    ("json", "[null]", "invalid type: unit value, expected variant identifier at line 1 column 5"),
], ids=["tilde", "null", "Null", "NULL_comment", "empty", "empty_before_null_key", "next_line", "anchor",
        "empty_anchor", "flow_empty", "flow_null", "sequence_form", "byte_order_mark", "quoted", "json_null",
        "json_sequence_form"])
def test_a_null_version_tag_is_refused_by_its_text_on_the_yaml_road(road, text, message):
    read, error, prefix = TAGGED_READERS[road]
    with raises_kelvara(error, "^" + re.escape(prefix + message) + "$"):
        read(text)


# A core tag names how a scalar resolves, not another text: the tag is still compared by the text
# written, quoted or not, behind an anchor too. A local tag stays the variant it names.
_CORE_TAGGED = [
    ("version: !!float 1.0\n", _TAG_TEXT.format("1.0", 1, 10)),
    ("version: !!int 1\n", _TAG_TEXT.format("1", 1, 10)),
    ("version: !!int 0x1\n", _TAG_TEXT.format("0x1", 1, 10)),
    ("version: !!bool true\n", _TAG_TEXT.format("true", 1, 10)),
    ("version: !!null ~\n", _TAG_TEXT.format("~", 1, 10)),
    ("version: !!null null\n", _TAG_TEXT.format("null", 1, 10)),
    ("version: !!null\ncommon: {}\n", _TAG_TEXT.format("", 1, 10)),
    ("version: !!float '1.0'\n", _TAG_TEXT.format("1.0", 1, 10)),
    ('{version: !!bool "false"}', _TAG_TEXT.format("false", 1, 11)),
    ("- !!int 1\n- {}\n", _TAG_TEXT.format("1", 1, 3)),
    ("a: &v !!float 1.5\nversion: *v\n", _TAG_TEXT.format("1.5", 1, 4)),
    ("version: !<tag:yaml.org,2002:int> 1\n", _TAG_TEXT.format("1", 1, 10)),
    ("version: !!str 1.0\n", _TAG_TEXT.format("1.0", 1, 10)),
    ("version: !custom 1.0.0\n", "invalid type: map, expected variant identifier at line 1 column 10"),
]


@pytest.mark.parametrize("text, message", _CORE_TAGGED, ids=[t for t, _ in _CORE_TAGGED])
def test_a_core_tag_leaves_the_version_tag_compared_by_its_text(text, message):
    with raises_kelvara("YamlError", "^" + re.escape("Error yaml: " + message) + "$"):
        kelvara.SimulatorConfig.from_yaml(text)


@pytest.mark.parametrize("tag", ["!!float", "!!str", "!<tag:yaml.org,2002:float>"])
def test_a_core_tagged_version_tag_of_the_right_text_is_accepted(tag):
    # the reading goes on past the tag to the missing section
    with raises_kelvara("YamlError", "^Error yaml: missing field `common`$"):
        kelvara.SimulatorConfig.from_yaml(f"version: {tag} 1.0.0\nsimulation_environment: {{}}\n")


# A NUL byte in a text is refused where it stands, on both roads: no value is read with it dropped
# or changed. An error standing before it comes first.
@pytest.mark.parametrize("text, json_error, yaml_error", [
    (_replaced('"numeraire": "USDC"', '"numeraire": "US\x00tDC"'),
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 103",
     "control characters are not allowed at line 1 column 103"),
    (_replaced('"seed": 1,', '"seed": 1,\x00'), "key must be a string at line 1 column 288",
     "control characters are not allowed at line 1 column 288"),
    (json.dumps(BASE, indent=1).replace('"numeraire": "USDC"', '"numeraire": "USDC\x00"', 1),
     "control character (\\u0000-\\u001F) found while parsing a string at line 6 column 21",
     "control characters are not allowed at line 6 column 21"),
    ('version: "1.0.0"\nnumeraire: US\x00tDC\n', None, "control characters are not allowed at line 2 column 14"),
    ("# a comment\x00\n", None, "control characters are not allowed at line 1 column 12"),
    ('version: "1.0.0"\ncommon: [1, }\n\x00', None, "did not find expected node content at line 2 column 13"),
], ids=["string", "between_values", "lines", "plain_scalar", "comment", "error_before"])
def test_a_nul_byte_is_refused_where_it_stands(text, json_error, yaml_error):
    if json_error is not None:
        with raises_kelvara("JsonError") as caught:
            kelvara.SimulatorConfig.from_json(text)
        assert str(caught.value) == "Error json: " + json_error
    if yaml_error is not None:
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(text)
        assert str(caught.value) == "Error yaml: " + yaml_error


# A YAML text holds printable characters only: every other one (a C0 control other than tab, line feed
# and carriage return; DEL; a C1 control other than NEL; U+FFFE and U+FFFF) is refused where it stands,
# as the NUL byte is, wherever it stands: in a plain, quoted or block scalar, a key, a comment, a flow
# collection, first in the text. Columns count bytes, as the reader's other errors do.
_REFUSED_CHARACTERS = ["\x01", "\x08", "\x0b", "\x0c", "\x0e", "\x1b", "\x1f", "\x7f", "\x80", "\x84", "\x86", "\x9f",
                       "\ufffe", "\uffff"]
_CHARACTER_PLACES = [
    ('version: "1.0.0"\nnumeraire: U{c}SDC\n', 2, 13),
    ("version: '1.0.0'\nnumeraire: 'U{c}SDC'\n", 2, 14),
    ('version: "1.0.0"\nnumeraire: "U{c}SDC"\n', 2, 14),
    ('version: "1.0.0"\nnote: |\n  U{c}SDC\n', 3, 4),
    ('version: "1.0.0"\nnu{c}meraire: 1\n', 2, 3),
    ('version: "1.0.0"  # U{c}SDC\n', 1, 22),
    ('{{version: "1.0.0", n: [U{c}SDC]}}\n', 1, 25),
    ('{c}version: "1.0.0"\n', 1, 1),
    ('version: "1.0.0"\nnumeraire: "\u00e9{c}"\n', 2, 15),
]


@pytest.mark.parametrize("character", _REFUSED_CHARACTERS, ids=[f"U+{ord(c):04X}" for c in _REFUSED_CHARACTERS])
def test_a_character_no_yaml_text_holds_is_refused_where_it_stands(character):
    for text, line, column in _CHARACTER_PLACES:
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(text.format(c=character))
        assert str(caught.value) == f"Error yaml: control characters are not allowed at line {line} column {column}", \
            text


# The printable characters at the edges of those ranges are read unchanged, plain, quoted and as a key,
# and so are the escapes of a double-quoted scalar, those of the refused characters among them ("\x01"),
# NEL's ("\N") and the no-break space's ("\_"). The refusal names the text as read.
@pytest.mark.parametrize("written, read", [
    ("\t", "\t"), ("\xa0", "\xa0"), ("\ud7ff", "\ud7ff"), ("\ue000", "\ue000"),
    ("\ufeff", "\ufeff"), ("\ufffd", "\ufffd"), ("\U00010000", "\U00010000"),
    ("\\x01", "\x01"), ("\\x7f", "\x7f"), ("\\u0085", "\x85"), ("\\N", "\x85"), ("\\_", "\xa0"),
    ("\\N\u00e9\\_", "\x85\u00e9\xa0"),
], ids=["tab", "no_break_space", "U+D7FF", "U+E000", "byte_order_mark", "U+FFFD",
        "U+10000", "escaped_C0", "escaped_DEL", "escaped_NEL", "escape_N", "escape_underscore", "escapes_around"])
def test_a_printable_character_or_an_escape_is_read_unchanged(written, read):
    escape = written.startswith("\\")
    values = [f'"1.0.{written}x"'] if escape else [f"1.0.{written}x", f"'1.0.{written}x'", f'"1.0.{written}x"']
    for value in values:
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(f"version: {value}\n")
        assert str(caught.value) == f"Error yaml: unknown variant `1.0.{read}x`, expected `1.0.0` at line 1 column 10"
    key = f'"k{written}x"' if escape else f"k{written}x"
    with raises_kelvara("YamlError") as caught:
        kelvara.SimulatorConfig.from_yaml(json.dumps(BASE)[:-1] + f", {key}: 1}}")
    assert str(caught.value) == f"Error yaml: unknown field `k{read}x`"


# NEL, U+2028 and U+2029 break lines where the text holds them, as YAML 1.1 has it: a plain scalar
# ends there; in a quoted scalar NEL folds to a space and the other two stay. Their escapes above are
# characters.
@pytest.mark.parametrize("written, quoted", [("\x85", " "), ("\u2028", "\u2028"), ("\u2029", "\u2029")],
                         ids=["NEL", "line_separator", "paragraph_separator"])
def test_nel_and_the_unicode_line_breaks_break_lines(written, quoted):
    for value, read in [(f"1.0.{written}x", "1.0."), (f"'1.0.{written}x'", f"1.0.{quoted}x"),
                        (f'"1.0.{written}x"', f"1.0.{quoted}x")]:
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(f"version: {value}\n")
        assert str(caught.value) == f"Error yaml: unknown variant `{read}`, expected `1.0.0` at line 1 column 10"


# The version tag's own value is no exception: a character no YAML text holds, standing in it (plain,
# quoted, in the sequence form, in a block scalar, on a continuation line, under a local tag, in a list
# given for it, in a second tag), is refused where it stands, never read into the tag's refusal. The
# tag's refusal still stands before a character after its end: in a comment, a later item.
_TAG_CHARACTERS = ["\x00", "\x01", "\x1f", "\x7f", "\x80", "\x9f", "\ufffe", "\uffff"]
_IN_THE_TAG = [
    "version: 1.0.0{c}\n",
    'version: "1.0.0{c}"\n',
    "version: '1.0.0{c}'\n",
    "version: 1.0.0{c}x\ncommon: {{}}\n",
    "- 1.0.0{c}\n- {{}}\n",
    '- "1.0.0{c}"\n',
    "{{version: 1.0.0{c}, common: {{}}}}",
    "[1.0.0{c}]",
    "version: |\n  1.0.0{c}\n",
    "version: 1.0.0\n  more{c}\n",
    "version: !v 1.0.0{c}\n",
    "version: [1.0.0{c}]\n",
    "version: 1.0.0\nversion: 1.0.0{c}\n",
]
_AFTER_THE_TAG = [
    ("version: 2.0.0 # {c}\n", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 10"),
    ("{{version: 2.0.0}} # {c}\n", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 11"),
    ("[2.0.0, x{c}]", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 2"),
    ("- 2.0.0\n- x{c}\n", "unknown variant `2.0.0`, expected `1.0.0` at line 1 column 3"),
    ("version: .nan # {c}\n", "unknown variant `.nan`, expected `1.0.0` at line 1 column 10"),
]


def _place_of(text, character):
    """The line and byte column of `character` in `text`."""
    before = text[:text.index(character)]
    return before.count("\n") + 1, len(before.rpartition("\n")[2].encode()) + 1


@pytest.mark.parametrize("character", _TAG_CHARACTERS, ids=[f"U+{ord(c):04X}" for c in _TAG_CHARACTERS])
def test_a_character_no_yaml_text_holds_is_refused_in_the_version_tag(character):
    for form in _IN_THE_TAG:
        text = form.format(c=character)
        line, column = _place_of(text, character)
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(text)
        assert str(caught.value) == f"Error yaml: control characters are not allowed at line {line} column {column}", \
            text
    for form, message in _AFTER_THE_TAG:
        with raises_kelvara("YamlError") as caught:
            kelvara.SimulatorConfig.from_yaml(form.format(c=character))
        assert str(caught.value) == "Error yaml: " + message, form
    if character < " ":  # the JSON road refuses it where it stands too
        with raises_kelvara("JsonError", "^Error json: control character .* at line 1 column 19$"):
            kelvara.SimulatorConfig.from_json('{"version": "1.0.0' + character + '"}')


# A record's reader refuses its own field given twice, in its own words and without a place; a key it
# does not declare fails as it does given once.
@pytest.mark.parametrize("old, new, message", [
    ('"seed": 1,', '"seed": 1, "seed": 2,', "duplicate field `seed`"),
    ('"seed": 1,', '"seed": 1, "protocols_to_simulate": {},', "duplicate field `protocols_to_simulate`"),
    ('"seed": 1,', '"seed": 1, "tokens_info": {"WETH": {"decimals": 18, "decimals": 6}},', "duplicate field `decimals`"),
    ('"spot": {"spot_list": [', '"spot": {"spot_list": [], "spot_list": [', "duplicate field `spot_list`"),
    ('"spot": {"spot_list": [', '"spot": {"correlation": null, "correlation": [[1]], "spot_list": [',
     "duplicate field `correlation`"),
    ('"name": "alice",', '"name": "alice", "name": "bob",', "actor alice: duplicate field `name`"),
    ('"wallet": {"WETH": 100,', '"wallet": {}, "wallet": {"WETH": 100,', "actor alice: duplicate field `wallet`"),
    ('"name": "alice",', '"name": "alice", "foo": 1, "foo": 2,', "actor alice: unknown field `foo`, expected one of "
     "`name`, `wallet`, `strategy`, `benchmarks`"),
    ('"timed_events": [', '"timed_events": [], "timed_events": [', "actor alice: duplicate field `timed_events`"),
    ('"name": "alice",', '"name": "alice", "benchmarks": [{"strategy_name": "long_token", "params": {"token": "A", '
     '"token": "B"}}],', "actor alice: duplicate field `token`"),
    ('"name": "alice",', '"name": "alice", "strategy": {}, ', "actor alice: duplicate field `strategy`"),
    ('"name": "once",', '"name": "once", "name": "again",', "actor alice: event once: data did not match any variant "
     "of untagged enum EventConfig (duplicate field `name`)"),
    ('"action_name": "buy",', '"action_name": "buy", "action_name": "sell",', "actor alice: event once: data did not "
     "match any variant of untagged enum EventConfig (action buy: duplicate field `action_name`)"),
], ids=["seed", "protocols", "decimals", "spot_list", "correlation", "actor_name", "wallet", "unknown_key",
        "timed_events", "benchmark_token", "strategy", "event_name", "action_name"])
def test_a_record_field_given_twice_is_refused_in_its_readers_words(old, new, message):
    text = _twice(old, new)
    for road in ("json", "yaml"):
        with raises_kelvara(road.capitalize() + "Error") as caught:
            getattr(kelvara.SimulatorConfig, "from_" + road)(text)
        assert str(caught.value) == f"Error {road}: {message}"


COMMON_TWICE = "common: data did not match any variant of untagged enum CommonConfig (duplicate field `{}` at line {})"
SPOT_ENTRY = '{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["2000", "2000"]}}'
NO_SPOT = "spot entry WETH/USDC: data did not match any variant of untagged enum Spot"


def _pretty_twice(old, new):
    """BASE as indented JSON text (a key a line) with the line `old` followed by the line `new`."""
    text = json.dumps(BASE, indent=2)
    assert text.count(old + "\n") == 1
    indent = text[:text.index(old)].rsplit("\n", 1)[1]
    return text.replace(old + "\n", old + "\n" + indent + new + "\n", 1)


BLOCK_YAML = """version: "1.0.0"
common:
  block_number_start: 1000
  block_number_end: 1030
  numeraire: USDC
  numeraire: DAI
simulation_environment: {}
"""


# The common section has one error; a key given twice in it stands beside it, named with its line.
# Its other faults keep their rows (the document tables above).
@pytest.mark.parametrize("text, roads, message", [
    (_twice('"numeraire": "USDC",', '"numeraire": "USDC", "numeraire": "DAI",'), ("json", "yaml"),
     COMMON_TWICE.format("numeraire", 1)),
    (_twice('"block_number_start": 1000,', '"block_number_start": 1000, "block_number_start": 1000,'),
     ("json", "yaml"), COMMON_TWICE.format("block_number_start", 1)),
    (_twice('"block_number_end": 1030,', '"block_number_end": 1030, "block_number_end": 1031,'), ("json", "yaml"),
     COMMON_TWICE.format("block_number_end", 1)),
    (_twice('"block_step_metrics": 1}', '"block_step_metrics": 1, "block_step_metrics": 2}'), ("json", "yaml"),
     COMMON_TWICE.format("block_step_metrics", 1)),
    (_twice('"numeraire": "USDC",', '"numeraire": "USDC", "mandatory_tokens": [], "mandatory_tokens": ["WETH"],'),
     ("json", "yaml"), COMMON_TWICE.format("mandatory_tokens", 1)),
    # the timestamp form, its range key given twice
    (json.dumps(changed(["common"], {"timestamp_start": 1700000000, "timestamp_end": 1700003600, "numeraire": "USDC"}))
     .replace('"timestamp_end": 1700003600,', '"timestamp_end": 1700003600, "timestamp_end": 1700003600,'),
     ("json", "yaml"), COMMON_TWICE.format("timestamp_end", 1)),
    # the same line on both roads in a text of many lines
    (_pretty_twice('"numeraire": "USDC",', '"numeraire": "DAI",'), ("json", "yaml"), COMMON_TWICE.format("numeraire", 7)),
    (_pretty_twice('"block_number_start": 1000,', '"block_number_start": 1000,'), ("json", "yaml"),
     COMMON_TWICE.format("block_number_start", 5)),
    (BLOCK_YAML, ("yaml",), COMMON_TWICE.format("numeraire", 6)),
], ids=["numeraire", "block_number_start", "block_number_end", "block_step_metrics", "mandatory_tokens",
        "timestamp_end", "pretty_numeraire", "pretty_start", "block_yaml"])
def test_a_key_given_twice_in_common_stands_beside_its_one_error(text, roads, message):
    for road in roads:
        with raises_kelvara(road.capitalize() + "Error") as caught:
            getattr(kelvara.SimulatorConfig, "from_" + road)(text)
        assert str(caught.value) == f"Error {road}: {message}"


# An entry of the spot list has one error; the entry's name stands before it and what made it, a kind's
# own error or a field given twice, after it.
@pytest.mark.parametrize("entry, message", [
    ('{"name": "WETH/USDC", "name": "WETH/USDC", "custom": {"timestamps": [0], "path": [1]}}',
     NO_SPOT + " (duplicate field `name`)"),
    ('{"name": "WETH/USDC", "historical": {"start": 1}}',
     NO_SPOT + " (historical: unknown field `start`, expected `process_start_timestamp`)"),
    ('{"name": "WETH/USDC", "historical": {"process_start_timestamp": 1, "process_start_timestamp": 2}}',
     NO_SPOT + " (historical: duplicate field `process_start_timestamp`)"),
    ('{"name": "WETH/USDC", "gbm": {"s0": 2000}, "gbm": {"s0": 2000}}', NO_SPOT + " (duplicate field `gbm`)"),
    ('{"name": "WETH/USDC", "gbm": {"s0": 2000}, "GBM": {"s0": 2000}}', NO_SPOT + " (duplicate field `gbm`)"),
    ('{"name": "WETH/USDC", "gbm": {"s0": 2000, "s0": 1}}', NO_SPOT + " (gbm: duplicate field `s0`)"),
    ('{"name": "WETH/USDC", "GBM": {"s0": 2000, "mu": 0, "vol": 0.1, "vol": 0.2}}',
     NO_SPOT + " (GBM: duplicate field `vol`)"),
    ('{"name": "WETH/USDC", "gbm": {"s0": 2000, "sigma": 0.1}}',
     NO_SPOT + " (gbm: unknown field `sigma`, expected one of `s0`, `mu`, `vol`)"),
    ('{"name": "WETH/USDC", "ou": {"s0": 2000, "mean": 1, "mean": 2}}', NO_SPOT + " (ou: duplicate field `mean`)"),
    ('{"name": "WETH/USDC", "custom": {"timestamps": [0], "timestamps": [0, 4000000000], "path": [1, 2]}}',
     NO_SPOT + " (custom: duplicate field `timestamps`)"),
    ('{"name": "WETH/USDC", "custom": {"timestamps": [0], "path": [1]}, "custom": {"timestamps": [0], "path": [1]}}',
     NO_SPOT + " (duplicate field `custom`)"),
    ('{"name": "WETH/USDC", "custom": {"timestamps": [0]}}', NO_SPOT + " (custom: missing field `path`)"),
    ('{"name": "WETH/USDC", "wgn": {"calibrate": true, "calibrate": true}}',
     NO_SPOT + " (wgn: data did not match any variant of untagged enum WhiteGaussianNoise)"),
    # a name that does not read gives the pair's own refusal, the entry named by its place
    ('{"name": "WETH/WETH", "ou": {}}', "spot entry 0: data did not match any variant of untagged enum Spot "
     "(name: Tokens in token pair WETH/WETH cannot be the same)"),
    ('{"name": "WETHUSDC", "ou": {}}', "spot entry 0: data did not match any variant of untagged enum Spot "
     "(name: WETHUSDC is not a valid token pair)"),
    ('{"name": "WETH/USDC/DAI", "gbm": {}}', "spot entry 0: data did not match any variant of untagged "
     'enum Spot (name: [0]: does not match pattern /^[^/]+$/ (found "WETH/USDC/DAI")\n)'),
    ('{"ou": {}}', "spot entry 0: data did not match any variant of untagged enum Spot"),
], ids=["name", "historical_key", "historical_twice", "gbm", "gbm_GBM", "gbm_s0", "GBM_vol", "gbm_unknown", "ou_mean",
        "custom_timestamps", "custom", "custom_path", "wgn_calibrate", "same_sides", "no_slash", "pattern", "no_name"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_a_spot_entry_fails_with_its_one_error(entry, message, road):
    with raises_kelvara(road.capitalize() + "Error") as caught:
        getattr(kelvara.SimulatorConfig, "from_" + road)(_replaced(SPOT_ENTRY, entry))
    assert str(caught.value) == f"Error {road}: {message}"


def test_a_spot_entry_skips_an_unread_key_however_it_is_written():
    # Keys an entry does not read are skipped, given twice and holding anything.
    entry = '{"name": "WETH/USDC", "note": 1, "note": {"a": 1, "a": 2}, "custom": {"timestamps": [0], "path": [1]}}'
    for road in ("json", "yaml"):
        getattr(kelvara.SimulatorConfig, "from_" + road)(_replaced(SPOT_ENTRY, entry)).build()


def _spot_process(road, entry):
    """The process of the document's one spot entry, as the built simulator holds it, or its error."""
    try:
        sim = getattr(kelvara.SimulatorConfig, "from_" + road)(_replaced(SPOT_ENTRY, entry)).build()
    except Exception as e:  # noqa: BLE001 - the text is the outcome
        return str(e)
    process = json.loads(sim.to_json())["inner"]["shared_state"]["spot_oracle"]["processes"]["WETH/USDC"]
    if "Stochastic" not in process:
        return next(iter(process))
    (kind, value), = process["Stochastic"]["process"].items()
    return {kind: value["config"]}


# The name and the kind key given as field positions 0 and 1 (YAML only: a JSON key is a text, which
# names no position and is skipped). Position 1 is the key of the first kind whose parameters read
# it, in the order wgn, gbm, ou, custom, historical; a kind key given by name beside it is given twice.
STOCHASTIC = {"pair": "WETH/USDC", "s0": 2000.0, "vol": 0.1}


@pytest.mark.parametrize("road, entry, read", [
    # wgn refuses `mu`: gbm
    ("yaml", "{name: WETH/USDC, 1: {s0: 2000, mu: 0, vol: 0.1}}", {"Gbm": {**STOCHASTIC, "mean": 0.0}}),
    ("yaml", "{0: WETH/USDC, 1: {s0: 2000, mean: 2000, vol: 0.1}}", {"Wgn": {**STOCHASTIC, "mean": 2000.0}}),
    ("yaml", "{1: {timestamps: [0, 4000000000], path: [2000, 2000]}, 0: WETH/USDC}", "Custom"),
    ("json", '{"name": "WETH/USDC", "1": {"s0": 2000, "mu": 0, "vol": 0.1}}', "Error when creating builder: Spot "
     "entry WETH/USDC: historical: TARVIX_CONFIG environment variable not set"),
    ("yaml", "{name: WETH/USDC, 1: {s0: 2000, sigma: 0.1}}", "Error yaml: " + NO_SPOT + " (1: no kind's parameters "
     "read (wgn, gbm, ou, custom, historical))"),
    ("yaml", "{name: WETH/USDC, gbm: {s0: 2000}, 1: {s0: 2000, mu: 0}}", "Error yaml: " + NO_SPOT + " (duplicate "
     "field `gbm`)"),
    ("yaml", "{0: WETH/USDC, 1: {s0: 2000, mu: 0}, historical: null}", "Error yaml: " + NO_SPOT + " (duplicate field "
     "`historical`)"),
    ("yaml", "{0: WETH/USDC, 1: {s0: 2000}, 1: {s0: 2000}}", "Error yaml: " + NO_SPOT + " (duplicate field `1`)"),
], ids=["gbm", "wgn", "custom", "json_text_key", "no_kind", "named_and_position", "position_and_named",
        "position_twice"])
def test_a_spot_entry_takes_its_keys_as_field_positions(road, entry, read):
    assert _spot_process(road, entry) == read


# Numbers that only YAML writes: an infinite wallet amount is not finite (not NaN), an action amount
# beyond the decimal is named as written when building, before any block runs.
@pytest.mark.parametrize("old, new, error, message", [
    ('"WETH": 100,', '"WETH": .inf,', "YamlError", "Error yaml: actor alice: wallet token WETH: invalid value: "
     "floating point `inf`, expected a finite number"),
    ('"WETH": 100,', '"WETH": -.inf,', "YamlError", "Error yaml: actor alice: wallet token WETH: invalid value: "
     "floating point `-inf`, expected a finite number"),
    ('"WETH": 100,', '"WETH": 1e400,', "YamlError", "Error yaml: actor alice: wallet token WETH: invalid value: "
     "floating point `inf`, expected a finite number"),
    ('{"amount1_in": "100"}}]}]', '{"amount1_in": 1e40}}]}]', "SimulatorBuildError", "Error when building simulator: "
     "actor alice, event once, action buy: amount1_in: 1e40 is too large: the largest amount is "
     "79228162514264337593543950335"),
    ('{"amount0_in": "0.01"}', '{"amount0_in": 1e29}', "SimulatorBuildError", "Error when building simulator: "
     "actor alice, event every, action sell: amount0_in: 1e29 is too large: the largest amount is "
     "79228162514264337593543950335"),
], ids=["wallet_inf", "wallet_minus_inf", "wallet_1e400", "action_1e40", "action_1e29"])
def test_yaml_numbers_beyond_an_amount_are_refused_naming_them(old, new, error, message):
    with raises_kelvara(error) as caught:
        kelvara.SimulatorConfig.from_yaml(_replaced(old, new)).build()
    assert str(caught.value) == message


def test_a_number_beyond_an_amount_that_the_action_does_not_read_changes_nothing():
    # Only what the protocol reads as an amount is refused; an argument the swap does not take is
    # left as it was, in both texts.
    text = _replaced('{"amount1_in": "100"}}]}]', '{"amount1_in": "100", "note": 1e40}}]}]')
    for road in ("json", "yaml"):
        getattr(kelvara.SimulatorConfig, "from_" + road)(text).build()


LARGEST = 79228162514264337593543950335
LIMIT = " is too large: the largest amount is 79228162514264337593543950335"
BUY = "Error when building simulator: actor alice, event once, action buy: "


def _action(name, args):
    """BASE whose one-shot action `buy` on pool b is `name` with these arguments, as JSON text."""
    return json.dumps(changed(ONCE + ["actions", 0], {"action_name": "buy", "protocol_id": "b", "name": name,
                                                      "args": args}))


def _build(road, text):
    return getattr(kelvara.SimulatorConfig, "from_" + road)(text).build()


# Every amount of an action is checked against the decimal's range itself, whatever stands beside
# it: a swap reads only the first of its amounts and a mint its liquidity before its token amounts,
# yet the other amount never lets a number no decimal holds through to fail at every firing.
@pytest.mark.parametrize("name, args, message", [
    ("swap", {"amount0_in": 1e40, "amount1_in": "100"}, "amount0_in: 1e+40" + LIMIT),
    ("swap", {"amount1_in": 1e40, "amount0_out": "0.001"}, "amount1_in: 1e+40" + LIMIT),
    ("mint", {"tick_lower": -60, "tick_upper": 60, "amount": 1e40, "amount0": "0.01"}, "amount: 1e+40" + LIMIT),
    ("swap", {"amount1_in": 2**100}, "amount1_in: 1267650600228229401496703205376" + LIMIT),
    ("swap", {"amount1_in": 2**128 - 1}, "amount1_in: 340282366920938463463374607431768211455" + LIMIT),
    ("swap", {"amount1_in": "1e40"}, "amount1_in: 1e40" + LIMIT),
    ("swap", {"amount1_in": "100", "amount0_out": "-1e40"}, "amount0_out: -1e40 is too small: the smallest amount "
     "is -79228162514264337593543950335"),
    ("swap", {"amount1_in": str(LARGEST + 1)}, f"amount1_in: {LARGEST + 1}" + LIMIT),
    # underscores stand anywhere, before a sign too, as the decimal reading takes them
    ("swap", {"amount1_in": "100", "amount0_out": "_-1e40"}, "amount0_out: _-1e40 is too small: the smallest amount "
     "is -79228162514264337593543950335"),
    ("swap", {"amount1_in": "1e_+40"}, "amount1_in: 1e_+40" + LIMIT),
    ("swap", {"amount1_in": "_+1_e_+4_0"}, "amount1_in: _+1_e_+4_0" + LIMIT),
], ids=["amount0_in_beside_amount1_in", "amount1_in_beside_amount0_out", "mint_amount_beside_amount0", "2^100",
        "2^128-1", "text_1e40", "text_minus_1e40", "text_largest_plus_1", "underscore_minus",
        "exponent_underscore_plus", "underscores_everywhere"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_an_amount_beyond_the_decimal_is_refused_whatever_stands_beside_it(name, args, message, road):
    with raises_kelvara("SimulatorBuildError") as caught:
        _build(road, _action(name, args))
    assert str(caught.value) == BUY + message


# A custom pool's tick spacing is 1, whatever its fee (0.003 here): any tick bounds a position, as
# the README's table of actions says.
@pytest.mark.parametrize("lower, upper", [(-7, 13), (-60, 60), (-200321, -200290)])
def test_a_custom_pool_takes_any_tick_as_a_bound(lower, upper):
    doc = json.loads(_action("mint", {"tick_lower": lower, "tick_upper": upper, "amount0": "0.01"}))
    strategy = doc["actors"][0]["strategy"]
    strategy["timed_events"], strategy["continuous_events"] = strategy["timed_events"][1:], []  # the mint alone
    weth = _build("json", json.dumps(doc)).run_to_dict()['alice.all.wallet_holdings:{token="WETH"}']["values"]
    assert weth[9] - weth[10] == pytest.approx(0.01), "the mint of block 1010"
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert "multiples of the pool's tick spacing: 1 for a custom pool" in readme


# Arguments besides the amount in each action; the argument under test is given 1e40 beside them.
VALID_ARGS = {"mint": {"tick_lower": -60, "tick_upper": 60, "amount0": "0.01"},
              "burn": {"tick_lower": -60, "tick_upper": 60, "amount_ratio": "0.5"},
              "collect": {"tick_lower": -60, "tick_upper": 60, "amount0": "1", "amount1": "1"},
              "swap": {"amount1_in": "100"}}
DECIMAL_ARGS = {"mint": ["price_lower", "price_upper", "amount", "amount0", "amount1", "amount0_desired",
                         "amount1_desired", "amount0_min", "amount1_min"],
                "burn": ["price_lower", "price_upper", "amount", "amount0", "amount1", "amount_ratio"],
                "collect": ["price_lower", "price_upper", "amount0", "amount1", "amount_ratio_0", "amount_ratio_1"],
                "swap": ["price_limit", "amount0_in", "amount1_in", "amount0_out", "amount1_out"]}


@pytest.mark.parametrize("name, key", [(name, key) for name, keys in DECIMAL_ARGS.items() for key in keys])
def test_every_decimal_argument_of_an_action_is_checked(name, key):
    with raises_kelvara("SimulatorBuildError") as caught:
        _build("json", _action(name, {**VALID_ARGS[name], key: 1e40}))
    assert str(caught.value) == BUY + f"{key}: 1e+40" + LIMIT


@pytest.mark.parametrize("args", [
    {"amount1_in": LARGEST}, {"amount1_in": -LARGEST}, {"amount1_in": str(LARGEST)}, {"amount1_in": 7.9e28},
    {"amount1_in": "7.9e28"}, {"amount1_in": "1_000e25"}, {"amount0_in": "0.01", "amount1_in": "100", "amount0_out": 1e28},
], ids=["largest", "smallest", "largest_text", "float", "scientific_text", "separated_text", "three_amounts"])
@pytest.mark.parametrize("road", ["json", "yaml"])
def test_amounts_within_the_decimal_still_build(args, road):
    _build(road, _action("swap", args))


# An integer too wide for 64 bits where a decimal is expected reads exactly on JSON, as on YAML: the
# wallet holds its digits (USDC has 6 decimals), and the largest decimal is taken, not refused as
# too large (it then cannot be held in raw units, on both roads alike).
def test_a_wide_integer_amount_reads_exactly_on_json_as_on_yaml():
    text = json.dumps(changed(["actors", 0, "wallet", "USDC"], 123456789012345678901))
    snapshots = [_build(road, text).to_json() for road in ("json", "yaml")]
    assert snapshots[0] == snapshots[1]
    assert "123456789012345678901000000" in snapshots[0]

    text = json.dumps(changed(["actors", 0, "wallet", "USDC"], LARGEST))
    for road in ("json", "yaml"):
        with raises_kelvara("SimulatorBuildError") as caught:
            _build(road, text)
        assert str(caught.value) == ("Error when building simulator: actor alice, wallet: Invalid amount: "
                                     f"{LARGEST} USDC for actor alice: not representable in raw units with 6 decimals")

    text = json.dumps(changed(["actors", 0, "wallet", "USDC"], LARGEST + 1))
    for road in ("json", "yaml"):
        with raises_kelvara(road.capitalize() + "Error") as caught:
            getattr(kelvara.SimulatorConfig, "from_" + road)(text)
        assert str(caught.value) == f"Error {road}: actor alice: wallet token USDC: {LARGEST + 1}" + LIMIT


def test_a_key_given_twice_in_block_yaml_is_refused_at_its_line():
    text = """
version: "1.0.0"
actors:
  - name: alice
    strategy:
      timed_events:
        - block_number: 1
          name: once
          actions:
            - action_name: buy
              protocol_id: a
              name: swap
              args:
                amount1_in: "1"
                amount1_in: "2"
"""
    with raises_kelvara("YamlError", r"^Error yaml: duplicate key `amount1_in` in actors\[0\]\.strategy\.timed_events"
                                     r"\[0\]\.actions\[0\]\.args at line 15 column 17$"):
        kelvara.SimulatorConfig.from_yaml(text)


def test_benchmarks_and_custom_variables_change_nothing():
    plain = copy.deepcopy(BASE)
    del plain["actors"][0]["strategy"]["timed_events"][0]  # the event whose condition fails
    carried = copy.deepcopy(plain)
    carried["actors"][0]["benchmarks"] = [
        {"strategy_name": "hodl"}, {"strategy_name": {"long_token": None}, "params": {"token": "WETH"}},
        {"strategy_name": "long_token", "params": None}]
    carried["actors"][0]["strategy"]["custom_variables"] = [{"name": "target", "value": [1, {"a": "b"}]}]
    carried["actors"][0]["strategy"]["continuous_events"][0]["actions"][0]["custom_variables"] = [
        {"name": "x", "value": 2.5}]
    # A custom path given with underscores, NaN and integer prices reaches its process unchanged.
    carried["spot"]["spot_list"][0]["custom"] = {"timestamps": [0, 4000000000, 4000000100], "path": ["2_000", 2000, "nan"]}
    plain["spot"]["spot_list"][0]["custom"] = {"timestamps": [0, 4000000000, 4000000100], "path": ["2000", "2000", "NaN"]}

    def run(doc):  # as text: NaN values compare equal there
        return json.dumps(kelvara.SimulatorConfig.from_json(json.dumps(doc)).build().run_to_dict(), sort_keys=True)

    assert run(carried) == run(plain)
    with raises_kelvara("JsonError", r"^Error json: actor alice: unknown variant `Hodl`, expected `hodl` or "
                                     r"`long_token`"):
        kelvara.SimulatorConfig.from_json(json.dumps(changed(["actors", 0, "benchmarks"],
                                                             [{"strategy_name": "Hodl"}])))


def test_a_resumed_run_writes_the_kept_history_as_the_uninterrupted_one():
    # One pool, two timed events: the first reads a wallet holding and the pool's price in windows,
    # the second the price; after both fired only the windowed fields are kept, without entries.
    wallet = 'mean of alice.all.wallet_holdings:{token="WETH"} between t=t-hours(1) and t > -10'
    spot = "mean of a.dex_spot between t=t-hours(1) and t > -10"

    def action(condition):
        return {"action_name": "buy", "protocol_id": "a", "name": "swap", "args": {"amount1_in": "10"},
                "condition": condition}

    doc = copy.deepcopy(BASE)
    doc["common"]["block_number_end"] = 1010
    pools = doc["simulation_environment"]["protocols_to_simulate"]["uniswap_v3"]["initial_state"]["custom_state"]
    del pools["pools"][1:]
    doc["actors"][0]["strategy"] = {"timed_events": [
        {"block_number": 1002, "name": "e0", "actions": [action(wallet), action(spot)]},
        {"block_number": 1005, "name": "e1", "actions": [action("a.dex_spot > -10")]}]}
    text = json.dumps(doc)

    def steps(sim, n):
        for _ in range(n):
            next(sim, None)
        return sim

    end = steps(kelvara.SimulatorConfig.from_json(text).build(), 12).to_json()
    for cut in (0, 3, 6):
        first = steps(kelvara.SimulatorConfig.from_json(text).build(), cut)
        assert steps(kelvara.Simulator.from_json(first.to_json()), 12 - cut).to_json() == end, cut



def _text(document, *, order=None, tail=""):
    """The document as JSON text, its top-level keys in `order` when given, then `tail`."""
    if order is not None:
        document = {key: document[key] for key in order}
    return json.dumps(document) + tail


def _with_actors(*names, common=None):
    """BASE with actors whose wallet is not a map added after alice."""
    doc = copy.deepcopy(BASE)
    doc["actors"] = doc["actors"] + [{"name": name, "wallet": "lots"} for name in names]
    if common is not None:
        doc["common"] = common
    return doc


BAD_COMMON = {**BASE["common"], "block_number_start": "soon"}
KEYS = ["version", "common", "spot", "simulation_environment", "actors"]
ACTORS_FIRST = ["version", "actors", "common", "spot", "simulation_environment"]
BAD_WALLET = "invalid type: string \"lots\", expected a map"


@pytest.mark.parametrize("text, message", [
    # the first actor that does not read is the one named, however many follow
    (_text(_with_actors("bob", "carol")), "actor bob: " + BAD_WALLET),
    # sections fail in document order: actors before a bad common, a bad common before actors
    (_text(_with_actors("bob", common=BAD_COMMON), order=ACTORS_FIRST), "actor bob: " + BAD_WALLET),
    (_text(_with_actors("bob", common=BAD_COMMON), order=KEYS), "common: data did not match any variant"),
    # the tag, the text and the shape of the list come before any actor
    (_text(_with_actors("bob"), order=KEYS[1:]), "missing field `version` at line 1 column"),
    (_text(_with_actors("bob")).replace('"1.0.0"', '"2.0"'), "unknown variant `2.0`, expected `1.0.0` at line 1"),
    (_text(_with_actors("bob"), tail=" x"), "trailing characters at line 1 column"),
    (_text(BASE)[:-1] + ', "actors": [7]}', "duplicate field `actors`"),
    (_text(_with_actors("bob"))[:-1] + ', "actors": []}', "actor bob: " + BAD_WALLET),
    (_text(changed(["actors"], {"name": "alice"})), "invalid type: map, expected a sequence"),
    (_text(changed(["actors"], [7])), "actor 0: invalid type: integer `7`, expected struct ActorConfig"),
], ids=["first_actor", "actors_first", "common_first", "no_tag", "bad_tag", "syntax_after", "twice",
        "bad_then_twice", "not_a_list", "not_a_map"])
def test_a_document_of_many_actors_fails_at_its_first_fault(text, message):
    # JSON reads each actor as soon as the parser completes it; YAML reads the whole tree first. Both
    # report the document's first fault (positions and syntax faults are each reader's own).
    with raises_kelvara("JsonError", "^Error json: " + re.escape(message)) as caught:
        kelvara.SimulatorConfig.from_json(text)
    if " at line " not in message:
        with raises_kelvara("YamlError", "^Error yaml: ") as from_yaml:
            kelvara.SimulatorConfig.from_yaml(text)
        assert str(from_yaml.value).removeprefix("Error yaml") == str(caught.value).removeprefix("Error json")


def test_a_skipped_action_names_its_actor_in_the_log():
    # alice mints more WETH than she holds: the action is skipped, the run goes on, and with logging
    # on (activate_log; KELVARA_LOG=warn) the WARN names her, not only her wallet's address.
    doc = copy.deepcopy(BASE)
    doc["common"]["block_number_end"] = 1005
    doc["actors"][0]["strategy"] = {"timed_events": [{"block_number": 1003, "name": "lp", "actions": [
        {"action_name": "big", "protocol_id": "a", "name": "mint",
         "args": {"price_lower": "1000", "price_upper": "3000", "amount0": "5000"}}]}]}
    code = ("import json, sys, kelvara\n"
            "kelvara.activate_log()\n"
            "run = kelvara.SimulatorConfig.from_json(sys.stdin.read()).build().run_to_dict()\n"
            "print('WETH', run['alice.all.wallet_holdings:{token=\"WETH\"}']['values'][-1])\n")
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(doc), capture_output=True, text=True,
                          timeout=120, env={**os.environ, "KELVARA_LOG": "warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "WETH 100.0"  # nothing was taken
    warns = [line.split(" WARN simulator::simulator: ", 1)[1] for line in lines if " WARN " in line]
    assert len(warns) == 1 and re.match(r"^Actor alice: Skipping transaction from 0x[0-9a-fA-F]{40}@a \(state "
                                        r"divergence\): Wallet 0x[0-9a-fA-F]{40} \(WETH\) is depleted, needed \d+ "
                                        r"more !$", warns[0]), warns



POOL_ADDRESS = "0xaBaBabABababABABabABABabababABABABAbAbab"


# A pool named by an address is reached in any case of its digits; the skipped action's WARN names
# the protocol as the action wrote it.
@pytest.mark.parametrize("written", [POOL_ADDRESS, "0x" + POOL_ADDRESS[2:].upper(), POOL_ADDRESS.lower()],
                         ids=["as_registered", "upper", "lower"])
def test_a_skipped_action_names_the_protocol_as_written(written):
    doc = copy.deepcopy(BASE)
    doc["common"]["block_number_end"] = 1005
    doc["simulation_environment"]["protocols_to_simulate"]["uniswap_v3"]["initial_state"]["custom_state"]["pools"][0][
        "pool_name"] = POOL_ADDRESS
    doc["actors"][0]["strategy"] = {"timed_events": [{"block_number": 1003, "name": "lp", "actions": [
        {"action_name": "big", "protocol_id": written, "name": "mint",
         "args": {"price_lower": "1000", "price_upper": "3000", "amount0": "5000"}}]}]}
    code = ("import sys, kelvara\n"
            "kelvara.activate_log()\n"
            "kelvara.SimulatorConfig.from_json(sys.stdin.read()).build().run_to_dict()\n")
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(doc), capture_output=True, text=True,
                          timeout=120, env={**os.environ, "KELVARA_LOG": "warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    warns = [line.split(" WARN simulator::simulator: ", 1)[1] for line in proc.stdout.splitlines() if " WARN " in line]
    assert len(warns) == 1 and re.match(r"^Actor alice: Skipping transaction from 0x[0-9a-fA-F]{40}@" + written +
                                        r" \(state divergence\): Wallet ", warns[0]), warns
