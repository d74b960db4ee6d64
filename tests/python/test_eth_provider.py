"""The Ethereum JSON-RPC provider against a real HTTPS node on 127.0.0.1 (tests/python/peers):
slot0 and block reads with their strict decoding, the node's errors, rate limits and deadlines,
certificates, the API key's handling, and the provider's configuration errors."""

import json
import os
from pathlib import Path
import subprocess
import sys
import textwrap
from urllib.parse import parse_qs, unquote_plus

import pytest

from needs import optional_module

from kelvara import _testing as t

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers.certs import make_certificates  # noqa: E402
from peers.jsonrpc_node import SILENT, JsonRpcNode, Reply, block_object, error_object  # noqa: E402

eth_abi = optional_module("the slot0 tests", "eth_abi")

POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
SLOT0_TYPES = ["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"]
SLOT0_TYPE = "(uint160,int24,uint16,uint16,uint16,uint8,bool)"
FIELDS = ["sqrt_price_x96", "tick", "observation_index", "observation_cardinality",
          "observation_cardinality_next", "fee_protocol", "unlocked"]
SLOT = [1987654321098765432109876543210, -201234, 7, 723, 723, 0, True]
KEY = "s3cr&t key"


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    for name in ("TARVIX_CACHE_DIR", "TARVIX_CACHE_ACTION", "TARVIX_LOG"):
        monkeypatch.delenv(name, raising=False)
    peer = JsonRpcNode(certs).start()
    yield peer
    peer.stop()


def encode_slot(values=SLOT):
    return eth_abi.encode(SLOT0_TYPES, values)


def word(value: int) -> bytes:
    return (value % 2**256).to_bytes(32, "big")


def slot_with_word(index, raw: bytes) -> bytes:
    data = bytearray(encode_slot())
    data[32 * index: 32 * index + 32] = raw
    return bytes(data)


def provider_error(call):
    with pytest.raises(RuntimeError) as info:
        call()
    message, kind = info.value.args
    return message, kind


# ---- slot0

def test_slot0_read_sends_eth_call_at_the_block_and_decodes_the_seven_values(node):
    node.calls[(POOL, 17_000_000)] = "0x" + encode_slot().hex()
    provider = t.eth_provider(node.url)
    assert provider.read_pool_slot0(POOL, 17_000_000) == dict(zip(FIELDS, SLOT))
    (request,) = node.requests
    assert request.body["method"] == "eth_call"
    assert request.body["params"] == [{"to": POOL, "data": "0x3850c7bd"}, hex(17_000_000)]
    assert request.body["id"] == 0 and request.headers["Content-Type"] == "application/json"


