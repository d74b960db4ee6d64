"""Python values given to the engine: the three roads that read them (a configuration section, the
arguments of a dict payload, the parameters of a registered description) each accept their own set
of types and report a refusal in their own words."""

import collections
import collections.abc
import decimal
import enum

import pytest

from kelvara import SimulationTime, SpotOracleBuilder, TxRequest, _testing
from sim_support import MappingNoDict, actor, builder


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class and text are the outcome
        return type(e).__name__, str(e)
    return None


def config_road(value):
    """A spot section's correlation matrix holding the value: a value that converts meets the
    section's reader (which names its kind), one that does not fails before."""
    section = {"spot_list": [], "correlation": [[value]]}
    return outcome(lambda: SpotOracleBuilder("USDC").with_config(SimulationTime.block_range(1, 20, False), section))


ALICE = TxRequest.new_random("p", "alice", None).sender


def request_road(value):
    """An argument of a dict payload, converted when the request is submitted."""
    handle = builder().add_actor(actor("alice"))
    payload = {"name": "swap", "args": {"v": value}}
    return outcome(lambda: handle.submit_tx(TxRequest("pool", "alice", ALICE, payload)))


def observable_road(value):
    """A parameter of a registered description (read, then ignored by a description without components)."""
    return _testing.registered(lambda r: outcome(lambda: r.add_json_protocol('{"name": "n"}', "n", [value])))["result"]


class Seq(collections.abc.Sequence):
    """A sequence that is no list."""

    def __getitem__(self, i):
        return [7, 8][i]

    def __len__(self):
        return 2


class Map(MappingNoDict):
    """A mapping that is no dict, named as the refusals name it."""


class OldSeq:
    """Indexable with a length, but registered as no sequence."""

    def __getitem__(self, i):
        return [7, 8][i]

    def __len__(self):
        return 2


class Boom(Exception):
    pass


class RaisingList(list):
    def __iter__(self):
        raise Boom("iteration failed")


class RaisingSeq(Seq):
    def __getitem__(self, i):
        raise Boom("item failed")


class RaisingMap(Map):
    def __iter__(self):
        raise Boom("keys failed")


class RaisingDict(dict):
    def items(self):
        raise Boom("items failed")


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    pass


