"""The market-data service client against a real gRPC service: a grpcio server (tests/python/peers)
whose stubs are generated from proto/ at test time, on 127.0.0.1, over TLS with a test CA, and on a
Unix socket. The client's queries are reached through kelvara._testing; the requests are checked
as the server received them.

A test whose package is missing (grpcio and grpcio-tools for the service, trustme for TLS, eth_abi
for the pool calls' inputs) is skipped, except in CI (CI=true), where it fails. Settings read once per process (the connect timeout, the call deadline) are tested in child
processes."""

import errno
import math
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from needs import missing, optional_module

from kelvara import _testing as t
from peers import certs, market_service
from market_fixtures import server, service  # noqa: F401  (the loopback service)

grpc = optional_module("the market-service tests", "grpc")
eth_abi = optional_module("the pool-call tests", "eth_abi")

# A pool of the known-pools table: USDC (6 decimals) / WETH (18 decimals).
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"
UNKNOWN_POOL = "0x" + "11" * 20
# How long a call refused "at once" may take here: far more than it takes (milliseconds), so that a
# busy machine passes; one that waited for the connect timeout would take 30 s.
AT_ONCE = 20.0
SELECTORS = ["a34123a7", "4f1eb3d8", "3c8a7d8d", "128acb08"]  # burn, collect, mint, swap
STATUS_TEXTS = [
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
]


@pytest.fixture
def pb(server):
    return server.service.stubs


def call_error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as err:
        fn(*args, **kwargs)
    return str(err.value)


def swap_input(recipient, zero_for_one, amount, limit):
    return bytes.fromhex("128acb08") + eth_abi.encode(["address", "bool", "int256", "uint160", "bytes"],
                                              [recipient, zero_for_one, amount, limit, b""])


def mint_input(recipient, lower, upper, amount):
    return bytes.fromhex("3c8a7d8d") + eth_abi.encode(["address", "int24", "int24", "uint128", "bytes"],
                                              [recipient, lower, upper, amount, b""])


# ---- rows of each query and the requests the service saw ----------------------------------------

def test_block_ranges(server, service, pb):
    blocks = [pb.block_pb2.BlockInfo(number=5, timestamp=86401), pb.block_pb2.BlockInfo(number=5, timestamp=86401),
              pb.block_pb2.BlockInfo(number=4294967295, timestamp=4294967295)]
    service.handlers["GetBlocksByNumber"] = lambda r, c: iter(blocks)
    service.handlers["GetBlocksByTimestamp"] = lambda r, c: iter(blocks[:1])
    expected = [{"number": 5, "timestamp": "1970-01-02T00:00:01Z"}] * 2 + [
        {"number": 4294967295, "timestamp": "2106-02-07T06:28:15Z"}]
    assert t.service_blocks_by_number(server.config(), 100, None) == expected
    assert t.service_blocks_by_number(server.config(), 0, 0) == expected
    assert t.service_blocks_by_timestamp(server.config(), "2024-01-01T00:00:00.999Z", None) == expected[:1]
    assert t.service_blocks_by_timestamp(server.config(), "1970-01-01T00:00:00Z", "2106-02-07T06:28:15Z") == expected[:1]
    sent = [call.request.SerializeToString().hex() for call in service.calls]
    # 100 and no end: 08 64 10 FF FF FF FF 0F; 0 and 0: nothing at all.
    by_time = pb.block_pb2.GetBlocksByTimestampRequest(start_timestamp=1704067200, end_timestamp=4294967295)
    assert sent == ["086410ffffffff0f", "", by_time.SerializeToString().hex(), "10ffffffff0f"]
    service.handlers["GetBlocksByNumber"] = lambda r, c: iter(())
    assert t.service_blocks_by_number(server.config(), 7, 7) == []


def test_block_before_timestamp(server, service, pb):
    service.handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=pb.block_pb2.BlockInfo(number=r.timestamp // 12, timestamp=r.timestamp - 1))
    assert t.service_block_before_timestamp(server.config(), "2023-11-14T22:13:20.5Z") == {
        "number": 141666666, "timestamp": "2023-11-14T22:13:19Z"}
    assert service.calls[-1].request.timestamp == 1700000000
    service.handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse()
    assert t.service_block_before_timestamp(server.config(), "2023-11-14T22:13:20Z") is None
    service.handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=pb.block_pb2.BlockInfo())
    assert t.service_block_before_timestamp(server.config(), "2023-11-14T22:13:20Z") == {
        "number": 0, "timestamp": "1970-01-01T00:00:00Z"}