NEGATIVE_TICK_WITHOUT_SIGN = (2**24 - 5).to_bytes(32, "big")  # low 3 bytes encode -5, upper bytes zero
DECODE_CASES = [
    # (case, return data (made when the test runs), expected values or (kind, text in the message))
    ("224 bytes", lambda: encode_slot(), dict(zip(FIELDS, SLOT))),
    ("tick -1 as 32 bytes 0xff", lambda: slot_with_word(1, b"\xff" * 32), dict(zip(FIELDS, SLOT), tick=-1)),
    ("largest values", lambda: encode_slot([2**160 - 1, 2**23 - 1, 65535, 65535, 65535, 255, False]),
     dict(zip(FIELDS, [2**160 - 1, 2**23 - 1, 65535, 65535, 65535, 255, False]))),
    ("smallest tick", lambda: encode_slot([1, -(2**23), 0, 0, 0, 0, True]), dict(zip(FIELDS, [1, -(2**23), 0, 0, 0, 0, True]))),
    ("223 bytes", lambda: encode_slot()[:223], ("buffer overrun", "223 bytes")),
    ("empty", lambda: b"", ("buffer overrun", "0 bytes")),
    ("256 bytes", lambda: encode_slot() + bytes(32), ("re-encoding mismatch", "256 bytes")),
    ("price with an upper byte set", lambda: slot_with_word(0, b"\x01" + word(5)[1:]), ("type check", SLOT0_TYPE)),
    ("price of 161 bits", lambda: slot_with_word(0, word(2**160)), ("type check", SLOT0_TYPE)),
    ("negative tick without its sign extension", lambda: slot_with_word(1, NEGATIVE_TICK_WITHOUT_SIGN), ("type check", SLOT0_TYPE)),
    ("positive tick with 0xff upper bytes", lambda: slot_with_word(1, b"\xff" * 29 + b"\x00\x00\x05"), ("type check", SLOT0_TYPE)),
    ("observation index of 17 bits", lambda: slot_with_word(2, word(2**16)), ("type check", SLOT0_TYPE)),
    ("fee protocol of 9 bits", lambda: slot_with_word(5, word(256)), ("type check", SLOT0_TYPE)),
    # the bool word is 0 or 1, nothing else
    ("seventh word 0", lambda: slot_with_word(6, word(0)), dict(zip(FIELDS, SLOT), unlocked=False)),
    ("seventh word 1", lambda: slot_with_word(6, word(1)), dict(zip(FIELDS, SLOT), unlocked=True)),
    ("seventh word 2", lambda: slot_with_word(6, word(2)), ("type check", SLOT0_TYPE)),
    ("seventh word 255", lambda: slot_with_word(6, word(255)), ("type check", SLOT0_TYPE)),
    ("seventh word of 9 bits", lambda: slot_with_word(6, word(256)), ("type check", SLOT0_TYPE)),
    ("seventh word with its first byte set", lambda: slot_with_word(6, b"\x01" + bytes(31)), ("type check", SLOT0_TYPE)),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in DECODE_CASES], ids=[c[0] for c in DECODE_CASES])
def test_slot0_return_is_decoded_strictly(node, make, expected):
    data = make()
    node.calls[(POOL, 16)] = "0x" + data.hex()
    provider = t.eth_provider(node.url)
    if isinstance(expected, dict):
        assert provider.read_pool_slot0(POOL, 16) == expected
        assert t.decode_slot0_return(data) == expected
        return
    kind, text = expected
    message, got = provider_error(lambda: provider.read_pool_slot0(POOL, 16))
    assert got == f"decode:{kind}" and text in message
    if kind == "type check":
        assert message == f'type check failed for "{SLOT0_TYPE}" with data: {data.hex()}'
    with pytest.raises(ValueError) as info:
        t.decode_slot0_return(data)
    assert info.value.args == (message, kind)


@pytest.mark.parametrize("result", ['"0x123"', '"3850"', '"0xzz"', "17", "null"])
def test_call_result_that_is_not_hex_data_is_a_decode_error(node, result):
    node.override = lambda request: Reply(200, {}, f'{{"jsonrpc":"2.0","id":{request.body["id"]},"result":{result}}}'.encode())
    message, kind = provider_error(lambda: t.eth_provider(node.url).read_pool_slot0(POOL, 1))
    assert kind == "decode" and message.startswith("invalid call result")


@pytest.mark.parametrize("body, kind, text", [
    (b'{"jsonrpc":"2.0","id":99,"result":"0x"}', "invalid_answer", "invalid JSON-RPC response: the id 99 answers the request 0"),
    (b'{"jsonrpc":"2.0","id":0}', "invalid_answer", 'not exactly one of "result" and "error"'),
    (b'{"jsonrpc":"2.0","id":0,"result":"0x"', "invalid_answer", "invalid JSON-RPC response"),
    (b'[{"jsonrpc":"2.0","id":0,"result":"0x"}]', "refused", "Batch requests are not supported yet"),
])
def test_answers_that_are_no_reply_to_the_request_are_refused(node, body, kind, text):
    node.override = lambda request: Reply(200, {}, body)
    message, got = provider_error(lambda: t.eth_provider(node.url).read_pool_slot0(POOL, 1))
    assert got == f"transport:{kind}" and text in message


# ---- blocks

