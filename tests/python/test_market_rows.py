"""The written forms of the market-data results, checked against independent implementations: the
MessagePack bytes against the `msgpack` package, the JSON texts against the standard `json` module
and the float texts against Python's shortest round-trip digits. The codec is reached through the
private test entries of `kelvara._testing`."""

import json
import math
import struct

import pytest

from needs import optional_module

from kelvara import _testing

msgpack = optional_module("the MessagePack checks", "msgpack")

encode = _testing.market_rows_encode
decode = _testing.market_rows_decode

UNI = "0x1f9840a85d5af5bf1d1762f925bdaddc4201f984"
WETH = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"
AA = "0x" + "00" * 19 + "aa"
T0 = "1970-01-01T00:00:00Z"

TOKEN = {"address": WETH, "name": "Wrapped Ether", "symbol": "WETH", "decimals": 18, "verified": True}
POOL_INFO = {
    "token0": UNI, "token1": WETH, "token0_symbol": "UNI", "token1_symbol": "WETH", "token0_decimals": 18,
    "token1_decimals": 18, "created_at_timestamp": "2021-05-04T19:52:36Z", "created_at_block": 12369739,
    "fee_tier": 3000, "tick_spacing": 60,
}
PAIR = {
    "pool_address": POOL, "created_at": "2021-05-04T19:52:36Z", "token0_address": UNI, "token0_symbol": "UNI",
    "token0_decimals": 18, "token1_address": WETH, "token1_symbol": "WETH", "token1_decimals": 18, "fee_tier": 3000,
    "evaluated_at": "2025-06-01T12:00:00Z", "total_value_locked_usd": 25513437.58, "volume_usd": 0.0, "fees_usd": 0.0,
}
RATE = {"timestamp": T0, "block_number": 12370000, "exchange_rate": 0.5}
BLOCK = {"number": 12345678, "timestamp": "2021-01-01T00:00:00Z"}
MINT = {
    "timestamp": T0, "block_number": 12370000, "trace_index": 7, "call_name": "mint", "from": AA,
    "data": {"recipient": AA, "tickLower": "-887220", "tickUpper": "887220", "amount": "1000"},
}
SWAP = {
    "timestamp": T0, "block_number": 5, "trace_index": 0, "call_name": "swap", "from": AA,
    "data": {"recipient": AA, "zeroForOne": True, "amountSpecified": "-5", "sqrtPriceLimitX96": "4295128740",
             "nested": {"list": [1, -2, 2.5, None, "é\n\u0001"]}},
}
POSITION = {"token_id": None, "owner": AA, "tick_lower": -887272, "tick_upper": 887272, "lp_amount": "0x100"}

# One present value of each cached result, in its Python form.
EXAMPLES = {
    "token_info": TOKEN,
    "all_token_info": [TOKEN, dict(TOKEN, address=AA, name=None, symbol=None, decimals=200, verified=False)],
    "uniswap_v3_pool_info": POOL_INFO,
    "uniswap_v3_token_pair_pools": [PAIR],
    "uniswap_v3_pool_exchange_rate": [RATE, dict(RATE, block_number=2**64 - 1, exchange_rate=0.25)],
    "blocks": [BLOCK, {"number": 0, "timestamp": T0}],
    "block_before_timestamp": dict(BLOCK, timestamp="2023-01-01T00:00:00.001500Z"),
    "uniswap_v3_pool_calls": [MINT, SWAP],
    "uniswap_v3_pool_liquidity_positions": [POSITION, dict(POSITION, token_id=42, lp_amount="0x" + "f" * 32)],
}
OPTIONAL = {"token_info", "uniswap_v3_pool_info", "uniswap_v3_pool_exchange_rate", "block_before_timestamp"}


def test_the_nine_cached_results():
    assert sorted(_testing.market_rows_results()) == sorted(EXAMPLES)


@pytest.mark.parametrize("result", sorted(EXAMPLES))
def test_messagepack_is_what_an_independent_packer_writes(result):
    raw = encode(result, EXAMPLES[result], "msgpack")
    # The standard packer also picks the smallest forms, writes floats as float 64 and bytes as bin.
    assert msgpack.packb(msgpack.unpackb(raw, raw=False), use_bin_type=True) == raw
    assert decode(result, raw, "msgpack") == EXAMPLES[result]


@pytest.mark.parametrize("result", sorted(EXAMPLES))
def test_json_is_what_the_json_module_writes_with_the_same_layout(result):
    value = EXAMPLES[result]
    compact = encode(result, value, "compact_json")
    pretty = encode(result, value, "json")
    assert compact == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    assert pretty == json.dumps(value, indent=2, ensure_ascii=False)
    assert json.loads(pretty) == value
    assert decode(result, pretty, "json") == value
    assert decode(result, compact, "json") == value


