"""Replies of the market-data service that do not decode, sent as raw bytes by the loopback service
(tests/python/peers), through every query road: each fails at once with the decode error as an
INTERNAL status, gives no rows and leaves no cache file, however many messages follow the bad one;
the client's own decoder is checked rule by rule on single messages; a historical run on a rate
stream cut by a bad message fails instead of pricing the rest at the last good rate. Faults of the
message framing and of the HTTP/2 stream, which no gRPC server library sends, come from a raw HTTP/2
peer.

A test that starts the service is skipped without grpcio or grpcio-tools, one that starts the raw
peer without h2, except in CI (CI=true), where it fails."""

import datetime
import gzip
import json
import os
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

from needs import require_modules

from kelvara import _testing as t
from peers import market_service
from market_fixtures import server, service  # noqa: F401  (the loopback service)

HERE = os.path.dirname(os.path.abspath(__file__))
POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # USDC/WETH in the known-pools table
T0 = 1_600_000_000
DECODE = "failed to decode Protobuf message: "
P = "TarvixDataProvider error: "
# How long a call that fails "at once" may take here: far more than it takes (milliseconds), so that a
# busy machine passes; a call held until its deadline would take 600 s (the default deadline).
AT_ONCE = 30.0


def internal(text):
    return f"status: 'Internal error', self: \"{DECODE}{text}\""