def test_pool_calls(server, service, pb):
    recipient = "0x" + "ab" * 20
    sender = bytes.fromhex("cd" * 19)  # 19 bytes: one leading zero byte in the row
    traces = [
        pb.trace_pb2.TraceRow(block_number=17000000, tx_index=4, address_from=sender, error="reverted",
                              input=swap_input(recipient, True, 10, 1)),
        pb.trace_pb2.TraceRow(block_number=0, tx_index=1, address_from=sender, input=swap_input(recipient, True, 10, 1)),
        pb.trace_pb2.TraceRow(block_number=17000001, tx_index=7, address_from=sender,
                              input=mint_input(recipient, -887220, 887220, 5)),
        pb.trace_pb2.TraceRow(block_number=17000002, tx_index=9, address_from=sender, trace_address="0,1",
                              input=swap_input(recipient, False, -3, 2**159)),
    ]
    service.handlers["GetTraces"] = lambda r, c: iter(traces)
    rows = t.service_pool_calls(server.config(), POOL, 17000000, 17000010)
    assert [(r["block_number"], r["trace_index"], r["call_name"]) for r in rows] == [
        (17000001, 7, "Mint"), (17000002, 9, "Swap")]
    assert all(r["timestamp"] == "1970-01-01T00:00:00Z" and r["from"] == "0x00" + "cd" * 19 for r in rows)
    assert rows[0]["data"]["tickLower"] == "-887220" and rows[1]["data"]["amountSpecified"] == "-3"
    request = service.calls[-1].request
    assert request.contract_address == bytes.fromhex(POOL[2:])
    assert (request.start_block, request.end_block) == (17000000, 17000010)
    assert [s.hex() for s in request.selectors] == SELECTORS
    assert request.SerializeToString().hex().endswith("".join("2204" + s for s in SELECTORS))  # no field 5

    # A trace whose selector is outside the pool's four functions fails the whole query.
    flash = bytes.fromhex("490e6cbc") + bytes(160)
    service.handlers["GetTraces"] = lambda r, c: iter(traces + [pb.trace_pb2.TraceRow(block_number=1, input=flash)])
    assert call_error(t.service_pool_calls, server.config(), POOL, 1, 2) == "Function flash not supported"
    # Argument checks come before any traffic, in their order.
    before = len(service.calls)
    for args, text in [((1, 2, 10, 5), "Limit must not be provided"), ((1, 2, None, 5), "Offset must not be provided"),
                       (("2024-01-01T00:00:00Z", None), "Begin block number must be provided"),
                       ((1, None), "End block number must be provided"),
                       ((1, "2024-01-01T00:00:00Z"), "End block number must be provided")]:
        assert call_error(t.service_pool_calls, server.config(), POOL, *args) == text
    assert len(service.calls) == before


def test_exchange_rates(server, service, pb):
    service.handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=pb.block_pb2.BlockInfo(number=0, timestamp=r.timestamp))
    service.handlers["GetFirstBlockAfterTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse(
        block=pb.block_pb2.BlockInfo(number=90, timestamp=r.timestamp))
    rates = [pb.uniswap_pb2.ExchangeRate(block_number=i, sqrt_price_x96=(2**96).to_bytes(13, "big"), tick=-1)
             for i in range(10)]
    service.handlers["GetExchangeRates"] = lambda r, c: iter(rates)
    rows = t.service_exchange_rates(server.config(), POOL, "2021-01-01T00:00:00Z", "2021-01-02T00:00:00Z", 3, 2)
    assert rows == [{"timestamp": "1970-01-01T00:00:00Z", "block_number": i, "exchange_rate": 1e-12} for i in (2, 3, 4)]
    request = service.calls[-1].request
    # The begin block 0 is present on the wire; the end came from the first block after the end time.
    assert request.HasField("start_block") and request.start_block == 0 and request.end_block == 90
    assert request.SerializeToString().hex() == "0a14" + POOL[2:] + "1000" + "185a"
    assert t.service_exchange_rates(server.config(), POOL, 5, None, None, 12) == []
    assert not service.calls[-1].request.HasField("end_block")
    # A pool outside the known-pools table: no result and no rate request.
    before = len(service.calls)
    assert t.service_exchange_rates(server.config(), UNKNOWN_POOL, 5, 6) is None
    assert len(service.calls) == before
    service.handlers["GetLastBlockBeforeTimestamp"] = lambda r, c: pb.block_pb2.BlockInfoResponse()
    assert call_error(t.service_exchange_rates, server.config(), POOL, "2023-11-14T22:13:20Z", None) == \
        "No block found for timestamp 1700000000"


