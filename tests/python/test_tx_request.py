"""TxRequest: the class's attributes, the derived sender of `new_random` (checked against an independent
xoshiro256++), and the conversion of requests and payloads when they are submitted."""

import collections
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kelvara
from kelvara import TxRequest
from sim_support import actor, builder, raises_kelvara

HERE = os.path.dirname(__file__)
MASK = (1 << 64) - 1


# ---- an independent reference of the address derived from a text ----------------------------------

def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def _splitmix64(state):
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def derived_address(text):
    """The first 32 bytes of the text (zero-padded) seed xoshiro256++ as four little-endian words (an
    all-zero seed through SplitMix64 from 0); byte i is bits 32..39 of the i-th output."""
    seed = text.encode()[:32].ljust(32, b"\0")
    s = [int.from_bytes(seed[8 * i: 8 * i + 8], "little") for i in range(4)]
    if not any(s):
        sm = _splitmix64(0)
        s = [next(sm) for _ in range(4)]
    out = bytearray()
    for _ in range(20):
        result = (_rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = _rotl(s[3], 45)
        out.append((result >> 32) & 0xFF)
    return "0x" + out.hex()


@pytest.mark.parametrize("source", ["alice", "", "a" * 31, "b" * 32, "c" * 40 + "tail", "çé€", "0x12"])
def test_new_random_derives_the_sender_from_the_source(source):
    request = TxRequest.new_random("pool", source, None)
    assert request.sender.lower() == derived_address(source)
    assert re.fullmatch(r"0x[0-9a-fA-F]{40}", request.sender)
    assert TxRequest.new_random("other", source, 1).sender == request.sender
    assert (request.protocol, request.source, request.order) == ("pool", source, 0.0)


@pytest.mark.parametrize("args, kwargs, error", [
    (("pool", "alice", {"name": "swap"}), {}, None),
    ((), {"protocol": "pool", "source": "alice", "payload": {"name": "swap"}}, None),
    (("pool",), {"source": "alice", "payload": {"name": "swap"}}, None),
    ((1, 2, None), {}, (TypeError, "argument 'source': 'int' object cannot be converted to 'str'")),  # source first
    ((1, "alice", None), {}, (TypeError, "argument 'protocol': 'int' object cannot be converted to 'str'")),
    (("pool", "a\ud800", None), {}, (UnicodeEncodeError, "surrogates not allowed")),
    (("pool", "alice"), {}, (TypeError, "incompatible function arguments")),
    (("pool", "alice", None, None), {}, (TypeError, "incompatible function arguments")),
])
def test_new_random_by_position_and_by_name(args, kwargs, error):
    if error is not None:
        with pytest.raises(error[0], match=re.escape(error[1])):
            TxRequest.new_random(*args, **kwargs)
        return
    request = TxRequest.new_random(*args, **kwargs)
    assert (type(request), request.protocol, request.source, request.order) == (TxRequest, "pool", "alice", 0.0)
    assert request.sender.lower() == derived_address("alice") and request.payload == {"name": "swap"}


def test_new_random_sender_is_the_actors_wallet():
    b = builder()
    handle = b.add_actor(actor("alice", USDC=1))
    b.build()
    handle.submit_tx(TxRequest.new_random("pool", "alice", None))  # accepted: its own wallet
    with pytest.raises(ValueError, match="only requests sent from its own wallet"):
        handle.submit_tx(TxRequest.new_random("pool", "bob", None))
    assert handle.pending_tx_count() == 1


# ---- the class ---------------------------------------------------------------------------------------

def test_attributes_read_back_as_set():
    payload = object()
    r = TxRequest("pool", "alice", "0xabc", payload)
    assert (r.protocol, r.source, r.sender, r.order) == ("pool", "alice", "0xabc", 0.0)
    assert r.payload is payload
    r2 = TxRequest.new_with_order(protocol="p", source="s", sender="x", order=3, payload=None)
    assert r2.order == 3.0 and type(r2.order) is float
    r2.order = -1.5
    r2.sender = "not an address"  # checked only when the request is converted
    assert (r2.order, r2.sender) == (-1.5, "not an address")


@pytest.mark.parametrize("attribute, value", [("order", "1"), ("protocol", 1), ("source", None), ("sender", b"0x")])
def test_setters_refuse_the_wrong_type(attribute, value):
    r = TxRequest("pool", "alice", "0x0", None)
    with pytest.raises(TypeError):
        setattr(r, attribute, value)


@pytest.mark.parametrize("attribute", ["protocol", "source", "sender", "order", "payload"])
def test_attributes_cannot_be_deleted(attribute):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(TxRequest("pool", "alice", "0x0", None), attribute)


# ---- conversion at submission ----------------------------------------------------------------------------

ALICE = TxRequest.new_random("p", "alice", None).sender
LOOP = []
LOOP.append(LOOP)  # a list holding itself: refused, not followed forever


def request(protocol="pool", sender=ALICE, payload=None):
    return TxRequest(protocol, "alice", sender, payload)


@pytest.mark.parametrize("tx, error, message", [
    (request(protocol="0x12"), "ParseError", r"should be a valid crypto address"),
    (request(protocol="1pool"), "ParseError", None),
    (request(protocol="my-pool"), "ParseError", None),
    (request(sender="0x1234"), "ParseAddrError", r"^Parsing error: field `0` parse failed\.$"),
    (request(sender=ALICE[:-1]), "ParseAddrError", r"field `0` parse failed\.$"),
    (request(payload={"args": {}}), "PyConvertError", r"^Error PyConvert: missing field `name`$"),
    (request(payload={"name": "swap"}), "PyConvertError", r"^Error PyConvert: missing field `args`$"),
    (request(payload={}), "PyConvertError", r"missing field `name`$"),
    (request(payload={"name": "1x", "args": {}}), "PyConvertError", None),
    (request(payload={"name": "swap", "args": [1]}), "PyConvertError", None),
    (request(payload={"name": "swap", "args": {"a-b": 1}}), "PyConvertError", None),
    (request(payload={"name": "swap", "args": {"v": 2**64}}), "PyConvertError", r"JSON number out of range"),
    (request(payload={"name": "swap", "args": {"v": -2**63 - 1}}), "PyConvertError", r"JSON number out of range"),
    (request(payload={"name": "swap", "args": {"v": b"x"}}), "PyConvertError", r"bytes"),
    (request(payload={"name": "swap", "args": {"v": object()}}), "PyConvertError", r"unsupported type 'object'"),
    (request(payload={"name": "swap", "args": {"v": float("nan")}}), "PyConvertError", r"not a finite number"),
    (request(payload={"name": "swap", "args": {"v": [1, float("-inf")]}}), "PyConvertError", r"not a finite number"),
    (request(payload={"name": "swap", "args": {"v": {1: 2}}}), "PyConvertError", r"key must be a string"),
    # every value is converted before any name is read; names in the dict's order
    (request(payload={"name": "swap", "args": {"a-b": 1, "v": float("nan")}}), "PyConvertError", r"not a finite number"),
    (request(payload={"name": "swap", "args": {"x": 1, "a-b": 2, "\ud800": 3}}), "PyConvertError",
     r"does not match pattern"),
    (request(payload={"name": "swap", "args": {"v": LOOP}}), "PyConvertError", r"recursion limit exceeded"),
])
def test_submission_refuses_what_does_not_convert(tx, error, message):
    b = builder()
    handle = b.add_actor(actor("alice"))
    with raises_kelvara(error, message):
        handle.submit_tx(tx)
    with raises_kelvara(error, message):
        handle.submit_txs([request(payload=[1]), tx])  # all or nothing
    assert handle.pending_tx_count() == 0


def test_submission_reads_any_object_with_the_five_attributes():
    class Plain:
        protocol, source, sender, order, payload = "pool", "alice", ALICE, 2, ["x"]

    class Missing:
        protocol, source, sender, order = "pool", "alice", ALICE, 0.0

    handle = builder().add_actor(actor("alice"))
    handle.submit_tx(Plain())
    assert handle.pending_tx_count() == 1
    # A missing attribute is the argument's error, the interpreter's as its cause.
    with pytest.raises(TypeError, match="^argument 'tx': 'Missing' object has no attribute 'payload'$") as info:
        handle.submit_tx(Missing())
    assert isinstance(info.value.__cause__, AttributeError)
    with pytest.raises(TypeError, match="^argument 'txs': 'Missing' object has no attribute 'payload'$"):
        handle.submit_txs([Plain(), Missing()])
    with pytest.raises(TypeError, match="argument 'txs'"):
        handle.submit_txs("abc")
    handle.submit_txs([])
    assert handle.pending_tx_count() == 1


PROBE = textwrap.dedent("""
    import collections, decimal, json, sys
    sys.path.insert(0, {here!r})
    import kelvara
    from kelvara import TxRequest
    from sim_support import actor, builder
    kelvara.activate_log()
    b = builder(pool=True)
    h = b.add_actor(actor("alice", WETH=1))
    sim = b.build()
    class Seq(collections.abc.Sequence):
        def __getitem__(self, i): return [7, 8][i]
        def __len__(self): return 2
    class Map(collections.abc.Mapping):
        def __getitem__(self, k): return {{"m": 1}}[k]
        def __iter__(self): return iter(["m"])
        def __len__(self): return 1
    values = [None, True, 5, -2**63, 2**64 - 1, 1.5, "s", [1, (2, 3)], {{"b": [True, None], "a": 1}},
              frozenset([4]), Seq(), Map(), collections.OrderedDict(z=1, y=2)]
    for v in values:
        h.submit_tx(TxRequest.new_random("pool", "alice", {{"name": "probe", "args": {{"v": v}}, "extra": object()}}))
    h.submit_tx(TxRequest.new_random("pool", "alice", {{"name": "probe", "args": {{"z": 1, "v": 2.5, "a": "x", "b": None}}}}))
    next(sim)
""")


def test_dict_payloads_become_generic_payloads_with_json_arguments():
    # The native pool refuses an action named "probe" and logs the payload it was given as JSON.
    proc = subprocess.run([sys.executable, "-c", PROBE.format(here=HERE)], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "KELVARA_LOG": "simulator::simulator=warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    seen = [json.loads(m.group(1)) for m in re.finditer(r'value: (\{"name":"probe".*?\}\}): ', proc.stdout)]
    assert seen[-1]["args"] == {"z": 1, "v": 2.5, "a": "x", "b": None}
    assert list(seen.pop()["args"]) == ["z", "v", "a", "b"]  # several arguments keep the dict's order
    assert [s["args"]["v"] for s in seen] == [
        None, True, 5, -2**63, 2**64 - 1, 1.5, "s", [1, [2, 3]], {"b": [True, None], "a": 1}, [4], [7, 8],
        {"m": 1}, {"z": 1, "y": 2}]
    assert [list(s["args"]["v"]) for s in seen if isinstance(s["args"]["v"], dict)] == [["b", "a"], ["m"], ["z", "y"]]