def varint(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out


def field(number, value):
    """One protobuf field as the service's stubs write it: a varint or length-delimited bytes, left out
    when 0 or empty."""
    if not value:
        return b""
    if isinstance(value, bytes):
        return varint(number << 3 | 2) + varint(len(value)) + value
    return varint(number << 3) + varint(value)


def block(n, seconds=None):
    """A BlockInfo's bytes as the service writes them (number 1, timestamp 2)."""
    return field(1, n) + field(2, T0 + 12 * n if seconds is None else seconds)


def rate(n):
    """An ExchangeRate's bytes as the service writes them (block_number 1, sqrt_price_x96 2)."""
    return field(1, n) + field(2, (2**96 + n * 2**90).to_bytes(13, "big"))


def frame_of(message, flag=0, length=None):
    """One gRPC length-prefixed message (as tests/python/peers/raw_grpc.py's frame())."""
    return bytes([flag]) + (len(message) if length is None else length).to_bytes(4, "big") + message


def error_of(fn, *args):
    with pytest.raises(ValueError) as err:
        fn(*args)
    return str(err.value)


# ---- the decoder, message by message ----------------------------------------------------------------

def blocks_of(service, config, body):
    service.raw["GetBlocksByNumber"] = lambda r, c: iter([body])
    return t.service_blocks_by_number(config, 0, 10)


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


GROUP = b"\x1b\x08\x01\x1c"  # an unknown group 3 holding a varint field 1
# (BlockInfo bytes, the one row's (number, seconds) or the decode error after the prefix)
BLOCK_CASES = [
    (b"", (0, 0)),
    (b"\x08\x05\x10\x01\x10\x02", (5, 2)),                                   # a field again: the last value
    (b"\x08\x05\x18\x07", (5, 0)),                                           # unknown fields of every wire type
    (b"\x08\x05\x19" + bytes(8) + b"\x1a\x02\xaa\xbb\x1d" + bytes(4) + GROUP, (5, 0)),
    (b"\x08" + varint(2**32) + b"\x10" + varint(2**64 - 1), (0, 4294967295)),  # uint32: the low 32 bits
    (b"\x1b" * 98 + b"\x1c" * 98 + b"\x08\x05", (5, 0)),                     # groups nested within the budget
    (b"\x0a\x01\x05", "BlockInfo.number: invalid wire type: LengthDelimited (expected Varint)"),
    (b"\x08\x01\x15" + bytes(4), "BlockInfo.timestamp: invalid wire type: ThirtyTwoBit (expected Varint)"),
    (b"\x0b", "BlockInfo.number: invalid wire type: StartGroup (expected Varint)"),
    (b"\x00", "invalid tag value: 0"),
    (b"\x0e", "invalid wire type value: 6"),
    (b"\xff", "invalid varint"),
    (varint(2**32 + 8) + b"\x00", "invalid key value: 4294967304"),
    (b"\x08" + b"\xff" * 9 + b"\x02", "BlockInfo.number: invalid varint"),    # a tenth byte above 1
    (b"\x08" + b"\xff" * 10 + b"\x01", "BlockInfo.number: invalid varint"),   # eleven bytes
    (b"\x08\x80", "BlockInfo.number: invalid varint"),
    (b"\x1c", "unexpected end group tag"),
    (b"\x1b\x24", "unexpected end group tag"),
    (b"\x1b\x08\x01", "buffer underflow"),                                  # a group never closed
    (b"\x19\x00", "buffer underflow"),
    (b"\x1a\x05\x00", "buffer underflow"),
    (b"\x1b" * 100, "recursion limit reached"),
]


@pytest.mark.parametrize("body, expected", BLOCK_CASES, ids=[b.hex()[:24] or "empty" for b, _ in BLOCK_CASES])
def test_block_messages(server, service, body, expected):
    if isinstance(expected, tuple):
        number, seconds = expected
        assert blocks_of(service, server.config(), body) == [{"number": number, "timestamp": utc(seconds)}]
    else:
        assert error_of(blocks_of, service, server.config(), body) == "stream error: " + internal(expected)


def test_other_messages_by_the_same_rules(server, service):
    config = server.config()
    lookup = t.service_block_before_timestamp
    at = "2021-01-01T00:00:00Z"
    for body, expected in [(b"", None), (b"\x0a\x00", {"number": 0, "timestamp": utc(0)}),
                           (b"\x0a\x02\x08\x05\x0a\x02\x10\x07", {"number": 5, "timestamp": utc(7)})]:  # merged
        service.raw["GetLastBlockBeforeTimestamp"] = lambda r, c, body=body: body
        assert lookup(config, at) == expected
    for body, text in [(b"\x0a\x02\x08", "BlockInfoResponse.block: buffer underflow"),
                       (b"\x0a\x01\x08\x00", "BlockInfoResponse.block: delimited length exceeded"),
                       (b"\x0a\x02\x0a\x00", "BlockInfo.number: BlockInfoResponse.block: invalid wire type: "
                                             "LengthDelimited (expected Varint)"),
                       (b"\x08\x01", "BlockInfoResponse.block: invalid wire type: Varint (expected LengthDelimited)")]:
        service.raw["GetLastBlockBeforeTimestamp"] = lambda r, c, body=body: body
        assert error_of(lookup, config, at) == "gRPC error: grpc status: " + internal(text)

    failed = b"\x08\x01\x42\x00"  # block 1 and an (empty) error: a failed call, skipped
    for text_field in [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82"]:  # not UTF-8
        for number, name in [(3, "trace_address"), (7, "call_type"), (8, "error")]:
            body = failed + bytes([number << 3 | 2]) + varint(len(text_field)) + text_field
            service.raw["GetTraces"] = lambda r, c, body=body: iter([body])
            assert error_of(t.service_pool_calls, config, POOL, 1, 2) == "stream error: " + internal(
                f"TraceRow.{name}: invalid string value: data is not UTF-8 encoded")
    text = "0,1é€😀".encode()
    service.raw["GetTraces"] = lambda r, c: iter([failed + b"\x1a" + varint(len(text)) + text])
    assert t.service_pool_calls(config, POOL, 1, 2) == []

    service.raw["GetExchangeRates"] = lambda r, c: iter([b"\x08\x0e\x10\x05"])
    assert error_of(t.service_exchange_rates, config, POOL, 0, 20) == "stream error: " + internal(
        "ExchangeRate.sqrt_price_x96: invalid wire type: Varint (expected LengthDelimited)")
    service.raw["GetExchangeRates"] = lambda r, c: iter([b"\x08\x0e\x18" + varint(2**64 - 1)])  # tick -1: decodes
    assert t.service_exchange_rates(config, POOL, 0, 20) == [
        {"timestamp": utc(0), "block_number": 14, "exchange_rate": 0.0}]

    owner = b"\x22\x01\xee"
    service.raw["GetPoolPositions"] = lambda r, c: b"\x0a\x05\x1a\x01\x05\x50\x00" + b"\x0a\x03" + owner
    assert [r["token_id"] for r in t.service_liquidity_positions(config, POOL, 1)] == [0, None]  # present when 0
    for body, text in [
        (b"\x0a\x04\x1a\x05\x01\x02", "SelectedPoolPosition.liquidity: GetPoolPositionsResponse.positions: buffer underflow"),
        (b"\x0a\x02\x1a\x02\x01\x02", "GetPoolPositionsResponse.positions: delimited length exceeded"),
        (b"\x0a\x03" + owner + b"\x0a\x02\x50\x80",
         "SelectedPoolPosition.token_id: GetPoolPositionsResponse.positions: invalid varint"),
    ]:
        service.raw["GetPoolPositions"] = lambda r, c, body=body: body
        assert error_of(t.service_liquidity_positions, config, POOL, 1) == "gRPC error: grpc status: " + internal(text)


# ---- every query road: no rows, no cache file, no wait ------------------------------------------------

def endless(first, bad):
    """A stream of good messages, the bad one, then good messages for much longer than the bound."""
    def stream(request, context):
        yield from first
        yield bad
        for _ in range(600):
            if not context.is_active():
                return
            time.sleep(0.05)
            yield first[-1] if first else block(1)
    return stream


def good_blocks(r, c):
    stubs = market_service.load_stubs()
    if hasattr(r, "start_block"):
        numbers = range(r.start_block, min(r.end_block, r.start_block + 20) + 1)
    else:
        numbers = range(0, 5)
    return iter([stubs.block_pb2.BlockInfo(number=n, timestamp=T0 + 12 * n) for n in numbers])


def good_lookup(r, c):
    stubs = market_service.load_stubs()
    return stubs.block_pb2.BlockInfoResponse(block=stubs.block_pb2.BlockInfo(number=12, timestamp=T0 + 144))


# (the call through TarvixDataProvider, the method answered badly, its answer, the error's text)
ROADS = [
    ("p.blocks_by_number('Ethereum', 10, 20)", "GetBlocksByNumber", endless([block(10), block(11)], b"\xff"),
     "Error in blocks query: Generic error: stream error: " + internal("invalid varint")),
    ("p.blocks_by_timestamp('Ethereum', T, T2)", "GetBlocksByTimestamp", endless([], b"\x0a\x01\x05"),
     "Error in blocks query: Generic error: stream error: "
     + internal("BlockInfo.number: invalid wire type: LengthDelimited (expected Varint)")),
    ("p.get_timestamps_from_interval(T, T2)", "GetBlocksByTimestamp", endless([block(3)], b"\x00"),
     "Error in get_timestamps_from_interval: Generic error: stream error: " + internal("invalid tag value: 0")),
    ("p.uniswap_v3_pool_calls(POOL, B.block_number(10), B.block_number(20))", "GetTraces",
     endless([], b"\x08\x0a\x1a\x01\xff"),
     "Error in uniswap_v3_pool_calls: stream error: "
     + internal("TraceRow.trace_address: invalid string value: data is not UTF-8 encoded")),
    ("p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(10), B.block_number(20))", "GetExchangeRates",
     endless([rate(10)], b"\x08\x0e\x10\x05"),
     "Error in uniswap_v3_pool_exchange_rate: stream error: "
     + internal("ExchangeRate.sqrt_price_x96: invalid wire type: Varint (expected LengthDelimited)")),
    ("p.get_spot_values(POOL, '10', '20')", "GetExchangeRates", endless([rate(10)], b"\x08\x0e\x1d\x00\x00\x00\x00"),
     "Error in get_spot_values: Generic error: stream error: "
     + internal("ExchangeRate.tick: invalid wire type: ThirtyTwoBit (expected Varint)")),
    ("p.uniswap_v3_pool_exchange_rate(POOL, B.timestamp(T), B.timestamp(T2))", "GetLastBlockBeforeTimestamp",
     lambda r, c: b"\x0a\x02\x08",
     "Error in uniswap_v3_pool_exchange_rate: gRPC error: grpc status: " + internal("BlockInfoResponse.block: buffer underflow")),
    ("p.uniswap_v3_pool_exchange_rate(POOL, B.timestamp(T), B.timestamp(T2))", "GetFirstBlockAfterTimestamp",
     lambda r, c: b"\x0a\x01\x08\x00",
     "Error in uniswap_v3_pool_exchange_rate: gRPC error: grpc status: "
     + internal("BlockInfoResponse.block: delimited length exceeded")),
    ("p.get_spot_values_at_timestamps(POOL, [T])", "GetLastBlockBeforeTimestamp", lambda r, c: b"\x0a\x00\x1b",
     "Error in get_spot_values_at_timestamps: Generic error: gRPC error: grpc status: " + internal("buffer underflow")),
    ("p.uniswap_v3_pool_liquidity_positions_by_number(POOL, 10)", "GetPoolPositions",
     lambda r, c: b"\x0a\x04\x1a\x05\x01\x02",
     "Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC error: grpc status: "
     + internal("SelectedPoolPosition.liquidity: GetPoolPositionsResponse.positions: buffer underflow")),
    ("p.uniswap_v3_pool_liquidity_positions_by_timestamp(POOL, T)", "GetPoolPositions",
     lambda r, c: b"\x0a\x02\x1a\x02\x01\x02",
     "Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC error: grpc status: "
     + internal("GetPoolPositionsResponse.positions: delimited length exceeded")),
    ("p.uniswap_v3_pool_liquidity_positions_by_timestamp(POOL, T)", "GetLastBlockBeforeTimestamp",
     lambda r, c: b"\x0a\x02\x0a\x00",
     "Error in uniswap_v3_pool_liquidity_positions: Generic error: gRPC error: grpc status: "
     + internal("BlockInfo.number: BlockInfoResponse.block: invalid wire type: LengthDelimited (expected Varint)")),
]

CHILD = """
import datetime, json, sys, time
from kelvara import tarvix
B = tarvix.BlockNumberOrTimestamp
T = datetime.datetime(2020, 9, 13, 12, 26, 40, tzinfo=datetime.timezone.utc)
T2 = T + datetime.timedelta(hours=1)
POOL = sys.argv[1]
p = tarvix.TarvixDataProvider()
for call in sys.stdin.read().splitlines():
    started = time.monotonic()
    try:
        result = eval(call)
        out = ["ok", repr(result.move_as_dict() if hasattr(result, "move_as_dict") else result)]
    except Exception as e:
        out = [type(e).__name__, str(e)]
    print(json.dumps(out + [time.monotonic() - started]), flush=True)
"""


def run_provider(config_path, cache_dir, calls, child=CHILD, call_timeout=None):
    """The calls through TarvixDataProvider in a fresh process (the configuration is read once per
    process) with the query cache on: [(exception class or "ok", text, seconds)], and the lines the
    child adds. `call_timeout`: TARVIX_CALL_TIMEOUT_SECS."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    cache_dir.mkdir(exist_ok=True)
    env.update(TARVIX_CONFIG=str(config_path), TARVIX_CACHE_DIR=str(cache_dir))
    if call_timeout:
        env["TARVIX_CALL_TIMEOUT_SECS"] = call_timeout
    proc = subprocess.run([sys.executable, "-c", child, POOL], input="\n".join(calls), env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return [json.loads(line) for line in proc.stdout.splitlines()]


def cache_files(cache_dir):
    return sorted(str(p.relative_to(cache_dir)) for p in cache_dir.rglob("*") if p.is_file())


def test_every_road_fails_at_once_with_no_rows_and_no_cache_file(server, service, tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    cache = tmp_path / "cache"
    outcomes = []
    for call, method, answer, _ in ROADS:
        service.handlers.update(GetBlocksByNumber=good_blocks, GetBlocksByTimestamp=good_blocks,
                                GetLastBlockBeforeTimestamp=good_lookup, GetFirstBlockAfterTimestamp=good_lookup)
        service.raw.clear()
        service.raw[method] = answer
        outcomes += run_provider(config, cache, [call])
    for (call, method, _, text), (kind, message, seconds) in zip(ROADS, outcomes):
        assert (kind, message) == ("TarvixDataProviderError", P + text), call
        assert seconds < AT_ONCE, (call, seconds)
    assert cache_files(cache) == []

    # The same roads answered well are cached: the cache was on.
    service.raw.clear()
    assert run_provider(config, cache, ["p.blocks_by_number('Ethereum', 10, 20)"])[0][0] == "ok"
    assert len(cache_files(cache)) == 1


# ---- the faults as first met ------------------------------------------------------------------------

def test_a_rate_stream_cut_by_a_bad_message_is_an_error_never_cached(server, service, tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    cache = tmp_path / "cache"
    service.handlers["GetBlocksByNumber"] = good_blocks
    call = "p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(10), B.block_number(20))"
    expected = P + "Error in uniswap_v3_pool_exchange_rate: stream error: " + internal("invalid varint")
    # Blocks 10..13, then ff in place of block 14 and nothing after; a lone bad message.
    for answer in ([rate(n) for n in range(10, 14)] + [b"\xff"], [b"\xff"]):
        service.raw["GetExchangeRates"] = lambda r, c, answer=answer: iter(answer)
        assert run_provider(config, cache, [call])[0][:2] == ["TarvixDataProviderError", expected]
        assert cache_files(cache) == []
    # The service healthy again: the whole answer, and only now a cache file.
    service.raw["GetExchangeRates"] = lambda r, c: iter([rate(n) for n in range(10, 21)])
    kind, rows, _ = run_provider(config, cache, [call])[0]
    assert kind == "ok" and "'block_number': [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]" in rows, rows
    assert len(cache_files(cache)) == 1


def test_messages_after_the_bad_one_do_not_hold_the_call(server, service, tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    service.raw["GetBlocksByNumber"] = endless([block(10)], b"\x0a\x01\x05")
    (kind, message, seconds), = run_provider(config, tmp_path / "cache", ["p.blocks_by_number('Ethereum', 10, 20)"])
    assert message.endswith(internal("BlockInfo.number: invalid wire type: LengthDelimited (expected Varint)"))
    assert kind == "TarvixDataProviderError" and seconds < AT_ONCE


HISTORICAL = """
import json
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder
time = SimulationTime.block_range(10, 20, False)
spot = SpotOracleBuilder("WETH")
spot.add_historical_process("UNI/WETH", time)
b = SimulatorBuilder(time, SharedStateBuilder(spot))
lp = ActorBuilder("lp")
lp.with_balance("WETH", 1)
b.add_actor(lp)
b.set_observe_all_interval(1)
spots = []
try:
    for step in b.build():
        spots.append([step.block, str(step.observables.get('common.market_spot:{pair="UNI/WETH"}'))])
    print(json.dumps({"spots": spots}))
except Exception as e:
    print(json.dumps({"spots": spots, "error": type(e).__name__ + ": " + str(e)}))
"""


@pytest.mark.parametrize("bad, text", [
    ({14: b"\xff"}, "invalid varint"),                          # cut at block 14
    ({n: b"\x08" + bytes([n]) + b"\x10\x05" for n in range(9, 21)},  # every price as a varint
     "ExchangeRate.sqrt_price_x96: invalid wire type: Varint (expected LengthDelimited)"),
])
def test_a_historical_run_on_bad_rates_fails(server, service, tmp_path, bad, text):
    config = tmp_path / "tarvix.toml"
    config.write_text(server.config())
    service.handlers["GetBlocksByNumber"] = good_blocks
    service.raw["GetExchangeRates"] = lambda r, c: iter([bad.get(n, rate(n)) for n in range(9, 21) if n <= max(bad)])
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env["TARVIX_CONFIG"] = str(config)
    proc = subprocess.run([sys.executable, "-c", HISTORICAL], env=env, capture_output=True, text=True, timeout=300)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["spots"] == [] and out["error"].startswith("SimulatorError: ") and out["error"].endswith(
        "stream error: " + internal(text)), out
    # The same run on the healthy stream: eleven blocks, each at its own rate.
    service.raw["GetExchangeRates"] = lambda r, c: iter([rate(n) for n in range(9, 21)])
    proc = subprocess.run([sys.executable, "-c", HISTORICAL], env=env, capture_output=True, text=True, timeout=300)
    spots = json.loads(proc.stdout.strip().splitlines()[-1])["spots"]
    assert [s[0] for s in spots] == list(range(10, 21)) and len({s[1] for s in spots}) == 11


# ---- framing faults and broken streams, from a raw HTTP/2 peer -----------------------------------------

OK_TRAILERS = [("grpc-status", "0")]


def status_text(code, message):
    return f"status: '{code}', self: \"{message}\""


INTERNAL = "Internal error"
# Each reply: block 10, then a fault of the framing or of the stream; the trailers say status 0 unless
# the case replaces them. The call fails as a stream that broke after a message.
FRAMING = [
    ("a length longer than what follows", [], lambda f: f(block(11), length=100), OK_TRAILERS,
     INTERNAL, "the reply ended inside a message (8 of 100 bytes)"),
    ("a length of 0xFFFFFFFF", [], lambda f: f(b"", length=0xFFFFFFFF), OK_TRAILERS,
     "Operation was attempted past the valid range",
     "Error, decoded message length too large: found 4294967295 bytes, the limit is: 4194304 bytes"),
    ("half a prefix", [], lambda f: b"\x00\x00", OK_TRAILERS,
     INTERNAL, "the reply ended inside a message's length prefix (2 of 5 bytes)"),
    ("the compressed flag without grpc-encoding", [], lambda f: f(block(11), flag=1), OK_TRAILERS,
     INTERNAL, "a compressed reply message without a grpc-encoding"),
    ("the compressed flag with grpc-encoding snappy", [("grpc-encoding", "snappy")], lambda f: f(block(11), flag=1),
     OK_TRAILERS, INTERNAL, "a compressed reply message in an unknown grpc-encoding: snappy"),
    ("flag byte 2", [], lambda f: f(block(11), flag=2), OK_TRAILERS,
     INTERNAL, "a reply message with the flag byte 2 (0 or 1 expected)"),
    ("gzip when the endpoint did not enable compression", [("grpc-encoding", "gzip")],
     lambda f: f(gzip.compress(block(11)), flag=1), OK_TRAILERS,
     "Operation is not implemented or not supported", "Compression algorithm 'gzip' is disabled."),
    ("no trailers", [], lambda f: b"", None, "Unknown error", "the reply ended without a grpc-status"),
    ("a reset stream", [], lambda f: b"", 2, INTERNAL, "the service reset the stream (HTTP/2 error code 2)"),
    ("a stream refused", [], lambda f: b"", 7, "The service is currently unavailable",
     "the service reset the stream (HTTP/2 error code 7)"),
    ("a stream cancelled", [], lambda f: b"", 8, "The operation was cancelled",
     "the service reset the stream (HTTP/2 error code 8)"),
    ("a closed connection", [], lambda f: b"", "close", "The service is currently unavailable",
     "the service closed the connection"),
]


@pytest.mark.parametrize("headers, fault, trailers, code, message", [c[1:] for c in FRAMING], ids=[c[0] for c in FRAMING])
def test_framing_faults(headers, fault, trailers, code, message):
    require_modules("the framing tests", "h2")
    from peers.raw_grpc import RawGrpcPeer, frame

    peer = RawGrpcPeer()
    try:
        peer.answer = lambda path, body: (headers, frame(block(10)) + fault(frame), trailers)
        started = time.monotonic()
        assert error_of(t.service_blocks_by_number, peer.config(), 10, 20) == "stream error: " + status_text(
            code, message)
        assert time.monotonic() - started < AT_ONCE
    finally:
        peer.stop()


def test_replies_read_by_the_transport_from_the_raw_peer():
    require_modules("the framing tests", "h2")
    from peers.raw_grpc import RawGrpcPeer, frame

    peer = RawGrpcPeer()
    compressed = peer.config() + "enable-compression = true\n"
    try:
        # gzip and deflate replies when the endpoint enables compression, mixed with plain messages.
        for encoding, pack in [("gzip", gzip.compress), ("deflate", zlib.compress)]:
            peer.answer = lambda path, body, e=encoding, pack=pack: (
                [("grpc-encoding", e)], frame(pack(block(10)), flag=1) + frame(block(11)), OK_TRAILERS)
            assert [r["number"] for r in t.service_blocks_by_number(compressed, 10, 20)] == [10, 11]
        # A compressed message that inflates past the limit, or does not inflate.
        big = gzip.compress(b"\x1a\x83\x80\x80\x02" + bytes(4 * 1024 * 1024))
        for data, text in [
            (frame(big, flag=1), status_text("Operation was attempted past the valid range",
                                             "Error, decoded message length too large: found more than 4194304 bytes, "
                                             "the limit is: 4194304 bytes")),
            (frame(b"not gzip", flag=1), status_text(INTERNAL, "a compressed reply message could not be decompressed "
                                                               "(gzip): incorrect header check")),
            (frame(gzip.compress(block(10))[:-3], flag=1), status_text(
                INTERNAL, "a compressed reply message could not be decompressed (gzip): it ends early")),
        ]:
            peer.answer = lambda path, body, data=data: ([("grpc-encoding", "gzip")], data, OK_TRAILERS)
            assert error_of(t.service_blocks_by_number, compressed, 10, 20) == "stream error: " + text
        # The request went out gzip-compressed: flag 1 and a gzip body, with the call's deadline.
        assert peer.last_body[0] == 1 and gzip.decompress(peer.last_body[5:]) == bytes.fromhex("080a1014")
        sent = peer.last_headers
        assert (sent[":method"], sent[":scheme"], sent["content-type"], sent["te"]) == (
            "POST", "http", "application/grpc", "trailers")
        assert (sent["grpc-encoding"], sent["grpc-accept-encoding"]) == ("gzip", "gzip")
        # The time left of the fetch's deadline (600 s from its start), in milliseconds.
        assert sent["grpc-timeout"].endswith("m") and 590_000 <= int(sent["grpc-timeout"][:-1]) <= 600_000
        assert sent[":authority"] == peer.address.removeprefix("http://")
        # HTTP statuses other than 200, as gRPC maps them: the call's failure.
        for status, code in [("404", "Operation is not implemented or not supported"),
                             ("503", "The service is currently unavailable"), ("500", "Unknown error")]:
            peer.answer = lambda path, body, status=status: ([(":status", status)], b"", OK_TRAILERS)
            assert error_of(t.service_blocks_by_number, peer.config(), 10, 20) == (
                "gRPC error: grpc status: " + status_text(code, f"Received http2 header with status: {status}"))
        # Trailers: grpc-message percent-decoded (bytes that are not UTF-8 quoted), -bin metadata
        # base64-decoded (with or without padding), the protocol's own headers left out.
        peer.answer = lambda path, body: ([], b"", [("grpc-status", "9"), ("grpc-message", "50%25 %FF%FEdone%zz"),
                                                    ("x-trace-bin", "/wA"), ("x-plain", "v"), ("grpc-extra", "x")])
        assert error_of(t.service_blocks_by_number, peer.config(), 10, 20) == (
            "stream error: status: 'The system is not in a state required for the operation\'s execution', "
            "self: \"50% \\xFF\\xFEdone%zz\", metadata: {\"x-trace-bin\": \"\\xFF\\0\", \"x-plain\": \"v\"}")
    finally:
        peer.stop()


def test_whole_answers_and_a_unary_reply_without_a_message_from_the_raw_peer():
    require_modules("the framing tests", "h2")
    from peers.raw_grpc import RawGrpcPeer, frame

    peer = RawGrpcPeer()
    try:
        peer.answer = lambda path, body: ([], frame(block(10)) + frame(block(11)), [("grpc-status", "0")])
        assert [r["number"] for r in t.service_blocks_by_number(peer.config(), 10, 20)] == [10, 11]
        peer.answer = lambda path, body: ([], frame(block(10)), [("grpc-status", "5"), ("grpc-message", "gone")])
        assert error_of(t.service_blocks_by_number, peer.config(), 10, 20) == (
            "stream error: status: 'Some requested entity was not found', self: \"gone\"")
        # A unary reply that ends without a message.
        peer.answer = lambda path, body: ([], b"", [("grpc-status", "0")])
        assert error_of(t.service_block_before_timestamp, peer.config(), "2021-01-01T00:00:00Z") == (
            "gRPC error: grpc status: status: 'Internal error', self: \"Missing response message.\"")
        assert error_of(t.service_liquidity_positions, peer.config(), POOL, 1) == (
            "gRPC error: grpc status: status: 'Internal error', self: \"Missing response message.\"")
        assert peer.paths == ["/chain.v1.BlockService/GetBlocksByNumber"] * 2 + [
            "/chain.v1.BlockService/GetLastBlockBeforeTimestamp", "/protocols.v1.UniswapV3Service/GetPoolPositions"]
    finally:
        peer.stop()


# ---- which failures are the call's and which the stream's; what the request carries ---------------------

UNAVAILABLE = "The service is currently unavailable"
OUT_OF_RANGE = "Operation was attempted past the valid range"
# (reply headers, DATA, trailers, the error): once the reply's headers have come, every failure is
# an item of the stream ("stream error: "), whether a message came before it or not; before them
# (a trailers-only reply, an HTTP status other than 200) it is the call's ("gRPC error: ").
FIRST_FAULTS = [
    ("status 14 in the trailers, no message", [], b"", [("grpc-status", "14")], "stream error: status: '" + UNAVAILABLE + "'"),
    ("a first message with flag byte 2", [], frame_of(block(10), flag=2), OK_TRAILERS,
     "stream error: " + status_text(INTERNAL, "a reply message with the flag byte 2 (0 or 1 expected)")),
    ("a first message over the size limit", [], frame_of(b"", length=4 * 1024 * 1024 + 1), OK_TRAILERS,
     "stream error: " + status_text(OUT_OF_RANGE, "Error, decoded message length too large: found 4194305 bytes, "
                                                  "the limit is: 4194304 bytes")),
    ("a close after the headers", [], b"", "close", "stream error: " + status_text(UNAVAILABLE, "the service closed the connection")),
    ("an undecodable first message", [], frame_of(b"\xff"), OK_TRAILERS, "stream error: " + internal("invalid varint")),
    ("a trailers-only reply with status 14", [("grpc-status", "14")], b"", None,
     "gRPC error: grpc status: status: '" + UNAVAILABLE + "'"),
    ("HTTP status 503", [(":status", "503")], b"", OK_TRAILERS,
     "gRPC error: grpc status: " + status_text(UNAVAILABLE, "Received http2 header with status: 503")),
]


@pytest.fixture
def raw_peer():
    require_modules("the raw HTTP/2 peer tests", "h2")
    from peers.raw_grpc import RawGrpcPeer

    peer = RawGrpcPeer()
    yield peer
    peer.stop()


@pytest.mark.parametrize("headers, data, trailers, text", [c[1:] for c in FIRST_FAULTS], ids=[c[0] for c in FIRST_FAULTS])
def test_failures_before_the_first_message(raw_peer, headers, data, trailers, text):
    raw_peer.answer = lambda path, body: (headers, data, trailers)
    assert error_of(t.service_blocks_by_number, raw_peer.config(), 10, 20) == text


# (extra lines of the [grpc] table, the request headers expected (None: absent), the error or None)
REQUESTS = [
    ("", {"grpc-encoding": None, "grpc-accept-encoding": None, "x-api-key": None}, None),
    ("enable-compression = true\n", {"grpc-encoding": "gzip", "grpc-accept-encoding": "gzip"}, None),
    ('api-key = "tab\\tkey"\n', {"x-api-key": "tab\tkey"}, None),
    ('api-key = "line\\nfeed"\n', None, "gRPC error: grpc status: " + status_text(
        "Client specified an invalid argument", "invalid api key")),
]


@pytest.mark.parametrize("extra, sent, text", REQUESTS, ids=["plain", "gzip", "key with a tab", "key with a line feed"])
def test_what_the_request_carries(raw_peer, extra, sent, text):
    raw_peer.answer = lambda path, body: ([], frame_of(block(10)), OK_TRAILERS)
    config = raw_peer.config() + extra
    if text:
        assert error_of(t.service_blocks_by_number, config, 10, 20) == text
        assert raw_peer.paths == []  # nothing was sent
        return
    assert [r["number"] for r in t.service_blocks_by_number(config, 10, 20)] == [10]
    assert {name: raw_peer.last_headers.get(name) for name in sent} == sent
    compressed = raw_peer.last_body[0] == 1
    assert compressed == (sent.get("grpc-encoding") == "gzip")


# ---- HTTP/2 rules, informational responses, a gzip bomb ----------------------------------------------------

BROKE = "the reply broke the HTTP/2 rules"
# (reply headers, trailers, the error): each fails as soon as the client's HTTP/2 library refuses
# it, not at the call's deadline (600 s here).
BREACHES = [
    ("grpc-status ' 0'", [], [("grpc-status", " 0")],
     "stream error: " + status_text(INTERNAL, BROKE + " (the header 'grpc-status'); the stream was reset (HTTP/2 error code 1)")),
    ("an upper-case header name", [("X-Upper", "1")], OK_TRAILERS,
     "gRPC error: grpc status: " + status_text(INTERNAL, BROKE + "; the stream was reset (HTTP/2 error code 1)")),
    ("connection: close", [("connection", "close")], OK_TRAILERS,
     "gRPC error: grpc status: " + status_text(INTERNAL, BROKE + "; the stream was reset (HTTP/2 error code 1)")),
    (":status in the trailers", [], [(":status", "200"), ("grpc-status", "0")],
     "stream error: " + status_text(INTERNAL, BROKE + "; the stream was reset (HTTP/2 error code 1)")),
    ("a 200,000-byte trailer", [], [("grpc-status", "0"), ("x-big", "a" * 200_000)],
     "stream error: " + status_text(INTERNAL, BROKE + "; the connection was closed (GOAWAY, HTTP/2 error code 9)")),
]


@pytest.mark.parametrize("headers, trailers, text", [c[1:] for c in BREACHES], ids=[c[0] for c in BREACHES])
def test_replies_that_break_the_http2_rules_fail_at_once(raw_peer, headers, trailers, text):
    raw_peer.answer = lambda path, body: (headers, frame_of(block(10)), trailers)
    started = time.monotonic()
    assert error_of(t.service_blocks_by_number, raw_peer.config(), 10, 20) == text
    assert time.monotonic() - started < AT_ONCE


@pytest.mark.parametrize("blocks", [[[(":status", "100")]], [[(":status", "103"), ("link", "</a>; rel=preload")]],
                                    [[(":status", "100")], [(":status", "103")]]], ids=["100", "103", "100 and 103"])
def test_informational_responses_are_skipped(raw_peer, blocks):
    raw_peer.answer = lambda path, body: (blocks + [("grpc-encoding", "identity")],
                                          frame_of(block(10)) + frame_of(block(11)), OK_TRAILERS)
    assert [r["number"] for r in t.service_blocks_by_number(raw_peer.config(), 10, 20)] == [10, 11]
    # A unary reply as well.
    raw_peer.answer = lambda path, body: (blocks, frame_of(b"\x0a\x02\x08\x0c"), OK_TRAILERS)
    assert t.service_block_before_timestamp(raw_peer.config(), "2021-01-01T00:00:00Z")["number"] == 12


def gzip_bomb(inflated_gib=4, wire_limit=4 * 1024 * 1024):
    """A gzip stream under the receive limit that inflates to about `inflated_gib` GiB of zeros: one
    MiB of zeros compressed after a full flush gives the same bytes every time, so they are repeated
    (the stream's checksum is never reached: the client stops at the limit)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    mib = bytes(1 << 20)
    head = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)
    piece = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)
    count = min(inflated_gib * 1024, (wire_limit - len(head) - 64) // len(piece))
    return head + piece * count + c.flush()


def test_a_gzip_bomb_stops_at_the_limit(raw_peer):
    bomb = gzip_bomb()
    assert 3 * 1024 * 1024 < len(bomb) <= 4 * 1024 * 1024
    raw_peer.answer = lambda path, body: ([("grpc-encoding", "gzip")], frame_of(bomb, flag=1), OK_TRAILERS)
    started = time.monotonic()
    assert error_of(t.service_blocks_by_number, raw_peer.config() + "enable-compression = true\n", 10, 20) == (
        "stream error: " + status_text(OUT_OF_RANGE, "Error, decoded message length too large: found more than "
                                                     "4194304 bytes, the limit is: 4194304 bytes"))
    assert time.monotonic() - started < AT_ONCE


# How long past its deadline a fetch may end here: far more than it takes (within 100 ms: the figure is
# measured by bench/python/deadline_overrun.py), so that a busy machine passes; a fetch that did not
# keep its deadline would go on for as long as the service sends.
PAST_THE_DEADLINE = 30.0


ENDLESS_CHILD = CHILD + """
import resource
print(json.dumps(["max RSS KiB", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]), flush=True)
"""


def test_endless_streams_and_rule_breaches_end_by_the_deadline(raw_peer, tmp_path):
    # A service that sends as fast as it can and never ends: the call's deadline (1 s) ends the
    # fetch as DEADLINE_EXCEEDED, whatever keeps coming, with no rows and no cache file, and the
    # memory the rows took is bounded by what came before it. Replies that break the HTTP/2 rules
    # end with their own error (at once: test_replies_that_break_the_http2_rules_fail_at_once), in a
    # process of their own whose deadline (60 s) no busy machine reaches first.
    import itertools

    blocks = b"".join(frame_of(block(n)) for n in range(8000))
    rates = b"".join(frame_of(rate(10)) for _ in range(2000))
    endless = [("p.blocks_by_number('Ethereum', 10, 20)", ([], itertools.repeat(blocks), OK_TRAILERS)),
               ("p.uniswap_v3_pool_exchange_rate(POOL, B.block_number(10), B.block_number(20))",
                ([], itertools.repeat(rates), OK_TRAILERS))]
    breaches = [("p.blocks_by_number('Ethereum', 10, 20)", (headers, frame_of(block(10)), trailers))
                for _, headers, trailers, _ in BREACHES]
    answers = iter([answer for _, answer in endless + breaches])
    raw_peer.answer = lambda path, body: next(answers)
    config = tmp_path / "tarvix.toml"
    config.write_text(raw_peer.config())
    cache = tmp_path / "cache"
    *outcomes, (_, max_rss_kib) = run_provider(config, cache, [c for c, _ in endless], ENDLESS_CHILD, call_timeout="1")
    broken = run_provider(config, cache, [c for c, _ in breaches], call_timeout="60")
    deadline = status_text("Deadline expired before operation could complete", "Deadline Exceeded")
    expected = ["Error in blocks query: Generic error: stream error: " + deadline,
                "Error in uniswap_v3_pool_exchange_rate: stream error: " + deadline]
    for (call, _), (kind, message, seconds), text in zip(endless, outcomes, expected, strict=True):
        assert (kind, message) == ("TarvixDataProviderError", P + text), call
        assert seconds < 1 + PAST_THE_DEADLINE, (call, seconds)
    expected = ["Error in blocks query: Generic error: " + text for _, _, _, text in BREACHES]
    for (call, _), (kind, message, seconds), text in zip(breaches, broken, expected, strict=True):
        assert (kind, message) == ("TarvixDataProviderError", P + text), call
        assert seconds < AT_ONCE, (call, seconds)
    assert cache_files(cache) == []
    assert max_rss_kib < 1024 * 1024, max_rss_kib


def test_the_calls_of_one_fetch_share_its_deadline(raw_peer, tmp_path):
    # An exchange-rate range between two times makes three calls (two block lookups, the rates); each
    # answered after 2.5 s would take 7.5 s in all: the fetch's one deadline (4 s) ends it in the second
    # call (the first leaves room for a busy machine's delays; a deadline of each call's own would let
    # all three answer).
    def late(message):
        time.sleep(2.5)
        yield frame_of(message)
    raw_peer.answer = lambda path, body: ([], late(rate(10) if "Rates" in path else b"\x0a\x02\x08\x0c"), OK_TRAILERS)
    config = tmp_path / "tarvix.toml"
    config.write_text(raw_peer.config())
    cache = tmp_path / "cache"
    (kind, message, seconds), = run_provider(
        config, cache, ["p.uniswap_v3_pool_exchange_rate(POOL, B.timestamp(T), B.timestamp(T2))"], call_timeout="4")
    assert (kind, message) == ("TarvixDataProviderError", P + "Error in uniswap_v3_pool_exchange_rate: gRPC error: "
                               "grpc status: " + status_text("Deadline expired before operation could complete",
                                                             "Deadline Exceeded"))
    assert seconds < 4 + PAST_THE_DEADLINE and len(raw_peer.paths) == 2
    assert cache_files(cache) == []


def test_a_long_stream_keeps_every_row_in_its_order():
    """Rows are gathered in blocks while a stream is read: a stream of several blocks' worth comes
    back whole, each row where it came."""
    require_modules("the framing tests", "h2")
    from peers.raw_grpc import RawGrpcPeer, frame

    count = 200_003
    peer = RawGrpcPeer()
    try:
        peer.answer = lambda path, body: ([], b"".join(frame(block(n)) for n in range(count)), OK_TRAILERS)
        numbers = [r["number"] for r in t.service_blocks_by_number(peer.config(), 0, count)]
        assert numbers == list(range(count))
    finally:
        peer.stop()