def test_messagepack_record_layout():
    raw = encode("uniswap_v3_pool_exchange_rate", [RATE], "msgpack")
    assert raw == bytes.fromhex("9193b4") + T0.encode() + bytes.fromhex("ce00bcc050cb3fe0000000000000")
    rows = msgpack.unpackb(encode("uniswap_v3_token_pair_pools", [PAIR], "msgpack"), raw=False)
    assert rows[0][0] == bytes.fromhex(POOL[2:])  # addresses as 20 raw bytes
    assert encode("uniswap_v3_token_pair_pools", [PAIR], "msgpack")[-27:] == (
        b"\xcb" + struct.pack(">d", 25513437.58) + (b"\xcb" + bytes(8)) * 2
    )
    positions = msgpack.unpackb(encode("uniswap_v3_pool_liquidity_positions", [POSITION], "msgpack"), raw=False)
    assert positions[0][4] == (256).to_bytes(16, "big")


@pytest.mark.parametrize("result", sorted(OPTIONAL))
def test_an_absent_result_is_not_an_empty_one(result):
    assert encode(result, None, "msgpack") == b"\xc0"
    assert encode(result, None, "json") == "null"
    assert decode(result, b"\xc0", "msgpack") is None
    assert decode(result, "null", "json") is None
    if result == "uniswap_v3_pool_exchange_rate":
        assert encode(result, [], "msgpack") == b"\x90"
        assert encode(result, [], "json") == "[]"
        assert decode(result, b"\x90", "msgpack") == []
        assert decode(result, "[]", "json") == []


@pytest.mark.parametrize("result", sorted(set(EXAMPLES) - OPTIONAL))
def test_a_list_result_is_never_absent(result):
    assert encode(result, [], "msgpack") == b"\x90"
    with pytest.raises(ValueError, match="^invalid type: unit value, expected a sequence$"):
        decode(result, b"\xc0", "msgpack")
    with pytest.raises(ValueError, match="^invalid type: null, expected a sequence at line 1 column 4$"):
        decode(result, "null", "json")


@pytest.mark.parametrize(
    "x, text",
    [(1.0, "1.0"), (1e16, "1e16"), (0.00001, "0.00001"), (1e-6, "1e-6"), (1.5e-7, "1.5e-7"), (1e21, "1e21"),
     (5e-324, "5e-324"), (0.1 + 0.2, "0.30000000000000004"), (123.0, "123.0"), (1e15, "1000000000000000.0")],
)
def test_float_texts_have_pythons_shortest_digits(x, text):
    compact = encode("uniswap_v3_pool_exchange_rate", [dict(RATE, exchange_rate=x)], "compact_json")
    written = compact.rsplit(":", 1)[1][:-2]
    assert written == text
    assert float(written) == x

    def digits(s):  # the significant digits of a float text
        mantissa = s.lower().split("e")[0].replace("-", "").replace(".", "")
        return mantissa.strip("0")

    assert digits(written) == digits(repr(x))


def test_a_nan_or_infinite_rate_survives_a_json_round_trip():
    rows = [dict(RATE, exchange_rate=math.nan), dict(RATE, exchange_rate=-math.inf)]
    text = encode("uniswap_v3_pool_exchange_rate", rows, "json")
    assert [row["exchange_rate"] for row in json.loads(text)] == [None, "-inf"]
    back = decode("uniswap_v3_pool_exchange_rate", text, "json")
    assert math.isnan(back[0]["exchange_rate"]) and back[1]["exchange_rate"] == -math.inf
    assert encode("uniswap_v3_pool_exchange_rate", back, "json") == text
    # MessagePack keeps the value itself.
    raw = encode("uniswap_v3_pool_exchange_rate", rows, "msgpack")
    assert decode("uniswap_v3_pool_exchange_rate", raw, "msgpack")[1]["exchange_rate"] == -math.inf