def test_block_read_returns_the_header_and_null_is_block_not_found(node):
    node.blocks[18_000_000] = block_object(18_000_000, 1_693_066_895)
    provider = t.eth_provider(node.url)
    header = provider.read_block(18_000_000)
    assert header == {"number": 18_000_000, "hash": "0x" + f"{18_000_000:064x}",
                      "parent_hash": "0x" + f"{17_999_999:064x}", "timestamp": 1_693_066_895}
    assert node.requests[0].body["params"] == [hex(18_000_000), False]
    assert provider_error(lambda: provider.read_block(18_000_001)) == ("Block not found", "block_not_found")
    assert [r.body["id"] for r in node.requests] == [0, 1]


@pytest.mark.parametrize("change, text", [
    ({"number": "0x01"}, '"number" is not a quantity'),
    ({"timestamp": 5}, '"timestamp" is not a quantity'),
    ({"timestamp": "0x10000000000000000"}, '"timestamp" is not a quantity'),
    ({"hash": "0x12"}, '"hash" is not "0x" and 64 hexadecimal digits'),
    ({"parentHash": None}, '"parentHash" is not'),
])
def test_malformed_block_headers_are_decode_errors(node, change, text):
    node.blocks[7] = {**block_object(7, 100), **change}
    message, kind = provider_error(lambda: t.eth_provider(node.url).read_block(7))
    assert kind == "decode" and text in message


# ---- the node's errors, rate limits, deadlines, certificates

@pytest.mark.parametrize("error, kind, text", [
    (error_object(-32001, "Resource not found"), "node:-32001", "error code -32001: Resource not found"),
    (error_object(3, "execution reverted", "0x08c379a0"), "node:3", "error code 3: execution reverted, data: \"0x08c379a0\""),
    (error_object(-32000, "execution reverted"), "node:-32000", "error code -32000: execution reverted"),
])
def test_node_errors_reach_the_caller(node, error, kind, text):
    node.errors["eth_call"] = error
    message, got = provider_error(lambda: t.eth_provider(node.url).read_pool_slot0(POOL, 5))
    assert got == kind and text in message


def test_rate_limited_request_is_sent_at_most_eleven_times(node):
    node.override = lambda request: Reply(429, {"Retry-After": "0"})
    message, kind = provider_error(lambda: t.eth_provider(node.url).read_block(1))
    assert kind == "transport:rate_limited" and "429" in message
    assert node.count == 11


def test_rate_limit_that_lifts_is_retried_to_the_answer(node):
    node.blocks[3] = block_object(3, 30)

    def limit_twice(request):
        return Reply(429, {"Retry-After": "0"}) if node.count <= 2 else None
    node.override = limit_twice
    assert t.eth_provider(node.url).read_block(3)["timestamp"] == 30
    assert node.count == 3


def test_node_rate_limit_error_is_retried_too(node):
    node.blocks[3] = block_object(3, 30)
    node.override = lambda request: (
        Reply(200, {}, json.dumps({"jsonrpc": "2.0", "id": request.body["id"],
                                   "error": error_object(429, "Too Many Requests")}).encode())
        if node.count <= 1 else None)
    assert t.eth_provider(node.url).read_block(3)["number"] == 3
    assert node.count == 2


def test_retry_after_beyond_the_deadline_ends_with_the_429_error_at_once(node):
    node.override = lambda request: Reply(429, {"Retry-After": "86400"})
    message, kind = provider_error(lambda: t.eth_provider(node.url).read_block(1))
    assert kind == "transport:rate_limited"
    assert message == f"HTTP status 429 (Too Many Requests) from {node.url}"
    assert node.count == 1


def test_other_http_statuses_fail_at_once(node):
    node.override = lambda request: Reply(503, {}, b"busy")
    message, kind = provider_error(lambda: t.eth_provider(node.url).read_block(1))
    assert (message, kind) == (f"HTTP status 503 from {node.url}", "transport:http")
    assert node.count == 1


def test_untrusted_certificate_is_refused(node, tmp_path, monkeypatch):
    other = make_certificates(tmp_path / "other")
    monkeypatch.setenv("SSL_CERT_FILE", str(other.ca_file))
    message, kind = provider_error(lambda: t.eth_provider(node.url, "k").read_block(1))
    assert kind == "transport:http" and "certificate" in message
    assert message.startswith(f"error sending request to {node.url}?api-key=***: ")
    assert node.count == 0