def test_liquidity_positions(server, service, pb):
    position = pb.uniswap_pb2.SelectedPoolPosition
    positions = [position(tick_lower=-887272, tick_upper=887272, liquidity=b"\x05", owner=bytes.fromhex("ee" * 19)),
                 position(liquidity=b"\xff" * 16, owner=b"", token_id=0),
                 position(liquidity=b"", owner=b"\x01" * 20, token_id=7)]
    service.handlers["GetPoolPositions"] = lambda r, c: pb.uniswap_pb2.GetPoolPositionsResponse(positions=positions)
    rows = t.service_liquidity_positions(server.config(), POOL, 0)
    assert rows == [
        {"token_id": None, "owner": "0x00" + "ee" * 19, "tick_lower": -887272, "tick_upper": 887272, "lp_amount": "0x5"},
        {"token_id": 0, "owner": "0x" + "00" * 20, "tick_lower": 0, "tick_upper": 0, "lp_amount": "0x" + "f" * 32},
        {"token_id": 7, "owner": "0x" + "01" * 20, "tick_lower": 0, "tick_upper": 0, "lp_amount": "0x0"}]
    request = service.calls[-1].request
    assert request.HasField("block_number") and request.SerializeToString().hex() == "0a14" + POOL[2:] + "1000"
    # Too long an owner is reported before too long a liquidity; a 17-byte liquidity is refused, not cut.
    for bad, text in [(position(owner=b"\x01" * 21, liquidity=b"\x01" * 17), "input string has an invalid number of bytes"),
                      (position(liquidity=b"\x00" + b"\x01" * 16), "Value too large for Uint")]:
        service.handlers["GetPoolPositions"] = lambda r, c, bad=bad: pb.uniswap_pb2.GetPoolPositionsResponse(
            positions=positions[:2] + [bad])
        assert call_error(t.service_liquidity_positions, server.config(), POOL, 1) == text


# ---- connection rules -----------------------------------------------------------------------------

def test_api_key_metadata(server, service):
    # What an HTTP field value may hold is sent: the tab and bytes above 0x7F too.
    sent = [None, "", "k-1 23", "tab\tkey", "caf\u00e9"]
    for key in sent:
        t.service_blocks_by_number(server.config(api_key=key), 1, 2)
    keys = [[v for k, v in call.metadata if k == "x-api-key"] for call in service.calls]
    assert keys == [[]] + [[key] for key in sent[1:]]
    before = len(service.calls)
    for key in ["a\nb", "a\rb", "\x00", "\x08", "\x1f", "\x7f"]:
        text = call_error(t.service_blocks_by_number, server.config(api_key=key), 1, 2)
        assert text == "gRPC error: grpc status: status: 'Client specified an invalid argument', self: \"invalid api key\""
    assert len(service.calls) == before


def test_key_never_travels_in_plain_text_to_another_host():
    config = '[grpc]\nurl = "http://example.invalid:50051"\napi-key = "s3cret"\n'
    text = call_error(t.service_blocks_by_number, config, 1, 2)
    assert text.startswith("gRPC error: Invalid argument: the API key is sent only over https, a Unix socket or to a "
                           "loopback address")
    assert "s3cret" not in text


@pytest.mark.parametrize("begin,end,text", [
    (4294967296, None, "block number 4294967296 is above 4294967295"),
    (10, 4294967296, "block number 4294967296 is above 4294967295"),
    (10, 9, "end_block must be greater than or equal to start_block"),
])
def test_out_of_range_blocks_are_refused_before_any_call(server, service, begin, end, text):
    assert call_error(t.service_blocks_by_number, server.config(), begin, end).startswith(
        "gRPC error: Invalid argument: " + text)
    assert call_error(t.service_liquidity_positions, server.config(), POOL, 2**32).startswith(
        "gRPC error: Invalid argument: block number 4294967296")
    assert call_error(t.service_pool_calls, server.config(), POOL, 2**32 + 5, 10).startswith(
        "gRPC error: Invalid argument: block number 4294967301")
    assert service.calls == []


