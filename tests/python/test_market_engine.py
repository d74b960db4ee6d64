"""The engine's market-data sources through the Python API: historical simulation times and a
backtest document's timestamps resolved to the blocks of a loopback gRPC service, the clock's readings
of a block before the service's blocks on every road a clock reaches Python by, a stochastic
process filed under its pool's own pair with the pool's decimals, wallets getting the service's
token decimals (and a WARN, then the defaults, when the query fails), the choice of a pair's pool
from cached rows; and, without a data-source configuration, the offline defaults and texts.

The data context is process-wide and kept for the life of the process, so every configured case runs
in a child interpreter whose TARVIX_CONFIG names a file written here.

Without grpcio, grpcio-tools or trustme the configured cases are skipped, except in CI (CI=true)."""

import datetime
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder
from kelvara_errors import SimulatorBuilderError
from needs import require_modules

HERE = os.path.dirname(os.path.abspath(__file__))
T0 = 1_600_000_000
CHAIN = [(1000 + i, T0 + 13 * i + (i % 3)) for i in range(12)]
NOT_SET = "TARVIX_CONFIG environment variable not set"


def need_peers():
    require_modules("the market-engine tests", "grpc", "grpc_tools", "trustme")


def run_child(code, env_extra, cwd):
    """Runs `code` in a fresh interpreter; returns (stdout, stdout + stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update({"PYTHONPATH": HERE + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1"}, **env_extra)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          cwd=cwd, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, proc.stdout + proc.stderr


def last_json(stdout):
    return json.loads(stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def server():
    need_peers()
    from peers import market_service

    running = market_service.start()
    pb = running.service.stubs
    blocks = {n: pb.block_pb2.BlockInfo(number=n, timestamp=s) for n, s in CHAIN}
    h = running.service.handlers
    h["GetBlocksByNumber"] = lambda r, c: iter([blocks[n] for n, _ in CHAIN if r.start_block <= n <= r.end_block])
    h["GetBlocksByTimestamp"] = lambda r, c: iter(
        [blocks[n] for n, s in CHAIN if r.start_timestamp <= s <= r.end_timestamp])
    yield running
    running.stop()


def config_file(tmp_path, text):
    path = tmp_path / "tarvix.toml"
    path.write_text(text)
    return {"TARVIX_CONFIG": str(path)}


def wallet_metadata(sim, actor):
    book = json.loads(sim.to_json())["inner"]["shared_state"]["address_book"]
    return book["wallets"][book["actor_addrs"][actor]]["tokens_metadata"]


CHILD_PRELUDE = """
    import datetime, json, sys
    import kelvara
    from kelvara import (ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SimulatorConfig,
                         SpotOracleBuilder)
    from kelvara import _testing as t

    def at(seconds):
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)

    def metadata(sim, actor):
        book = json.loads(sim.to_json())["inner"]["shared_state"]["address_book"]
        return book["wallets"][book["actor_addrs"][actor]]["tokens_metadata"]

    def document(common, env, wallet):
        return json.dumps({"version": "1.0.0", "common": dict(common, numeraire="USDC"), env: {},
                           "actors": [{"name": "alice", "wallet": wallet}]})