def test_certificate_directory_is_used_alone_and_beside_a_file(node, tmp_path, monkeypatch):
    directory = tmp_path / "cadir"
    directory.mkdir()
    (directory / "notes.txt").write_text("not a certificate")
    (directory / "local-ca.pem").write_bytes(node.certs.ca_file.read_bytes())
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.setenv("SSL_CERT_DIR", str(directory))
    node.blocks[1] = block_object(1, 10)
    assert t.eth_provider(node.url).read_block(1)["timestamp"] == 10
    # Beside a file of another authority, the directory's certificates are trusted too.
    other = make_certificates(tmp_path / "other")
    monkeypatch.setenv("SSL_CERT_FILE", str(other.ca_file))
    assert t.eth_provider(node.url).read_block(1)["timestamp"] == 10


CHILD = textwrap.dedent("""
    import json, sys, threading
    from kelvara import _testing as t
    state = {"inside": False, "finished_inside": None}
    started = threading.Event()
    def other_work():
        started.wait()
        total = 0
        for i in range(1_000_000):  # pure Python: runs only while it holds the interpreter
            total += i
        state["finished_inside"] = state["inside"]
    worker = threading.Thread(target=other_work)
    worker.start()
    provider = t.eth_provider(sys.argv[1])
    state["inside"] = True
    started.set()
    try:
        provider.read_block(1)
        out = {"kind": None}
    except RuntimeError as e:
        out = {"message": e.args[0], "kind": e.args[1]}
    state["inside"] = False
    worker.join()
    out["finished_inside"] = state["finished_inside"]
    print(json.dumps(out))
""")


def test_silent_node_hits_the_deadline_while_another_python_thread_runs(node):
    node.override = SILENT
    # The connection (a TLS handshake with the node of this process) has as long as the call: a busy
    # machine's delays never make it the connect timeout that ends the call.
    env = dict(os.environ, TARVIX_CALL_TIMEOUT_SECS="3", TARVIX_CONNECT_TIMEOUT_SECS="3")
    done = subprocess.run([sys.executable, "-c", CHILD, node.url], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["kind"] == "transport:deadline", out
    assert out["message"].startswith(f"error sending request to {node.url}: ")
    # The other thread's Python work ended while the request still waited: the interpreter was let go.
    assert out["finished_inside"] is True


# ---- the API key and the URL

# The URL itself may hold the key too (percent-encoded, in its path or query): it is hidden there as well.
@pytest.mark.parametrize("path, shown_path", [("", ""), ("/v2/s3cr%26t%20key", "/v2/***"),
                                              ("?token=s3cr%26t%20key", "?token=***&")])
def test_api_key_reaches_the_node_percent_encoded_and_is_shown_nowhere(node, tmp_path, monkeypatch, path, shown_path):
    cache, log = tmp_path / "cache", tmp_path / "calls.log"
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(cache))
    monkeypatch.setenv("TARVIX_LOG", str(log))
    node.blocks[9] = block_object(9, 90)
    provider = t.eth_provider(node.url + path, KEY)
    assert provider.read_block(9)["timestamp"] == 90
    query = node.requests[0].query
    assert query.endswith("api-key=s3cr%26t%20key")
    assert parse_qs(query)["api-key"] == [KEY]
    assert provider.shown_url == node.url + shown_path + ("" if "?" in path else "?") + "api-key=***"
    # Failures name the URL with the key hidden.
    node.override = lambda request: Reply(500, {}, b"")
    message, _ = provider_error(lambda: provider.read_block(10))
    assert message == f"HTTP status 500 from {provider.shown_url}"
    node.override = lambda request: Reply(200, {}, b"not json")
    message, kind = provider_error(lambda: provider.read_block(11))
    assert kind == "transport:invalid_answer" and "api-key=***" in message
    texts = [p.read_bytes() for p in cache.rglob("*") if p.is_file()] + [log.read_bytes()]
    assert texts and all(b"s3cr" not in text and b"%26t" not in text for text in texts)
    assert provider.shown_url.encode() in log.read_bytes()


