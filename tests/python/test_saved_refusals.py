"""Every text of a saved form refused by its type's pattern (an identifier, a token symbol, a token
pair, a protocol id) is shown in the refusal, once, on every road a saved form comes back by: a
snapshot read by `Simulator.from_json`, a pickled object loaded by `pickle.loads`, and the bytes of
a metric name given to `MetricName.deserialize`.

The table walks every text of each saved form (every string value and every map key), puts in its
place each of texts no pattern takes, and reads the form back: every answer that is a pattern's
refusal must hold `(found "<the text put there>")` exactly once."""

import json
import os
import pathlib
import pickle
import pickletools
import struct
import subprocess
import sys

import pytest

import kelvara
from kelvara import _testing
from needs import optional_module
from sim_support import read_snapshots_in_child

msgpack = optional_module("the saved objects' refusal tests", "msgpack")

# An identifier's pattern refuses each; a token symbol's the second and the last; a pair's every one
# but the second.
REFUSED = ["9x", "WE/TH", "A/B/C", ""]
PATTERN = "does not match pattern"

SNAPSHOTS = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "simulator_snapshot"


def texts_of(tree, path=()):
    """Where a text stands in a decoded saved form: ("key", path) for a map key, ("value", path) for a
    string value."""
    if isinstance(tree, dict):
        for key, value in tree.items():
            if isinstance(key, str):
                yield "key", path + (key,)
            yield from texts_of(value, path + (key,))
    elif isinstance(tree, list):
        for i, value in enumerate(tree):
            yield from texts_of(value, path + (i,))
    elif isinstance(tree, str):
        yield "value", path


def replaced(tree, where, text):
    """A copy of `tree` with `text` put at `where` (a map key keeps its place among the keys)."""
    kind, path = where
    if not path:
        return text
    if isinstance(tree, dict):
        head, rest = path[0], path[1:]
        if kind == "key" and not rest:
            return {(text if k == head else k): v for k, v in tree.items()}
        return {k: (replaced(v, (kind, rest), text) if k == head else v) for k, v in tree.items()}
    return [replaced(v, (kind, path[1:]), text) if i == path[0] else v for i, v in enumerate(tree)]


def faults_of(answers):
    """The pattern refusals among `answers` ((where, text, message or None)) that do not show their
    text once, and the places a pattern refused."""
    faults, refused_at = [], set()
    for where, text, message in answers:
        if message is None or PATTERN not in message:
            continue
        refused_at.add(where)
        if message.count(f'(found "{text}")') != 1:
            faults.append([where, text, message])
    return faults, refused_at


def field(where):
    """The last named step of a place ("name", "actor_name", a map's own key)."""
    return [step for step in where[1] if isinstance(step, str)][-1]


# ---- snapshots ------------------------------------------------------------------------------------

HERE = pathlib.Path(__file__).resolve().parent

# A market saved mid-run: a native pool, a Python protocol and a Python generator, alice and bob with
# requests pending, a fee and an execution-cost model on the pool, and an arbitrager added to the saved
# form.
MARKET = r"""
import json
import kelvara
from kelvara import TxRequest
from sim_support import actor, builder

ec, fee = kelvara.execution_cost, kelvara.fee

class Tally:
    def id(self):
        return "tally"
    def build_tx_payload(self, source, sender, payload):
        return TxRequest("tally", source, sender, payload)
    def execute_tx(self, clock, state, tx):
        pass

class Traders:
    def id(self):
        return "traders"
    def next(self, clock, state, metrics):
        return [TxRequest.new_random("tally", "bob", 1)], clock.current_block() + 1

b = builder(12, 1, True)
handles = {name: b.add_actor(actor(name, USDC=1000000, WETH=1000)) for name in ("alice", "bob")}
b.add_protocol(Tally())
b.add_tx_generator(Traders())
b.set_fee_model("pool", fee.FeeModel.gas(100000, fee.GasPriceModel.eip1559(30, 2), 2000))
b.set_execution_cost("pool", ec.ExecutionCostModel.uniswap_naive(
    ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.05), noise_sigma=0.004), True))
sim = b.build()
next(sim)
handles["alice"].submit_tx(TxRequest.new_random("tally", "alice", 7))
handles["bob"].submit_tx(TxRequest.new_random("pool", "bob", {"name": "swap", "args": {"amount0_in": 0.01}}))
saved = json.loads(sim.to_json())
saved["inner"]["generators"].append({"UniswapV3Arbitrager": {
    "id": "arb", "interval": 1,
    "pools": [{"address": "0x" + "0" * 39 + "1", "fee_tier": 3000, "token0": "WETH", "token1": "USDC",
               "decimals0": 18, "decimals1": 6}]}})
print(json.dumps(saved))
"""

# The fields each snapshot must be seen to refuse by a pattern (the walk reaching them).
SNAPSHOT_FIELDS = {
    "market": {"actor_name", "alice", "bob", "USDC", "WETH", "symbol", "protocol", "id", "WETH/USDC",
               "pair", "tokens", "numeraire", "token0", "token1", "name"},
    "historical_replay_run.json": {"name", "id", "actor_name", "lp", "WETH", "UNI/WETH", "tokens"},
    "historical_replay_nan_rate.json": {"name", "id", "actor_name", "lp", "WETH", "UNI/WETH", "tokens"},
    "pool_models_pending.json": {"actor_name", "alice", "bob", "WETH/USDC", "pair", "tokens", "numeraire"},
}


