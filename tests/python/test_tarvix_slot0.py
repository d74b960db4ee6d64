"""`TarvixDataProvider.uniswap_v3_pool_slot0_data` against a real HTTPS JSON-RPC node on 127.0.0.1
(tests/python/peers): the node of the provider's own configuration (no TARVIX_CONFIG needed), the
slot's values checked against eth_abi's encoding, the classification of failures, and a stalled node
that lets another Python thread run. Providers live in subprocesses (the data context is one per
process)."""

import json
from pathlib import Path
import sys

import pytest

from gil_probe import while_a_thread_waits
from needs import optional_module

eth_abi = optional_module("the slot 0 tests", "eth_abi")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import SILENT, JsonRpcNode, Reply, block_object, error_object  # noqa: E402
from test_tarvix_provider import P, config_file, run_python  # noqa: E402

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
EMPTY = "0x" + "ab" * 20
SLOT0_TYPES = ["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"]
PRICE = 2**160 - 1
PX = "Error in uniswap_v3_pool_slot0_data: "


def slot(price=PRICE, tick=-887272):
    return "0x" + eth_abi.encode(SLOT0_TYPES, [price, tick, 7, 723, 723, 0, True]).hex()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(certs):
    peer = JsonRpcNode(certs).start()
    yield peer
    peer.stop()


def env_for(certs, config, **extra):
    env = {"SSL_CERT_FILE": str(certs.ca_file), **extra}
    if config:
        env["TARVIX_CONFIG"] = config
    return env


def cases():
    """(date, expected outcome); the node's tables are set in the test."""
    return [
        ("B.block_number(16)", ["ok", f"UniswapV3PoolSlot0Data(timestamp=1620169800, block_number=16, tick=-887272, "
                                      f"sqrt_price_ratio_x96={PRICE})"]),
        ("B.block_number(17)", ["TarvixDataProviderError", P + PX + f"Contract Asset {{ address: {EMPTY} }} not found at block 17"]),
        ("B.block_number(18)", ["TarvixDataProviderError", P + PX + f"Contract Asset {{ address: {POOL} }} not found at block 18"]),
        ("B.block_number(19)", ["TarvixDataProviderError", P + PX + "Generic error: ABI decoding failed: re-encoding mismatch…"]),
        ("B.block_number(20)", ["TarvixDataProviderError", P + PX + "Generic error: Block not found"]),
        ("B.block_number(21)", ["TarvixDataProviderError", P + PX + "Block not found: 21"]),
        ("B.block_number(22)", ["TarvixDataProviderError", P + PX + f"Generic error: Cannot convert {2**63} to a datetime"]),
        # The header of another block: refused, never read as block 23's time.
        ("B.block_number(23)", ["TarvixDataProviderError", P + PX + "Generic error: the node answered block 23 with block 24"]),
        # HTTP 500 with a JSON-RPC error body: the node's message is kept (after the status, checked below).
        ("B.block_number(24)", ["TarvixDataProviderError", P + PX + "Generic error: HTTP status 500 from …"]),
        # The bool word is 0 or 1: 2 fails the type check, naming the tuple and the seven words.
        ("B.block_number(25)", ["TarvixDataProviderError", P + PX + 'Generic error: type check failed for '
                                f'"(uint160,int24,uint16,uint16,uint16,uint8,bool)" with data: {slot()[2:-2]}02']),
    ]


NODE_500 = ": error code -32603: state of block 24 is unavailable"


def test_slot0_reads_and_failure_classes(node, certs, tmp_path):
    node.calls[(POOL, 16)] = slot()
    node.blocks[16] = block_object(16, 1620169800)
    node.calls[(EMPTY, 17)] = "0x"                       # no code at the address: an empty answer
    node.blocks[17] = block_object(17, 1620169812)
    node.blocks[18] = block_object(18, 1620169824)       # no call result: the node says "execution reverted"
    node.calls[(POOL, 19)] = slot() + "00" * 32          # 256 bytes: not the canonical 224
    node.calls[(POOL, 20)] = slot()                      # and no block 20: null
    node.calls[(POOL, 22)] = slot()
    node.blocks[22] = block_object(22, 2**63)            # a header time beyond every date
    node.calls[(POOL, 23)] = slot()
    node.blocks[23] = block_object(24, 1620169900)       # asked for block 23, the node sends 24
    node.calls[(POOL, 25)] = slot()[:-2] + "02"           # the bool word 2
    node.blocks[25] = block_object(25, 1620169910)

    def unknown_block(request):
        body = request.body
        if isinstance(body, dict) and body.get("method") == "eth_call" and body["params"][1] == hex(21):
            error = error_object(-32001, "header not found; execution reverted")
            return Reply(200, {"Content-Type": "application/json"},
                         json.dumps({"jsonrpc": "2.0", "id": body["id"], "error": error}).encode())
        if isinstance(body, dict) and body.get("method") == "eth_call" and body["params"][1] == hex(24):
            error = error_object(-32603, "state of block 24 is unavailable")
            return Reply(500, {"Content-Type": "application/json"},
                         json.dumps({"jsonrpc": "2.0", "id": body["id"], "error": error}).encode())
        return None

    node.override = unknown_block
    # The provider names its configuration; TARVIX_CONFIG is not set.
    config = config_file(tmp_path, grpc="http://127.0.0.1:9", eth_rpc=node.url)
    contracts = {17: EMPTY}
    calls = [f"p.uniswap_v3_pool_slot0_data({contracts.get(int(date[15:-1]), POOL)!r}, {date})" for date, _ in cases()]
    out = run_python(f"""
p = tarvix.TarvixDataProvider({config!r})
print(json.dumps([outcome(lambda c=c: eval(c)) for c in {calls!r}]))
""", env_for(certs, None))
    for (date, (error, message)), (got_error, got_message) in zip(cases(), json.loads(out)):
        assert got_error == error, (date, got_message)
        if message.endswith("…"):
            assert got_message.startswith(message[:-1]), (date, got_message)
        else:
            assert got_message == message, date
    block_24 = [date for date, _ in cases()].index("B.block_number(24)")
    assert json.loads(out)[block_24][1] == P + PX + f"Generic error: HTTP status 500 from {node.url}" + NODE_500
    sent = [r.body for r in node.requests if r.body["method"] == "eth_call"]
    assert sent[0]["params"] == [{"to": POOL, "data": "0x3850c7bd"}, hex(16)]


