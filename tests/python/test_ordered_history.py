"""History in chain order, or refused: the loopback gRPC service of tests/python/peers answers out of
order or with gaps, and TarvixDataProvider and historical runs refuse the answer (with a text that
names the blocks) instead of replaying or pricing it, and cache nothing; a snapshot whose historical
rates do not ascend is refused when read. A historical process asks for its first window of rates
once, however many copies of it the run makes, and a failed fetch is named generic once. Pool-call
failures carry the prefixes of the other roads, and `uniswap_v3_pool_info` raises the provider's
error for an unusable address.

Each provider or run is its own process: the data-source configuration is loaded once per process.
A test that starts the service is skipped without grpcio or grpcio-tools, except in CI (CI=true)."""

import json
import os
import subprocess
import sys

import pytest

from needs import optional_module
from peers import market_service
from market_fixtures import server, service  # noqa: F401  (the loopback service)

grpc = optional_module("the ordered-history tests", "grpc")

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH in the known-pools table
T0 = 1_600_000_000
P = "TarvixDataProvider error: "
MINT = bytes.fromhex("3c8a7d8d") + bytes.fromhex(
    # mint(0xab…ab, -600, 600, 5000, b"") as eth_abi encodes it
    "000000000000000000000000abababababababababababababababababababab"
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffda8"
    "0000000000000000000000000000000000000000000000000000000000000258"
    "0000000000000000000000000000000000000000000000000000000000001388"
    "00000000000000000000000000000000000000000000000000000000000000a0"
    "0000000000000000000000000000000000000000000000000000000000000000")


# Handlers answering with messages of the service's stubs, made when the running service calls them.

def blocks(numbers):
    def answer(r, c):
        pb = market_service.load_stubs()
        return iter([pb.block_pb2.BlockInfo(number=n, timestamp=T0 + 12 * n) for n in numbers])
    return answer


def traces(points):
    """TraceRows of one mint each at the (block, transaction) points, in the order given."""
    def answer(r, c):
        pb = market_service.load_stubs()
        return iter([pb.trace_pb2.TraceRow(block_number=b, tx_index=i, address_from=b"\xcd" * 20, input=MINT)
                     for b, i in points])
    return answer


def rates(numbers):
    def answer(r, c):
        pb = market_service.load_stubs()
        return iter([pb.uniswap_pb2.ExchangeRate(block_number=n, sqrt_price_x96=(2**96 + n * 2**90).to_bytes(13, "big"))
                     for n in numbers])
    return answer