@pytest.mark.parametrize("begin,end", [("1969-12-31T23:59:59Z", None), ("2106-02-07T06:28:16Z", None),
                                       ("2020-01-01T00:00:00Z", "1969-12-31T23:59:59Z")])
def test_out_of_range_instants_are_refused_before_any_call(server, service, begin, end):
    assert "is outside 1970-01-01T00:00:00Z..2106-02-07T06:28:15Z" in call_error(
        t.service_blocks_by_timestamp, server.config(), begin, end)
    assert call_error(t.service_exchange_rates, server.config(), POOL, begin, end).startswith(
        "gRPC error: Invalid argument: instant ")
    assert service.calls == []


def test_missing_configuration_and_unusable_urls(server):
    assert call_error(t.service_blocks_by_number, "", 1, 2) == "gRPC configuration missing"
    assert call_error(t.service_blocks_by_number, '[grpc]\nurl = "not a url"\n', 1, 2).startswith(
        "grpc transport error: transport error: the URL is not a URI")
    # Each query reads the URL before it checks its arguments, except the pool calls, whose argument
    # checks come first.
    bad = '[grpc]\nurl = "not a url"\n'
    for fn, args in [(t.service_blocks_by_number, (2**32, None)),
                     (t.service_blocks_by_timestamp, ("1960-01-01T00:00:00Z", None)),
                     (t.service_block_before_timestamp, ("1960-01-01T00:00:00Z",)),
                     (t.service_exchange_rates, (POOL, 2**32, None)),
                     (t.service_liquidity_positions, (POOL, 2**32)),
                     (t.service_pool_calls, (POOL, 1, 2))]:
        assert call_error(fn, bad, *args).startswith("grpc transport error: transport error: the URL is not a URI")
    assert call_error(t.service_pool_calls, bad, POOL, 1, 2, 10) == "Limit must not be provided"
    assert call_error(t.service_pool_calls, bad, POOL, 1, 2**32) == \
        "gRPC error: Invalid argument: block number 4294967296 is above 4294967295, the largest block number the service takes"
    # Nothing listens on the port of a socket that is bound and does not listen: the channel cannot
    # connect (and while the socket holds the port, no server of another test takes it).
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        assert call_error(t.service_blocks_by_number, f'[grpc]\nurl = "http://127.0.0.1:{port}"\n', 1, 2) == \
            f"gRPC error: grpc transport error: transport error: could not connect to ipv4:127.0.0.1:{port}: " \
            "Connection refused"
    # A name that does not resolve.
    assert call_error(t.service_blocks_by_number, '[grpc]\nurl = "http://kelvara-test.invalid:1"\n', 1, 2).startswith(
        "gRPC error: grpc transport error: transport error: could not connect to kelvara-test.invalid:1: the name "
        "'kelvara-test.invalid' does not resolve: ")


# ---- statuses and streams --------------------------------------------------------------------------

# The status codes by number, as grpc.StatusCode names them.
STATUS_NAMES = ["OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS",
                "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
                "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"]


@pytest.mark.parametrize("number", range(1, len(STATUS_NAMES)), ids=STATUS_NAMES[1:])
def test_status_texts(server, service, number):
    code = getattr(grpc.StatusCode, STATUS_NAMES[number])
    assert code.value[0] == number

    def abort(request, context):
        context.abort(code, 'a "quoted"\nmessage')
    service.handlers["GetPoolPositions"] = abort
    text = call_error(t.service_liquidity_positions, server.config(), POOL, 1)
    assert text == (f"gRPC error: grpc status: status: '{STATUS_TEXTS[number]}', "
                    'self: "a \\"quoted\\"\\nmessage"')


def test_status_text_forms():
    assert [t.grpc_status_text(code, "", []) for code in range(17)] == [f"status: '{s}'" for s in STATUS_TEXTS]
    assert t.grpc_status_text(5, "x", []) == "status: 'Some requested entity was not found', self: \"x\""
    assert t.grpc_status_text(14, "", [("k", "v")]) == \
        "status: 'The service is currently unavailable', metadata: {\"k\": \"v\"}"
    assert t.client_error_text("Internal", "abc") == ("gRPC error: Internal error: abc", 'Internal("abc")')
    assert t.client_error_text("InvalidArgument", "abc") == ("gRPC error: Invalid argument: abc",
                                                             'InvalidArgument("abc")')
    assert t.client_error_text("Io", "x")[0] == "gRPC error: IO error: x"