def test_slot0_values_are_exact(node, certs, tmp_path):
    node.calls[(POOL, 5)] = slot(price=2**96, tick=-1)
    node.blocks[5] = block_object(5, 0)
    config = config_file(tmp_path, eth_rpc=node.url)
    out = run_python("""
s = tarvix.TarvixDataProvider().uniswap_v3_pool_slot0_data(%r, B.block_number(5))
print(json.dumps([s.timestamp, s.block_number, s.tick, str(s.sqrt_price_ratio_x96), s.to_dict() == {
    "timestamp": 0, "block_number": 5, "tick": -1, "sqrt_price_ratio_x96": 2**96}]))
""" % POOL.upper().replace("0X", "0x"), env_for(certs, config))
    assert json.loads(out) == [0, 5, -1, str(2**96), True]


def test_each_call_reads_the_root_certificates_again(node, certs, tmp_path):
    # The file SSL_CERT_FILE names loses its certificate between two calls, then has it again: the
    # second call fails before connecting, the third is answered; eth-rpc.md says so.
    node.calls[(POOL, 16)] = slot()
    node.blocks[16] = block_object(16, 1620169800)
    roots = tmp_path / "roots.pem"
    roots.write_bytes(certs.ca_file.read_bytes())
    config = config_file(tmp_path, eth_rpc=node.url)
    out = run_python(f"""
p = tarvix.TarvixDataProvider()
call = lambda: outcome(lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, B.block_number(16)).tick)
first = call()
open({str(roots)!r}, "w").write("no certificate here\\n")
second = call()
open({str(roots)!r}, "wb").write({certs.ca_file.read_bytes()!r})
print(json.dumps([first, second, call()]))
""", {"SSL_CERT_FILE": str(roots), "SSL_CERT_DIR": "", "TARVIX_CONFIG": config})
    answered = ["ok", "-887272"]
    assert json.loads(out) == [answered, ["TarvixDataProviderError", P + PX + "Generic error: error sending request to "
                                          f"{node.url}: the root certificate file '{roots}' (SSL_CERT_FILE) holds no "
                                          "certificate"], answered]
    doc = " ".join((Path(__file__).resolve().parents[2] / "docs" / "eth-rpc.md").read_text().split())
    assert "read anew by each call that asks the node" in doc


def test_without_an_eth_rpc_endpoint_the_call_raises_the_provider_error(certs, tmp_path):
    config = config_file(tmp_path)
    out = run_python(f"""
p = tarvix.TarvixDataProvider()
print(json.dumps([outcome(lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, B.block_number(1))),
                  outcome(lambda: p.uniswap_v3_pool_slot0_data({POOL!r}, B.timestamp(0)))]))
""", env_for(certs, config))
    expected = ["TarvixDataProviderError", P + PX + "eth RPC configuration missing"]
    assert json.loads(out) == [expected, expected]


def test_a_stalled_node_lets_another_python_thread_run(node, certs, tmp_path):
    # The worker finishes first only if the call's wait gives the interpreter's lock up (gil_probe).
    node.override = SILENT
    config = config_file(tmp_path, eth_rpc=node.url)
    out = run_python(while_a_thread_waits(f"p.uniswap_v3_pool_slot0_data({POOL!r}, B.block_number(1))"),
                     env_for(certs, config, TARVIX_CALL_TIMEOUT_SECS="3", TARVIX_CONNECT_TIMEOUT_SECS="3"))
    (error, message), events = json.loads(out)
    assert error == "TarvixDataProviderError" and message.startswith(P + PX + "Generic error: "), message
    assert events == ["worker finished", "call returned"]