def iso(n):
    import datetime

    return datetime.datetime.fromtimestamp(T0 + 12 * n, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def child_env(tmp_path, server):
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    cache = tmp_path / "cache"
    cache.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(TARVIX_CONFIG=str(config), TARVIX_CACHE_DIR=str(cache))
    return env, cache


PROVIDER = """
import datetime, json, sys
from kelvara import tarvix
B = tarvix.BlockNumberOrTimestamp
POOL = sys.argv[1]
p = tarvix.TarvixDataProvider()
out = []
for call in sys.stdin.read().splitlines():
    try:
        result = eval(call)
        out.append(["ok", repr(result.move_as_dict() if hasattr(result, "move_as_dict") else result)])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""


def run_provider(env, calls):
    proc = subprocess.run([sys.executable, "-c", PROVIDER, POOL], input="\n".join(calls), env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


def cache_files(cache):
    return sorted(p.name for p in cache.rglob("*") if p.is_file())


CALLS = "p.uniswap_v3_pool_calls(POOL, B.block_number(10), B.block_number(20))"
BLOCKS = "p.blocks_by_number('Ethereum', 1000, 1010)"


@pytest.mark.parametrize("method, answer, call, text", [
    ("GetTraces", traces([(11, 0), (14, 2), (12, 5)]), CALLS,
     "Error in uniswap_v3_pool_calls: Pool calls out of order: the call at block 12 (transaction 5) follows the call "
     "at block 14 (transaction 2)"),
    ("GetTraces", traces([(11, 0), (12, 3), (12, 1)]), CALLS,
     "Error in uniswap_v3_pool_calls: Pool calls out of order: the call at block 12 (transaction 1) follows the call "
     "at block 12 (transaction 3)"),
    ("GetBlocksByNumber", blocks([1000, 1001, 1002, 1003, 1006, 1007]), BLOCKS,
     f"Error in blocks query: Generic error: Blocks missing: block 1006 ({iso(1006)}) follows block 1003 "
     f"({iso(1003)}), without blocks 1004 to 1005"),
    ("GetBlocksByTimestamp", blocks([1000, 1002]),
     "p.blocks_by_timestamp('Ethereum', datetime.datetime(2020, 9, 13, tzinfo=datetime.timezone.utc))",
     f"Error in blocks query: Generic error: Blocks missing: block 1002 ({iso(1002)}) follows block 1000 "
     f"({iso(1000)}), without block 1001"),
])
def test_answers_out_of_order_or_with_gaps_are_refused_and_not_cached(server, service, tmp_path, method, answer, call,
                                                                      text):
    env, cache = child_env(tmp_path, server)
    service.handlers[method] = answer
    assert run_provider(env, [call]) == [["TarvixDataProviderError", P + text]]
    assert cache_files(cache) == []


def test_answers_in_order_pass_and_are_cached(server, service, tmp_path):
    env, cache = child_env(tmp_path, server)
    service.handlers["GetTraces"] = traces([(11, 0), (11, 0), (12, 1), (14, 0)])  # repeats kept
    service.handlers["GetBlocksByNumber"] = blocks(range(1000, 1011))
    (kind, calls), (kind2, rows) = run_provider(env, [CALLS, BLOCKS])
    assert kind == kind2 == "ok"
    assert "'block_number': [11, 11, 12, 14]" in calls and "'number': [" + ", ".join(map(str, range(1000, 1011))) in rows
    assert len(cache_files(cache)) == 2


def cut_after_one(request, context):
    yield next(traces([(11, 0)])(request, context))
    context.abort(grpc.StatusCode.DATA_LOSS, "cut")


@pytest.mark.parametrize("answer, text", [
    (lambda r, c: c.abort(grpc.StatusCode.UNAVAILABLE, "down"),
     "gRPC error: grpc status: status: 'The service is currently unavailable', self: \"down\""),
    (lambda r, c: cut_after_one(r, c),
     "stream error: status: 'Unrecoverable data loss or corruption', self: \"cut\""),
])
def test_pool_call_failures_carry_the_prefixes_of_the_other_roads(server, service, tmp_path, answer, text):
    env, _ = child_env(tmp_path, server)
    service.handlers["GetTraces"] = answer
    assert run_provider(env, [CALLS]) == [["TarvixDataProviderError", P + "Error in uniswap_v3_pool_calls: " + text]]


HISTORICAL = """
import json, sys
from kelvara import SharedStateBuilder, SimulationTime, Simulator, SimulatorBuilder, SpotOracleBuilder
mode = sys.argv[1]
time = SimulationTime.block_range(10, 20, False)
spot = SpotOracleBuilder("WETH")
spot.add_historical_process("UNI/WETH", time)
b = SimulatorBuilder(time, SharedStateBuilder(spot))
b.set_observe_all_interval(1)
out = {"blocks": []}
try:
    sim = b.build()
    for step in sim:
        out["blocks"].append(step.block)
        if mode == "snapshot" and step.block == 12:
            out["snapshot"] = sim.to_json()
            break
except Exception as e:
    out["error"] = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def run_historical(env, mode="run"):
    proc = subprocess.run([sys.executable, "-c", HISTORICAL, mode], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_the_first_rate_window_is_asked_for_once(server, service, tmp_path):
    env, cache = child_env(tmp_path, server)
    env["TARVIX_CACHE_ACTION"] = "Skip"
    service.handlers["GetExchangeRates"] = rates(range(9, 21))
    service.handlers["GetBlocksByNumber"] = lambda r, c: blocks(range(r.start_block, r.end_block + 1))(r, c)
    out = run_historical(env)
    assert out == {"blocks": list(range(10, 21))}
    asked = [(c.request.start_block, c.request.end_block) for c in service.calls if c.method == "GetExchangeRates"]
    assert asked == [(9, 20)]


def test_a_failed_rate_fetch_is_named_generic_once(server, service, tmp_path):
    env, _ = child_env(tmp_path, server)
    service.handlers["GetExchangeRates"] = lambda r, c: c.abort(grpc.StatusCode.UNAVAILABLE, "down")
    out = run_historical(env)
    assert out == {"blocks": [], "error": "SimulatorError: Error running simulator: Generic error: gRPC error: grpc "
                                          "status: status: 'The service is currently unavailable', self: \"down\""}


def find_rates(node):
    if isinstance(node, dict):
        if "rates" in node and isinstance(node["rates"], list):
            return node["rates"]
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = find_rates(child)
        if found is not None:
            return found
    return None


READ = """
import sys
from kelvara import Simulator
try:
    Simulator.from_json(sys.stdin.read())
    print("ok")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


def test_a_snapshot_with_rates_out_of_order_is_refused_when_read(server, service, tmp_path):
    env, _ = child_env(tmp_path, server)
    service.handlers["GetExchangeRates"] = rates(range(9, 21))
    service.handlers["GetBlocksByNumber"] = lambda r, c: blocks(range(r.start_block, r.end_block + 1))(r, c)
    snapshot = run_historical(env, "snapshot")["snapshot"]
    outcomes = []
    for change in [None, "swap", "repeat"]:
        doc = json.loads(snapshot)
        points = find_rates(doc)
        assert [p[0] for p in points] == list(range(9, 21))
        if change == "swap":
            points[3], points[4] = points[4], points[3]
        elif change == "repeat":
            points[5] = [points[4][0]] + points[5][1:]
        proc = subprocess.run([sys.executable, "-c", READ], input=json.dumps(doc), env=env, capture_output=True,
                              text=True, timeout=60)
        outcomes.append(proc.stdout.strip())
    assert outcomes[0] == "ok"
    assert "historical rates out of order: block 12 follows block 13" in outcomes[1], outcomes[1]
    assert "historical rates out of order: block 13 follows block 13" in outcomes[2], outcomes[2]