@pytest.mark.parametrize("field", ["token0_symbol", "token1_symbol"])
def test_an_absent_symbol_is_written_as_nil_and_read_back_absent(field):
    row = dict(PAIR, **{field: None})
    raw = encode("uniswap_v3_token_pair_pools", [row], "msgpack")
    assert msgpack.unpackb(raw, raw=False)[0][list(PAIR).index(field)] is None
    assert decode("uniswap_v3_token_pair_pools", raw, "msgpack") == [row]
    text = encode("uniswap_v3_token_pair_pools", [row], "compact_json")
    assert f'"{field}":null' in text
    assert decode("uniswap_v3_token_pair_pools", text, "json") == [row]
    # A map without the key reads the same row.
    without = {k: v for k, v in row.items() if k != field}
    packed_map = msgpack.packb([dict(without, pool_address=bytes.fromhex(POOL[2:]))], use_bin_type=True)
    assert decode("uniswap_v3_token_pair_pools", packed_map, "msgpack") == [row]
    assert decode("uniswap_v3_token_pair_pools", json.dumps([without]), "json") == [row]


def test_a_token_without_name_and_symbol():
    token = dict(TOKEN, name=None, symbol=None)
    raw = encode("token_info", token, "msgpack")
    assert raw == b"\x95\xc4\x14" + bytes.fromhex(WETH[2:]) + b"\xc0\xc0\x12\xc3"
    assert decode("token_info", raw, "msgpack") == token