@pytest.mark.parametrize("query", ["blocks", "rates"])
def test_a_stream_failing_midway_gives_no_rows(server, service, pb, query):
    def failing(request, context):
        for i in range(3):
            yield (pb.block_pb2.BlockInfo(number=i) if query == "blocks"
                   else pb.uniswap_pb2.ExchangeRate(block_number=i))
        context.set_trailing_metadata([("where", "midway")])
        context.abort(grpc.StatusCode.UNAVAILABLE, "")
    service.handlers["GetBlocksByNumber" if query == "blocks" else "GetExchangeRates"] = failing
    if query == "blocks":
        text = call_error(t.service_blocks_by_number, server.config(), 0, 10)
    else:
        text = call_error(t.service_exchange_rates, server.config(), POOL, 0, 10)
    assert text == "stream error: status: 'The service is currently unavailable', metadata: {\"where\": \"midway\"}"


def test_reply_size_limit(server, service, pb):
    # One rate message: 08 01 (block 1), 12, the varint length of the price, the price's bytes.
    def rate_of_size(size):
        n = size - 2 - 1 - 4  # a 4-byte varint length for sizes around 4 MiB
        return pb.uniswap_pb2.ExchangeRate(block_number=1, sqrt_price_x96=b"\x01" + bytes(n - 1))
    for size in (4194304, 4194305):
        assert rate_of_size(size).ByteSize() == size
    service.handlers["GetExchangeRates"] = lambda r, c: iter([rate_of_size(4194304)])
    (row,) = t.service_exchange_rates(server.config(), POOL, 0, 1)
    assert row["exchange_rate"] is None or math.isinf(row["exchange_rate"])  # JSON form: null
    service.handlers["GetExchangeRates"] = lambda r, c: iter([pb.uniswap_pb2.ExchangeRate(), rate_of_size(4194305)])
    assert call_error(t.service_exchange_rates, server.config(), POOL, 0, 1) == (
        "stream error: status: 'Operation was attempted past the valid range', self: \"Error, decoded message length "
        "too large: found 4194305 bytes, the limit is: 4194304 bytes\"")


@pytest.mark.parametrize("server_gzip", [False, True])
@pytest.mark.parametrize("client_gzip", [False, True])
def test_compression(pb, client_gzip, server_gzip):
    running = market_service.start(compression=grpc.Compression.Gzip if server_gzip else None)
    try:
        rates = [pb.uniswap_pb2.ExchangeRate(block_number=i, sqrt_price_x96=bytes(200)) for i in range(50)]
        running.service.handlers["GetExchangeRates"] = lambda r, c: iter(rates)
        config = running.config(compression=client_gzip)
        if server_gzip and not client_gzip:
            # Compressed replies are accepted only when the endpoint enables compression.
            text = call_error(t.service_exchange_rates, config, POOL, 0, 100)
            assert "status: 'Operation is not implemented or not supported'" in text
            assert "Compression algorithm 'gzip' is disabled" in text
        else:
            rows = t.service_exchange_rates(config, POOL, 0, 100)
            assert [r["block_number"] for r in rows] == list(range(50))
    finally:
        running.stop()


# ---- TLS and Unix sockets --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    made = certs.make_certificates(tmp_path_factory.mktemp("certs"))
    running = market_service.start(tls=made)
    yield running, made
    running.stop()


