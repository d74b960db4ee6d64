"""LPTokenUniv3, TokenMetadata and StateERC721: constructors, conversions, attributes, text forms,
comparison and the saved MessagePack forms."""

import copy
import math
import pathlib
import pickle

import pytest

import kelvara

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
FIELDS = ["token_id", "tick_lower", "tick_upper", "liquidity", "pool_name", "fee_growth_inside_0_last_x128",
          "fee_growth_inside_1_last_x128", "tokens_owed_0", "tokens_owed_1"]
VALUES = ["a", -1, 2, 4294967296, "p", 0.5, 0.0, 0, 1]
# The saved forms of the examples, written by hand from the MessagePack format.
LP_BYTES = bytes.fromhex("99a161ff02920001a170cb3fe0000000000000cb0000000000000000909101")
META_BYTES = bytes.fromhex("93a3616263a141ccc8")

LP_SHAPE = "LPTokenUniv3 requires either 9 positional arguments or keyword arguments"
META_SHAPE = "TokenMetadata requires either 3 positional arguments (name, symbol, decimals) or keyword arguments"
STATE_SHAPE = "StateERC721 requires either 2 positional arguments (token_id, pool_name) or keyword arguments"


def lp(**changes):
    values = dict(zip(FIELDS, VALUES))
    values.update(changes)
    return kelvara.LPTokenUniv3(**values)