@pytest.mark.parametrize(
    "result, payload, form, message",
    [
        ("token_info", b"", "msgpack", "IO error while reading marker: failed to fill whole buffer"),
        # An address string that is no UTF-8: the address's bytes when there are 20, else refused as such.
        ("token_info", b"\x95\xb3" + b"\xaa" * 19, "msgpack",
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
        ("token_info", b"\x95\xb3" + b"a" * 18 + b"\xe2", "msgpack",
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 18"),
        ("token_info", b"\x95\xb5" + b"\xaa" * 21, "msgpack",
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
        ("token_info", b"\xc1", "msgpack", "wrong msgpack marker Reserved"),
        ("blocks", b"\x91\x92\xa2\x31\x38", "msgpack", "wrong msgpack marker FixStr(2)"),
        ("blocks", b"\x91\x92\x01\xc3", "msgpack", "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string"),
        ("token_info", b"\x95\xc4\x14" + bytes(20) + b"\xc0\xc0\xa2\x31\x38\xc3", "msgpack", "wrong msgpack marker FixStr(2)"),
        ("blocks", b"\x91\x93\x01\xa0\x00", "msgpack", "premature end of input"),
        ("blocks", b"\x91\x92\x01\xb4\x31", "msgpack", "IO error while reading data: unexpected end of file"),
        ("blocks", "[{\"number\": -1, \"timestamp\": \"1970-01-01T00:00:00Z\"}]", "json",
         "invalid value: integer `-1`, expected u64 at line 1 column 14"),
        ("uniswap_v3_pool_info", json.dumps(dict(POOL_INFO, created_at_block=-5)), "json",
         "invalid value: integer `-5`, expected tuple struct BlockNumber at line 1 column 278"),
        ("blocks", "[] x", "json", "trailing characters at line 1 column 4"),
        ("blocks", "[]\0garbage{", "json", "trailing characters at line 1 column 3"),
    ],
)
def test_reading_errors(result, payload, form, message):
    with pytest.raises(ValueError) as error:
        decode(result, payload, form)
    assert str(error.value) == message


def read_with_json_cache_file(tmp_path, result, payload):
    path = tmp_path / result
    call = f"{result}(n = 1)"
    raw = payload.encode()
    path.write_bytes(f"{call}\ncount=0, size={len(raw)}\n__DATA(JSON)__\n".encode() + raw)
    return _testing.query_cache_read_file(result, call, str(path))


# Every road a cached JSON payload is read by: (road, the results it reads, the reader).
JSON_ROADS = [
    ("row codec", None, lambda tmp_path, result, payload: decode(result, payload, "json")),
    ("cache file", None, read_with_json_cache_file),
    ("replay's pool-call entries", "uniswap_v3_pool_calls",
     lambda tmp_path, result, payload: _testing.pool_call_entries_decode(payload, "json")),
]

TOKEN_HEAD = '{"address":"0x' + "a" * 40 + '",'
CALL_HEAD = ('[{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0x'
             + "a" * 40 + '","data":')

# Payloads that are no JSON in which a value (or a record) fails before the first syntax fault: that
# failure is the error, whatever follows it; a fault before any failing value is the error.
READING_ORDER = [
    ("blocks", '[{"number":"x","timestamp":', 'invalid type: string "x", expected u64 at line 1 column 14'),
    ("token_info", TOKEN_HEAD + '"decimals":256,"verified":true} junk',
     "invalid value: integer `256`, expected u8 at line 1 column 70"),
    ("token_info", '{"decimals":1,"decimals":', "duplicate field `decimals` at line 1 column 24"),
    ("blocks", '[{"number":1}, {x]', "missing field `timestamp` at line 1 column 13"),
    ("blocks", "[1,]", "invalid type: integer `1`, expected struct BlockInfo at line 1 column 2"),
    ("block_before_timestamp", '"x" junk', 'invalid type: string "x", expected struct BlockInfo at line 1 column 3'),
    ("blocks", '[[1,"1970-01-01T00:00:00Z",3', "trailing characters at line 1 column 28"),
    # an array or object where none is taken fails where it opens, whatever is inside
    ("blocks", '[{"number":[1,', "invalid type: sequence, expected u64 at line 1 column 11"),
    ("blocks", '{"number":', "invalid type: map, expected a sequence at line 1 column 0"),
    ("uniswap_v3_pool_calls", CALL_HEAD + "[1,", "invalid type: sequence, expected a map at line 1 column 148"),
    # an address's bytes, one by one
    ("token_info", '{"address":[1,256,', "invalid value: integer `256`, expected u8 at line 1 column 17"),
    ("token_info", '{"address":[' + ",".join(map(str, range(1, 21))) + ",[",
     "invalid length 21, expected exactly 20 bytes at line 1 column 63"),
    # a syntax fault before the value that would fail
    ("blocks", '[{"number" 1,"timestamp":5}]', "expected `:` at line 1 column 12"),
]


@pytest.mark.parametrize("road, result, payload, message",
                         [(road, *case) for road, only, _ in JSON_ROADS for case in READING_ORDER
                          if only in (None, case[0])],
                         ids=[f"{road}-{i}" for road, only, _ in JSON_ROADS for i, case in enumerate(READING_ORDER)
                              if only in (None, case[0])])
def test_a_json_payload_fails_at_its_first_failure_in_reading_order(road, result, payload, message, tmp_path):
    read = next(read for name, _, read in JSON_ROADS if name == road)
    with pytest.raises(ValueError) as error:
        read(tmp_path, result, payload)
    assert str(error.value) == message


# Values of the kinds a number-like field (an integer, a float, a boolean) never takes, with the
# marker name its refusal gives: the value is refused by its marker alone, before its body is read.
# (Made when a test runs: the file is collected without msgpack too.)
def not_numbers():
    return [
        ("18", "FixStr(2)"),
        ("x" * 32, "Str8"),
        (b"\x12", "Bin8"),
        ([1, 2], "FixArray(2)"),
        ({"a": 1}, "FixMap(1)"),
        (msgpack.ExtType(1, b"\x12"), "FixExt1"),
        (msgpack.ExtType(1, b"abc"), "Ext8"),
    ]


def number_fields(result):
    """The positions and names of the number-like fields of a result's records, found in its example."""
    value = EXAMPLES[result]
    rows = value if isinstance(value, list) else [value]
    names = list(rows[0])
    return [(i, name) for i, name in enumerate(names)
            if any(isinstance(row[name], (int, float)) for row in rows)]


def read_with_cache_file(tmp_path, result, payload):
    path = tmp_path / result
    call = f"{result}(n = 1)"
    path.write_bytes(f"{call}\ncount=0, size={len(payload)}\n__DATA(MessagePack)__\n".encode() + payload)
    return _testing.query_cache_read_file(result, call, str(path))


# Every road a cached MessagePack payload is read by: (road, the results it reads, the reader).
ROADS = [
    ("row codec", sorted(EXAMPLES), lambda tmp_path, result, payload: decode(result, payload, "msgpack")),
    ("cache file", sorted(EXAMPLES), read_with_cache_file),
    ("replay's pool-call entries", ["uniswap_v3_pool_calls"],
     lambda tmp_path, result, payload: _testing.pool_call_entries_decode(payload, "msgpack")),
]


@pytest.mark.parametrize("road, result, read", [(road, result, read) for road, results, read in ROADS for result in results],
                         ids=[f"{road}-{result}" for road, results, _ in ROADS for result in results])
def test_a_number_field_refuses_other_kinds_by_their_marker(road, result, read, tmp_path):
    fields = number_fields(result)
    assert fields, result
    written = encode(result, EXAMPLES[result], "msgpack")
    for index, name in fields:
        for value, marker in not_numbers():
            damaged = msgpack.unpackb(written, raw=False)
            record = damaged[0] if isinstance(EXAMPLES[result], list) else damaged
            record[index] = value
            with pytest.raises(ValueError) as error:
                read(tmp_path, result, msgpack.packb(damaged, use_bin_type=True))
            assert str(error.value) == f"wrong msgpack marker {marker}", (name, value)