def test_tls(tls_server, monkeypatch, tmp_path):
    running, made = tls_server
    pb = running.service.stubs
    running.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=3)])
    monkeypatch.setenv("SSL_CERT_FILE", str(made.ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    for address in (running.address, running.address.replace("127.0.0.1", "localhost")):
        config = f'[grpc]\nurl = "{address}"\napi-key = "over-tls"\n'
        assert t.service_blocks_by_number(config, 1, 5) == [{"number": 3, "timestamp": "1970-01-01T00:00:00Z"}]
        assert ("x-api-key", "over-tls") in [(m.key, m.value) for m in running.service.calls[-1].metadata]
    # A certificate of another CA is refused.
    other = certs.make_certificates(tmp_path / "other")
    monkeypatch.setenv("SSL_CERT_FILE", str(other.ca_file))
    calls = len(running.service.calls)
    assert call_error(t.service_blocks_by_number, running.config(), 1, 5).endswith(
        ": TLS: the certificate was refused: unable to get local issuer certificate")
    assert len(running.service.calls) == calls
    # Plain text to a TLS port fails to connect as well.
    assert call_error(t.service_blocks_by_number, running.config().replace("https://", "http://"), 1, 5).startswith(
        "gRPC error: grpc transport error: transport error: could not connect to ")


PEM_CHILD = """
    import kelvara
    from kelvara import _testing as t
    kelvara.activate_log()
    print(t.service_blocks_by_number(CONFIG, 1, 5))
"""

BAD_PEM = b"-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n"


def test_a_bad_root_certificate_hides_no_other(tls_server, tmp_path):
    # SSL_CERT_DIR: a file holding only a bad block, and one whose bad block comes before the test
    # authority's certificate. Each certificate is read on its own: the bad ones are skipped with a
    # WARN naming their file, and the authority is trusted whatever the order the files are listed in.
    running, made = tls_server
    pb = running.service.stubs
    running.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=3)])
    roots = tmp_path / "roots"
    roots.mkdir()
    (roots / "bad.pem").write_bytes(BAD_PEM)
    (roots / "mixed.pem").write_bytes(BAD_PEM + made.ca_file.read_bytes())
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "TARVIX_CONFIG")}
    env.update(SSL_CERT_DIR=str(roots), KELVARA_LOG="warn", NO_COLOR="1")
    code = textwrap.dedent(PEM_CHILD).replace("CONFIG", repr(running.config()))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines()[-1] == "[{'number': 3, 'timestamp': '1970-01-01T00:00:00Z'}]"
    for name in ("bad.pem", "mixed.pem"):
        assert f"WARN tarvix::root_certificates: root certificate 1 of '{roots / name}' does not read as a " \
               "certificate; skipped" in proc.stdout


@pytest.mark.parametrize("names, alpn, reason", [
    (("other.example",), ["h2"], "TLS: the certificate was refused: IP address mismatch"),  # another host's
    (("127.0.0.1", "localhost"), ["http/1.1"], 'TLS: the service did not agree to HTTP/2 (ALPN "h2")'),
    (("127.0.0.1", "localhost"), None, 'TLS: the service did not agree to HTTP/2 (ALPN "h2")'),  # no protocol
])
def test_tls_peers_that_are_refused_at_once(monkeypatch, tmp_path, names, alpn, reason):
    # A TLS peer that completes its handshake and then says nothing: refused by the handshake's
    # outcome, at once, not after the connect timeout.
    made = certs.make_certificates(tmp_path, names=names)
    (tmp_path / "chain.pem").write_bytes(made.cert_chain)
    (tmp_path / "key.pem").write_bytes(made.private_key)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "chain.pem", tmp_path / "key.pem")
    if alpn:
        context.set_alpn_protocols(alpn)
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        conn, _ = listener.accept()
        try:
            held.append(context.wrap_socket(conn, server_side=True))
        except (OSError, ssl.SSLError):
            conn.close()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    monkeypatch.setenv("SSL_CERT_FILE", str(made.ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    started = time.monotonic()
    try:
        port = listener.getsockname()[1]
        assert call_error(t.service_blocks_by_number, f'[grpc]\nurl = "https://127.0.0.1:{port}"\n', 1, 5) == \
            f"gRPC error: grpc transport error: transport error: could not connect to ipv4:127.0.0.1:{port}: {reason}"
        assert time.monotonic() - started < AT_ONCE
    finally:
        thread.join(30)
        for s in held:
            s.close()
        listener.close()


@pytest.mark.parametrize("prefix", ["unix:", "unix://"])
def test_unix_socket(tmp_path, prefix):
    path = tmp_path / "market.sock"
    running = market_service.start(unix_path=str(path))
    try:
        pb = running.service.stubs
        running.service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=9)])
        config = f'[grpc]\nurl = "{prefix}{path}"\napi-key = "over-a-socket"\n'
        assert t.service_blocks_by_number(config, 1, 5)[0]["number"] == 9
        assert ("x-api-key", "over-a-socket") in [(m.key, m.value) for m in running.service.calls[-1].metadata]
    finally:
        running.stop()


# ---- deadlines, in child processes ------------------------------------------------------------------