def nested(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


def nested_dicts(levels):
    value = 0
    for _ in range(levels):
        value = {"k": value}
    return value


LOOP = []
LOOP.append(LOOP)  # a list holding itself: refused by the depth limit, not followed forever


def refused(text):
    return "PyConvertError", "Error PyConvert: " + text


def unread(kind):
    """What the config road's section reader says of a value that converted to `kind`."""
    return refused(f"invalid type: {kind}, expected a Decimal type representing a fixed-point number")


def wide(value, request_text):
    return (refused(f"integer {value} is too large"), refused(request_text),
            refused(f"the integer {value} does not fit 64 bits"))


def no_json(name):
    return refused(f"'{name}' object cannot be converted to a JSON value")


UTF8 = ("UnicodeEncodeError", "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed")
BEYOND_I64 = "JSON number out of range"
BEYOND_I128 = "out of range integral type conversion attempted"

# Each case: the value, then the outcome of the config, request and observable roads (None: accepted).
CASES = {
    "int 2**63 - 1": (2**63 - 1, None, None, None),
    "int 2**63": (2**63, None, None, None),
    "int 2**64 - 1": (2**64 - 1, None, None, None),
    "int 2**64": (2**64, *wide(2**64, BEYOND_I64)),
    "int 2**127": (2**127, *wide(2**127, BEYOND_I128)),
    "int 2**128": (2**128, *wide(2**128, BEYOND_I128)),
    "int 2**200": (2**200, *wide(2**200, BEYOND_I128)),
    "int -2**63": (-2**63, None, None, None),
    "int -2**63 - 1": (-2**63 - 1, *wide(-2**63 - 1, BEYOND_I64)),
    "int -2**127": (-2**127, *wide(-2**127, BEYOND_I128)),
    "int -2**200": (-2**200, *wide(-2**200, BEYOND_I128)),
    "int subclass": (Color.RED, None, None, None),
    "bool": (True, unread("boolean `true`"), None, None),
    "None": (None, unread("unit value"), None, None),
    "float": (1.5, None, None, None),
    "nan": (float("nan"), None, refused("nan is not a finite number: JSON has no such value"),
            refused("the float nan is no finite number")),
    "inf": (float("inf"), None, refused("inf is not a finite number: JSON has no such value"),
            refused("the float inf is no finite number")),
    "-inf": (float("-inf"), None, refused("-inf is not a finite number: JSON has no such value"),
             refused("the float -inf is no finite number")),
    "Decimal": (decimal.Decimal("1.5"), None, refused("unsupported type 'Decimal'"), no_json("Decimal")),
    "Decimal NaN": (decimal.Decimal("NaN"), None, refused("unsupported type 'Decimal'"), no_json("Decimal")),
    "str subclass": (Text("x"), refused('invalid value: string "x", expected a Decimal type representing a '
                                        'fixed-point number'), None, None),
    "bytes": (b"ab", refused("unsupported type: bytes"), refused("unsupported type 'bytes' (bytes are no JSON value)"),
              no_json("bytes")),
    "bytearray": (bytearray(b"ab"), refused("unsupported type: bytearray"),
                  refused("unsupported type 'bytearray' (bytes are no JSON value)"), no_json("bytearray")),
    "memoryview": (memoryview(b"ab"), unread("sequence"), None, no_json("memoryview")),
    "set": ({1}, unread("sequence"), None, no_json("set")),
    "frozenset": (frozenset([2]), unread("sequence"), None, no_json("frozenset")),
    "tuple": ((1, 2), unread("sequence"), None, None),
    "range": (range(2), unread("sequence"), None, no_json("range")),
    "abc Sequence": (Seq(), unread("sequence"), None, no_json("Seq")),
    "indexable, no Sequence": (OldSeq(), unread("sequence"), refused("unsupported type 'OldSeq'"),
                               no_json("OldSeq")),
    "abc Mapping": (Map({"a": 1}), unread("map"), None, no_json("Map")),
    "OrderedDict": (collections.OrderedDict(a=1), unread("map"), None, None),
    "non-str key": ({1: 2}, refused("dict keys must have type str"), refused("key must be a string"),
                    refused("a dict key of type 'int' is no str")),
    "non-str key in abc Mapping": (Map({1: 2}), refused("dict keys must have type str"),
                                   refused("key must be a string"), no_json("Map")),
    "non-str key deeper": ([{"a": {(1, 2): 3}}], refused("dict keys must have type str"),
                           refused("key must be a string"), refused("a dict key of type 'tuple' is no str")),
    # a value is read before its key's text
    "str without UTF-8 form": ("\ud800", UTF8, UTF8, UTF8),
    "key without UTF-8 form": ({"\ud800": 1}, UTF8, UTF8, UTF8),
    "key without UTF-8 form, value that does not convert": (
        {"\ud800": object()}, refused("unsupported type: object"), refused("unsupported type 'object'"),
        no_json("object")),
    "object": (object(), refused("unsupported type: object"), refused("unsupported type 'object'"), no_json("object")),
    "iterator": (iter([1]), refused("unsupported type: list_iterator"), refused("unsupported type 'list_iterator'"),
                 no_json("list_iterator")),
    # a failure of the value's own code: raised as it is, or reported in the converter's error
    "list whose iteration raises": (RaisingList([1]), ("Boom", "iteration failed"),
                                    refused("Boom: iteration failed"), ("Boom", "iteration failed")),
    "abc Sequence whose items raise": (RaisingSeq(), ("Boom", "item failed"), refused("Boom: item failed"),
                                       no_json("RaisingSeq")),
    "abc Mapping whose iteration raises": (RaisingMap({"a": 1}), ("Boom", "keys failed"), refused("Boom: keys failed"),
                                           no_json("RaisingMap")),
    "dict whose items() raises": (RaisingDict(a=1), ("Boom", "items failed"), refused("Boom: items failed"), None),
    "a list holding itself": (LOOP, refused("recursion limit exceeded"), refused("recursion limit exceeded"),
                              refused("a value nested deeper than 64 levels")),
}


@pytest.mark.parametrize("value, config, tx_request, observable", CASES.values(), ids=list(CASES))
def test_each_road_takes_and_refuses_its_own_values(value, config, tx_request, observable):
    assert config_road(value) == config
    # request and observable roads: the same outcome one level down (the request road reads a dict of
    # plain arguments in place, others through the general road)
    assert request_road(value) == tx_request
    assert request_road([value]) == tx_request
    assert observable_road(value) == observable
    assert observable_road([value]) == observable


@pytest.mark.parametrize("make", [nested, nested_dicts])
@pytest.mark.parametrize("road, deepest, refusal", [
    (config_road, 125, refused("recursion limit exceeded")),
    (request_road, 254, refused("recursion limit exceeded")),
    (observable_road, 64, refused("a value nested deeper than 64 levels")),
])
def test_each_road_bounds_the_nesting(road, deepest, refusal, make):
    assert road(make(deepest)) != refusal
    assert road(make(deepest + 1)) == refusal


class ItemsNoPairs(Map):
    def items(self):
        return [["a", 1]]


class DictItemsShort(dict):
    def items(self):
        return [("a",)]


@pytest.mark.parametrize("value, kind", [(ItemsNoPairs({"a": 1}), "list"), (DictItemsShort(a=1), "tuple")])
def test_items_that_are_no_pairs_are_refused(value, kind):
    text = f"a mapping's items() must give (key, value) tuples, not '{kind}'"
    assert config_road(value) == ("TypeError", text)
    assert request_road(value) == refused("TypeError: " + text)


class Clearing(list):
    """Empties the list holding it when iterated."""

    def __iter__(self):
        del OUTER[:]
        return iter([])


OUTER = []


@pytest.mark.parametrize("road, taken", [
    (config_road, unread("sequence")), (request_road, None), (observable_road, None)])
def test_a_list_emptied_while_read_ends_there(road, taken):
    OUTER[:] = [Clearing(), "x" * 1000, [1] * 1000]
    assert road(OUTER) == taken
    assert OUTER == []
