"""The configuration every road to the Ethereum node reads: TARVIX_CONFIG, on each call. After a
call that reached the node, TARVIX_CONFIG unset makes the next one fail with "TARVIX_CONFIG
environment variable not set"; naming another file than the one loaded (an existing one, or one
that does not exist), the next one fails naming both paths; naming the same file (spelt another
way, or through a symbolic link), it reaches the node again. A refused call sends nothing to any node
and asks the market-data service nothing for it (a time's block, the pool's positions). A provider
made with a path reads its slot 0 from the node of that path, whatever TARVIX_CONFIG says.

The roads: a provider's slot 0 at a block and at a time (the time's block from the market-data
service), a pool copied from the chain by the factory and by a document's replayed pool, and the
node's provider built alone. Each is walked after the configuration was loaded from TARVIX_CONFIG
and after a provider loaded it from its path. Each case is its own process (the configuration is
loaded once per process), against the loopback HTTPS node (trustme certificates) and the loopback
gRPC service.

Without grpcio, grpcio-tools or trustme these tests are skipped, except in CI (CI=true)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from peers import market_service  # noqa: E402
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH 0.05 % in the known-pools table
ORIGIN = 1_600_000_000
FIRST, SECOND = 100, 200  # the block each road reads from the node before and after TARVIX_CONFIG changes
P = "TarvixDataProvider error: "
NOT_SET = "TARVIX_CONFIG environment variable not set"
NODE = "TARVIX_CONFIG environment variable not set or invalid: "


def block_time(n):
    return ORIGIN + 12 * n


def slot0_words(price, tick):
    """slot0()'s seven words: the price, the tick, the oracle's three counters, the fee, unlocked."""
    values = [price, tick % 2**256, 1, 1, 1, 0, 1]
    return "0x" + "".join(f"{v:064x}" for v in values)


def replay_document(block):
    return json.dumps({"version": "1.0.0", "common": {"block_number_start": block + 1, "block_number_end": block + 3,
                                                      "numeraire": "USDC"},
                       "backtest_environment": {"protocols_to_replay": {"uniswap_v3": {"pools": [
                           {"pool_name": "p", "address": POOL}]}}}})


PRELUDE = textwrap.dedent(f"""
    import datetime, json, os
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorConfig, SpotOracleBuilder
    from kelvara import _testing, implementations, tarvix
    At = tarvix.BlockNumberOrTimestamp
    POOL = {POOL!r}

    def at_time(block):
        return At.timestamp(datetime.datetime.fromtimestamp({ORIGIN} + 12 * block + 5, datetime.timezone.utc))

    def document(block):
        return {{{FIRST}: {replay_document(FIRST)!r}, {SECOND}: {replay_document(SECOND)!r}}}[block]

    def copied_pool(block):
        return implementations.UniswapV3NativeFactory().build(
            "p", SimulationTime.block_range(block + 1, block + 3, False), SharedStateBuilder(SpotOracleBuilder("USDC")),
            {{"Historical": {{"address": POOL}}}})

    def outcome(fn):
        try:
            fn()
        except Exception as e:  # noqa: BLE001
            return [type(e).__name__, str(e)]
        return ["ok"]