"""


def test_historical_times_documents_pools_and_tokens_come_from_the_service(server, tmp_path):
    code = CHILD_PRELUDE + f"""
    T0 = {T0}
    out = {{}}
    by_number = SimulationTime.block_range(1002, 1008, True)
    by_time = SimulationTime.timestamp_range(at(T0 + 14), at(T0 + 100), True)
    out["block_range"] = [by_number.start_block(), by_number.stop_block()]
    out["timestamp_range"] = [by_time.start_block(), by_time.stop_block()]

    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(1, SimulationTime.block_range(1002, 1008, True), "WETH/USDC", 2000.0, 0.05, 0.6)
    builder = SimulatorBuilder(by_number, SharedStateBuilder(spot))
    builder.add_actor(ActorBuilder("alice").with_balance("GUSD", 5).with_balance("USDC", 1))
    sim = builder.build()
    state = json.loads(sim.to_json())["inner"]
    out["provider"] = state["time"]["block_provider"]
    out["processes"] = {{pair: p["Stochastic"]["info"] for pair, p in state["shared_state"]["spot_oracle"]["processes"].items()}}
    out["alice"] = metadata(sim, "alice")
    out["pair_pool"] = t.pair_pool_info("WETH/USDC")

    backtest = SimulatorConfig.from_json(document({{"timestamp_start": T0 + 14, "timestamp_end": T0 + 100}},
                                                  "backtest_environment", {{"GUSD": 1}})).build()
    inner = json.loads(backtest.to_json())["inner"]["time"]
    out["backtest"] = [inner["start_block"], inner["stop_block"]]
    out["backtest_alice"] = metadata(backtest, "alice")
    print(json.dumps(out))
    """
    out = last_json(run_child(code, config_file(tmp_path, server.config()), tmp_path)[0])
    assert out["block_range"] == [1002, 1008]
    # The last block at or before each instant, on the service's chain (not the 12-second one).
    assert out["timestamp_range"] == [1001, 1007] and out["backtest"] == [1001, 1007]
    rows = out["provider"]["Tarvix"]["cache"]
    assert [r[0] for r in rows] == list(range(1001, 1009))  # from the block before the start
    assert out["alice"]["GUSD"] == {"name": "GUSD coin", "symbol": "GUSD", "decimals": 2}
    assert out["alice"]["USDC"]["decimals"] == 6 and out["backtest_alice"]["GUSD"]["decimals"] == 2
    # The process of WETH/USDC is filed under its pool's own pair, USDC/WETH, with the pool's decimals.
    info = out["processes"]["USDC/WETH"]["Historical"]
    assert info["tokens"] == "USDC/WETH" and info["token_decimals"] == [6, 18] and info["reversed"] is True
    assert out["pair_pool"]["decimals"] == [6, 18]
    assert out["pair_pool"]["pool"] == info["pool_address"]


def test_a_failing_token_query_warns_and_the_defaults_apply(tmp_path):
    # A configuration without a `grpc` table: every token query fails.
    code = CHILD_PRELUDE + """
    kelvara.activate_log()
    out = {}
    builder = SimulatorBuilder(SimulationTime.block_range(1, 5, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
    builder.add_actor(ActorBuilder("alice").with_balance("USDC", 1))
    try:
        builder.add_actor(ActorBuilder("bob").with_balance("GUSD", 1))
    except Exception as e:  # noqa: BLE001 - the message is what is checked
        out["bob"] = type(e).__name__ + ": " + str(e)
    out["alice"] = metadata(builder.build(), "alice")
    sim = SimulatorConfig.from_json(document({"block_number_start": 1, "block_number_end": 5},
                                             "simulation_environment", {"DAI": 1})).build()
    out["document"] = metadata(sim, "alice")
    print(json.dumps(out))
    """
    env = dict(config_file(tmp_path, '[eth-rpc]\nurl = "http://127.0.0.1:1"\n'), KELVARA_LOG="warn")
    stdout, logs = run_child(code, env, tmp_path)
    out = last_json(stdout)
    assert out["alice"]["USDC"]["decimals"] == 6 and out["document"]["DAI"]["decimals"] == 18
    assert out["bob"] == "SimulatorBuilderError: Error when creating builder: Unknown token symbol GUSD"
    for token in ("USDC", "GUSD", "DAI"):
        assert (f"Failed to fetch token info for {token}: Generic error: gRPC configuration missing; "
                "using default values") in logs


def pair_row(pool, tvl, token0="AAA", token1="BBB"):
    return {"pool_address": pool, "created_at": "2021-05-04T19:52:36Z", "token0_address": "0x" + "0a" * 20,
            "token0_symbol": token0, "token0_decimals": 3, "token1_address": "0x" + "0b" * 20, "token1_symbol": token1,
            "token1_decimals": 9, "fee_tier": 500, "evaluated_at": "2024-01-01T00:00:00.123456Z",
            "total_value_locked_usd": tvl, "volume_usd": 0.0, "fees_usd": 0.0}


POOL_INFO = {"token0": "0x" + "0a" * 20, "token1": "0x" + "0b" * 20, "token0_symbol": "AAA", "token1_symbol": "BBB",
             "token0_decimals": 3, "token1_decimals": 9, "created_at_timestamp": "2021-05-04T19:52:36Z",
             "created_at_block": 1, "fee_tier": 3000, "tick_spacing": 60}
P = ["0x" + f"{i:02x}" * 20 for i in range(1, 7)]


@pytest.mark.parametrize("asked, rows, expected", [
    # NaN skipped; the largest value; of two equal largest the later row.
    ("AAA/BBB", [pair_row(P[0], float("nan")), pair_row(P[1], 7.0), pair_row(P[2], 1.0), pair_row(P[3], 7.0)],
     {"kind": "historical", "tokens": "AAA/BBB", "pool": P[3], "tvl": 7.0, "reversed": False}),
    # +0.0 above −0.0 in the total order; the pool's own order when the pair is asked reversed.
    ("BBB/AAA", [pair_row(P[4], 0.0), pair_row(P[5], -0.0)],
     {"kind": "historical", "tokens": "AAA/BBB", "pool": P[4], "tvl": 0.0, "reversed": True}),
    ("AAA/BBB", [pair_row(P[0], float("nan"))], "Spot error: No data source found for pair AAA/BBB"),
    ("AAA/BBB", [], "Spot error: No data source found for pair AAA/BBB"),
    ("AAA/BBB", [pair_row(P[0], 1.0, token0=None)], "Spot error: Pool info missing token symbol: Asset { address: "
     + P[0] + " }"),
    # a token symbol that is no valid symbol: the engine's error, with the symbol's validation report
    ("AAA/BBB", [pair_row(P[0], 1.0, token1="A/B")], "Unvalidated field in report: ValidationReport { entries: "
     '[ValidationEntry { path: "[0]", message: "does not match pattern /^[^/]+$/" }] }'),
])
def test_the_pool_of_a_pair_is_chosen_from_cached_rows(tmp_path, asked, rows, expected):
    from kelvara import _testing as t

    base, quote = asked.split("/")
    cache = tmp_path / "cache"
    cache.mkdir()
    args = f"token0 = {base}, token1 = Some({quote})"
    name = "uniswap_v3_token_pair_pools"
    t.query_cache_write_file(name, f"{name}({args})", str(cache / t.query_cache_file_name(name, args)), rows, "JSON")
    for row in rows:
        args = f"contract = Asset {{ address: {row['pool_address']} }}"
        t.query_cache_write_file("uniswap_v3_pool_info", f"uniswap_v3_pool_info({args})",
                                 str(cache / t.query_cache_file_name("uniswap_v3_pool_info", args)), POOL_INFO, "JSON")
    code = CHILD_PRELUDE + f"""
    try:
        print(json.dumps(t.pair_pool_info({asked!r})))
    except ValueError as e:
        print(json.dumps(str(e)))
    """
    env = dict(config_file(tmp_path, '[grpc]\nurl = "http://127.0.0.1:1"\n'), TARVIX_CACHE_DIR=str(cache),
               TARVIX_CACHE_ACTION="Read")
    out = last_json(run_child(code, env, tmp_path)[0])
    if isinstance(expected, str):
        assert out == expected
    else:
        assert {k: out[k] for k in expected} == expected
        assert out["decimals"] == [3, 9] and out["fee_tier"] == 3000


# A stochastic entry of a spot section (a document's, or the mapping given to with_config) is tested for
# its values before its pair's pool is looked up: a refused entry asks the market data nothing, so its
# own error shows even where the lookup would fail (here a cache that must be read holds no file), and
# it shows the process's error alone after the entry's place. The builder's own methods look the pool
# up first, and the lookup's error comes first there; once the pool is found they name the
# configuration that refused the values before its error.
SPOT_ROWS = [
    # (kind, s0, mean, vol, reason): the values as the entry's keys take them ("NaN" the decimal NaN)
    ("gbm", "NaN", 0.1, 0.2, "InitializationError: non-finite values"),
    ("gbm", 1.0, 0.1, "NaN", "InitializationError: non-finite values"),
    ("gbm", -1.0, 0.1, 0.2, "InitializationError: negative values"),
    ("wgn", 1.0, "NaN", 0.2, "InitializationError: non-finite values"),
    ("wgn", 1.0, -0.5, 0.2, "InitializationError: negative values"),
    ("wgn", 1.0, 0.5, -0.2, "InitializationError: negative values"),
    ("ou", "NaN", 0.1, 0.2, "InitializationError: non-finite values"),
    ("ou", 1.0, 0.1, "NaN", "InitializationError: non-finite values"),
]
# What the builder's methods put before the process's error.
BUILDER_PREFIX = {"gbm": "GBM process config calibrated error: ", "wgn": "WGN process config calibrated error: ",
                  "ou": "OU process config error: "}


def test_a_spot_entry_is_tested_for_its_values_before_its_pool_is_looked_up(tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    cache.mkdir()
    code = CHILD_PRELUDE + f"""
    ROWS = {SPOT_ROWS!r}
    MEAN_KEY = {{"gbm": "mu", "wgn": "mean", "ou": "mean"}}

    def entry(kind, s0, mean, vol):
        return {{"name": "AAA/BBB", kind: {{"s0": s0, MEAN_KEY[kind]: mean, "vol": vol}}}}

    def outcome(fn):
        try:
            fn()
        except Exception as e:  # noqa: BLE001
            return str(e)
        return "ok"

    def document(road, spot_entry):
        doc = {{"version": "1.0.0", "common": {{"block_number_start": 1, "block_number_end": 5, "numeraire": "BBB"}},
               "spot": {{"spot_list": [spot_entry]}}, "simulation_environment": {{}}}}
        return getattr(SimulatorConfig, "from_" + road)(json.dumps(doc)).build()

    def with_config(spot_entry):
        SpotOracleBuilder("BBB").with_config(SimulationTime.block_range(1, 5, False), {{"spot_list": [spot_entry]}})

    def builder_method(kind, s0, mean, vol):
        add = getattr(SpotOracleBuilder("BBB"), "add_" + kind + "_process")
        add(1, SimulationTime.block_range(1, 5, False), "AAA/BBB", *(float(v) for v in (s0, mean, vol)))

    out = []
    for kind, s0, mean, vol, _ in ROWS:
        e = entry(kind, s0, mean, vol)
        out.append({{"json": outcome(lambda: document("json", e)), "yaml": outcome(lambda: document("yaml", e)),
                    "with_config": outcome(lambda: with_config(e)),
                    "builder": outcome(lambda: builder_method(kind, s0, mean, vol))}})
    print(json.dumps(out))
    """
    env = dict(config_file(tmp_path, '[grpc]\nurl = "http://127.0.0.1:1"\n'), TARVIX_CACHE_DIR=str(cache),
               TARVIX_CACHE_ACTION="Read")
    out = last_json(run_child(code, env, tmp_path)[0])
    lookup = re.compile(r"^Error when creating builder: .*Error reading cache file '.*uniswap_v3_token_pair_pools")
    for (kind, s0, mean, vol, reason), got in zip(SPOT_ROWS, out):
        row = f"{kind} {s0} {mean} {vol}"
        # the document's validation refuses a negative value by its own rule first
        if got["json"].startswith("Error when creating builder: [0].spot.spot_list[0]."):
            assert got["yaml"] == got["json"] and "lower than 0" in got["json"], row
        else:
            for road in ("json", "yaml"):
                assert got[road] == f"Error when creating builder: Spot entry AAA/BBB: {reason}", (row, road)
        assert got["with_config"] == f"Error when creating builder: Spot entry AAA/BBB: {reason}", row
        assert lookup.match(got["builder"]), (row, got["builder"])
    # The builder's methods where the pair needs no lookup (no data source): their own texts.
    monkeypatch.delenv("TARVIX_CONFIG", raising=False)
    time = SimulationTime.block_range(1, 5, False)
    for kind, s0, mean, vol, reason in SPOT_ROWS:
        add = getattr(SpotOracleBuilder("USDC"), f"add_{kind}_process")
        with pytest.raises(SimulatorBuilderError) as raised:
            add(1, time, "ETH/USDC", *(float(v) for v in (s0, mean, vol)))
        assert str(raised.value) == f"Error when creating builder: Generic error: {BUILDER_PREFIX[kind]}{reason}", kind


# ---- without a data-source configuration (this process: TARVIX_CONFIG is not set) ------------------

@pytest.fixture
def offline(monkeypatch):
    # The data source is read from TARVIX_CONFIG at each use: without it these roads run offline.
    monkeypatch.delenv("TARVIX_CONFIG", raising=False)


def test_offline_runs_keep_the_defaults_and_say_why_history_is_missing(offline):
    from kelvara import _testing as t

    start, end = (datetime.datetime.fromtimestamp(s, datetime.timezone.utc) for s in (T0, T0 + 60))
    for make in (lambda: SimulationTime.block_range(0, 5, True), lambda: SimulationTime.timestamp_range(start, end, True)):
        with pytest.raises(SimulatorBuilderError, match=f"^Error when creating builder: Tarvix error: {NOT_SET}$"):
            make()
    # A stochastic pair stands on its own; a token outside the defaults is unknown.
    assert t.pair_pool_info("WETH/USDC") == {"tokens": "WETH/USDC", "kind": "custom"}
    assert t.token_description("GUSD") is None
    b = SimulatorBuilder(SimulationTime.block_range(1, 5, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
    with pytest.raises(SimulatorBuilderError, match="^Error when creating builder: Unknown token symbol GUSD$"):
        b.add_actor(ActorBuilder("bob").with_balance("GUSD", 1))
    b.add_actor(ActorBuilder("alice").with_balance("USDC", 1))
    assert wallet_metadata(b.build(), "alice")["USDC"]["decimals"] == 6


FACTORY_DOCUMENT = {
    "version": "1.0.0", "common": {"block_number_start": 1, "block_number_end": 5, "numeraire": "USDC"},
    "spot": {"spot_list": [{"name": "GUSD/USDC", "custom": {"timestamps": [0, 4000000000], "path": ["1", "1"]}}]},
    "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {
        "pools": [{"pool_name": "p", "symbol_token0": "GUSD", "symbol_token1": "USDC", "fee_tier": 0.003,
                   "initial_balance": {"amount": 1000, "unit": "token1"}}]}}}}}}


@pytest.mark.parametrize("token, config, expected", [
    ("GUSD", '[grpc]\nurl = "http://127.0.0.1:1"\n', [2, 6]),  # both looked up (token0 first)
    ("ZZZ", '[grpc]\nurl = "http://127.0.0.1:1"\n', "Error when building simulator: Token ZZZ not found"),
    # a data context that cannot be had is the answer, not a token it does not know
    ("GUSD", None, "Error when building simulator: TARVIX_CONFIG environment variable not set"),
    ("WETH", None, "Error when building simulator: TARVIX_CONFIG environment variable not set"),
    ("GUSD", "missing", "Error when building simulator: No such file or directory (os error 2)"),
], ids=["known", "unknown", "offline", "offline_embedded_token", "missing_file"])
def test_a_pool_without_decimals_takes_its_tokens_from_the_token_source(tmp_path, token, config, expected):
    document = json.loads(json.dumps(FACTORY_DOCUMENT).replace("GUSD", token))
    code = f"""
    import json, kelvara
    try:
        sim = kelvara.SimulatorConfig.from_json({json.dumps(document)!r}).build()
        pool = json.loads(sim.to_json())["inner"]["shared_state"]["protocols"]["p"]["UniswapV3Native"]
        print(json.dumps(pool["token_decimals"]))
    except Exception as e:  # noqa: BLE001
        print(json.dumps(str(e)))
    """
    if config == "missing":
        env = {"TARVIX_CONFIG": str(tmp_path / "missing.toml")}
    else:
        env = config_file(tmp_path, config) if config else {}
    assert last_json(run_child(code, env, tmp_path)[0]) == expected


@pytest.mark.parametrize("config, reason", [
    (None, "TARVIX_CONFIG environment variable not set"),
    ("missing", "No such file or directory (os error 2)"),
], ids=["unset", "missing_file"])
def test_a_historical_process_without_a_loadable_data_context_is_a_generic_error(tmp_path, config, reason):
    # "Generic error: " and the failure's text, as the process's own construction reports it.
    code = """
    import json
    from kelvara import SimulationTime, SpotOracleBuilder
    try:
        SpotOracleBuilder("USDC").add_historical_process("WETH/USDC", SimulationTime.block_range(1, 5, False))
    except Exception as e:  # noqa: BLE001
        print(json.dumps([type(e).__name__, str(e)]))
    """
    env = {"TARVIX_CONFIG": str(tmp_path / "missing.toml")} if config else {}
    assert last_json(run_child(code, env, tmp_path)[0]) == [
        "SimulatorBuilderError", f"Error when creating builder: Generic error: {reason}"]


def test_a_historical_time_asked_before_the_configuration_is_set_works_once_it_is(server, tmp_path):
    env = config_file(tmp_path, server.config())
    code = f"""
    import os
    from kelvara import SimulationTime
    try:
        SimulationTime.block_range(1002, 1008, True)
    except Exception as e:  # noqa: BLE001
        print(e)
    os.environ["TARVIX_CONFIG"] = {env["TARVIX_CONFIG"]!r}
    time = SimulationTime.block_range(1002, 1008, True)
    print(time.start_block(), time.stop_block())
    """
    out = run_child(code, {}, tmp_path)[0].splitlines()
    assert out == [f"Error when creating builder: Tarvix error: {NOT_SET}", "1002 1008"]


def test_clock_readings_before_the_listed_blocks_fall_back_to_the_first_listed_time(server, tmp_path):
    """current_time, elapsed_time and start_time answer the first listed block's time for a block
    before the list, on every road a clock reaches Python by; time_at reports the provider's failure."""
    code = CHILD_PRELUDE + """
    from surface_texts import ADDRESS

    def attempt(fn):
        try:
            value = fn()
        except Exception as e:  # noqa: BLE001 - the answer is what is checked
            return type(e).__name__ + ": " + str(e)
        return value.total_seconds() if isinstance(value, datetime.timedelta) else value.timestamp()

    def readings(clock):
        span = clock.simulation_time()
        below = span.clock_at(50)
        return {"block": clock.current_block(), "now": attempt(clock.current_time),
                "elapsed": attempt(clock.elapsed_time), "start": attempt(span.start_time),
                "below": attempt(below.current_time), "below_elapsed": attempt(below.elapsed_time),
                "time_at": attempt(lambda: span.time_at(50)),
                "below_start": attempt(lambda: below.simulation_time().start_time())}

    seen = {}

    class Generator:
        def id(self):
            return "g"

        def next(self, clock, state, metrics):
            seen.setdefault("next", readings(clock))
            return [kelvara.TxRequest("p", "g", ADDRESS, {"name": "a", "args": {}})], None

    class Protocol:
        def id(self):
            return "p"

        def build_tx_payload(self, source, sender, payload):
            return kelvara.TxRequest("p", source, sender, payload)

        def execute_tx(self, clock, state, tx):
            seen.setdefault("execute_tx", readings(clock))

        def register(self, registration):
            pass

        def describe(self, registry):
            return kelvara.ObservableDescription([], [], [])

        def observe(self, requested, clock, state):
            seen.setdefault("observe", readings(clock))
            return {}

    seen["lent, start listed"] = t.lend_clock(SimulationTime.block_range(1002, 1008, True), 1003, readings)
    seen["lent, start before the list"] = t.lend_clock(SimulationTime.block_range(5, 1003, True), 5, readings)
    builder = SimulatorBuilder(SimulationTime.block_range(1002, 1004, True),
                               SharedStateBuilder(SpotOracleBuilder("USDC")))
    builder.add_protocol(Protocol())
    builder.add_tx_generator(Generator())
    builder.set_observe_all_interval(1)
    for _ in zip(range(2), builder.build()):
        pass
    print(json.dumps(seen))
    """
    seen = last_json(run_child(code, config_file(tmp_path, server.config()), tmp_path)[0])
    listed = dict(CHAIN)
    below = "SimulatorError: Error running simulator: Cannot retrieve block info before first known block"

    def expected(first, start, block):
        def time(n):
            return float(listed[max(n, first)])
        return {"block": block, "now": time(block), "elapsed": time(block) - time(start), "start": time(start),
                "below": time(first), "below_elapsed": time(first) - time(start), "time_at": below,
                "below_start": time(start)}

    # the service lists 1000 to 1011; a historical range lists its blocks from the one before its start
    spans = {"lent, start listed": (1001, 1002), "lent, start before the list": (1000, 5),
             "next": (1001, 1002), "execute_tx": (1001, 1002), "observe": (1001, 1002)}
    assert sorted(seen) == sorted(spans)
    for road, (first, start) in spans.items():
        assert seen[road] == expected(first, start, seen[road]["block"]), road
