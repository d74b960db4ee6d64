"""The configuration every road without a path uses once a `TarvixDataProvider(path)` has loaded one:
such a road still reads TARVIX_CONFIG. Unset, it is refused ("TARVIX_CONFIG environment variable not
set"); naming another file, refused naming both paths; naming the same file, it uses the
configuration loaded. Nothing reaches the service of the path when a road is refused.

The roads: a provider made without a path, a historical block range, a historical spot process, a
pool started from history with its replay (the factory), a document's historical spot entry and its
replayed pool, and a snapshot of a historical run read back. Each case is its own process (the
configuration is loaded once per process), against the loopback gRPC service.

Without grpcio or grpcio-tools these tests are skipped, except in CI (CI=true)."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from peers import market_service  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_SET = "TARVIX_CONFIG environment variable not set"
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH 0.05 % in the known-pools table
COMMON = {"block_number_start": 10, "block_number_end": 12, "numeraire": "USDC"}
SPOT_DOC = {"version": "1.0.0", "common": COMMON, "spot": {"spot_list": [{"name": "WETH/USDC", "historical": {}}]},
            "simulation_environment": {}}
REPLAY_DOC = {"version": "1.0.0", "common": COMMON, "backtest_environment": {
    "protocols_to_replay": {"uniswap_v3": {"pools": [{"pool_name": "p", "address": POOL}]}}}}

PRELUDE = textwrap.dedent(f"""
    import json
    from kelvara import SharedStateBuilder, SimulationTime, Simulator, SimulatorBuilder, SimulatorConfig
    from kelvara import SpotOracleBuilder
    from kelvara import implementations, tarvix
    SPOT_DOC = {json.dumps(json.dumps(SPOT_DOC))}
    REPLAY_DOC = {json.dumps(json.dumps(REPLAY_DOC))}
    HISTORICAL_POOL = {{"Historical": {{"address": {POOL!r}}}}}

    def historical_spot_run():
        spot = SpotOracleBuilder('USDC')
        spot.add_historical_process('WETH/USDC', SimulationTime.block_range(10, 12, False))
        # The run's first block waits for the spot's first window of rates: the fetch is made.
        return next(SimulatorBuilder(SimulationTime.block_range(10, 12, False), SharedStateBuilder(spot)).build())

    def outcome(fn):
        try:
            fn()
        except Exception as e:  # noqa: BLE001
            return [type(e).__name__, str(e)]
        return ["ok"]