""")

# Each road: what it runs at a block ({b}), and the text it fails with ({} the loader's reason).
ROADS = {
    "slot0_at_a_block": ("PROVIDER.uniswap_v3_pool_slot0_data(POOL, At.block_number({b}))",
                         ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_slot0_data: " + NODE + "{}"]),
    "slot0_at_a_time": ("PROVIDER.uniswap_v3_pool_slot0_data(POOL, at_time({b}))",
                        ["TarvixDataProviderError", P + "Error in uniswap_v3_pool_slot0_data: " + NODE + "{}"]),
    "copied_pool": ("copied_pool({b})", ["FactoryError", "Error factory: Generic error: " + NODE + "{}"]),
    "document_replay": ("SimulatorConfig.from_json(document({b})).build()",
                        ["SimulatorBuildError", "Error when building simulator: Generic error: " + NODE + "{}"]),
    "node_provider": ("_testing.build_eth_provider().read_pool_slot0(POOL, {b})", ["ValueError", NODE + "{}"]),
    # A provider made with a path: its node is that path's, whatever TARVIX_CONFIG says.
    "slot0_of_a_path_provider": ("tarvix.TarvixDataProvider(LOADED).uniswap_v3_pool_slot0_data(POOL, "
                                 "At.block_number({b}))", None),
}
# The roads that ask the market-data service about their block (a time's block, the pool's positions).
ASKS_THE_SERVICE = {"slot0_at_a_time", "copied_pool", "document_replay"}
# How the configuration was loaded before the road's first call: from TARVIX_CONFIG, or by a
# provider given its path (TARVIX_CONFIG naming the same file when the road's provider is made).
LOADS = {"environment": "", "path": "tarvix.TarvixDataProvider(LOADED)"}


def child_env(config, certs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_") and k not in ("KELVARA_LOG", "SSL_CERT_DIR")}
    env.update({"PYTHONPATH": HERE + os.pathsep + env.get("PYTHONPATH", ""), "NO_COLOR": "1",
                "SSL_CERT_FILE": str(certs.ca_file), "TARVIX_CONFIG": config})
    return env


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    folder = tmp_path_factory.mktemp("node-roads")
    certs = make_certificates(folder / "certs")
    service = market_service.start()
    pb = service.service.stubs
    h = service.service.handlers
    h["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=n, timestamp=block_time(n))
                                                for n in range(r.start_block, r.end_block + 1)])
    h["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=pb.block_pb2.BlockInfo(number=(r.timestamp - ORIGIN) // 12,
                                     timestamp=block_time((r.timestamp - ORIGIN) // 12)))
    node = JsonRpcNode(certs).start()
    for block in (FIRST, SECOND):
        node.calls[(POOL, block)] = slot0_words(2**96, 0)
        node.blocks[block] = block_object(block, block_time(block))
    loaded, other = folder / "loaded.toml", folder / "other.toml"
    loaded.write_text(service.config() + f'[eth-rpc]\nurl = "{node.url}"\n')
    other.write_text(service.config() + '[eth-rpc]\nurl = "https://127.0.0.1:9/rpc"\n')
    (folder / "link.toml").symlink_to(loaded)
    settings = {"unset": None, "another_file": str(other), "missing_file": str(folder / "nonexistent.toml"),
                "same_file": str(folder / "." / "loaded.toml"), "same_file_by_link": str(folder / "link.toml")}
    yield node, service.service, certs, str(loaded), settings
    node.stop()
    service.stop()


def node_blocks(node):
    """The blocks of the node's eth_call requests so far."""
    return [int(r.body["params"][1], 16) for r in list(node.requests)
            if isinstance(r.body, dict) and r.body.get("method") == "eth_call"]


def service_blocks(service):
    """The blocks the market-data service was asked about for a slot 0 or a pool's positions so far."""
    with service.lock:
        calls = list(service.calls)
    out = []
    for call in calls:
        if call.method == "GetLastBlockBeforeTimestamp":
            out.append((call.request.timestamp - ORIGIN) // 12)
        elif call.method == "GetPoolPositions":
            out.append(call.request.block_number)
    return out


@pytest.mark.parametrize("setting", ["unset", "another_file", "missing_file", "same_file", "same_file_by_link"])
@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("road", ROADS)
def test_every_road_to_the_node_reads_tarvix_config_on_each_call(peers, road, load, setting):
    node, service, certs, loaded, settings = peers
    code, refused = ROADS[road]
    value = settings[setting]
    change = "del os.environ['TARVIX_CONFIG']" if value is None else f"os.environ['TARVIX_CONFIG'] = {value!r}"
    script = PRELUDE + textwrap.dedent(f"""
        LOADED = {loaded!r}
        {LOADS[load]}
        PROVIDER = tarvix.TarvixDataProvider()
        first = outcome(lambda: {code.format(b=FIRST)})
        {change}
        print(json.dumps([first, outcome(lambda: {code.format(b=SECOND)})]))
    """)
    before, asked_before = len(node_blocks(node)), len(service_blocks(service))
    proc = subprocess.run([sys.executable, "-c", script], env=child_env(loaded, certs), capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    first, second = json.loads(proc.stdout)
    reached = node_blocks(node)[before:]
    asked = service_blocks(service)[asked_before:]
    assert first == ["ok"]
    if setting.startswith("same_file") or refused is None:
        assert second == ["ok"]
        assert SECOND in reached
        assert (SECOND in asked) == (road in ASKS_THE_SERVICE)
        return
    reason = NOT_SET if value is None else (
        f"the data-source configuration of this process was loaded from '{loaded}'; it cannot be loaded from "
        f"'{value}' as well (a process loads its configuration once)")
    assert second == [refused[0], refused[1].format(reason)]
    assert SECOND not in reached
    assert SECOND not in asked
