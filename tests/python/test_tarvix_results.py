"""`kelvara.tarvix` without a market-data service: the submodule's names, `BlockNumberOrTimestamp`
(static constructors, text forms, equality) and the result classes the provider returns (rows,
column sets with `describe` and `move_as_dict`, `FieldDesc`). Result objects are made from rows in
their JSON form through the private entries of `kelvara._testing`."""

import copy
import datetime
import decimal
import json
import pickle
import warnings

import pytest

import kelvara
from kelvara import _testing

tarvix = kelvara.tarvix
B = tarvix.BlockNumberOrTimestamp
UTC = datetime.timezone.utc

WETH = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
UNI = "0x1f9840a85d5af5bf1d1762f925bdaddc4201f984"
POOL = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"
AA = "0x" + "00" * 19 + "aa"

POOL_INFO = {
    "token0": WETH.upper().replace("0X", "0x"), "token1": UNI, "token0_symbol": "WETH", "token1_symbol": "USDC",
    "token0_decimals": 18, "token1_decimals": 6, "created_at_timestamp": "2021-05-04T23:10:00Z",
    "created_at_block": 12370624, "fee_tier": 3000, "tick_spacing": 60,
}
PAIR = {
    "pool_address": POOL, "created_at": "2021-05-04T23:10:00Z", "token0_address": UNI, "token0_symbol": "UNI",
    "token0_decimals": 18, "token1_address": WETH, "token1_symbol": None, "token1_decimals": 18, "fee_tier": 3000,
    "evaluated_at": "2025-06-01T12:00:00.250Z", "total_value_locked_usd": 1.5, "volume_usd": 0.0, "fees_usd": 2.0,
}


def columns(kind, rows):
    return _testing.tarvix_columns(kind, json.dumps(rows))


def test_module_names_in_order():
    assert tarvix.__all__ == ["TarvixDataProvider", "BlockNumberOrTimestamp", "TarvixDataProviderError"]
    names = kelvara.__all__
    assert names.index("execution_cost") + 1 == names.index("tarvix") == names.index("calibration") - 1
    assert names[-4:] == ["test_common", "version", "full_version", "activate_log"]
    assert issubclass(tarvix.TarvixDataProviderError, Exception)
    assert tarvix.TarvixDataProviderError.__name__ == "TarvixDataProviderError"
    assert (B.__module__, tarvix.TarvixDataProvider.__module__) == ("tarvix", "kelvara")
    # The result classes come only as results.
    for name in ("TokenInfo", "AllTokenColumns", "FieldDesc"):
        assert not hasattr(tarvix, name) and name not in kelvara.__all__


# ---- BlockNumberOrTimestamp ------------------------------------------------------------------------

@pytest.mark.parametrize("point, text, rep", [
    (B.block_number(17000000), "BlockNumber(17000000)", "BlockNumberOrTimestamp.block_number(17000000)"),
    (B.block_number(2**64 - 1), f"BlockNumber({2**64 - 1})", f"BlockNumberOrTimestamp.block_number({2**64 - 1})"),
    (B.timestamp(0), "Timestamp(1970-01-01 00:00:00 UTC)",
     "BlockNumberOrTimestamp.timestamp(datetime.datetime(1970, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))"),
    (B.timestamp(-1), "Timestamp(1969-12-31 23:59:59 UTC)",
     "BlockNumberOrTimestamp.timestamp(datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc))"),
    (B.timestamp(True), "Timestamp(1970-01-01 00:00:01 UTC)",
     "BlockNumberOrTimestamp.timestamp(datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=datetime.timezone.utc))"),
    (B.timestamp(datetime.datetime(2024, 1, 5, 13, 45, 0, 250000, tzinfo=UTC)), "Timestamp(2024-01-05 13:45:00 UTC)",
     "BlockNumberOrTimestamp.timestamp(datetime.datetime(2024, 1, 5, 13, 45, 0, tzinfo=datetime.timezone.utc))"),
    (B.timestamp(-8334601228800), "Timestamp(-262143-01-01 00:00:00 UTC)",
     "BlockNumberOrTimestamp.timestamp(datetime.datetime(-262143, 1, 1, 0, 0, 0, tzinfo=datetime.timezone.utc))"),
])
def test_point_text_forms(point, text, rep):
    assert (str(point), repr(point)) == (text, rep)


@pytest.mark.parametrize("t", [8210266876800, -8334601228801])
def test_timestamp_outside_the_convertible_years(t):
    assert B.timestamp(t - (1 if t > 0 else -1))  # the last convertible second on that side
    with pytest.raises(ValueError, match=f"^Cannot convert {t} to a datetime$"):
        B.timestamp(t)


@pytest.mark.parametrize("t", [
    1.5, "12", datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
    2**63, None,
])
def test_timestamp_refuses_other_values(t):
    with pytest.raises(TypeError, match="^Expected datetime.datetime or int$"):
        B.timestamp(t)