""")

# Each road: what it runs, the text it fails with ({} the reason) and, when it runs, what it gives and
# the service methods it calls.
ROADS = {
    "provider": ("tarvix.TarvixDataProvider()",
                 "TarvixDataProvider error: Error initializing TarvixDataProvider: {}", ["ok"], []),
    "historical_time": ("SimulationTime.block_range(10, 12, True)",
                        "Error when creating builder: Tarvix error: {}", ["ok"], ["GetBlocksByNumber"]),
    "historical_spot": ("historical_spot_run()",
                        "Error when creating builder: Generic error: {}", ["ok"], ["GetExchangeRates"]),
    # The shared state keeps no client when the configuration is refused, and the factory says so;
    # with one, the pool's start is read from the node, which no configuration here names.
    "replay_factory": ("implementations.UniswapV3NativeFactory().build('p', SimulationTime.block_range(10, 12, False), "
                       "SharedStateBuilder(SpotOracleBuilder('USDC')), HISTORICAL_POOL)",
                       "Error factory: Tarvix client is unavailable",
                       ["FactoryError", "Error factory: Generic error: eth RPC configuration missing: eth RPC "
                        "configuration missing"], []),
    "document_spot": ("next(SimulatorConfig.from_json(SPOT_DOC).build())",
                      "Error when creating builder: Spot entry WETH/USDC: historical: {}", ["ok"],
                      ["GetExchangeRates"]),
    "document_replay": ("SimulatorConfig.from_json(REPLAY_DOC).build()",
                        "Error when creating builder: Tarvix error: {}",
                        ["SimulatorBuildError", "Error when building simulator: Generic error: eth RPC configuration "
                         "missing: eth RPC configuration missing"], ["GetBlocksByNumber"]),
    "snapshot": ("Simulator.from_json(open(SNAPSHOT).read())", "Error json: {} at line 1 column ", ["ok"], []),
}


def child_env(config):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k != "KELVARA_LOG"}
    env.update({"PYTHONPATH": HERE + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1"})
    if config is not None:
        env["TARVIX_CONFIG"] = config
    return env


def run_child(code, config):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=child_env(config),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def start_service():
    running = market_service.start()
    pb = running.service.stubs
    h = running.service.handlers
    h["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=n, timestamp=1_600_000_000 + 12 * n)
                                                for n in range(r.start_block, r.end_block + 1)])
    price = (2**96).to_bytes(13, "big").lstrip(b"\0")
    h["GetExchangeRates"] = lambda r, c: iter([pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=price)
                                               for n in range(r.start_block, 20)])
    return running


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("roads")
    loaded, other = folder / "loaded.toml", folder / "other.toml"
    other.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')
    # A snapshot of a run with a historical spot process: it holds the data context by name.
    running = start_service()
    loaded.write_text(running.config())
    snapshot = folder / "snapshot.json"
    snapshot.write_text(run_child("print(SimulatorConfig.from_json(SPOT_DOC).build().to_json())", str(loaded)))
    running.stop()
    return str(loaded), str(other), str(snapshot)


@pytest.fixture
def served(files):
    """A service of each test's own behind the module's file names: a call an earlier child left on
    its way (a fetch made in the background when the child ended) reaches the earlier service."""
    loaded, other, snapshot = files
    running = start_service()
    with open(loaded, "w") as f:
        f.write(running.config())
    yield running.service, loaded, other, snapshot
    running.stop()


@pytest.mark.parametrize("environment", ["unset", "another_file", "same_file"])
@pytest.mark.parametrize("road", ROADS)
def test_a_road_without_a_path_reads_tarvix_config_after_a_path(served, road, environment):
    service, loaded, other, snapshot = served
    config = {"unset": None, "another_file": other, "same_file": loaded}[environment]
    code, refused, works, methods = ROADS[road]
    out = run_child(f"""
        SNAPSHOT = {snapshot!r}
        tarvix.TarvixDataProvider({loaded!r})
        print(json.dumps(outcome(lambda: {code})))
    """, config)
    got = json.loads(out)
    called = sorted({call.method for call in service.calls})
    if environment == "same_file":
        assert got == works
        assert set(methods) <= set(called)
        return
    reason = NOT_SET if environment == "unset" else (
        f"the data-source configuration of this process was loaded from '{loaded}'; it cannot be loaded from "
        f"'{other}' as well (a process loads its configuration once)")
    assert got[0] != "ok"
    if road == "snapshot":
        assert re.fullmatch(re.escape(refused.format(reason)) + r"\d+", got[1]), got
    else:
        assert got[1] == refused.format(reason)
    assert called == []


# A refused road loads nothing and keeps nothing: each use reads TARVIX_CONFIG again, and one that
# finds the file loaded uses its configuration.
SEQUENCE = ["another_file", "unset", "another_file", "same_file"]


@pytest.mark.parametrize("road", ROADS)
def test_a_refused_road_reads_tarvix_config_again_at_its_next_use(served, road):
    service, loaded, other, snapshot = served
    code, refused, works, methods = ROADS[road]
    paths = {"unset": None, "another_file": other, "same_file": loaded}
    out = run_child(f"""
        import os
        SNAPSHOT = {snapshot!r}
        tarvix.TarvixDataProvider({loaded!r})
        got = []
        for path in {[paths[step] for step in SEQUENCE]!r}:
            if path is None:
                os.environ.pop("TARVIX_CONFIG", None)
            else:
                os.environ["TARVIX_CONFIG"] = path
            got.append(outcome(lambda: {code}))
        print(json.dumps(got))
    """, other)
    got = json.loads(out)
    both = (f"the data-source configuration of this process was loaded from '{loaded}'; it cannot be loaded from "
            f"'{other}' as well (a process loads its configuration once)")
    refusals = {"unset": refused.format(NOT_SET), "another_file": refused.format(both)}
    assert len(got) == len(SEQUENCE) and got[-1] == works, got
    for step, answer in zip(SEQUENCE[:-1], got):
        assert answer[0] != "ok", (step, got)
        if road == "snapshot":
            assert re.fullmatch(re.escape(refusals[step]) + r"\d+", answer[1]), (step, got)
        else:
            assert answer[1] == refusals[step], (step, got)
    assert set(methods) <= {call.method for call in service.calls}
