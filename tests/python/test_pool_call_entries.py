"""Cached pool-call rows read as the replay reads them: straight from the MessagePack payload into typed
calls. Each payload must read as the reference road does: the rows through the row reader (their argument
objects as value trees), then each row's {"name": call_name, "data": data} through the typed call reader.
A row that does not read fails the whole list; a call that does not read stays with its row as the
reader's message. The entries are reached through the private test entries of `kelvara._testing`."""

import struct

import pytest

from needs import optional_module

from kelvara import _testing

msgpack = optional_module("the MessagePack cases", "msgpack")

AA = "0x" + "00" * 19 + "aa"
ADDR = bytes.fromhex(AA[2:])
T0 = "1970-01-01T00:00:00Z"


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def fmap(*pairs):
    """A MessagePack map of already packed keys and values, in order (a key may repeat)."""
    assert len(pairs) < 16
    return bytes([0x80 + len(pairs)]) + b"".join(k + v for k, v in pairs)


def arg(key, value):
    return pack(key), pack(value)


def row(name, data, block=5, index=0, timestamp=T0):
    """An array-form row whose argument object is given packed."""
    return b"\x96" + pack(timestamp) + pack(block) + pack(index) + pack(name) + pack(ADDR) + data


def rows(*items):
    return bytes([0x90 + len(items)]) + b"".join(items)


def swap():
    return fmap(arg("recipient", AA), arg("zeroForOne", True), arg("amountSpecified", "-5"),
                arg("sqrtPriceLimitX96", "4295128740"))
SWAP_CALL = {"name": "swap", "data": {"recipient": AA, "zeroForOne": True, "amountSpecified": "-5",
                                      "sqrtPriceLimitX96": "4295128740"}}
UNKNOWN = "unknown variant `MINT`, expected one of `Mint`, `mint`, `Burn`, `burn`, `Swap`, `swap`, `Collect`, `collect`"


def reference(payload):
    """The row reader's rows, then each row's call read from its value tree."""
    out = []
    for r in _testing.market_rows_decode("uniswap_v3_pool_calls", payload, "msgpack"):
        try:
            call = _testing.read_pool_call({"name": r["call_name"], "data": r["data"]})
        except ValueError as e:
            call = str(e)
        out.append((r["block_number"], r["trace_index"], r["from"], call))
    return out


def read(payload):
    return _testing.pool_call_entries_decode(payload, "msgpack")


# (payload, the calls expected, in order), made when the test runs
READ_CASES = {
    "swap": lambda: (rows(row("swap", swap())), [SWAP_CALL]),
    "map-form row, data before call_name, keys by position and unknown": lambda: (
        b"\x91" + fmap((pack("data"), swap()), (pack(4), pack(ADDR)), (pack("x"), pack([1, {"y": None}])),
                       (pack("call_name"), pack("Swap")), (pack("block_number"), pack(5)), (pack(2), pack(0)),
                       (pack("timestamp"), pack(T0))),
        [SWAP_CALL]),
    "a repeated argument keeps its first place and its last value": lambda: (
        rows(row("burn", fmap(arg("tickLower", "x"), arg("amount", 1), arg("tickLower", -3), arg("tickUpper", 16777215)))),
        [{"name": "burn", "data": {"tickLower": "-3", "tickUpper": "-1", "amount": "1"}}]),
    "recipient as 20 byte values, direction as 1, key as bin": lambda: (
        rows(row("swap", fmap(arg("recipient", list(ADDR)), arg("zeroForOne", 1), (b"\xc4\x0famountSpecified", pack(7)),
                              arg("sqrtPriceLimitX96", 2**64 - 1)))),
        [{"name": "swap", "data": {"recipient": AA, "zeroForOne": True, "amountSpecified": "7",
                                   "sqrtPriceLimitX96": str(2**64 - 1)}}]),
    "calls that do not read stay with their rows": lambda: (
        rows(row("MINT", fmap(arg("amount", 1))), row("swap", swap(), block=6), row("mint", b"\xc0", block=7),
             row("burn", fmap(arg("tickLower", 0), arg("tickUpper", 0), arg("amount", 1.5)), block=8),
             row("swap", fmap(arg("zeroForOne", 2)), block=9),
             row("collect", fmap(arg("tickLower", 0), arg("tickUpper", 0), arg("amount0Requested", -1),
                                 arg("amount1Requested", 0)), block=10),
             row("mint", fmap((pack("amount"), b"\xcb" + struct.pack(">d", float("nan"))), arg("tickLower", 0),
                              arg("tickUpper", 0)), block=11),
             row("swap", fmap(arg("amountSpecified", 1), arg("amountSpecified", 2)), block=12),
             # A refused address character is named as a character literal, escaped.
             *[row("swap", fmap(arg("recipient", "0x" + c + "0" * (40 - len(c.encode()))), arg("zeroForOne", 1),
                                arg("amountSpecified", 1), arg("sqrtPriceLimitX96", 1)), block=13 + i)
               for i, c in enumerate(["\n", "'", "\\", "\x7f", "é"])]),
        [UNKNOWN, SWAP_CALL, "missing field `amount`", "invalid type: floating point `1.5`, expected a 16 byte hex string",
         "Invalid value for zero_for_one: must be 0 or 1", "invalid type: integer `-1`, expected a 32 byte hex string",
         "invalid type: null, expected a 16 byte hex string", "missing field `zeroForOne`"]
        + [f"Invalid character {c} at position 0" for c in ["'\\n'", "'\\''", "'\\\\'", "'\\u{7f}'", "'é'"]]),
}


@pytest.mark.parametrize("case", sorted(READ_CASES))
def test_entries_are_what_the_row_road_gives(case):
    payload, calls = READ_CASES[case]()
    entries = read(payload)
    assert entries == reference(payload)
    assert [e[3] for e in entries] == calls