# A key written into the URL as well, in any spelling: some of its characters percent-encoded, in
# either case of hexadecimal digits, an escape's '%' or digit escaped once more, a blank as '+'.
URL_KEY = "Qz7W&m4Rt9 Xv2~Lp8K/d3Y"


def escaped(c, upper=True):
    text = "".join(f"%{b:02X}" for b in c.encode())
    return text if upper else text.lower()


SPELLINGS = {
    "every other character": "".join(escaped(c) if i % 2 == 0 else c for i, c in enumerate(URL_KEY)),
    "the first character, lower-case": escaped("Q", False) + URL_KEY[1:].replace(" ", "%20"),
    "the last character": URL_KEY[:-1].replace(" ", "%20") + escaped("Y"),
    "the reserved ones, lower-case": "".join(escaped(c, False) if c in "& ~/" else c for c in URL_KEY),
    "one encoded twice": URL_KEY.replace("&", "%2526").replace(" ", "%20"),
    "a digit of an escape escaped": URL_KEY.replace("&", "%%326").replace(" ", "%20"),
    "the blank as +": URL_KEY.replace(" ", "+").replace("/", "%2F"),
    "all but one": "".join(escaped(c) for c in URL_KEY[:-1]) + URL_KEY[-1],
}
PLACES = ["/v2/{}", "/rpc?token={}", "/a/{}/b?x={}"]


def decoded(text):
    """`text` percent-decoded until nothing more decodes."""
    while (once := unquote_plus(text)) != text:
        text = once
    return text


