"""`kelvara.tarvix.TarvixDataProvider`: construction and the frame of its fifteen methods (argument
conversion, the provider's own parsing, the composed messages). The data context is one per
process, so every provider lives in a subprocess; one subprocess runs the whole table of calls."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
P = "TarvixDataProvider error: "
DESCRIPTOR = "invalid token descriptor: must be an Ethereum address or a valid token symbol"

PRELUDE = """
import datetime, json, sys
import kelvara
from kelvara import tarvix
B = tarvix.BlockNumberOrTimestamp
UTC = datetime.timezone.utc
NAIVE = datetime.datetime(2021, 5, 4)
PARIS = datetime.datetime(2021, 5, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
T = datetime.datetime(2021, 5, 4, 23, 10, 0, 250000, tzinfo=UTC)

def outcome(fn):
    try:
        value = fn()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return ["ok", repr(value)]
"""


def run_python(code, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update({"PYTHONPATH": str(HERE) + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1"})
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + code], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def config_file(tmp, name="config.toml", grpc="http://127.0.0.1:9", eth_rpc=None):
    path = pathlib.Path(tmp) / name
    text = f'[grpc]\nurl = "{grpc}"\n'
    if eth_rpc:
        text += f'[eth-rpc]\nurl = "{eth_rpc}"\n'
    path.write_text(text)
    return str(path)


# ---- construction ----------------------------------------------------------------------------------

def test_without_configuration_every_construction_fails_the_same(tmp_path):
    good = config_file(tmp_path)
    out = run_python(f"""
print(json.dumps([outcome(lambda: tarvix.TarvixDataProvider()),
                  outcome(lambda: tarvix.TarvixDataProvider({good!r})),
                  outcome(lambda: tarvix.TarvixDataProvider(config_path=None))]))
""")
    text = P + "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set"
    # The first failure's text whole, then the path given and why it is not read.
    named = text + ("; the data-source configuration of this process could not be loaded at its first use; it is not "
                    f"loaded from '{good}' now (a process loads its configuration once)")
    assert json.loads(out) == [["TarvixDataProviderError", text], ["TarvixDataProviderError", named],
                               ["TarvixDataProviderError", text]]


def test_after_a_first_use_of_market_data_without_configuration_a_path_given_is_named(tmp_path):
    # A misspelt kind makes a spot entry historical: building asks for market data, and TARVIX_CONFIG
    # is unset. Neither a path given afterwards nor TARVIX_CONFIG set afterwards is read.
    from test_document_road import GBM, changed
    good = config_file(tmp_path)
    doc = json.dumps(changed(["spot", "spot_list"], [{"name": "WETH/USDC", "gmb": GBM}]))
    out = run_python(f"""
import os
first = outcome(lambda: kelvara.SimulatorConfig.from_json({doc!r}).build())
later = outcome(lambda: tarvix.TarvixDataProvider({good!r}))
os.environ["TARVIX_CONFIG"] = {good!r}
print(json.dumps([first, later, outcome(lambda: tarvix.TarvixDataProvider()), outcome(lambda: tarvix.TarvixDataProvider({good!r}))]))
""")
    first, later, plain, again = json.loads(out)
    assert first == ["SimulatorBuilderError", "Error when creating builder: Spot entry WETH/USDC: historical: "
                     "TARVIX_CONFIG environment variable not set"]
    named = (P + "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set; the data-source "
             "configuration of this process could not be loaded at its first use; it is not loaded from "
             f"'{good}' now (a process loads its configuration once)")
    # TARVIX_CONFIG set since is named as the path given is: it is set, and not read.
    assert later == plain == again == ["TarvixDataProviderError", named]


# Building any simulator or shared state is a first use of the data source, an offline one too; a
# historical block range asked without a configuration is refused before it and decides nothing.
@pytest.mark.parametrize("first_use, fixed", [
    ("kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder('USDC'))", True),
    ("kelvara.SimulatorConfig.from_json(DOC).build()", True),
    ("kelvara.SimulationTime.block_range(1, 10, True)", False),
], ids=["shared_state", "offline_document", "historical_block_range"])
def test_what_fixes_the_configuration_of_the_process(tmp_path, first_use, fixed):
    from test_document_road import BASE
    good = config_file(tmp_path)
    out = run_python(f"""
import os
DOC = {json.dumps(BASE)!r}
outcome(lambda: {first_use})
later = outcome(lambda: tarvix.TarvixDataProvider({good!r}))
os.environ["TARVIX_CONFIG"] = {good!r}
print(json.dumps([later, outcome(lambda: tarvix.TarvixDataProvider())]))
""")
    later, plain = json.loads(out)
    if fixed:
        assert later[0] == plain[0] == "TarvixDataProviderError"
        # The path given and TARVIX_CONFIG set since are named alike: neither is read.
        assert later[1] == plain[1] == (
            P + "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set; the data-source "
            f"configuration of this process could not be loaded at its first use; it is not loaded from '{good}' now "
            "(a process loads its configuration once)")
    else:
        assert later[0] == plain[0] == "ok"


def test_config_path_chooses_the_configuration_and_another_path_names_both(tmp_path):
    first, second = config_file(tmp_path, "first.toml"), config_file(tmp_path, "second.toml")
    out = run_python(f"""
a = tarvix.TarvixDataProvider({first!r})
print(json.dumps([outcome(lambda: tarvix.TarvixDataProvider({first!r})),
                  outcome(lambda: tarvix.TarvixDataProvider()),
                  outcome(lambda: tarvix.TarvixDataProvider({second!r})),
                  outcome(lambda: tarvix.TarvixDataProvider(5))]))
""")
    same, plain, other, wrong = json.loads(out)
    assert same[0] == "ok"
    # Without a path the configuration is TARVIX_CONFIG's, which is unset here.
    assert plain == ["TarvixDataProviderError",
                     P + "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set"]
    assert other[0] == "TarvixDataProviderError"
    assert other[1].startswith(P + "Error initializing TarvixDataProvider: ") and first in other[1] and second in other[1]
    assert wrong[0] == "TypeError" and wrong[1].startswith("argument 'config_path': ")


# After a path, a use without one that found TARVIX_CONFIG unset decides nothing: once the variable
# names the path's file, the next use takes its configuration (the path's own provider works all along).
@pytest.mark.parametrize("first_use", [
    "tarvix.TarvixDataProvider()",
    "kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder('USDC'))",
    "kelvara.SimulationTime.block_range(1, 10, True)",
], ids=["provider", "shared_state", "historical_block_range"])
def test_after_a_path_a_use_without_one_refused_for_want_of_the_variable_decides_nothing(tmp_path, first_use):
    good = config_file(tmp_path)
    out = run_python(f"""
import os
tarvix.TarvixDataProvider({good!r})
first = outcome(lambda: {first_use})
os.environ["TARVIX_CONFIG"] = {good!r}
print(json.dumps([first, outcome(lambda: tarvix.TarvixDataProvider()), outcome(lambda: tarvix.TarvixDataProvider({good!r}))]))
""")
    first, plain, path = json.loads(out)
    assert path[0] == "ok" and plain[0] == "ok"
    if first_use.startswith("tarvix"):
        assert first == ["TarvixDataProviderError",
                         P + "Error initializing TarvixDataProvider: TARVIX_CONFIG environment variable not set"]


@pytest.mark.parametrize("first_call", ["path", "environment"])
def test_after_a_refused_file_another_path_shows_the_refusal_then_names_both(tmp_path, first_call):
    first, second = pathlib.Path(config_file(tmp_path, "first.toml")), config_file(tmp_path, "second.toml")
    first.write_text("[grpc]\nurl = 5\n")
    make = f"tarvix.TarvixDataProvider({str(first)!r})" if first_call == "path" else "tarvix.TarvixDataProvider()"
    out = run_python(f"""
print(json.dumps([outcome(lambda: {make}),
                  outcome(lambda: tarvix.TarvixDataProvider({str(first)!r})),
                  outcome(lambda: tarvix.TarvixDataProvider({second!r}))]))
""", {"TARVIX_CONFIG": str(first)})
    refused, again, other = json.loads(out)
    assert refused[0] == "TarvixDataProviderError" and "TOML parse error at line 2, column 7" in refused[1]
    assert again == refused
    # The refusal's text whole, then the path given and why it is not read.
    assert other == ["TarvixDataProviderError", refused[1] + (
        f"; the data-source configuration of this process could not be loaded from '{first}'; it is not loaded from "
        f"'{second}' now (a process loads its configuration once)")]


def test_class_and_method_texts():
    out = run_python("""
import inspect
cls = tarvix.TarvixDataProvider
names = [n for n in vars(cls) if not n.startswith('_')]
print(json.dumps([str(inspect.signature(cls)), cls.__doc__, sorted(names),
                  cls.token_info.__text_signature__, cls.uniswap_v3_pool_calls.__text_signature__]))
""")
    signature, doc, names, token_info, calls = json.loads(out)
    assert signature == "(config_path=None)" and doc is None
    assert len(names) == 15 and "get_univ3_pool_info" in names
    assert token_info == "($self, blockchain, token)"
    assert calls == "($self, contract, begin, end=None, limit=None, offset=None)"


# ---- the frame: conversion, parsing, messages ------------------------------------------------------

# (call, exception class, exact message or a prefix ending in "…")
FRAME = [
    ("p.token_info('ethereum', 'WETH')", "TarvixDataProviderError",
     P + "Error in token_info: Cannot convert string 'ethereum' into Blockchain id"),
    ("p.token_info('Ethereum', 'a/b')", "TarvixDataProviderError", P + "Error in token_info: " + DESCRIPTOR),
    ("p.token_info('Ethereum', '')", "TarvixDataProviderError", P + "Error in token_info: " + DESCRIPTOR),
    ("p.token_info('ethereum', 'a/b')", "TarvixDataProviderError",
     P + "Error in token_info: Cannot convert string 'ethereum' into Blockchain id"),
    ("p.token_info(1, 'WETH')", "TypeError", "argument 'blockchain': …"),
    ("p.token_info('Ethereum')", "TypeError", "…"),
    ("p.token_info('Ethereum', 'WETH', 3)", "TypeError", "…"),
    ("p.token_info('Ethereum', tok='WETH')", "TypeError", "…"),
    ("p.all_token_info(' Ethereum')", "TarvixDataProviderError",
     P + "Error in all_token_info: Cannot convert string ' Ethereum' into Blockchain id"),
    ("p.blocks_by_number('ethereum', 1)", "TarvixDataProviderError",
     P + "Error in blocks query: Cannot convert string 'ethereum' into Blockchain id"),
    ("p.blocks_by_number('ethereum', -1)", "OverflowError", "argument 'begin': can't convert negative int to unsigned"),
    ("p.blocks_by_number('Ethereum', 1, 2**64)", "OverflowError", "argument 'end': int too big to convert"),
    ("p.blocks_by_number('Ethereum', '1')", "TypeError", "argument 'begin': …"),
    ("p.blocks_by_timestamp('Ethereum', 5)", "TypeError", "argument 'begin': …"),
    ("p.blocks_by_timestamp('Ethereum', NAIVE)", "TypeError",
     "argument 'begin': expected a datetime with non-None tzinfo"),
    ("p.blocks_by_timestamp('ethereum', T, PARIS)", "ValueError", "argument 'end': expected datetime.timezone.utc"),
    ("p.blocks_by_timestamp('ethereum', PARIS)", "ValueError", "argument 'begin': expected datetime.timezone.utc"),
    ("p.blocks_by_timestamp('ethereum', T, NAIVE)", "TypeError", "argument 'end': expected a datetime with non-None tzinfo"),
    ("p.get_timestamps_from_interval(T, PARIS)", "ValueError",
     "argument 'timestamp_end': expected datetime.timezone.utc"),
    ("p.get_timestamps_from_interval(5, T)", "TypeError",
     "argument 'timestamp_start': 'int' object cannot be converted to 'datetime'"),
    ("p.blocks_by_timestamp('ethereum', T)", "TarvixDataProviderError",
     P + "Error in blocks query: Cannot convert string 'ethereum' into Blockchain id"),
    ("p.get_timestamps_from_interval(T, None)", "TypeError", "argument 'timestamp_end': …"),
    ("p.uniswap_v3_pool_info('abc')", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_info: input string has an invalid prefix"),
    ("p.uniswap_v3_pool_info('')", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_info: input string has an invalid prefix"),
    ("p.uniswap_v3_pool_info(POOL[:-1])", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_info: input string has an invalid number of bytes"),
    ("p.uniswap_v3_pool_slot0_data('0x12', B.block_number(1))", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_slot0_data: input string has an invalid number of bytes"),
    ("p.uniswap_v3_pool_slot0_data(POOL[:7] + 'g' + POOL[8:], B.block_number(1))", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_slot0_data: Invalid byte g at position 5"),
    ("p.uniswap_v3_pool_slot0_data(POOL, 5)", "TypeError", "argument 'date': …"),
    ("p.uniswap_v3_pool_slot0_data('abc', 5)", "TypeError", "argument 'date': …"),
    ("p.uniswap_v3_pool_exchange_rate('abc', B.block_number(1))", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_exchange_rate: input string has an invalid prefix"),
    ("p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(1), T)", "TypeError", "argument 'end': …"),
    ("p.get_spot_values(POOL, '12a')", "TarvixDataProviderError",
     P + "Error in get_spot_values: Invalid block number: invalid digit found in string"),
    ("p.get_spot_values(POOL, '')", "TarvixDataProviderError",
     P + "Error in get_spot_values: Invalid block number: cannot parse integer from empty string"),
    ("p.get_spot_values(POOL, '100', '-1')", "TarvixDataProviderError",
     P + "Error in get_spot_values: Invalid block number: invalid digit found in string"),
    ("p.get_spot_values(POOL, '100', '18446744073709551616')", "TarvixDataProviderError",
     P + "Error in get_spot_values: Invalid block number: number too large to fit in target type"),
    ("p.get_spot_values('0x12', '12a')", "TarvixDataProviderError",
     P + "Error in get_spot_values: Invalid asset address 0x12: input string has an invalid number of bytes"),
    ("p.get_spot_values(POOL, 100)", "TypeError", "argument 'begin': …"),
    ("p.get_spot_values_at_timestamps(POOL, 'abc')", "TypeError", "argument 'timestamps': …"),
    ("p.get_spot_values_at_timestamps(POOL, [T, NAIVE])", "TypeError",
     "argument 'timestamps': expected a datetime with non-None tzinfo"),
    ("p.get_spot_values_at_timestamps(POOL, [T, PARIS])", "ValueError",
     "argument 'timestamps': expected datetime.timezone.utc"),
    ("p.get_spot_values(POOL, '1', '2', -1)", "OverflowError", "argument 'limit': can't convert negative int to unsigned"),
    ("p.get_spot_values_at_timestamps('0x12', [])", "TarvixDataProviderError",
     P + "Error in get_spot_values_at_timestamps: Invalid asset address 0x12: input string has an invalid number of bytes"),
    ("p.get_spot_values_at_timestamps(POOL, ())", "ok", "[]"),
    ("p.uniswap_v3_pool_calls(POOL, 5)", "TypeError", "argument 'begin': …"),
    ("p.uniswap_v3_pool_calls(POOL, B.block_number(1), limit=-1)", "OverflowError",
     "argument 'limit': can't convert negative int to unsigned"),
    ("p.uniswap_v3_pool_calls(POOL, B.block_number(1), offset=2**32)", "OverflowError",
     "argument 'offset': out of range integral type conversion attempted"),
    ("p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(1), limit=2**64)", "OverflowError",
     "argument 'limit': int too big to convert"),
    ("p.uniswap_v3_pool_calls('abc', B.block_number(1))", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_calls: input string has an invalid prefix"),
    ("p.uniswap_v3_pool_liquidity_positions_by_number('abc', 1)", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_liquidity_positions: input string has an invalid prefix"),
    ("p.uniswap_v3_pool_liquidity_positions_by_number('abc', -1)", "OverflowError",
     "argument 'block_number': can't convert negative int to unsigned"),
    ("p.uniswap_v3_pool_liquidity_positions_by_timestamp('abc', NAIVE)", "TypeError",
     "argument 'timestamp': expected a datetime with non-None tzinfo"),
    ("p.uniswap_v3_pool_liquidity_positions_by_timestamp('abc', PARIS)", "ValueError",
     "argument 'timestamp': expected datetime.timezone.utc"),
    ("p.uniswap_v3_pool_liquidity_positions_by_timestamp('abc', T)", "TarvixDataProviderError",
     P + "Error in uniswap_v3_pool_liquidity_positions: input string has an invalid prefix"),
    ("p.uniswap_v3_token_pair_pools(1)", "TypeError", "argument 'token0': …"),
    ("p.get_univ3_pool_info('A', 'B', 'C', 4)", "TypeError", "argument 'token1_address': …"),
    ("tarvix.TarvixDataProvider.token_info(5, 'Ethereum', 'WETH')", "TypeError", "…"),
]


@pytest.fixture(scope="module")
def frame_outcomes(tmp_path_factory):
    config = config_file(tmp_path_factory.mktemp("frame"))
    calls = json.dumps([call for call, _, _ in FRAME])
    out = run_python(f"""
POOL = {POOL!r}
p = tarvix.TarvixDataProvider()
print(json.dumps([outcome(lambda c=c: eval(c)) for c in json.loads({calls!r})]))
""", {"TARVIX_CONFIG": config})
    return dict(zip((call for call, _, _ in FRAME), json.loads(out)))


@pytest.mark.parametrize("call, error, message", FRAME, ids=[c for c, _, _ in FRAME])
def test_frame(frame_outcomes, call, error, message):
    got_error, got_message = frame_outcomes[call]
    assert got_error == error, got_message
    if message.endswith("…"):
        assert got_message.startswith(message[:-1]), got_message
    else:
        assert got_message == message
