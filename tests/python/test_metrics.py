"""Metric names (equality, the documented SipHash-1-3 hash, pickling), the lent metric registry, the
lent observed values and the lent registration, through the private lender."""

import decimal
import pickle
import struct
import subprocess
import sys

import pytest

import kelvara
from kelvara import MetricName, _testing
from kelvara_errors import GuardDroppedError



def siphash(data: bytes, c=1, d=3, k0=0, k1=0) -> int:
    """SipHash-c-d, written from the published algorithm."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    def compress(m):
        v[3] ^= m
        for _ in range(c):
            rnd()
        v[0] ^= m

    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        compress(int.from_bytes(data[i:i + 8], "little"))
    compress(int.from_bytes(data[whole:], "little") | ((len(data) & 0xFF) << 56))
    v[2] ^= 0xFF
    for _ in range(d):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def python_hash(feed: bytes) -> int:
    h = siphash(feed)
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def u64(n):
    return struct.pack("<Q", n & ((1 << 64) - 1))


def names(*texts, common=("WETH", "USDC"), actors=("alice",)):
    return _testing.lend_registry(lambda r: [MetricName(r, t) for t in texts], common, actors)


def test_siphash_reference_matches_the_published_vector():
    # The paper's SipHash-2-4 vector: key 00..0f, message 00..0e.
    key = bytes(range(16))
    k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little")
    assert siphash(bytes(range(15)), 2, 4, k0, k1) == 0xA129CA6149BE45E5


@pytest.mark.parametrize(
    "text, feed",
    [
        ("current_time", u64(0) + u64(0)),
        ("last_update", u64(0) + u64(1)),
        # protocol "common" (an identifier: kind 1, its bytes and 0xFF), the pair's whitelist positions
        ('common.market_spot:{pair="WETH/USDC"}', u64(1) + u64(0) + u64(1) + u64(1) + b"common\xff"),
        ('common.market_spot:{pair="USDC/WETH"}', u64(1) + u64(1) + u64(0) + u64(1) + b"common\xff"),
        # an actor's field: its kind, the protocol "all", then the actor's bytes and 0xFF
        ("alice.all.net_position", u64(2) + u64(1) + u64(1) + b"all\xff" + b"alice\xff"),
        ('alice.all.wallet_holdings:{token="USDC"}', u64(2) + u64(0) + u64(1) + u64(1) + b"all\xff" + b"alice\xff"),
    ],
)
def test_hash_is_the_documented_siphash(text, feed):
    (name,) = names(text)
    assert hash(name) == python_hash(feed)


def test_equality_and_ordering():
    a, b, c = names("current_time", "current_time", "last_update")
    assert a == b and hash(a) == hash(b) and not (a != b)
    assert a != c and hash(a) != hash(c)
    assert a != "current_time" and not (a == "current_time")
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert {a, b, c} == {a, c}


def test_str_is_the_debug_form_and_metric_to_str_the_text():
    def check(r):
        out = []
        for text, start in [("current_time", "BaseField"), ('common.market_spot:{pair="WETH/USDC"}', "ProtocolField"),
                            ("alice.all.net_position", "ActorProtocolField")]:
            name = r.str_to_metric(text)
            assert str(name).startswith(start + " { field: DynField(")
            out.append(r.metric_to_str(metric=name))
        return out

    assert _testing.lend_registry(check, ["WETH", "USDC"], ["alice"]) == [
        "current_time", 'common.market_spot:{pair="WETH/USDC"}', "alice.all.net_position"]


def test_parse_errors():
    def check(r):
        with pytest.raises(Exception) as first:
            MetricName(r, "nope.x")
        assert type(first.value).__name__ == "MicroLanguageError"
        assert str(first.value).startswith("Error MicroLanguage: ")
        with pytest.raises(type(first.value)) as second:
            r.str_to_metric("nope.x")
        assert str(second.value).startswith("Error MicroLanguage: trying to parse metric: nope.x: ")
        with pytest.raises(TypeError, match="argument 'parameters'"):
            MetricName("registry", "current_time")
        with pytest.raises(TypeError, match="argument 'metric'"):
            r.metric_to_str("current_time")
        return True

    assert _testing.lend_registry(check)


@pytest.mark.parametrize("text, reason", [
    ("nope", "Error parsing field: Unknown field nope"),
    ("alice.all.wallet_holdings:{WBTC}", "Error parsing field: Error in option token:: Symbol WBTC is not allowed here"),
    ('alice.all.wallet_holdings:{token="A/B"}',
     'Error parsing field: Error in option token:: [0]: does not match pattern /^[^/]+$/ (found "A/B")'),
    ('common.market_spot:{pair="WETH/DAI"}', "Error parsing field: Error in option pair:: Symbol DAI is not allowed here"),
])
def test_parse_errors_keep_each_level_once(text, reason):
    def check(r):
        with pytest.raises(Exception) as first:
            MetricName(r, text)
        assert str(first.value) == "Error MicroLanguage: " + reason
        with pytest.raises(type(first.value)) as second:
            r.str_to_metric(text)
        assert str(second.value) == f"Error MicroLanguage: trying to parse metric: {text}: {reason}"
        return True

    assert _testing.lend_registry(check, ("WETH", "USDC"), ("alice",))


def test_all_actors():
    assert sorted(_testing.lend_registry(lambda r: r.all_actors(), (), ["bob", "alice"])) == ["alice", "bob"]
    assert _testing.lend_registry(lambda r: r.all_actors()) == []


def test_pickle_round_trip_and_deserialize():
    a, p = names("current_time", 'common.market_spot:{pair="WETH/USDC"}')
    for name in (a, p):
        assert pickle.loads(pickle.dumps(name)) == name
        fn, (data,) = name.__reduce__()
        assert fn is MetricName.deserialize and type(data) is bytes
        assert MetricName.deserialize(bytearray(data)) == name
        assert MetricName.deserialize(list(data)) == name
    with pytest.raises(Exception, match="^Error decoding MSGPACK: ") as e:
        MetricName.deserialize(b"")
    assert type(e.value).__name__ == "MsgPackDeError"
    with pytest.raises(TypeError, match="argument 'data'"):
        MetricName.deserialize("abc")


def test_pickle_in_another_process():
    (name,) = names('common.market_spot:{pair="WETH/USDC"}')
    code = "import pickle, sys; n = pickle.loads(sys.stdin.buffer.read()); print(hash(n)); print(str(n))"
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(name), capture_output=True, check=True)
    assert out.stdout.decode().splitlines() == [str(hash(name)), str(name)]


def test_names_outlive_the_registry_and_the_registry_does_not():
    kept, name = _testing.lend_registry(lambda r: (r, r.str_to_metric("current_time")))
    assert str(name).startswith("BaseField")
    for call in (lambda: kept.str_to_metric("current_time"), lambda: kept.metric_to_str(name), kept.all_actors,
                 lambda: MetricName(kept, "current_time")):
        with pytest.raises(GuardDroppedError):
            call()
    with pytest.raises(TypeError):
        kept.metric_to_str("current_time")  # the argument conversion comes first


def test_metrics_get():
    a, b, c, d = names("current_time", "last_update", 'common.market_spot:{pair="WETH/USDC"}',
                       'common.market_spot:{pair="USDC/WETH"}')

    def check(m):
        assert m.get(a) == decimal.Decimal("2.5") and type(m.get(a)) is decimal.Decimal
        assert m.get(b) is None  # the latest observation holds no value
        assert m.get(name=c) is None  # an empty series
        assert m.get(d) is None  # never observed
        with pytest.raises(TypeError, match="argument 'name'"):
            m.get("current_time")
        return m

    kept = _testing.lend_metrics(check, {a: ["1", "2.5"], b: ["3", None], c: []})
    with pytest.raises(GuardDroppedError):
        kept.get(a)


def test_add_common():
    def register(r):
        r.add_common(["WETH", "USDC"])
        r.add_common(("WETH",))
        with pytest.raises(TypeError, match="argument 'tokens'"):
            r.add_common("WETH")
        with pytest.raises(TypeError):
            r.add_common(["WETH", 3])
        return r

    kept, tokens = _testing.lend_registration(register)
    assert tokens == ["WETH", "USDC", "WETH"]
    with pytest.raises(GuardDroppedError):
        kept.add_common(["DAI"])


def test_lent_classes_have_no_constructor():
    for cls in (kelvara.MetricRegistry, kelvara.Metrics, kelvara.ObservableRegistration):
        with pytest.raises(TypeError):
            cls()