CHILD = """
    import threading
    from kelvara import _testing as t
    ticks = []
    stop = threading.Event()
    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)
    th = threading.Thread(target=tick)
    th.start()
    try:
        t.service_blocks_by_number(CONFIG, 1, 5)
        print("no error")
    except ValueError as e:
        print(e)
    seen = len(ticks)
    stop.set()
    th.join()
    print("other thread ran" if seen > 1 else "other thread starved")
"""


def run_child(config, env_extra):
    env = dict(os.environ)
    env.update(env_extra)
    code = textwrap.dedent(CHILD).replace("CONFIG", repr(config))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_a_silent_service_hits_the_call_deadline(server, service):
    release = threading.Event()

    def silent(request, context):
        release.wait(30)
        return iter(())
    service.handlers["GetBlocksByNumber"] = silent
    try:
        lines = run_child(server.config(), {"TARVIX_CALL_TIMEOUT_SECS": "3"})
    finally:
        release.set()
    assert lines == ["gRPC error: grpc status: status: 'Deadline expired before operation could complete', "
                     "self: \"Deadline Exceeded\"", "other thread ran"]


def test_a_peer_that_never_speaks_is_not_ready_within_the_connect_timeout():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        config = f'[grpc]\nurl = "http://127.0.0.1:{listener.getsockname()[1]}"\n'
        lines = run_child(config, {"TARVIX_CONNECT_TIMEOUT_SECS": "3"})
    assert lines == ["gRPC error: grpc status: status: 'Deadline expired before operation could complete', "
                     "self: \"Service was not ready: no connection within the connect timeout of 3 s\"",
                     "other thread ran"]


# ---- threads of the client, in a child process (the test's own server has threads) ---------------

THREADS_CHILD = """
    import os, threading
    from kelvara import _testing as t
    tasks = lambda: set(os.listdir("/proc/self/task"))
    seen, go, done = set(), threading.Event(), threading.Event()
    def sample():
        go.wait()
        while not done.is_set():
            seen.update(tasks())
    sampler = threading.Thread(target=sample)
    sampler.start()
    t.service_block_before_timestamp(CONFIG, "2023-11-14T22:13:20Z")
    before = tasks()
    go.set()
    for _ in range(3):
        t.service_block_before_timestamp(CONFIG, "2023-11-14T22:13:20Z")
    done.set()
    sampler.join()
    print(len(seen - before))
"""


def test_later_fetches_start_no_threads(server, service, pb):
    # Each fetch connects anew (the server sees a new peer), on the caller's thread: a fetch after the
    # first starts no thread.
    peers = []

    def slow(request, context):
        peers.append(context.peer())
        time.sleep(0.05)
        return pb.block_pb2.BlockInfoResponse(block=pb.block_pb2.BlockInfo(number=7, timestamp=1))
    service.handlers["GetLastBlockBeforeTimestamp"] = slow
    code = textwrap.dedent(THREADS_CHILD).replace("CONFIG", repr(server.config()))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]
    assert len(peers) == 4 and len(set(peers)) == 4


# ---- the price conversion -------------------------------------------------------------------------