@pytest.mark.parametrize("n, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.0, TypeError)])
def test_block_number_range(n, error):
    with pytest.raises(error):
        B.block_number(n)


def test_point_equality_and_no_order_or_hash():
    moment = datetime.datetime(2024, 1, 5, 13, 45, tzinfo=UTC)
    assert B.block_number(17000000) == B.block_number(17000000)
    assert B.block_number(0) != B.timestamp(0)
    assert (B.block_number(17000000) == 17000000) is False and (B.block_number(5) != 5) is True
    assert B.timestamp(moment) == B.timestamp(int(moment.timestamp()))
    fraction = B.timestamp(moment.replace(microsecond=250000))
    assert fraction != B.timestamp(moment) and str(fraction) == str(B.timestamp(moment))
    with pytest.raises(TypeError):
        B.block_number(1) < B.block_number(2)
    with pytest.raises(TypeError):
        hash(B.block_number(1))
    with pytest.raises(TypeError):
        B()


def test_static_methods_text_signatures():
    assert B.block_number.__text_signature__ == "(n)"
    assert B.timestamp.__text_signature__ == "(t)"
    assert B.block_number(n=3) == B.block_number(3)


# ---- rows ------------------------------------------------------------------------------------------

def test_token_info_row():
    token = _testing.tarvix_token_info(json.dumps({"address": AA.upper().replace("0X", "0x"), "name": None,
                                                   "symbol": "O'K", "decimals": 18, "verified": False}))
    text = f"TokenInfo(address='{AA}', name='', symbol='O'K', decimals=18, verified=false)"
    assert repr(token) == str(token) == text
    assert token.to_dict() == {"address": AA, "name": "", "symbol": "O'K", "decimals": 18, "verified": False}
    assert list(token.to_dict()) == ["address", "name", "symbol", "decimals", "verified"]
    with pytest.raises(AttributeError):
        token.name = "x"


def test_pool_info_row():
    pool = _testing.tarvix_pool_info(json.dumps(POOL_INFO))
    assert str(pool) == repr(pool) == (
        f"UniswapV3PoolInfo(token0='{WETH}', token1='{UNI}', token0_symbol='WETH', token1_symbol=USDC, "
        "token0_decimals=18, token1_decimals=6, created_at_timestamp=2021-05-04 23:10:00 UTC, fee_tier=0.003, "
        "tick_spacing=60)")
    assert pool.fee_tier == decimal.Decimal("0.003") and str(pool.fee_tier) == "0.003"
    assert pool.created_at_timestamp == datetime.datetime(2021, 5, 4, 23, 10, tzinfo=UTC)
    assert pool.created_at_timestamp.tzinfo is UTC
    assert pool.created_at_block == 12370624
    d = pool.to_dict()
    assert list(d) == ["token0", "token1", "token0_symbol", "token1_symbol", "token0_decimals", "token1_decimals",
                       "created_at_timestamp", "fee_tier", "tick_spacing"]
    d["fee_tier"] = 0
    assert pool.to_dict()["fee_tier"] == decimal.Decimal("0.003")


@pytest.mark.parametrize("fee, text", [(500, "0.0005"), (10000, "0.01"), (1500000, "1.5"), (0, "0")])
def test_fee_tier_texts(fee, text):
    pool = _testing.tarvix_pool_info(json.dumps(dict(POOL_INFO, fee_tier=fee)))
    assert f"fee_tier={text}," in str(pool) and pool.fee_tier == decimal.Decimal(text)


def test_leap_second_warns_and_keeps_the_second():
    pool = _testing.tarvix_pool_info(json.dumps(dict(POOL_INFO, created_at_timestamp="2016-12-31T23:59:59.5Z")),
                                     leap_second=True)
    with pytest.warns(UserWarning, match="^ignored leap-second, `datetime` does not support leap-seconds$"):
        assert pool.created_at_timestamp == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _testing.tarvix_pool_info(json.dumps(POOL_INFO)).created_at_timestamp  # no warning otherwise


@pytest.mark.parametrize("time, price, tick, timestamp", [
    ("1970-01-02T00:00:00.999Z", str(2**96), -201234, 86400),
    ("1969-12-31T23:59:59Z", str(2**160 - 1), 887272, -1),
    ("2021-05-04T23:10:00Z", "0", 0, 1620169800),
])
def test_slot0_row(time, price, tick, timestamp):
    slot = _testing.tarvix_slot0(time, 12370624, tick, price)
    assert (slot.timestamp, slot.block_number, slot.tick, slot.sqrt_price_ratio_x96) == (timestamp, 12370624, tick, int(price))
    assert str(slot) == repr(slot) == (f"UniswapV3PoolSlot0Data(timestamp={timestamp}, block_number=12370624, "
                                       f"tick={tick}, sqrt_price_ratio_x96={price})")
    assert slot.to_dict() == {"timestamp": timestamp, "block_number": 12370624, "tick": tick,
                              "sqrt_price_ratio_x96": int(price)}


# ---- column sets -------------------------------------------------------------------------------------

COLUMN_KEYS = {
    "AllTokenColumns": ["address", "name", "symbol", "decimals", "verified"],
    "BlockInfoColumns": ["number", "timestamp"],
    "UniswapV3PoolCallsRowDataColumns": ["timestamp", "block_number", "trace_index", "call_name", "from", "data"],
    "UniswapV3TokenPairPoolsRowDataColumns": [
        "pool_address", "created_at", "token0_address", "token0_symbol", "token0_decimals", "token1_address",
        "token1_symbol", "token1_decimals", "fee_tier", "evaluated_at", "total_value_locked_usd", "volume_usd", "fees_usd"],
    "UniswapV3PoolExchangeRateRowDataColumns": ["timestamp", "block_number", "exchange_rate"],
    "UniswapV3PoolLiquidityPositionsRowDataColumns": ["token_id", "owner", "tick_lower", "tick_upper", "lp_amount"],
}


@pytest.mark.parametrize("kind", COLUMN_KEYS)
def test_empty_results_and_second_move(kind):
    cols = columns(kind, [])
    assert type(cols).__name__ == kind and type(cols).__module__ == "kelvara"
    empty = {k: [] for k in COLUMN_KEYS[kind]}
    assert cols.move_as_dict() == empty and list(cols.move_as_dict()) == COLUMN_KEYS[kind]
    fields = type(cols).describe()
    assert [f.name for f in fields] == COLUMN_KEYS[kind] and all(f.doc is None for f in fields)
    again = cols.describe()
    assert [(f.name, f.doc, f.type) for f in again] == [(f.name, f.doc, f.type) for f in fields]
    assert again is not fields and all(a is not b for a, b in zip(again, fields))
    assert type(cols).describe.__text_signature__ == "()"
    assert type(cols).move_as_dict.__text_signature__ == "($self)"
    doc = type(cols).describe.__doc__.splitlines()
    assert doc[0] == "Describe the fields with their name, doc, and type." and doc[10] == ">>> import kelvara"
    assert ">>> fields = type(result).describe()" in doc  # the example's object: a query's answer
    assert type(cols).move_as_dict.__doc__.splitlines()[0] == (
        "Move result structure into a Python dictionary, after which, the result structure will be empty.")


def test_described_types():
    pair = {f.name: f.type for f in type(columns("UniswapV3TokenPairPoolsRowDataColumns", [])).describe()}
    assert len(pair) == 13 and pair["fee_tier"] == "Sequence[decimal.Decimal]"
    assert [pair[k] for k in ("total_value_locked_usd", "volume_usd", "fees_usd")] == ["Sequence[float]"] * 3
    positions = [f.type for f in type(columns("UniswapV3PoolLiquidityPositionsRowDataColumns", [])).describe()]
    assert positions == ["Sequence[Optional[int]]", "Sequence[PyWallet]", "Sequence[int]", "Sequence[int]",
                         "Sequence[PyBigInt]"]


def test_column_values():
    pairs = columns("UniswapV3TokenPairPoolsRowDataColumns", [PAIR, dict(PAIR, fee_tier=500, total_value_locked_usd=None)])
    d = pairs.move_as_dict()
    assert d["created_at"] == ["2021-05-04 23:10:00 UTC"] * 2
    assert d["evaluated_at"] == ["2025-06-01 12:00:00.250 UTC"] * 2
    assert d["fee_tier"] == [decimal.Decimal("0.003"), decimal.Decimal("0.0005")]
    assert all(type(x) is decimal.Decimal for x in d["fee_tier"])
    assert d["token1_symbol"] == ["", ""] and d["pool_address"] == [POOL, POOL]
    assert d["total_value_locked_usd"][0] == 1.5 and d["total_value_locked_usd"][1] != d["total_value_locked_usd"][1]
    assert all(type(x) is float for x in d["volume_usd"] + d["fees_usd"])

    blocks = columns("BlockInfoColumns", [{"number": 1, "timestamp": "1970-01-02T00:01:00Z"},
                                          {"number": 2**64 - 1, "timestamp": "1969-12-31T23:59:58.5Z"}])
    assert blocks.move_as_dict() == {"number": [1, 2**64 - 1], "timestamp": [86460, -2]}

    tokens = columns("AllTokenColumns", [{"address": WETH, "name": None, "symbol": "WETH", "decimals": 255, "verified": True}])
    assert tokens.move_as_dict() == {"address": [WETH], "name": [""], "symbol": ["WETH"], "decimals": [255], "verified": [True]}

    positions = columns("UniswapV3PoolLiquidityPositionsRowDataColumns", [
        {"token_id": None, "owner": AA, "tick_lower": -887272, "tick_upper": 887272, "lp_amount": "0x0"},
        {"token_id": 2**64 - 1, "owner": AA, "tick_lower": 0, "tick_upper": 1, "lp_amount": "0x" + "f" * 32}])
    assert positions.move_as_dict() == {"token_id": [None, 2**64 - 1], "owner": [AA, AA], "tick_lower": [-887272, 0],
                                        "tick_upper": [887272, 1], "lp_amount": [0, 2**128 - 1]}

    call = {"timestamp": "2021-05-04T23:10:00Z", "block_number": 5, "trace_index": 7, "call_name": "swap", "from": AA,
            "data": {"recipient": AA, "zeroForOne": True, "amountSpecified": "-5", "big": 2**64 - 1, "neg": -2**63,
                     "nested": {"list": [1, -2, 2.5, None, "é"]}}}
    d = columns("UniswapV3PoolCallsRowDataColumns", [call]).move_as_dict()
    assert d["timestamp"] == [1620169800] and d["from"] == [AA] and d["call_name"] == ["swap"]
    assert d["data"] == [call["data"]] and list(d["data"][0]) == list(call["data"])


def test_move_as_dict_is_all_or_nothing(monkeypatch):
    pairs = columns("UniswapV3TokenPairPoolsRowDataColumns", [PAIR])

    def broken(text):
        raise ArithmeticError("no decimals today")

    monkeypatch.setattr(decimal, "Decimal", broken)
    with pytest.raises(ArithmeticError, match="no decimals today"):
        pairs.move_as_dict()
    monkeypatch.undo()
    d = pairs.move_as_dict()  # nothing was lost
    assert d["pool_address"] == [POOL] and d["fee_tier"] == [decimal.Decimal("0.003")]
    assert pairs.move_as_dict()["pool_address"] == []


def test_move_as_dict_checks_its_receiver():
    rates = _testing.tarvix_exchange_rate_columns(2)
    blocks = columns("BlockInfoColumns", [{"number": 1, "timestamp": "1970-01-01T00:00:00Z"}])
    with pytest.raises(TypeError):
        type(rates).move_as_dict(blocks)
    assert blocks.move_as_dict()["number"] == [1] and rates.move_as_dict()["block_number"] == [0, 1]


def test_field_desc_is_read_only():
    field = type(columns("BlockInfoColumns", [])).describe()[0]
    assert (field.name, field.doc, field.type) == ("number", None, "Sequence[int]")
    with pytest.raises(AttributeError):
        field.name = "x"


# Each result class: an object made as the provider makes it, and the class's entries in the order
# its namespace lists them (methods, then attributes).
RESULTS = {
    "TokenInfo": (lambda: _testing.tarvix_token_info(json.dumps({"address": AA, "name": "n", "symbol": "S",
                                                                 "decimals": 18, "verified": True})),
                  ["to_dict", "address", "name", "symbol", "decimals", "verified"]),
    "UniswapV3PoolInfo": (lambda: _testing.tarvix_pool_info(json.dumps(POOL_INFO)),
                          ["to_dict", "token0", "token1", "token0_symbol", "token1_symbol", "token0_decimals",
                           "token1_decimals", "created_at_timestamp", "created_at_block", "fee_tier", "tick_spacing"]),
    "UniswapV3PoolSlot0Data": (lambda: _testing.tarvix_slot0("2021-05-04T23:10:00Z", 1, 2, "3"),
                               ["to_dict", "timestamp", "block_number", "tick", "sqrt_price_ratio_x96"]),
    "FieldDesc": (lambda: columns("BlockInfoColumns", []).describe()[0], ["name", "doc", "type"]),
    **{kind: (lambda kind=kind: columns(kind, []), ["move_as_dict", "describe"]) for kind in COLUMN_KEYS},
}


@pytest.mark.parametrize("name", RESULTS)
def test_result_classes_come_only_as_results(name):
    make, entries = RESULTS[name]
    obj = make()
    cls = type(obj)
    assert (cls.__name__, cls.__module__, cls.__qualname__, cls.__doc__) == (name, "kelvara", name, None)
    for module in (kelvara, kelvara.kelvara, tarvix):
        assert not hasattr(module, name)
    assert [n for n in vars(cls) if n in entries] == entries
    attributes = {n: v for n, v in vars(cls).items() if isinstance(v, property)}
    assert list(attributes) == [n for n in entries if n not in ("to_dict", "move_as_dict", "describe")]
    assert all(a.__doc__ is None for a in attributes.values())
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    for copies in (pickle.dumps, copy.copy, copy.deepcopy):  # no pickled form: none copies
        with pytest.raises(TypeError, match=f"^cannot pickle 'kelvara.{name}' object$"):
            copies(obj)