# (payload, the error of the whole list), made when the test runs
ERROR_CASES = {
    "a bad row after a bad call": lambda: (rows(row("MINT", swap()), row("swap", swap(), timestamp="x")),
                                           "input contains invalid characters"),
    "bin under an unknown key": lambda: (rows(row("swap", fmap((pack("note"), pack(b"\x01")), *[(pack(k), pack(v)) for k, v in SWAP_CALL["data"].items()]))),
                                         "invalid type: byte array, expected any valid JSON value"),
    "bin in an argument": lambda: (rows(row("swap", fmap(arg("amountSpecified", b"\x01")))),
                                   "invalid type: byte array, expected any valid JSON value"),
    "a key that is not text": lambda: (rows(row("swap", fmap((b"\xc4\x01\xff", pack(1))))),
                                       "invalid value: byte array, expected a string"),
    "an integer key": lambda: (rows(row("swap", fmap((pack(1), pack(1))))), "invalid type: integer `1`, expected a string"),
    "data as a list": lambda: (rows(row("swap", pack([1]))), "invalid type: sequence, expected a map"),
    "data missing": lambda: (b"\x91" + fmap(arg("timestamp", T0), arg("block_number", 1), arg("trace_index", 0),
                                            arg("call_name", "swap"), (pack("from"), pack(ADDR))), "missing field `data`"),
    "data twice": lambda: (b"\x91" + fmap((pack("data"), swap()), (pack(5), swap())), "duplicate field `data`"),
    "a short row": lambda: (rows(b"\x95" + pack(T0) + pack(1) + pack(0) + pack("swap") + pack(ADDR)),
                            "invalid length 5, expected struct UniswapV3PoolCallsRowData with 6 elements"),
    "cut inside the arguments": lambda: (rows(row("swap", swap()))[:-3], "IO error while reading data: unexpected end of file"),
    "not a list": lambda: (b"\xc0", "invalid type: unit value, expected a sequence"),
}


@pytest.mark.parametrize("case", sorted(ERROR_CASES))
def test_a_row_that_does_not_read_fails_the_list_with_the_row_roads_error(case):
    payload, message = ERROR_CASES[case]()
    with pytest.raises(ValueError) as direct:
        read(payload)
    with pytest.raises(ValueError) as through_rows:
        reference(payload)
    assert str(direct.value) == str(through_rows.value) == message


def test_json_rows_read_alike():
    payload = READ_CASES["calls that do not read stay with their rows"]()[0]
    text = _testing.market_rows_encode("uniswap_v3_pool_calls",
                                       _testing.market_rows_decode("uniswap_v3_pool_calls", payload, "msgpack"), "json")
    assert _testing.pool_call_entries_decode(text, "json") == read(payload)


def json_row(data, name='"swap"'):
    return ('{"timestamp": "1970-01-01T00:00:00Z", "block_number": 5, "trace_index": 0, "call_name": %s, '
            '"from": "%s", "data": %s}' % (name, AA, data))


JSON_READ_CASES = {
    "escaped keys and texts": (
        "[" + json_row('{"am\\u006funt": "\\u0031\\u0030", "tickLower": "-\\u0031", "tickUpper": 2, "x": "\\n"}',
                       '"b\\u0075rn"') + "]",
        [{"name": "burn", "data": {"tickLower": "-1", "tickUpper": "2", "amount": "10"}}]),
    "numbers as the tree holds them": (
        "[" + json_row('{"amountSpecified": -0, "zeroForOne": false, "sqrtPriceLimitX96": 18446744073709551616}') + ","
        + json_row('{"amountSpecified": -9223372036854775808, "zeroForOne": 0, "sqrtPriceLimitX96": 1e3}') + "]",
        ["invalid type: floating point `-0.0`, expected a 256 bit signed integer",
         "invalid type: floating point `1000.0`, expected a 32 byte hex string"]),
    "a repeated key, arrays and objects as arguments": (
        "[" + json_row('{"recipient": {"a": 1}, "recipient": [%s], "zeroForOne": true, "amountSpecified": [], '
                       '"sqrtPriceLimitX96": 1}' % ", ".join(["170"] * 20)) + "]",
        ["invalid type: sequence, expected a 256 bit signed integer"]),
}


@pytest.mark.parametrize("case", sorted(JSON_READ_CASES))
def test_json_entries_are_what_the_row_road_gives(case):
    text, calls = JSON_READ_CASES[case]
    entries = _testing.pool_call_entries_decode(text, "json")
    assert [e[3] for e in entries] == calls
    reference = []
    for r in _testing.market_rows_decode("uniswap_v3_pool_calls", text, "json"):
        try:
            reference.append(_testing.read_pool_call({"name": r["call_name"], "data": r["data"]}))
        except ValueError as e:
            reference.append(str(e))
    assert reference == calls


@pytest.mark.parametrize("data, message", [
    ('"x"', 'invalid type: string "x", expected a map at line 1 column 162'),
    ("null", "invalid type: null, expected a map at line 1 column 163"),
    ('{"amount": 1,}', "trailing comma at line 1 column 173"),
    ('{"amount": 1} ', "EOF while parsing a list at line 1 column 174"),
])
def test_json_errors_are_the_row_roads(data, message):
    text = "[" + json_row(data) + ("" if data.endswith(" ") else "]")
    with pytest.raises(ValueError) as direct:
        _testing.pool_call_entries_decode(text, "json")
    with pytest.raises(ValueError) as through_rows:
        _testing.market_rows_decode("uniswap_v3_pool_calls", text, "json")
    assert str(direct.value) == str(through_rows.value) == message