@pytest.mark.parametrize("cls, args, kwargs, message", [
    (kelvara.LPTokenUniv3, (), {}, LP_SHAPE),
    (kelvara.LPTokenUniv3, VALUES[:8], {}, LP_SHAPE),
    (kelvara.LPTokenUniv3, VALUES, {"token_id": "a"}, LP_SHAPE),
    (kelvara.LPTokenUniv3, (), {"token_id": "a", "pool_name": "p"}, "Missing required argument: tick_lower"),
    (kelvara.TokenMetadata, ("a", "A"), {}, META_SHAPE),
    (kelvara.TokenMetadata, (), {}, META_SHAPE),
    (kelvara.TokenMetadata, (), {"name": "a", "decimals": 1}, "Missing required argument: symbol"),
    (kelvara.StateERC721, ("1",), {}, STATE_SHAPE),
    (kelvara.StateERC721, (), {"token_id": "1"}, "Missing required argument: pool_name"),
])
def test_constructor_shapes(cls, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("changes, exc, message", [
    ({"tick_lower": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ({"tick_upper": -2**31 - 1}, OverflowError, "out of range integral type conversion attempted"),
    ({"tick_lower": 2**64}, OverflowError, None),
    ({"liquidity": -1}, OverflowError, None),
    ({"tick_lower": 1.0}, TypeError, None),
    ({"liquidity": "5"}, TypeError, None),
    ({"token_id": 1}, TypeError, None),
    ({"fee_growth_inside_0_last_x128": "0.5"}, TypeError, None),
])
def test_lp_conversion_errors(changes, exc, message):
    with pytest.raises(exc) as info:
        lp(**changes)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("decimals", [256, -1])
def test_metadata_decimals_range(decimals):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        kelvara.TokenMetadata("a", "A", decimals)


def test_lp_attributes():
    t = lp(liquidity=2**200, fee_growth_inside_0_last_x128=5, tick_lower=-2**31)
    assert t.liquidity == 2**200 and type(t.liquidity) is int
    assert t.fee_growth_inside_0_last_x128 == 5.0 and type(t.fee_growth_inside_0_last_x128) is float
    assert (t.token_id, t.tick_lower, t.tick_upper, t.pool_name) == ("a", -2**31, 2, "p")
    t.liquidity = 3
    t.tokens_owed_0 = 2**130
    t.fee_growth_inside_1_last_x128 = 7
    assert (t.liquidity, t.tokens_owed_0, t.fee_growth_inside_1_last_x128) == (3, 2**130, 7.0)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.liquidity
    with pytest.raises(TypeError) as info:
        t.liquidity = "x"
    assert str(info.value).startswith("argument 'value': ")
    with pytest.raises(OverflowError):
        t.tokens_owed_1 = -1
    with pytest.raises(AttributeError):
        t.token_id = "b"
    assert t.liquidity == 3


def test_keywords_naming_no_field_are_ignored():
    m = kelvara.TokenMetadata(name="Ether", symbol="ETH", decimals=18, extra=1)
    assert (m.name, m.symbol, m.decimals) == ("Ether", "ETH", 18)
    s = kelvara.StateERC721(token_id="1", pool_name="p", more="x")
    assert (s.token_id, s.pool_name) == ("1", "p")


def test_text_forms():
    t = kelvara.LPTokenUniv3("1", -10, 10, 0, "pool", 0.0, 0.0, 0, 0)
    assert repr(t) == str(t) == "LPTokenUniv3(token_id=1, pool_name=pool, tick_lower=-10, tick_upper=10, liquidity=0)"
    m = kelvara.TokenMetadata("Ether", "ETH", 18)
    assert repr(m) == str(m) == "TokenMetadata(name=Ether, symbol=ETH, decimals=18)"
    s = kelvara.StateERC721("7", "p")
    assert repr(s) == str(s) == "StateERC721(token_id=7, pool_name=p)"


def test_lp_comparison():
    assert lp() == lp() and not (lp() != lp())
    for field, value in zip(FIELDS, ["b", -2, 3, 1, "q", 0.25, 1.0, 5, 6]):
        other = lp(**{field: value})
        assert other != lp() and not (other == lp()), field
        assert repr(other) == repr(lp()) or field in ("token_id", "tick_lower", "tick_upper", "liquidity", "pool_name")
    nan = lp(fee_growth_inside_0_last_x128=math.nan)
    assert nan != nan
    assert lp(fee_growth_inside_1_last_x128=-0.0) == lp()
    assert (lp() == 5) is False and (lp() != 5) is True
    with pytest.raises(TypeError):
        lp() < lp()
    with pytest.raises(TypeError):
        hash(lp())


def test_saved_forms_byte_exact():
    assert kelvara.LPTokenUniv3(*VALUES).__getstate__() == LP_BYTES
    assert kelvara.TokenMetadata("abc", "A", 200).__getstate__() == META_BYTES
    fixture = bytes.fromhex((DATA / "lp_token_7.msgpack.hex").read_text())
    token = kelvara.LPTokenUniv3("7", -887220, 887220, 10**18, "pool_a", 0.0, 0.0, 0, 0)
    assert token.__getstate__() == fixture
    # __setstate__ restores equal values on any existing object.
    other = lp(token_id="zzz")
    other.__setstate__(fixture)
    assert other == token
    meta = kelvara.TokenMetadata("x", "X", 1)
    meta.__setstate__(META_BYTES + b"trailing")
    assert (meta.name, meta.symbol, meta.decimals) == ("abc", "A", 200)


def test_setstate_forms_and_errors():
    meta = kelvara.TokenMetadata("x", "X", 1)
    meta.__setstate__(bytes.fromhex("83a46e616d65a141a673796d626f6ca142a8646563696d616c7309"))  # map form
    assert (meta.name, meta.symbol, meta.decimals) == ("A", "B", 9)
    with pytest.raises(ValueError, match="^IO error while reading marker: failed to fill whole buffer$"):
        meta.__setstate__(b"")
    with pytest.raises(ValueError, match="invalid length 2, expected struct PyTokenMetadata with 3 elements"):
        meta.__setstate__(bytes.fromhex("92a141a142"))
    with pytest.raises(ValueError, match="array had incorrect length, expected 3"):
        meta.__setstate__(bytes.fromhex("94a141a14201c0"))
    with pytest.raises(TypeError):
        meta.__setstate__(bytearray(META_BYTES))
    with pytest.raises(TypeError):
        meta.__setstate__()
    assert (meta.name, meta.symbol, meta.decimals) == ("A", "B", 9)
    token = lp()
    with pytest.raises(ValueError):
        token.__setstate__(LP_BYTES[:10])
    assert token == lp()


class MyMetadata(kelvara.TokenMetadata):
    """A subclass that keeps data of its own in its instances."""

    def __init__(self, *args, rate=3, **kwargs):
        super().__init__(*args, **kwargs)
        self.rate = rate
        self.history = [rate]


class SlottedMetadata(kelvara.TokenMetadata):
    __slots__ = ("rate",)


def slotted():
    meta = SlottedMetadata("n", "S", 3)
    meta.rate = 7
    return meta


@pytest.mark.parametrize("make", [lambda: lp(liquidity=2**100), lambda: kelvara.TokenMetadata("abc", "A", 200),
                                  lambda: MyMetadata("n", "S", 3, rate=5), slotted])
@pytest.mark.parametrize("clone", [lambda o: pickle.loads(pickle.dumps(o)),
                                   copy.copy, copy.deepcopy])
def test_pickle_and_copy_round_trips(make, clone):
    original = make()
    back = clone(original)
    assert type(back) is type(original) and back is not original
    assert back.__getstate__() == original.__getstate__()
    # what a subclass added to the instance comes back too
    assert getattr(back, "__dict__", None) == getattr(original, "__dict__", None)
    assert getattr(back, "rate", None) == getattr(original, "rate", None)


def test_subclass_state_forms():
    meta = MyMetadata("n", "S", 3)
    reducer, args, state = meta.__reduce_ex__(4)
    assert args == (MyMetadata,) and state == (meta.__getstate__(), {"rate": 3, "history": [3]}, None)
    plain = kelvara.TokenMetadata("n", "S", 3)
    assert plain.__reduce_ex__(4)[2] == plain.__getstate__()  # the module's own class: the bytes alone
    other = MyMetadata("x", "Y", 1, rate=9)
    other.__setstate__(state)
    assert (other.name, other.rate, other.history) == ("n", 3, [3])
    with pytest.raises(TypeError):
        other.__setstate__((meta.__getstate__(), [1], None))  # attributes are a dict
    assert (other.name, other.rate) == ("n", 3)


def test_state_erc721_is_not_pickled():
    with pytest.raises(TypeError):
        pickle.dumps(kelvara.StateERC721("1", "p"))