def shows_url_key(text):
    """Whether `text` shows four consecutive characters of URL_KEY, as it is or decoded."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return any(URL_KEY[i:i + 4] in form for form in (text, decoded(text)) for i in range(len(URL_KEY) - 3))


@pytest.mark.parametrize("spelling", SPELLINGS.values(), ids=SPELLINGS.keys())
@pytest.mark.parametrize("place", PLACES)
def test_a_key_in_the_url_is_hidden_however_it_is_encoded(spelling, place):
    assert decoded(spelling) == URL_KEY
    written = place.format(spelling, spelling)
    shown = t.node_address("https://node.example" + written, URL_KEY)["shown_url"]
    assert not shows_url_key(shown), shown
    assert shown.startswith("https://node.example/") and shown.endswith("api-key=***")
    with pytest.raises(ValueError) as info:
        t.node_address("http://node.example" + written, URL_KEY)
    assert str(info.value).startswith("refusing to send the API key over plain HTTP to http://node.example/")
    assert not shows_url_key(str(info.value)), str(info.value)


@pytest.mark.parametrize("spelling", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_a_key_in_the_url_is_in_no_error_and_no_call_log_line(node, tmp_path, monkeypatch, spelling):
    cache, log = tmp_path / "cache", tmp_path / "calls.log"
    monkeypatch.setenv("TARVIX_CACHE_DIR", str(cache))
    monkeypatch.setenv("TARVIX_LOG", str(log))
    node.blocks[9] = block_object(9, 90)
    provider = t.eth_provider(node.url + "/v2/" + spelling, URL_KEY)
    assert provider.read_block(9)["timestamp"] == 90
    assert parse_qs(node.requests[0].query)["api-key"] == [URL_KEY]
    messages = [provider.shown_url]
    # The node's failures, and a node that cannot be reached.
    node.override = lambda request: Reply(500, {}, b"")
    messages.append(provider_error(lambda: provider.read_block(10))[0])
    node.override = lambda request: Reply(200, {}, b"not json")
    messages.append(provider_error(lambda: provider.read_block(11))[0])
    # A node whose rate-limit errors quote the request it was sent, key and all, until the tries run out.
    node.override = lambda request: Reply(200, {"Retry-After": "0"}, json.dumps({
        "jsonrpc": "2.0", "id": request.body["id"],
        "error": error_object(429, f"slow down: {request.path}?{request.query}")}).encode())
    message, kind = provider_error(lambda: provider.read_block(13))
    assert kind == "transport:rate_limited" and "slow down: /rpc/v2/***?api-key=***" in message, message
    messages.append(message)
    # Port 1: nothing listens there.
    messages.append(provider_error(lambda: t.eth_provider("https://127.0.0.1:1/v2/" + spelling, URL_KEY).read_block(12))[0])
    assert messages[-1].startswith("error sending request to https://127.0.0.1:1/v2/***?api-key=***: "), messages
    texts = messages + [p.read_bytes() for p in cache.rglob("*") if p.is_file()] + [log.read_bytes()]
    assert len(texts) > len(messages) + 1
    assert not [text for text in texts if shows_url_key(text)]


def test_url_with_a_query_gets_the_key_as_one_more_parameter(node):
    node.blocks[2] = block_object(2, 20)
    t.eth_provider(node.url + "?chain=1#part", "a#b").read_block(2)
    assert node.requests[0].query == "chain=1&api-key=a%23b"


@pytest.mark.parametrize("url, key, error", [
    ("http://node.example/rpc", "k", "refusing to send the API key over plain HTTP to http://node.example/rpc?api-key=***"),
    ("http://user:pw@node.example/", "k", "refusing to send the API key over plain HTTP to http://node.example/?api-key=***"),
    ("http://node.example/v2/pw-k", "pw-k", "refusing to send the API key over plain HTTP to http://node.example/v2/***?api-key=***"),
    ("http://user:pw@node.example/", None, "refusing to send the URL's user name and password over plain HTTP to http://node.example/"),
    ("ftp://node.example/", None, 'unsupported URL scheme "ftp" in ftp://node.example/ (http or https)'),
    ("node.example/rpc", None, "invalid URL: "),
    ("https://", None, "invalid URL: "),
    ("https://node.example:99999/", None, "invalid URL: "),
])
def test_unusable_endpoints_are_refused_before_connecting(url, key, error):
    with pytest.raises(ValueError) as info:
        t.eth_provider(url, key)
    assert str(info.value).startswith(error)
    assert "pw" not in str(info.value)


@pytest.mark.parametrize("url, local, interval", [
    ("https://localhost:8545/", True, 250),
    ("https://127.0.0.1:8545/", True, 250),
    ("http://127.0.0.2/", False, 7000),
    ("http://[::1]:8545/", False, 7000),
    ("https://node.example/", False, 7000),
])
def test_local_endpoints_poll_every_250_ms(url, local, interval):
    provider = t.eth_provider(url)
    assert (provider.local, provider.polling_interval_ms) == (local, interval)


@pytest.mark.parametrize("url", ["http://127.0.0.1:1/", "http://127.0.0.9:1/", "http://localhost:1/", "http://[::1]:1/"])
def test_a_key_may_go_to_loopback_over_plain_http(url):
    assert t.node_address(url, "k")["request_url"] == url + "?api-key=k"


# ---- building from the configuration (each in its own process: the configuration loads once)

BUILD = textwrap.dedent("""
    from kelvara import _testing as t
    try:
        p = t.build_eth_provider()
        print("built", p.shown_url)
    except ValueError as e:
        print("error", e)
""")


@pytest.mark.parametrize("config, expected", [
    (None, "error TARVIX_CONFIG environment variable not set or invalid: TARVIX_CONFIG environment variable not set"),
    ("[grpc]\nurl = \"http://127.0.0.1:1\"\n", "error eth RPC configuration missing: eth RPC configuration missing"),
    ("[eth-rpc]\nurl = \"not a url\"\n", "error invalid URL: "),
    ("[eth-rpc]\nurl = \"https://node.example/rpc\"\napi-key = \"s3cr&t key\"\n", "built https://node.example/rpc?api-key=***"),
])
def test_build_eth_provider_returns_errors(tmp_path, config, expected):
    env = {k: v for k, v in os.environ.items() if k != "TARVIX_CONFIG"}
    if config is not None:
        (tmp_path / "config.toml").write_text(config)
        env["TARVIX_CONFIG"] = str(tmp_path / "config.toml")
    done = subprocess.run([sys.executable, "-c", BUILD], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(expected)
    assert "s3cr" not in done.stdout