def test_exchange_rate_from_sqrt_price_bit_for_bit():
    rng = random.Random(37)
    values = [0, 1, 2**96, 2**160 - 1, 2**53 + 1, 2**64 + 1, (2**64 + 2**11) * 2**40, 2**1024 - 2**971]
    values += [rng.getrandbits(rng.choice([8, 64, 65, 96, 128, 160, 200, 1023])) for _ in range(3000)]
    for v in values:
        length = max(1, (v.bit_length() + 7) // 8)
        for fac in (1.0, 1e-12, 1e12, 10.0 ** -7):
            q = float(v) / 2**96
            expected = fac * (q * q)
            got = t.exchange_rate_from_sqrt_price(v.to_bytes(length, "big"), float(2**96), fac)
            assert got == expected or (math.isnan(got) and math.isnan(expected)), (v, fac)
    # Leading zero bytes and an empty value.
    assert t.exchange_rate_from_sqrt_price(bytes(5) + (2**96).to_bytes(13, "big"), float(2**96), 1.0) == 1.0
    assert t.exchange_rate_from_sqrt_price(b"", float(2**96), 1.0) == 0.0
    assert t.exchange_rate_from_sqrt_price(b"\x01" + bytes(129), float(2**96), 1.0) == math.inf


# ---- name resolution and several addresses, in a mount namespace of their own ----------------------

RESOLVE_CHILD = """
    import time
    from kelvara import _testing as t
    started = time.monotonic()
    try:
        print(t.service_blocks_by_number(CONFIG, 1, 5))
    except ValueError as e:
        print(e)
    print(round(time.monotonic() - started, 3))
"""


def in_namespace(files, config, connect_timeout):
    """Runs RESOLVE_CHILD with the given files mounted over /etc (hosts, resolv.conf, gai.conf) in a
    mount namespace of its own: [the answer, the seconds it took]. Skips where that cannot be done,
    except under CI=true, whose machine runs the tests as root with util-linux's unshare(1): there it
    fails."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        missing("needs root and unshare(1) to mount files over /etc in a namespace of its own")
    mounts = " && ".join(f"mount --bind {path} /etc/{name}" for name, path in files.items())
    code = textwrap.dedent(RESOLVE_CHILD).replace("CONFIG", repr(config))
    env = dict(os.environ, TARVIX_CONNECT_TIMEOUT_SECS=str(connect_timeout))
    proc = subprocess.run(["unshare", "-m", "sh", "-c", f'{mounts} && exec "$0" -c "$1"', sys.executable, code],
                          env=env, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0 and "mount" in proc.stderr:
        missing("cannot mount in a namespace here: " + proc.stderr.strip()[-200:])
    assert proc.returncode == 0, proc.stderr
    answer, seconds = proc.stdout.splitlines()[-2:]
    return answer, float(seconds)


def test_a_resolver_that_never_answers_keeps_the_connect_timeout(tmp_path):
    # The only name server swallows every query: the connect timeout (0.3 s) ends the wait.
    server = "127.0.%d.%d" % (random.randrange(1, 255), random.randrange(2, 255))
    swallow = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        swallow.bind((server, 53))
    except OSError as e:
        # A name server of the machine's own on the wildcard address holds the port: a reason no
        # set-up can remove. Any other refusal (no right to the port) fails under CI=true.
        if e.errno == errno.EADDRINUSE:
            pytest.skip(f"cannot listen on {server}:53, which a name server of this machine holds: {e}")
        missing(f"cannot listen on {server}:53: {e}")
    (tmp_path / "resolv.conf").write_text(f"nameserver {server}\noptions timeout:30 attempts:2\n")
    try:
        answer, seconds = in_namespace({"resolv.conf": tmp_path / "resolv.conf"},
                                       '[grpc]\nurl = "http://kelvara-nowhere.example.com:50051"\n', 0.3)
    finally:
        swallow.close()
    assert answer == ("gRPC error: grpc status: status: 'Deadline expired before operation could complete', "
                      "self: \"Service was not ready: no connection within the connect timeout of 0.3 s\"")
    assert seconds < 30  # the resolver alone would wait 60 s


def test_an_address_that_never_answers_leaves_the_next_its_turn(server, service, pb, tmp_path):
    # A name with two addresses, the first black-holed (a listener whose queue is full drops every
    # new connection), the second the service: it connects within the connect timeout (6 s: the
    # second address's half leaves room for a busy machine's delays).
    service.handlers["GetBlocksByNumber"] = lambda r, c: iter([pb.block_pb2.BlockInfo(number=4)])
    port = int(server.address.rsplit(":", 1)[1])
    hole = socket.socket()
    filling = []
    try:
        hole.bind(("127.0.0.2", port))
        hole.listen(0)
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.2", port))
            filling.append(c)
        (tmp_path / "hosts").write_text("127.0.0.1 localhost\n127.0.0.2 kelvara-two\n127.0.0.1 kelvara-two\n")
        # The black hole first, whatever the default order of addresses.
        (tmp_path / "gai.conf").write_text("precedence ::ffff:127.0.0.2/128 100\nprecedence ::ffff:0:0/96 10\n"
                                           "precedence ::1/128 50\nprecedence ::/0 40\n")
        answer, seconds = in_namespace({"hosts": tmp_path / "hosts", "gai.conf": tmp_path / "gai.conf"},
                                       f'[grpc]\nurl = "http://kelvara-two:{port}"\n', 6)
    finally:
        for c in filling + [hole]:
            c.close()
    # The answer shows that the second address had its turn: the connect timeout holds (the first
    # address takes half of it).
    assert answer == "[{'number': 4, 'timestamp': '1970-01-01T00:00:00Z'}]"
    assert seconds < 30
