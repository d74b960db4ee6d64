"""The one rule both remote clients apply to their endpoint URL, the market-data service's and the
Ethereum node's: credentials (the API key, the URL's user name and password) travel only over TLS,
a Unix socket or to a loopback host, in whatever spelling the URL names it. Checked against a real
gRPC service and a real JSON-RPC node on 127.0.0.1 (tests/python/peers)."""

import base64
from pathlib import Path
import sys
from urllib.parse import parse_qs

import pytest

from kelvara import _testing as t

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import market_service  # noqa: E402
from peers.jsonrpc_node import JsonRpcNode, block_object  # noqa: E402

LOOPBACK = ["127.0.0.1", "127.1", "127.254.0.9", "0x7f.0.0.1", "2130706433", "localhost", "LocalHost", "[::1]",
            "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]"]
ELSEWHERE = ["128.0.0.1", "10.0.0.1", "[::2]", "[::ffff:10.0.0.1]", "localhost.invalid", "127.0.0.1.invalid"]
GRPC_REFUSALS = {
    "key": "gRPC error: Invalid argument: the API key is sent only over https, a Unix socket or to a loopback "
           "address, not in plain text to host ",
    "user": "gRPC error: Invalid argument: the URL's user name and password are sent only over https, a Unix "
            "socket or to a loopback address, not in plain text to host ",
}
NODE_REFUSALS = {
    "key": "refusing to send the API key over plain HTTP to http://",
    "user": "refusing to send the URL's user name and password over plain HTTP to http://",
}


def outcome(fn, *args):
    try:
        fn(*args)
    except ValueError as e:
        return str(e)
    return "ok"


@pytest.mark.parametrize("credential", ["key", "user"])
@pytest.mark.parametrize("host, loopback", [(h, True) for h in LOOPBACK] + [(h, False) for h in ELSEWHERE])
def test_both_clients_send_credentials_in_plain_text_to_loopback_hosts_alone(host, loopback, credential):
    # Port 1: nothing listens there, so a call that is let through fails to connect.
    url = f"http://{'us:pw@' if credential == 'user' else ''}{host}:1/rpc"
    key = "k" if credential == "key" else None
    config = f'[grpc]\nurl = "{url}"\n' + ('api-key = "k"\n' if key else "")
    service = outcome(t.service_blocks_by_number, config, 1, 2)
    node = outcome(t.node_address, url, key)
    if loopback:
        assert service.startswith("gRPC error: grpc transport error: transport error: could not connect to ")
        assert service.endswith(": Connection refused")
        assert node == "ok" and t.node_address(url, key)["loopback"] is True
    else:
        assert service.startswith(GRPC_REFUSALS[credential] + f"'{host}'")
        assert node.startswith(NODE_REFUSALS[credential]) and "pw" not in node


@pytest.fixture(scope="module")
def service():
    running = market_service.start()
    pb = running.service.stubs
    running.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=7)])
    yield running
    running.stop()


@pytest.fixture(scope="module")
def node():
    running = JsonRpcNode().start()  # plain HTTP
    running.blocks[7] = block_object(7, 70)
    yield running
    running.stop()


@pytest.mark.parametrize("host", ["127.0.0.1", "127.1", "0x7f.0.0.1", "LOCALHOST", "[::ffff:127.0.0.1]"])
def test_credentials_reach_both_loopback_peers(service, node, host, monkeypatch):
    for name in ("TARVIX_CACHE_DIR", "TARVIX_CACHE_ACTION", "TARVIX_LOG", "no_proxy", "NO_PROXY", "no_grpc_proxy"):
        monkeypatch.delenv(name, raising=False)
    # A proxy named in the environment (nothing listens there) is passed by: loopback peers are
    # reached directly, and no proxy sees the credentials.
    for name in ("http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    key = "k&y +/=%"
    basic = "Basic " + base64.b64encode(b"us er:p@ss").decode()
    grpc_port = service.address.rsplit(":", 1)[1]
    config = f'[grpc]\nurl = "http://us%20er:p%40ss@{host}:{grpc_port}"\napi-key = "{key}"\n'
    assert t.service_blocks_by_number(config, 1, 2)[0]["number"] == 7
    metadata = service.service.calls[-1].metadata
    assert [v for k, v in metadata if k == "x-api-key"] == [key]
    assert [v for k, v in metadata if k == "authorization"] == [basic]

    node_port = node.url.split(":")[2].split("/")[0]
    provider = t.eth_provider(f"http://us%20er:p%40ss@{host}:{node_port}/rpc", key)
    assert provider.read_block(7)["timestamp"] == 70
    request = node.requests[-1]
    # libcurl's percent-encoding of the key; the user information as basic authentication.
    assert request.query == "api-key=k%26y%20%2B%2F%3D%25" and parse_qs(request.query) == {"api-key": [key]}
    assert request.headers["Authorization"] == basic
    assert "p%40ss" not in provider.shown_url and provider.shown_url.endswith("/rpc?api-key=***")