def child_env(tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "http://127.0.0.1:9"\n')
    (tmp_path / "cache").mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(TARVIX_CONFIG=str(config), TARVIX_CACHE_DIR=str(tmp_path / "cache"), TARVIX_CACHE_ACTION="Read",
               PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    return env


def saved_snapshot(name, env):
    if name != "market":
        return json.loads((SNAPSHOTS / name).read_text())
    env = dict(os.environ, PYTHONPATH=env["PYTHONPATH"])
    proc = subprocess.run([sys.executable, "-c", MARKET], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", sorted(SNAPSHOT_FIELDS))
def test_every_text_of_a_snapshot_refused_by_its_pattern_is_shown_once(name, tmp_path):
    env = child_env(tmp_path)
    tree = saved_snapshot(name, env)
    cases = [(where, text) for where in texts_of(tree) for text in REFUSED]
    texts = [json.dumps(replaced(tree, where, text)) for where, text in cases]
    # Read in a child given an offline market-data source.
    messages = read_snapshots_in_child(texts, env, timeout=600)
    assert len(messages) == len(cases)
    faults, refused_at = faults_of([(where, text, message) for (where, text), message in zip(cases, messages)])
    assert faults == []
    assert SNAPSHOT_FIELDS[name] <= {field(where) for where in refused_at}


# ---- pickles and bytes ----------------------------------------------------------------------------

def pickled_with_state(obj, state):
    """The pickle of `obj` with the bytes of its saved form replaced by `state` (the pickle protocol
    whose bytes are unframed, so that a length is the only thing to change)."""
    data = pickle.dumps(obj, protocol=3)
    old = raw_state(obj.__reduce_ex__(3))
    for op, arg, pos in pickletools.genops(data):
        if arg == old:
            size = {"SHORT_BINBYTES": 1, "BINBYTES": 4}[op.name]
            end = pos + 1 + size + len(old)
            return data[:pos] + b"B" + struct.pack("<I", len(state)) + state + data[end:]
    raise AssertionError(f"no saved form in the pickle of {obj!r}")


def metric_names():
    texts = ["current_time", 'common.market_spot:{pair="WETH/USDC"}', "alice.all.net_position",
             'alice.all.wallet_holdings:{token="USDC"}']
    return _testing.lend_registry(lambda r: [kelvara.MetricName(r, t) for t in texts], ["WETH", "USDC"], ["alice"])


def saved_objects():
    """(name, object) of every class saved as bytes, each with every text its saved form has."""
    ether = kelvara.TokenMetadata("Ether", "ETH", 18)
    position = kelvara.LPTokenUniv3("7", -10, 10, 10, "pool_a", 0.0, 0.0, 0, 0)
    wallet = kelvara.Wallet({"ETH": 5, "USDC": 3}, {"ETH": ether, "USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)},
                            [position], "alice")
    return [("TokenMetadata", ether), ("LPTokenUniv3", position), ("Wallet", wallet)] + [
        (f"MetricName[{i}]", name) for i, name in enumerate(metric_names())]


def raw_state(reduction):
    """The bytes of a saved form: the state of `__reduce_ex__`, or the one argument of
    `MetricName.deserialize`."""
    return reduction[1][0] if len(reduction) == 2 else reduction[2]


BYTES_FIELDS = {
    "TokenMetadata": set(),  # a Python object's symbol is any text
    "LPTokenUniv3": set(),  # its pool name is any text
    "Wallet": {"ETH", "USDC", "symbol", "actor_name"},
    "MetricName[0]": set(),
    "MetricName[1]": {"ProtocolField"},
    "MetricName[2]": {"ActorProtocolField"},
    "MetricName[3]": {"ActorProtocolField"},
}


def test_every_text_of_a_saved_object_refused_by_its_pattern_is_shown_once():
    refused_fields, answers = {}, []
    for name, obj in saved_objects():
        reduction = obj.__reduce_ex__(2)
        tree = msgpack.unpackb(raw_state(reduction), raw=False, strict_map_key=False)
        back = pickle.loads(pickled_with_state(obj, raw_state(reduction)))
        assert raw_state(back.__reduce_ex__(3)) == raw_state(reduction)
        places = set()
        for where in texts_of(tree):
            for text in REFUSED:
                state = msgpack.packb(replaced(tree, where, text), use_bin_type=True)
                roads = [lambda: pickle.loads(pickled_with_state(obj, state))]
                if name.startswith("MetricName"):
                    roads.append(lambda: kelvara.MetricName.deserialize(state))
                for road in roads:
                    try:
                        road()
                        message = None
                    except Exception as e:  # noqa: BLE001 (any refusal's text is under test)
                        message = str(e)
                    answers.append(((name,) + where, text, message))
                    if message is not None and PATTERN in message:
                        places.add(field(where))
        refused_fields[name] = places
    faults, _ = faults_of(answers)
    assert faults == []
    for name, expected in BYTES_FIELDS.items():
        assert expected <= refused_fields[name], name
